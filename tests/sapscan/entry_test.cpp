// The entry points and start-up: the encoding probe, the tables built in
// every mode, failures that are not clean, start-up twice, the XSLT stubs
// and sapscan_cli run as built.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "amscan_ioplugin.h"
#include "bt_codec.h"
#include "fault_ioplugin.h"
#include "records_log_capture.h"
#include "sapscan_tables.h"
#include "sapscan_test_util.h"
#include "scan_ctx.h"
#include "xslt_stub.h"

namespace {

// Tests the library from its outer side: the encoding probe, the scan entry points, the tables
// that start-up builds, the XSLT callbacks and the command-line tool. Tests on Entry call the
// library in this process, with tables built before each and a check afterwards that no scan
// context is alive. Tests on Cli write files to a temporary directory, run the tool through a
// shell and compare its output and exit status. The start-up test uses neither fixture, because it
// controls building and freeing itself.
class Entry : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(sapscan_scan_init(), 0); }
    void TearDown() override {
        sapscan_scan_fini();
        EXPECT_EQ(scan_ctx_live_count(), 0);
    }
};

TEST_F(Entry, EncodingProbe) {
    Bytes le;
    for (int i = 0; i < 64; i++)
        le += Bytes("a\0", 2);
    struct Case {
        const char *what;
        Bytes data;
        // The number of the call that fails, counted from 1, with 0 for none. Both failure rows
        // carry a UTF-16LE mark and still expect 0 for both answers, so a failed probe reads as
        // mode 0.
        int seek_fail, read_fail;
        // mode is the returned value and follows a byte-order mark only. sniffed also judges by
        // the zero bytes: the 128 bytes of "a\0" without a mark give mode 0 but sniffed 1.
        int mode, sniffed;
    } const cases[] = {
        {"UTF-16LE mark", Bytes("\xFF\xFE<\0", 4), 0, 0, 1, 1},
        {"UTF-16BE mark", Bytes("\xFE\xFF\0<", 4), 0, 0, 2, 2},
        {"UTF-8 mark", "\xEF\xBB\xBFhello", 0, 0, 0, 0},
        {"two bytes 41 00", Bytes("A\0", 2), 0, 0, 0, 1},
        {"UTF-16LE without a mark", le, 0, 0, 0, 1},
        {"ASCII", "plain text of some length here", 0, 0, 0, 0},
        {"empty", "", 0, 0, 0, 0},
        {"seek failure", Bytes("\xFF\xFE", 2), 1, 0, 0, 0},
        {"read failure", Bytes("\xFF\xFE", 2), 0, 1, 0, 0},
    };
    for (const Case &c : cases) {
        FaultyIoPlugin io(c.data);
        io.faults.seek_fail_at = c.seek_fail;
        io.faults.read_fail_at = c.read_fail;
        // 99 is no answer any row expects, so a probe that leaves the variable unset fails the
        // test.
        int sniffed = 99;
        EXPECT_EQ(sapscan_get_encoding(io, &sniffed), c.mode) << c.what;
        EXPECT_EQ(sniffed, c.sniffed) << c.what;
    }
}

