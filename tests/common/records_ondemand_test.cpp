// Real-time filters, on-demand and notification payloads: copies and
// destructors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "vesk_ondemand.h"
#include "vesk_patterns_version.h"
#include "vesk_records_alloc.h"
#include "vesk_rtscan.h"

namespace {

// Builds filter, on-demand and notification records by hand on the heap, passes them to the
// library's copy and free functions, and checks what comes back. The helpers texts and full_filter
// supply the input; the filter copy tests compare counts, contents and addresses, then release
// source and copy separately. For the destructors a leak shows up only under LeakSanitizer, as
// most of those calls have nothing to assert. The failure tests depend on a setting that outlives
// the call, vesk_records_fail_alloc_after, so they put it back to -1 before going on.
char **texts(std::initializer_list<const char *> items) {
    auto **array = static_cast<char **>(calloc(items.size(), sizeof(char *)));
    size_t i = 0;
    for (const char *item : items)
        array[i++] = item ? strdup(item) : nullptr;
    return array;
}

// Fills all five lists. exclude_exts holds one text but counts 2, because the count covers the
// NULL slot as well. The caller owns the result and either frees it or hands it to a record that
// does.
vesk_rtscan_filter *full_filter() {
    auto *f = static_cast<vesk_rtscan_filter *>(calloc(1, sizeof(vesk_rtscan_filter)));
    f->include_exts = texts({"exe", "dll", "com"});
    f->nr_include_ext = 3;
    f->include_dirs = texts({"/home"});
    f->nr_include_dir = 1;
    f->exclude_exts = texts({"txt", nullptr});
    f->nr_exclude_ext = 2;
    f->exclude_dirs = texts({"/proc", "/sys"});
    f->nr_exclude_dir = 2;
    f->exclude_procs = texts({"/usr/bin/backup"});
    f->nr_exclude_proc = 1;
    f->cfg_not_scan_network_directory = 1;
    return f;
}

TEST(RtscanFilterCopy, CopiesEveryListWithItsCount) {
    vesk_rtscan_filter *f = full_filter();
    vesk_rtscan_filter *copy = vesk_event_copy_rtscan_filter(f);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->nr_include_ext, 3u);
    EXPECT_STREQ(copy->include_exts[2], "com");
    // Equal text at a different address shows that the entry was duplicated; a shared pointer
    // would be released twice by the two frees below.
    EXPECT_NE(copy->include_exts[2], f->include_exts[2]);
    EXPECT_EQ(copy->nr_exclude_ext, 2u);
    EXPECT_EQ(copy->exclude_exts[1], nullptr); // a NULL entry stays NULL
    EXPECT_STREQ(copy->exclude_dirs[1], "/sys");
    EXPECT_STREQ(copy->exclude_procs[0], "/usr/bin/backup");
    EXPECT_EQ(copy->cfg_not_scan_network_directory, 1);
    vesk_event_free_rtscan_filter(f);
    vesk_event_free_rtscan_filter(copy);
    EXPECT_EQ(vesk_event_copy_rtscan_filter(nullptr), nullptr);
    vesk_event_free_rtscan_filter(nullptr);
}

// A missing list overrides its count: include_exts is NULL with a count of 3, and the copy has to
// say 0, or a later loop would index an array that isn't there. The list that is present keeps its
// count of 1.
TEST(RtscanFilterCopy, AbsentListGetsCountZero) {
    auto *f = static_cast<vesk_rtscan_filter *>(calloc(1, sizeof(vesk_rtscan_filter)));
    f->nr_include_ext = 3; // count without a list
    f->exclude_dirs = texts({"/tmp"});
    f->nr_exclude_dir = 1;
    vesk_rtscan_filter *copy = vesk_event_copy_rtscan_filter(f);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->include_exts, nullptr);
    EXPECT_EQ(copy->nr_include_ext, 0u);
    EXPECT_EQ(copy->nr_exclude_dir, 1u);
    vesk_event_free_rtscan_filter(copy);
    vesk_event_free_rtscan_filter(f); // frees by the list, never by a stale count
}

