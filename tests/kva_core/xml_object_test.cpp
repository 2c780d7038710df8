// The XML object base: presence, escaping, rejection, numbers, lists, copy.
#include <expat.h>
#include <gtest/gtest.h>
#include <tinyxml2.h>
#include <wx/mstream.h>
#include <wx/txtstrm.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "log_capture.h"
#include "test_objects.h"

using KvaCore::XMLObject;

// Checks the XML object base on the small tree of test_objects.h: text goes in through Parse or a
// wx stream, and the outcome is read from members, null marks and printed text. The tests share
// one model: an attribute has a value and a separate null mark, null attributes are not printed,
// and child elements print even when they hold nothing. A parse returns 0 on success; a refused
// document leaves the object as it was. Later groups add allocation failures, short writes and
// reads in small pieces.
TEST(Presence, FreshObjectPrintsNoAttributes) {
    TLeaf leaf;
    EXPECT_EQ(Print(leaf), "<Leaf/>");
    TRoot root;
    EXPECT_EQ(Print(root), "<Root><Leaf/><Leaves/><Twin/></Root>");
}

TEST(Presence, NullMarkingKeepsTheValue) {
    TLeaf leaf;
    leaf.m_i32 = 42;
    leaf.SetAttributeNull(&leaf.m_i32, false);
    EXPECT_EQ(Print(leaf), "<Leaf i32=\"42\"/>");
    // The mark hides the value from printing but does not erase it, so clearing the mark brings 42
    // back without a new assignment.
    leaf.SetAttributeNull(&leaf.m_i32, true);
    EXPECT_EQ(Print(leaf), "<Leaf/>");
    EXPECT_EQ(leaf.m_i32, 42);
    EXPECT_TRUE(leaf.IsAttributeNull(&leaf.m_i32));
    leaf.SetAttributeNull(&leaf.m_i32, false);
    EXPECT_EQ(Print(leaf), "<Leaf i32=\"42\"/>");
    // Present values print in registration order, whatever order they were marked in.
    leaf.m_text = "t";
    leaf.SetAttributeNull(&leaf.m_text, false);
    leaf.SetAttributeNull(&leaf.m_b, false);
    EXPECT_EQ(Print(leaf), "<Leaf i32=\"42\" b=\"true\" text=\"t\"/>");
}

TEST(Presence, WasParsedOnlyForAttributesTheTextCarried) {
    TLeaf leaf;
    // The empty text attribute matters here: it was in the document, so it counts as parsed and
    // prints as text="", unlike an attribute that was left out.
    ASSERT_EQ(Parse(leaf, "<Leaf i64=\"9\" text=\"\"/>"), 0);
    EXPECT_TRUE(leaf.AttributeWasParsed(&leaf.m_i64));
    EXPECT_TRUE(leaf.AttributeWasParsed(&leaf.m_text));
    EXPECT_FALSE(leaf.AttributeWasParsed(&leaf.m_i32));
    EXPECT_TRUE(leaf.IsAttributeNull(&leaf.m_i32));
    EXPECT_EQ(leaf.m_i32, 7);
    EXPECT_EQ(Print(leaf), "<Leaf i64=\"9\" text=\"\"/>");
    // Clearing the null mark by hand makes the attribute present but not parsed; the two states
    // are kept apart.
    leaf.SetAttributeNull(&leaf.m_i32, false);
    EXPECT_FALSE(leaf.AttributeWasParsed(&leaf.m_i32));
}

TEST(Presence, SetToDefaultsRestoresAndNullsEverything) {
    TRoot root;
    ASSERT_EQ(
        Parse(root,
              "<Root version=\"3\"><Leaf i32=\"1\" nd=\"true\"/><Leaves><Leaf/></Leaves></Root>"),
        0);
    // The reset reaches the children too: the leaf's number goes back from 1 to 7 and the list
    // loses its member.
    root.SetToDefaults();
    EXPECT_EQ(root.m_version, 0);
    EXPECT_EQ(root.m_leaf.m_i32, 7);
    EXPECT_TRUE(root.m_leaf.m_nd) << "a bool without default is left as it is";
    EXPECT_EQ(root.m_leaves.Count(), 0u);
    EXPECT_EQ(Print(root), "<Root><Leaf/><Leaves/><Twin/></Root>");
}

