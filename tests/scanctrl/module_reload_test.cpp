// A module loaded again starts fresh: after the manager's reload and after
// a feature toggle, the stopping flag and the other load-time globals are at
// their initial values, whether or not the loader really unmapped it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module_test_fixture.h"

namespace {

class ModuleReload : public ScanctrlModuleTest {
  protected:
    // Values a configured, stopped module leaves behind.
    void Dirty() {
        CopyPatterns();
        Configure();
        ASSERT_EQ(SendGlobal([] {
                      vesk_global_config *g = NewGlobal();
                      g->max_file_scan_size_mb = 40;
                      return g;
                  }()),
                  0);
        vesk_vm_config *vm = NewVm("vm-1", 1);
        vm->xdrWaveFieldsEnabled = 1;
        vm->processChainInfoSizeThresholdKB = 512;
        ASSERT_EQ(SendVm(vm), 0);
        sctrl_module_state s = State();
        ASSERT_EQ(s.max_file_scan_size_mb, 40u);
        ASSERT_EQ(s.final_xdr_wave_fields_enabled, 1);
        ASSERT_EQ(s.final_process_chain_info_size_threshold_kb, 512u);
    }

    static void ExpectFresh(const sctrl_module_state &s) {
        EXPECT_EQ(s.going_to_stop, 0);
        EXPECT_EQ(s.max_file_scan_size_mb, 0u);
        EXPECT_EQ(s.final_xdr_wave_fields_enabled, 0);
        EXPECT_EQ(s.final_process_chain_info_size_threshold_kb, 128u);
        EXPECT_EQ(s.final_hypersensitive_mode_enabled, 1);
        EXPECT_EQ(s.final_suspicious_trigger_type, 0u);
        EXPECT_EQ(s.current_index, 8);
        EXPECT_TRUE(s.scheduler_running);
    }
};

TEST_F(ModuleReload, ReloadKeptMappedStartsFreshThroughInit) {
    m_set_period(600001);
    Start("hypersensitive_mode_enabled=0,suspicious_trigger_type=3");
    Dirty();
    ASSERT_TRUE(Mm()->ReloadModule(0x47d000));
    sctrl_module_state s = State();
    // The test's handle kept the library mapped (the setting is still
    // there): init put the load-time values back.
    EXPECT_EQ(s.scheduler_period_ms, 600001u);
    ExpectFresh(s);
    // And the module works again: a first engine object.
    Configure();
}

TEST_F(ModuleReload, ReloadUnmapsTheLibrary) {
    m_set_period(600001);
    Start();
    Dirty();
    dlclose(m_handle);
    m_handle = nullptr;
    ASSERT_TRUE(Mm()->ReloadModule(0x47d000));
    m_handle = dlopen(m_so.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    ASSERT_NE(m_handle, nullptr);
    Bind();
    sctrl_module_state s = State();
    EXPECT_EQ(s.scheduler_period_ms, 600000u) << "the first load's copy was never unmapped";
    EXPECT_EQ(s.loads, 1);
    ExpectFresh(s);
}

TEST_F(ModuleReload, FeatureToggleLoadsAFreshModule) {
    Describe(Module("libvesk_dispatcher.so", "0x119000", "role=dispatcher") +
                 Module("libprobe_rtscan.so", "0x319000"),
             Module("libvesk_scanctrl.so", "0x47d000"));
    ASSERT_TRUE(Mm()->InitAllModules());
    ASSERT_TRUE(Mm()->StartAllModules());
    m_started = true;
    std::vector<std::string> on = {"AV"}, off;
    ASSERT_TRUE(Mm()->ReactToActiveFeatures(on));
    ASSERT_TRUE(Mm()->IsModuleStarted(0x47d000));
    Dirty();
    ASSERT_TRUE(Mm()->ReactToActiveFeatures(off));
    ASSERT_FALSE(Mm()->IsModuleStarted(0x47d000));
    EXPECT_EQ(State().going_to_stop, 1);
    ASSERT_TRUE(Mm()->ReactToActiveFeatures(on));
    ASSERT_TRUE(Mm()->IsModuleStarted(0x47d000));
    ExpectFresh(State());
}

} // namespace
