// The markup scanner: whole pages through sapscan_scan_text over a memory
// plug-in at a read unit of one byte and of a whole window (the verdict
// must not depend on it), single steps of the scanner where a fork request
// or a cursor position is the behaviour, and the fixture corpus replayed
// through sapscan_cli in every text mode.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../sctrl_args.h"
#include "fault_ioplugin.h"
#include "records_log_capture.h"
#include "sapscan.h"
#include "sapscan_test_util.h"
#include "scan_ctx.h"
#include "scanners.h"

namespace {

// Scan picks its two units from here by index, so a third entry would reach the tests that loop
// over this array but not the comparison in Scan.
const uint32_t kReadUnits[] = {1, 4032};

// The verdict of sapscan_scan_text at one read unit.
int32_t ScanAt(const Bytes &bytes, uint32_t mode, uint32_t unit) {
    // The read unit is a global, not an argument of the scan, so the old value is put back before
    // returning; otherwise the next test in the process would run at this unit.
    int saved = sctrl_debug_read_unit;
    sctrl_debug_read_unit = static_cast<int>(unit);
    MemIoPlugin io(bytes);
    // This name shows up in the log lines that XslStylesheetReferenceReachesTheHook compares, both
    // as the scanned file and as the meaning of "#". Changing it means changing those lines.
    int32_t rc = sapscan_scan_text(io, "page.html", 0, mode);
    sctrl_debug_read_unit = saved;
    return rc;
}

// A page is written once in its 8-bit form and RunTable widens it for the 16-bit modes. Pages with
// a NUL inside give their length explicitly, because a plain literal would end at the NUL:
// "<script\0>alert(1)" is 7 + 1 + 1 + 8 = 17 bytes.
struct Case {
    const char *name;
    Bytes page;
    // Zero means nothing was found. The tables use 1 for script, 2 applet, 3 object, 4 embed, 5
    // server script, 10 an event handler, 20 a remote stylesheet, 21 a script URI and 42 an
    // expression in a style.
    int32_t expected;
};

class Html : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no scan runs after a failed
    // initialisation.
    void SetUp() override { ASSERT_EQ(sapscan_scan_init(), 0); }
    // This runs after the test body has returned, so a StepCtx local to the body has already freed
    // its root. A count above zero therefore means that something created during the test was left
    // behind.
    void TearDown() override {
        EXPECT_EQ(scan_ctx_live_count(), 0) << "a context outlived its scan";
    }
    // The verdict, after checking that both read units agree.
    int32_t Scan(const Bytes &bytes, uint32_t mode = 0) {
        // A difference between the units is reported here as a failure of its own, and only the
        // whole-window verdict goes back to the caller. A token split badly across reads thus
        // shows up even when the returned verdict is the expected one.
        int32_t one = ScanAt(bytes, mode, kReadUnits[0]);
        int32_t whole = ScanAt(bytes, mode, kReadUnits[1]);
        EXPECT_EQ(one, whole) << "read units 1 and 4032 disagree";
        return whole;
    }
    template <size_t N>
    void RunTable(const Case (&cases)[N], std::initializer_list<uint32_t> modes) {
        for (const Case &c : cases)
            for (uint32_t mode : modes) {
                // All rows share the same two EXPECT lines, so the trace is what tells which page
                // and mode failed, including for a failure inside Scan.
                SCOPED_TRACE(std::string(c.name) + " in mode " + std::to_string(mode));
                // The same expected verdict holds for each listed mode: widening changes how the
                // characters are stored, not what the page says.
                EXPECT_EQ(Scan(Widen(c.page, mode), mode), c.expected);
            }
    }
};

// One call of the scanner on a context of its own: the result, where the
// cursor ended and what the state became.
struct Step {
    // Positive is a finding. 0 means the data ends before a decision is possible, and -1 that the
    // step went on without a finding. The others ask the caller for a fork: -2 for server script,
    // -3 for the permissive reading, -10 for an open quote.
    int32_t rc;
    size_t cursor;
    // The values the tests set or expect: 0 is ordinary text, 1 a tag name, 2 the place where an
    // attribute name may start, 5 the place where a value may start, 6 inside a double-quoted
    // value and 7 inside a comment.
    uint32_t state;
    uint64_t flags;
};

