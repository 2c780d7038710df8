// The on-demand sync functions of the real-time scan core: a finished scan
// result converted into the sync response, and the manual-scan
// configuration copy fetched from the real scan control, configured with
// a machine as the dispatcher would.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "amscan_core.h"
#include "pipeline_fixture.h"
#include "records_log_capture.h"
#include "vesk_ondemand.h"
#include "vesk_records_alloc.h"
#include "vesk_scan_result.h"

namespace {

// The rows fill this by position, so the field order matters. An error code of 0 means that the
// action succeeded, and a null inner leaves the inner name unset.
struct Detection {
    const char *name;
    const char *inner;
    uint8_t act_1st, act_2nd;
    int32_t err_1st, err_2nd;
};

// The caller owns the returned result and must release it with vesk_event_free_scan_result. The
// target is 17 characters long and its mount part, /mnt/c, takes 6; the path test depends on both
// lengths.
vesk_scan_result *Result(int32_t code, const std::vector<Detection> &list) {
    vesk_scan_result *r = vesk_event_new_scan_result();
    EXPECT_NE(r, nullptr);
    r->result_code = code;
    snprintf(r->volume_name, sizeof r->volume_name, "C:");
    r->target = strdup("/mnt/c/data/a.exe");
    r->quarantine_info = strdup("Q-1");
    for (const Detection &d : list) {
        // calloc leaves next null, which ends the list at the newest node without a separate step.
        auto *v = static_cast<vesk_scan_virus_info *>(calloc(1, sizeof(vesk_scan_virus_info)));
        snprintf(v->name, sizeof v->name, "%s", d.name);
        v->inner_name = d.inner != nullptr ? strdup(d.inner) : nullptr;
        // Every detection carries result code 7 and type 5, which the tests later expect as
        // errorCode, virusMajorType and the 5 in the log line.
        v->result_code = 7;
        v->malware_type = 5;
        v->act_1st = d.act_1st;
        v->act_2nd = d.act_2nd;
        v->act_1st_error_code = d.err_1st;
        v->act_2nd_error_code = d.err_2nd;
        // Nodes are added at the tail so that the list keeps the order of the input, which the
        // append and failed allocation tests rely on.
        if (r->virus_info_tail != nullptr)
            r->virus_info_tail->next = v;
        else
            r->virus_info_head = v;
        r->virus_info_tail = v;
        r->nr_virus_info++;
    }
    return r;
}

struct Sync : ::testing::Test {
    void SetUp() override {
        response = vesk_event_new_ods_sync_response();
        ASSERT_NE(response, nullptr);
    }
    void TearDown() override {
        // The allocation limit outlives a single test, so it is lifted first. A test that stops
        // early would otherwise leave it in force for the tests after it.
        vesk_records_fail_alloc_after(-1);
        vesk_event_free_ods_sync_response(response);
        vesk_event_free_scan_result(result);
    }
    // The pointers are borrowed from the response and become invalid once it is freed, so the
    // tests call this again after each new conversion.
    std::vector<vesk_ods_sync_infected_file *> Entries() const {
        std::vector<vesk_ods_sync_infected_file *> out;
        for (auto *e = response->infectedFiles; e != nullptr; e = e->next)
            out.push_back(e);
        return out;
    }
    vesk_ods_sync_response *response = nullptr;
    vesk_scan_result *result = nullptr;
};

// Two detections go in, but PACP_CORRUPTPE.STD is left out of both the count and the list, so the
// infected count is 1. Clean and skipped results still count the other detection without giving it
// an entry.
TEST_F(Sync, CountsScannedAndConvertedDetections) {
    struct Row {
        int32_t code;
        uint32_t infected;
        size_t entries;
    } rows[] = {{VESK_RESULT_CLEAN, 1, 0},
                {VESK_RESULT_DETECTION, 1, 1},
                {VESK_RESULT_FAILED, 1, 1},
                {VESK_RESULT_UNSCANNABLE, 1, 1},
                {VESK_RESULT_SKIPPED, 1, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.code);
        vesk_event_free_ods_sync_response(response);
        // On the first row result is still null, so the free function has to accept that. Later
        // rows release the result built by the row before.
        vesk_event_free_scan_result(result);
        response = vesk_event_new_ods_sync_response();
        result = Result(r.code, {{"PACP_CORRUPTPE.STD", nullptr, 0, 0, 0, 0},
                                 {"Eicar_test_file", nullptr, 4, 0, 0, 0}});
        ASSERT_EQ(AmscanCore::ConvertScanResult(result, response), 0);
        EXPECT_EQ(response->numOfFileScanned, 1u);
        EXPECT_EQ(response->numOfFileInfected, r.infected);
        ASSERT_EQ(Entries().size(), r.entries);
        if (r.entries == 1) {
            // The one entry has to be the second detection: action 4 is its first action, taken
            // because its error code is 0.
            vesk_ods_sync_infected_file *e = Entries()[0];
            EXPECT_STREQ(e->virusName, "Eicar_test_file");
            EXPECT_EQ(e->virusMajorType, 5);
            EXPECT_EQ(e->errorCode, 7);
            EXPECT_EQ(e->action, 4);
        }
    }
    // A clean result with no detections counts the file only.
    vesk_event_free_ods_sync_response(response);
    vesk_event_free_scan_result(result);
    response = vesk_event_new_ods_sync_response();
    result = Result(VESK_RESULT_CLEAN, {});
    ASSERT_EQ(AmscanCore::ConvertScanResult(result, response), 0);
    // Converting the same result twice shows that the counters add up across calls: two files
    // scanned, none infected.
    ASSERT_EQ(AmscanCore::ConvertScanResult(result, response), 0);
    EXPECT_EQ(response->numOfFileScanned, 2u);
    EXPECT_EQ(response->numOfFileInfected, 0u);
    EXPECT_EQ(response->infectedFiles, nullptr);
}

// The path is the volume name, then the target without its mount prefix, then the inner name with
// no separator. With prefix 6, "C:", "/data/a.exe" and "inner/x.bin" join to
// "C:/data/a.exeinner/x.bin".
TEST_F(Sync, PathUsesTheMountPrefixOnlyInsideTheTarget) {
    struct Row {
        uint8_t resolved, type;
        int32_t prefix;
        const char *inner;
        const char *path;
    } rows[] = {
        {1, 0, 6, "inner/x.bin", "C:/data/a.exeinner/x.bin"},
        {1, 0, 17, nullptr, "C:"},                      // the whole target cut away
        {1, 0, 18, nullptr, "C:/mnt/c/data/a.exe"},     // one past the end
        {1, 0, 100000, nullptr, "C:/mnt/c/data/a.exe"}, // far past the end
        {1, 0, -3, nullptr, "C:/mnt/c/data/a.exe"},
        {1, 0, 0, nullptr, "C:/mnt/c/data/a.exe"},
        {0, 0, 6, nullptr, "C:/mnt/c/data/a.exe"}, // not resolved
        {1, 1, 6, nullptr, "C:/mnt/c/data/a.exe"}, // another volume type
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.prefix) + " " + r.path);
        vesk_event_free_ods_sync_response(response);
        vesk_event_free_scan_result(result);
        response = vesk_event_new_ods_sync_response();
        result = Result(VESK_RESULT_DETECTION, {{"Virus_A", r.inner, 2, 0, 0, 0}});
        // The prefix is cut only when the volume is resolved, its type is 0 and the length lies
        // between 1 and the target's 17. In every other row the whole target is kept, so a bad
        // length never moves the start past the end of the string.
        result->volume_resolved = r.resolved;
        result->volume_type = r.type;
        result->mount_prefix_len = r.prefix;
        MaskedLogCapture log(0xff);
        ASSERT_EQ(AmscanCore::ConvertScanResult(result, response), 0);
        ASSERT_EQ(Entries().size(), 1u);
        EXPECT_STREQ(Entries()[0]->path, r.path);
        // The log line repeats the path, the name, the type 5 set by Result and the resulting
        // action 2.
        EXPECT_TRUE(log.contains(std::string("[AMSCAN] convert new am event (") + r.path +
                                 "/Virus_A/5/2)"));
    }
}