// ---- escaping ----

namespace {

// Collects the attributes of every start tag as expat reports them. The handler is static because
// expat takes a plain function pointer; the object comes back through the user data.
struct ExpatAttrs {
    std::map<std::string, std::string> attrs;
    static void Start(void *ud, const XML_Char *, const XML_Char **atts) {
        auto *self = static_cast<ExpatAttrs *>(ud);
        // The array alternates names and values and ends with a null name, hence the step of two.
        for (int i = 0; atts[i]; i += 2)
            self->attrs[atts[i]] = atts[i + 1];
    }
};

} // namespace

TEST(Escaping, RoundTripsAndParsesWithTinyxml2AndExpat) {
    const wxString value = wxString::FromUTF8("a<b>&c\"d'e\tf\ng\rh é \xF0\x9D\x84\x9E end");
    TLeaf leaf;
    leaf.m_text = value;
    leaf.SetAttributeNull(&leaf.m_text, false);
    const std::string text = Print(leaf);
    // XML parsers turn a raw tab or line break in an attribute value into a space, so these three
    // must be written as character references to survive the way back.
    EXPECT_EQ(text.find('\t'), std::string::npos);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);

    TLeaf back;
    ASSERT_EQ(Parse(back, text), 0);
    EXPECT_EQ(back.m_text, value);

    // A mistake shared by the library's own writer and reader would cancel out in the round trip
    // above; two independent parsers would show it.
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
    EXPECT_EQ(std::string(doc.RootElement()->Attribute("text")), value.utf8_string());

    ExpatAttrs got;
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetUserData(p, &got);
    XML_SetStartElementHandler(p, &ExpatAttrs::Start);
    ASSERT_EQ(XML_Parse(p, text.data(), static_cast<int>(text.size()), 1), XML_STATUS_OK)
        << XML_ErrorString(XML_GetErrorCode(p));
    XML_ParserFree(p);
    EXPECT_EQ(got.attrs["text"], value.utf8_string());
}

TEST(Escaping, CharactersXmlForbidsBecomeReplacementCharacters) {
    TLeaf leaf;
    // U+0001 and U+FFFE may not appear in XML 1.0 even as references, so no escape could carry
    // them. Each becomes U+FFFD, the bytes EF BF BD.
    leaf.m_text = wxString("a") + wxUniChar(0x01) + "b" + wxUniChar(0xFFFE) + "c";
    leaf.SetAttributeNull(&leaf.m_text, false);
    // The literal is split because a hex escape runs on over every hex digit that follows: "\xBDb"
    // would be read as one escape.
    EXPECT_EQ(Print(leaf), "<Leaf text=\"a\xEF\xBF\xBD"
                           "b\xEF\xBF\xBD"
                           "c\"/>");
}

// ---- rejection ----

namespace {

std::string Nested(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i)
        s += "<d>";
    for (int i = 0; i < depth; ++i)
        s += "</d>";
    return s;
}

} // namespace