// Owns its root context and frees it on destruction. State, flags and forks stay on the root
// between calls of Run, so a test can play the framework's part between two steps, while table
// tests build a fresh one per row to keep rows independent.
struct StepCtx {
    scan_ctx *root = scan_new_ctx(nullptr, SCAN_ROOT_BUF, 0);
    ~StepCtx() { scan_free_ctx(root); }
    Step Run(const Bytes &data, uint32_t mode = 0) {
        // The data goes to the start of the window on each call and replaces what was there, so a
        // second call has to pass the bytes from where the cursor stopped. It must fit in the
        // window.
        memcpy(root->window, data.data(), data.size());
        root->data_end = root->window + data.size();
        root->total = data.size();
        const uint8_t *out = nullptr;
        // The cursor is returned as an offset from the window start, which relies on the scanner
        // setting `out` on each return, including those that consume nothing.
        int32_t rc = scan_html_buf_for_active_content(root, root->history, root->window, L(data),
                                                      &out, mode);
        return {rc, static_cast<size_t>(out - root->window), root->state, root->flags};
    }
};

// Counts the log lines that hold `part`.
size_t Count(const MaskedLogCapture &log, const std::string &part) {
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    size_t n = 0;
    for (const std::string &line : log.lines())
        if (line.find(part) != std::string::npos)
            n++;
    return n;
}

// The pages are judged by more than one reading, and a finding in either the standard or the
// permissive one is enough. "<script" followed by VT is an unknown tag name to the standard
// reading but a script tag to the permissive one, so the verdict is 1. "--!>" works the other way
// round: only the standard reading leaves the comment there and meets the script.
TEST_F(Html, ScannerEdgeCases) {
    const Case cases[] = {
        {"ordinary page", "<html><head><title>t</title></head><body><p>hi</p></body></html>", 0},
        {"script element", "<html><script>alert(1)</script>", 1},
        {"script in capitals", "<SCRIPT SRC=x.js></SCRIPT>", 1},
        {"a longer tag name is not script", "<scriptx>alert(1)</scriptx>", 0},
        {"applet", "<p><applet code=a.class>", 2},
        {"object", "<object data=x>", 3},
        {"embed", "<embed src=x>", 4},
        {"script then VT, permissive reading", "<script\v>alert(1)</script>", 1},
        {"script then NUL, permissive reading", Bytes("<script\0>alert(1)", 17), 1},
        {"script as textarea content", "<textarea><script>alert(1)</script></textarea>", 0},
        {"script in a comment", "<!-- <script>alert(1)</script> -->", 0},
        {"'--!>' ends the standard reading's comment", "<!-- a --!><script>x</script>", 1},
        {"script after textarea ends", "<textarea>a</textarea><script>", 1},
        {"script in noscript content", "<noscript><p>x<script>y</script></noscript>", 0},
        {"script after noscript ends", "<noscript><p>x</p></noscript><script>y</script>", 1},
        {"object in noframes content", "<noframes><b><object data=x></b></noframes>", 0},
        {"style element with expression", "<style>p{width:expression(alert(1))}</style>", 42},
        {"style element without", "<style>p{width:10px}</style><p>", 0},
        {"server script", "<html><% Response.Write(1) %>", 5},
        {"remote stylesheet", "<?xml-stylesheet type=\"text/xsl\" href=\"http://h/x.xsl\"?><r/>",
         20},
        {"xsl:element building a script", "<xsl:element name=\"script\">x</xsl:element>", 1},
        {"xsl:attribute building a handler", "<xsl:attribute name=\"onclick\">f()</xsl:attribute>",
         10},
        {"xsl:value-of is not a finding", "<xsl:value-of select=\"script\"/>", 0},
        {"conditional comment, ordinary content", "<!--[if IE]><p>old</p><![endif]--><p>x</p>", 0},
        {"script in a conditional comment", "<!--[if IE]><script>x</script><![endif]-->", 1},
        {"doctype then script", "<!DOCTYPE html><html><script>x</script>", 1},
        {"text with '<' that starts no tag", "a < b and c <= d", 0},
    };
    RunTable(cases, {0u, 1u, 2u});
}

