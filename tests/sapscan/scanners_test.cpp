// The content callbacks and value decoders, each table of cases run
// through the real framework at every read unit of the list and in the
// text modes the scanner reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bt_codec.h"
#include "fault_ioplugin.h"
#include "records_log_capture.h"
#include "run_callback.h"
#include "sapscan.h"
#include "sapscan_tables.h"
#include "sapscan_test_util.h"
#include "scanners.h"

namespace {

// GetParam() hands one of these sizes to run_callback. An odd size such as 1, 3 or 7 ends some
// reads in the middle of a two-byte unit in modes 1 and 2, and size 1 cuts a keyword or reference
// at each byte.
const uint32_t kReadUnits[] = {1, 2, 3, 7, 64, 4032};

// One row of a table. The input is written as plain bytes and widened to the text mode by the test
// loop; expected holds 0 for no finding, since the loops turn a result of -1 into 0 before they
// compare.
struct Case {
    const char *name;
    Bytes input;
    int32_t expected;
};

// What reached a child callback that only records.
Bytes g_seen;
// Takes the whole chunk by moving *out to its end and returns 0, so a run through it yields 0 and
// g_seen holds exactly what the decoder passed on.
int32_t record(scan_ctx *, const uint8_t *, const uint8_t *cursor, uint32_t length,
               const uint8_t **out, uint32_t) {
    // Appends because a small read unit delivers the text in many calls; assigning would leave
    // only the last chunk.
    g_seen.append(reinterpret_cast<const char *>(cursor), length);
    *out = cursor + length;
    return 0;
}

// Base fixture for the content callbacks. SetUp initialises the scanner, the helpers run a
// callback at the read unit of the current parameter, and TearDown checks that the contexts made
// on the way are gone again.
class Scanners : public ::testing::TestWithParam<uint32_t> {
  protected:
    void SetUp() override { ASSERT_EQ(sapscan_scan_init(), 0); }
    // The count is taken after the test body, so a context leaked by any case of a table fails the
    // whole test, not the single case.
    void TearDown() override {
        EXPECT_EQ(scan_ctx_live_count(), 0) << "a context outlived its scan";
    }
    // Every case in every mode of `modes`, as a root reading of a file.
    void RunTable(content_callback cb, const std::vector<Case> &cases,
                  std::initializer_list<uint32_t> modes) {
        // Each input is widened to the mode first, so one table row serves one-byte and two-byte
        // text. A fresh run is made for each pair of case and mode, which keeps state from one
        // case out of the next.
        for (const Case &c : cases)
            for (uint32_t mode : modes) {
                int32_t rc = run_callback(cb, Widen(c.input, mode), mode, GetParam(), true);
                // The file driver passes on the last step's "go on" (-1): no finding.
                EXPECT_EQ(rc == -1 ? 0 : rc, c.expected) << c.name << " in mode " << mode;
            }
    }
    // The bytes a decoder hands to the child's callback.
    Bytes Decoded(pre_scan_decoder d, const Bytes &in, uint32_t mode, uint32_t flags = 0) {
        // g_seen is global and a test calls this helper several times, so without the clear the
        // output of earlier cases would stand in front of this one.
        g_seen.clear();
        RunOptions o;
        // The decoder runs on the way into a child context, so the run must feed a child here and
        // not use the root reading of RunTable.
        o.feed = Feed::Child;
        o.decoder = d;
        o.decoder_flags = flags;
        // The expected result is a plain 0 with no mapping of -1, because record returns 0 for
        // each chunk.
        EXPECT_EQ(run_callback(record, in, mode, GetParam(), true, o), 0);
        return g_seen;
    }
};

// Runs each TEST_P of Scanners once for each of the six read units. A new size added to kReadUnits
// reaches these tests without further change.
INSTANTIATE_TEST_SUITE_P(ReadUnits, Scanners, ::testing::ValuesIn(kReadUnits));

// These are the digit '0', not NUL bytes: they pad a numeric reference without changing its value.
Bytes Zeros(size_t n) {
    return Bytes(n, '0');
}

// Leading zeros must not overflow or cut a reference: forty zeros and then 60 still give '<'. One
// semicolon is eaten, so "3C;;" leaves one ';' in the output, and in "60b" the reference ends at
// the 'b', which is kept. At read unit 1 the digits arrive over many chunks, so the value has to
// survive between calls.
TEST_P(Scanners, OverlongReferencesGiveOneCharacterAndEatTheirSemicolon) {
    struct {
        Bytes in, out;
    } cases[] = {
        {"&#" + Zeros(40) + "60;b", "<b"},    {"x&#" + Zeros(12) + "60b", "x<b"},
        {"&#x" + Zeros(30) + "3C;;", "<;"},   {"&#X" + Zeros(20) + "3c", "<"},
        {"&lt;&#" + Zeros(16) + "62;", "<>"},
    };
    for (const auto &c : cases)
        for (uint32_t mode : {0u, 1u, 2u})
            EXPECT_EQ(Decoded(pre_scan_html_decode, Widen(c.in, mode), mode), Widen(c.out, mode))
                << c.in << " in mode " << mode;
}

// The same text is decoded twice. With BT_HTML_DROP_CTL the references to 9, 10 and 13 vanish and
// "abcdef" remains; without it they become real characters. The zero-padded forms show that the
// decision rests on the value, not on the spelling.
TEST_P(Scanners, DropFlagRemovesTabAndLineEndReferences) {
    const Bytes in = "a&#9;b&#10;c&#13;d&#" + Zeros(20) + "10;e&#x" + Zeros(20) + "9;f";
    for (uint32_t mode : {0u, 1u, 2u}) {
        EXPECT_EQ(Decoded(pre_scan_html_decode, Widen(in, mode), mode, BT_HTML_DROP_CTL),
                  Widen("abcdef", mode));
        EXPECT_EQ(Decoded(pre_scan_html_decode, Widen(in, mode), mode),
                  Widen("a\tb\nc\rd\ne\tf", mode));
    }
}

// A unit is dropped only when all of it is zero. In mode 1 the six bytes are 'a', a zero unit and
// 'b', and four bytes remain; the zero halves of 'a' and 'b' stay. In mode 0 each zero byte is a
// unit of its own, so "a\0b\0" becomes "ab". The lengths are explicit because the literals contain
// NUL.
TEST_P(Scanners, StripNulKeepsWholeUnits) {
    EXPECT_EQ(Decoded(pre_scan_strip_nul, Bytes("a\0\0\0b\0", 6), 1), Bytes("a\0b\0", 4));
    EXPECT_EQ(Decoded(pre_scan_strip_nul, Bytes("\0a\0\0\0b", 6), 2), Bytes("\0a\0b", 4));
    EXPECT_EQ(Decoded(pre_scan_strip_nul, Bytes("a\0b\0", 4), 0), "ab");
}

// Calls the decoder directly on a context built by hand, since a full window in the middle of a
// reference is hard to reach through a normal run. The decoder must stop without losing the value
// and finish it on the next call.
TEST(ValueDecoders, FullChildKeepsThePendingReference) {
    ASSERT_EQ(sapscan_scan_init(), 0);
    scan_ctx *root = scan_new_ctx(nullptr, SCAN_ROOT_BUF, 0);
    scan_ctx *c = scan_new_ctx(root, SCAN_CHILD_BUF, 0);
    ASSERT_NE(c, nullptr);
    root->child = c;
    // With data_end at window_end the child has no free byte, which matches the room of 0 passed
    // below.
    c->data_end = c->window_end; // no room left
    // Marks a decimal reference as already begun, so the input starts with its digits and not with
    // "&#".
    c->flags |= SCTX_REF_DEC;
    const Bytes in = "0060;x";
    uint32_t room = 0;
    // At most the four digits of "0060" may be taken. Consuming the ';' as well would end the
    // reference while there is no room for its character.
    uint32_t used = pre_scan_html_decode(c, U(in), L(in), &room, 0, 0);
    EXPECT_EQ(room, 0u);
    EXPECT_LE(used, 4u) << "the ';' stays until the value is written";
    EXPECT_TRUE(c->flags & SCTX_REF_DEC);
    EXPECT_EQ(c->ref_value, 60u);
    // Empties the window, as if its content had been scanned. The room is then computed again from
    // the pointers, because the previous call replaced room with the number of bytes written.
    c->data_end = c->window;
    room = (uint32_t)(c->window_end - c->data_end);
    // Continues at the first unused byte. The pending 60 comes out as '<' before the 'x', and the
    // two counts together must cover the input exactly.
    uint32_t more = pre_scan_html_decode(c, U(in) + used, L(in) - used, &room, 0, 0);
    EXPECT_EQ(used + more, L(in));
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(c->window), room), "<x");
    EXPECT_FALSE(c->flags & (SCTX_REF_DEC | SCTX_REF_HEX));
    scan_free_ctx(root);
}