TEST(RtscanFilterCopy, FailedAllocationFreesThePartialCopy) {
    vesk_rtscan_filter *f = full_filter();
    // record, then per list its array and each present entry: 1 + 4 + 2 + 2 + 3 + 2
    const int allocations = 14;
    // k is the number of allocations that succeed before one fails: 0 refuses the first, 13 the
    // last one needed, and 14 is just enough. Going up to 14 tests the success side of the
    // boundary too.
    for (int k = 0; k <= allocations; k++) {
        vesk_records_fail_alloc_after(k);
        vesk_rtscan_filter *copy = vesk_event_copy_rtscan_filter(f);
        // Switched off before the checks, so that the simulated failure can't reach allocations
        // made afterwards.
        vesk_records_fail_alloc_after(-1);
        EXPECT_EQ(copy == nullptr, k < allocations) << k;
        vesk_event_free_rtscan_filter(copy);
    }
    vesk_event_free_rtscan_filter(f);
}

TEST(RtscanFilters, ArrayCopySkipsAbsentFiltersAndFreesOnFailure) {
    vesk_rtscan_filter *filters[] = {full_filter(), nullptr, full_filter()};
    vesk_rtscan_filter **copy = vesk_event_copy_rtscan_filters(filters, 3);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy[0], nullptr);
    EXPECT_EQ(copy[1], nullptr);
    EXPECT_STREQ(copy[2]->include_dirs[0], "/home");
    vesk_event_free_rtscan_filters(copy, 3);

    // The first filter uses 14 allocations, so a budget of 20 runs out inside the one at index 2.
    // The caller gets only NULL, so the function itself has to release the finished first copy.
    vesk_records_fail_alloc_after(20); // the second filter cannot be made
    EXPECT_EQ(vesk_event_copy_rtscan_filters(filters, 3), nullptr);
    vesk_records_fail_alloc_after(-1);

    // A real-time configuration owns its filter array.
    auto *config = static_cast<vesk_rtscan_config *>(calloc(1, sizeof(vesk_rtscan_config)));
    config->nr_config = 3;
    config->filters = static_cast<vesk_rtscan_filter **>(calloc(3, sizeof(vesk_rtscan_filter *)));
    // Ownership of the two source filters moves to the configuration here, so the test must not
    // free them itself. Slot 1 stays NULL from calloc.
    config->filters[0] = filters[0];
    config->filters[2] = filters[2];
    vesk_event_free_rtscan_config(config);
    vesk_event_free_rtscan_config(nullptr);
    vesk_event_free_rtscan_filters(nullptr, 3);
}

TEST(TextArrayCopy, DuplicatesEachEntry) {
    char **src = texts({"a", nullptr, "c"});
    char **copy = event_copy_text_array(src, 3);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy[0], "a");
    EXPECT_EQ(copy[1], nullptr);
    EXPECT_NE(copy[2], src[2]);
    // The texts go before the arrays that point to them. The middle slot is NULL, for which free
    // does nothing.
    for (int i = 0; i < 3; i++) {
        free(copy[i]);
        free(src[i]);
    }
    free(copy);
    free(src);
    EXPECT_EQ(event_copy_text_array(nullptr, 2), nullptr);
}

// Puts the new element in front of next and returns it as the head, so nested calls read in list
// order: the call with "/a" around the one with "/c" gives /a, then /c.
vesk_ods_sync_infected_file *infected(const char *path, vesk_ods_sync_infected_file *next) {
    vesk_ods_sync_infected_file *f = vesk_event_new_ods_sync_infected_file();
    f->path = strdup(path);
    f->virusName = strdup("Eicar");
    f->quarantineID = strdup("q1");
    f->next = next;
    return f;
}

