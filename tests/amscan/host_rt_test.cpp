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

#include "test_support.h"

namespace {

class AmscanHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_root = m_dir.Path();
        ASSERT_EQ(g_mkdir_with_parents((m_root + "/opt/kv_agent").c_str(), 0755), 0);
        ASSERT_EQ(g_mkdir_with_parents((m_root + "/var/opt/kv_agent/am").c_str(), 0755), 0);
        ASSERT_EQ(symlink(PROBE_DIR, (m_root + "/opt/kv_agent/lib").c_str()), 0);
        WriteText(m_root + "/var/opt/kv_agent/am/kv_am.shm", std::string(164, '\0'));
        ASSERT_EQ(chmod((m_root + "/var/opt/kv_agent/am/kv_am.shm").c_str(), 0600), 0);
        m_work = m_root + "/work";
        ASSERT_EQ(mkdir(m_work.c_str(), 0755), 0);
        const std::string plain = m_root + "/mapping.xml";
        WriteText(plain,
                  "<FeatureSetMapping><Product platform=\"1\"><Feature name=\"CORE\">"
                  "<Module name=\"libvesk_dispatcher.so\" id=\"0x119000\"/>"
                  "<Module name=\"libprobe_scanctrl.so\" id=\"0x47d000\" args=\"verdict=1\"/>"
                  "<Module name=\"libvesk_hook_standin.so\" id=\"0x332000\"/>"
                  "<Module name=\"libvesk_rtscan_standin.so\" id=\"0x319000\"/>"
                  "<Module name=\"libvesk_amscan.so\" id=\"0x500400\"/>"
                  "</Feature></Product></FeatureSetMapping>");
        const std::string mapping = m_work + "/feature_set_mapping.cfg";
        ASSERT_EQ(Spawn({KV_AM_BIN, "--key", TEST_KEY, "--encrypt", plain, "--encrypt", mapping}),
                  0);
        ASSERT_EQ(chmod(mapping.c_str(), 0600), 0);
        ASSERT_EQ(mkdir((m_work + "/sample").c_str(), 0755), 0);
        WriteText(m_work + "/sample/a.txt", "a\n");
        WriteText(m_work + "/sample/b.txt", "b\n");
    }

    int Spawn(const std::vector<std::string> &args) {
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        gchar *o = nullptr, *e = nullptr;
        int status = -1;
        GError *err = nullptr;
        if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &o, &e,
                          &status, &err)) {
            ADD_FAILURE() << err->message;
            g_error_free(err);
            return -1;
        }
        m_out = std::string(o) + e;
        g_free(o);
        g_free(e);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    int Run(const std::string &script, const std::vector<std::string> &more = {}) {
        const std::string file = m_root + "/script";
        WriteText(file, script);
        std::vector<std::string> args = {KV_AM_BIN, "--root", m_root,     "--workdir", m_work,
                                         "--key",   TEST_KEY, "--script", file};
        args.insert(args.end(), more.begin(), more.end());
        return Spawn(args);
    }

    std::string Trace(const char *id) {
        const std::string f = m_work + "/probe-" + id + ".trace";
        return g_file_test(f.c_str(), G_FILE_TEST_EXISTS) ? ReadText(f) : std::string();
    }

    TempDir m_dir;
    std::string m_root, m_work, m_out;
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
