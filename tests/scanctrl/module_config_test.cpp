// The global and machine configuration events through the real module: the
// restart decision, the agent flags, the cloud module's refusal, the
// machine records with their index checks and references, the sweep of
// unused infos, and the effective process-chain settings.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <strings.h>
#include <vector>

#include "am_engine_manager.h"
#include "module_test_fixture.h"
#include "scanctrl_am_config.h"
#include "scanctrl_am_vm.h"
#include "tessel_ops.h"
#include "zr_standin.h"

namespace {

// Each test builds a configuration, sends it through the loaded module and then reads the module's
// own lists and state to see what was kept. The helpers hand out live pointers into those
// structures, so a pointer taken before an event may be stale after it.
class ModuleConfig : public ScanctrlModuleTest {
  protected:
    // Must run before Start(), because the module picks up the cloud library while it initializes.
    void WithCloud() { m_set_tessel_lib(VESK_TESSEL_LIB); }

    // The cloud stand-in as the module opened it (the same load).
    template <typename F> F Tessel(const char *name) {
        // The handle is opened once and kept, so the single dlclose in TearDown() balances it
        // however many symbols a test looks up.
        if (m_tessel == nullptr)
            m_tessel = dlopen(VESK_TESSEL_LIB, RTLD_NOW | RTLD_LOCAL);
        // An EXPECT rather than an ASSERT, because a fatal assertion can only be used in a
        // function returning void.
        EXPECT_NE(m_tessel, nullptr) << dlerror();
        // Nothing checks F against the symbol's real signature, so the caller has to spell the
        // function type exactly.
        return reinterpret_cast<F>(dlsym(m_tessel, name));
    }

    void TearDown() override {
        // The base class goes first, so this handle still keeps the cloud library mapped while the
        // base class tears down.
        ScanctrlModuleTest::TearDown();
        if (m_tessel != nullptr)
            dlclose(m_tessel);
    }

    // The callback edits the defaults from NewGlobal() before anything is sent. It is a
    // std::function so that a test may capture locals, as the restart test does with its row.
    static vesk_global_config *Global(const std::function<void(vesk_global_config *)> &set) {
        vesk_global_config *g = NewGlobal();
        set(g);
        return g;
    }

    // A machine with n configurations whose ids are ids[i], each hour of
    // real time on configuration 0, manual scans on the last one.
    static vesk_vm_config *Vm(const char *uuid, const std::vector<int> &ids) {
        vesk_vm_config *vm = NewVm(uuid, (int)ids.size());
        for (size_t i = 0; i < ids.size(); ++i)
            vm->am_config[i]->config_id = ids[i];
        // With no ids there is no valid index to assign, so the assignment stays as NewVm() made
        // it.
        if (!ids.empty()) {
            // Zeroing the bytes sets each hourly slot to index 0. The sizeof covers all slots only
            // as long as rts_idx is an array and not a pointer.
            memset(vm->am_assignment.rts_idx, 0, sizeof vm->am_assignment.rts_idx);
            // The cast keeps only the low byte. Two ids give index 1, while 1025 ids give 1024,
            // whose low byte is 0, so that oversized machine still carries a valid manual index
            // and can only fail on its count. The scheduled index is left unset.
            vm->am_assignment.ms_idx = (int8_t)(ids.size() - 1);
        }
        return vm;
    }

    // The comparison ignores case, so "VM-1" finds the record stored as "vm-1". The record stays
    // owned by the module's list, and nullptr means the machine is not there.
    scanctrl_am_vm_t *Stored(const char *uuid) {
        for (scanctrl_am_vm_t *vm : m_context()->vm_manager->m_vmlist)
            if (strcasecmp(vm->uuid, uuid) == 0)
                return vm;
        return nullptr;
    }

    // A snapshot of pointers in list order. It takes no references, so comparing two snapshots
    // compares identities and does not keep a swept info alive.
    std::vector<scanctrl_am_config_info_t *> Infos() {
        auto &l = m_context()->config_manager->m_configlist;
        return std::vector<scanctrl_am_config_info_t *>(l.begin(), l.end());
    }