TEST(OdsSyncRecords, FreeReleasesEveryListElement) {
    vesk_ods_sync_request *request = vesk_event_new_ods_sync_request();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->nr_files, 0u);
    request->batchID = strdup("batch-1");
    // Has to match the number of texts in fileLists, since the array carries no end marker of its
    // own.
    request->nr_files = 3;
    request->fileLists = texts({"/a", "/b", "/c"});
    vesk_ods_sync_response *response = vesk_event_new_ods_sync_response();
    ASSERT_NE(response, nullptr);
    response->response_text = strdup("{}");
    response->infectedFiles = infected("/a", infected("/c", nullptr));
    response->numOfFileInfected = 2;

    vesk_convert_ods_sync_result *convert = vesk_event_new_convert_ods_sync_result();
    ASSERT_NE(convert, nullptr);
    convert->request = request;
    convert->response = response;
    // One call has to release the request with its three file names, the response with its two
    // list elements, and the record holding both.
    vesk_event_free_convert_ods_sync_result(convert); // LeakSanitizer checks the rest

    // The NULL result lets a caller store it straight back into the list head.
    EXPECT_EQ(vesk_event_free_ods_sync_infected_files(infected("/x", nullptr)), nullptr);
    vesk_event_free_ods_sync_request(nullptr);
    vesk_event_free_ods_sync_response(nullptr);
    vesk_event_free_convert_ods_sync_result(nullptr);
}

TEST(OdsCommandRecords, FreeReleasesFilterAndBlock) {
    auto *cmd = static_cast<vesk_event_ods_cmd *>(calloc(1, sizeof(vesk_event_ods_cmd)));
    cmd->filter = full_filter();
    cmd->block = malloc(64);
    vesk_event_free_ods_cmd(cmd);
    auto *result =
        static_cast<vesk_event_ods_cmd_result *>(calloc(1, sizeof(vesk_event_ods_cmd_result)));
    result->filter = full_filter();
    vesk_event_free_ods_cmd_result(result);
    vesk_event_free_ods_cmd(nullptr);
    vesk_event_free_ods_cmd_result(nullptr);
}

TEST(NotificationPayloads, FreeReleasesTheirTexts) {
    auto *hc = static_cast<vesk_event_hc_cat_common *>(calloc(1, sizeof(vesk_event_hc_cat_common)));
    hc->state = 1;
    hc->text = strdup("category");
    vesk_event_free_hc_cat_common(hc);
    auto *tc = static_cast<vesk_event_tessel_connection *>(
        calloc(1, sizeof(vesk_event_tessel_connection)));
    tc->server = strdup("server");
    tc->reason = strdup("timeout");
    vesk_event_free_tessel_connection(tc);
    auto *gn = static_cast<vesk_event_get_notifications *>(
        calloc(1, sizeof(vesk_event_get_notifications)));
    gn->machine_id = strdup("0000-0000-0000");
    gn->notifications = malloc(128);
    vesk_event_free_get_notifications(gn);
    vesk_event_free_hc_cat_common(nullptr);
    vesk_event_free_tessel_connection(nullptr);
    vesk_event_free_get_notifications(nullptr);
}

TEST(PatternsVersionList, FreeReleasesEveryRecord) {
    vesk_patterns_version *head = nullptr;
    for (const char *name : {"Virus Pattern", "Pitfall Pattern", "Pitfall Exception Pattern"}) {
        auto *v = static_cast<vesk_patterns_version *>(calloc(1, sizeof(vesk_patterns_version)));
        snprintf(v->name, sizeof v->name, "%s", name);
        // Prepending needs no tail pointer but reverses the order: "Pitfall Exception Pattern"
        // ends up as the head. The names are stored inside the records, so there is no separate
        // text to free.
        v->next = head;
        head = v;
    }
    EXPECT_EQ(vesk_event_free_patterns_version(head), nullptr);
    EXPECT_EQ(vesk_event_free_patterns_version(nullptr), nullptr);
}

} // namespace
