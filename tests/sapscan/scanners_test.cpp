// The content callbacks and value decoders, each table of cases run
// through the real framework at every read unit of the list and in the
// text modes the scanner reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bt_codec.h"
#include "fault_ioplugin.h"
#include "run_callback.h"
#include "sapscan.h"
#include "sapscan_tables.h"
#include "sapscan_test_util.h"
#include "scanners.h"

namespace {

const uint32_t kReadUnits[] = {1, 2, 3, 7, 64, 4032};

struct Case {
    const char *name;
    Bytes input;
    int32_t expected;
};

// What reached a child callback that only records.
Bytes g_seen;
int32_t record(scan_ctx *, const uint8_t *, const uint8_t *cursor, uint32_t length,
               const uint8_t **out, uint32_t) {
    g_seen.append(reinterpret_cast<const char *>(cursor), length);
    *out = cursor + length;
    return 0;
}

class Scanners : public ::testing::TestWithParam<uint32_t> {
  protected:
    void SetUp() override { ASSERT_EQ(sapscan_scan_init(), 0); }
    void TearDown() override {
        EXPECT_EQ(scan_ctx_live_count(), 0) << "a context outlived its scan";
    }
    // Every case in every mode of `modes`, as a root reading of a file.
    void RunTable(content_callback cb, const std::vector<Case> &cases,
                  std::initializer_list<uint32_t> modes) {
        for (const Case &c : cases)
            for (uint32_t mode : modes) {
                int32_t rc = run_callback(cb, Widen(c.input, mode), mode, GetParam(), true);
                // The file driver passes on the last step's "go on" (-1): no finding.
                EXPECT_EQ(rc == -1 ? 0 : rc, c.expected) << c.name << " in mode " << mode;
            }
    }
    // The bytes a decoder hands to the child's callback.
    Bytes Decoded(pre_scan_decoder d, const Bytes &in, uint32_t mode, uint32_t flags = 0) {
        g_seen.clear();
        RunOptions o;
        o.feed = Feed::Child;
        o.decoder = d;
        o.decoder_flags = flags;
        EXPECT_EQ(run_callback(record, in, mode, GetParam(), true, o), 0);
        return g_seen;
    }
};

INSTANTIATE_TEST_SUITE_P(ReadUnits, Scanners, ::testing::ValuesIn(kReadUnits));

Bytes Zeros(size_t n) {
    return Bytes(n, '0');
}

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

TEST_P(Scanners, DropFlagRemovesTabAndLineEndReferences) {
    const Bytes in = "a&#9;b&#10;c&#13;d&#" + Zeros(20) + "10;e&#x" + Zeros(20) + "9;f";
    for (uint32_t mode : {0u, 1u, 2u}) {
        EXPECT_EQ(Decoded(pre_scan_html_decode, Widen(in, mode), mode, BT_HTML_DROP_CTL),
                  Widen("abcdef", mode));
        EXPECT_EQ(Decoded(pre_scan_html_decode, Widen(in, mode), mode),
                  Widen("a\tb\nc\rd\ne\tf", mode));
    }
}

TEST_P(Scanners, StripNulKeepsWholeUnits) {
    EXPECT_EQ(Decoded(pre_scan_strip_nul, Bytes("a\0\0\0b\0", 6), 1), Bytes("a\0b\0", 4));
    EXPECT_EQ(Decoded(pre_scan_strip_nul, Bytes("\0a\0\0\0b", 6), 2), Bytes("\0a\0b", 4));
    EXPECT_EQ(Decoded(pre_scan_strip_nul, Bytes("a\0b\0", 4), 0), "ab");
}

TEST(ValueDecoders, FullChildKeepsThePendingReference) {
    ASSERT_EQ(sapscan_scan_init(), 0);
    scan_ctx *root = scan_new_ctx(nullptr, SCAN_ROOT_BUF, 0);
    scan_ctx *c = scan_new_ctx(root, SCAN_CHILD_BUF, 0);
    ASSERT_NE(c, nullptr);
    root->child = c;
    c->data_end = c->window_end; // no room left
    c->flags |= SCTX_REF_DEC;
    const Bytes in = "0060;x";
    uint32_t room = 0;
    uint32_t used = pre_scan_html_decode(c, U(in), L(in), &room, 0, 0);
    EXPECT_EQ(room, 0u);
    EXPECT_LE(used, 4u) << "the ';' stays until the value is written";
    EXPECT_TRUE(c->flags & SCTX_REF_DEC);
    EXPECT_EQ(c->ref_value, 60u);
    c->data_end = c->window;
    room = (uint32_t)(c->window_end - c->data_end);
    uint32_t more = pre_scan_html_decode(c, U(in) + used, L(in) - used, &room, 0, 0);
    EXPECT_EQ(used + more, L(in));
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(c->window), room), "<x");
    EXPECT_FALSE(c->flags & (SCTX_REF_DEC | SCTX_REF_HEX));
    scan_free_ctx(root);
}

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
    EXPECT_EQ(match_tags(0, U(t), U(t), U(t) + L(t), 1), 2);
}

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
    RunOptions o;
    o.feed = Feed::Child;
    o.inspect = [&](scan_ctx *c, scan_ctx *) { flags = c->flags; };
    EXPECT_EQ(run_callback(scan_js_keyword, "var x\nfunction (a)\n{", 0, GetParam(), true, o), 64);
    EXPECT_EQ(flags & (SCTX_JS_VAR | SCTX_JS_FUNCTION | SCTX_VBS_BLOCK),
              SCTX_JS_VAR | SCTX_JS_FUNCTION | SCTX_VBS_BLOCK);
    // A keyword cut by the end of a piece that is not the last waits.
    EXPECT_EQ(run_callback(scan_js_keyword, "function f(){}\nva", 0, GetParam(), false, o), 0);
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
    // Not the last piece: "<%" could still become "<%--".
    uint32_t state = 9;
    RunOptions o;
    o.feed = Feed::Child;
    o.inspect = [&](scan_ctx *c, scan_ctx *) { state = c->state; };
    EXPECT_EQ(run_callback(scan_asp_data, "abc <%", 0, GetParam(), false, o), 0);
    EXPECT_EQ(state, 0u);
    EXPECT_LE(run_callback(scan_asp_data, "abc <%", 0, GetParam(), true, o), 0);
    EXPECT_EQ(state, 1u);
}

TEST_P(Scanners, ArchiveInsideGif) {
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
        FaultyIoPlugin io(c.data);
        EXPECT_EQ(sapscan_scan_gifar_jar(io, "t", 0), c.expected) << c.data.substr(0, 10);
        EXPECT_LE(io.Counters().bytes_read, 6u);
    }
}

} // namespace