// The selector picks the set of tags: "<b>" gives 2 under selector 0 and 0 under selector 1, and
// script gives 2 or 6. The name must start at the given position and be ended by a unit that is no
// part of it, so "<a", "<a1" and "x<a " give 0. Case is ignored, as "<SCRIPT>" shows.
TEST(ValueDecoders, MatchTags) {
    ASSERT_EQ(sapscan_scan_init(), 0);
    struct {
        int selector;
        Bytes text;
        int id;
    } cases[] = {
        {0, "<a:b>", 0},
        {0, "<a href=", 2},
        {1, "<a href=", 2},
        {0, "<bx", 0},
        {0, "<b>", 2},
        {1, "<b>", 0},
        {1, "<SCRIPT>", 6},
        {0, "<script>", 2},
        {0, "<?xml ", 8},
        {0, "<svg ", 16},
        {0, "<xsl:stylesheet ", 32},
        {0, "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0", 64},
        {1, "<hta:application ", 256},
        {0, "<a", 0},
        {0, "<a1", 0},
        {0, "x<a ", 0},
    };
    for (const auto &c : cases)
        for (uint32_t mode : {0u, 1u, 2u}) {
            Bytes t = Widen(c.text, mode);
            EXPECT_EQ(match_tags(c.selector, U(t), U(t), U(t) + L(t), mode), c.id)
                << c.text << " in mode " << mode;
        }
    // A unit with a high byte is no letter: it ends the tag name.
    Bytes t = Bytes("<\0a\0\x01\x01", 6);
    // In mode 1 the third unit is 0x0101. The result is the same 2 that "<a " gives, so the unit
    // is judged as a whole and not by one of its bytes.
    EXPECT_EQ(match_tags(0, U(t), U(t), U(t) + L(t), 1), 2);
}