TEST_F(Entry, ScanEntryPointsOnFaults) {
    using Fn = std::function<int(vesk_ioplugin *)>;
    // The entry points take different arguments, so each is wrapped to take the plug-in alone and
    // all go through the same three checks.
    const struct {
        const char *what;
        Fn fn;
    } entries[] = {
        {"text", [](vesk_ioplugin *io) { return sapscan_scan_text(io, "f", 0, 0); }},
        {"bin", [](vesk_ioplugin *io) { return sapscan_scan_bin(io, "f", 1024, 1); }},
        {"gifar", [](vesk_ioplugin *io) { return sapscan_scan_gifar(io, "f", 0, 0); }},
        {"gifar_jar", [](vesk_ioplugin *io) { return sapscan_scan_gifar_jar(io, "f", 0); }},
        {"pdf", [](vesk_ioplugin *io) { return sapscan_scan_pdf(io, "f", 0, 0); }},
    };
    for (const auto &e : entries) {
        {
            FaultyIoPlugin io(Bytes(5000, 'x'));
            // A failed first read must come back as -5, apart from the 0 of a scan that finds
            // nothing, and must also leave a line in the log.
            io.faults.read_fail_at = 1;
            // The capture has to exist before the call whose lines it collects. Its mask selects
            // log level 3, the one named in the expected text, and the block ends the capture
            // before the next check.
            MaskedLogCapture log(1 << 3);
            EXPECT_EQ(e.fn(io), -5) << e.what;
            EXPECT_TRUE(log.contains("[kv_am/3] | zrioplugin->cf_Read(")) << e.what;
        }
        {
            FaultyIoPlugin io(Bytes(5000, 'x'));
            // A failed seek gives the same -5 as a failed read.
            io.faults.seek_fail_at = 1;
            EXPECT_EQ(e.fn(io), -5) << e.what;
        }
        {
            MemIoPlugin io("<html><body>hello</body></html>");
            EXPECT_EQ(e.fn(io), 0) << e.what;
        }
    }
    // The archive-with-GIF-header scan reads the header only.
    MemIoPlugin gif("GIF89a" + Bytes(10000, 'g'));
    EXPECT_EQ(sapscan_scan_gifar_jar(gif, "g", 0), 1);
    // Six bytes are the length of "GIF89a", out of 10006 in the input.
    EXPECT_LE(gif.Counters().bytes_read, 6u);
}

TEST_F(Entry, EveryVocabularyIsBuiltInItsModes) {
    // Expected counts, from the catalogue, by set name.
    const struct {
        const char *name;
        uint32_t count;
        int modes;
        bool nocase;
    } want[] = {
        {"bt_gstrs_file_type_tags", 9, 1, false},
        {"bt_gstrs_pdf_js", 6, 1, false},
        {"bt_gstrs_html_script_tags", 26, 3, true},
        {"bt_gstrs_html_xsl_script_tags", 6, 3, true},
        {"bt_gstrs_html_event_tags", 130, 3, true},
        {"bt_gstrs_html_attr_tags", 22, 3, true},
        {"bt_gstrs_html_pcdata_end_tags", 8, 3, true},
        {"bt_gstrs_html_file_tags", 14, 3, true},
        {"bt_gstrs_html_file_leading_tags", 34, 3, true},
        {"bt_gstrs_vbs_tags", 2, 3, true},
        {"bt_gstrs_uri_scheme_tags", 5, 3, true},
        {"bt_gstrs_uri_charset_tags", 4, 3, true},
        {"bt_gstrs_asp_tags", 3, 3, true},
        {"bt_gstrs_css_tags", 2, 3, true},
        {"bt_gstrs_swift_tags", 5, 3, true},
        {"bt_gstrs_swift_mt940_tags", 9, 3, true},
    };
    size_t n = 0;
    const sapscan_set_row *rows = sapscan_set_rows(&n);
    // This has to stop the test on a mismatch, because the loop below runs to n and would read
    // past the end of want.
    ASSERT_EQ(n, sizeof want / sizeof want[0]);
    for (size_t i = 0; i < n; i++) {
        const sapscan_set_row &r = rows[i];
        EXPECT_STREQ(r.name, want[i].name);
        EXPECT_EQ(r.count, want[i].count) << r.name;
        EXPECT_EQ(r.modes, want[i].modes) << r.name;
        for (int m = 0; m < r.modes; m++) {
            EXPECT_EQ(r.sets[m].count, want[i].count) << r.name << " mode " << m;
            for (uint32_t k = 0; k < r.count; k++) {
                Bytes text(r.tags[k].text, r.tags[k].length);
                // Sets that ignore case are given the tag in upper case, whatever its spelling in
                // the table.
                if (want[i].nocase)
                    text = Upper(text);
                Bytes wide = Widen(text, static_cast<uint32_t>(m));
                // The return value 0 does not by itself mean a match. p is reset for each tag and
                // must be set by the call, and the ASSERT below keeps a null from being read.
                const bt_str *p = nullptr;
                EXPECT_EQ(bt_gstrs_match(&r.sets[m], U(wide), L(wide), 1, &p), 0) << text;
                ASSERT_NE(p, nullptr) << r.name << " " << text;
                EXPECT_EQ(p->id, r.tags[k].id) << r.name << " " << text;
                // The size is in bytes of the mode, so a tag of 5 units has size 10 in modes 1 and
                // 2.
                EXPECT_EQ(p->size, L(wide)) << r.name << " " << text;
            }
        }
    }
    // The decode vocabulary, case-sensitive, with the upper-case "&#X".
    EXPECT_EQ(BT_HTML_ENTITY_COUNT, 28);
    for (int m = 0; m < 3; m++) {
        ASSERT_EQ(bt_gstrs_html_entity_tags[m].count, 28u);
        // The text is given exactly as spelled, with no upper-casing, because this set tells "&#x"
        // and "&#X" apart.
        for (const bt_tag &t : bt_html_entity_tags) {
            Bytes wide = Widen(Bytes(t.text, t.length), static_cast<uint32_t>(m));
            const bt_str *p = nullptr;
            EXPECT_EQ(bt_gstrs_match(&bt_gstrs_html_entity_tags[m], U(wide), L(wide), 1, &p), 0);
            ASSERT_NE(p, nullptr) << t.text;
            EXPECT_EQ(p->id, t.id) << t.text;
        }
    }
    size_t ns = 0;
    const sapscan_str_row *strs = sapscan_str_rows(&ns);
    EXPECT_EQ(ns, 19u);
    for (size_t i = 0; i < ns; i++)
        for (int m = 0; m < strs[i].modes; m++) {
            Bytes text(strs[i].text, strs[i].length);
            // Here the row's own flag, and not a list in the test, decides whether the text is
            // upper-cased.
            if (strs[i].flags & BT_NOCASE)
                text = Upper(text);
            Bytes wide = Widen(text, static_cast<uint32_t>(m));
            // As with the sets, the return value reports no match; matched does, and it starts at
            // 0 for each pattern.
            int matched = 0;
            EXPECT_EQ(bt_str_match(&strs[i].patterns[m], U(wide), L(wide), &matched), 0);
            EXPECT_EQ(matched, 1) << strs[i].name << " mode " << m;
        }
    // A few class entries of each table.
    EXPECT_EQ(bt_chars_html_chars['<'], 0x100);
    EXPECT_EQ(bt_chars_html_chars[0], 0x0c0);
    EXPECT_EQ(bt_chars_uri_chars[' '], 0x14);
    // The entries are bit masks, one bit for each class. In this table 'v' has the two lowest bits
    // and 'V' only the second, so the two cases are kept apart.
    EXPECT_EQ(bt_chars_js_chars['v'], 0x03);
    EXPECT_EQ(bt_chars_js_chars['V'], 0x02);
    EXPECT_EQ(bt_chars_asp_chars['\t'], 0);
    EXPECT_EQ(bt_chars_asp_chars[0x7F], 0x001);
    EXPECT_EQ(bt_chars_asp_chars['"'], 0x022);
    EXPECT_EQ(bt_chars_css_chars['E'], 0x01);
    EXPECT_EQ(bt_chars_pdf_chars['\v'], 0x1);
    EXPECT_EQ(bt_chars_meta_content_chars[','], 0x2);
    EXPECT_EQ(bt_chars_swift_chars['}'], 0x4);
}

