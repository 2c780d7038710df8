// The data-type re-classifier: one table of (content, engine pair,
// extension) -> pair over the test plug-in, the I/O failures that leave the
// pair as far as it got, the banking scanners at any read unit, and
// sapscan_cli dtype run as built.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "../sctrl_args.h"
#include "fault_ioplugin.h"
#include "sapscan_dtype.h"
#include "sapscan_test_util.h"
#include "scan_ctx.h"

namespace {

// Checks how the type pair reported by an engine is corrected from the content and the file
// extension. Most cases go through Check, which serves bytes from memory and hands the engine's
// pair in and the corrected one out. Other tests inject read and seek failures, call the banking
// scanners directly through scan_file, or run the command-line tool as a separate process. The
// fixture builds the tables for each test, and its teardown restores the global read unit and
// expects no scan context to be left alive.
class Dtype : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(sapscan_scan_init(), 0); }
    void TearDown() override {
        sctrl_debug_read_unit = 2147483647;
        sapscan_scan_fini();
        EXPECT_EQ(scan_ctx_live_count(), 0);
    }
};

// In the cases {28, 0} is the engine's answer for text, {28, -1} the result for plain text, {28,
// 1} HTML and {-2, -1} an unknown type. Major -1 marks the kinds that the re-classifier itself
// assigns.
struct Pair {
    int32_t major, minor;
};

// The pair is both input and output of sapscan_check_dtype, so the copy keeps the caller's value
// intact. A null ext means no extension. The result is checked with EXPECT because the ASSERT
// macros cannot be used in a function that returns a value.
Pair Check(const Bytes &data, Pair in, const char *ext) {
    MemIoPlugin io(data);
    Pair p = in;
    EXPECT_EQ(sapscan_check_dtype(io, ext, &p.major, &p.minor), 0);
    return p;
}

const Bytes kSoh = Bytes("\x01", 1), kEtx = Bytes("\x03", 1);
// kSoh and kEtx must stay above this line: objects at namespace scope in one file are initialised
// in the order of their definitions, and this one reads both.
const Bytes kSwift = kSoh + "{1:F01BANKBEBBAXXX0000000000}{2:I940BANKDEFFXXXXN}{4:\r\n" +
                     ":20:REF1\r\n:25:12345678\r\n-}" + kEtx;
// The :86: field runs on to a second line that begins with no tag. The scanner must accept such a
// line, while a blank line makes it give up.
const Bytes kMt940 = ":20:STMT1\n:25:12345678\n:28C:1/1\n:60F:C201219EUR100,00\n"
                     ":61:2012191219C50,00NTRFNONREF\n:86:payment for\ninvoice 42 of\n"
                     ":62F:C201219EUR150,00\n";