// A finding needs two parts, in either order: var with a function that reaches its '{' gives 64,
// and dim with a finished block end or function line gives 128. One part alone gives 0. The
// closing word needs a character behind it, so "end sub " counts and "end sub" at the end of the
// input does not. Case matters for var but not for dim.
TEST_P(Scanners, ScriptDetection) {
    RunTable(scan_js_keyword,
             {
                 {"var then function", "var x = 1;\nfunction f(a, b) { return a; }", 64},
                 {"function then var", "function f(a){ }\nvar y;", 64},
                 {"anonymous function", "var x = function (a)\n{ }", 64},
                 {"function without a name", "var x\tfunction(){}", 64},
                 {"dim and end sub", "dim a\nend sub ", 128},
                 {"dim and end if", "Dim a\r\nEND IF\r\n", 128},
                 {"DIM and a function ending at CR", "DIM a\nFunction f()\r", 128},
                 {"function ending at LF then dim", "function f(x)\nx = 1\ndim a ", 128},
                 {"xvar is not a keyword", "xvar a\nfunction f(){}", 0},
                 {"Var is not a keyword", "Var a\nfunction f(){}", 0},
                 {"var needs a blank", "var(a)\nfunction f(){}", 0},
                 {"xfunction is not a keyword", "var a\nxfunction f(){}", 0},
                 {"endx starts no block", "dim a\nendx sub ", 0},
                 {"end and a longer word", "dim a\nend subx ", 0},
                 {"function without a brace", "var a\nfunction f(a) x", 0},
                 {"keyword cut by the end", "var x\nfunctio", 0},
                 {"end sub cut by the end", "dim a\nend sub", 0},
                 {"var only", "var x\n", 0},
             },
             {0, 1, 2});
}

TEST_P(Scanners, ScriptDetectionFlags) {
    // A line break between ')' and '{' marks a VBScript block too.
    uint64_t flags = 0;
    // Both runs share these options, and inspect overwrites flags each time, so each flag check
    // belongs to the run just before it.
    RunOptions o;
    o.feed = Feed::Child;
    o.inspect = [&](scan_ctx *c, scan_ctx *) { flags = c->flags; };
    // The text sets the VBScript block bit but has no dim, so the result stays 64 and does not
    // become 128.
    EXPECT_EQ(run_callback(scan_js_keyword, "var x\nfunction (a)\n{", 0, GetParam(), true, o), 64);
    EXPECT_EQ(flags & (SCTX_JS_VAR | SCTX_JS_FUNCTION | SCTX_VBS_BLOCK),
              SCTX_JS_VAR | SCTX_JS_FUNCTION | SCTX_VBS_BLOCK);
    // A keyword cut by the end of a chunk that is not the last waits.
    EXPECT_EQ(run_callback(scan_js_keyword, "function f(){}\nva", 0, GetParam(), false, o), 0);
    // Only two letters of var have arrived and the run is not final, so nothing may be recorded
    // about them yet.
    EXPECT_EQ(flags & SCTX_JS_VAR, 0u);
}

TEST_P(Scanners, ServerSideScript) {
    RunTable(scan_asp_data,
             {
                 {"php outside a block", "text <?PHP echo 1;", 6},
                 {"php in a string", "<% a = \"<?php\" ", 6},
                 {"asp block", "<% x %>", 5},
                 {"asp block after html", "<p>a < b</p><%= Now() %>", 5},
                 {"control byte ends the block", "<% x \x01 y %>", 0},
                 {"high byte ends the block", "<% x \xE9 y %>", 0},
                 {"block again after a control byte", "<% \x02 %> <% y %>", 5},
                 {"string hides %>", "<% s = \"%>\" ", 0},
                 {"backslash keeps the string open", "<% s = \"\\\" %>\" ", 0},
                 {"quote comment hides %>", "<% ' %>", 0},
                 {"quote comment ends at LF", "<% ' x\n %>", 5},
                 {"rem hides %>", "<% REM %>", 0},
                 {"rem ends at LF", "<% rem x\n%>", 5},
                 {"line comment hides %>", "<% // %>", 0},
                 {"line comment ends at LF", "<% // x\n %>", 5},
                 {"block comment hides %>", "<% /* %> */", 0},
                 {"block comment ends", "<% /* %> * / */ %>", 5},
                 {"server comment then %>", "<%-- x %> --%> y %>", 5},
                 {"open server comment", "<%-- x %> --%", 0},
                 {"<% at the end", "abc <%", 0},
                 {"no server script", "<html><% ", 0},
             },
             {0, 1, 2});
}

TEST_P(Scanners, ServerSideScriptWaitsForMoreAtTheEnd) {
    // Not the last chunk: "<%" could still become "<%--".
    uint32_t state = 9;
    RunOptions o;
    o.feed = Feed::Child;
    o.inspect = [&](scan_ctx *c, scan_ctx *) { state = c->state; };
    // The same text is run twice and only the final flag differs. With more to come the state
    // stays 0 and "<%" is left undecided; on the last chunk the block is entered and the state is
    // 1.
    EXPECT_EQ(run_callback(scan_asp_data, "abc <%", 0, GetParam(), false, o), 0);
    EXPECT_EQ(state, 0u);
    // The result of run_callback is used directly here, so both 0 and -1 have to count as no
    // finding.
    EXPECT_LE(run_callback(scan_asp_data, "abc <%", 0, GetParam(), true, o), 0);
    EXPECT_EQ(state, 1u);
}