// Some rows depend on where each reading ends a token. In "<p =onload=x>" the permissive reading
// takes what follows the first '=' as a value and the standard one takes the '=' into a name, so
// neither sees an onload attribute. With a NUL in the title value, the standard reading runs on to
// the closing quote and so still reaches href.
TEST_F(Html, TagsAndAttributes) {
    const Case cases[] = {
        {"event handler", "<body onload=init()>", 10},
        {"event handler, quoted", "<body onload=\"init()\">", 10},
        {"event handler in capitals", "<BODY ONLOAD='x'>", 10},
        {"event name then a letter", "<body onloadx=init()>", 0},
        {"event name after other letters", "<body xonload=init()>", 0},
        {"event name then VT", "<body onload\v=x>", 10},
        {"event name then NUL", Bytes("<body onload\0=x>", 16), 10},
        {"event name last", "<body class=a onclick>", 10},
        {"handler outside the closed list", "<body onpointerdown=x>", 0},
        {"srcdoc on iframe", "<iframe srcdoc=\"&lt;script&gt;alert(1)&lt;/script&gt;\">", 1},
        {"srcdoc elsewhere", "<div srcdoc=\"&lt;script&gt;alert(1)\">", 0},
        {"style attribute with expression", "<p style=\"width:expression(alert(1))\">", 42},
        {"style attribute without", "<p style=\"width:1px\">x</p>", 0},
        {"script URI", "<a href=\"javascript:alert(1)\">x</a>", 21},
        {"script URI, entity-encoded", "<a href=\"&#106;avascript:alert(1)\">x</a>", 21},
        {"script URI with TAB inside", "<a href=\"java\tscript:alert(1)\">x</a>", 21},
        {"web URI", "<a href=\"http://example.com/\">x</a>", 0},
        {"URI attribute unquoted", "<img src=javascript:alert(1)>", 21},
        {"meta refresh to a script URI", "<meta http-equiv=refresh content=\"0;url=javascript:x\">",
         21},
        {"a value holding '>' is no end of tag", "<a title=\"a > b\" href=\"javascript:x\">", 21},
        {"'=' where a name is expected", "<p =onload=x>", 0},
        {"NUL inside a quoted script URI", Bytes("<a href=\"java\0script:x\">y</a>", 29), 21},
        {"NUL inside an unquoted script URI", Bytes("<a href=java\0script:x>y</a>", 27), 21},
        {"NUL in an earlier value", Bytes("<a title=\"a\0b\" href=\"javascript:x\">", 35), 21},
    };
    RunTable(cases, {0u, 1u, 2u});
}

TEST_F(Html, FirstLessThanAtTheRootForksServerScriptOnce) {
    for (uint32_t unit : kReadUnits) {
        // The capture has to exist before the scan starts, and a new one per read unit keeps the
        // count of one meaningful: the page has five '<' but asks for the fork only at the first.
        MaskedLogCapture log(1 << 5);
        EXPECT_EQ(ScanAt("<p>a</p><p>b</p><br>", 0, unit), 0);
        EXPECT_EQ(Count(log, "Forked server script stream"), 1u) << "read unit " << unit;
    }
    StepCtx s;
    // The request leaves the cursor on the '<', so the fork and the main reading both begin with
    // that byte.
    Step first = s.Run("<p class=a>");
    EXPECT_EQ(first.rc, -2);
    EXPECT_EQ(first.cursor, 0u) << "the same '<' is read next";
    // Stands in for the framework, which records that the fork exists. Without this flag the
    // second step would ask for the fork again instead of reading the tag.
    s.root->flags |= SCTX_HAS_SERVER_SCRIPT;
    Step again = s.Run("<p class=a>");
    EXPECT_EQ(again.rc, -1);
    EXPECT_EQ(again.cursor, 1u);
    EXPECT_EQ(again.state, 1u) << "read as markup: a tag name";
}

TEST_F(Html, ForkRequestsAtTheirPlaces) {
    // Through the real file driver: which fork each page asks for.
    struct {
        const char *name;
        Bytes page;
        const char *fork;
    } const cases[] = {
        {"first '<' in noscript content", "<noscript><p>x</p></noscript>", "Forked ignored block"},
        {"UTF-7 charset", "<meta charset=\"utf-7\"><p>", "Forked utf7 stream"},
        {"quoted value", "<p class=\"a\">", "Forked open quote"},
        {"comment at the root", "<!-- x -->", "Forked open ml comment stream"},
        {"conditional comment", "<!--[if IE]>x<![endif]-->", "Forked cond hidden stream"},
        {"downlevel-revealed comment", "<![if !IE]>x<![endif]>", "Forked cond reveal stream"},
        {"comment in raw text", "<textarea><!-- </textarea> --></textarea>",
         "Forked pcdata comment stream"},
        {"VT after a tag name", "<p\vclass=a>", "Forked IE mode stream"},
    };
    // Only the log matters here and the verdict is dropped. The check is for at least one line,
    // since a page may ask for the same kind of fork more than once.
    for (const auto &c : cases) {
        MaskedLogCapture log(1 << 5);
        ScanAt(c.page, 0, 4032);
        EXPECT_GE(Count(log, c.fork), 1u) << c.name;
    }
}

