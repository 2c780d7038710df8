// Process-wide settings from the global configuration, and the cloud module
// bound by name or missing (this test links the no-library build).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "../common/test_support.h"
#include "am_engine_settings.h"
#include "sctrl_args.h"
#include "tessel_ops.h"
#include "vesk_tunables.h"

namespace {

// Gives each test a new global configuration and puts the process-wide settings back afterwards,
// since a value left by one test would otherwise change the next one's result.
class GlobalSettings : public ::testing::Test {
  protected:
    void SetUp() override { m_g = vesk_event_new_global_config(0); }
    void TearDown() override {
        vesk_event_free_global_config(m_g);
        vesk_running_on_kvva = 0;
        // For both arguments -1 stands for "not given"; any other value used in the tables takes
        // precedence over the configuration.
        sctrl_scorrax_enable = -1;
        sctrl_hypersensitive_mode_enabled = -1;
        sctrl_suspicious_trigger_type = 0;
        scorrax_scan_config.store(1);
        white_parent_process = 1;
        final_hypersensitive_mode_enabled = 1;
        final_suspicious_trigger_type = 0;
    }
    vesk_global_config *m_g = nullptr;
};

// Without an argument, scan and assessment both on give 3, scan alone gives 1, and scan off gives
// 0 whatever the assessment says. An argument of 2 is used as it is and 7 ends as 3. The kvva row
// forces 0. A change is reported only in rows that follow the configuration: old 1 to 3 is true,
// but an argument moving 0 to 2 is false.
TEST_F(GlobalSettings, ScorraxModeFollowsTheArgumentOrTheGlobalConfiguration) {
    struct Case {
        int kvva, argument, scan, assess, old_mode;
        int mode;
        bool changed;
    };
    const Case cases[] = {
        {0, -1, 1, 1, 1, 3, true},  {0, -1, 1, 0, 1, 1, false}, {0, -1, 0, 1, 1, 0, true},
        {0, -1, 0, 0, 0, 0, false}, {0, 2, 1, 1, 0, 2, false},  {0, 7, 0, 0, 0, 3, false},
        {1, -1, 1, 1, 1, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.kvva << " " << c.argument << " " << c.scan << " " << c.assess);
        vesk_running_on_kvva = c.kvva;
        sctrl_scorrax_enable = c.argument;
        m_g->scorrax_scan_enabled = c.scan;
        m_g->scorrax_assessment_mode = c.assess;
        // Neither 0 nor the default 1, so the check below shows that the configured number is
        // copied, or forced to 0 under kvva.
        m_g->white_parent_process_enabled = 5;
        // The mode in force beforehand, against which the return value is judged.
        scorrax_scan_config.store(c.old_mode);
        EXPECT_EQ(on_scorrax_config_change(m_g), c.changed);
        EXPECT_EQ(scorrax_scan_config.load(), c.mode);
        EXPECT_EQ(white_parent_process, c.kvva ? 0 : 5);
    }
}

// A non-zero trigger argument beats the configured trigger, so 9 wins over 4, and 0 falls back to
// 4. The return value follows the mode alone: the third row moves the trigger from 4, left by the
// second, to 9 and still expects false. Under kvva both values become 0 and no change is reported.
TEST_F(GlobalSettings, SuspiciousEventValues) {
    struct Case {
        int kvva, argument, in_force;
        uint32_t trigger_argument, trigger_global;
        int mode;
        uint32_t trigger;
        bool changed;
    };
    const Case cases[] = {
        {0, -1, 1, 0, 4, 1, 4, false}, {0, 0, 1, 0, 4, 0, 4, true},  {0, 0, 0, 9, 4, 0, 9, false},
        {0, 1, 0, 0, 0, 1, 0, true},   {1, 1, 0, 9, 4, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.kvva << " " << c.argument << " " << c.in_force);
        vesk_running_on_kvva = c.kvva;
        sctrl_hypersensitive_mode_enabled = c.argument;
        sctrl_suspicious_trigger_type = c.trigger_argument;
        final_hypersensitive_mode_enabled = c.in_force;
        // With the argument at -1 the mode is expected to be 1 although this field says 0.
        m_g->hyper_sensitive_mode_enabled = 0; // never consulted
        m_g->suspicious_trigger_type = (int32_t)c.trigger_global;
        EXPECT_EQ(on_suspicious_event_config_change(m_g), c.changed);
        EXPECT_EQ(final_hypersensitive_mode_enabled, c.mode);
        EXPECT_EQ(final_suspicious_trigger_type, c.trigger);
    }
}

// Counts the calls of the callback that is handed to sctrl_tessel_bind. It is never reset, so the
// expected 1 also shows that binding alone does not purge.
int g_purges = 0;
int CountPurge() {
    return ++g_purges;
}

// Looks up an exported test function by name. The cast is unchecked, so T has to match the
// function's real signature; a name that is not exported gives null.
template <typename T> T Seam(void *lib, const char *name) {
    return reinterpret_cast<T>(dlsym(lib, name));
}

// Runs through the whole life of a bound module in order: bind, apply a configuration, start,
// refuse one, stop, report scan results, unbind.
TEST_F(GlobalSettings, TheCloudLibraryOpenedByName) {
    LogCapture log;
    sctrl_manager sm = {};
    sctrl_tessel_set_library_name(VESK_TESSEL_LIB);
    sctrl_tessel_bind(&sm, CountPurge);
    // The name is process-wide, so it is cleared right after binding and cannot reach a later
    // test.
    sctrl_tessel_set_library_name(nullptr);
    ASSERT_NE(sm.tessel_lib, nullptr) << log.All();
    ASSERT_NE(sm.tessel_ops, nullptr);
    EXPECT_TRUE(log.Has(std::string("[SCAN] dlopen(") + VESK_TESSEL_LIB + ") success"));
    auto counts = Seam<tessel_standin_counts (*)(void)>(sm.tessel_lib, "tessel_standin_get_counts");
    auto purge = Seam<int (*)(void)>(sm.tessel_lib, "tessel_standin_purge");
    auto set_apply = Seam<void (*)(int)>(sm.tessel_lib, "tessel_standin_set_apply_result");
    ASSERT_TRUE(counts && purge && set_apply);
    EXPECT_EQ(counts().init, 1);
    EXPECT_EQ(counts().last_try_update, 1u);
    // The library calls back into the function passed at binding, which proves that it was handed
    // over.
    purge();
    EXPECT_EQ(g_purges, 1);

    m_g->tessel_enable = 1;
    EXPECT_EQ(sctrl_tessel_apply_config(&sm, m_g), 0);
    EXPECT_EQ(sm.tessel_enable, 1);
    EXPECT_NE(sctrl_tessel_engine_handle(&sm), nullptr);
    // Applying only records the switch; this call acts on it, so the module starts here and stops
    // at the second call below.
    sctrl_tessel_follow_switch(&sm);
    EXPECT_EQ(counts().started, 1);
    // The module now refuses configurations, and its code 7 must come back unchanged.
    set_apply(7);
    m_g->tessel_enable = 0;
    EXPECT_EQ(sctrl_tessel_apply_config(&sm, m_g), 7);
    EXPECT_EQ(sm.tessel_enable, 1); // the refused configuration changes nothing
    set_apply(0);
    EXPECT_EQ(sctrl_tessel_apply_config(&sm, m_g), 0);
    sctrl_tessel_follow_switch(&sm);
    EXPECT_EQ(counts().started, 0);
    // Of the two scan results only -66 is passed on to the module, hence one report after two
    // calls.
    sctrl_tessel_scan_done(&sm, 0);
    sctrl_tessel_scan_done(&sm, -66);
    EXPECT_EQ(counts().report_error, 1);
    EXPECT_TRUE(log.Has("Tessel Query error, report to vesk Tessel module."));
    EXPECT_EQ(counts().fini, 0);
    // Keep the library open past unbind to read the last counts.
    void *again = dlopen(VESK_TESSEL_LIB, RTLD_NOW);
    sctrl_tessel_unbind(&sm);
    EXPECT_EQ(sm.tessel_lib, nullptr);
    EXPECT_EQ(counts().fini, 1);
    Seam<void (*)(void)>(again, "tessel_standin_reset")();
    dlclose(again);
}

// The library is opened here first, so that its initialisation can be made to fail before binding.
// Opening it again yields the same loaded copy, so the armed failure and the counters are shared.
TEST_F(GlobalSettings, ANullContextCountsAsAMissingModule) {
    void *lib = dlopen(VESK_TESSEL_LIB, RTLD_NOW);
    ASSERT_NE(lib, nullptr);
    Seam<void (*)(void)>(lib, "tessel_standin_reset")();
    Seam<void (*)(int)>(lib, "tessel_standin_fail_init")(1);
    auto counts = Seam<tessel_standin_counts (*)(void)>(lib, "tessel_standin_get_counts");
    LogCapture log;
    sctrl_manager sm = {};
    sctrl_tessel_set_library_name(VESK_TESSEL_LIB);
    sctrl_tessel_bind(&sm, CountPurge);
    sctrl_tessel_set_library_name(nullptr);
    EXPECT_TRUE(log.Has("initialization Tessel module error"));
    EXPECT_EQ(sm.tessel_ops, nullptr);
    m_g->tessel_enable = 1;
    // Asking for the module while it is absent is no error: the call returns 0, logs a warning and
    // leaves the switch off.
    EXPECT_EQ(sctrl_tessel_apply_config(&sm, m_g), 0);
    EXPECT_EQ(sm.tessel_enable, 0);
    EXPECT_TRUE(log.Has("[SCAN] TESSEL is not available. Turn off TESSEL"));
    EXPECT_EQ(sctrl_tessel_engine_handle(&sm), nullptr);
    // None of these calls may touch the module when tessel_ops is null; the counters below confirm
    // it.
    sctrl_tessel_follow_switch(&sm);
    sctrl_tessel_stop(&sm);
    sctrl_tessel_scan_done(&sm, -66);
    sctrl_tessel_unbind(&sm);
    tessel_standin_counts n = counts();
    EXPECT_EQ(n.init, 1);
    // One sum covers six counters: after the failed init, which itself counts once, no other entry
    // point was reached.
    EXPECT_EQ(n.apply_config + n.engine_handle + n.start + n.stop + n.report_error + n.fini, 0);
    Seam<void (*)(void)>(lib, "tessel_standin_reset")();
    dlclose(lib);
}

// Here the library cannot be opened at all, so the handle stays null as well as the operations.
// Applying and unbinding must cope with both.
TEST_F(GlobalSettings, NoCloudLibraryAtAll) {
    LogCapture log;
    sctrl_manager sm = {};
    sctrl_tessel_set_library_name("libvesk_tessel_not_there.so");
    sctrl_tessel_bind(&sm, CountPurge);
    sctrl_tessel_set_library_name(nullptr);
    EXPECT_TRUE(log.Has("[SCAN] Tessel is not supporterd."));
    EXPECT_EQ(sm.tessel_ops, nullptr);
    EXPECT_EQ(sm.tessel_lib, nullptr);
    m_g->tessel_enable = 1;
    EXPECT_EQ(sctrl_tessel_apply_config(&sm, m_g), 0);
    EXPECT_EQ(sm.tessel_enable, 0);
    EXPECT_TRUE(log.Has("[SCAN] TESSEL is not available. Turn off TESSEL"));
    sctrl_tessel_unbind(&sm);
}

} // namespace
