// Writes the seed corpora of the content analyser's fuzz targets (the edge
// cases of the text library, decoders and framework, small GIF, PDF, HTML
// and UTF-16 files) and a dictionary made from the built vocabularies, so
// that it follows them.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bt_codec.h"
#include "sapscan.h"
#include "sapscan_tables.h"

// Creates the given directory with the subdirectories scan and textlib, and fills them with files
// made of a few control bytes followed by an input. For the scan target the control bytes must
// match how LLVMFuzzerTestOneInput splits them, so a change to its moduli, its unit table or the
// order of kDirect changes what these seeds reach. The tables are set up by sapscan_scan_init
// before the dictionary is drawn from them, and released after it. A failed write doesn't stop the
// run but makes the exit code 1. One counter numbers the seeds across the loops, which keeps their
// names distinct.
#define LIT(s) std::string(s, sizeof(s) - 1)

namespace {

bool Save(const std::string &path, const std::string &b) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    // The file is closed even after a short write, and an error that shows up only when buffered
    // data is flushed at the close counts as a failure too.
    return fclose(f) == 0 && ok;
}

// An existing directory counts as success, so the program can be run again over the same corpus.
// Only one level is made, so the parent has to come first.
bool MakeDir(const std::string &d) {
    return mkdir(d.c_str(), 0700) == 0 || errno == EEXIST;
}

// Puts a zero byte after each byte, so '<' becomes 3C 00. This is a true UTF-16LE copy for ASCII
// only; a UTF-8 sequence becomes one unit per byte.
std::string Le(const std::string &s) {
    std::string o;
    for (char c : s) {
        o += c;
        o += '\0';
    }
    return o;
}