// The content of noscript, iframe and noframes is read a second time as markup, so a handler in it
// is reported as 10. A script element there does not become the verdict once the block is closed,
// and textarea content stays plain text in both respects.
TEST_F(Html, IgnoredBlockReadingSeesMarkupInRawText) {
    const Case cases[] = {
        {"handler in noscript content", "<noscript><a onclick=x>y</a></noscript>", 10},
        {"handler in iframe content", "<iframe><a onclick=x>y</a></iframe>", 10},
        {"handler in noframes content", "<noframes><body onload=x></noframes>", 10},
        {"handler in textarea content", "<textarea><a onclick=x>y</a></textarea>", 0},
        {"script withheld until the end tag", "<noscript><script>x</script></noscript>", 0},
    };
    RunTable(cases, {0u, 1u, 2u});
}

// The verdict is 0 for all four pages, so the log line is the only sign that the hook ran and with
// which stylesheet.
TEST_F(Html, XslStylesheetReferenceReachesTheHook) {
    struct {
        const char *name;
        Bytes page;
        const char *line; // null: the hook does not run
    } const cases[] = {
        {"collected href",
         "<?xml-stylesheet type=\"text/xsl\" href=\"show.xsl\"?>"
         "<xsl:attribute name=\"srcdoc\">x</xsl:attribute><b>",
         "scan_html_xslt(page.html,show.xsl) done = 0"},
        {"'#' is the scanned file",
         "<?xml-stylesheet href=\"#\"?><xsl:attribute name=\"href\">x</xsl:attribute><b>",
         "scan_html_xslt(page.html,page.html) done = 0"},
        {"only the first stylesheet is collected",
         "<?xml-stylesheet href=\"a.xsl\"?><?xml-stylesheet href=\"b.xsl\"?>"
         "<xsl:attribute name=\"srcdoc\">x</xsl:attribute><b>",
         "scan_html_xslt(page.html,a.xsl) done = 0"},
        {"no stylesheet", "<xsl:attribute name=\"srcdoc\">x</xsl:attribute><b>", nullptr},
    };
    for (const auto &c : cases)
        for (uint32_t unit : kReadUnits) {
            // One capture per scan: shared between the two read units, it would hold the hook's
            // line twice and the count of 1 would fail.
            MaskedLogCapture log(1 << 5);
            EXPECT_EQ(ScanAt(c.page, 0, unit), 0) << c.name;
            // Without a stylesheet the search is for the bare call prefix, so a call with whatever
            // arguments would fail the row.
            if (c.line)
                EXPECT_EQ(Count(log, c.line), 1u) << c.name << " at read unit " << unit;
            else
                EXPECT_EQ(Count(log, "scan_html_xslt("), 0u) << c.name;
        }
}

// Neither of the first two pages holds a literal '<' in front of "script". The tag exists only
// when the text is read as UTF-7, which the charset in the meta tag brings about; the same text
// under utf-8 gives 0.
TEST_F(Html, Utf7MarkupAfterAUtf7Charset) {
    const Case cases[] = {
        {"meta charset", "<meta charset=\"utf-7\">+ADw-script+AD4-alert(1)", 1},
        {"meta content", "<meta http-equiv=x content=\"text/html; charset=utf-7\">+ADw-script+AD4-",
         1},
        {"no UTF-7 charset", "<meta charset=\"utf-8\">+ADw-script+AD4-alert(1)", 0},
    };
    RunTable(cases, {0u});
}