TEST(StartUp, SecondInitDoesNothingAndFiniFreesEverything) {
    ASSERT_EQ(sapscan_scan_init(), 0);
    // The address of the patterns serves as a mark: if it is unchanged after the second start-up,
    // the tables were not built anew.
    const bt_str *first = bt_gstrs_html_script_tags[0].patterns;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(sapscan_scan_init(), 0);
    EXPECT_EQ(bt_gstrs_html_script_tags[0].patterns, first) << "not rebuilt, so not leaked";
    // One call frees the tables although start-up ran twice, so the calls are not counted and do
    // not have to be paired.
    sapscan_scan_fini();
    EXPECT_EQ(bt_gstrs_html_script_tags[0].patterns, nullptr);
    EXPECT_EQ(bt_gstrs_html_entity_tags[1].patterns, nullptr);
    // Without the tables a scan says so instead of finding nothing.
    MemIoPlugin io("<script>");
    MaskedLogCapture log(1 << 3);
    // The same input gives 1 once the tables are built. The result -12 lets a caller tell a
    // missing start-up from a file with no finding.
    EXPECT_EQ(sapscan_scan_text(io, "f", 0, 0), -12);
    EXPECT_TRUE(log.contains("tables are not built"));
    // Built again, the tables find the script.
    ASSERT_EQ(sapscan_scan_init(), 0);
    EXPECT_EQ(sapscan_scan_text(io, "f", 0, 0), 1);
    sapscan_scan_fini();
}

