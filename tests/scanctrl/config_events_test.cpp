// Scan control's real-time filter and configuration generators, from real
// configuration infos: lists copied entry by entry, absent lists, the
// network-directory negation, the feature bits, and a copy that fails at
// every allocation in turn leaving nothing behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scanctrl_am_config.h"
#include "scanctrl_rtscan_gen.h"
#include "vesk_am_config.h"
#include "vesk_records_alloc.h"

namespace {

// A null entry becomes "<null>", because building a std::string from a null pointer is undefined;
// the comparison then fails with readable text. With n equal to 0 the list is not touched, so it
// may be null.
std::vector<std::string> Texts(char **list, uint32_t n) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < n; ++i)
        out.push_back(list[i] != nullptr ? list[i] : "<null>");
    return out;
}

// Each test gets its own configuration manager, which holds the infos the tests pass to the
// generators. Tests delete the filters and configurations they generate, but not the infos.
class RtscanGenerators : public ::testing::Test {
  protected:
    void SetUp() override { m_cm = scanctrl_am_config_manager_new(); }
    void TearDown() override {
        // Switches allocation failures off even when a test ends early, so that an armed failure
        // cannot reach the next test.
        vesk_records_fail_alloc_after(-1);
        scanctrl_am_config_manager_delete(m_cm);
    }

    // The event configuration is freed before returning, so the info has to stand on its own from
    // then on. As set is a plain function pointer, only lambdas without captures can be passed.
    scanctrl_am_config_info_t *Info(void (*set)(vesk_am_config *)) {
        vesk_am_config *c = vesk_event_new_am_config();
        set(c);
        scanctrl_am_config_info_t *info = scanctrl_am_config_add(m_cm, c);
        vesk_event_free_am_config(c);
        EXPECT_NE(info, nullptr);
        return info;
    }

    scanctrl_am_config_manager_t *m_cm = nullptr;
};

// Four comma-separated lists with 3, 2, 1 and 2 entries, allocated with strdup because the
// configuration takes them over.
void FullLists(vesk_am_config *c) {
    c->config_id = 1;
    c->extlist_Process = strdup("exe,dll,com");
    c->scan_dir_list = strdup("/home,/srv");
    c->extlist_ProcessExclude = strdup("txt");
    c->exception_dir_list = strdup("/tmp,/var/tmp");
    c->scan_network_directory = 1;
}

TEST_F(RtscanGenerators, FilterCopiesEveryListEntryByEntry) {
    scanctrl_am_config_info_t *info = Info(FullLists);
    vesk_rtscan_filter *f = generate_rtscan_filter(info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Texts(f->include_exts, f->nr_include_ext),
              (std::vector<std::string>{"exe", "dll", "com"}));
    EXPECT_EQ(Texts(f->include_dirs, f->nr_include_dir),
              (std::vector<std::string>{"/home", "/srv"}));
    EXPECT_EQ(Texts(f->exclude_exts, f->nr_exclude_ext), (std::vector<std::string>{"txt"}));
    EXPECT_EQ(Texts(f->exclude_dirs, f->nr_exclude_dir),
              (std::vector<std::string>{"/tmp", "/var/tmp"}));
    // Copies, not the info's own texts.
    EXPECT_NE(f->include_exts, info->extlist_Process);
    // On char pointers EXPECT_NE compares addresses, so this demands separate storage for equal
    // text.
    EXPECT_NE(f->include_exts[0], info->extlist_Process[0]);
    EXPECT_EQ(f->nr_exclude_proc, 0u);
    EXPECT_EQ(f->exclude_procs, nullptr);
    // The filter holds the opposite of the setting: scan_network_directory 1 gives 0 here, and 0
    // gives 1 in the next test.
    EXPECT_EQ(f->cfg_not_scan_network_directory, 0);
    rtscan_filter_delete(f);
}

TEST_F(RtscanGenerators, AbsentListsAreNullWithCountZero) {
    scanctrl_am_config_info_t *info = Info([](vesk_am_config *c) {
        c->config_id = 2;
        c->scan_network_directory = 0;
    });
    vesk_rtscan_filter *f = generate_rtscan_filter(info);
    ASSERT_NE(f, nullptr);
    // The counts are unsigned, so one sum of zero covers all five.
    EXPECT_EQ(f->nr_include_ext + f->nr_include_dir + f->nr_exclude_ext + f->nr_exclude_dir +
                  f->nr_exclude_proc,
              0u);
    EXPECT_EQ(f->include_exts, nullptr);
    EXPECT_EQ(f->include_dirs, nullptr);
    EXPECT_EQ(f->exclude_exts, nullptr);
    EXPECT_EQ(f->exclude_dirs, nullptr);
    EXPECT_EQ(f->cfg_not_scan_network_directory, 1);
    rtscan_filter_delete(f);
    EXPECT_EQ(generate_rtscan_filter(nullptr), nullptr);
}