// The rows also fix which rule wins. A signature beats the engine and the extension, so "CAR"
// content named zip still gives {-1, 4}. The extension js beats both HTML and a finding of binary
// content, while alf changes plain text but leaves HTML alone. Major 5 named exe becomes {-1, 11}
// only if the content is not text.
TEST_F(Dtype, ReclassifiesByContentAndExtension) {
    const Bytes svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><circle r=\"4\"/></svg>\n";
    const Bytes xhtml = "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\">\n<html>";
    struct Case {
        const char *what;
        // Some literals are split on purpose. "\0" directly before "2" would be read as the octal
        // escape \02, and "\xD8" directly before "b" would take the "b" in as a further hex digit.
        // The explicit length keeps the zero bytes: "CAR\0" and "2.00xx" make 4 + 6 = 10.
        Bytes data;
        // The same content can end differently by the pair that comes in. MT940 text with a
        // control byte is looked for when the engine knows nothing, and without its closing
        // balance the pair stays {-2, -1}.
        Pair in;
        // The extension settles doubtful content. One row of "a;b;c" is a table only when named
        // csv, and two rows with equal delimiter counts need no name. The banking formats are
        // accepted for txt and not for dat, where the control bytes around a SWIFT message make it
        // {-1, 11}. Case does not matter, as "ES" shows.
        const char *ext;
        // For delimited text every row must have the same count outside quotes: "x;y";b counts
        // one, as 1;2 does, and gives {-1, 16}, whereas a;b above 1;2;3 gives {28, -1}. A last
        // line without its line end is counted too.
        Pair out;
    } const cases[] = {
        // Signatures win over whatever the engine said.
        {"CAR 2.01 over text", "CAR 2.01 archive body", {28, 0}, nullptr, {-1, 4}},
        {"CAR 2.00 with a zero byte",
         Bytes("CAR\0"
               "2.00xx",
               10),
         {4003, 0},
         "zip",
         {-1, 4}},
        {"signature id 2", Bytes("\x50\x02\x00rest", 7), {-2, -1}, nullptr, {-1, 7}},
        {"signature id 3", "iTut....", {-2, -1}, nullptr, {-1, 8}},
        // Markup kinds, by the tag matcher.
        {"UTF-16LE svg with its mark",
         Bytes("\xFF\xFE", 2) + Widen(svg, 1),
         {-2, -1},
         nullptr,
         {-1, 12}},
        {"UTF-16LE svg without a mark", Widen(svg, 1), {-2, -1}, nullptr, {-1, 12}},
        {"UTF-16BE svg without a mark", Widen(svg, 2), {-2, -1}, nullptr, {-1, 12}},
        {"UTF-8 mark and xsl",
         "\xEF\xBB\xBF<?xml version=\"1.0\"?><xsl:stylesheet>",
         {28, 0},
         nullptr,
         {-1, 13}},
        {"XHTML document type", xhtml, {28, 1}, nullptr, {-1, 15}},
        {"XML declaration", "<?xml version=\"1.0\"?>\n<doc/>\n", {28, 0}, nullptr, {-1, 10}},
        {"HTA application", "<HTA:APPLICATION ID=\"x\">\n", {28, 0}, nullptr, {-1, 17}},
        {"HTML by a leading tag", "<p>hello there\n", {28, 0}, nullptr, {28, 1}},
        {"HTML stays HTML", "<html><body>hi</body></html>\n", {28, 1}, nullptr, {28, 1}},
        {"a namespaced root is no HTML", "<a:b>x</a:b>\n", {28, 0}, nullptr, {-1, 10}},
        // The root-tag rule.
        {"last tag closes the root",
         "<root a=\"1\">\n<item/>\n</root>\n  ",
         {28, 0},
         nullptr,
         {-1, 10}},
        {"last tag closes another",
         "<root a=\"1\">\n<item>\n</item>\n",
         {28, 0},
         nullptr,
         {28, -1}},
        {"empty end tag closes nothing",
         "<html2 a=\"1\">\n<item/>\n</>\n",
         {28, 0},
         nullptr,
         {28, -1}},
        {"end tag that is not one",
         "<root a=\"1\">\n<item/>\n<root>\n",
         {28, 0},
         nullptr,
         {28, -1}},
        // Delimiter-separated text.
        {"two rows of semicolons", "a;b;c\n1;2;3\n", {28, 0}, nullptr, {-1, 16}},
        {"one row, csv", "a;b;c\n", {28, 0}, "csv", {-1, 16}},
        {"one row, txt", "a;b;c\n", {28, 0}, "txt", {28, -1}},
        {"quoted delimiters do not count", "\"x;y\";b\n1;2\n", {28, 0}, nullptr, {-1, 16}},
        {"uneven rows", "a;b\n1;2;3\n", {28, 0}, nullptr, {28, -1}},
        {"last line without its end", "a,b\r\n1,2", {28, 0}, nullptr, {-1, 16}},
        {"last line without delimiters", "a\tb\n1\tb\n3", {28, 0}, nullptr, {28, -1}},
        // Not text.
        {"a BEL byte", "hello\x07world\n", {28, 0}, nullptr, {-1, 11}},
        {"a BEL byte in a script", "var a\x07;\n", {28, 0}, "js", {-1, 1}},
        {"lone UTF-16 surrogate",
         Bytes("\xFF\xFE", 2) + Bytes("a\0\x00\xD8"
                                      "b\0",
                                      6),
         {-2, -1},
         nullptr,
         {-2, -1}},
        {"surrogate pair is text",
         Bytes("\xFF\xFE", 2) + Bytes("a\0\x3D\xD8\x00\xDE"
                                      "b\0",
                                      8),
         {-2, -1},
         nullptr,
         {28, -1}},
        // Extensions.
        {"plain text named js", "just some words\n", {28, 0}, "js", {-1, 1}},
        {"plain text named es", "just some words\n", {28, 0}, "ES", {-1, 2}},
        {"HTML named js", "<html>\n", {28, 1}, "js", {-1, 1}},
        {"text named alf", "just some words\n", {28, 0}, "alf", {-1, 5}},
        {"text named otf", "just some words\n", {28, 0}, "otf", {-1, 6}},
        {"text named sapc", "just some words\n", {28, 0}, "sapc", {-1, 9}},
        {"HTML named alf", "<html>\n", {28, 1}, "alf", {28, 1}},
        {"zip named xap", "PK\x03\x04....", {4003, 0}, "xap", {4003, 3}},
        {"zip named zip", "PK\x03\x04....", {4003, 0}, "zip", {4003, 0}},
        {"an image stays", "GIF89a....", {6005, 0}, "js", {6005, 0}},
        // Major 5.
        {"major 5 named com", "\x01\x02\x03\x04", {5, 0}, "com", {5, 0}},
        {"major 5 named exe", "\x01\x02\x03\x04", {5, 0}, "exe", {-1, 11}},
        {"major 5 that is text", "echo hello\n", {5, 0}, "exe", {28, -1}},
        // Script detection.
        {"JavaScript by content", "var a = 1;\nfunction f(x) {\n}\n", {28, 0}, "txt", {-1, 1}},
        {"VBScript by content", "dim x\nend sub\n", {28, 0}, "txt", {-1, 14}},
        {"script detection leaves HTML", "<p>var a; function f() {}\n", {28, 0}, nullptr, {28, 1}},
        // Banking messages.
        {"SWIFT message in txt", kSwift, {28, 0}, "txt", {28, -1}},
        {"SWIFT message in dat", kSwift, {28, 0}, "dat", {-1, 11}},
        {"SWIFT without its end",
         kSoh + "{1:F01}{2:I940}{4:\r\n:20:X\r\n-}",
         {28, 0},
         "txt",
         {-1, 11}},
        {"SWIFT blocks out of order",
         kSoh + "{2:I940}{1:F01}{4:\r\n-}" + kEtx,
         {28, 0},
         "txt",
         {-1, 11}},
        {"SWIFT block 4 without a line end",
         kSoh + "{1:F01}{2:I940}{4::20:X\r\n-}" + kEtx,
         {28, 0},
         "txt",
         {-1, 11}},
        {"SWIFT with blocks 3 and 5",
         kSoh + "{1:F01}{2:I940}{3:{108:MUR}}{4:\n-}{5:{CHK:1}}" + kEtx,
         {-2, -1},
         "txt",
         {28, -1}},
        {"MT940 with a control byte", kMt940 + "\x1a", {-2, -1}, "txt", {28, -1}},
        {"MT940 without its closing balance",
         ":20:S\n:25:1\n:28C:1\n:60F:C1\n\x1a",
         {-2, -1},
         "txt",
         {-2, -1}},
        {"MT940 in dat", kMt940 + "\x1a", {-2, -1}, "dat", {-2, -1}},
        {"MT940 as the engine's text", kMt940, {28, 0}, "txt", {28, -1}},
        // What the engine stand-in answers for text and for anything else.
        {"engine text answer", "a plain note\n", {28, 0}, nullptr, {28, -1}},
        {"engine HTML answer", "<html><script>x</script>\n", {28, 1}, nullptr, {28, 1}},
        {"engine unknown, binary", Bytes("\x00\x01\x02\xff", 4), {-2, -1}, nullptr, {-2, -1}},
    };
    for (const Case &c : cases) {
        Pair p = Check(c.data, c.in, c.ext);
        EXPECT_EQ(p.major, c.out.major) << c.what;
        EXPECT_EQ(p.minor, c.out.minor) << c.what;
    }
}