// A global counter, because the callbacks' only free argument is already taken by the
// xslt_hook_arg.
int g_xslt_calls = 0;
// Returns the full length, as scan_html_xslt_result does when it has taken all of its input.
int32_t CountResult(const uint8_t *, int32_t length, void *) {
    g_xslt_calls++;
    return length;
}
void *CountFinal(void *arg) {
    g_xslt_calls++;
    return arg;
}

// The transform reports success and calls neither callback, so a caller must not wait for a
// result. The second half therefore calls the real result callbacks directly, with a root and a
// child context made by hand.
TEST_F(Entry, XsltHookNeverCallsBack) {
    EXPECT_EQ(xslt_init(), 0);
    xslt_hook_arg arg{nullptr, 0};
    EXPECT_EQ(xslt_transform("doc.xml", "style.xsl", &arg, CountResult, CountFinal), 0);
    EXPECT_EQ(g_xslt_calls, 0);
    xslt_fini();
    // The result callbacks themselves feed the context's child scan.
    scan_ctx *root = scan_new_ctx(nullptr, 4096, 0);
    // The child is made with 128, far below the 10000 bytes passed in one call, yet total must
    // count all of them.
    scan_ctx *child = scan_new_ctx(root, 128, 0);
    // Only root is freed at the end and TearDown expects no live context, so the child has to be
    // reachable from root to be freed with it.
    root->child = child;
    arg.ctx = child;
    Bytes text(10000, 'x');
    MaskedLogCapture log(1 << 5);
    EXPECT_EQ(scan_html_xslt_result(U(text), static_cast<int32_t>(text.size()), &arg),
              static_cast<int32_t>(text.size()));
    EXPECT_EQ(child->total, 10000u);
    EXPECT_EQ(scan_html_xslt_result_final(&arg), &arg);
    // Stays false unless a line with the length 10000 is found. That line must hold a run of 64 x
    // characters and none of 65, which fixes the cut at exactly 64 bytes.
    bool short_line = false;
    for (const std::string &l : log.lines())
        if (l.find("scan_html_xslt_result(): [10000]: ") != std::string::npos)
            short_line = l.find(Bytes(64, 'x')) != std::string::npos &&
                         l.find(Bytes(65, 'x')) == std::string::npos;
    EXPECT_TRUE(short_line) << "at most 64 bytes of content in the log";
    scan_free_ctx(root);
}

// sapscan_cli as built, on files made on the spot.
class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sapscan_cli_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0); }
    // Writes the bytes, zeros included, under dir_ and returns the path. The case tables call it
    // while they are being built, so the files exist before the first Run; it depends on dir_,
    // which SetUp sets.
    std::string File(const std::string &name, const Bytes &data) {
        std::string p = dir_ + "/" + name;
        FILE *f = fopen(p.c_str(), "wb");
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
        return p;
    }
    // Runs the tool with standard input from a file; the output and status.
    std::pair<std::string, int> Run(const std::string &args, const Bytes &in = "") {
        // Input always comes from a file, even when empty, so the tool cannot wait for a terminal.
        // The file is overwritten by each run.
        std::string inp = File("stdin", in);
        std::string cmd = std::string(SAPSCAN_CLI) + " " + args + " <" + inp + " 2>/dev/null";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        // The output is read to its end before pclose waits for the tool, and it may contain zero
        // bytes, so it is appended by length.
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        int st = pclose(p);
        // -1 stands for a tool that did not exit by itself and matches no expected status.
        return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
    }
    std::string dir_;
};

