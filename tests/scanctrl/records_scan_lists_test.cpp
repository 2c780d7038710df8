// Scan control's capped appends to a scan result's detection and error lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sctrl_scan_result.h"

namespace {

// SetUp gives each test a fresh result and TearDown frees it. The two counts are globals that cap
// the appends, so TearDown sets both back to 2147483647; a cap of 0 or 1 left by a row could
// otherwise shorten the lists of the next test.
class ScanResultAppend : public ::testing::Test {
  protected:
    void SetUp() override { result_ = vesk_event_new_scan_result(); }
    void TearDown() override {
        vesk_event_free_scan_result(result_);
        sctrl_virus_info_count = 2147483647;
        sctrl_error_info_count = 2147483647;
    }
    vesk_scan_result *result_ = nullptr;
};

TEST_F(ScanResultAppend, CapsBoundTheListsButNotTheEngineCounters) {
    struct Row {
        int cap;
        int tries;
        int kept;
    };
    // With cap 1 and three tries, i = 0 is kept and i = 1 and 2 get -1, so each list ends with one
    // node. Cap 0 keeps nothing and the largest int keeps all three.
    for (Row row : {Row{0, 2, 0}, Row{1, 3, 1}, Row{2147483647, 3, 3}}) {
        vesk_event_free_scan_result(result_);
        result_ = vesk_event_new_scan_result();
        sctrl_virus_info_count = row.cap;
        sctrl_error_info_count = row.cap;
        result_->nr_virus = 7; // counted by the engine callbacks, not here
        int added = 0;
        for (int i = 0; i < row.tries; i++) {
            int rc = sctrl_scan_add_virus_info(result_, nullptr, "Name", 2, 1);
            vesk_scan_error_info *e = sctrl_scan_add_error_info(result_, "err", -89);
            // Both lists share the cap and the number of tries, so they fill up in step: one call
            // refuses with -1, the other with null.
            EXPECT_EQ(rc == 0, e != nullptr);
            EXPECT_EQ(rc, i < row.kept ? 0 : -1) << row.cap << "/" << i;
            added += rc == 0;
        }
        EXPECT_EQ(added, row.kept);
        EXPECT_EQ(result_->nr_virus_info, row.kept);
        EXPECT_EQ(result_->nr_error_info, row.kept);
        EXPECT_EQ(result_->virus_info_head == nullptr, row.kept == 0);
        EXPECT_EQ(result_->nr_virus, 7u);
    }
}

TEST_F(ScanResultAppend, NodeCopiesNameTimesAndDetectedSha1) {
    result_->ctime_ns = 11;
    result_->mtime_ns = 22;
    result_->detections[VESK_DETECTION_UDF].detected_sha1 =
        strdup(std::string(VESK_SHA1_HEX_LEN, 'F').c_str());
    result_->detected_sha1 = result_->detections[VESK_DETECTION_UDF].detected_sha1; // borrowed
    // Of these 100 characters the node keeps the first 63.
    const std::string long_name(100, 'n');
    ASSERT_EQ(sctrl_scan_add_virus_info(result_, "inner", long_name.c_str(), 2, 12), 0);
    // With the borrowed pointer cleared, the second node must hold no SHA-1. A null name becomes
    // an empty text, while a null inner name stays null.
    result_->detected_sha1 = nullptr;
    ASSERT_EQ(sctrl_scan_add_virus_info(result_, nullptr, nullptr, 3, 7), 0);

    const vesk_scan_virus_info *first = result_->virus_info_head;
    EXPECT_EQ(std::string(first->name), long_name.substr(0, 63));
    EXPECT_STREQ(first->inner_name, "inner");
    EXPECT_EQ(first->result_code, 2u);
    EXPECT_EQ(first->malware_type, 12u);
    EXPECT_EQ(first->ctime_ns, 11u);
    EXPECT_EQ(first->mtime_ns, 22u);
    EXPECT_STREQ(first->detected_sha1, result_->detections[VESK_DETECTION_UDF].detected_sha1);
    // Equal text at another address proves that the node has its own copy, which can be freed
    // apart from the detection block's.
    EXPECT_NE(first->detected_sha1, result_->detections[VESK_DETECTION_UDF].detected_sha1);
    const vesk_scan_virus_info *second = first->next;
    ASSERT_EQ(second, result_->virus_info_tail);
    EXPECT_STREQ(second->name, "");
    EXPECT_EQ(second->inner_name, nullptr);
    EXPECT_EQ(second->detected_sha1, nullptr);

    vesk_scan_error_info *e = sctrl_scan_add_error_info(result_, nullptr, -1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->text, nullptr);
    EXPECT_EQ(result_->error_info_tail, e);
    // Borrowed again at release: the block's text is freed once (ASan).
    result_->detected_sha1 = result_->detections[VESK_DETECTION_UDF].detected_sha1;
}

} // namespace
