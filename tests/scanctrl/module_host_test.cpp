// The main job end to end through the real host: kv_am loads the dispatcher
// and command-handler stand-ins, the real-time-scan probe and the real
// libvesk_scanctrl.so from an encrypted mapping in a temporary install root,
// with scan control's arguments from the argument file, and runs the main
// job's script. The test reads the output, the log and the probe's trace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::vector<std::string> Lines(const std::string &text, const std::string &holding) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        if (line.find(holding) != std::string::npos)
            out.push_back(line);
        pos = nl + 1;
    }
    return out;
}

class ScanctrlHostTest : public ::testing::Test {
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
        std::string cmd = std::string("cp -R '") + VESK_PATTERN_DIR + "/.' '" + m_work + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        WriteText(m_work + "/cmdhandler.cfg", ReadText(CMDHANDLER_FIXTURE));
        WriteText(m_work + "/engines.xml", ReadText(ENGINES_FIXTURE));
    }

    // The mapping, plain XML encrypted with the host's own tool.
    void Mapping(const std::string &modules) {
        std::string plain = m_root + "/mapping.xml";
        WriteText(plain, "<FeatureSetMapping><Product platform=\"1\"><Feature name=\"CORE\">" +
                             modules + "</Feature></Product></FeatureSetMapping>\n");
        std::string out;
        int status = -1;
        ASSERT_TRUE(Spawn({KV_AM_BIN, "--key", TEST_KEY, "--encrypt", plain, "--encrypt",
                           m_work + "/feature_set_mapping.cfg"},
                          &out, &status));
        ASSERT_EQ(status, 0) << out;
        ASSERT_EQ(chmod((m_work + "/feature_set_mapping.cfg").c_str(), 0600), 0);
    }

    void ArgFile(const std::string &args) {
        m_argfile = m_root + "/module_args.ini";
        WriteText(m_argfile, m_root + "/opt/kv_agent/lib/libvesk_scanctrl.so=" + args + "\n");
        ASSERT_EQ(chmod(m_argfile.c_str(), 0644), 0);
    }

    bool Spawn(const std::vector<std::string> &args, std::string *out, int *status) {
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        gchar *o = nullptr, *e = nullptr;
        GError *err = nullptr;
        bool ok = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &o,
                               &e, status, &err);
        if (!ok) {
            ADD_FAILURE() << err->message;
            g_error_free(err);
            return false;
        }
        *out = std::string(o) + e;
        g_free(o);
        g_free(e);
        return true;
    }

    void Run(const std::string &script) {
        std::vector<std::string> args = {KV_AM_BIN, "--root",   m_root,   "--workdir",
                                         m_work,    "--key",    TEST_KEY, "--log-mask",
                                         "255",     "--script", script};
        if (!m_argfile.empty()) {
            args.push_back("--argfile");
            args.push_back(m_argfile);
        }
        int status = -1;
        ASSERT_TRUE(Spawn(args, &m_out, &status));
        EXPECT_EQ(status, 0) << m_out;
        m_log = ReadText(m_work + "/kv_am.log");
    }

    std::vector<std::string> RtscanReceived() {
        std::vector<std::string> out;
        for (const std::string &l : Lines(ReadText(m_work + "/probe-00319000.trace"), "receive"))
            out.push_back(l.substr(l.find("type=") + 5, 10));
        return out;
    }

    static std::string Mod(const char *name, const char *id, const char *args = nullptr) {
        return std::string("<Module name=\"") + name + "\" id=\"" + id + "\"" +
               (args != nullptr ? std::string(" args=\"") + args + "\"" : "") + "/>";
    }

    std::string Modules() {
        return Mod("libvesk_dispatcher.so", "0x119000", "role=dispatcher") +
               Mod("libcmdhandler_standin.so", "0x132000", "fixture=cmdhandler.cfg") +
               Mod("libprobe_rtscan.so", "0x319000") + Mod("libvesk_scanctrl.so", "0x47d000");
    }

    TempDir m_dir;
    std::string m_root, m_work, m_argfile, m_out, m_log;
};