// The signature needs all four bytes. In "PPK" the first P fails to match and the second must be
// tried as a new start. The end record shares only "PK" with the local header and gives 0.
TEST_P(Scanners, ArchiveInsideGif) {
    // The P is byte 4032, so at read unit 4032 the first read ends right after it and the other
    // three bytes arrive with the next one. The match has to survive that border.
    Bytes near_window_end = Bytes(4031, 'a') + "PK\x03\x04";
    RunTable(scan_gifar,
             {
                 {"local header", Bytes("GIF89a....PK\x03\x04....", 18), 1},
                 {"after another P", Bytes("GIF89aPPK\x03\x04", 11), 1},
                 {"P last in the first window", near_window_end, 1},
                 {"end record only", Bytes("GIF89a PK\x05\x06 P", 13), 0},
                 {"cut header", Bytes("GIF89a PK\x03", 10), 0},
             },
             {0});
}

// Crosses six spellings of the name with three kinds of value, 18 cases in all. "#4a" and "#4A"
// are both the byte 'J' and "#53" is 'S', so each letter can be plain or escaped independently of
// the other.
TEST_P(Scanners, PdfJavaScriptInEverySpelling) {
    std::vector<Case> cases;
    for (const char *name : {"/JS", "/#4aS", "/#4AS", "/J#53", "/#4a#53", "/#4A#53"})
        for (const char *value : {" (app.alert(1))", "<616c>", "\n12 0 R"})
            cases.push_back({name, Bytes("<< ") + name + value + " >>", 1});
    RunTable(scan_pdf_data, cases, {0});
}

// What follows the name decides. A string, a hexadecimal string, a reference or "/SCRIPT" gives 1.
// "<616c>" and "<<" begin alike, so one '<' is not enough to tell them apart. A rejected
// dictionary must not stop the search, since a later "/JS (x)" still counts. The name itself is
// case-sensitive, but the hex digits of its escapes are not.
TEST_P(Scanners, PdfJavaScript) {
    RunTable(scan_pdf_data,
             {
                 {"string", "<< /JS (app.alert(1)) >>", 1},
                 {"indirect reference", "/JS 12 0 R", 1},
                 {"hexadecimal string", "/JS <616c>", 1},
                 {"escaped J", "/#4aS (x)", 1},
                 {"escaped J upper", "/#4AS\n(x)", 1},
                 {"escaped S", "/J#53(x)", 1},
                 {"both escaped", "/#4a#53 <ab>", 1},
                 {"both escaped upper", "/#4A#53\r\n\t 3 0 R", 1},
                 {"script name", "/JS /SCRIPT", 1},
                 {"longer name", "/JSON (x)", 0},
                 {"dictionary", "/JS << /S /JavaScript >>", 0},
                 {"goes on after a dictionary", "/JS << /S /JavaScript >> /JS (x)", 1},
                 {"another name", "/JS /Foo", 0},
                 {"lower case", "/js (x)", 0},
                 {"name at the end", "/JS", 0},
                 {"blanks at the end", "/JS  ", 0},
             },
             {0});
}

// The first six bytes alone decide: a GIF header gives 1 even when only 'x' follows, while an
// archive signature in front of it gives 0. Input shorter than the header, or empty, also gives 0.
TEST(BinaryEntries, GifHeaderArchiveReadsSixBytes) {
    ASSERT_EQ(sapscan_scan_init(), 0);
    struct {
        Bytes data;
        int expected;
    } cases[] = {
        {Bytes("GIF89a") + Bytes(10000, 'x'), 1},
        {Bytes("GIF87aPK\x03\x04", 10), 1},
        {Bytes("PK\x03\x04GIF89a", 10), 0},
        {"GIF8", 0},
        {"", 0},
    };
    for (const auto &c : cases) {
        // A new plugin for each case starts its counters at zero. The input of 10006 bytes shows
        // that the limit of six holds whatever the size of the file.
        FaultyIoPlugin io(c.data);
        EXPECT_EQ(sapscan_scan_gifar_jar(io, "t", 0), c.expected) << c.data.substr(0, 10);
        EXPECT_LE(io.Counters().bytes_read, 6u);
    }
}

} // namespace