// A failed read leaves the engine's pair, and only the extension rules
// still apply.
TEST_F(Dtype, IoFailuresKeepThePair) {
    struct Case {
        const char *what;
        // The number of the call that fails, counted from 1; 0 means no failure. With the second
        // read failing, the first has already succeeded, so the classifier gets further and ends
        // at {-1, 11} where a first failure keeps {28, 0}.
        int seek_fail, read_fail;
        const char *ext;
        Pair out;
    } const cases[] = {
        {"seek fails", 1, 0, nullptr, {28, 0}},
        {"read fails", 0, 1, nullptr, {28, 0}},
        {"read fails, named js", 0, 1, "js", {-1, 1}},
        {"text read fails", 0, 2, nullptr, {-1, 11}},
    };
    for (const Case &c : cases) {
        // A new plug-in for each case, so no fault setting or call count carries over.
        FaultyIoPlugin io("some text that is text\n");
        io.faults.seek_fail_at = c.seek_fail;
        io.faults.read_fail_at = c.read_fail;
        Pair p{28, 0};
        // An I/O failure is not reported to the caller: the result is 0 in each row, and only the
        // pair shows how far the check came.
        EXPECT_EQ(sapscan_check_dtype(io, c.ext, &p.major, &p.minor), 0) << c.what;
        EXPECT_EQ(p.major, c.out.major) << c.what;
        EXPECT_EQ(p.minor, c.out.minor) << c.what;
    }
}