    // Same order as Infos(), so two results can be compared element by element.
    std::vector<int> Refs() {
        std::vector<int> out;
        for (scanctrl_am_config_info_t *i : Infos())
            out.push_back(i->ref);
        return out;
    }

    // Needs a current engine object, so a global configuration must have succeeded first. An empty
    // GList is a null pointer and counts as 0.
    int Engines() { return (int)g_list_length(Current()->engine_manager->engine_list); }

    void *m_tessel = nullptr;
};

struct RestartRow {
    const char *name;
    bool cloud;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(vesk_global_config *);
    bool new_object;
};

class GlobalRestartDecision : public ModuleConfig,
                              public ::testing::WithParamInterface<RestartRow> {};

// Two global configurations are sent that differ only in the row's change. The address of the
// current object then tells whether the second one was applied in place or by building a new
// object.
TEST_P(GlobalRestartDecision, NewEngineObjectOnlyForEngineSettings) {
    const RestartRow &r = GetParam();
    CopyPatterns();
    if (r.cloud)
        WithCloud();
    Start();
    // The scorrax mode is set to 0 in both configurations, so only the row itself can make it
    // differ.
    ASSERT_EQ(SendGlobal(Global([](vesk_global_config *g) { g->scorrax_scan_enabled = 0; })), 0);
    sctrl_obj *first = Current();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(SendGlobal(Global([&](vesk_global_config *g) {
                  g->scorrax_scan_enabled = 0;
                  r.change(g);
              })),
              0);
    // Comparing addresses is meaningful here because the old object still exists, as the count of
    // 2 below confirms, so its memory cannot have been reused.
    EXPECT_EQ(Current() != first, r.new_object);
    // The old object, idle, goes at the next event.
    EXPECT_EQ(WorkingObjects(), r.new_object ? 2 : 1);
    if (r.new_object) {
        // This has to be read before the next event, which removes the old object.
        EXPECT_EQ(first->shutdown, 1);
        ASSERT_EQ(Send(0x47d012), 0);
        EXPECT_EQ(WorkingObjects(), 1);
    }
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Changes, GlobalRestartDecision,
    ::testing::Values(
        RestartRow{"quarantine_limits", false,
                   [](vesk_global_config *g) {
                       g->max_quarantined_space_mb = 77;
                       g->max_quarantined_file_size_b = 4096;
                   },
                   false},
        RestartRow{"maximum_scan_size", false,
                   [](vesk_global_config *g) { g->max_file_scan_size_mb = 33; }, false},
        RestartRow{"cloud_switch", true, [](vesk_global_config *g) { g->tessel_enable = 1; }, true},
        RestartRow{"scorrax_mode", false,
                   [](vesk_global_config *g) { g->scorrax_scan_enabled = 1; }, true}),
    [](const ::testing::TestParamInfo<RestartRow> &i) { return std::string(i.param.name); });

TEST_F(ModuleConfig, LimitsAndSizeApplyWithoutRestart) {
    CopyPatterns();
    Start();
    Configure();
    sctrl_obj *first = Current();
    // The size is 0 after Configure(), hence old[0] in the log line below. The new 33 has to
    // arrive in the same object.
    EXPECT_EQ(SendGlobal(Global([](vesk_global_config *g) { g->max_file_scan_size_mb = 33; })), 0);
    EXPECT_EQ(Current(), first);
    EXPECT_EQ(State().max_file_scan_size_mb, 33u);
    EXPECT_TRUE(m_log.Has("[SCAN] max file scan size: old[0] MB -> now[33] MB"));
}

TEST_F(ModuleConfig, TheDumpOfAGlobalConfigurationNeverShowsThePassword) {
    CopyPatterns();
    Start();
    // The strings are heap copies that go with the configuration; the test does not free them
    // itself.
    ASSERT_EQ(SendGlobal(Global([](vesk_global_config *g) {
                  g->proxy_enable = 1;
                  g->proxy_auth_enable = 1;
                  g->proxy_auth_user = strdup("proxy-user");
                  g->proxy_auth_pass = strdup("Pr0xy-Secret");
              })),
              0);
    // Finding the user name proves that the proxy settings were dumped at all. Without it, the
    // missing password below would prove nothing.
    EXPECT_TRUE(m_log.Has("[SCAN] proxy_auth_user = proxy-user"));
    EXPECT_TRUE(m_log.Has("[SCAN] [Enabled Features]: ac=0, am=0,"));
    EXPECT_FALSE(m_log.Has("Pr0xy-Secret"));
}

TEST_F(ModuleConfig, AnAgentSentConfigurationIsNotOverriddenByALocalOne) {
    CopyPatterns();
    Start();
    ASSERT_EQ(SendGlobal(Global([](vesk_global_config *g) {
                  g->conf_from_agent = 1;
                  g->max_file_scan_size_mb = 10;
              })),
              0);
    // Skipping counts as success, so the return value cannot tell it from applying. The log line
    // and the unchanged size of 10 do that.
    EXPECT_EQ(SendGlobal(Global([](vesk_global_config *g) { g->max_file_scan_size_mb = 99; })), 0);
    EXPECT_TRUE(m_log.Has("[kv_am/2] | [SCAN] global conf (1 -> 0) is configured by agent, so skip "
                          "the configuration"));
    EXPECT_EQ(State().max_file_scan_size_mb, 10u);
    // Another one from the agent is applied.
    EXPECT_EQ(SendGlobal(Global([](vesk_global_config *g) {
                  // The decision looks at the previous and the new flag together: 1 to 0 is
                  // skipped, 1 to 1 is applied.
                  g->conf_from_agent = 1;
                  g->max_file_scan_size_mb = 11;
              })),
              0);
    EXPECT_EQ(State().max_file_scan_size_mb, 11u);
}

TEST_F(ModuleConfig, CloudRefusalEndsTheHandlerWithItsCode) {
    CopyPatterns();
    WithCloud();
    Start();
    // Without the cloud operations the refusal below could never happen, so the test stops here if
    // the library was not taken.
    ASSERT_NE(m_context()->tessel_ops, nullptr);
    Configure();
    sctrl_obj *first = Current();
    // This reaches the same loaded library the module uses, so the value set here is what the
    // module's next apply call returns.
    Tessel<void (*)(int)>("tessel_standin_set_apply_result")(7);
    EXPECT_EQ(SendGlobal(Global([](vesk_global_config *g) {
                  g->max_file_scan_size_mb = 55;
                  g->tessel_enable = 1;
              })),
              7);
    // The size is still 0 and not 55, although the same configuration carried it: the refusal ends
    // the handler before the size is applied.
    EXPECT_EQ(State().max_file_scan_size_mb, 0u);
    EXPECT_EQ(m_context()->tessel_enable, 0);
    EXPECT_EQ(Current(), first);
    // The setting lives in the library for as long as it stays mapped, so it is put back to
    // success.
    Tessel<void (*)(int)>("tessel_standin_set_apply_result")(0);
}

TEST_F(ModuleConfig, WithoutCloudModuleCloudScanningIsOff) {
    CopyPatterns();
    Start();
    // Asking for cloud scanning without the module is no error. The request is turned down to 0 in
    // the manager and in the engine object, and the rest is applied.
    EXPECT_EQ(SendGlobal(Global([](vesk_global_config *g) { g->tessel_enable = 1; })), 0);
    EXPECT_EQ(m_context()->tessel_enable, 0);
    EXPECT_EQ(Current()->tessel_enable, 0);
    EXPECT_TRUE(m_log.Has("[SCAN] TESSEL is not available. Turn off TESSEL"));
}

TEST_F(ModuleConfig, AFailedRestartKeepsTheOldAgentFlag) {
    Start(); // no patterns: no engine object can be made
    EXPECT_EQ(SendGlobal(Global([](vesk_global_config *g) { g->conf_from_agent = 1; })), 9);
    EXPECT_EQ(m_context()->last_conf_from_agent, 0);
    // With eight object slots, numbered 0 to 7, index 8 means that there is no current object.
    EXPECT_EQ(m_context()->current_index, 8);
    // So a local configuration is still applied (and fails the same way).
    EXPECT_EQ(SendGlobal(NewGlobal()), 9);
    EXPECT_FALSE(m_log.Has("is configured by agent, so skip"));
}

struct BadVm {
    const char *name;
    // Runs after Vm() has filled in valid indexes, so each row breaks one thing only.
    std::function<void(vesk_vm_config *)> spoil;
    int n; // configurations
    // Null when the row has no log line of its own to check.
    const char *line;
};

TEST_F(ModuleConfig, InvalidMachineConfigurationsFailAndKeepTheEarlierRecord) {
    CopyPatterns();
    Start();
    Configure();
    ASSERT_EQ(SendVm(Vm("vm-1", {1})), 0);
    scanctrl_am_vm_t *rec = Stored("vm-1");
    ASSERT_NE(rec, nullptr);
    // Hour 5 stands for the real-time slots; Vm() fills them all alike.
    scanctrl_am_config_info_t *ms = rec->ms_config_info, *rt = rec->rts_config_info[5];
    ASSERT_NE(ms, nullptr);

    // With two configurations the valid indexes are 0 and 1, so 2 is the first one too high. The
    // negative rows start at -2 because -1 means unset, and -128 is the lowest value an int8_t
    // holds. Each logged line ends with the offending index and the count.
    const std::vector<BadVm> rows = {
        {"too many configurations", [](vesk_vm_config *) {}, 1025, nullptr},
        {"real-time index equal to the count",
         [](vesk_vm_config *vm) { vm->am_assignment.rts_idx[100] = 2; }, 2,
         "ERROR realtime_scan_index >= pset_am_vm_config->n_am_configindex[2] [2]"},
        {"negative manual index", [](vesk_vm_config *vm) { vm->am_assignment.ms_idx = -2; }, 2,
         "ERROR manual_scan_index >= pset_am_vm_config->n_am_config index[-2] [2]"},
        {"negative scheduled index", [](vesk_vm_config *vm) { vm->am_assignment.ss_idx = -128; }, 2,
         "ERROR schedule_scan_index >= pset_am_vm_config->n_am_config index[-128] [2]"},
    };
    for (const BadVm &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<int> ids;
        for (int i = 0; i < r.n; ++i)
            ids.push_back(100 + i);
        // The other spelling still names the stored machine, so an accepted configuration would
        // replace its record. The ids start at 100 and never repeat the stored id 1.
        vesk_vm_config *vm = Vm("VM-1", ids);
        r.spoil(vm);
        EXPECT_EQ(SendVm(vm), -1);
        // The log keeps growing over the rows, but the expected texts all differ, so one row's
        // line cannot satisfy another.
        if (r.line != nullptr) {
            EXPECT_TRUE(m_log.Has(r.line));
        }
        EXPECT_EQ(Stored("vm-1"), rec);
        EXPECT_EQ(rec->ms_config_info, ms);
        EXPECT_EQ(rec->rts_config_info[5], rt);
    }
    EXPECT_TRUE(m_log.Has("ERROR scanctrl_vesk_module_handle_am_assignment_event()"));
}

TEST_F(ModuleConfig, ARecordTheMachineListRefusesReleasesItsReferences) {
    CopyPatterns();
    Start();
    Configure();
    // A machine list that fails its check refuses every record.
    scanctrl_am_vm_manager_t *vms = m_context()->vm_manager;
    // The original pointer is saved and put back right after the one send, since later steps and
    // the teardown need a list that passes its check.
    const char *mark = vms->type;
    vms->type = "not a machine list";
    // With one id, all 168 hourly slots and the manual slot point at the same info, which makes
    // 169 references on top of the one its engine holds. Dropping the record has to bring 170 back
    // to 1.
    EXPECT_EQ(SendVm(Vm("vm-1", {1})), -1);
    vms->type = mark;
    EXPECT_TRUE(m_log.Has("[SCAN] scanctrl_am_vm_add() failed"));
    EXPECT_TRUE(m_log.Has("ERROR scanctrl_vesk_module_handle_am_assignment_event()"));
    EXPECT_TRUE(vms->m_vmlist.empty());
    // Only the info's configuration engine holds it: the refused record's
    // 169 slot references went with it.
    ASSERT_EQ(Infos().size(), 1u);
    EXPECT_EQ(Infos()[0]->ref, 1);
    // The next machine configuration sweeps it.
    ASSERT_EQ(SendVm(Vm("vm-2", {2})), 0);
    ASSERT_EQ(Infos().size(), 1u);
    EXPECT_EQ(Infos()[0]->config->config_id, 2);
}

TEST_F(ModuleConfig, AllIndexesUnsetGiveEmptySlots) {
    CopyPatterns();
    Start();
    Configure();
    // Unlike -2, an index of -1 is accepted and leads to a null slot instead of a failure.
    vesk_vm_config *vm = NewVm("vm-empty", 1); // every index -1
    ASSERT_EQ(SendVm(vm), 0);
    scanctrl_am_vm_t *rec = Stored("vm-empty");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->ms_config_info, nullptr);
    EXPECT_EQ(rec->ss_config_info, nullptr);
    for (scanctrl_am_config_info_t *slot : rec->rts_config_info)
        EXPECT_EQ(slot, nullptr);
}