namespace {

// The decoded text and text mode that reach a data: URI's child.
struct DataChild {
    Bytes seen;
    // Stays -1 until the callback runs, so a URI whose content did not reach the child cannot pass
    // for mode 0.
    int mode = -1;
};
// The callback has no parameter for the test's own data, so it finds the fixture through this
// pointer. It is set only between SetUp and TearDown of ValueScanners.
DataChild *g_data = nullptr;
int32_t record_data(scan_ctx *, const uint8_t *, const uint8_t *cursor, uint32_t length,
                    const uint8_t **out, uint32_t mode) {
    // Without a fixture the text is still consumed but not stored. While one is set, the bytes add
    // up over the chunks and the mode is that of the latest call.
    if (g_data) {
        g_data->seen.append(reinterpret_cast<const char *>(cursor), length);
        g_data->mode = static_cast<int>(mode);
    }
    *out = cursor + length;
    return 0;
}

// Adds to Scanners a recorder for the content of data: URIs and a helper that runs a callback as a
// child. Results that do not show in the return value are read from data_ and from the two saved
// flag words.
class ValueScanners : public Scanners {
  protected:
    void SetUp() override {
        Scanners::SetUp();
        // The hook is global, so its old value is saved before it is replaced; otherwise later
        // tests in the same program would keep the recorder.
        saved_ = scan_uri_data_callback;
        scan_uri_data_callback = record_data;
        g_data = &data_;
    }
    void TearDown() override {
        scan_uri_data_callback = saved_;
        // data_ ends with this fixture, so the global pointer must not outlive it.
        g_data = nullptr;
        Scanners::TearDown();
    }
    // A child fed chunk by chunk, the last chunk final; with the flags of
    // the child and its parent at the end.
    int32_t Child(content_callback cb, const Bytes &in, uint32_t mode, uint32_t state = 0,
                  uint64_t flags = 0) {
        RunOptions o;
        o.feed = Feed::Child;
        // The starting state tells the callback what its text is. The tests of the attribute value
        // scanner use 1 for element names, 2 for attribute names and 3 for a charset.
        o.child_state = state;
        o.child_flags = flags;
        // Copies the flags into the fixture, so that a test can still check them after
        // run_callback has returned.
        o.inspect = [this](scan_ctx *c, scan_ctx *p) {
            child_flags_ = c->flags;
            parent_flags_ = p->flags;
        };
        int32_t rc = run_callback(cb, in, mode, GetParam(), true, o);
        return rc == -1 ? 0 : rc;
    }
    content_callback saved_ = nullptr;
    DataChild data_;
    // Both hold the values of the latest Child call only, so a test has to check them before it
    // calls Child again.
    uint64_t child_flags_ = 0, parent_flags_ = 0;
};

// The derived fixture is a test suite of its own and needs its own instantiation. The tests
// written for Scanners are not repeated here.
INSTANTIATE_TEST_SUITE_P(ReadUnits, ValueScanners, ::testing::ValuesIn(kReadUnits));

// State 1 compares beginnings: "scriptfoo" gives the same 1 as "script", and "?php echo" gives 39.
// Case is ignored, but a leading blank is not skipped and gives 0.
TEST_P(ValueScanners, XslElementNames) {
    const Case cases[] = {
        {"script", "script", 1},         {"upper case", "SCRIPT", 1},
        {"scriptfoo", "scriptfoo", 1},   {"applet", "applet", 2},
        {"object", "Object", 3},         {"embed", "embed", 4},
        {"leading blank", " script", 0}, {"server script", "%", 38},
        {"php", "?php echo", 39},        {"div", "div", 0},
    };
    for (const Case &c : cases)
        for (uint32_t mode : {0u, 1u, 2u})
            EXPECT_EQ(Child(scan_attr_value_buf_for_active_content, Widen(c.input, mode), mode, 1),
                      c.expected)
                << c.name << " in mode " << mode;
}

// In state 2 the whole name has to match, so "onclickx" and "hrefx" give 0. Names such as href,
// src and srcdoc give no finding themselves; they leave a flag that says how the text to come must
// be read.
TEST_P(ValueScanners, XslAttributeNames) {
    const struct {
        Bytes name;
        int32_t expected;
        uint64_t flags;
    } cases[] = {
        {"onclick", 10, 0},
        {"ONLOAD", 10, 0},
        {"onclickx", 0, 0},
        {"style", 40, 0},
        {"content", 35, 0},
        {"charset", 36, 0},
        {"href", 0, SCTX_XSL_ATTR_URI},
        {"src", 0, SCTX_XSL_ATTR_URI},
        {"srcdoc", 0, SCTX_XSL_ATTR_HTML},
        {"hrefx", 0, 0},
        {"name", 0, 0},
        {"title", 0, 0},
    };
    for (const auto &c : cases)
        for (uint32_t mode : {0u, 1u, 2u}) {
            EXPECT_EQ(Child(scan_attr_value_buf_for_active_content, Widen(c.name, mode), mode, 2),
                      c.expected)
                << c.name << " in mode " << mode;
            // Masks both bits at once, so a name that set the wrong one of the two, or set one
            // where none belongs, fails as well.
            EXPECT_EQ(child_flags_ & (SCTX_XSL_ATTR_HTML | SCTX_XSL_ATTR_URI), c.flags) << c.name;
        }
}

TEST_P(ValueScanners, XslAttributeHrefSendsItsContentToTheUriScanner) {
    ASSERT_EQ(Child(scan_attr_value_buf_for_active_content, "href", 0, 2), 0);
    // The second run makes sense only if the name asked for the URI scanner, so the test stops
    // here if it did not.
    ASSERT_TRUE(child_flags_ & SCTX_XSL_ATTR_URI);
    // What the markup scanner then does with the element's text.
    EXPECT_EQ(Child(scan_uri_buf_for_active_content, "javascript:alert(1)", 0), 21);
}

// A charset is not a finding: the call returns 0 and the answer is a flag on the parent. The whole
// value counts, so "x-utf-7" and the unfinished "utf-" leave the flag clear.
TEST_P(ValueScanners, MetaCharset) {
    const struct {
        Bytes charset;
        bool utf7;
    } cases[] = {
        {"UTF-7", true}, {"utf-7", true}, {"x-utf-7", false}, {"utf-8", false}, {"utf-", false}};
    for (const auto &c : cases)
        for (uint32_t mode : {0u, 1u, 2u}) {
            EXPECT_EQ(
                Child(scan_attr_value_buf_for_active_content, Widen(c.charset, mode), mode, 3), 0);
            EXPECT_EQ((parent_flags_ & SCTX_UTF7_CHARSET) != 0, c.utf7) << c.charset;
        }
}

// Control characters, blanks and a back quote in front of the scheme are skipped and case is
// ignored, but a blank inside the scheme breaks it. An http or https address gives 20 only when
// SCTX_STYLESHEET_URI is set; the same address without the flag gives 0.
TEST_P(ValueScanners, Uris) {
    const struct {
        const char *name;
        Bytes uri;
        uint64_t flags;
        int32_t expected;
    } cases[] = {
        {"javascript", "javascript:alert(1)", 0, 21},
        {"after control characters and a back quote", "\x01\t `JavaScript:x", 0, 21},
        {"vbscript", "VBScript:msgbox", 0, 22},
        {"blank inside", "java script:x", 0, 0},
        {"http", "http://example.com/a.xsl", 0, 0},
        {"http stylesheet", "http://example.com/a.xsl", SCTX_STYLESHEET_URI, 20},
        {"https stylesheet", " https://example.com/a.xsl", SCTX_STYLESHEET_URI, 20},
        {"relative", "a.html", 0, 0},
        // Later chunks of a URI start no new scheme.
        {"script scheme in a query", "http://a/?q=javascript:1", 0, 0},
        {"script scheme after a path", "x javascript:1", 0, 0},
    };
    for (const auto &c : cases)
        for (uint32_t mode : {0u, 1u, 2u})
            EXPECT_EQ(Child(scan_uri_buf_for_active_content, Widen(c.uri, mode), mode, 0, c.flags),
                      c.expected)
                << c.name << " in mode " << mode;
}

TEST_P(ValueScanners, DataUriContentReachesTheMarkupChild) {
    const Bytes script = "<script>alert(1)</script>";
    const Bytes u16 = Widen(script, 1);
    Bytes u16_b64;
    {
        // Builds the base64 text of the UTF-16 script at run time. The 25 characters take 50 bytes
        // and encode to 68, well within the buffer; room goes in as its size and comes back as the
        // length written.
        uint8_t out[256];
        uint32_t room = sizeof out;
        bt_base64_encode(U(u16), L(u16), out, &room, 0);
        u16_b64.assign(reinterpret_cast<char *>(out), room);
    }
    const struct {
        const char *name;
        Bytes uri;
        Bytes seen;
        int mode;
    } cases[] = {
        {"base64", "data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==", script, 0},
        {"percent", "data:text/html,%3Cscript%3Ealert(1)%3C%2Fscript%3E", script, 0},
        {"plain", "data: text/html ; charset=utf-8,<script>alert(1)</script>", script, 0},
        {"utf-16le", "data:text/html;charset=utf-16le;base64," + u16_b64, u16, 1},
        {"utf-16", "data:text/html;charset=UTF-16;base64," + u16_b64, u16, 1},
    };
    for (const auto &c : cases) {
        // The recorder appends, so it has to be reset for each URI; the reset also puts the mode
        // back to -1.
        data_ = DataChild{};
        EXPECT_EQ(Child(scan_uri_buf_for_active_content, c.uri, 0), 0) << c.name;
        EXPECT_EQ(data_.seen, c.seen) << c.name;
        EXPECT_EQ(data_.mode, c.mode) << c.name;
    }
}

TEST_P(ValueScanners, Css) {
    const Case cases[] = {
        {"expression", "width: expression(alert(1))", 42},
        {"comment inside", "width: ex/**/pression(alert(1))", 42},
        {"comments between letters", "e/* a */x/**/p/***/ression(", 42},
        {"comment kept in a string", "content: \"ex/**/pression(\"", 0},
        {"comment kept in a single-quoted string", "content: 'ex/**/pression('", 0},
        {"open comment hides", "/* expression(", 0},
        {"slash then letter", "a/b expression(", 42},
        {"star star slash", "/* **/ expression(", 42},
        {"url unquoted", "background:url(javascript:alert(1))", 21},
        {"url double quoted", "background: url( \"javascript:alert(1)\" )", 21},
        {"url single quoted", "background:url('vbscript:x')", 22},
        {"url percent-encoded", "background:url(%6Aavascript:x)", 21},
        {"url http", "background:url(http://a/b.png) x", 0},
        {"double-quoted argument ends at a double quote", "url(\"a' javascript:x\")", 0},
        {"unquoted argument ends at a blank", "url(a javascript:x)", 0},
        {"url then expression", "url(a.png); width: expression(1)", 42},
    };
    RunOptions o;
    o.feed = Feed::Child;
    o.decoder = pre_scan_css;
    o.decoder_flags = BT_HTML_DROP_CTL;
    for (const Case &c : cases)
        for (uint32_t mode : {0u, 1u, 2u}) {
            int32_t rc = run_callback(scan_css_buf_for_active_content, Widen(c.input, mode), mode,
                                      GetParam(), true, o);
            EXPECT_EQ(rc == -1 ? 0 : rc, c.expected) << c.name << " in mode " << mode;
        }
}

// What pre_scan_css keeps of CSS text, fed chunk by chunk.
TEST_P(ValueScanners, CssPreScanRemovesCommentsOutsideStrings) {
    const struct {
        Bytes in, out;
    } cases[] = {
        {"a/**/b", "ab"},
        {"a/b", "a/b"},
        {"a/", "a/"},
        {"a/*b*/c/*d", "ac"},
        {"\"/**/\"/**/'/**/'", "\"/**/\"'/**/'"},
        {"x/* **/y", "xy"},
        {"&#101;x/**/pression", "expression"},
        // At read unit 64 the '/' ends a chunk that fills the window, and
        // the next chunk fills the room again.
        {Bytes(63, 'a') + "/" + Bytes(200, 'b'), Bytes(63, 'a') + "/" + Bytes(200, 'b')},
    };
    for (const auto &c : cases)
        for (uint32_t mode : {0u, 1u, 2u})
            EXPECT_EQ(Decoded(pre_scan_css, Widen(c.in, mode), mode), Widen(c.out, mode))
                << c.in << " in mode " << mode;
}

// The held '/' produces output that has no byte in the current input. If a whole room of input
// were copied behind it, the output would be one unit too long.
TEST(CssPreScan, HeldSlashNeverWritesPastTheWindow) {
    ASSERT_EQ(sapscan_scan_init(), 0);
    for (uint32_t mode : {0u, 1u}) {
        scan_ctx *root = scan_new_ctx(nullptr, SCAN_ROOT_BUF, 0);
        scan_ctx *c = scan_new_ctx(root, SCAN_CHILD_BUF, 0);
        ASSERT_NE(c, nullptr);
        root->child = c;
        // Puts the context in the state left by a chunk that ended in '/'.
        c->flags |= SCTX_CSS_SLASH;
        // Input that fills the whole room: the '/' must still fit.
        uint32_t room = static_cast<uint32_t>(c->window_end - c->data_end);
        const Bytes in = Widen(Bytes(room / bt_unit_size(mode), 'b'), mode);
        // This holds only when the room is a whole number of units; otherwise the input would not
        // fill it and the border would go untested.
        ASSERT_EQ(L(in), room);
        uint32_t used = pre_scan_css(c, U(in), L(in), &room, mode, 0);
        EXPECT_LE(c->data_end, c->window_end);
        EXPECT_EQ(room, static_cast<uint32_t>(c->data_end - c->window));
        // The output is the '/' plus the input used. When it fills the window in mode 1, used is
        // two bytes less than the original room, and the caller has to offer those bytes again.
        EXPECT_EQ(room, used + bt_unit_size(mode)) << "the '/' and every byte consumed";
        EXPECT_EQ(Bytes(reinterpret_cast<char *>(c->window), bt_unit_size(mode)), Widen("/", mode));
        EXPECT_FALSE(c->flags & SCTX_CSS_SLASH);
        scan_free_ctx(root);
    }
}

// File content in the log is kept short: at most 64 bytes of a chunk.
TEST(CssPreScan, LogsAtMost64BytesOfContent) {
    ASSERT_EQ(sapscan_scan_init(), 0);
    scan_ctx *root = scan_new_ctx(nullptr, SCAN_ROOT_BUF, 0);
    scan_ctx *c = scan_new_ctx(root, 1024, 0);
    ASSERT_NE(c, nullptr);
    root->child = c;
    const Bytes in(500, 'x');
    uint32_t room = static_cast<uint32_t>(c->window_end - c->data_end);
    // The capture must exist before the call, or the line it looks for would be missed.
    MaskedLogCapture log(1 << 5);
    EXPECT_EQ(pre_scan_css(c, U(in), L(in), &room, 0, 1), L(in));
    bool seen = false;
    for (const std::string &l : log.lines()) {
        // A run of 65 in any captured line means that more than 64 bytes were written. The check
        // below covers the other side: braces right around 64 show that the line was logged and
        // not cut shorter.
        EXPECT_EQ(l.find(Bytes(65, 'x')), std::string::npos) << l.substr(0, 120);
        seen = seen || (l.find("pre_scan_css(") != std::string::npos &&
                        l.find("{" + Bytes(64, 'x') + "}") != std::string::npos);
    }
    EXPECT_TRUE(seen) << "the pre-scan's line with the first 64 bytes";
    scan_free_ctx(root);
}

// The value is read as keys and values. A script URI counts behind url, with or without quotes and
// blanks, or when it stands as the key itself; behind another key such as x it gives 0. A charset
// of UTF-7 is reported only through the parent's flag, and "url=utf-7" does not set it.
TEST_P(ValueScanners, MetaContent) {
    const Case cases[] = {
        {"refresh to javascript", "0; URL = 'javascript:alert(1)'", 21},
        {"unquoted", "0;url=javascript:alert(1)", 21},
        {"refresh to http", "5; url=http://example.com/", 0},
        {"javascript without url", "0; x=javascript:alert(1)", 0},
        {"javascript as a key", "javascript:x", 21},
        {"content type", "text/html; charset=UTF-7", 0},
    };
    for (const Case &c : cases)
        for (uint32_t mode : {0u, 1u, 2u})
            EXPECT_EQ(Child(scan_meta_content_buf_for_active_content, Widen(c.input, mode), mode),
                      c.expected)
                << c.name << " in mode " << mode;
    const struct {
        Bytes value;
        bool utf7;
    } charsets[] = {{"text/html; charset=UTF-7", true},
                    {"text/html;charset = utf-7", true},
                    {"text/html; charset=x-utf-7", false},
                    {"text/html; url=utf-7", false}};
    for (const auto &c : charsets) {
        EXPECT_EQ(Child(scan_meta_content_buf_for_active_content, c.value, 0), 0);
        EXPECT_EQ((parent_flags_ & SCTX_UTF7_CHARSET) != 0, c.utf7) << c.value;
    }
}

TEST_P(ValueScanners, MetaContentDataUriGoesToTheUriChildUpToTheQuote) {
    // The URI child ends at the quote: its content child is told so.
    Bytes text;
    uint64_t uri_flags = 0;
    // Calls run_callback directly because Child passes a final last chunk. Here the outer text is
    // still open, so an end flag on the URI child can only come from the closing quote.
    RunOptions o;
    o.feed = Feed::Child;
    o.inspect = [&](scan_ctx *c, scan_ctx *) {
        // The URI child is created by the scanner during the run, so it may not exist when inspect
        // looks for it.
        if (c->child) {
            uri_flags = c->child->flags;
            text.assign(reinterpret_cast<char *>(c->child->history),
                        c->child->data_end - c->child->history);
        }
    };
    const Bytes v = "0;url='data:text/html,<b>x</b>' ; x";
    EXPECT_LE(run_callback(scan_meta_content_buf_for_active_content, v, 0, GetParam(), false, o),
              0);
    EXPECT_TRUE(uri_flags & SCTX_EOF);
    // The text has passed through two levels: the meta scanner cut the URI out at the quote, and
    // the URI scanner passed on what follows the comma.
    EXPECT_EQ(data_.seen, "<b>x</b>");
    EXPECT_EQ(text.substr(text.size() - 8), "<b>x</b>") << "nothing after the quote";
}

TEST(FlagBits, NamedBitsDoNotCollide) {
    // Bits shared by one context: the framework's, the markup scanner's
    // and those the value scanners set in it. The URI, CSS and script
    // callbacks' own low bits live in contexts of their own.
    const struct {
        const char *name;
        uint64_t bit;
    } bits[] = {
        {"SCTX_XSL_ATTR_HTML", SCTX_XSL_ATTR_HTML},
        {"SCTX_XSL_ATTR_URI", SCTX_XSL_ATTR_URI},
        {"SCTX_UTF7_CHARSET", SCTX_UTF7_CHARSET},
        {"SCTX_UTF7_SHIFTED", SCTX_UTF7_SHIFTED},
        {"SCTX_IE", SCTX_IE},
        {"SCTX_UTF7_STREAM", SCTX_UTF7_STREAM},
        {"SCTX_IGNORED", SCTX_IGNORED},
        {"SCTX_HAS_SERVER_SCRIPT", SCTX_HAS_SERVER_SCRIPT},
        {"SCTX_HAS_IE", SCTX_HAS_IE},
        {"SCTX_HAS_OPEN_COMMENT", SCTX_HAS_OPEN_COMMENT},
        {"SCTX_HAS_UTF7", SCTX_HAS_UTF7},
        {"SCTX_HAS_PCDATA_COMMENT", SCTX_HAS_PCDATA_COMMENT},
        {"SCTX_HAS_IGNORED", SCTX_HAS_IGNORED},
        {"SCTX_HAS_OPEN_QUOTE", SCTX_HAS_OPEN_QUOTE},
        {"SCTX_STYLESHEET_URI", SCTX_STYLESHEET_URI},
        {"SCTX_CSS_SLASH", SCTX_CSS_SLASH},
        {"SCTX_CSS_STAR", SCTX_CSS_STAR},
        {"SCTX_CSS_COMMENT", SCTX_CSS_COMMENT},
        {"SCTX_CSS_DQUOTE", SCTX_CSS_DQUOTE},
        {"SCTX_CSS_SQUOTE", SCTX_CSS_SQUOTE},
        {"SCTX_REF_HEX", SCTX_REF_HEX},
        {"SCTX_REF_DEC", SCTX_REF_DEC},
        {"SCTX_STUCK", SCTX_STUCK},
        {"SCTX_EOF", SCTX_EOF},
        {"SCTX_COLLECT", SCTX_COLLECT},
        {"SCTX_XSLT_FOUND", SCTX_XSLT_FOUND},
    };
    // Collects the bits met so far. Each entry must be a single bit that is not yet in the set, so
    // two names for one bit fail at the second name.
    uint64_t seen = 0;
    for (const auto &b : bits) {
        EXPECT_EQ(__builtin_popcountll(b.bit), 1) << b.name;
        EXPECT_EQ(seen & b.bit, 0u) << b.name << " shares its bit";
        seen |= b.bit;
    }
    // The script callback's bits and the URI and CSS callbacks' own bits
    // stay below the markup scanner's shared ones.
    for (uint64_t b :
         {SCTX_JS_VAR, SCTX_JS_FUNCTION, SCTX_VBS_DIM, SCTX_VBS_BLOCK, SCTX_URI_BASE64,
          SCTX_URI_UTF16LE, SCTX_URI_UTF16BE, SCTX_CSS_URL_DQUOTE, SCTX_CSS_URL_SQUOTE})
        EXPECT_EQ(seen & b, 0u);
}

} // namespace