// The reported action is the first if its error code is 0, else the second if that one is 0, else
// 0. For 3 then 2 with errors -1 and 0, the entry says 2.
TEST_F(Sync, ActionFromErrorCodesOrTheDetectionsOwnLayer) {
    struct Row {
        const char *name;
        uint32_t max_layer;
        int32_t last_status;
        Detection d;
        int32_t action;
        bool quarantine_id;
    } rows[] = {
        {"first ok", 0, 0, {"V", nullptr, 2, 4, 0, 0}, 2, true},
        {"second ok", 0, 0, {"V", nullptr, 3, 2, -1, 0}, 2, true},
        {"both failed", 0, 0, {"V", nullptr, 3, 2, -1, -1}, 0, true},
        {"no layer, clean ok", 0, 0, {"V", nullptr, 3, 2, 0, 0}, 3, true},
        {"layer, clean ok", 1, 0, {"V", nullptr, 3, 2, 0, 0}, 3, false},
        {"layer, delete ok", 2, 0, {"V", nullptr, 4, 2, 0, 0}, 4, false},
        {"layer, quarantine ok", 1, 0, {"V", nullptr, 2, 4, 0, 0}, 2, true},
        {"layer, both failed", 1, 0, {"V", nullptr, 3, 4, -1, -1}, 0, true},
        {"layer, second delete", 1, 0, {"V", nullptr, 3, 4, -1, 0}, 4, false},
        {"layer, second quarantine", 1, 0, {"V", nullptr, 3, 2, -1, 0}, 2, true},
        {"layer, last action failed", 1, 5, {"V", nullptr, 3, 2, 0, 0}, 3, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        vesk_event_free_ods_sync_response(response);
        vesk_event_free_scan_result(result);
        response = vesk_event_new_ods_sync_response();
        result = Result(VESK_RESULT_DETECTION, {r.d});
        // The quarantine id is left out only when max_layer is not 0, the last action status is 0
        // and the reported action is 3 or 4. If one of these doesn't hold, as with status 5 in the
        // last row, the id stays.
        result->max_layer = r.max_layer;
        result->last_action_status = r.last_status;
        ASSERT_EQ(AmscanCore::ConvertScanResult(result, response), 0);
        ASSERT_EQ(Entries().size(), 1u);
        EXPECT_EQ(Entries()[0]->action, r.action);
        if (r.quarantine_id)
            EXPECT_STREQ(Entries()[0]->quarantineID, "Q-1");
        else
            EXPECT_EQ(Entries()[0]->quarantineID, nullptr);
    }
}

TEST_F(Sync, FailedEntryKeepsTheEarlierOnesAndNullIsRefused) {
    result = Result(VESK_RESULT_DETECTION, {{"One", nullptr, 2, 0, 0, 0},
                                            {"Two", nullptr, 2, 0, 0, 0},
                                            {"Three", nullptr, 2, 0, 0, 0}});
    // The first entry's allocation goes through, the second's fails.
    vesk_records_fail_alloc_after(1);
    // A failed allocation gives -12 but doesn't undo the work: the first entry stays linked and
    // the file is counted as scanned. The infected count is still 0, so after an error it doesn't
    // match the length of the list.
    EXPECT_EQ(AmscanCore::ConvertScanResult(result, response), -12);
    // Allocation is allowed again before the remaining checks, so that the -2 results below come
    // from the null arguments and not from the limit.
    vesk_records_fail_alloc_after(-1);
    ASSERT_EQ(Entries().size(), 1u);
    EXPECT_STREQ(Entries()[0]->virusName, "One");
    EXPECT_EQ(response->numOfFileScanned, 1u);
    EXPECT_EQ(response->numOfFileInfected, 0u);

    EXPECT_EQ(AmscanCore::ConvertScanResult(nullptr, response), -2);
    EXPECT_EQ(AmscanCore::ConvertScanResult(result, nullptr), -2);
    // The count is still 1, which shows that the refused calls return before they touch the
    // response.
    EXPECT_EQ(response->numOfFileScanned, 1u);
}

TEST_F(Sync, LaterResultsAppendAfterTheEarlierEntries) {
    result =
        Result(VESK_RESULT_DETECTION, {{"One", nullptr, 2, 0, 0, 0}, {"Two", "in", 2, 0, 0, 0}});
    ASSERT_EQ(AmscanCore::ConvertScanResult(result, response), 0);
    vesk_scan_result *second = Result(VESK_RESULT_DETECTION, {{"Three", nullptr, 2, 0, 0, 0}});
    ASSERT_EQ(AmscanCore::ConvertScanResult(second, response), 0);
    // The second result is freed before the entries are read, so an entry must not point into the
    // result it came from.
    vesk_event_free_scan_result(second);
    std::vector<std::string> names;
    for (vesk_ods_sync_infected_file *e : Entries())
        names.push_back(e->virusName);
    EXPECT_EQ(names, (std::vector<std::string>{"One", "Two", "Three"}));
    // The inner name "in" follows the target directly. No mount prefix was set, so /mnt/c stays in
    // the path.
    EXPECT_STREQ(Entries()[1]->path, "C:/mnt/c/data/a.exein");
    EXPECT_EQ(response->numOfFileScanned, 2u);
    EXPECT_EQ(response->numOfFileInfected, 3u);
}

// The real scan control with one machine whose manual scan has
// configuration 7 with lists set.
class ManualConfigCopy : public PipelineTest {
  protected:
    // A fatal failure inside the base SetUp only leaves that function, so it has to be checked
    // here before the pipeline is configured.
    void SetUp() override {
        PipelineTest::SetUp();
        if (HasFatalFailure())
            return;
        // The strings are allocated because the configuration releases its lists when it is freed.
        // The network switch is set to 0 so that the strip test can see it change to 1.
        StartConfigured([](vesk_am_config *c) {
            c->scan_dir_list = strdup("/home");
            c->exception_file_list = strdup("/tmp/x");
            c->exception_dir_list = strdup("/proc");
            c->exception_proc_list = strdup("bash");
            c->extlist_ProcessExclude = strdup("txt");
            c->extlist_ProcessBlock = strdup("scr");
            c->extlist_Process = strdup("exe,com");
            c->extlist_ArchProcess = strdup("zip");
            c->scan_network_directory = 0;
        });
    }
};

// The caller owns each copy and frees it. A machine id that is unknown, null or too long gives
// null and no record to free.
TEST_F(ManualConfigCopy, KnownMachineGetsACopyAndUnknownNull) {
    MaskedLogCapture log(0xff);
    vesk_am_config *copy = AmscanCore::GetDupManualScanConfig(kLocalUuid);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->config_id, 7);
    EXPECT_STREQ(copy->extlist_Process, "exe,com");
    EXPECT_STREQ(copy->scan_dir_list, "/home");
    EXPECT_TRUE(log.contains("[AMSCAN] vesk_event_release(GET_DUP_MS_CONFIG) done: "));
    vesk_event_free_am_config(copy);

    // The copy is the caller's: a second one is a different record.
    vesk_am_config *a = AmscanCore::GetDupManualScanConfigEx(kLocalUuid, false);
    vesk_am_config *b = AmscanCore::GetDupManualScanConfigEx(kLocalUuid, false);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Both copies are still held when their addresses are compared; had the first been freed, the
    // second could have reused its memory.
    EXPECT_NE(a, b);
    EXPECT_STREQ(a->exception_dir_list, "/proc");
    vesk_event_free_am_config(a);
    vesk_event_free_am_config(b);

    EXPECT_EQ(AmscanCore::GetDupManualScanConfig("nobody"), nullptr);
    EXPECT_EQ(AmscanCore::GetDupManualScanConfigEx("nobody", true), nullptr);
    EXPECT_EQ(AmscanCore::GetDupManualScanConfig(nullptr), nullptr);
    // A machine id longer than the query holds is cut, so it matches nothing.
    EXPECT_EQ(AmscanCore::GetDupManualScanConfig(std::string(80, 'x').c_str()), nullptr);
}

// Stripping changes more than the lists: config_id goes from 7 to -2 and scan_network_directory
// from 0 to 1.
TEST_F(ManualConfigCopy, StripDropsTheListsOnly) {
    vesk_am_config *copy = AmscanCore::GetDupManualScanConfigEx(kLocalUuid, true);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->config_id, -2);
    EXPECT_EQ(copy->scan_network_directory, 1);
    // These are the seven lists that stripping clears. extlist_ArchProcess is a list as well but
    // must survive, hence the separate check for "zip" below.
    for (char *list : {copy->scan_dir_list, copy->exception_file_list, copy->exception_dir_list,
                       copy->exception_proc_list, copy->extlist_ProcessExclude,
                       copy->extlist_ProcessBlock, copy->extlist_Process})
        EXPECT_EQ(list, nullptr);
    EXPECT_STREQ(copy->extlist_ArchProcess, "zip");
    EXPECT_EQ(copy->scan_mode, 3);
    vesk_event_free_am_config(copy);
}

} // namespace
