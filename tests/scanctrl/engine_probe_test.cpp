// The engine probe run as built, in a folder with the bundled patterns and two
// bulwark lists; and bulwark files in the command handler's own layout loaded
// into the engine block.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../common/test_support.h"
#include "am_engine_manager.h"
#include "vesk_cmdhandler.h"
#include "zr_standin.h"

namespace {

struct ProbeRun {
    int status = -1;
    std::string out, err;
};

ProbeRun RunProbe(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(VESK_ENGINE_PROBE));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ProbeRun r;
    gchar *out = nullptr, *err = nullptr;
    gint wait = 0;
    GError *e = nullptr;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                      &wait, &e)) {
        ADD_FAILURE() << e->message;
        g_error_free(e);
        return r;
    }
    r.out = out;
    r.err = err;
    g_free(out);
    g_free(err);
    r.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    return r;
}

void CopyPatterns(const std::string &to) {
    GDir *d = g_dir_open(VESK_PATTERN_DIR, 0, nullptr);
    ASSERT_NE(d, nullptr) << VESK_PATTERN_DIR;
    int n = 0;
    while (const gchar *name = g_dir_read_name(d)) {
        std::string from = std::string(VESK_PATTERN_DIR) + "/" + name;
        WriteText(to + "/" + name, ReadText(from));
        ++n;
    }
    g_dir_close(d);
    ASSERT_GT(n, 0);
}

vesk_bulwark_entry Entry(uint32_t crc, uint32_t action, uint8_t sha_seed, const char *name,
                         uint32_t source = 0, int64_t expire = 0) {
    vesk_bulwark_entry e;
    memset(&e, 0, sizeof e);
    e.filter_crc = crc;
    e.source_type = source;
    e.action = action;
    e.expire_time = expire;
    for (int i = 0; i < VESK_BULWARK_SHA1_LEN; ++i)
        e.sha1[i] = (uint8_t)(sha_seed + i);
    g_strlcpy(e.rule_name, name, sizeof e.rule_name);
    return e;
}

// The command handler's writer: a native int32 count, then the entries whole.
void WriteList(const std::string &path, const std::vector<vesk_bulwark_entry> &entries) {
    int32_t count = (int32_t)entries.size();
    std::string bytes(reinterpret_cast<const char *>(&count), sizeof count);
    bytes.append(reinterpret_cast<const char *>(entries.data()),
                 entries.size() * sizeof(vesk_bulwark_entry));
    WriteText(path, bytes);
}

std::vector<uint8_t> LastList() {
    std::vector<uint8_t> b(ZRStandin_LastBulwarkList(nullptr, 0));
    ZRStandin_LastBulwarkList(b.data(), b.size());
    return b;
}

uint32_t U32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> v;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        v.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return v;
}

// The lines between "== name" and the next section header.
std::vector<std::string> SectionOf(const std::string &out, const std::string &name) {
    std::vector<std::string> got;
    bool in = false;
    for (const std::string &l : Lines(out)) {
        if (l.rfind("== ", 0) == 0) {
            in = l == "== " + name;
            continue;
        }
        if (in)
            got.push_back(l);
    }
    return got;
}