TEST_F(ModuleConfig, TheSameConfigurationAgainReusesItsInfosAndReferences) {
    CopyPatterns();
    Start();
    Configure();
    ASSERT_EQ(SendVm(Vm("vm-1", {1, 2})), 0);
    std::vector<scanctrl_am_config_info_t *> infos = Infos();
    std::vector<int> refs = Refs();
    ASSERT_EQ(infos.size(), 2u);
    // 168 hours on configuration 0 and manual scans on 1, plus each engine.
    EXPECT_EQ(infos[1]->ref + infos[0]->ref, 168 + 1 + 2);
    // The new record takes 169 references and the replaced one gives back 169, so equal counts
    // show that neither side leaks or releases twice.
    ASSERT_EQ(SendVm(Vm("vm-1", {1, 2})), 0);
    EXPECT_EQ(Infos(), infos);
    EXPECT_EQ(Refs(), refs);
    EXPECT_EQ(Engines(), 2);
    EXPECT_FALSE(m_log.Has("[SCAN] delete am_config_info"));
}

TEST_F(ModuleConfig, AReplacedConfigurationLosesItsInfoAndEngine) {
    CopyPatterns();
    Start();
    Configure();
    ASSERT_EQ(SendVm(Vm("vm-1", {1})), 0);
    scanctrl_am_config_info_t *old_info = Infos().at(0);
    ASSERT_EQ(SendVm(Vm("vm-1", {2})), 0);
    ASSERT_EQ(Infos().size(), 1u);
    // The old info has been deleted by now, so its pointer is compared as an address and not
    // followed.
    EXPECT_NE(Infos()[0], old_info);
    EXPECT_EQ(Infos()[0]->config->config_id, 2);
    EXPECT_EQ(Engines(), 1);
    EXPECT_TRUE(m_log.Has("[SCAN] delete am_config_info"));
    EXPECT_TRUE(m_log.Has("[SCAN] done remove engine(1)"));
    // Deleting the machine leaves its info until the next machine configuration.
    ASSERT_EQ(Send(0x11900a, strdup("VM-1"), free), 0);
    EXPECT_EQ(Stored("vm-1"), nullptr);
    // Removing the machine drops the slot references only. The sweep belongs to the machine
    // configuration event, so the info for id 2 waits until vm-2 arrives.
    EXPECT_EQ(Infos().size(), 1u);
    ASSERT_EQ(SendVm(Vm("vm-2", {3})), 0);
    ASSERT_EQ(Infos().size(), 1u);
    EXPECT_EQ(Infos()[0]->config->config_id, 3);
}

