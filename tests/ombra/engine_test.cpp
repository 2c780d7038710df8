// Instances, pattern files, settings and items, data types, telemetry and
// the zrscan tool, through the real libombra.so.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "ombra_fixture.h"

using namespace zt;

namespace {

class Engine : public ::testing::Test {
  protected:
    void SetUp() override { ZRStandin_Reset(); }
    // A test must quit every handle it opens: the live count is for the whole process and has to
    // be back at 0 here.
    void TearDown() override {
        ZRStandin_Reset();
        EXPECT_EQ(ZRStandin_LiveHandles(), 0);
    }
    TempDir dir;
};

// One well-formed record, shared by the tests that care about file choice and not about what is
// matched. Its sixth field is the byte pattern in hex.
const char kBody[] = "sig MARK.A 0 2 25 - 5a522d4d41524b2d41 Trojan\n";

// Covers the two ways to look for the newest file. ZRFindNewestPattern gives the newest valid one,
// while ZRGetLastPattern gives the newest even when it is broken and can report that in status.
TEST_F(Engine, NewestPatternIsChosenByVersionAndInvalidFilesAreSkipped) {
    // Suffix 900 holds an older version than suffix 100 (a major change).
    ASSERT_EQ(ZRStandin_WritePatternFile(dir.path.c_str(), "mxr$vpn.", 90000, kBody), 0);
    // The suffix keeps only three digits of the version: 90000 gives 900, 1010000 gives 100 and
    // 2020000 gives 200. A choice by the highest suffix would therefore take the older file.
    ASSERT_EQ(ZRStandin_WritePatternFile(dir.path.c_str(), "mxr$vpn.", 1010000, kBody), 0);
    ZRHANDLE h = nullptr;
    ASSERT_EQ(ZRInit(0, "VEK", nullptr, &h), 0);
    char name[64];
    ASSERT_EQ(ZRFindNewestPattern(h, dir.path.c_str(), "mxr$vpn.", name, sizeof name), 0);
    EXPECT_STREQ(name, "100");

    // A newer file with a broken checksum is passed over.
    ASSERT_EQ(ZRStandin_WritePatternFile(dir.path.c_str(), "mxr$vpn.", 2020000, kBody), 0);
    std::string bad = dir.file("mxr$vpn.200");
    std::string text = read_file(bad);
    // The new name has the same length and the checksum line stays as written, so the record still
    // parses and only the checksum disagrees.
    text.replace(text.find("MARK.A"), 6, "MARK.B");
    write_file(bad, text);
    ASSERT_EQ(ZRFindNewestPattern(h, dir.path.c_str(), "mxr$vpn.", name, sizeof name), 0);
    EXPECT_STREQ(name, "100");
    ZRPTNINFO info;
    // With 0 as the last argument the broken file 200 is named with status 0; with 1, below, the
    // same version comes back with status 1. So only the second form tells that the file is bad.
    ASSERT_EQ(ZRGetLastPattern(dir.path.c_str(), "mxr$vpn.", &info, 0), 0);
    EXPECT_STREQ(info.name, "mxr$vpn.200");
    EXPECT_EQ(info.status, 0);
    ASSERT_EQ(ZRGetLastPattern(dir.path.c_str(), "mxr$vpn.", &info, 1), 0);
    EXPECT_EQ(info.number, 2020000);
    EXPECT_EQ(info.status, 1);

    // Reading loads the newest valid file.
    ASSERT_EQ(ZRSetPatternPath(h, dir.path.c_str()), 0);
    // With no file name given, the engine searches the folder set just before. Version 1010000
    // below shows that it passes over the broken 2020000 as well.
    ASSERT_EQ(ZRReadVirusPattern(h, nullptr, "mxr$vpn.", nullptr), 0);
    uint32_t v = 0;
    ASSERT_EQ(ZRGetPatternProperty(h, ZRPP_VERSION, "mxr$vpn.", &v, sizeof v), 0);
    EXPECT_EQ(v, 1010000u);
    // v still holds 1010000 from the call above, so the 0 must have been written by this one,
    // which also succeeds for a family that is not loaded.
    ASSERT_EQ(ZRGetPatternProperty(h, ZRPP_VERSION, "qjblack.", &v, sizeof v), 0);
    EXPECT_EQ(v, 0u) << "a family not loaded has version 0";
    ASSERT_EQ(ZRQuit(h), 0);
}

// An empty folder and a folder with only an invalid file must both fail, each with a negative
// code.
TEST_F(Engine, MissingOrMalformedPatternFiles) {
    ZRHANDLE h = nullptr;
    ASSERT_EQ(ZRInit(0, "VEK", nullptr, &h), 0);
    ASSERT_EQ(ZRSetPatternPath(h, dir.path.c_str()), 0);
    char name[64];
    ZRPTNINFO info;
    EXPECT_EQ(ZRFindNewestPattern(h, dir.path.c_str(), "mxr$vpn.", name, sizeof name),
              ZR_RC_NO_PATTERN);
    EXPECT_EQ(ZRGetLastPattern(dir.path.c_str(), "mxr$vpn.", &info, 1), ZR_RC_NO_PATTERN);
    EXPECT_LT(ZRReadVirusPattern(h, nullptr, "mxr$vpn.", nullptr), 0);
    const char *bodies[] = {
        "ZRPTN 2\nfamily mxr$vpn.\nversion 100\nend 00000000\n",      // magic
        "ZRPTN 1\nfamily qjblack.\nversion 100\nend 00000000\n",      // family
        "ZRPTN 1\nfamily mxr$vpn.\nversion x\nend 00000000\n",        // version
        "ZRPTN 1\nfamily mxr$vpn.\nversion 100\nsig A 0 2 25 - 41\n", // no checksum
    };
    for (const char *b : bodies) {
        // Each body overwrites the same name, so the folder holds one bad file at a time and no
        // valid one to fall back on.
        write_file(dir.file("mxr$vpn.001"), b);
        EXPECT_LT(ZRFindNewestPattern(h, dir.path.c_str(), "mxr$vpn.", name, sizeof name), 0) << b;
    }
    // A sealed file whose record is malformed is invalid as well.
    ASSERT_EQ(ZRStandin_WritePatternFile(dir.path.c_str(), "mxr$vpn.", 100,
                                         "sig BAD 0 2 25 - zz Trojan\n"),
              0);
    // The writer accepted this record and returned 0, so the refusal comes from the reader: zz is
    // not hex.
    EXPECT_LT(ZRFindNewestPattern(h, dir.path.c_str(), "mxr$vpn.", name, sizeof name), 0);
    ASSERT_EQ(ZRQuit(h), 0);
}

// Builds a record with runs groups of run wildcard bytes, each group closed by one fixed byte. A
// byte takes two characters, hence 2 * run: wild_sig(13, 5) has 13 groups of 5, which is 65
// wildcards with no run longer than 5.
std::string wild_sig(size_t runs, size_t run) {
    std::string hex = "5a52";
    for (size_t i = 0; i < runs; i++)
        hex += std::string(2 * run, '?') + "41";
    return "sig W.A 0 2 25 - " + hex + " Trojan\n";
}

// Wildcards are bounded per signature: a longest run and a total.
TEST_F(Engine, WildcardBoundsOfOneSignature) {
    struct Case {
        const char *what;
        std::string body;
        bool valid;
        // Compared as part of the message, so the wording and numbers here must follow the
        // engine's text.
        const char *why; // in the refusal, beside the family and line
    };
    const Case cases[] = {
        {"32 in a row", wild_sig(1, 32), true, ""},
        {"33 in a row", wild_sig(1, 33), false, "mxr$vpn. line 5: 33 wildcards in a row"},
        {"64 in runs of 32", wild_sig(2, 32), true, ""},
        {"65 in short runs", wild_sig(13, 5), false, "mxr$vpn. line 5: 65 wildcards"},
        {"4097 bytes", "sig L.A 0 2 25 - " + std::string(2 * 4097, 'a') + " Trojan\n", false,
         "mxr$vpn. line 5: signature longer than 4096 bytes"},
    };
    ZRHANDLE h = nullptr;
    ASSERT_EQ(ZRInit(0, "VEK", nullptr, &h), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so that a valid file from an earlier case cannot be found in
        // place of a refused one.
        TempDir d;
        ASSERT_EQ(ZRStandin_WritePatternFile(d.path.c_str(), "mxr$vpn.", 100,
                                             ("# one record\n" + c.body).c_str()),
                  0);
        char name[64];
        int rc = ZRFindNewestPattern(h, d.path.c_str(), "mxr$vpn.", name, sizeof name);
        if (c.valid) {
            EXPECT_EQ(rc, 0);
            continue;
        }
        EXPECT_EQ(rc, ZR_RC_NO_PATTERN);
        char why[256];
        // The reason is kept by the library apart from the return code, so it is read straight
        // after the call that failed. It starts with the file name, then gives family and line.
        ASSERT_GT(ZRStandin_LastPatternError(why, sizeof why), 0u);
        EXPECT_NE(std::string(why).find(std::string("mxr$vpn.001: ") + c.why), std::string::npos)
            << why;
    }
    ASSERT_EQ(ZRQuit(h), 0);
}

// The third argument of ZRScanResource arrives here as ctx, so a scan that uses this callback must
// pass a pointer to an int.
int count_cb(ZRHANDLE, ZRPFCB *p, int, int *) {
    ++*static_cast<int *>(p->ctx);
    return 0;
}

// Builds a chain of three: conf takes its patterns from base, and clone takes settings and
// patterns from conf. Both parents are then quit before clone is used, so whatever clone needs has
// to outlive them.
TEST_F(Engine, ChildrenInheritAndOutliveTheirParent) {
    ZRHANDLE base = nullptr, conf = nullptr, clone = nullptr;
    ASSERT_EQ(ZRInit(0, "VEK", nullptr, &base), 0);
    ASSERT_EQ(ZRSetPatternPath(base, OMBRA_PATTERN_DIR), 0);
    ASSERT_EQ(ZRReadVirusPattern(base, nullptr, "mxr$vpn.", nullptr), 0);
    ASSERT_EQ(ZRInit(0, "VEK", nullptr, &conf), 0);
    ASSERT_EQ(ZRReadVirusPattern(conf, base, nullptr, nullptr), 0);
    ASSERT_EQ(ZRSetProcessFileCallBackFunc(conf, count_cb), 0);
    ASSERT_EQ(ZRSetExtractFileCountLimit(conf, 7), 0);
    ASSERT_EQ(ZRSetConfig(conf, ZRCFG_GREY_FLAG, 255, nullptr), 0);
    ASSERT_EQ(ZRAddArchProcessExtName(conf, "doc"), 0);
    // This comes after the settings on conf, since the clone is checked for the values conf had at
    // this point.
    ASSERT_EQ(ZRInit(0, "VEK", conf, &clone), 0);
    ASSERT_EQ(ZRReadVirusPattern(clone, conf, nullptr, nullptr), 0);
    EXPECT_EQ(ZRStandin_LiveHandles(), 3);
    ASSERT_EQ(ZRQuit(base), 0);
    ASSERT_EQ(ZRQuit(conf), 0);

    int64_t limit = 0;
    intptr_t grey = 0;
    int count = 0;
    ASSERT_EQ(ZRGetExtractFileCountLimit(clone, &limit), 0);
    EXPECT_EQ(limit, 7);
    ASSERT_EQ(ZRGetConfig(clone, ZRCFG_GREY_FLAG, &grey), 0);
    EXPECT_EQ(grey, 255);
    // A null buffer of size 0 asks for the number of names alone.
    ASSERT_EQ(ZRGetArchProcessExtName(clone, nullptr, 0, &count), 0);
    EXPECT_EQ(count, 1);
    std::string p = dir.file("t.com");
    write_file(p, standard_test_string());
    int calls = 0;
    ZRSCANDESC d{p.c_str(), p.c_str(), nullptr, 0};
    ASSERT_EQ(ZRScanResource(clone, &d, &calls), 0);
    EXPECT_EQ(calls, 1) << "the clone keeps the callback and the patterns";
    ASSERT_EQ(ZRQuit(clone), 0);
    EXPECT_EQ(ZRQuit(clone), -1) << "a handle is quit once";
    EXPECT_EQ(ZRStandin_LiveHandles(), 0);
    ZRHANDLE bad = nullptr;
    // clone still holds the old handle value, so this checks that the engine recognises a handle
    // that has been quit, and that it leaves the output null on failure.
    EXPECT_LT(ZRInit(0, "VEK", clone, &bad), 0) << "a quit parent is refused";
    EXPECT_EQ(bad, nullptr);
}

// Checks three things about a setting: whether it is accepted, what is read back, and what the
// journal records. The expected journal follows the order of the set calls, so a set call added
// before the journal is read needs its own row in want.
TEST_F(Engine, SettingsAreStoredReadBackAndJournaled) {
    ZRHANDLE h = nullptr;
    ASSERT_EQ(ZRInit(0, "VEK", nullptr, &h), 0);
    EXPECT_EQ(ZRSetActiveScanFlag(h, 1), 0);
    // The accepted range ends at 20, and 0 is below it. The two refused values must not replace
    // the stored one, which reads back as 20 at the end.
    EXPECT_LT(ZRSetDecompressLayer(h, 0), 0);
    EXPECT_LT(ZRSetDecompressLayer(h, 21), 0);
    EXPECT_EQ(ZRSetDecompressLayer(h, 20), 0);
    EXPECT_EQ(ZRSetConfig(h, ZRCFG_PRODUCT_ID, 0x1234, nullptr), 0);
    EXPECT_EQ(ZRSetConfig(h, 0x7777, 1, nullptr), -1) << "unknown item";
    const uint32_t platform[5] = {20, 12, 0, 0, 0};
    ASSERT_EQ(ZRSetConfigEx(h, ZRCFG_PLATFORM_INFO, platform, sizeof platform), 0);
    // Differs from platform in each of the five places, so equality afterwards proves that all
    // five words were written.
    uint32_t back[5] = {0, 0, 1, 1, 1};
    ASSERT_EQ(ZRGetConfigEx(h, ZRCFG_PLATFORM_INFO, back, sizeof back), 0);
    EXPECT_EQ(memcmp(platform, back, sizeof back), 0);
    EXPECT_EQ(ZRSetTempPath(h, "./scorra/tmp"), 0);
    char path[256];
    ASSERT_EQ(ZRGetTempPath(h, path, sizeof path), 0);
    EXPECT_STREQ(path, "./scorra/tmp");
    int flag = 0;
    ASSERT_EQ(ZRGetActiveScanFlag(h, &flag), 0);
    EXPECT_EQ(flag, 1);
    int64_t layer = 0;
    ASSERT_EQ(ZRGetDecompressLayer(h, &layer), 0);
    EXPECT_EQ(layer, 20);

    ZRJOURNALENTRY j[16];
    size_t n = ZRStandin_Journal(h, j, 16);
    // Eight set calls were made but seven are expected. Layers 0 and 21 are journaled although
    // they were refused, while the unknown item 0x7777 is not; reads leave no entry.
    ASSERT_EQ(n, 7u);
    const struct {
        const char *func;
        uint32_t item;
        intptr_t value;
    } want[] = {{"ZRSetActiveScanFlag", 0, 1},
                {"ZRSetDecompressLayer", 0, 0},
                {"ZRSetDecompressLayer", 0, 21},
                {"ZRSetDecompressLayer", 0, 20},
                {"ZRSetConfig", ZRCFG_PRODUCT_ID, 0x1234},
                {"ZRSetConfigEx", ZRCFG_PLATFORM_INFO, 0},
                {"ZRSetTempPath", 0, 0}};
    for (size_t i = 0; i < n; i++) {
        EXPECT_STREQ(j[i].func, want[i].func) << i;
        EXPECT_EQ(j[i].item, want[i].item) << i;
        // Entry 5 is ZRSetConfigEx, which is given a buffer and not a number, so its value is not
        // compared.
        if (i != 5) {
            EXPECT_EQ(j[i].value, want[i].value) << i;
        }
    }
    // The telemetry item is process-wide.
    intptr_t tlm = -1;
    ASSERT_EQ(ZRSetConfig(nullptr, ZRCFG_ENGINE_TLM_CFG, 1, nullptr), 0);
    ASSERT_EQ(ZRGetConfig(nullptr, ZRCFG_ENGINE_TLM_CFG, &tlm), 0);
    EXPECT_EQ(tlm, 1);
    EXPECT_LT(ZRGetConfig(nullptr, ZRCFG_PRODUCT_ID, &tlm), 0) << "per-handle items need a handle";
    ASSERT_EQ(ZRQuit(h), 0);
}

// An injection names a function, the code it returns and how many calls it lasts: with 2, two
// calls to ZRInit fail and the third really runs. A count of -1 does not run out over the calls
// made here.
TEST_F(Engine, InjectedFailuresAreCountedDown) {
    ZRStandin_InjectFailure("ZRInit", -5, 2);
    ZRHANDLE h = nullptr;
    EXPECT_EQ(ZRInit(0, "VEK", nullptr, &h), -5);
    EXPECT_EQ(ZRInit(0, "VEK", nullptr, &h), -5);
    ASSERT_EQ(ZRInit(0, "VEK", nullptr, &h), 0);
    ZRStandin_InjectFailure("ZRSetExtractArchiveFlag", -1, -1);
    EXPECT_EQ(ZRSetExtractArchiveFlag(h, 1), -1);
    EXPECT_EQ(ZRSetExtractArchiveFlag(h, 1), -1);
    ZRStandin_InjectFailure("ZRResourceDataType", -3, 1);
    // Starts at 0 so that the -2 in both fields below must come from the failing call.
    ZRDT dt{0, 0};
    std::string p = dir.file("x");
    write_file(p, "text\n");
    EXPECT_EQ(ZRResourceDataType(h, const_cast<char *>(p.c_str()), 0, 0, 0, &dt), -3);
    EXPECT_EQ(dt.type, -2);
    EXPECT_EQ(dt.sub, -2);
    // The injected code need not be negative. This function returns the number of the service it
    // started, so 0 is its failure.
    ZRStandin_InjectFailure("ZRStartService", 0, 1);
    EXPECT_EQ(ZRStartService(3), 0);
    ASSERT_EQ(ZRQuit(h), 0);
}

TEST_F(Engine, DataTypesOfCommonFormats) {
    const struct {
        const char *what;
        // A literal given without a length ends at its first zero byte, so the PE case is only the
        // three bytes before it. Data that must hold a zero byte needs an explicit length, as the
        // unknown case has.
        std::string head;
        int type, sub;
    } cases[] = {
        {"GIF", "GIF89a\x01\x00", 6005, 0},
        {"JPEG", "\xff\xd8\xff\xe0", 4002, 0},
        {"PDF", "%PDF-1.7\n", 6015, 0},
        {"ZIP", make_zip({{"a.txt", "a"}}), 4003, 0},
        {"JAR", make_zip({{"META-INF/MANIFEST.MF", "x"}}), 4049, 0},
        {"PE", "MZ\x90\x00\x03", 7, 0},
        {"OLE2", std::string("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8) + std::string(8, '\0'), 1, 0},
        {"RTF", "{\\rtf1\\ansi", 6008, 0},
        {"PNG", "\x89PNG\r\n\x1a\n", 34, 0},
        {"HTML", "<!DOCTYPE html><html></html>\n", 28, 1},
        {"text", "plain words\n", 28, 0},
        {"unknown", std::string("\x01\x02\x00\x7f", 4), -2, -1},
    };
    ZRHANDLE h = nullptr;
    ASSERT_EQ(ZRInit(0, "VEK", nullptr, &h), 0);
    for (const auto &c : cases) {
        MemPlugin mp(c.head);
        ZRDT dt{0, 0};
        // The call succeeds for unknown data too; that result is told by type -2 and sub -1, not
        // by the return code.
        ASSERT_EQ(ZRResourceDataType(h, &mp.rec, ZR_RTYPE_IOPLUGIN, 0, 0, &dt), 0) << c.what;
        EXPECT_EQ(dt.type, c.type) << c.what;
        EXPECT_EQ(dt.sub, c.sub) << c.what;
        // The engine reads through the plug-in to find the type, and the caller's next read must
        // still start at the first byte.
        EXPECT_EQ(mp.pos, 0u) << "position restored, " << c.what;
    }
    ASSERT_EQ(ZRQuit(h), 0);
}

TEST_F(Engine, PathResourcesReadAndSeek) {
    std::string p = dir.file("r.bin");
    write_file(p, "0123456789");
    ZRRESOURCE *res = nullptr;
    ASSERT_EQ(ZROpenResource(const_cast<char *>(p.c_str()), ZR_RTYPE_PATH, 1, 0, 0, &res), 0);
    char buf[16];
    uint16_t n = 0;
    ASSERT_EQ(ZRLseekResource(res, 4, SEEK_SET), 4);
    // The buffer is larger than what is left: from offset 4 of 10 bytes, 6 are read. A short read
    // is a success, and n tells how much of buf is valid.
    ASSERT_EQ(ZRReadResource(res, buf, sizeof buf, &n), 0);
    EXPECT_EQ(std::string(buf, n), "456789");
    ASSERT_EQ(ZRReadResource(res, buf, sizeof buf, &n), 0);
    EXPECT_EQ(n, 0) << "count 0 at the end";
    EXPECT_LT(ZRLseekResource(res, -1, SEEK_SET), 0);
    ZRCloseResource(res);
    // Nothing was opened, so there is no resource to close after this call.
    EXPECT_NE(ZROpenResource(const_cast<char *>(dir.path.c_str()), ZR_RTYPE_PATH, 1, 0, 0, &res), 0)
        << "a directory is no resource";
}

TEST_F(Engine, PatternPropertiesAndVersions) {
    ZRHANDLE h = default_engine();
    // With a null buffer the call returns the number of entries. The vector is sized from it and a
    // second call fills it, returning the same number.
    int count = ZRGetPatternProperty(h, ZRPP_QUERY_MAJOR, nullptr, nullptr, 0);
    ASSERT_GT(count, 10);
    std::vector<ZRMAJOR> majors(static_cast<size_t>(count));
    ASSERT_EQ(ZRGetPatternProperty(h, ZRPP_QUERY_MAJOR, nullptr, majors.data(),
                                   static_cast<uint32_t>(majors.size() * sizeof(ZRMAJOR))),
              count);
    bool adc = false;
    for (const auto &m : majors)
        adc |= strcmp(m.name, "Vantor Adc") == 0;
    EXPECT_TRUE(adc);
    ZRVPROP prop;
    ASSERT_EQ(ZRGetVirusPropertyByName(h, "TROJAN_STANDIN.CLEANME", ZRVPN_QUERY_MAJOR, &prop), 0);
    EXPECT_EQ(prop.suggest1, 3);
    EXPECT_EQ(prop.suggest2, 2);
    EXPECT_STREQ(prop.major, "Trojan");
    EXPECT_LT(ZRGetVirusPropertyByName(h, "NO_SUCH", ZRVPN_QUERY_MAJOR, &prop), 0);
    ZRStandin_SetVersion(9, 5, 1000, 3);
    ZRVERSION v;
    ASSERT_EQ(ZRGetVersion(&v), 0);
    EXPECT_EQ(v.major, 9u);
    EXPECT_EQ(v.patch, 3u);
    ASSERT_EQ(ZRQuit(h), 0);
}

TEST_F(Engine, TelemetryServiceAndGenericData) {
    EXPECT_EQ(ZRStartService(3), 3);
    EXPECT_EQ(ZRStopService(3), 0);
    EXPECT_EQ(ZRStartService(0), 0) << "below 1 is failure";
    char small[8];
    // The capacity includes the closing zero: 8 bytes give at most 7 characters, and len is set to
    // those 7.
    ZRBUF b{0, sizeof small, small};
    ASSERT_EQ(ZRGetGenericData(1, &b), 0);
    EXPECT_EQ(b.len, 7u) << "cut to the capacity less one";
    EXPECT_EQ(strlen(small), 7u);
    char big[512];
    ZRBUF b2{0, sizeof big, big};
    ASSERT_EQ(ZRGetGenericData(2, &b2), 0);
    EXPECT_NE(strstr(big, "\"engine\""), nullptr);
    EXPECT_LT(ZRGetGenericData(3, &b2), 0);
}

// Appends to out without clearing it, so a caller that runs it twice must clear out in between.
// Arguments are put in single quotes for the shell and so must not contain one. Returns the exit
// status, or -1 when the tool could not be run or did not exit normally.
int run_zrscan(const std::vector<std::string> &args, std::string &out, bool with_stderr = false) {
    std::string cmd = ZRSCAN_BIN;
    for (const auto &a : args)
        cmd += " '" + a + "'";
    if (with_stderr)
        cmd += " 2>&1";
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return -1;
    char buf[4096];
    size_t n;
    // Reads to the end before pclose, since a tool that fills the pipe would otherwise never get
    // to exit normally.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    int st = pclose(f);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Fixes the exit status: 1 when something was found, 0 when all was clean, 2 when an object could
// not be scanned or no patterns were loaded.
TEST_F(Engine, ZrscanFindsPlainAndNestedAndPassesClean) {
    write_file(dir.file("t.com"), standard_test_string());
    write_file(dir.file("ok.txt"), "clean\n");
    write_file(dir.file("n.zip"),
               make_zip({{"in.zip", make_zip({{"deep/e.com", standard_test_string()}})}}));
    std::string out;
    EXPECT_EQ(run_zrscan({dir.file("t.com"), dir.file("n.zip")}, out), 1);
    EXPECT_NE(out.find(dir.file("t.com") + ": TEST_FILE.STANDIN\n"), std::string::npos) << out;
    EXPECT_NE(out.find(dir.file("n.zip") + " > in.zip > deep/e.com: TEST_FILE.STANDIN\n"),
              std::string::npos)
        << out;
    out.clear();
    EXPECT_EQ(run_zrscan({dir.file("ok.txt")}, out), 0);
    // The whole output is compared, so a clean file gives this one line and nothing more.
    EXPECT_EQ(out, dir.file("ok.txt") + ": clean\n");
    out.clear();
    EXPECT_EQ(run_zrscan({dir.file("missing")}, out), 2);
    out.clear();
    EXPECT_EQ(run_zrscan({"-p", dir.path, dir.file("ok.txt")}, out), 2) << "no patterns there";
}

// What zrscan says about what stands at each path it is given.
TEST_F(Engine, ZrscanNamesWhatItCannotScanAndWalksFolders) {
    ASSERT_EQ(mkdir(dir.file("tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("tree/sub").c_str(), 0755), 0);
    write_file(dir.file("tree/a.txt"), "clean\n");
    write_file(dir.file("tree/sub/t.com"), standard_test_string());
    // No process writes to this FIFO, so a tool that simply opened it for reading would hang. The
    // same kind of object is passed over in silence inside a folder but reported with status 2
    // when it is named directly.
    ASSERT_EQ(mkfifo(dir.file("tree/fifo").c_str(), 0600), 0);
    // Following this link would take the walk out of the test's folder and into the system's own
    // files.
    ASSERT_EQ(symlink("/etc", dir.file("tree/link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines; // each in the output
        // Text that must not appear anywhere in the output. It has a default so that most cases
        // can leave it out.
        std::vector<std::string> absent = {};
    };
    const Case cases[] = {
        {"help", {"-h"}, 0, {"usage: zrscan [-p PATTERN_DIR] [-v] [-h] FILE|FOLDER...\n"}},
        {"missing file",
         {dir.file("missing")},
         2,
         {"zrscan: " + dir.file("missing") + ": no such file or folder"}},
        {"FIFO", {dir.file("fifo")}, 2, {"zrscan: " + dir.file("fifo") + ": not a regular file"}},
        {"folder, recursively, links and FIFOs passed over",
         {dir.file("tree")},
         1,
         {dir.file("tree/a.txt") + ": clean\n",
          dir.file("tree/sub/t.com") + ": TEST_FILE.STANDIN\n"},
         {"tree/fifo", "tree/link"}},
        {"a bad option", {"-x"}, 2, {"usage: zrscan"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        // Standard error is merged in here, so usage text and error messages are found whichever
        // stream they use.
        EXPECT_EQ(run_zrscan(c.args, out, true), c.status) << out;
        for (const auto &l : c.lines)
            EXPECT_NE(out.find(l), std::string::npos) << out;
        // A bare engine code is not an acceptable message in any of these cases.
        EXPECT_EQ(out.find("error -1"), std::string::npos) << out;
        for (const auto &l : c.absent)
            EXPECT_EQ(out.find(l), std::string::npos) << out;
    }
}

// The objects the build puts beside it for trying zrscan: every hit named
// with the members that lead to it.
TEST_F(Engine, ZrscanNamesTheMembersOfTheBuildsExamples) {
    const std::string d = OMBRA_EXAMPLE_DIR;
    std::string out;
    EXPECT_EQ(run_zrscan({d}, out), 1);
    const std::string name = ": TEST_FILE.STANDIN\n";
    // Equality makes the order count: the files come sorted by name, and nested.zip gives one line
    // for each of its two members. A file added to the examples folder changes this text. The .bz2
    // and .xz members are named after their file without the last extension.
    EXPECT_EQ(out, d + "/eicar.7z > eicar.com" + name + d + "/eicar.com" + name + d +
                       "/eicar.com.bz2 > eicar.com" + name + d + "/eicar.com.xz > eicar.com" +
                       name + d + "/eicar.tar.zst > eicar.com" + name + d +
                       "/nested.zip > eicar.7z > eicar.com" + name + d +
                       "/nested.zip > eicar.com.bz2 > eicar.com" + name);
}

} // namespace
