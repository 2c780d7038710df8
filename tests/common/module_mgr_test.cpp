// Module manager in-process, over the real probe libraries: argument
// parsing, delivery to unknown and stopped modules, a second Init, repeated
// start, in-process destinations.
#include "module_mgr.h"

#include <atomic>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "vesk_delivery.h"

namespace {

// Runs the real manager through its life cycle and checks what callers can see of it. Each test
// that needs modules describes them first, then calls InitAllModules and StartAllModules for CORE,
// while AV modules wait for ReactToActiveFeatures. Results are read from three places: return
// values, captured log lines, and files, namely the state dump and the trace that each probe
// writes.
TEST_F(ModuleMgrTest, ArgumentParsing) {
    // The pieces add up to 2 + 507 + 7 + 84 = 600 characters. The pair for k ends at 509 and must
    // survive whole, while late begins just after it and must be lost, so long text is cut rather
    // than refused.
    const std::string long600 = "k=" + std::string(507, 'v') + ",late=1" + std::string(84, 'x');
    ASSERT_EQ(long600.size(), 600u);
    // A piece without '=' ends the parsing, so c=3 is lost along with b. Empty pieces and extra
    // '=' signs are skipped, a second '=' ends the value, and a repeated key keeps its last value.
    const struct {
        const char *name;
        std::string args;
        std::vector<std::pair<std::string, std::string>> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"liba.so", "a=1,b,c=3", {{"a", "1"}}, {"b", "c"}},
        {"libb.so", "a=1,,c=3", {{"a", "1"}, {"c", "3"}}, {}},
        {"libc.so", "a=1=2", {{"a", "1"}}, {}},
        {"libd.so", "=a=1", {{"a", "1"}}, {""}},
        {"libe.so", "a==1,b=2", {{"a", "1"}, {"b", "2"}}, {}},
        {"libf.so", "a=1,a=2", {{"a", "2"}}, {}},
        {"libg.so", long600, {{"k", std::string(507, 'v')}}, {"late"}},
    };
    std::string core;
    // Counting up gives each case its own module id, 0x700000 to 0x700006.
    uint32_t id = 0x700000;
    for (const auto &c : cases) {
        char idText[16];
        snprintf(idText, sizeof idText, "0x%x", id++);
        core += Module(c.name, idText, c.args);
    }
    Describe(core);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_lib + c.name;
        for (const auto &kv : c.present) {
            std::string value = "untouched";
            EXPECT_TRUE(Mm()->GetConfigIni(path, kv.first, value)) << kv.first;
            EXPECT_EQ(value, kv.second);
        }
        for (const std::string &key : c.absent) {
            // The marker shows that a failed lookup leaves the caller's string as it was.
            std::string value = "untouched";
            EXPECT_FALSE(Mm()->GetConfigIni(path, key, value)) << key;
            EXPECT_EQ(value, "untouched");
        }
    }
    std::string value;
    EXPECT_FALSE(Mm()->GetConfigIni(m_lib + "nosuch.so", "a", value));
}