TEST_F(RtscanGenerators, AFailedCopyAtAnyStepGivesNullAndLeavesNothing) {
    scanctrl_am_config_info_t *info = Info(FullLists);
    // Fail the n-th allocation of the copy for every n until one succeeds;
    // the address sanitizer reports anything a failure leaves behind.
    int failures = 0;
    for (int n = 0; n < 100; ++n) {
        vesk_records_fail_alloc_after(n);
        vesk_rtscan_filter *f = generate_rtscan_filter(info);
        // Switched off before the result is looked at, so only the generator runs with failures
        // armed.
        vesk_records_fail_alloc_after(-1);
        if (f != nullptr) {
            // The exclude directories have both entries, so a result that is not null is also a
            // complete one.
            EXPECT_EQ(f->nr_exclude_dir, 2u);
            rtscan_filter_delete(f);
            break;
        }
        ++failures;
    }
    // FullLists fills four lists and each copy needs at least one allocation, hence at least four
    // failing rounds.
    EXPECT_GE(failures, 4) << "each list's copy can fail";
}

TEST_F(RtscanGenerators, ConfigurationCopiesTheAssignmentAndSetsItsFeatureBits) {
    scanctrl_am_config_info_t *a = Info(FullLists);
    scanctrl_am_config_info_t *b = Info([](vesk_am_config *c) { c->config_id = 3; });
    vesk_vm_config *vm = vesk_event_new_vm_config("Guest-0001", 2);
    // The indexes select entries of the infos array below: 0 is a, 1 is b, and -1 means none.
    // Hours 0 and 167 are the first and last of the week's 168.
    vm->am_assignment.ms_idx = 1;
    vm->am_assignment.ss_idx = -1;
    vm->am_assignment.rts_idx[0] = 0;
    vm->am_assignment.rts_idx[167] = 1;
    scanctrl_am_config_info_t *infos[] = {a, b};
    // The array is passed without a length, so it must have as many entries as the count of 2
    // given to vesk_event_new_vm_config.
    vesk_rtscan_config *c = generate_rtscan_config(vm, infos);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->uuid, "Guest-0001");
    EXPECT_EQ(c->nr_config, 2);
    ASSERT_NE(c->filters, nullptr);
    ASSERT_NE(c->filters[0], nullptr);
    ASSERT_NE(c->filters[1], nullptr);
    EXPECT_EQ(c->filters[0]->nr_include_ext, 3u);
    EXPECT_EQ(c->filters[1]->nr_include_ext, 0u);
    EXPECT_EQ(c->rts_idx[0], 0);
    // An hour the test never assigned comes through as -1, not as index 0, which would select a.
    EXPECT_EQ(c->rts_idx[1], -1);
    EXPECT_EQ(c->rts_idx[167], 1);
    EXPECT_EQ(c->ms_idx, 1);
    EXPECT_EQ(c->ss_idx, -1);
    EXPECT_EQ(c->rtFeaturesOn, VESK_RTFEATURE_REALTIME);
    rtscan_config_delete(c);

    // No real-time hour, a sensor: bit 4 only; an info missing: its filter null.
    memset(vm->am_assignment.rts_idx, 0xff, sizeof vm->am_assignment.rts_idx);
    vm->sensor.sensor_activity_enabled = 1;
    scanctrl_am_config_info_t *partial[] = {a, nullptr};
    c = generate_rtscan_config(vm, partial);
    ASSERT_NE(c, nullptr);
    // The manual index is still 1 here, so a manual assignment alone does not set the real-time
    // bit.
    EXPECT_EQ(c->rtFeaturesOn, VESK_RTFEATURE_SENSOR);
    EXPECT_NE(c->filters[0], nullptr);
    // The missing info leaves a null at its own position, so the indexes still match the filters.
    EXPECT_EQ(c->filters[1], nullptr);
    rtscan_config_delete(c);
    vesk_event_free_vm_config(vm);
}

} // namespace