TEST_F(ScanctrlHostTest, MainJobScenario) {
    Mapping(Modules());
    ArgFile("max_objs=4,virus_info_count=16,tessel_ipresolve_mode=9");
    Run(MAIN_JOB_SCRIPT);
    // The arguments from the argument file, bounds applied.
    EXPECT_NE(m_log.find("| virus_info_count=16 |"), std::string::npos);
    EXPECT_NE(m_log.find("| tessel_ipresolve_mode=0 |"), std::string::npos);
    // Six subscriptions, all with priority 2, mode 0 and flag 0.
    std::vector<std::string> subs = Lines(m_out, "module=0x0047d000");
    ASSERT_EQ(subs.size(), 6u) << m_out;
    for (const std::string &l : subs)
        EXPECT_NE(l.find("priority=2 mode=0 flag=0"), std::string::npos) << l;
    // The announcement, the replay, and the first engine object made in it.
    EXPECT_NE(m_log.find("scanctrl - scanctrl_loaded() ok"), std::string::npos);
    EXPECT_NE(m_out.find("counts loaded=1 state_ready=1 replays=1 globals=1 machines=2"),
              std::string::npos)
        << m_out;
    EXPECT_NE(m_out.find("counts loaded=1 state_ready=2 replays=2 globals=2 machines=4"),
              std::string::npos)
        << m_out;
    EXPECT_EQ(Lines(m_log, "-->scanctrl_restart_sctrl()").size(), 2u);
    EXPECT_EQ(Lines(m_log, "sctrl_manager_clean() - Cleaning objects: ").size(), 2u);
    // One purge for the first object, one once the pattern update's old
    // object was gone, then the unloading notice at stop.
    EXPECT_EQ(RtscanReceived(),
              (std::vector<std::string>{"0x00319003", "0x00319003", "0x0ffffc08"}));
    EXPECT_NE(ReadText(m_work + "/pattern.info").find("mxr$vpn."), std::string::npos);
    EXPECT_NE(ReadText(m_work + "/engines.xml").find("soname=\"libombra.so\" version=\"23."),
              std::string::npos);
    // An idle stop: the first pass cleans, one wait of a second follows.
    EXPECT_EQ(Lines(m_log, "SCTRL module stop pending...").size(), 1u);
    EXPECT_EQ(ReadText(m_work + "/modules.dmp").find("[STOPPED] MID=0x0047d000"),
              ReadText(m_work + "/modules.dmp").rfind("[STOPPED] MID=0x0047d000"));
    EXPECT_NE(m_out.find("[STARTED] MID=0x0047d000"), std::string::npos);
    EXPECT_EQ(m_out.find("bad command"), std::string::npos) << m_out;
}

TEST_F(ScanctrlHostTest, ReloadThroughTheHostStartsAFreshModule) {
    Mapping(Modules());
    std::string script = m_root + "/reload.script";
    WriteText(script, "send 132000:132106 sync text=1\n"
                      "reload 47d000\n"
                      "send 132000:132103 sync\n"
                      "send 132000:132106 sync text=2\n"
                      "stop\n");
    Run(script);
    EXPECT_NE(m_out.find("reload 0x0047d000 ok"), std::string::npos) << m_out;
    // Loaded and unloaded twice: the reload really unmapped the library.
    EXPECT_EQ(Lines(m_log, "*** scanctrl_so_loaded() ***").size(), 2u);
    EXPECT_EQ(Lines(m_log, "*** scanctrl_so_unloading() ***").size(), 2u);
    // The replay after it is applied, not refused as during a stop: a new
    // first engine object.
    EXPECT_EQ(Lines(m_log, "Receiving shutdown").size(), 0u);
    EXPECT_EQ(Lines(m_log, "-->scanctrl_restart_sctrl()").size(), 2u);
}

} // namespace