TEST_F(ModuleMgrTest, DeliveryToUnknownAndStoppedModules) {
    Describe(Module("libprobe_dispatcher.so", "0x119000"),
             Module("libprobe_scanctrl.so", "0x47d000", "answer=7"));
    ASSERT_TRUE(Mm()->InitAllModules());
    ASSERT_TRUE(Mm()->StartAllModules());

    LogCapture log;
    vesk_event ev = {};
    // No module is described under this id, which must give -1; the described but unloaded one
    // further down gives 0 instead.
    ev.dst_id = 0x600400;
    void *result = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(Mm()->HandleEvent(&ev, &result, &size), -1);
    EXPECT_EQ(result, nullptr);
    EXPECT_TRUE(log.Has("Event to module ID 0x00600400 is not found, skipped")) << log.All();

    // Described, not loaded: nothing reaches it, nothing is said.
    ev.dst_id = 0x47d000;
    EXPECT_EQ(Mm()->HandleEvent(&ev, &result, &size), 0);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(ReadText("probe-0047d000.trace"), "<missing>");

    std::vector<std::string> av{"AV"};
    // Starting all modules left AV unloaded; naming the feature here loads and starts its probe,
    // which answers with the 7 from its args.
    ASSERT_TRUE(Mm()->ReactToActiveFeatures(av));
    int32_t answer = 0;
    EXPECT_TRUE(SendSync(0x47d000, 0x47d001, &answer));
    EXPECT_EQ(answer, 7);

    // Stopped but still loaded: the flag alone keeps deliveries out.
    Mm()->StopAllModules();
    EXPECT_FALSE(SendSync(0x47d000, 0x47d002));
    EXPECT_EQ(ReadText("probe-0047d000.trace").find("0x0047d002"), std::string::npos);
    EXPECT_EQ(ReadText(ModuleMgr::ModuleDumpFile),
              "[STOPPED] MID=0x00119000\n[STOPPED] MID=0x0047d000\n");
}

TEST_F(ModuleMgrTest, SecondStartAllIsRefusedAndKeepsTheDump) {
    Describe(Module("libprobe_dispatcher.so", "0x119000"));
    ASSERT_TRUE(Mm()->InitAllModules());
    ASSERT_TRUE(Mm()->StartAllModules());
    ASSERT_EQ(ReadText(ModuleMgr::ModuleDumpFile), "[STARTED] MID=0x00119000\n");
    // A second start would write the same text again, so the marker is what makes a rewrite
    // visible.
    WriteText(ModuleMgr::ModuleDumpFile, "marker\n");
    EXPECT_FALSE(Mm()->StartAllModules());
    EXPECT_EQ(ReadText(ModuleMgr::ModuleDumpFile), "marker\n");
    EXPECT_TRUE(Mm()->ActiveModulesReady());
    EXPECT_TRUE(Mm()->IsModuleStarted(0x119000));
    // Ids are matched exactly, so a neighbouring number is not taken for the module.
    EXPECT_FALSE(Mm()->IsModuleStarted(0x119001));
}

TEST_F(ModuleMgrTest, StopWithNothingStartedStillDisablesHookAndDumps) {
    Describe(Module("libprobe_dispatcher.so", "0x119000"));
    LogCapture log;
    // Nothing was loaded, yet the hook event still goes out and the dump is still written with the
    // module as stopped.
    Mm()->StopAllModules();
    EXPECT_TRUE(log.Has("Send disable hook event successfully")) << log.All();
    EXPECT_FALSE(log.Has("Event to module ID 0x00119000")) << log.All();
    EXPECT_EQ(ReadText(ModuleMgr::ModuleDumpFile), "[STOPPED] MID=0x00119000\n");
    EXPECT_FALSE(Mm()->ActiveModulesReady());
    EXPECT_TRUE(log.Has("[MODULE] module " + m_lib + "libprobe_dispatcher.so not ready"))
        << log.All();
}

// A second Init must not drop loaded modules on the floor: they are closed
// (destroy traced) and can be loaded again from the new description.
TEST_F(ModuleMgrTest, SecondInitClosesLoadedModules) {
    Describe(Module("libprobe_dispatcher.so", "0x119000", "gen=1"));
    ASSERT_TRUE(Mm()->InitAllModules());
    ASSERT_TRUE(Mm()->StartAllModules());
    // The new text is appended to the old, giving gen=1,gen=2. The running instance keeps what it
    // got at its own init, so the change shows in the trace after the reload.
    FeatureMgr::GetInstance()->UpdateModuleArgs(m_lib + "libprobe_dispatcher.so", "gen=2");
    // Init itself takes the old instance through notify_stop, stop and destroy, in that order,
    // before the new description counts.
    ASSERT_TRUE(Mm()->Init());
    EXPECT_FALSE(Mm()->IsModuleStarted(0x119000));
    ASSERT_TRUE(Mm()->InitAllModules());
    ASSERT_TRUE(Mm()->StartAllModules());
    EXPECT_EQ(ReadText("probe-00119000.trace"), "0x00119000 init args=gen=1\n"
                                                "0x00119000 start\n"
                                                "0x00119000 notify_stop\n"
                                                "0x00119000 stop\n"
                                                "0x00119000 destroy\n"
                                                "0x00119000 init args=gen=1,gen=2\n"
                                                "0x00119000 start\n");
}