// The text is judged as the value of the attribute being built, so "javascript:x" counts for href
// but not for title. The end tag of xsl:attribute does not close the collection; a different tag
// does. With "<br>" after the escaped script the result is 1, with "<br>" before it the script is
// no longer part of the content and the result is 0.
TEST_F(Html, XslAttributeContent) {
    const Case cases[] = {
        {"content built into srcdoc",
         "<xsl:attribute name=\"srcdoc\">&lt;script&gt;x</xsl:attribute>", 1},
        {"text after the end tag is still content",
         "<xsl:attribute name=\"srcdoc\"></xsl:attribute>&lt;script&gt;<br>", 1},
        {"another tag ends the content",
         "<xsl:attribute name=\"srcdoc\"></xsl:attribute><br>&lt;script&gt;<br>", 0},
        {"content built into a URI attribute",
         "<xsl:attribute name=\"href\">javascript:x()</xsl:attribute>", 21},
        {"ordinary attribute content", "<xsl:attribute name=\"title\">javascript:x</xsl:attribute>",
         0},
    };
    RunTable(cases, {0u, 1u, 2u});
}

TEST_F(Html, SixteenBitUnitsWithAHighByteAreNoMarkup) {
    // U+3C3C holds the byte of '<' twice; U+3E3E that of '>'.
    const Bytes le_fake = Bytes("\x3C\x3C", 2) + Widen("script>x", 1);
    // The counterpart of le_fake: the first unit is a true '<' with a zero high byte. It shows
    // that the 0 for the fake page comes from the high byte and not from the mode.
    const Bytes le_real = Widen("<script>x", 1);
    const Bytes be_fake = Bytes("\x3C\x3C", 2) + Widen("script>x", 2);
    // If U+3E3E were taken for '>', the tag would end inside the title value and " onload=x" would
    // be page text with verdict 0. The expected 10 proves that the tag is still open.
    const Bytes le_gt = Widen("<p title=a", 1) + Bytes("\x3E\x3E", 2) + Widen(" onload=x>", 1);
    EXPECT_EQ(Scan(le_fake, 1), 0);
    EXPECT_EQ(Scan(be_fake, 2), 0);
    EXPECT_EQ(Scan(le_real, 1), 1);
    EXPECT_EQ(Scan(le_gt, 1), 10) << "U+3E3E ends no tag";
}

// The cursor of 7 is the length of "<script": the VT or NUL is recognised as a delimiter but not
// consumed. The fork request returns cursor 0 and state 0, so both readings start again at the
// '<'.
TEST_F(Html, ScriptThenVtOrNulIsATagOnlyInThePermissiveReading) {
    struct {
        const char *reading;
        uint64_t flags;
        int32_t rc;
        size_t cursor;
        uint32_t state;
    } const cases[] = {
        {"standard alone asks for a permissive fork", 0, -3, 0, 0},
        {"standard with a permissive fork: an unknown tag name", SCTX_HAS_IE, -1, 1, 1},
        {"permissive: the script tag", SCTX_IE, 1, 7, 0},
    };
    for (const Bytes &page : {Bytes("<script\v>x", 10), Bytes("<script\0>x", 10)})
        for (const auto &c : cases) {
            StepCtx s;
            // With the server script fork marked as present, the '<' is not answered with -2 and
            // the step gets as far as the tag name.
            s.root->flags = c.flags | SCTX_HAS_SERVER_SCRIPT;
            Step r = s.Run(page);
            EXPECT_EQ(r.rc, c.rc) << c.reading;
            EXPECT_EQ(r.cursor, c.cursor) << c.reading;
            EXPECT_EQ(r.state, c.state) << c.reading;
        }
}

// A handler name counts only when its delimiter has been seen, and the cursor stops in front of
// that delimiter, at 6 for "onload". "onloadx=" is no match and moves on by one byte. "onlo"
// returns 0 with nothing consumed, because more data could still complete the name; this is what
// makes the verdict independent of the read unit.
TEST_F(Html, EventNameNeedsItsDelimiter) {
    struct {
        Bytes data;
        int32_t rc;
        size_t cursor;
    } const cases[] = {
        {"onload=x>", 10, 6}, {"onload x>", 10, 6}, {"onload/>", 10, 6},
        {"onload>", 10, 6},   {"onloadx=", -1, 1},  {"onlo", 0, 0},
    };
    for (uint64_t reading : {uint64_t{0}, uint64_t{SCTX_IE}, uint64_t{SCTX_HAS_IE}}) {
        for (const auto &c : cases) {
            StepCtx s;
            s.root->state = 2;
            s.root->flags = reading;
            Step r = s.Run(c.data);
            EXPECT_EQ(r.rc, c.rc) << c.data;
            EXPECT_EQ(r.cursor, c.cursor) << c.data;
        }
        // Unlike after "<script", the readings do not differ here, so even the standard reading
        // without a permissive fork returns the finding rather than -3.
        for (const Bytes &d : {Bytes("onload\v", 7), Bytes("onload\0", 7)}) {
            StepCtx s;
            s.root->state = 2;
            s.root->flags = reading;
            Step r = s.Run(d);
            EXPECT_EQ(r.rc, 10) << "VT or NUL delimits in every reading";
            EXPECT_EQ(r.cursor, 6u);
        }
    }
}