TEST(Rejection, BadDocumentsFillNothing) {
    // The tags around it take 18 + 7 = 25 bytes, so the whole document is 6 bytes over the cap.
    const std::string big(KvaCore::kMaxDocumentBytes + 1 - 20, ' ');
    const struct {
        const char *what;
        // A std::string rather than a C string, so that the case with a raw NUL keeps the bytes
        // behind it.
        std::string text;
    } cases[] = {
        {"truncated", "<Root version=\"3\"><Leaf i32=\"1\"/><Leaves><Leaf i32=\"2\"/>"},
        {"truncated in a tag", "<Root version=\"3\"><Leaf i32=\"1"},
        {"empty", ""},
        {"wrong root", "<Leaf i32=\"1\"/>"},
        {"root name differs in case", "<root version=\"3\"/>"},
        {"duplicate attribute", "<Root version=\"3\"><Leaf i32=\"1\" i32=\"2\"/></Root>"},
        {"duplicate attribute on the root", "<Root version=\"3\" version=\"4\"/>"},
        {"latin-1 declared",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Root version=\"3\"/>"},
        {"bytes that are not UTF-8", "<Root version=\"3\"><Leaf text=\"\xE9\"/></Root>"},
        {"reference to NUL", "<Root version=\"3\"><Leaf text=\"a&#0;b\"/></Root>"},
        {"reference to a surrogate", "<Root version=\"3\"><Leaf text=\"&#xD800;\"/></Root>"},
        {"reference above U+10FFFF", "<Root version=\"3\"><Leaf text=\"&#x110000;\"/></Root>"},
        {"reference without digits", "<Root version=\"3\"><Leaf text=\"&#x;\"/></Root>"},
        {"unterminated reference", "<Root version=\"3\"><Leaf text=\"&#65\"/></Root>"},
        {"undefined entity", "<Root version=\"3\"><Leaf text=\"&nbsp;\"/></Root>"},
        {"undefined entity in content", "<Root version=\"3\">&foo;<Leaf/></Root>"},
        {"bare ampersand", "<Root version=\"3\"><Leaf text=\"a & b\"/></Root>"},
        {"less-than in a value", "<Root version=\"3\"><Leaf text=\"a<b\"/></Root>"},
        {"raw control character", "<Root version=\"3\"><Leaf text=\"a\x01"
                                  "b\"/></Root>"},
        {"raw U+FFFE", "<Root version=\"3\"><Leaf text=\"\xEF\xBF\xBE\"/></Root>"},
        {"raw NUL", std::string("<Root version=\"3\"><Leaf text=\"a") + '\0' + "b\"/></Root>"},
        {"document type", "<!DOCTYPE Root [<!ENTITY x \"y\">]><Root version=\"3\"/>"},
        {"two roots", "<Root version=\"3\"/><Root/>"},
        {"over the size cap", "<Root version=\"3\">" + big + "</Root>"},
        {"nested deeper than the parser allows", "<Root version=\"3\">" + Nested(200) + "</Root>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TRoot root;
        // Gives the list a member to lose: a parser that cleared the object before it found the
        // error would be caught by the count.
        root.m_leaves.Append(new TLeaf);
        const std::string before = Print(root);
        EXPECT_NE(Parse(root, c.text), 0);
        EXPECT_EQ(Print(root), before);
        // The printed text leaves out null attributes, so a value that was overwritten but not
        // marked present shows up only in the members.
        EXPECT_EQ(root.m_version, 0);
        EXPECT_EQ(root.m_leaf.m_i32, 7);
        EXPECT_EQ(root.m_leaves.Count(), 1u);
    }
}

TEST(Rejection, AcceptsUtf8DeclarationAndByteOrderMark) {
    for (const char *text :
         {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><Root version=\"3\"/>",
          "<?xml version='1.0' encoding='utf-8'?>\n<Root version=\"3\"/>\n",
          "\xEF\xBB\xBF<Root version=\"3\"/>", "<!-- note --><Root version=\"3\"/>",
          // Comments and CDATA sections hold no references.
          "<!-- &#0; & < --><Root version=\"3\"><![CDATA[ &#0; & < ]]></Root>",
          "<Root version='3'><Leaf text='&apos;\">&quot;&lt;&amp;&#x41;&#66;'/></Root>"}) {
        SCOPED_TRACE(text);
        TRoot root;
        EXPECT_EQ(Parse(root, text), 0);
        EXPECT_EQ(root.m_version, 3);
    }
    // The loop checks just the version, so the decoded text is checked here. A double quote may
    // stand unescaped between single quotes, and the last two references are A in hex and B in
    // decimal.
    TRoot quoted;
    ASSERT_EQ(Parse(quoted, "<Root><Leaf text='&apos;\">&quot;&lt;&amp;&#x41;&#66;'/></Root>"), 0);
    EXPECT_EQ(quoted.m_leaf.m_text, "'\">\"<&AB");
}

TEST(Rejection, StreamWithForeignEncodingArgumentIsRefused) {
    const std::string text = "<Root version=\"3\"/>";
    TRoot root;
    wxMemoryInputStream in(text.data(), text.size());
    EXPECT_NE(root.FromXML(in, "ISO-8859-1"), 0);
    EXPECT_EQ(root.m_version, 0);
    // A new stream with the same bytes, since the first one may have been read from. That it is
    // accepted shows that the encoding argument alone caused the refusal.
    wxMemoryInputStream again(text.data(), text.size());
    EXPECT_EQ(root.FromXML(again, nullptr), 0);
    EXPECT_EQ(root.m_version, 3);
}

TEST(Rejection, OversizedStreamIsRefusedBeforeParsing) {
    // The spaces alone fill the cap, so the tags put the text 25 bytes over it.
    std::string text =
        "<Root version=\"3\">" + std::string(KvaCore::kMaxDocumentBytes, ' ') + "</Root>";
    TRoot root;
    wxMemoryInputStream in(text.data(), text.size());
    EXPECT_NE(root.FromXML(in, nullptr), 0);
    EXPECT_EQ(root.m_version, 0);
}

// ---- numbers ----

TEST(Numbers, StrictConversionTable) {
    // Each text goes into both attributes. 2147483648 is one more than an int32_t holds, so i32
    // fails while i64 takes it; where a conversion fails, the expected value is the leaf's
    // default, 7 or -5.
    const struct {
        const char *text;
        bool i32ok;
        int32_t i32;
        bool i64ok;
        int64_t i64;
    } rows[] = {
        {"2147483647", true, 2147483647, true, 2147483647},
        {"-2147483648", true, INT32_MIN, true, -2147483648LL},
        {"2147483648", false, 7, true, 2147483648LL},
        {"-2147483649", false, 7, true, -2147483649LL},
        {"9223372036854775807", false, 7, true, INT64_MAX},
        {"9223372036854775808", false, 7, false, -5},
        {"-1", true, -1, true, -1},
        {"+12", true, 12, true, 12},
        {"007", true, 7, true, 7},
        {"0x10", false, 7, false, -5},
        {"12abc", false, 7, false, -5},
        {"", false, 7, false, -5},
        {" 1", false, 7, false, -5},
        {"1 ", false, 7, false, -5},
        {"+-1", false, 7, false, -5},
        {"-", false, 7, false, -5},
        {"1e3", false, 7, false, -5},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        TLeaf leaf;
        leaf.m_i32 = 99; // a failed value goes back to the default, not the old value
        leaf.m_i64 = 99;
        const std::string doc =
            std::string("<Leaf i32=\"") + r.text + "\" i64=\"" + r.text + "\"/>";
        // A value that does not convert does not fail the document: the parse returns 0 and just
        // that attribute is null.
        ASSERT_EQ(Parse(leaf, doc), 0);
        EXPECT_EQ(!leaf.IsAttributeNull(&leaf.m_i32), r.i32ok);
        EXPECT_EQ(leaf.m_i32, r.i32);
        EXPECT_EQ(!leaf.IsAttributeNull(&leaf.m_i64), r.i64ok);
        EXPECT_EQ(leaf.m_i64, r.i64);
    }
}

TEST(Numbers, BoolTable) {
    // Letter case does not matter, but only true, false, 1 and 0 are shown as words that convert.
    // Refused rows expect true because that is the default of this attribute, not because of their
    // text.
    const struct {
        const char *text;
        bool ok;
        bool value;
    } rows[] = {
        {"true", true, true}, {"TRUE", true, true}, {"1", true, true}, {"False", true, false},
        {"0", true, false},   {"yes", false, true}, {"", false, true}, {"2", false, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        TLeaf leaf;
        ASSERT_EQ(Parse(leaf, std::string("<Leaf b=\"") + r.text + "\"/>"), 0);
        EXPECT_EQ(!leaf.IsAttributeNull(&leaf.m_b), r.ok);
        EXPECT_EQ(leaf.m_b, r.value);
    }
}

TEST(Numbers, ValueThatDoesNotConvertIsLoggedByNameOnly) {
    // Has to exist before the parse, since it collects messages only while it is the active log
    // target.
    LogCapture log;
    TLeaf leaf;
    ASSERT_EQ(
        Parse(leaf, "<Leaf i32=\"s3cr3t-value\" b=\"s3cr3t\" text=\"s3cr3t&#65;&#x1D11E;\"/>"), 0);
    EXPECT_NE(log.text.find("i32"), std::string::npos);
    // Searches for "b of" because a lone b could turn up in any message.
    EXPECT_NE(log.text.find("b of"), std::string::npos);
    // Attributes can hold passwords, so a message may name the attribute but must not quote its
    // value. The text attribute, which converts, carries the same marker.
    EXPECT_EQ(log.text.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(leaf.m_text.utf8_string(), "s3cr3tA\xF0\x9D\x84\x9E");
}

// ---- structure ----

TEST(Structure, UnknownAttributesAndElementsAreIgnored) {
    TRoot root;
    // The leaf inside Unknown must not reach the root's own leaf, so 5 never shows, and I32 is a
    // different name from i32, so 4 does not either.
    ASSERT_EQ(
        Parse(root,
              "<Root other=\"1\" version=\"2\">text<Unknown a=\"1\"><Leaf i32=\"5\"/></Unknown>"
              "<Leaf i32=\"3\" I32=\"4\"/><Leaf i32=\"9\"/></Root>"),
        0);
    EXPECT_EQ(root.m_version, 2);
    EXPECT_EQ(root.m_leaf.m_i32, 3) << "the first occurrence of a child fills it";
    EXPECT_EQ(Print(root), "<Root version=\"2\"><Leaf i32=\"3\"/><Leaves/><Twin/></Root>");
}

TEST(Structure, SameNameFillsBothAndPrintsOnce) {
    TTwin twin;
    ASSERT_EQ(Parse(twin, "<Twin id=\"4\" items=\"a,b\"/>"), 0);
    EXPECT_EQ(twin.m_items, "a,b");
    EXPECT_EQ(twin.m_second, "a,b");
    EXPECT_EQ(Print(twin), "<Twin id=\"4\" items=\"a,b\"/>");
    // The printed value comes from the first registration that is not null. With m_items null,
    // m_second supplies it, so "own" appears in place of "a,b".
    twin.SetAttributeNull(&twin.m_items, true);
    twin.m_second = "own";
    EXPECT_EQ(Print(twin), "<Twin id=\"4\" items=\"own\"/>");
}

TEST(Structure, PrettyPrintIndentsByDepth) {
    TRoot root;
    root.m_leaves.Append(new TLeaf);
    EXPECT_EQ(Print(root, true),
              "<Root>\n  <Leaf/>\n  <Leaves>\n    <Leaf/>\n  </Leaves>\n  <Twin/>\n</Root>\n");
    wxMemoryOutputStream out;
    // The closing size check compares this output with the ordinary pretty print, so -1 has to
    // give the same length as no indent.
    EXPECT_TRUE(root.ToXML(out, -1, true)) << "a negative indent is none";
    EXPECT_EQ(out.GetSize(), Print(root, true).size());
}

// ---- lists and copies ----

TEST(Lists, MembersInDocumentOrderFromDefaults) {
    TLeaves leaves;
    // The element with another name is skipped and takes up no index, so three members remain of
    // four elements.
    ASSERT_EQ(
        Parse(leaves,
              "<Leaves><Leaf i32=\"3\"/><Other/><Leaf text=\"x\"/><Leaf i32=\"1\"/></Leaves>"),
        0);
    ASSERT_EQ(leaves.Count(), 3u);
    EXPECT_EQ(leaves.At(0).m_i32, 3);
    // Each member starts from the defaults: the 3 of the member before it does not carry over.
    EXPECT_EQ(leaves.At(1).m_i32, 7);
    EXPECT_TRUE(leaves.At(1).IsAttributeNull(&leaves.At(1).m_i32));
    EXPECT_EQ(leaves.At(1).m_text, "x");
    EXPECT_EQ(leaves.At(2).m_i32, 1);
    EXPECT_EQ(Print(leaves),
              "<Leaves><Leaf i32=\"3\"/><Leaf text=\"x\"/><Leaf i32=\"1\"/></Leaves>");
}

TEST(Lists, CopyIsDeep) {
    auto original = std::make_unique<TRoot>();
    ASSERT_EQ(
        Parse(*original,
              "<Root version=\"5\"><Leaf nd=\"true\" text=\"p\"/>"
              "<Leaves><Leaf i32=\"1\"/><Leaf i32=\"2\"/></Leaves><Twin items=\"z\"/></Root>"),
        0);
    const std::string printed = Print(*original);
    TRoot copy;
    copy.m_leaves.Append(new TLeaf); // replaced, not kept
    ASSERT_TRUE(copy.CopyFrom(*original));
    EXPECT_EQ(Print(copy), printed);
    EXPECT_TRUE(copy.m_leaf.m_nd);
    // The copy takes over the marks as well as the values. They are asked for by the address of
    // the copy's own member, not the original's.
    EXPECT_TRUE(copy.m_leaf.AttributeWasParsed(&copy.m_leaf.m_text));
    ASSERT_EQ(copy.m_leaves.Count(), 2u);
    EXPECT_NE(&copy.m_leaves.At(0), &original->m_leaves.At(0));
    // Changing the original and then destroying it shows that the copy shares no member with it; a
    // shared one would read 100 or be gone.
    original->m_leaves.At(0).m_i32 = 100;
    original.reset();
    EXPECT_EQ(copy.m_leaves.At(0).m_i32, 1);
    EXPECT_EQ(Print(copy), printed);
}

TEST(Lists, CopyBetweenDifferentClassesFails) {
    TLeaf leaf;
    TTwin twin;
    EXPECT_FALSE(leaf.CopyFrom(twin));
    TRoot root;
    // Copying an object onto itself has to succeed, although an ordinary copy replaces the
    // target's contents.
    EXPECT_TRUE(root.CopyFrom(root));
}

namespace {

// A list whose members cannot be allocated.
class TStarvedList : public KvaCore::XMLObjectList {
  public:
    TStarvedList() : XMLObjectList(true, false) {}
    const wchar_t *GetElementName() const override { return L"Leaves"; }
    const wchar_t *ChildElementName() const override { return L"Leaf"; }
    // Throws where the base asks for a new member, which both parsing and copying do.
    XMLObject *CreateListElement() override { throw std::bad_alloc(); }
};

} // namespace

TEST(Lists, AllocationFailureIsAFailedResultNotAnException) {
    TStarvedList list;
    // rc starts as success, and copied below as true, so the failures checked must come from the
    // calls and not from the initial values.
    int rc = 0;
    EXPECT_NO_THROW(rc = Parse(list, "<Leaves><Leaf/></Leaves>"));
    EXPECT_NE(rc, 0);
    TStarvedList other;
    // This list is handed a finished leaf, so nothing is created through CreateListElement here;
    // the throw comes when the target makes its own member.
    other.Append(new TLeaf);
    bool copied = true;
    EXPECT_NO_THROW(copied = list.CopyFrom(other));
    EXPECT_FALSE(copied);
}

// ---- streams ----

namespace {

// Accepts a few bytes, then fails every write.
class ShortStream : public wxOutputStream {
  protected:
    // Takes what still fits and returns that count. Once the room is used up it returns 0 and sets
    // the error, so the failure arrives after part of the document was already written.
    size_t OnSysWrite(const void *, size_t size) override {
        if (m_room == 0) {
            m_lasterror = wxSTREAM_WRITE_ERROR;
            return 0;
        }
        size_t n = size < m_room ? size : m_room;
        m_room -= n;
        return n;
    }

  private:
    size_t m_room = 4;
};

} // namespace

TEST(Streams, WriteAndReadThroughWxStreams) {
    TRoot root;
    root.m_version = 8;
    root.SetAttributeNull(&root.m_version, false);
    // One character of two UTF-8 bytes and one of four, which needs a surrogate pair where wchar_t
    // has 16 bits.
    root.m_leaf.m_text = wxString::FromUTF8("caf\xC3\xA9 \xF0\x9D\x84\x9E");
    root.m_leaf.SetAttributeNull(&root.m_leaf.m_text, false);
    wxMemoryOutputStream out;
    ASSERT_TRUE(root.ToXML(out, 0, false));
    std::string bytes(out.GetSize(), '\0');
    out.CopyTo(&bytes[0], bytes.size());
    EXPECT_EQ(bytes, Print(root));
    EXPECT_EQ(root.toString(false), wxString::FromUTF8(bytes.c_str()));

    wxMemoryOutputStream textMem;
    {
        // The inner scope ends the text stream before textMem is read, so nothing it may hold back
        // is missing from the comparison.
        wxTextOutputStream textOut(textMem);
        ASSERT_TRUE(root.ToXML(textOut, 0, false));
    }
    std::string textBytes(textMem.GetSize(), '\0');
    textMem.CopyTo(&textBytes[0], textBytes.size());
    EXPECT_EQ(textBytes, bytes);

    TRoot back;
    wxMemoryInputStream in(bytes.data(), bytes.size());
    ASSERT_EQ(back.FromXML(in, nullptr), 0);
    EXPECT_EQ(back.m_version, 8);
    EXPECT_EQ(back.m_leaf.m_text, root.m_leaf.m_text);
}

namespace {

// Hands out at most `step` bytes per read.
class TrickleStream : public wxInputStream {
  public:
    TrickleStream(const std::string &data, size_t step) : m_data(data), m_step(step) {}

  protected:
    size_t OnSysRead(void *buffer, size_t size) override {
        // The least of what the caller asked for, the step and what is left; 0 is reached at the
        // end of the data and is reported as end of file rather than as an error.
        size_t n = std::min({size, m_step, m_data.size() - m_pos});
        if (n == 0) {
            m_lasterror = wxSTREAM_EOF;
            return 0;
        }
        std::memcpy(buffer, m_data.data() + m_pos, n);
        m_pos += n;
        return n;
    }

  private:
    std::string m_data;
    size_t m_step;
    size_t m_pos = 0;
};

} // namespace

TEST(Streams, ReadingInPiecesGivesTheSameResult) {
    const std::string text =
        "<Root version=\"11\"><Leaf text=\"caf\xC3\xA9 &amp; \xF0\x9D\x84\x9E\"/>"
        "<Leaves><Leaf i32=\"1\"/><Leaf i32=\"2\"/></Leaves></Root>";
    TRoot whole;
    ASSERT_EQ(Parse(whole, text), 0);
    // A step of 1 splits every multi-byte character, reference and tag; a step of the full length
    // delivers the text at once.
    for (size_t step = 1; step <= text.size(); ++step) {
        SCOPED_TRACE(step);
        TRoot root;
        TrickleStream in(text, step);
        ASSERT_EQ(root.FromXML(in, nullptr), 0);
        EXPECT_EQ(Print(root), Print(whole));
    }
    TRoot cut;
    // Without the final ">" the document is incomplete, and reading it in pieces must not hide
    // that.
    TrickleStream in(text.substr(0, text.size() - 1), 3);
    EXPECT_NE(cut.FromXML(in, nullptr), 0);
}

TEST(Streams, ShortWriteIsReported) {
    TRoot root;
    ShortStream out;
    EXPECT_FALSE(root.ToXML(out, 0, false));
}

// ---- core classes ----

TEST(CoreClasses, ScheduleHoursAndProxyPassword) {
    KvaCore::CSchedules schedules;
    // 24 + 1 + 142 + 1 characters make 168, one for each hour of a week. The "1" is at index 24
    // and the "x" at 167, the last valid hour; the "x" counts as selected too.
    const std::string hours = std::string(24, '0') + "1" + std::string(142, '0') + "x";
    ASSERT_EQ(
        Parse(schedules, "<Schedules><Schedule id=\"2\" hours=\"" + hours + "\"/></Schedules>"), 0);
    ASSERT_EQ(schedules.Count(), 1u);
    const KvaCore::CSchedule &s = schedules.At(0);
    EXPECT_EQ(s.m_id, 2);
    EXPECT_FALSE(s.HourSelected(0));
    EXPECT_TRUE(s.HourSelected(24));
    EXPECT_TRUE(s.HourSelected(167));
    // Indexes just outside the 168 hours give false rather than reading past the string.
    EXPECT_FALSE(s.HourSelected(168));
    EXPECT_FALSE(s.HourSelected(-1));

    KvaCore::CProxyConfiguration proxy;
    // Setting an empty password still marks it present, so it prints as password="" instead of
    // being left out.
    proxy.SetPassword(wxString());
    EXPECT_EQ(Print(proxy), "<ProxyConfiguration password=\"\"/>");
    // Passes the object's own member as the argument, so SetPassword has to cope with a source and
    // target that are the same string.
    proxy.SetPassword(proxy.m_password);
    EXPECT_FALSE(proxy.IsAttributeNull(&proxy.m_password));

    KvaCore::CFeatures features;
    ASSERT_EQ(Parse(features, "<Features><Feature name=\"AM\" state=\"1\"/><Feature name=\"IM\" "
                              "state=\"0\"/></Features>"),
              0);
    ASSERT_EQ(features.Count(), 2u);
    EXPECT_TRUE(features.At(0).IsActive());
    EXPECT_FALSE(features.At(1).IsActive());
}