bool HasLine(const std::vector<std::string> &lines, const std::string &needle) {
    for (const std::string &l : lines)
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

TEST(EngineProbe, ShowsTheManagerTheEngineAndTheExclusionsOfAFolder) {
    TempDir dir;
    CopyPatterns(dir.Path());
    WriteText(dir.File("engines.xml"), "<?xml version=\"1.0\"?>\n<Engines>\n"
                                       "    <Engine soname=\"libombra.so\"/>\n"
                                       "    <Engine soname=\"libother.so\" version=\"7\"/>\n"
                                       "</Engines>\n");
    WriteList(dir.File(VESK_BULWARK_CDF_FILE),
              {Entry(0xa1b2c3d4, 3, 1, "first"), Entry(0x11223344, 4, 9, "SIXTEEN_CHARS_XY")});
    WriteList(dir.File(VESK_BULWARK_UDF_FILE), {Entry(0x55, 1, 7, "user", 2, 1700000000)});

    ProbeRun r = RunProbe({dir.Path(), "/tmp/a.txt", "/home/u/x"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    EXPECT_EQ(
        SectionOf(r.out, "pattern.info"),
        (std::vector<std::string>{"mxr$vpn.345", "qjblack.201", "qjwhite.302", "kwoptn.403"}));
    std::vector<std::string> xml = SectionOf(r.out, "engines.xml");
    EXPECT_TRUE(HasLine(xml, "soname=\"libombra.so\" version=\"")) << r.out;
    EXPECT_TRUE(HasLine(xml, "soname=\"libother.so\" version=\"7\"")) << r.out;

    std::vector<std::string> log = SectionOf(r.out, "engine manager");
    EXPECT_TRUE(HasLine(log, "[SCAN] SCORRA engine: ")) << r.out;
    EXPECT_TRUE(HasLine(log, "(1) mxr$vpn Ptn Ver = 12.345.67")) << r.out;
    EXPECT_TRUE(HasLine(log, "(3) black Ptn Ver = 0.201.00")) << r.out;
    // Both lists reached the engine.
    int loaded = 0;
    for (const std::string &l : log)
        loaded += l.find("ZRLoadBulwarkList() succeeded, rc=0") != std::string::npos;
    EXPECT_EQ(loaded, 2) << r.out;

    std::vector<std::string> journal = SectionOf(r.out, "setter journal");
    ASSERT_FALSE(journal.empty()) << r.out;
    EXPECT_TRUE(HasLine(journal, "ZRSetDecompressLayer")) << r.out;
    std::vector<std::string> dump = SectionOf(r.out, "clone settings");
    EXPECT_TRUE(HasLine(dump, "[ZRC]SCORRA Version : ")) << r.out;
    EXPECT_TRUE(HasLine(dump, "[ZRC]ActiveScan:       enabled.")) << r.out;

    std::vector<std::string> codes;
    for (const std::string &l : SectionOf(r.out, "exclusions"))
        if (l.rfind("log: ", 0) != 0)
            codes.push_back(l);
    EXPECT_EQ(codes,
              (std::vector<std::string>{"/tmp/a.txt: exclusion 0", "/home/u/x: exclusion 0"}));
}

TEST(EngineProbe, BadInputAndAnEmptyFolder) {
    TempDir dir;
    g_mkdir(dir.File("empty").c_str(), 0700);
    WriteText(dir.File("file"), "x");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out;
        const char *err;
    };
    const Case cases[] = {
        {{"-h"}, 0, "usage: sctrl_engine_probe WORKDIR [PATH...]", ""},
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
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        ProbeRun r = RunProbe(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

// Files in the command handler's layout: every entry reaches the engine block
// with its CRC, SHA-1, action and name in the engine's places.
TEST(BulwarkRoundTrip, CommandHandlerFilesLoadWithTheirEntries) {
    TempDir dir;
    ZRStandin_Reset();
    ZRHANDLE h = nullptr;
    ASSERT_EQ(ZRInit(0, "VEK", nullptr, &h), 0);
    struct Case {
        const char *file;
        int source;
        std::vector<vesk_bulwark_entry> entries;
    };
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
        ASSERT_EQ(got.size(), 12 + 48 * c.entries.size());
        EXPECT_EQ(U32(&got[0]), 12u);
        EXPECT_EQ(U32(&got[4]), c.entries.size());
        EXPECT_EQ(got[10] | got[11] << 8, c.source);
        for (size_t i = 0; i < c.entries.size(); ++i) {
            SCOPED_TRACE(i);
            const vesk_bulwark_entry &e = c.entries[i];
            const uint8_t *b = &got[12 + 48 * i];
            EXPECT_EQ(U32(b), e.filter_crc);
            EXPECT_EQ(memcmp(b + 4, e.sha1, VESK_BULWARK_SHA1_LEN), 0);
            EXPECT_EQ(U32(b + 24), e.action);
            EXPECT_EQ(memcmp(b + 28, e.rule_name, VESK_BULWARK_NAME_LEN), 0);
        }
    }
    ZRQuit(h);
}

} // namespace