// The permissive reading drops the '=' and expects a value next, while the standard one takes it
// as part of a name. Because they part ways at this byte, the standard reading on its own first
// asks for the fork and leaves both cursor and state untouched.
TEST_F(Html, EqualWhereANameIsExpected) {
    struct {
        const char *reading;
        uint64_t flags;
        int32_t rc;
        uint32_t state;
    } const cases[] = {
        {"permissive", SCTX_IE, -1, 5},
        {"standard with a permissive fork", SCTX_HAS_IE, -1, 3},
        {"standard alone", 0, -3, 2},
    };
    for (const auto &c : cases) {
        StepCtx s;
        s.root->state = 2;
        s.root->flags = c.flags;
        Step r = s.Run("=x>");
        EXPECT_EQ(r.rc, c.rc) << c.reading;
        EXPECT_EQ(r.state, c.state) << c.reading;
        EXPECT_EQ(r.cursor, c.rc == -3 ? 0u : 1u) << c.reading;
    }
}

TEST_F(Html, QuotedValueAndItsOpenQuoteFork) {
    StepCtx s;
    s.root->state = 5;
    // The quote is consumed before the fork is requested, unlike with -2 and -3, so the fork
    // starts at the first byte of the value. The later step therefore passes the rest, without the
    // opening quote.
    Step open = s.Run("\"abc\" x>");
    EXPECT_EQ(open.rc, -10) << "an open quote asks for its fork";
    EXPECT_EQ(open.cursor, 1u);
    EXPECT_EQ(open.state, 6u);
    // What the framework does on -10: a fork of that type, and its flag.
    scan_fork *f = scan_new_fork(s.root, 0, pre_scan_copy, scan_html_buf_for_active_content);
    // Fatal, because the lines below go through the pointer.
    ASSERT_NE(f, nullptr);
    f->ctx->type = CTX_OPEN_QUOTE;
    // Linking the fork to the root leaves it to be released along with the root when the StepCtx
    // goes; the live count in TearDown would show it otherwise.
    s.root->forks = f;
    s.root->flags |= SCTX_HAS_OPEN_QUOTE;
    // Set to a non-zero value so that the reset at the closing quote can be seen.
    s.root->quote_result = 1;
    Step close = s.Run("abc\" x>");
    EXPECT_EQ(close.rc, -1);
    EXPECT_EQ(close.cursor, 4u) << "past the closing quote";
    EXPECT_EQ(close.state, 2u);
    EXPECT_NE(f->ctx->flags & SCTX_STUCK, 0u) << "the closed quote finishes its fork";
    EXPECT_EQ(s.root->quote_result, 0);
    // The next quote while that fork still exists asks for nothing.
    s.root->state = 5;
    // The flag set above is still on the root, so a new quote gives -1 where the first gave -10.
    EXPECT_EQ(s.Run("'y'>").rc, -1);
}

// The value is a, NUL, b, quote, '>'. Taking the NUL as data, the step ends past the quote at 4;
// ending the value at the NUL, it stops past it at 2. The fork request returns 0, giving back even
// the 'a' in front of the NUL, so that the fork sees the value from the same byte.
TEST_F(Html, NulInsideADoubleQuotedValue) {
    const Bytes value("a\0b\">", 5);
    struct {
        const char *reading;
        uint64_t flags;
        int32_t rc;
        size_t cursor;
    } const cases[] = {
        {"standard alone asks for a permissive fork", 0, -3, 0},
        {"standard with a permissive fork: NUL is value", SCTX_HAS_IE, -1, 4},
        {"permissive: NUL ends the value", SCTX_IE, -1, 2},
    };
    for (const auto &c : cases) {
        StepCtx s;
        s.root->state = 6;
        s.root->flags = c.flags | SCTX_BIT(1);
        Step r = s.Run(value);
        EXPECT_EQ(r.rc, c.rc) << c.reading;
        EXPECT_EQ(r.cursor, c.cursor) << c.reading;
    }
}