TEST_F(ModuleConfig, AnInfoWithoutEngineHeldByOneSlotSurvivesTheSweep) {
    CopyPatterns();
    Start();
    Configure();
    // The configuration engine of the next new info cannot be made.
    ZRStandin_InjectFailure("ZRInit", -1, 1);
    // NewVm() is used directly because Vm() would also fill the 168 hourly slots, and this case
    // needs exactly one reference.
    vesk_vm_config *vm = NewVm("vm-1", 1);
    vm->am_assignment.ms_idx = 0; // one slot only
    ASSERT_EQ(SendVm(vm), 0);
    ASSERT_EQ(Infos().size(), 1u);
    scanctrl_am_config_info_t *info = Infos()[0];
    EXPECT_EQ(info->engine, nullptr);
    // Here the single reference is the manual slot's. An unused info with an engine also stands at
    // 1, held by that engine, so the sweep cannot go by the number alone and has to consider
    // whether an engine exists.
    EXPECT_EQ(info->ref, 1);
    // Another machine's configuration sweeps: the info is still in use.
    ASSERT_EQ(SendVm(Vm("vm-2", {2})), 0);
    // One is the survivor, the other belongs to vm-2.
    EXPECT_EQ(Infos().size(), 2u);
    EXPECT_EQ(Stored("vm-1")->ms_config_info, info);
    EXPECT_EQ(info->config->config_id, 1);
}

