// The custom defence lists end to end: the host runs the command-handler
// stand-in, which writes "BulwarkListCDF.dat" and "BulwarkListUDF.dat" from
// its fixture; scan control's reader then loads those very files into the
// engine, and the engine probe builds its manager from that work folder.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../common/host_fixture.h"
#include "../common/test_support.h"
#include "am_engine_manager.h"
#include "vesk_cmdhandler.h"
#include "zr_standin.h"

namespace {

struct Rule {
    bool cdf;
    uint32_t crc, action, source;
    int64_t expire;
    const char *sha1; // 40 hex digits
    const char *name;
};

// Output and error together, as the checks read them.
ProgramRun Spawn(const std::vector<std::string> &args) {
    ProgramRun r = RunProgram(args);
    if (r.status < 0)
        ADD_FAILURE() << r.err;
    r.out = r.all();
    return r;
}

std::string FixtureText(const std::vector<Rule> &rules) {
    std::string text = "agent_version 1.2.3.4\nglobal thread_pool_mode 1\n";
    for (const Rule &r : rules) {
        char line[256];
        snprintf(line, sizeof line, "bulwark %s %x %u %s %s %u %lld\n", r.cdf ? "cdf" : "udf",
                 r.crc, r.action, r.sha1, r.name, r.source, (long long)r.expire);
        text += line;
    }
    return text;
}

std::vector<uint8_t> Sha1(const char *hex) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < strlen(hex); i += 2)
        b.push_back(
            (uint8_t)(g_ascii_xdigit_value(hex[i]) << 4 | g_ascii_xdigit_value(hex[i + 1])));
    return b;
}

uint32_t U32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

class BulwarkHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_tree.Make(PROBE_DIR);
        m_work = m_tree.Work();
        m_tree.EncryptMapping("<m><p platform=\"1\"><f name=\"CORE\">"
                              "<x name=\"libvesk_dispatcher.so\" id=\"0x119000\"/>"
                              "<x name=\"libcmdhandler_standin.so\" id=\"0x132000\"/>"
                              "</f></p></m>");
    }

    // Runs the host on a script with the stand-in's fixture in the work folder.
    void RunHost(const std::vector<Rule> &rules, const std::string &script) {
        WriteText(m_work + "/cmdhandler.cfg", FixtureText(rules));
        ProgramRun r = m_tree.RunScript(script);
        r.out = r.all();
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_EQ(r.out.find("refused"), std::string::npos) << r.out;
    }

    // Loads one list the host wrote and compares the engine block with the
    // fixture's rules of that kind.
    void ExpectLoaded(bool cdf, const std::vector<Rule> &rules) {
        SCOPED_TRACE(cdf ? "CDF" : "UDF");
        std::vector<const Rule *> want;
        for (const Rule &r : rules)
            if (r.cdf == cdf)
                want.push_back(&r);
        ZRStandin_Reset();
        ZRHANDLE h = nullptr;
        ASSERT_EQ(ZRInit(0, "VEK", nullptr, &h), 0);
        std::string path = m_work + "/" + (cdf ? VESK_BULWARK_CDF_FILE : VESK_BULWARK_UDF_FILE);
        // No rules of a kind: the writer leaves no file, which the reader
        // takes as an empty configuration.
        EXPECT_EQ(access(path.c_str(), F_OK) == 0, !want.empty()) << path;
        EXPECT_EQ(load_bulwark_list(h, path.c_str(), cdf ? SCTRL_BULWARK_CDF : SCTRL_BULWARK_UDF),
                  0);
        if (want.empty()) {
            ZRQuit(h);
            return;
        }
        std::vector<uint8_t> got(ZRStandin_LastBulwarkList(nullptr, 0));
        ZRStandin_LastBulwarkList(got.data(), got.size());
        ZRQuit(h);
        ASSERT_EQ(got.size(), 12 + 48 * want.size());
        EXPECT_EQ(U32(&got[4]), want.size());
        EXPECT_EQ(got[10] | got[11] << 8, cdf ? SCTRL_BULWARK_CDF : SCTRL_BULWARK_UDF);
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(want[i]->name);
            const uint8_t *b = &got[12 + 48 * i];
            EXPECT_EQ(U32(b), want[i]->crc);
            EXPECT_EQ(std::vector<uint8_t>(b + 4, b + 24), Sha1(want[i]->sha1));
            EXPECT_EQ(U32(b + 24), want[i]->action);
            // The name and its NUL padding, all 17 bytes.
            char name[VESK_BULWARK_NAME_LEN] = {0};
            memcpy(name, want[i]->name, strlen(want[i]->name));
            EXPECT_EQ(memcmp(b + 28, name, sizeof name), 0);
        }
    }

    HostTree m_tree;
    std::string m_work;
};

const char kShaA[] = "a94a8fe5ccb19ba61c4c0873d391e987982fbbd3";
const char kShaB[] = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";
const char kShaC[] = "00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff";

const std::vector<Rule> kFirst = {
    {true, 0x1a2b3c4d, 2, 0, 0, kShaA, "rule-a"},
    {false, 0xabcdef, 4, 7, 1893456000, kShaB, "user-rule"},
    {true, 0xffffffff, 3, 1, -1, kShaB, "sixteen-chars-16"},
    {true, 0, 0, 0, 0, kShaC, "z"},
};

// The host's stand-in writes the lists of its fixture; both load with every
// entry in the engine's places.
TEST_F(BulwarkHostTest, ListsTheHostWroteLoadWithTheFixtureEntries) {
    RunHost(kFirst, "send 132000:132105 sync\n");
    ExpectLoaded(true, kFirst);
    ExpectLoaded(false, kFirst);
}

// A fixture swapped while the host runs rewrites both lists: the reader sees
// only the new entries, and the list of a kind the new fixture lacks is gone.
TEST_F(BulwarkHostTest, ASwappedFixtureReplacesTheLists) {
    const std::vector<Rule> second = {{true, 0x42, 1, 0, 0, kShaC, "only-one"}};
    WriteText(m_work + "/second.cfg", FixtureText(second));
    RunHost(kFirst, "send 132000:132104 sync text=second.cfg\n");
    ExpectLoaded(true, second);
    ExpectLoaded(false, second);
}

// The engine probe on the host's work folder: the manager loads both lists
// with the fixture's counts.
TEST_F(BulwarkHostTest, EngineProbeLoadsTheHostsLists) {
    RunHost(kFirst, "send 132000:132105 sync\n");
    ASSERT_TRUE(CopyPatternFiles(VESK_PATTERN_DIR, m_work)) << VESK_PATTERN_DIR;
    ProgramRun r = Spawn({VESK_ENGINE_PROBE, m_work});
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char *line :
         {"Total CDF entries is 3", "Total UDF entries is 1", "ZRLoadBulwarkList() succeeded"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find("ZRLoadBulwarkList() failed"), std::string::npos) << r.out;
}

} // namespace
