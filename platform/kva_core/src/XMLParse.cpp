// Parsing: the whole document is read and checked with tinyxml2 before any
// member is touched, so a bad document fills nothing.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <tinyxml2.h>
#include <wx/log.h>

#include "KvaCore/XMLObject.h"
#include "xml_text.h"

namespace KvaCore {

namespace {

// Length of the strict UTF-8 sequence at p (its code point in cp), or 0 when
// it is not one: overlong, a surrogate, above U+10FFFF, cut short by end.
size_t NextCodePoint(const unsigned char *p, const unsigned char *end, uint32_t &cp) {
    // Reads one byte unconditionally, so p must be below end.
    uint32_t c = *p;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t need;
    // Lead bytes start at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII. The
    // mask strips the length bits and keeps the payload.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        c &= 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        c &= 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        c &= 0x07;
    } else {
        return 0;
    }
    // need counts the bytes after the lead, so need + 1 must remain. A three-byte lead with two
    // bytes left gives 2 <= 2 and is refused.
    if (static_cast<size_t>(end - p) <= need)
        return 0;
    for (size_t i = 1; i <= need; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits. For E2 82 AC, c goes from 0x2 to 0x82 and then to
        // 0x20AC.
        c = (c << 6) | (p[i] & 0x3F);
    }
    // The lead byte alone does not exclude these: E0 80 80 decodes to 0, an overlong form, and F4
    // 90 80 80 to 0x110000, above the Unicode range.
    if ((need == 2 && c < 0x800) || (need == 3 && c < 0x10000) || c > 0x10FFFF ||
        (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    cp = c;
    return need + 1;
}

} // namespace

// Checks the encoding only: control characters pass here, while CharFault refuses those XML
// forbids. Zero length is valid.
bool IsValidUtf8(const char *s, size_t len) {
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    const unsigned char *end = p + len;
    uint32_t cp;
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        size_t n = NextCodePoint(p, end, cp);
        if (n == 0)
            return false;
        p += n;
    }
    return true;
}

namespace {

// Folds only the letters A to Z, so the result does not depend on the locale.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// The ASCII names are accepted because ASCII text is already UTF-8.
bool Utf8Compatible(std::string_view enc) {
    return EqualsNoCase(enc, "UTF-8") || EqualsNoCase(enc, "UTF8") ||
           EqualsNoCase(enc, "US-ASCII") || EqualsNoCase(enc, "ASCII");
}

// The encoding named by an XML declaration ("xml version=... encoding=...").
bool DeclarationEncodingOk(const char *decl) {
    std::string_view d(decl);
    size_t at = d.find("encoding");
    // A declaration without an encoding is accepted, since XML then defaults to UTF-8.
    if (at == std::string_view::npos)
        return true;
    at = d.find_first_of("\"'", at);
    if (at == std::string_view::npos)
        return false;
    // The closing quote must be the same character as the opening one. For encoding='utf-8' the
    // text between them is utf-8, which matches regardless of case.
    size_t close = d.find(d[at], at + 1);
    if (close == std::string_view::npos)
        return false;
    return Utf8Compatible(d.substr(at + 1, close - at - 1));
}

// Succeeds only if the whole string is one decimal number that fits Int; out is left alone
// otherwise. For int32_t, "2147483647" passes, while "2147483648", "12 " and "" fail.
template <class Int> bool ParseInt(const char *s, Int &out) {
    const char *end = s + std::strlen(s);
    // std::from_chars takes no leading '+', so it is skipped here. "+-5" keeps its '+' and
    // therefore fails instead of being read as -5.
    if (*s == '+' && s[1] != '-')
        ++s;
    if (s == end)
        return false;
    Int v{};
    auto res = std::from_chars(s, end, v, 10);
    // from_chars stops quietly at the first non-digit, so the end pointer is what catches "12x".
    if (res.ec != std::errc() || res.ptr != end)
        return false;
    out = v;
    return true;
}

// Accepts true and false in any letter case, 1 and 0, with no surrounding spaces. out changes only
// on success.
bool ParseBool(const char *s, bool &out) {
    std::string_view v(s);
    if (EqualsNoCase(v, "true") || v == "1") {
        out = true;
        return true;
    }
    if (EqualsNoCase(v, "false") || v == "0") {
        out = false;
        return true;
    }
    return false;
}

// tinyxml2 keeps every attribute of an element, repeated names included.
bool HasDuplicateAttributes(const tinyxml2::XMLElement &e) {
    const tinyxml2::XMLAttribute *first = e.FirstAttribute();
    size_t n = 0;
    for (const tinyxml2::XMLAttribute *a = first; a; a = a->Next())
        ++n;
    if (n < 2)
        return false;
    // Up to 16 attributes need at most 120 comparisons and no allocation. Larger elements use a
    // hash set to avoid quadratic work.
    if (n <= 16) {
        for (const tinyxml2::XMLAttribute *a = first; a; a = a->Next())
            for (const tinyxml2::XMLAttribute *b = a->Next(); b; b = b->Next())
                if (std::strcmp(a->Name(), b->Name()) == 0)
                    return true;
        return false;
    }
    // The views point into names owned by the tinyxml2 document, which outlives this set.
    std::unordered_set<std::string_view> seen;
    seen.reserve(n);
    for (const tinyxml2::XMLAttribute *a = first; a; a = a->Next())
        if (!seen.insert(a->Name()).second)
            return true;
    return false;
}

// Walks the tree with its own stack rather than by recursion, so deep nesting uses heap, not call
// stack. root must not be null. The visiting order has no effect on the answer.
bool AnyDuplicateAttributes(const tinyxml2::XMLElement *root) {
    std::vector<const tinyxml2::XMLElement *> todo{root};
    while (!todo.empty()) {
        const tinyxml2::XMLElement *e = todo.back();
        todo.pop_back();
        if (HasDuplicateAttributes(*e))
            return true;
        for (const tinyxml2::XMLElement *c = e->FirstChildElement(); c; c = c->NextSiblingElement())
            todo.push_back(c);
    }
    return false;
}

// Strict UTF-8 to a wide string in one pass; out is untouched on failure.
bool DecodeUtf8(const char *s, wxString &out) {
    // Each code point is pushed as one wchar_t, which a 16-bit wchar_t could not hold above
    // U+FFFF.
    static_assert(sizeof(wchar_t) == 4, "wide strings hold whole code points");
    // Kept per thread so that its capacity is reused from one value to the next; it must be
    // cleared on each call.
    static thread_local std::wstring buf;
    buf.clear();
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    const unsigned char *end = p + std::strlen(s);
    uint32_t cp;
    while (p < end) {
        if (*p < 0x80) {
            buf.push_back(static_cast<wchar_t>(*p++));
            continue;
        }
        size_t n = NextCodePoint(p, end, cp);
        if (n == 0)
            return false;
        buf.push_back(static_cast<wchar_t>(cp));
        p += n;
    }
    // The only write to out, reached after the last byte has decoded.
    out.assign(buf.data(), buf.size());
    return true;
}

// Strict UTF-8 holding only characters a document may carry: tinyxml2 would
// take C0 controls and U+FFFE/U+FFFF into values. Null when fine.
const char *CharFault(const char *text, size_t len) {
    // Because a NUL byte is refused here, the later code can treat names and values as C strings
    // without losing their tails.
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *end = p + len;
    uint32_t cp;
    while (p < end) {
        // Plain ASCII skips the decoder. Bytes below 0x20 must not, because XmlAllowed lets only
        // tab, LF and CR through.
        if (*p >= 0x20 && *p < 0x80) {
            ++p;
            continue;
        }
        size_t n = NextCodePoint(p, end, cp);
        if (n == 0)
            return "not UTF-8";
        if (!XmlAllowed(cp))
            return "a character XML does not allow";
        p += n;
    }
    return nullptr;
}

// The reference that starts at p (an '&'): one of the five predefined
// entities or a character reference to a character XML allows. p moves past
// it. tinyxml2 keeps an unknown or bare '&' as text, turns &#0; into a cut
// value and &#xD800; into bad UTF-8.
bool SkipReference(const char *&p, const char *end) {
    static constexpr std::string_view kEntities[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
    const std::string_view rest(p, static_cast<size_t>(end - p));
    for (std::string_view e : kEntities) {
        if (rest.substr(0, e.size()) == e) {
            p += e.size();
            return true;
        }
    }
    // Three bytes must remain because p[1] and p[2] are both read below.
    if (rest.size() < 3 || p[1] != '#')
        return false;
    const char *q = p + 2;
    int base = 10;
    // Only a lower-case x starts a hexadecimal reference; "&#X41;" fails at the X as a bad decimal
    // digit.
    if (*q == 'x') {
        base = 16;
        ++q;
    }
    uint32_t cp = 0;
    const char *digits = q;
    for (; q < end && *q != ';'; ++q) {
        int d = (*q >= '0' && *q <= '9')                 ? *q - '0'
                : (base == 16 && *q >= 'a' && *q <= 'f') ? *q - 'a' + 10
                : (base == 16 && *q >= 'A' && *q <= 'F') ? *q - 'A' + 10
                                                         : -1;
        if (d < 0)
            return false;
        cp = cp * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
        // Tested after every digit so that cp cannot wrap: it is at most 0x10FFFF before the next
        // multiplication, which still fits in 32 bits. A long run of digits therefore cannot come
        // round to an allowed value.
        if (cp > 0x10FFFF)
            return false;
    }
    // Refuses a reference with no ';', one with no digits such as "&#;" or "&#x;", and one naming
    // a forbidden character. "&#x41;" gives 0x41 and passes.
    if (q == end || q == digits || !XmlAllowed(cp))
        return false;
    p = q + 1;
    return true;
}

// FromXML recognises this result by comparing pointers, so MarkupFault must return this constant
// and not an equal string.
constexpr const char *kTooManyAttributes = "too many attributes";

// What XML forbids and tinyxml2 lets through, in text and attribute values:
// an '&' that opens no valid reference, a '<' inside an attribute value.
// Comments, CDATA sections and processing instructions hold no references
// and are skipped. Structure errors are left to tinyxml2. Also a tag with
// more than maxAttributes values (kTooManyAttributes). Null when fine.
const char *MarkupFault(const char *text, size_t len, size_t maxAttributes) {
    const char *p = text;
    const char *const end = text + len;
    const std::string_view all(text, len);
    // Without a closing mark the scan jumps to the end and reports nothing, leaving the
    // unterminated construct to the parser.
    auto skipPast = [&](size_t from, std::string_view close) {
        size_t at = all.find(close, from);
        return at == std::string_view::npos ? end : text + at + close.size();
    };
    auto opens = [&](std::string_view what) {
        return all.compare(static_cast<size_t>(p - text), what.size(), what) == 0;
    };
    while (p < end) {
        if (*p == '&') {
            if (!SkipReference(p, end))
                return "a reference that is not a predefined entity or an allowed character";
            continue;
        }
        if (*p != '<') {
            ++p;
            continue;
        }
        const size_t at = static_cast<size_t>(p - text);
        // The longer openings must be tested before "<!", which is a prefix of both.
        if (opens("<!--")) {
            // The search starts after the four opening characters, so the dashes of "<!-->" are
            // not taken for the end of the comment.
            p = skipPast(at + 4, "-->");
        } else if (opens("<![CDATA[")) {
            p = skipPast(at + 9, "]]>");
        } else if (opens("<?")) {
            p = skipPast(at + 2, "?>");
        } else if (opens("<!")) {
            ++p; // a document type declaration: refused once parsed
        } else {
            // A tag: only its quoted values can hold references. Each value
            // is one attribute; tinyxml2 compares every attribute of an
            // element with all earlier ones, so their number is bounded here.
            size_t values = 0;
            // Stops at '>' or '<' without consuming it; the outer loop then handles that
            // character. Quoted values are consumed below, so a '>' inside one does not end the
            // tag.
            for (++p; p < end && *p != '>' && *p != '<';) {
                if (*p != '"' && *p != '\'') {
                    ++p;
                    continue;
                }
                // Counted before the value is read: with a limit of 64, the 65th value in a tag is
                // refused.
                if (++values > maxAttributes)
                    return kTooManyAttributes;
                const char quote = *p++;
                while (p < end && *p != quote) {
                    if (*p == '<')
                        return "'<' inside an attribute value";
                    if (*p == '&') {
                        if (!SkipReference(p, end))
                            return "a reference that is not a predefined entity or an allowed "
                                   "character";
                        continue;
                    }
                    ++p;
                }
                // At the end of the input there is no closing quote to step over.
                if (p < end)
                    ++p;
            }
        }
    }
    return nullptr;
}

// An element may carry a few times the attributes of the largest class of
// the document (list members included): attributes no class registers are
// ignored, but a newer agent may send some.
constexpr size_t kAttributeMargin = 4;
// A floor for small classes: with at most 10 attributes in any class the product is 40 and the
// limit is 64, while 20 attributes give a limit of 80.
constexpr size_t kMinAttributeLimit = 64;

// Returns the largest count found in any single class below object, not a sum. Each registration
// counts, including several under one name.
size_t MostAttributesOfAClass(const XMLObject &object, int depth) {
    size_t most = 0;
    object.EnumAttributes([&](const AttrInfo &) { ++most; });
    // Bounds the recursion: a list whose elements contain a list of the same kind would otherwise
    // create new samples without end.
    if (depth > 16)
        return most;
    object.EnumChildObjects(
        [&](XMLObject &c) { most = std::max(most, MostAttributesOfAClass(c, depth + 1)); });
    // The list may be empty at this point, so a throwaway element is created to learn how many
    // attributes its members register. It is never appended to the list.
    if (object.IsCollection()) {
        std::unique_ptr<XMLObject> member(
            const_cast<XMLObjectList &>(static_cast<const XMLObjectList &>(object))
                .CreateListElement());
        if (member)
            most = std::max(most, MostAttributesOfAClass(*member, depth + 1));
    }
    return most;
}

size_t AttributeLimit(const XMLObject &root) {
    return std::max(kMinAttributeLimit, kAttributeMargin * MostAttributesOfAClass(root, 0));
}

// Callers pass fixed phrases, which keeps document content out of the log.
void LogRefused(const char *why) {
    wxLogWarning("kva_core: XML document refused: %s", why);
}

} // namespace

// Clears only the parsed flags, here and in the fixed children. Values and present flags stay, so
// an attribute missing from the next document keeps its earlier value but reports that it was not
// parsed.
void XMLObject::ClearParsed() {
    for (Reg &r : m_attrs)
        r.parsed = false;
    for (XMLObject *c : m_children)
        c->ClearParsed();
}

// Copies one element into this object and recurses into children and list members. Attributes and
// elements that match nothing are ignored. FromXML calls it only after its document checks have
// passed.
void XMLObject::Fill(const tinyxml2::XMLElement &element) {
    for (const tinyxml2::XMLAttribute *a = element.FirstAttribute(); a; a = a->Next()) {
        const char *name = a->Name();
        const char *value = a->Value();
        // There is no break after a match because one name may be registered for several members.
        // With a text and an integer member under the same name, "abc" fills the text and resets
        // the integer.
        for (Reg &r : m_attrs) {
            if (!NameEquals(r.name, name))
                continue;
            bool ok = false;
            switch (r.kind) {
            case AttrKind::Int32:
                ok = ParseInt(value, *static_cast<int32_t *>(r.member));
                break;
            case AttrKind::Int64:
                ok = ParseInt(value, *static_cast<int64_t *>(r.member));
                break;
            case AttrKind::Bool:
                ok = ParseBool(value, *static_cast<bool *>(r.member));
                break;
            case AttrKind::Text:
                // Character references can still produce what UTF-8 forbids.
                ok = DecodeUtf8(value, *static_cast<wxString *>(r.member));
                break;
            }
            if (ok) {
                r.present = true;
                r.parsed = true;
            } else {
                // The integer and bool parsers leave the member unchanged on failure, so the reset
                // drops an older value. Clearing present keeps the attribute out of the printed
                // XML.
                ResetMember(r);
                r.present = false;
                // By name only: values may be secrets.
                wxLogWarning("kva_core: attribute %s of %s does not convert and is ignored",
                             wxString(r.name), wxString(GetElementName()));
            }
        }
    }
    // Each fixed child takes at most one element. A second element of the same name goes to the
    // next unfilled child with that name, or is ignored if there is none.
    std::vector<bool> filled(m_children.size(), false);
    for (const tinyxml2::XMLElement *c = element.FirstChildElement(); c;
         c = c->NextSiblingElement()) {
        const char *name = c->Name();
        // Tested before the fixed children, so in a list an element with the member name becomes a
        // new member even if a fixed child shares that name.
        if (IsMemberElement(name)) {
            FillMember(*c);
            continue;
        }
        for (size_t i = 0; i < m_children.size(); ++i) {
            // Asked each time: some children are named per instance.
            if (!filled[i] && NameEquals(m_children[i]->GetElementName(), name)) {
                filled[i] = true;
                m_children[i]->Fill(*c);
                break;
            }
        }
    }
}

// The base class has no list members; XMLObjectList overrides this together with FillMember.
bool XMLObject::IsMemberElement(const char *) const {
    return false;
}

void XMLObject::FillMember(const tinyxml2::XMLElement &) {}

bool XMLObjectList::IsMemberElement(const char *name) const {
    return NameEquals(ChildElementName(), name);
}

// The member is filled before it joins the list, and the unique_ptr frees it if Fill throws.
void XMLObjectList::FillMember(const tinyxml2::XMLElement &element) {
    std::unique_ptr<XMLObject> member(CreateListElement());
    member->Fill(element);
    Append(member.release());
}

// Returns 0 on success and -1 on refusal. The raw bytes are checked first, then the parsed tree,
// and only then are members changed. Keep any new check above ClearParsed, or a refused document
// would alter the object.
int XMLObject::FromXML(const char *text, size_t len) {
    try {
        if (len > kMaxDocumentBytes) {
            LogRefused("larger than the size limit");
            return -1;
        }
        // An optional byte order mark is dropped. The length test comes first so that memcmp does
        // not read past a shorter buffer.
        if (len >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
            text += 3;
            len -= 3;
        }
        if (const char *fault = CharFault(text, len)) {
            LogRefused(fault);
            return -1;
        }
        // The limit must be applied before Parse, because the cost it bounds arises during
        // parsing.
        const size_t maxAttributes = AttributeLimit(*this);
        if (const char *fault = MarkupFault(text, len, maxAttributes)) {
            if (fault == kTooManyAttributes)
                wxLogWarning("kva_core: XML document refused: an element has more than %zu "
                             "attributes, the limit for a %s document",
                             maxAttributes, wxString(GetElementName()));
            else
                LogRefused(fault);
            return -1;
        }
        // The document owns every node, name and value that the pointers below refer to, so none
        // of them may be kept after this function returns.
        tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
        if (doc.Parse(text, len) != tinyxml2::XML_SUCCESS) {
            // The error's name and line only: its details may quote the text.
            wxLogWarning("kva_core: XML document refused: %s at line %d", doc.ErrorName(),
                         doc.ErrorLineNum());
            return -1;
        }
        int elements = 0;
        // Inspects the top level only. Comments match none of the branches and are accepted.
        for (const tinyxml2::XMLNode *n = doc.FirstChild(); n; n = n->NextSibling()) {
            if (n->ToElement()) {
                if (++elements > 1) {
                    LogRefused("more than one root element");
                    return -1;
                }
            } else if (const tinyxml2::XMLText *t = n->ToText()) {
                // strspn counts the leading white space, so the lengths differ as soon as there is
                // any other character.
                if (std::strspn(t->Value(), " \t\r\n") != std::strlen(t->Value())) {
                    LogRefused("text outside the root element");
                    return -1;
                }
            } else if (const tinyxml2::XMLDeclaration *d = n->ToDeclaration()) {
                if (!DeclarationEncodingOk(d->Value())) {
                    LogRefused("declared encoding is not UTF-8");
                    return -1;
                }
            } else if (n->ToUnknown()) {
                // A document type declaration: no DTD is ever processed.
                LogRefused("document type declarations are not accepted");
                return -1;
            }
        }
        const tinyxml2::XMLElement *root = doc.RootElement();
        // root is null when the document holds no element, for example only a comment. The name
        // comparison is exact and case-sensitive.
        if (!root || !NameEquals(GetElementName(), root->Name())) {
            LogRefused("unexpected root element");
            return -1;
        }
        // Covers the whole tree, including elements that Fill would ignore.
        if (AnyDuplicateAttributes(root)) {
            LogRefused("duplicate attribute");
            return -1;
        }
        ClearParsed();
        // Fill appends members, so a root list is emptied first and the new document replaces its
        // contents.
        if (IsCollection())
            static_cast<XMLObjectList *>(this)->DeleteChildren();
        Fill(*root);
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

// Reads the stream to its end and passes the bytes to the other overload. A null encoding skips
// only the name check; the bytes must still be UTF-8.
int XMLObject::FromXML(wxInputStream &in, const char *encoding) {
    if (encoding && !Utf8Compatible(encoding)) {
        LogRefused("only UTF-8 input is read");
        return -1;
    }
    try {
        std::string buf;
        char chunk[65536];
        for (;;) {
            in.Read(chunk, sizeof chunk);
            size_t got = in.LastRead();
            if (got == 0)
                break;
            // Checked before the append, so the buffer never grows past the limit, however long
            // the stream is.
            if (buf.size() + got > kMaxDocumentBytes) {
                LogRefused("larger than the size limit");
                return -1;
            }
            buf.append(chunk, got);
            if (in.Eof())
                break;
        }
        wxStreamError err = in.GetLastError();
        // End of file is how a complete read normally finishes, so only other errors refuse the
        // input. Without this check a read that broke off could be taken for a whole document.
        if (err != wxSTREAM_NO_ERROR && err != wxSTREAM_EOF) {
            LogRefused("read error");
            return -1;
        }
        return FromXML(buf.data(), buf.size());
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

} // namespace KvaCore
