// Real-time scan's view of a machine configuration: list splitting, filters,
// the hourly schedule and its dump.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "amscan_config.h"
#include "records_log_capture.h"

namespace {

// A null item is shown as "<null>", since building a string from a null pointer is undefined
// behaviour.
std::vector<std::string> as_vector(char **list, uint32_t count) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count; i++)
        out.emplace_back(list[i] ? list[i] : "<null>");
    return out;
}

// Text without a usable piece, such as "" or ",,,", gives a list with one empty string and not an
// empty list. Only null text gives no list at all and a count of 0.
TEST(AmscanConfigStringList, SplitsAtCommasSkippingEmptyPieces) {
    struct Row {
        const char *text;
        std::vector<std::string> items;
    };
    const Row rows[] = {
        {"exe,dll,,com", {"exe", "dll", "com"}},
        {",abc", {"abc"}},
        {"a,b,", {"a", "b"}},
        {"", {""}},
        {",,,", {""}},
        {"/one path/with blanks", {"/one path/with blanks"}},
    };
    for (const Row &row : rows) {
        // The count starts at a value that no row expects, so a call that fails to write it is
        // noticed.
        uint32_t count = 99;
        char **list = AmscanConfigCopyStringList(row.text, &count);
        ASSERT_NE(list, nullptr) << row.text;
        EXPECT_EQ(as_vector(list, count), row.items) << row.text;
        AmscanConfigFreeStringList(list, count);
    }
    uint32_t count = 99;
    EXPECT_EQ(AmscanConfigCopyStringList(nullptr, &count), nullptr);
    EXPECT_EQ(count, 0u);
}

TEST(AmscanConfigFilter, TakesTheFiveListsAndTheNetworkSwitch) {
    vesk_am_config *c = vesk_event_new_am_config();
    c->scan_dir_list = strdup("/home,/srv");
    c->exception_dir_list = strdup("/proc");
    c->extlist_Process = strdup("exe,dll,,com");
    c->exception_proc_list = strdup("");
    c->scan_network_directory = 0;
    vesk_rtscan_filter *f = AmscanConfigGenerateFilter(c);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(as_vector(f->include_dirs, f->nr_include_dir),
              (std::vector<std::string>{"/home", "/srv"}));
    EXPECT_EQ(as_vector(f->exclude_dirs, f->nr_exclude_dir), (std::vector<std::string>{"/proc"}));
    EXPECT_EQ(as_vector(f->include_exts, f->nr_include_ext),
              (std::vector<std::string>{"exe", "dll", "com"}));
    EXPECT_EQ(as_vector(f->exclude_procs, f->nr_exclude_proc), (std::vector<std::string>{""}));
    EXPECT_EQ(f->exclude_exts, nullptr); // absent text
    EXPECT_EQ(f->nr_exclude_ext, 0u);
    // The switch is inverted on the way: scan_network_directory 0 gives 1 here, and 1 gives 0 in
    // the second filter below.
    EXPECT_EQ(f->cfg_not_scan_network_directory, 1);
    AmscanConfigFreeFilter(f);
    c->scan_network_directory = 1;
    f = AmscanConfigGenerateFilter(c);
    EXPECT_EQ(f->cfg_not_scan_network_directory, 0);
    AmscanConfigFreeFilter(f);
    vesk_event_free_am_config(c);
    EXPECT_EQ(AmscanConfigGenerateFilter(nullptr), nullptr);
}