std::string DictEntry(const char *t, size_t n) {
    std::string o = "\"";
    for (size_t i = 0; i < n; i++) {
        // Without the unsigned type, a byte from 0x80 up could be negative, and %02X would print
        // it sign-extended instead of as two digits.
        unsigned char c = static_cast<unsigned char>(t[i]);
        // Quote and backslash have a meaning in a libFuzzer dictionary line, so they are escaped
        // like the unprintable bytes; a quote becomes \x22.
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02X", c);
            o += esc;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o + "\"\n";
}

// The markup fixtures of the tests, each a whole file.
std::vector<std::string> Fixtures() {
    // Stays empty when SAPSCAN_HTML_CORPUS is not defined or can't be opened; the fixture seeds
    // are then left out without an error.
    std::vector<std::string> out;
#ifdef SAPSCAN_HTML_CORPUS
    DIR *d = opendir(SAPSCAN_HTML_CORPUS);
    if (!d)
        return out;
    // readdir promises no order, so the number a fixture gets in its seed name can differ between
    // machines.
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name[0] == '.' || name == "expected.txt")
            continue;
        std::ifstream in(std::string(SAPSCAN_HTML_CORPUS) + "/" + name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        out.push_back(ss.str());
    }
    closedir(d);
#endif
    return out;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    if (!MakeDir(dir) || !MakeDir(dir + "/scan") || !MakeDir(dir + "/textlib")) {
        perror(argv[1]);
        return 1;
    }
    if (sapscan_scan_init() != 0)
        return 1;
    bool ok = true;
    int n = 0;
    // The scan target: entry, read unit, faults, then the file.
    const std::string files[] = {
        "<html><body onload=alert(1)><script>x</script></body></html>",
        "<!-- <script>never closed",
        "<a href=\"&#X6A;avascript:alert(1)\">x</a>",
        "<a href=\"javascript&colon;x\">",
        LIT("\xFF\xFE") + Le("<script>x</script>"),
        std::string("\xEF\xBB\xBF") + "<svg onload=x>",
        "GIF89a" + std::string(40, 'g') + "PK\x03\x04" + std::string(30, 'z'),
        "GIF87a",
        "PK\x03\x04zip",
        "%PDF-1.4\n1 0 obj << /S /JavaScript /JS (app.alert(1)) >> endobj\n/#4aS /J#53",
        "+ADw-script+AD4-alert(1)+ADw-/script+AD4-",
        "<?php echo 1; ?> <% x %>",
        "<div style=\"width: expression(alert(1))\">",
        "<meta http-equiv=refresh content=\"0;url=data:text/html;base64,PHNjcmlwdD4=\">",
        "{1:F01BANK}{2:I940}{4:\n:20:REF\n:25:ACC\n:28C:1\n:60F:C\n:62F:C\n-}",
        std::string(5000, 'a') + "<script>",
        "var x = 1;\nfunction f(a, b)\n{ return a; }",
        "Dim a\r\nFunction f()\r\nEnd Sub\r\n",
        "<% s = \"%>\" ' %>\n /* %> */ rem %>\n<%-- x --%> %>",
        "text <?PHP echo \"<?php\";",
        "GIF89a" + std::string(20, 'P') + "PK\x05\x06P",
        "%PDF-1.7\n/JS 12 0 R /JS <616c> /#4A#53 (x) /JSON ( /JS << /S /JavaScript >>",
    };
    // Text for each scanner run alone (entry 8; byte 1 picks the scanner).
    const std::string values[] = {
        "var x\nfunction (a)\n{",
        "<% x %> <?php",
        "script",
        "onclick",
        "UTF-7",
        "\x01 `javascript:x",
        "data:text/html;charset=utf-16le;base64,PABzAGMAcgBpAHAAdAA+AA==",
        "width: ex/**/pression(1); background: url(\"javascript:x\") url(a/b)",
        "0; URL = 'data:text/html,%3Cscript%3E'; charset=utf-7",
        "GIFPPK\x03\x04",
        "/#4aS (x)",
        "&#0000000000000000000060;&#x0000000000000003c&#9;",
        "a/**/b\"/**/\"/",
    };
    // The target takes the entry from head % 9, the mode from head / 9 % 3 and the length limit
    // from head / 27 % 4. So 10 is entry 1 in mode 1, and 29 is entry 2 in mode 0 with a limit of
    // 6. Unit bytes 0 and 5 select reads of 1 and 4032 bytes.
    for (const std::string &f : files)
        for (uint8_t head : {0, 1, 2, 3, 4, 6, 7, 10, 29, 59})
            for (uint8_t unit : {0, 5}) {
                std::string seed;
                seed += static_cast<char>(head);
                seed += static_cast<char>(unit);
                seed += std::string(2, '\0');
                // Save stands before && ok so that it still runs after an earlier failure; the
                // other way round, the first error would skip the remaining seeds.
                ok = Save(dir + "/scan/seed" + std::to_string(n++), seed + f) && ok;
            }
    for (size_t k = 0; k < sizeof values / sizeof values[0]; k++)
        for (uint8_t unit : {0, 5}) {
            std::string seed;
            seed += '\x08'; // entry 8, mode 0
            // The target splits this byte into scanner, by / 6, and read unit, by % 6, so
            // values[k] has to stay in step with kDirect[k]. The last one, k = 12 with unit 5,
            // gives 77, which comes apart again as 12 and 5.
            seed += static_cast<char>(6 * k + unit);
            seed += '\x01'; // the last chunk is final
            seed += '\0';
            ok = Save(dir + "/scan/scanner" + std::to_string(n++), seed + values[k]) && ok;
        }
    // The markup fixtures: text and binary entries in mode 0, the text
    // entry over their UTF-16LE copies, at read units 1 and 4032.
    for (const std::string &f : Fixtures())
        for (uint8_t head : {0, 1, 9})
            for (uint8_t unit : {0, 5}) {
                std::string seed;
                seed += static_cast<char>(head);
                seed += static_cast<char>(unit);
                seed += std::string(2, '\0');
                // Head 9 is entry 0 in mode 1, the only one of the three that reads the text as
                // UTF-16LE.
                seed += head == 9 ? Le(f) : f;
                ok = Save(dir + "/scan/fixture" + std::to_string(n++), seed) && ok;
            }
    // LIT keeps the leading zero bytes. Byte 2 sets read_fail_at to 2 and byte 3 sets max_read to
    // 7.
    ok = Save(dir + "/scan/faulty-read", LIT("\x00\x00\x02\x07") + files[0]) && ok;
    // Entry 1, with bit 0x10 of byte 2 setting seek_fail_at to 1; the zero in byte 3 leaves
    // max_read at its default.
    ok = Save(dir + "/scan/faulty-seek", LIT("\x01\x00\x10\x00") + files[0]) && ok;
    // The text library target: matchers, decoders, code points.
    const std::string lib[] = {
        LIT("\x00\x08\x03\x07<script\x06<style\x04<svg\x07<SCRIPT"),
        LIT("\x00\x00\x02\x02&#\x03&#x\x06&#x41;\x02&#"),
        LIT("\x01\x00\x00") + "a&lt;b&#x3C;c&amp&#X6A;&#;&foo",
        LIT("\x01\x01\x04") + "QUJDQQ==Q%55JD",
        LIT("\x01\x02\x06") + "%41%4g%2",
        LIT("\x01\x03\x04") + "+AGEAYgBj-+-a+",
        LIT("\x02") + "\xC0\x80\xE0\x9F\x80\xED\xA0\x80\xF4\x90\x80\x80\xE2\x82",
        LIT("\x02") + "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
    };
    // The file driver: read unit, decisions, then the file.
    for (uint8_t unit : {0, 1, 5, 0x45, 0x81}) {
        std::string seed = "\x03" + std::string(1, static_cast<char>(unit));
        // A unit byte with the top bit set is followed by one more byte, so of these five only
        // 0x81 has the longer header.
        if (unit & 0x80)
            seed += '\x1c';
        seed += '\x08';
        seed += LIT("\x00\x05\x40\x85\xff\x01\x02\x90");
        seed += files[0] + std::string(300, 'q');
        ok = Save(dir + "/textlib/driver" + std::to_string(unit), seed) && ok;
    }
    for (const std::string &s : lib)
        ok = Save(dir + "/textlib/seed" + std::to_string(n++), s) && ok;
    // The dictionary, from the tables as built.
    std::string dict;
    size_t rows = 0;
    // rows is reused for the second table below, so this loop must be done before sapscan_str_rows
    // overwrites the count.
    const sapscan_set_row *sets = sapscan_set_rows(&rows);
    for (size_t i = 0; i < rows; i++)
        for (uint32_t k = 0; k < sets[i].count; k++)
            dict += DictEntry(sets[i].tags[k].text, sets[i].tags[k].length);
    const sapscan_str_row *strs = sapscan_str_rows(&rows);
    for (size_t i = 0; i < rows; i++)
        dict += DictEntry(strs[i].text, strs[i].length);
    for (const bt_tag &t : bt_html_entity_tags)
        dict += DictEntry(t.text, t.length);
    for (const char *extra : {"+ADw-", "--!>", "<![endif]-->", "<!DOCTYPE", "srcdoc=\"",
                              "data:text/html,", "\x0B", "`", ";base64,", "charset=utf-7", "%3C",
                              "/**/", "*/", "end sub ", "function(", "url=", "&#00000000000000"})
        dict += DictEntry(extra, strlen(extra));
    ok = Save(dir + "/sapscan.dict", dict) && ok;
    // Comes after the last read of the table rows, which the loops above use in place.
    sapscan_scan_fini();
    return ok ? 0 : 1;
}