TEST_F(Dtype, WithoutTablesThePairStays) {
    // SetUp has built the tables, so they are freed here to reach the state under test. The
    // signature and the extension js would each change the pair if the tables were there.
    sapscan_scan_fini();
    MemIoPlugin io("CAR 2.01");
    Pair p{28, 0};
    EXPECT_EQ(sapscan_check_dtype(io, "js", &p.major, &p.minor), 0);
    EXPECT_EQ(p.major, 28);
    EXPECT_EQ(p.minor, 0);
    // Built again so that TearDown finds the state that SetUp left.
    ASSERT_EQ(sapscan_scan_init(), 0);
}

// The banking scanners end every message they do not recognise with the
// window consumed, so the verdict is the same at any read unit and nothing
// is left for the stuck guard.
TEST_F(Dtype, BankingScannersAtAnyReadUnit) {
    struct Case {
        const char *what;
        Bytes data;
        // The callback the scan starts with. Calling scan_file directly leaves out the extension
        // and the engine's pair, so only the scanner's own verdict is seen.
        content_callback cb;
        // 512 when the message is recognised and 0 otherwise. The first 40 bytes of kSwift hold
        // the start byte, the 29 bytes of block 1 and the first 10 of block 2, so that row ends
        // inside a block and finds nothing.
        int32_t found;
    } const cases[] = {
        {"SWIFT", kSwift, scan_swift_block_open, 512},
        {"SWIFT cut short", kSwift.substr(0, 40), scan_swift_block_open, 0},
        {"SWIFT after other text", "x" + kSwift, scan_swift_block_open, 0},
        {"MT940", kMt940, scan_text_buf_for_swift_mt940, 512},
        {"MT940 with a blank line", ":20:S\n\n" + kMt940, scan_text_buf_for_swift_mt940, 0},
        {"MT940 last line unended", kMt940 + ":20:X", scan_text_buf_for_swift_mt940, 512},
        {"one line, no line feed", ":20:STMT1 and on", scan_text_buf_for_swift_mt940, 0},
    };
    for (const Case &c : cases) {
        for (int unit : {2147483647, 4032}) {
            sctrl_debug_read_unit = unit;
            MemIoPlugin io(c.data);
            EXPECT_EQ(scan_file(io, nullptr, 4096, 0, c.cb), c.found) << c.what << " @" << unit;
        }
        for (uint32_t mode : {1u, 2u}) {
            // The loop above leaves the unit at 4032, so it is set back before the wide forms are
            // scanned.
            sctrl_debug_read_unit = 2147483647;
            MemIoPlugin io(Widen(c.data, mode));
            EXPECT_EQ(scan_file(io, nullptr, 4096, mode, c.cb), c.found)
                << c.what << " mode " << mode;
        }
    }
    // With a unit of 1 the tags and blocks of the message are split between reads, so the scanner
    // has to keep its place from one window to the next. TearDown restores the unit.
    sctrl_debug_read_unit = 1;
    MemIoPlugin io(kSwift);
    EXPECT_EQ(scan_file(io, nullptr, 4096, 0, scan_swift_block_open), 512) << "read unit 1";
}

TEST(DtypeCli, PrintsTheCorrectedPair) {
    // This must be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/dtype_cli.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // args holds the major, the minor and the extension, with "-" where there is none. A major
    // that is not a number, or a missing extension, ends with status 2 and prints nothing.
    struct Case {
        const char *name;
        Bytes data;
        std::string args;
        std::string out;
        int status;
    } const cases[] = {
        {"x.js", "plain words\n", "28 0 js", "-1 1\n", 0},
        {"page.html", "<html><body onload=\"x()\">\n", "28 1 -", "28 1\n", 0},
        {"rows.csv", "a;b\n", "28 0 csv", "-1 16\n", 0},
        {"tool.exe", "\x01\x02", "5 0 exe", "-1 11\n", 0},
        {"bad.txt", "x", "twenty 0 txt", "", 2},
        {"few.txt", "x", "28 0", "", 2},
    };
    for (const Case &c : cases) {
        const std::string path = dir + "/" + c.name;
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(c.data.data(), 1, c.data.size(), f);
        fclose(f);
        // Error output is thrown away, so out holds only what the tool prints as its result.
        const std::string cmd =
            std::string(SAPSCAN_CLI) + " dtype " + path + " " + c.args + " 2>/dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[256];
        size_t n;
        // The pipe is read to its end before pclose, which waits for the tool. A tool still
        // writing could otherwise be cut off and its status changed.
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        int st = pclose(p);
        EXPECT_EQ(out, c.out) << c.name;
        // A tool ended by a signal has no exit status. It is reported as -1, which no row expects.
        EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, c.status) << c.name;
        // rmdir removes only an empty directory, so each file has to go first.
        unlink(path.c_str());
    }
    rmdir(dir.c_str());
}

} // namespace