// The module arguments, the values the machine sends, and the values expected to be in effect
// afterwards.
struct ChainRow {
    const char *name;
    const char *args;
    int32_t xdr_in_vm;
    uint32_t threshold_in_vm;
    int32_t final_xdr;
    uint32_t final_threshold;
};

class ProcessChainFinals : public ModuleConfig, public ::testing::WithParamInterface<ChainRow> {};

TEST_P(ProcessChainFinals, ArgumentOrMachine) {
    const ChainRow &r = GetParam();
    CopyPatterns();
    // The arguments are read when the module initializes, so they have to be given here and cannot
    // be changed by a later event.
    Start(r.args);
    Configure();
    vesk_vm_config *vm = Vm("vm-1", {1});
    vm->xdrWaveFieldsEnabled = r.xdr_in_vm;
    vm->processChainInfoSizeThresholdKB = r.threshold_in_vm;
    ASSERT_EQ(SendVm(vm), 0);
    EXPECT_EQ(State().final_xdr_wave_fields_enabled, r.final_xdr);
    EXPECT_EQ(State().final_process_chain_info_size_threshold_kb, r.final_threshold);
}

// An argument wins over the machine: 0 beats the machine's 1, and 64 beats its 256. Without an
// argument the machine's value counts, except that a threshold of 0 leaves 128 in place.
INSTANTIATE_TEST_SUITE_P(
    Sources, ProcessChainFinals,
    ::testing::Values(ChainRow{"follows_the_machine", "", 1, 256, 1, 256},
                      ChainRow{"argument_forces_reporting_off", "xdr_wave_fields_enabled=0", 1, 0,
                               0, 128},
                      ChainRow{"argument_forces_the_threshold",
                               "process_chain_info_size_threshold_kb=64", 0, 256, 0, 64},
                      ChainRow{"both_sources_0_keep_128", "", 0, 0, 0, 128}),
    [](const ::testing::TestParamInfo<ChainRow> &i) { return std::string(i.param.name); });

} // namespace