// Hours without an assignment stay at -1, which the dump prints as a star. Since none is assigned,
// the real-time feature bit stays off as well.
TEST(AmscanConfigFromVm, WithoutRealtimeHoursEveryHourIsStarred) {
    vesk_vm_config *vm = vesk_event_new_vm_config("vm-1", 2);
    vm->am_config[0] = vesk_event_new_am_config();
    vm->am_config[1] = vesk_event_new_am_config();
    vm->am_config[1]->extlist_Process = strdup("exe");
    vm->am_assignment.ms_idx = 1;
    vesk_rtscan_config *rt = AmscanConfigGenerateFromVMConfig(vm);
    ASSERT_NE(rt, nullptr);
    EXPECT_STREQ(rt->uuid, "vm-1");
    EXPECT_EQ(rt->nr_config, 2);
    EXPECT_EQ(rt->ms_idx, 1);
    EXPECT_EQ(rt->ss_idx, -1);
    EXPECT_EQ(rt->rtFeaturesOn & VESK_RTFEATURE_REALTIME, 0u);
    for (int h = 0; h < VESK_HOURS_PER_WEEK; h++)
        EXPECT_EQ(rt->rts_idx[h], -1) << h;

    MaskedLogCapture log(255);
    AmscanConfigDump(rt);
    std::vector<std::string> lines;
    for (const std::string &line : log.lines())
        lines.push_back(without_suffix(line));
    // The week has 168 hours with one character for each. The line is expected twice because the
    // dump prints the schedule after each of the two filters.
    const std::string stars = "[kv_am/7] |   rts_idx: " + std::string(168, '*');
    const std::vector<std::string> expected = {
        "[kv_am/7] | >>> AmscanConfigDump() uuid=vm-1 nr_config=2, ms_idx=1, ss_idx=-1, "
        "rtFeaturesOn=0x00000000",
        "[kv_am/7] |   dump filter 0: nr_include_ext=0, nr_include_dir=0, nr_exclude_ext=0, "
        "nr_exclude_dir=0, nr_exclude_proc=0, cfg_not_scan_network_directory=0",
        stars,
        "[kv_am/7] |   dump filter 1: nr_include_ext=1, nr_include_dir=0, nr_exclude_ext=0, "
        "nr_exclude_dir=0, nr_exclude_proc=0, cfg_not_scan_network_directory=0",
        "[kv_am/7] |     include_exts[0]=exe",
        stars,
        "[kv_am/7] | <<< AmscanConfigDump()",
    };
    EXPECT_EQ(lines, expected);
    AmscanConfigFree(rt);
    vesk_event_free_vm_config(vm);
}

TEST(AmscanConfigFromVm, HoursSensorsAndAbsentConfigurations) {
    vesk_vm_config *vm = vesk_event_new_vm_config(std::string(60, 'x').c_str(), 3);
    vm->am_config[0] = vesk_event_new_am_config();
    vm->am_config[2] = vesk_event_new_am_config(); // entry 1 absent
    vm->am_assignment.rts_idx[0] = 0;
    vm->am_assignment.rts_idx[167] = 2;
    vm->sensor.sensor_activity_enabled = 1;
    vesk_rtscan_config *rt = AmscanConfigGenerateFromVMConfig(vm);
    ASSERT_NE(rt, nullptr);
    // The 60 characters of the machine id are cut to 47.
    EXPECT_EQ(strlen(rt->uuid), 47u);
    EXPECT_EQ(rt->rtFeaturesOn, VESK_RTFEATURE_REALTIME | VESK_RTFEATURE_SENSOR);
    EXPECT_EQ(rt->rts_idx[0], 0);
    EXPECT_EQ(rt->rts_idx[167], 2);
    ASSERT_EQ(rt->nr_config, 3);
    EXPECT_NE(rt->filters[0], nullptr);
    // An absent configuration keeps its place as a null filter, so the indexes in rts_idx still
    // fit: hour 167 names entry 2, the third one.
    EXPECT_EQ(rt->filters[1], nullptr);

    MaskedLogCapture log(255);
    AmscanConfigDump(rt);
    // Two present filters, three hourly lines, then the closing line.
    ASSERT_EQ(log.lines().size(), 1u + 2u + 3u + 1u);
    std::string hours = "0" + std::string(166, '*') + "2";
    EXPECT_EQ(without_suffix(log.lines()[3]), "[kv_am/7] |   rts_idx: " + hours);
    AmscanConfigFree(rt);
    vesk_event_free_vm_config(vm);
}

TEST(AmscanConfigFromVm, NoScanConfigurationsGiveNoHourlyLine) {
    vesk_vm_config *vm = vesk_event_new_vm_config("vm-0", 0);
    vesk_rtscan_config *rt = AmscanConfigGenerateFromVMConfig(vm);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->nr_config, 0);
    EXPECT_NE(rt->filters, nullptr);
    {
        MaskedLogCapture log(255);
        AmscanConfigDump(rt);
        // With no configurations only the opening and closing lines remain, as the hourly line is
        // printed once per entry.
        EXPECT_EQ(log.lines().size(), 2u);
    }
    {
        // The dump logs at level 7, and the mask 0x7f has bit 7 cleared, so nothing is captured.
        MaskedLogCapture log(0x7f);
        AmscanConfigDump(rt);
        EXPECT_TRUE(log.lines().empty());
    }
    AmscanConfigFree(rt);
    vesk_event_free_vm_config(vm);
    EXPECT_EQ(AmscanConfigGenerateFromVMConfig(nullptr), nullptr);
    AmscanConfigFree(nullptr);
}

} // namespace