TEST_F(Cli, PrintsTheResults) {
    Bytes le, be, ascii;
    for (int i = 0; i < 64; i++) {
        le += Bytes("a\0", 2);
        be += Bytes("\0a", 2);
        ascii += "ab";
    }
    struct Case {
        // The numbers after the encoding are the mode and then the flags. "decode html 0 0" is
        // thus not final, so "a&amp" gives only "a", and the reference is held back. In the mode 1
        // row the output is wide as well.
        std::string args;
        Bytes in;
        std::string out;
        // 0 covers every completed run, including a sniff that prints -1 for undecided. 1 is for a
        // file that cannot be opened, and 2 for arguments the tool does not accept.
        int status;
    } const cases[] = {
        {"encoding " + File("u16.txt", Bytes("\xFF\xFE<\0", 4)), "", "1 1\n", 0},
        {"encoding " + File("a0", Bytes("A\0", 2)), "", "0 1\n", 0},
        {"decode html", "&#X6A;", "j", 0},
        {"decode html 0 0", "a&amp", "a", 0},
        {"decode base64", "QUJD", "ABC", 0},
        {"decode url", "%41%4g", "A%4g", 0},
        {"decode utf7", "+AGEAYgBj-", "abc", 0},
        {"decode html 1", Widen("&lt;", 1), Bytes("<\0", 2), 0},
        {"sniff " + File("le", le), "", "1\n", 0},
        {"sniff " + File("be", be), "", "2\n", 0},
        {"sniff " + File("asc", ascii), "", "0\n", 0},
        {"sniff " + File("short", le.substr(0, 20)), "", "-1\n", 0},
        {"text " + File("t.html", "<html><body>x</body></html>"), "", "0\n", 0},
        {"bin " + File("b", Bytes(10000, 'b')) + " 0 1024", "", "0\n", 0},
        {"decode rot13", "", "", 2},
        {"text " + dir_ + "/missing", "", "", 1},
        {"text " + File("m", "x") + " 3", "", "", 2},
    };
    for (const Case &c : cases) {
        auto r = Run(c.args, c.in);
        EXPECT_EQ(r.first, c.out) << c.args;
        EXPECT_EQ(r.second, c.status) << c.args;
    }
}

TEST_F(Cli, ScansGifsArchivesPdfsAndScripts) {
    // The trailing "P" makes the search start on the wrong byte. Followed by "PK\x03\x04" it gives
    // "PPK\x03\x04", where the match has to begin again at the second P and still be found.
    // Followed by "K\x05\x06" it completes a different archive signature, which must give 0.
    const Bytes gif = "GIF89a" + Bytes(20, '\x01') + "P";
    struct Case {
        std::string args;
        // js prints 64 for JavaScript and 128 for VBScript; asp prints 5 for ASP and 6 for PHP.
        // Script after 9000 blanks gives 0, as js looks only at the start of a file. In the PDF
        // names #53 stands for "S", so "/J#53" is "/JS", while "/JSON" must not match.
        std::string out;
        int status;
    } const cases[] = {
        {"gifar " + File("g.gif", gif + Bytes("PK\x03\x04....", 8)), "1\n", 0},
        {"gifar " + File("e.gif", gif + Bytes("K\x05\x06", 3)), "0\n", 0},
        {"gifarjar " + File("g.jar", Bytes("GIF87aPK\x03\x04", 10)), "1\n", 0},
        {"gifarjar " + File("p.jar", Bytes("PK\x03\x04GIF89a", 10)), "0\n", 0},
        {"pdf " + File("js.pdf", "%PDF-1.4\n1 0 obj << /S /JavaScript /J#53 (app.alert(1)) >>"),
         "1\n", 0},
        {"pdf " + File("plain.pdf", "%PDF-1.4\n1 0 obj << /Type /Page /JSON (x) >>"), "0\n", 0},
        {"js " + File("s.js", "var x = 1;\nfunction f(a) {\n}\n"), "64\n", 0},
        {"js " + File("s.vbs", "Dim a\r\nIf a Then\r\nEnd If\r\n"), "128\n", 0},
        {"js " + File("late.js", Bytes(9000, ' ') + "var x;\nfunction f(){}"), "0\n", 0},
        {"js " + File("s16.js", Widen("var x\nfunction(){}", 1)) + " 1", "64\n", 0},
        {"asp " + File("p.php", "<html><?php echo 1; ?></html>"), "6\n", 0},
        {"asp " + File("a.asp", "<p><% Response.Write(\"%>\") %></p>"), "5\n", 0},
        {"asp " + File("h.html", "<p>50% > 20%</p>"), "0\n", 0},
        {"js " + File("x", "x") + " 0 10", "", 2},
        {"gifar " + dir_ + "/missing", "", 1},
    };
    for (const Case &c : cases) {
        auto r = Run(c.args);
        // The file driver may end on a "go on" step: no finding either way.
        EXPECT_EQ(r.first == "-1\n" ? "0\n" : r.first, c.out) << c.args;
        EXPECT_EQ(r.second, c.status) << c.args;
    }
}