// "-->" ends the comment in the first row without a fork request, since the readings agree on it.
// Only "--!>" separates them, so the standard reading must have its permissive fork before it acts
// on that ending.
TEST_F(Html, CommentEnds) {
    struct {
        const char *name;
        const char *text;
        uint64_t flags;
        int32_t rc;
        uint32_t state;
    } const cases[] = {
        {"'-->' ends it", " a -->x", 0, -1, 0},
        {"'--!>' ends the standard reading", " a --!>x", SCTX_HAS_IE, -1, 0},
        {"'--!>' asks for a permissive fork first", " a --!>x", 0, -3, 7},
        {"'--!>' does not end the permissive reading", " a --!>x", SCTX_IE, -1, 7},
        {"a lone '>' does not end it", " a >x", 0, -1, 7},
    };
    for (const auto &c : cases) {
        StepCtx s;
        s.root->state = 7;
        s.root->flags = c.flags;
        Step r = s.Run(c.text);
        EXPECT_EQ(r.rc, c.rc) << c.name;
        EXPECT_EQ(r.state, c.state) << c.name;
    }
}

TEST_F(Html, CondHiddenReadingGoesOnAfterEndif) {
    StepCtx s;
    s.root->type = CTX_COND_HIDDEN;
    s.root->flags = SCTX_IE | SCTX_HAS_SERVER_SCRIPT;
    Step r = s.Run("<![endif]--><p>");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.state, 0u);
    // The 12 bytes are "<![endif]-->", 9 for the bracketed part and 3 for "-->", so the next step
    // starts at "<p>".
    EXPECT_EQ(r.cursor, 12u);
    EXPECT_EQ(r.flags & SCTX_STUCK, 0u) << "the reading keeps going";
}

// Decisions: each case failed before it was made.
TEST_F(Html, MarkupInValuesThatStartsWithADeclaration) {
    // Srcdoc and data: values are scanned as pages of their own. A declaration at the start must
    // not keep the scan from reaching the script behind it, whether the value is plain,
    // entity-encoded or base64.
    const Case cases[] = {
        {"srcdoc starting with a doctype",
         "<iframe srcdoc=\"<!DOCTYPE html><script>alert(1)</script>\"></iframe>", 1},
        {"srcdoc starting with '<!x>'", "<iframe srcdoc=\"<!x><script>alert(1)\"></iframe>", 1},
        {"srcdoc, entity-encoded doctype",
         "<iframe srcdoc=\"&lt;!DOCTYPE html&gt;&lt;script&gt;x\"></iframe>", 1},
        {"data: URI starting with a doctype",
         "<iframe src=\"data:text/html,<!DOCTYPE html><script>alert(1)</script>\"></iframe>", 1},
        {"data: URI starting with '<!x>'", "<iframe src=\"data:text/html,<!x><script>x\">", 1},
        {"data: URI, base64 doctype",
         // "<!DOCTYPE html><script>alert(1)</script>"
         "<iframe src=\"data:text/html;base64,"
         "PCFET0NUWVBFIGh0bWw+PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">",
         1},
    };
    RunTable(cases, {0u});
}

// The count is forced up before each step, not once, so it holds for the whole scan even if
// contexts are released in between.
int32_t FullTreeCallback(scan_ctx *ctx, const uint8_t *history, const uint8_t *cursor,
                         uint32_t length, const uint8_t **out, uint32_t mode) {
    // As if the tree held every context it may: no fork and no child can
    // be made.
    ctx->root->ctx_count = SCAN_MAX_CTX;
    return scan_bin_buf_for_active_content(ctx, history, cursor, length, out, mode);
}