// A module that fails to load does not stop the others of the feature.
TEST_F(ModuleMgrTest, FeaturePassGoesOnPastAFailingModule) {
    // One AV module fails at init, the next at start, and the last is sound, so reaching it proves
    // that both failures were passed over.
    Describe(Module("libprobe_dispatcher.so", "0x119000"),
             Module("libprobe_initfail.so", "0x400500") +
                 Module("libprobe_startfail.so", "0x400600") +
                 Module("libprobe_scanctrl.so", "0x47d000"));
    ASSERT_TRUE(Mm()->InitAllModules());
    ASSERT_TRUE(Mm()->StartAllModules());
    std::vector<std::string> av{"AV"};
    LogCapture log;
    EXPECT_TRUE(Mm()->ReactToActiveFeatures(av));
    EXPECT_FALSE(Mm()->IsModuleStarted(0x400500));
    EXPECT_FALSE(Mm()->IsModuleStarted(0x400600));
    EXPECT_TRUE(Mm()->IsModuleStarted(0x47d000));
    EXPECT_TRUE(log.Has("[MODULE] Load module " + m_lib + "libprobe_initfail.so failed"))
        << log.All();
    EXPECT_TRUE(log.Has("[MODULE] Start module " + m_lib + "libprobe_startfail.so failed"))
        << log.All();
    // This line names the modules that were meant to run, the failing ones included; the dump
    // below tells which of them really did.
    EXPECT_TRUE(log.Has("Enable modules: 0x00119000 0x00400500 0x00400600 0x0047d000 "))
        << log.All();
    EXPECT_TRUE(log.Has("Active features: AV CORE TEST ")) << log.All();
    EXPECT_EQ(ReadText(ModuleMgr::ModuleDumpFile),
              "[STARTED] MID=0x00119000\n[STOPPED] MID=0x00400500\n"
              "[STOPPED] MID=0x00400600\n[STARTED] MID=0x0047d000\n");
    // Loaded but not started: the next pass releases it and tries again.
    EXPECT_TRUE(Mm()->ReactToActiveFeatures(av));
    // The second pass destroys the instance left from the first before a new init. No stop is
    // traced, since its start had failed.
    std::string trace = ReadText("probe-00400600.trace");
    EXPECT_EQ(trace, "0x00400600 init args=\n0x00400600 start\n0x00400600 destroy\n"
                     "0x00400600 init args=\n0x00400600 start\n");
}

TEST_F(ModuleMgrTest, InProcessDestinationGoesThroughTheManager) {
    // Static, so that the lambda can use it without a capture and still convert to a plain
    // function pointer.
    static std::atomic<int> received{0};
    auto receive = [](void *, vesk_event *, void **, uint64_t *) -> int {
        received.fetch_add(1);
        return 0;
    };
    ASSERT_EQ(vesk_delivery_register(0x210000, receive, nullptr), 0);
    // An id already taken is refused, and so is a null receiver.
    EXPECT_EQ(vesk_delivery_register(0x210000, receive, nullptr), -1);
    EXPECT_EQ(vesk_delivery_register(0x210001, nullptr, nullptr), -1);
    // The receiver leaves no result, so the return value says nothing here and the counter is the
    // proof of delivery.
    SendSync(0x210000, 0x210001);
    EXPECT_EQ(received.load(), 1);
    EXPECT_TRUE(Mm()->IsModuleStarted(0x210000));
}

} // namespace
