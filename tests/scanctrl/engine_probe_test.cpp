// The engine probe run as built, in a folder with the bundled patterns and two
// bulwark lists; and bulwark files in the command handler's own layout loaded
// into the engine block.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../common/test_support.h"
#include "am_engine_manager.h"
#include "vesk_cmdhandler.h"
#include "zr_standin.h"

namespace {

using ProbeRun = ProgramRun;

// Starts the built probe with args after its own path and waits for its result. A negative status
// is recorded as a failure with r.err as the text, but the result is still returned, so the
// caller's own status check runs too.
ProbeRun RunProbe(const std::vector<std::string> &args) {
    std::vector<std::string> argv{VESK_ENGINE_PROBE};
    // The program path must stay first in argv, so the arguments go in behind it.
    argv.insert(argv.end(), args.begin(), args.end());
    ProbeRun r = RunProgram(argv);
    if (r.status < 0)
        ADD_FAILURE() << r.err;
    return r;
}

// Returns void because ASSERT_TRUE needs that. A failed copy marks the test as failed and leaves
// only this helper, and the caller's next line still runs.
void CopyPatterns(const std::string &to) {
    ASSERT_TRUE(CopyPatternFiles(VESK_PATTERN_DIR, to)) << VESK_PATTERN_DIR;
}

// Builds one list entry. The SHA-1 bytes count up from sha_seed, so entries with different seeds
// have different digests and a shifted copy shows up in a comparison.
vesk_bulwark_entry Entry(uint32_t crc, uint32_t action, uint8_t sha_seed, const char *name,
                         uint32_t source = 0, int64_t expire = 0) {
    vesk_bulwark_entry e;
    // WriteList writes the struct's memory as it is, so the padding and the unused tail of the
    // name have to be zero and not stack leftovers.
    memset(&e, 0, sizeof e);
    e.filter_crc = crc;
    e.source_type = source;
    e.action = action;
    e.expire_time = expire;
    // The cast wraps at 256: from seed 0xf0, byte 15 is 0xff and byte 16 is 0x00.
    for (int i = 0; i < VESK_BULWARK_SHA1_LEN; ++i)
        e.sha1[i] = (uint8_t)(sha_seed + i);
    // Cuts the name to the field's size less one and always ends it with a NUL, so a long name
    // cannot run into the next field.
    g_strlcpy(e.rule_name, name, sizeof e.rule_name);
    return e;
}

// The command handler's writer: a native int32 count, then the entries whole.
void WriteList(const std::string &path, const std::vector<vesk_bulwark_entry> &entries) {
    // The count is a fixed 32-bit type because its raw bytes form the file's header. An empty list
    // gives a file of these four bytes alone.
    int32_t count = (int32_t)entries.size();
    std::string bytes(reinterpret_cast<const char *>(&count), sizeof count);
    bytes.append(reinterpret_cast<const char *>(entries.data()),
                 entries.size() * sizeof(vesk_bulwark_entry));
    WriteText(path, bytes);
}

// Asks twice: the call with no buffer gives the size, and the second one fills a vector of that
// size.
std::vector<uint8_t> LastList() {
    std::vector<uint8_t> b(ZRStandin_LastBulwarkList(nullptr, 0));
    ZRStandin_LastBulwarkList(b.data(), b.size());
    return b;
}

// Copies the bytes instead of casting the pointer, since p can point at any offset of a byte
// buffer. The value is read in the host's byte order.
uint32_t U32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Splits at newlines and keeps empty lines in the middle, but a final newline adds no empty line.
// "a\n\nb" gives "a", "" and "b", and "a\n" gives just "a".
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> v;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        v.push_back(text.substr(at, nl - at));
        // For a last line without a newline, nl is the text's size, so this goes one past the end
        // and stops the loop.
        at = nl + 1;
    }
    return v;
}

// The lines between "== name" and the next section header.
std::vector<std::string> SectionOf(const std::string &out, const std::string &name) {
    // A section that is absent and one that has no lines both come back empty. Callers that need
    // the section to be there have to check for a line in it.
    std::vector<std::string> got;
    bool in = false;
    for (const std::string &l : Lines(out)) {
        // Each header switches the collecting on or off by comparing the whole line, so "cloud
        // module" does not also pick up the lines of "cloud module calls".
        if (l.rfind("== ", 0) == 0) {
            in = l == "== " + name;
            continue;
        }
        if (in)
            got.push_back(l);
    }
    return got;
}

