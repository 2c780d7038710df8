// Real-time scan under the real host: kv_am loads the dispatcher, scan
// control's probe, the hook and real-time-scan stand-ins and
// libvesk_amscan.so from an encrypted mapping, and drives them with its
// script commands.
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "test_support.h"

namespace {

class AmscanHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_tree.Make(PROBE_DIR);
        m_work = m_tree.Work();
        m_tree.EncryptMapping(HostTree::CoreMapping(
            HostTree::Module("libvesk_dispatcher.so", "0x119000") +
            HostTree::Module("libprobe_scanctrl.so", "0x47d000", "verdict=1") +
            HostTree::Module("libvesk_hook_standin.so", "0x332000") +
            HostTree::Module("libvesk_rtscan_standin.so", "0x319000") +
            HostTree::Module("libvesk_amscan.so", "0x500400")));
        ASSERT_EQ(mkdir((m_work + "/sample").c_str(), 0755), 0);
        WriteText(m_work + "/sample/a.txt", "a\n");
        WriteText(m_work + "/sample/b.txt", "b\n");
    }

    int Run(const std::string &script, const std::vector<std::string> &more = {}) {
        ProgramRun r = m_tree.RunScript(script, more);
        m_out = r.all();
        return r.status;
    }

    std::string Trace(const char *id) {
        const std::string f = m_work + "/probe-" + id + ".trace";
        return g_file_test(f.c_str(), G_FILE_TEST_EXISTS) ? ReadText(f) : std::string();
    }

    HostTree m_tree;
    std::string m_work, m_out;
};

TEST_F(AmscanHostTest, HookCommandsAndAPurgeOnPatternUpdate) {
    for (bool kvva : {false, true}) {
        SCOPED_TRACE(kvva ? "--kvva" : "agent");
        for (const char *t : {"00332000", "0047d000"})
            unlink((m_work + "/probe-" + t + ".trace").c_str());
        const std::string dir = m_work + "/sample";
        ASSERT_EQ(Run("send 332000:11908d sync text=" + dir + "\nsend 500400:11900f sync\nstop\n",
                      kvva ? std::vector<std::string>{"--kvva"} : std::vector<std::string>{}),
                  0)
            << m_out;
        // Unconfigured, the module has not subscribed the file events yet:
        // the dispatcher hands them to nobody and nothing is scanned.
        EXPECT_NE(m_out.find("hook: " + dir + "/a.txt status=0"), std::string::npos) << m_out;
        EXPECT_NE(m_out.find("hook: " + dir + "/b.txt status=0"), std::string::npos) << m_out;
        EXPECT_EQ(Trace("0047d000").find(" scan path="), std::string::npos);
        // The pattern update flushed the cache and purged the kernel's once.
        const std::string hook = Trace("00332000");
        EXPECT_NE(hook.find("purge count=1"), std::string::npos) << hook;
        EXPECT_EQ(hook.find("purge count=2"), std::string::npos) << hook;
    }
}

} // namespace