// An archive written by Python's zipfile behind a GIF header, and alone.
TEST_F(Cli, FindsAZipWrittenByPython) {
    // Without python3 the test is skipped and not failed, because the tool itself is not at fault.
    if (system("python3 -c 'import zipfile' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3 is not installed";
    std::string zip = dir_ + "/a.zip";
    ASSERT_EQ(system(("python3 -c 'import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],\"w\"); "
                      "z.writestr(\"a.class\", b\"x\"*100); z.close()' " +
                      zip)
                         .c_str()),
              0);
    FILE *f = fopen(zip.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    Bytes data;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.append(buf, n);
    fclose(f);
    // Each of the 100 P bytes before the archive could begin "PK", so the search has to go on
    // correctly through a long run of false starts.
    EXPECT_EQ(Run("gifar " + File("z.gif", "GIF89a" + Bytes(100, 'P') + data)).first, "1\n");
    // The bare archive contains no GIF header, so this scan finds nothing; with the header put in
    // front, the next line expects 1.
    EXPECT_EQ(Run("gifarjar " + zip).first, "0\n");
    EXPECT_EQ(Run("gifarjar " + File("z2.jar", "GIF89a" + data)).first, "1\n");
}

} // namespace

namespace {

// Encodings written by Python's standard modules, decoded by sapscan_cli.
TEST_F(Cli, DecodesWhatPythonEncodes) {
    if (system("command -v python3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 is not installed";
    // The fixed seed makes the same 40 texts on each run. Each is written encoded as .in and as
    // plain UTF-8 in .want. UTF-7 uses a copy of the text without the characters above U+FFFF, so
    // its expected file differs from the others for the same number.
    const std::string script = R"PY(
import base64, html, random, sys, urllib.parse
d = sys.argv[1]
random.seed(5)
pool = 'abcXYZ019 <>&"\'=+-/%;:!?~\t\n' + 'é€ÄßΩж中😀'
for i in range(40):
    t = ''.join(random.choice(pool) for _ in range(random.randint(0, 60)))
    bmp = ''.join(c for c in t if ord(c) < 0x10000)
    enc = {
        'base64': base64.b64encode(t.encode()).decode(),
        'url': urllib.parse.quote(t),
        'html': html.escape(t).encode('ascii', 'xmlcharrefreplace').decode(),
        'utf7': bmp.encode('utf-7').decode(),
    }
    plain = {'base64': t, 'url': t, 'html': t, 'utf7': bmp}
    for k in enc:
        open('%s/%s.%d.in' % (d, k, i), 'w', newline='').write(enc[k])
        open('%s/%s.%d.want' % (d, k, i), 'wb').write(plain[k].encode())
)PY";
    std::string py = File("gen.py", script);
    // The files must all be written before the loop opens them, so a failing script ends the test
    // here.
    ASSERT_EQ(system(("python3 " + py + " " + dir_).c_str()), 0);
    int compared = 0;
    for (const char *kind : {"base64", "url", "html", "utf7"})
        for (int i = 0; i < 40; i++) {
            std::string base = dir_ + "/" + kind + "." + std::to_string(i);
            FILE *in = fopen((base + ".in").c_str(), "rb");
            FILE *want = fopen((base + ".want").c_str(), "rb");
            ASSERT_TRUE(in && want) << base;
            std::string enc, plain;
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, in)) > 0)
                enc.append(buf, n);
            while ((n = fread(buf, 1, sizeof buf, want)) > 0)
                plain.append(buf, n);
            fclose(in);
            fclose(want);
            auto r = Run(std::string("decode ") + kind, enc);
            EXPECT_EQ(r.second, 0);
            // The encoded text goes into the message, so that a failing random case can be read
            // and tried by hand.
            EXPECT_EQ(r.first, plain) << kind << " of " << enc;
            compared++;
        }
    // Four kinds of 40 texts each make 160, which shows that no comparison was passed over.
    EXPECT_EQ(compared, 160);
}

} // namespace