// The needle may be any part of a line, which lets the tests leave out values that change, such as
// versions and handles.
bool HasLine(const std::vector<std::string> &lines, const std::string &needle) {
    for (const std::string &l : lines)
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

TEST(EngineProbe, ShowsTheManagerTheEngineAndTheExclusionsOfAFolder) {
    TempDir dir;
    CopyPatterns(dir.Path());
    // One engine comes without a version and one with version 7. The output is expected to show a
    // version for the first and to leave the 7 of the second alone.
    WriteText(dir.File("engines.xml"), "<?xml version=\"1.0\"?>\n<Engines>\n"
                                       "    <Engine soname=\"libombra.so\"/>\n"
                                       "    <Engine soname=\"libother.so\" version=\"7\"/>\n"
                                       "</Engines>\n");
    // Both list files have to be in the folder before the probe runs, because the test counts one
    // successful load for each.
    WriteList(dir.File(VESK_BULWARK_CDF_FILE),
              {Entry(0xa1b2c3d4, 3, 1, "first"), Entry(0x11223344, 4, 9, "SIXTEEN_CHARS_XY")});
    WriteList(dir.File(VESK_BULWARK_UDF_FILE), {Entry(0x55, 1, 7, "user", 2, 1700000000)});

    ProbeRun r = RunProbe({dir.Path(), "/tmp/a.txt", "/home/u/x"});
    // Stops the test here on a bad exit, as the checks below read sections that only a full run
    // prints.
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // Compares the whole section, so a pattern file too many, one missing or a different order
    // fails.
    EXPECT_EQ(
        SectionOf(r.out, "pattern.info"),
        (std::vector<std::string>{"mxr$vpn.345", "qjblack.201", "qjwhite.302", "kwoptn.403"}));
    // The text for libombra.so ends at the opening quote, so whatever version was filled in is
    // accepted.
    std::vector<std::string> xml = SectionOf(r.out, "engines.xml");
    EXPECT_TRUE(HasLine(xml, "soname=\"libombra.so\" version=\"")) << r.out;
    EXPECT_TRUE(HasLine(xml, "soname=\"libother.so\" version=\"7\"")) << r.out;

    // The number in the file name is the middle part of the version: mxr$vpn.345 shows as
    // 12.345.67 and qjblack.201 as 0.201.00.
    std::vector<std::string> log = SectionOf(r.out, "engine manager");
    EXPECT_TRUE(HasLine(log, "[SCAN] SCORRA engine: ")) << r.out;
    EXPECT_TRUE(HasLine(log, "(1) mxr$vpn Ptn Ver = 12.345.67")) << r.out;
    EXPECT_TRUE(HasLine(log, "(3) black Ptn Ver = 0.201.00")) << r.out;
    // Both lists reached the engine.
    int loaded = 0;
    // The comparison adds 1 for a matching line and 0 for others, so the sum is the number of
    // successful loads.
    for (const std::string &l : log)
        loaded += l.find("ZRLoadBulwarkList() succeeded, rc=0") != std::string::npos;
    EXPECT_EQ(loaded, 2) << r.out;

    std::vector<std::string> journal = SectionOf(r.out, "setter journal");
    ASSERT_FALSE(journal.empty()) << r.out;
    EXPECT_TRUE(HasLine(journal, "ZRSetDecompressLayer")) << r.out;
    std::vector<std::string> dump = SectionOf(r.out, "clone settings");
    EXPECT_TRUE(HasLine(dump, "[ZRC]SCORRA Version : ")) << r.out;
    EXPECT_TRUE(HasLine(dump, "[ZRC]ActiveScan:       enabled.")) << r.out;

    // Log lines can stand between the results in this section. They are dropped so that the rest
    // can be compared as a whole, in the order of the arguments.
    std::vector<std::string> codes;
    for (const std::string &l : SectionOf(r.out, "exclusions"))
        if (l.rfind("log: ", 0) != 0)
            codes.push_back(l);
    EXPECT_EQ(codes,
              (std::vector<std::string>{"/tmp/a.txt: exclusion 0", "/home/u/x: exclusion 0"}));
}

TEST(EngineProbe, BadInputAndAnEmptyFolder) {
    TempDir dir;
    // The three folder cases differ on purpose: "none" does not exist, "file" exists but is no
    // directory, and "empty" is a directory without patterns.
    g_mkdir(dir.File("empty").c_str(), 0700);
    WriteText(dir.File("file"), "x");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out;
        const char *err;
    };
    // The expected texts are looked up as parts of the output, not compared whole. Status 2 stands
    // for a refused command line or folder, and status 1 for a valid folder from which no manager
    // could be made.
    const Case cases[] = {
        {{"-h"}, 0, "usage: sctrl_engine_probe [--cloud] [--config FILE] WORKDIR [PATH...]", ""},
        {{"--help"}, 0, " extract_file_size ", ""},
        {{}, 2, "", "missing WORKDIR"},
        {{"--cloud-please"}, 2, "", "unknown option --cloud-please"},
        {{dir.File("none")}, 2, "", "is not a directory"},
        {{dir.File("file")}, 2, "", "is not a directory"},
        // No base family: no manager, and an empty "pattern.info".
        {{dir.File("empty")},
         1,
         "== pattern.info\n== engines.xml\n(absent)\n",
         "no engine manager"},
    };
    for (const Case &c : cases) {
        // The case without arguments has no args[0] to show, so it gets a label of its own.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        ProbeRun r = RunProbe(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

// The exclusion codes printed for each path, without the log lines.
std::vector<std::string> Codes(const std::string &out) {
    // The order of the output is kept, so a result can be compared with the paths in the order
    // they were passed.
    std::vector<std::string> codes;
    for (const std::string &l : SectionOf(out, "exclusions"))
        if (l.rfind("log: ", 0) != 0)
            codes.push_back(l);
    return codes;
}

// Gives the setter rows as plain text, so that rows of two runs can be compared or searched for
// whatever their numbers are.
std::vector<std::string> JournalOf(const std::string &out) {
    std::vector<std::string> j;
    // Cuts after the first space: "12 ZRSetTempPath item=0x0 value=0" becomes "ZRSetTempPath
    // item=0x0 value=0". A line without a space stays whole, because npos + 1 is 0.
    for (const std::string &l : SectionOf(out, "setter journal"))
        if (l.rfind("log: ", 0) != 0)
            j.push_back(l.substr(l.find(' ') + 1)); // without the row number
    return j;
}

// A scan configuration from a fixture: the paths its lists exclude get their
// codes, and the engine gets the fixture's values.
TEST(EngineProbe, ConfigFixtureSetsTheListsAndTheEngineValues) {
    TempDir dir;
    CopyPatterns(dir.Path());
    // paths and codes run in parallel: codes[i] is the code expected for paths[i], so both need
    // the same length.
    struct Case {
        const char *fixture;
        std::vector<std::string> paths;
        std::vector<int> codes;
    };
    // In the first fixture "LOG" also matches a.log, so case does not matter. /data is in the scan
    // list and the exception list and still gives 6, as does /srv/x, which is in neither.
    // /etc/passwd2 gives 0 because a file exception has to match the whole path.
    const Case cases[] = {
        {"# lists as stored, comma-separated\n"
         "extlist_ProcessExclude txt,LOG\n"
         "extlist_ProcessBlock exe\n"
         "exception_dir_list /data\n"
         "exception_file_list /etc/passwd\n"
         "scan_dir_list /home,/data,/etc\n"
         "  cfg_spyware   0  \n"
         "extract_file_count 7\n"
         "extract_file_ratio 0x10\n"
         "extract_file_size 123\n"
         "list_flags 0\n",
         {"/home/u/a.txt", "/home/u/a.log", "/home/u/b.exe", "/data/f", "/data/sub/g",
          "/etc/passwd", "/etc/passwd2", "/srv/x", "/home/u/ok.doc", "/home/u/f:s.txt"},
         {5, 5, 9, 6, 6, 7, 0, 6, 0, 0}},
        // Wildcard extension entries; a manual scan of kind 1 ignores the
        // scan dirs; the last value of a field named twice holds.
        {"extlist_ProcessExclude t*\n"
         "list_flags 2\n"
         "scan_dir_list /nowhere\n"
         "scan_kind 1\n"
         "profile_type 2\n"
         "exception_file_list /a\n"
         "exception_file_list /srv/x\n",
         {"/srv/a.txt", "/srv/a.tgz", "/srv/a.doc", "/srv/x", "/a"},
         {5, 5, 0, 7, 0}},
        // Extensions to scan: every other one is excluded.
        {"extlist_Process doc\n", {"/srv/a.doc", "/srv/a.txt"}, {0, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fixture);
        WriteText(dir.File("scan.cfg"), c.fixture);
        // The option goes before the folder, and everything after the folder is taken as a path to
        // check.
        std::vector<std::string> args = {"--config", dir.File("scan.cfg"), dir.Path()};
        args.insert(args.end(), c.paths.begin(), c.paths.end());
        ProbeRun r = RunProbe(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::vector<std::string> want;
        // Rebuilds the lines as the probe prints them, for example "/home/u/a.txt: exclusion 5".
        for (size_t i = 0; i < c.paths.size(); ++i)
            want.push_back(c.paths[i] + ": exclusion " + std::to_string(c.codes[i]));
        EXPECT_EQ(Codes(r.out), want) << r.out;
    }

    // The engine values of the first fixture against the defaults.
    WriteText(dir.File("scan.cfg"), cases[0].fixture);
    ProbeRun fx = RunProbe({"--config", dir.File("scan.cfg"), dir.Path()});
    ProbeRun def = RunProbe({dir.Path()});
    ASSERT_EQ(fx.status, 0) << fx.err;
    ASSERT_EQ(def.status, 0) << def.err;
    std::vector<std::string> jf = JournalOf(fx.out), jd = JournalOf(def.out);
    // The rows are compared by position below, which needs journals of equal length. With
    // list_flags 0 the fixture's excluded extensions add no rows of their own.
    ASSERT_EQ(jf.size(), jd.size()) << fx.out;
    struct Row {
        std::string fixture, defaults;
    };
    // The fixture also tries the parser: 0x10 is read as hexadecimal and arrives as 16, and the
    // blanks around "cfg_spyware   0" are ignored, so 0 replaces 255.
    const Row rows[] = {
        {"ZRSetConfig item=0x3000001 value=0", "ZRSetConfig item=0x3000001 value=255"},
        {"ZRSetExtractFileCountLimit item=0x0 value=7",
         "ZRSetExtractFileCountLimit item=0x0 value=10"},
        {"ZRSetExtractFileRatioLimit item=0x0 value=16",
         "ZRSetExtractFileRatioLimit item=0x0 value=0"},
        {"ZRSetExtractFileSizeLimit item=0x0 value=123",
         "ZRSetExtractFileSizeLimit item=0x0 value=2147483647"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fixture);
        // Finds the fixture's row by its full text. Its offset is then used as the index into the
        // default journal, which is valid because the sizes were checked to be equal.
        auto at = std::find(jf.begin(), jf.end(), row.fixture);
        ASSERT_NE(at, jf.end()) << fx.out;
        // Same place in the journal, the default value there.
        EXPECT_EQ(jd[(size_t)(at - jf.begin())], row.defaults) << def.out;
    }
    // list_flags 0: the excluded extensions are not given to the engine for
    // files inside archives.
    EXPECT_FALSE(HasLine(jf, "ZRAddArchProcessExcludeExtName")) << fx.out;
}

TEST(EngineProbe, BadConfigFixturesAreRefused) {
    TempDir dir;
    CopyPatterns(dir.Path());
    using namespace std::string_literals;
    struct Case {
        bool present;
        std::string text;
        const char *err;
    };
    // The refused numbers sit just past an integer range: 2147483648 for signed 32 bits, 128 for
    // signed 8 bits, 65536 for unsigned 16 bits and -1 below zero. The s suffix in the last case
    // keeps the text after the NUL, which a plain C string would lose.
    const Case cases[] = {
        {false, "", "cannot read "},
        {true, "cfg_spyware 1\nno_such_field 1\n", "scan.cfg:2: unknown field no_such_field"},
        {true, "cfg_spyware\n", "scan.cfg:1: bad value for cfg_spyware: \"\""},
        {true, "cfg_spyware one\n", "bad value for cfg_spyware: \"one\""},
        {true, "cfg_spyware 2147483648\n", "bad value for cfg_spyware"},
        {true, "list_allow_blank_item 128\n", "bad value for list_allow_blank_item"},
        {true, "flags -1\n", "bad value for flags"},
        {true, "scan_kind 65536\n", "bad value for scan_kind"},
        {true, "extract_file_count 7 8\n", "bad value for extract_file_count: \"7 8\""},
        {true, "extlist_Process a\0b\n"s, "not a text file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.present ? c.text : "(none)");
        // The cases share one folder, so the file is either overwritten or removed each time and
        // no case sees the text of the one before.
        if (c.present)
            WriteText(dir.File("scan.cfg"), c.text);
        else
            unlink(dir.File("scan.cfg").c_str());
        ProbeRun r = RunProbe({"--config", dir.File("scan.cfg"), dir.Path(), "/tmp/a"});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // Refused before anything is built or rewritten.
        EXPECT_EQ(r.out, "");
        // A run that is accepted writes pattern.info into the folder, so its absence shows that
        // the refusal came first. A file left by one case would fail the later ones too.
        EXPECT_FALSE(g_file_test(dir.File("pattern.info").c_str(), G_FILE_TEST_EXISTS));
    }
    // Here the option is the last argument, so there is nothing left to take as its value.
    ProbeRun r = RunProbe({"--config"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--config needs a FILE"), std::string::npos) << r.err;
}

// Cloud scanning on: the cloud family is the base, the optional family is not
// loaded, and the configuration engine gets the cloud module's handle.
TEST(EngineProbe, CloudModeLoadsTheCloudFamiliesAndSetsTheHandle) {
    TempDir dir;
    CopyPatterns(dir.Path());
    ProbeRun on = RunProbe({"--cloud", dir.Path(), "/tmp/a.txt"});
    ASSERT_EQ(on.status, 0) << on.out << on.err;
    // Has to be read before the second run, which works in the same folder and makes its own
    // pattern list.
    std::string info_on = ReadText(dir.File("pattern.info"));
    ProbeRun off = RunProbe({dir.Path(), "/tmp/a.txt"});
    ASSERT_EQ(off.status, 0) << off.out << off.err;

    EXPECT_EQ(SectionOf(on.out, "pattern.info"),
              (std::vector<std::string>{"tessel$oth.345", "qjblack.201", "qjwhite.302"}));
    // The file holds the same names as the printed section, each ended by a newline.
    EXPECT_EQ(info_on, "tessel$oth.345\nqjblack.201\nqjwhite.302\n");
    EXPECT_EQ(
        SectionOf(off.out, "pattern.info"),
        (std::vector<std::string>{"mxr$vpn.345", "qjblack.201", "qjwhite.302", "kwoptn.403"}));
    std::vector<std::string> log_on = SectionOf(on.out, "engine manager");
    std::vector<std::string> log_off = SectionOf(off.out, "engine manager");
    // The two modes fill opposite slots: with the cloud on, slot 1 stays at zero and slot 2 has
    // 12.345.67, and without it the two are swapped.
    EXPECT_TRUE(HasLine(log_on, "(1) mxr$vpn Ptn Ver = 0.000.00")) << on.out;
    EXPECT_TRUE(HasLine(log_on, "(2) other Ptn Ver = 12.345.67")) << on.out;
    EXPECT_TRUE(HasLine(log_off, "(1) mxr$vpn Ptn Ver = 12.345.67")) << off.out;
    EXPECT_TRUE(HasLine(log_off, "(2) other Ptn Ver = 0.000.00")) << off.out;

    // The linked table of the cloud module, not the library opened by name.
    std::vector<std::string> cloud = SectionOf(on.out, "cloud module");
    ASSERT_TRUE(HasLine(cloud, "engine handle 0x")) << on.out;
    EXPECT_FALSE(HasLine(cloud, "dlopen")) << on.out;
    // init and fini come in a pair and the handle is asked for once. The zeros show that the probe
    // takes the handle without starting the module or passing it a configuration.
    EXPECT_EQ(SectionOf(on.out, "cloud module calls"),
              (std::vector<std::string>{"init=1 engine_handle=1 start=0 stop=0 apply_config=0 "
                                        "report_error=0 fini=1"}));
    // The text stops at "value=" because the handle differs from run to run.
    auto has_handle = [](const std::vector<std::string> &j) {
        return HasLine(j, "ZRSetConfigEx item=0xff000010 value=");
    };
    EXPECT_TRUE(has_handle(JournalOf(on.out))) << on.out;
    EXPECT_FALSE(has_handle(JournalOf(off.out))) << off.out;
    EXPECT_TRUE(SectionOf(off.out, "cloud module").empty());
    EXPECT_TRUE(SectionOf(off.out, "cloud module calls").empty());
    // The mode must not change which paths are excluded.
    EXPECT_EQ(Codes(on.out), Codes(off.out));
}

// Files in the command handler's layout: every entry reaches the engine block
// with its CRC, SHA-1, action and name in the engine's places.
TEST(BulwarkRoundTrip, CommandHandlerFilesLoadWithTheirEntries) {
    TempDir dir;
    // Clears what earlier tests in this process left in the engine's shared state, so that
    // LastList can only return lists loaded here.
    ZRStandin_Reset();
    ZRHANDLE h = nullptr;
    ASSERT_EQ(ZRInit(0, "VEK", nullptr, &h), 0);
    struct Case {
        const char *file;
        int source;
        std::vector<vesk_bulwark_entry> entries;
    };
    // The entries cover the edges: an all-zero entry, the highest CRC, a name of 16 characters and
    // an expiry of -1. The last case writes an empty list over the user list of the case before.
    const Case cases[] = {
        {VESK_BULWARK_CDF_FILE,
         SCTRL_BULWARK_CDF,
         {Entry(0xa1b2c3d4, 3, 1, "first"), Entry(0x11223344, 4, 0xf0, "SIXTEEN_CHARS_XY"),
          Entry(0, 0, 0, "")}},
        {VESK_BULWARK_UDF_FILE,
         SCTRL_BULWARK_UDF,
         {Entry(0x55, 1, 7, "user", 2, 1700000000), Entry(0xffffffff, 2, 0x80, "x", 2, -1)}},
        {VESK_BULWARK_UDF_FILE, SCTRL_BULWARK_UDF, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file + std::to_string(c.entries.size()));
        WriteList(dir.File(c.file), c.entries);
        ASSERT_EQ(load_bulwark_list(h, c.file, c.source), 0);
        std::vector<uint8_t> got = LastList();
        // The block is a 12-byte header followed by 48 bytes for each entry: 156 bytes for three
        // entries, 108 for two and 12 for none.
        ASSERT_EQ(got.size(), 12 + 48 * c.entries.size());
        EXPECT_EQ(U32(&got[0]), 12u);
        EXPECT_EQ(U32(&got[4]), c.entries.size());
        // The source is a 16-bit number at offset 10, low byte first. The shift binds tighter than
        // the OR, so no brackets are needed.
        EXPECT_EQ(got[10] | got[11] << 8, c.source);
        for (size_t i = 0; i < c.entries.size(); ++i) {
            SCOPED_TRACE(i);
            const vesk_bulwark_entry &e = c.entries[i];
            // Within an entry the CRC is at 0, the SHA-1 at 4, the action at 24 and the name at
            // 28. The second entry starts at byte 60.
            const uint8_t *b = &got[12 + 48 * i];
            EXPECT_EQ(U32(b), e.filter_crc);
            EXPECT_EQ(memcmp(b + 4, e.sha1, VESK_BULWARK_SHA1_LEN), 0);
            EXPECT_EQ(U32(b + 24), e.action);
            // Compares the full field and not just the text, so the zero bytes after a short name
            // count too.
            EXPECT_EQ(memcmp(b + 28, e.rule_name, VESK_BULWARK_NAME_LEN), 0);
        }
    }
    ZRQuit(h);
}

} // namespace