// The first two pages have a 10000-byte value, longer than the larger read unit of 4032; the third
// has a doctype, a comment and a quoted value ahead of the script. A refused context or fork must
// not leave the scanner asking at the same cursor for good: the script at the end has to be
// reached.
TEST_F(Html, ValuesAndForksThatCannotBeMadeDoNotStallTheFile) {
    const Bytes pages[] = {
        "<a href=\"" + Bytes(10000, 'x') + "\"><script>x</script>",
        "<a href=" + Bytes(10000, 'x') + "><script>x</script>",
        "<!DOCTYPE html><!-- c --><p class=\"a\"><script>x</script>",
    };
    for (const Bytes &page : pages)
        for (uint32_t unit : kReadUnits) {
            // ScanAt cannot be used, because the scan needs its own callback, so the read unit is
            // saved and restored here. The EXPECT in between is not fatal, so the restore runs
            // after a failed check too.
            int saved = sctrl_debug_read_unit;
            sctrl_debug_read_unit = static_cast<int>(unit);
            MemIoPlugin io(page);
            EXPECT_EQ(scan_file(io, "f", 0, 0, FullTreeCallback), 1)
                << page.substr(0, 24) << " at read unit " << unit;
            sctrl_debug_read_unit = saved;
        }
}

TEST_F(Html, ManyConditionalCommentsLeaveRoomForValues) {
    Bytes cond;
    // The 20 comments each call for a conditional fork. If those contexts were held until the end
    // of the file, the later value or handler could find no room; the last row shows that the
    // comments alone give no finding.
    for (int i = 0; i < 20; i++)
        cond += "<!--[if IE]><p>old</p><![endif]-->";
    const Case cases[] = {
        {"then an event handler", cond + "<!-- c --><body onload=x>", 10},
        {"then a script URI", cond + "<!-- c --><a href=\"javascript:x\">", 21},
        {"then a style value", cond + "<p style='a:expression(x)'>", 42},
        {"then a script", cond + "<p>a</p><script>", 1},
        {"and nothing else", cond + "<p>a</p>", 0},
    };
    RunTable(cases, {0u});
}

// The fixture corpus through the built tool, as a user runs it.
class Corpus : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/sapscan_html_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // rmdir removes only an empty directory, so the files recorded by Write go first.
    void TearDown() override {
        for (const std::string &f : made_)
            unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    std::string Write(const std::string &name, const Bytes &data) {
        std::string path = dir_ + "/" + name;
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete on disk before the tool is started on it.
        std::ofstream(path, std::ios::binary) << data;
        made_.push_back(path);
        return path;
    }
    static std::string Run(const std::string &args) {
        // The command goes through a shell, so paths must hold no spaces or shell characters.
        // Standard error is merged in, which means that a stray message from the tool breaks the
        // exact comparison of its output.
        std::string cmd = std::string(SAPSCAN_CLI) + " " + args + " 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[256];
        size_t n;
        // If popen fails the loop does not run and the result is empty, which cannot equal an
        // expected verdict line.
        while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        if (p)
            pclose(p);
        return out;
    }
    std::string dir_;
    std::vector<std::string> made_;
};

// A file that cannot be opened yields an empty string, which the corpus test rejects with its
// check for an empty page.
Bytes ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(Corpus, ReplaysInEveryModeAndReadUnit) {
    const std::string root = SAPSCAN_HTML_CORPUS;
    std::ifstream list(root + "/expected.txt");
    ASSERT_TRUE(list.good()) << root;
    std::string line;
    int rows = 0;
    while (std::getline(list, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string name;
        // A line with fewer than three fields leaves want16 at -99, and the ASSERT below stops the
        // test instead of comparing against a made-up verdict.
        int want8 = -99, want16 = -99;
        fields >> name >> want8 >> want16;
        ASSERT_NE(want16, -99) << "bad line: " << line;
        Bytes page = ReadAll(root + "/" + name);
        ASSERT_FALSE(page.empty()) << name;
        rows++;
        for (uint32_t mode : {0u, 1u, 2u}) {
            // The 16-bit copies carry each byte as one unit.
            std::string path = Write(std::to_string(mode) + "_" + name, Widen(page, mode));
            // Both 16-bit modes share one expected value, kept apart from the 8-bit one because a
            // fixture's verdict may differ once its bytes are widened.
            int want = mode == 0 ? want8 : want16;
            for (uint32_t unit : kReadUnits) {
                std::string got =
                    Run("text " + path + " " + std::to_string(mode) + " 0 " + std::to_string(unit));
                // The whole output is compared, so the tool must print the verdict, a newline and
                // nothing else.
                EXPECT_EQ(got, std::to_string(want) + "\n")
                    << name << " in mode " << mode << " at read unit " << unit;
            }
        }
    }
    // A list with only comments or blank lines would otherwise pass without running the tool at
    // all.
    EXPECT_GT(rows, 0) << "the list names fixtures";
}

} // namespace
