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

#include "host_fixture.h"
#include "test_support.h"

namespace {

class ScanctrlHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_tree.Make(PROBE_DIR);
        m_root = m_tree.Root();
        m_work = m_tree.Work();
        ASSERT_TRUE(CopyPatternFiles(VESK_PATTERN_DIR, m_work));
        WriteText(m_work + "/cmdhandler.cfg", ReadText(CMDHANDLER_FIXTURE));
        WriteText(m_work + "/engines.xml", ReadText(ENGINES_FIXTURE));
    }

    // The mapping, plain XML encrypted with the host's own tool.
    void Mapping(const std::string &modules) {
        m_tree.EncryptMapping(HostTree::CoreMapping(modules));
    }

    void ArgFile(const std::string &args) {
        m_argfile = m_root + "/module_args.ini";
        WriteText(m_argfile, m_root + "/opt/kv_agent/lib/libvesk_scanctrl.so=" + args + "\n");
        ASSERT_EQ(chmod(m_argfile.c_str(), 0644), 0);
    }

    void Run(const std::string &script) {
        std::vector<std::string> more = {"--log-mask", "255", "--script", script};
        if (!m_argfile.empty()) {
            more.push_back("--argfile");
            more.push_back(m_argfile);
        }
        ProgramRun r = SpawnProgram(m_tree.HostArgs(more));
        m_out = r.all();
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.status, 0) << m_out;
        m_log = ReadText(m_work + "/kv_am.log");
    }

    std::vector<std::string> RtscanReceived() {
        std::vector<std::string> out;
        for (const std::string &l :
             LinesHolding(ReadText(m_work + "/probe-00319000.trace"), "receive"))
            out.push_back(l.substr(l.find("type=") + 5, 10));
        return out;
    }

    static std::string Mod(const char *name, const char *id, const char *args = "") {
        return HostTree::Module(name, id, args);
    }

    std::string Modules() {
        return Mod("libvesk_dispatcher.so", "0x119000", "role=dispatcher") +
               Mod("libcmdhandler_standin.so", "0x132000", "fixture=cmdhandler.cfg") +
               Mod("libprobe_rtscan.so", "0x319000") + Mod("libvesk_scanctrl.so", "0x47d000");
    }

    HostTree m_tree;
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
    std::vector<std::string> subs = LinesHolding(m_out, "module=0x0047d000");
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
    EXPECT_EQ(LinesHolding(m_log, "-->scanctrl_restart_sctrl()").size(), 2u);
    EXPECT_EQ(LinesHolding(m_log, "sctrl_manager_clean() - Cleaning objects: ").size(), 2u);
    // One purge for the first object, one once the pattern update's old
    // object was gone, then the unloading notice at stop.
    EXPECT_EQ(RtscanReceived(),
              (std::vector<std::string>{"0x00319003", "0x00319003", "0x0ffffc08"}));
    EXPECT_NE(ReadText(m_work + "/pattern.info").find("mxr$vpn."), std::string::npos);
    EXPECT_NE(ReadText(m_work + "/engines.xml").find("soname=\"libombra.so\" version=\"23."),
              std::string::npos);
    // An idle stop: the first pass cleans, one wait of a second follows.
    EXPECT_EQ(LinesHolding(m_log, "SCTRL module stop pending...").size(), 1u);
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
    EXPECT_EQ(LinesHolding(m_log, "*** scanctrl_so_loaded() ***").size(), 2u);
    EXPECT_EQ(LinesHolding(m_log, "*** scanctrl_so_unloading() ***").size(), 2u);
    // The replay after it is applied, not refused as during a stop: a new
    // first engine object.
    EXPECT_EQ(LinesHolding(m_log, "Receiving shutdown").size(), 0u);
    EXPECT_EQ(LinesHolding(m_log, "-->scanctrl_restart_sctrl()").size(), 2u);
}

} // namespace
