// The main job's sample maker run as built: the files it writes, what the
// stand-in engine finds in them (zrscan), the ZIPs as Python's zipfile and
// bsdtar read them, a second run that replaces everything whole, and its
// usage errors.
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_string.h"
#include "test_support.h"

namespace {

std::vector<std::string> Names(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

using V = std::vector<std::string>;

TEST(SampleMaker, WritesTheSamplesTheEngineSeesAsIntended) {
    TempDir tmp;
    const std::string dir = tmp.File("samples/made");
    std::string out;
    ASSERT_EQ(RunAll({SAMPLE_MAKER_BIN, dir}, &out), 0) << out;
    EXPECT_EQ(Names(dir),
              (V{"active-gifar.gif", "active-page.html", "active-script.js", "active-script.pdf",
                 "active-wide.html", "clean-bytes.dat", "clean-text.dat", "cleanme.bin",
                 "excluded.log", "nested.zip", "test-file.com"}));
    EXPECT_EQ(ReadText(dir + "/test-file.com"), standard_test_string());
    EXPECT_EQ(ReadText(dir + "/excluded.log"), standard_test_string());

    // The stand-in engine with its bundled patterns, file by file.
    std::string scan;
    EXPECT_EQ(RunAll({ZRSCAN_BIN, dir}, &scan), 1) << scan; // 1: something detected
    // The active-content samples are clean to the engine: only the content
    // checks of scan control find them.
    EXPECT_EQ(scan, dir + "/active-gifar.gif: clean\n" + dir + "/active-page.html: clean\n" + dir +
                        "/active-script.js: clean\n" + dir + "/active-script.pdf: clean\n" + dir +
                        "/active-wide.html: clean\n" + dir + "/clean-bytes.dat: clean\n" + dir +
                        "/clean-text.dat: clean\n" + dir +
                        "/cleanme.bin: TROJAN_STANDIN.CLEANME\n" + dir +
                        "/excluded.log: TEST_FILE.STANDIN\n" + dir +
                        "/nested.zip > inner.zip > test-file.com: TEST_FILE.STANDIN\n" + dir +
                        "/test-file.com: TEST_FILE.STANDIN\n");

    // The ZIPs as other readers see them: sound, one stored member each.
    const std::string py = "import io, sys, zipfile\n"
                           "outer = zipfile.ZipFile(sys.argv[1])\n"
                           "assert outer.testzip() is None\n"
                           "inner = zipfile.ZipFile(io.BytesIO(outer.read('inner.zip')))\n"
                           "assert inner.testzip() is None\n"
                           "info = inner.getinfo('test-file.com')\n"
                           "print(outer.namelist(), inner.namelist(), info.compress_type,\n"
                           "      inner.read('test-file.com') == open(sys.argv[2], 'rb').read())\n";
    std::string got;
    ASSERT_EQ(RunAll({"python3", "-c", py, dir + "/nested.zip", dir + "/test-file.com"}, &got), 0)
        << got;
    EXPECT_EQ(got, "['inner.zip'] ['test-file.com'] 0 True\n");
    ASSERT_EQ(RunAll({"bsdtar", "-tvf", dir + "/nested.zip"}, &got), 0) << got;
    EXPECT_NE(got.find("inner.zip"), std::string::npos) << got;

    // The GIF carries a sound ZIP after the image; the wide page is
    // UTF-16LE text without a mark.
    const std::string py2 = "import sys, zipfile\n"
                            "g = open(sys.argv[1], 'rb').read()\n"
                            "z = zipfile.ZipFile(sys.argv[1])\n"
                            "w = open(sys.argv[2], 'rb').read()\n"
                            "print(g[:6], z.namelist(), z.testzip(), w[:2] == b'<\\0',\n"
                            "      w.decode('utf-16-le') == open(sys.argv[3]).read())\n";
    ASSERT_EQ(RunAll({"python3", "-c", py2, dir + "/active-gifar.gif", dir + "/active-wide.html",
                      dir + "/active-page.html"},
                     &got),
              0)
        << got;
    EXPECT_EQ(got, "b'GIF89a' ['Hello.class'] None True True\n");
}

// A second run into the same folder replaces each file whole and leaves no
// temporary file behind; the excluded extension can be chosen.
TEST(SampleMaker, SecondRunReplacesWholeFiles) {
    TempDir tmp;
    const std::string dir = tmp.File("s");
    std::string out;
    ASSERT_EQ(RunAll({SAMPLE_MAKER_BIN, dir}, &out), 0) << out;
    WriteText(dir + "/test-file.com", "spoiled, and longer than the test string was........");
    ASSERT_EQ(RunAll({SAMPLE_MAKER_BIN, "--excluded-ext", "skp", dir}, &out), 0) << out;
    EXPECT_EQ(ReadText(dir + "/test-file.com"), standard_test_string());
    EXPECT_EQ(ReadText(dir + "/excluded.skp"), standard_test_string());
    EXPECT_EQ(Names(dir),
              (V{"active-gifar.gif", "active-page.html", "active-script.js", "active-script.pdf",
                 "active-wide.html", "clean-bytes.dat", "clean-text.dat", "cleanme.bin",
                 "excluded.log", "excluded.skp", "nested.zip", "test-file.com"}));
    EXPECT_NE(out.find("sample " + dir + "/excluded.skp: the test string, excluded by extension\n"),
              std::string::npos)
        << out;
}

TEST(SampleMaker, UsageErrorsWriteNothing) {
    TempDir tmp;
    const std::string dir = tmp.File("never");
    const std::vector<std::vector<std::string>> rows = {
        {},
        {dir, dir + "2"},
        {"--excluded-ext", "a/b", dir},
        {"--excluded-ext", "", dir},
        {"--excluded-ext", "..", dir},
        {"--no-such-option", dir},
    };
    for (const auto &row : rows) {
        std::vector<std::string> args = {SAMPLE_MAKER_BIN};
        args.insert(args.end(), row.begin(), row.end());
        std::string out;
        EXPECT_EQ(RunAll(args, &out), 2) << out;
        EXPECT_EQ(access(dir.c_str(), F_OK), -1) << out;
    }
}

} // namespace
