// The road of a scan request through the real module: the size limit, the
// real-time scan-on rules, the skips that leave a placed verdict alone, the
// real-time slot of the hour of the week, the versions read for a
// pseudo-detection, the machine lookup by uuid text, and the directory test.
#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "../ombra/test_string.h"
#include "pipeline_fixture.h"

namespace {

// One row of the size-limit test. The limit in bytes is max_mb times 1048576, so 2047 gives
// 2146435072, the largest size that row lets through. Both 0 and 2048 are expected to mean
// 2147483647, one byte below 2 GiB, which is why their rows share the same pair of sizes.
struct SizeRow {
    const char *name;
    uint32_t max_mb;
    uint64_t size;
    bool own_config; // the request carries its config (config_id -2)
    bool large_flag;
    int32_t expected; // 5: passed the size rules, stopped at the exclusion
};

// Files ending in ".big" are excluded: a result of 5 proves the size rules let
// the file through without the engine reading gigabytes of holes.
const SizeRow kSizeRows[] = {
    {"ZeroMbLimitIsTwoGiBMinusOne", 0, 2147483647u, false, false, 5},
    {"ZeroMbOneByteOver", 0, 2147483648u, false, false, 8},
    {"Mb2047AtTheLimit", 2047, 2146435072u, false, false, 5},
    {"Mb2047OneByteOver", 2047, 2146435073u, false, false, 8},
    {"Mb2048IsCappedAtTwoGiBMinusOne", 2048, 2147483647u, false, false, 5},
    {"Mb2048OneByteOver", 2048, 2147483648u, false, false, 8},
    {"OwnConfigWithLargeFlagHasNoLimit", 1, 3221225472u, true, true, 5},
    {"OwnConfigWithoutLargeFlagKeepsTheLimit", 1, 3221225472u, true, false, 8},
};

class SizeLimit : public PipelineTest, public ::testing::WithParamInterface<SizeRow> {};

// Each row makes a sparse file and sends it as a manual scan, so neither the scan mode nor the
// hour of the week can decide the result.
TEST_P(SizeLimit, SkipsOnlyAboveTheLimit) {
    const SizeRow &r = GetParam();
    StartConfigured([](vesk_am_config *c) { c->extlist_ProcessExclude = strdup("big"); },
                    kLocalUuid, r.max_mb);
    std::string path = MakeFile("sparse.big", "", r.size);
    vesk_scan_request *q = Request(path, VESK_PROFILE_MANUAL, 0);
    // Request takes the size from stat. If the file system did not give the hole its full length,
    // the row would pass or fail for the wrong reason, so the test stops here.
    ASSERT_EQ(q->size, r.size);
    vesk_am_config *own = nullptr;
    if (r.own_config) {
        own = vesk_event_new_am_config();
        own->config_id = -2;
        // The exclusion is repeated because a request judged by its own configuration does not use
        // the machine's list. Without it the 3 GiB row with the large-file flag would not end at
        // result 5.
        own->extlist_ProcessExclude = strdup("big");
        q->config = own;
        q->is_scanLargeFile = r.large_flag ? 1 : 0;
    }
    Reply rep = Scan(kScanResult, q);
    // The request only borrows this configuration: Scan has already released the event and with it
    // the request, so q must not be used any more, while the configuration had to live until now
    // and is freed by the test.
    vesk_event_free_am_config(own);
    ASSERT_TRUE(rep.has_result);
    EXPECT_EQ(rep.result_code, r.expected);
    EXPECT_EQ(rep.engine_scanned, 0);
    if (r.expected == 8) {
        EXPECT_EQ(rep.skipped, 1);
        EXPECT_EQ(rep.first_error_code, -89);
    } else {
        EXPECT_EQ(rep.first_detection, "QJ_EXCLUDED_EXTENSION");
    }
}

INSTANTIATE_TEST_SUITE_P(Pipeline, SizeLimit, ::testing::ValuesIn(kSizeRows),
                         [](const auto &info) { return std::string(info.param.name); });

// One real-time event against one scan mode. Bit 1 of the mode covers opens and bit 2 covers
// closes, so a close event (2) with mode 1 is skipped. Event 4 follows the open bit, while events
// 3 and 9 are scanned even with mode 0.
struct ScanOnRow {
    const char *name;
    int event_type;
    int scan_mode;
    bool scanned;
};

const ScanOnRow kScanOnRows[] = {
    {"OpenWithOpenBit", 1, 1, true},          {"OpenWithoutOpenBit", 1, 2, false},
    {"CloseWithCloseBit", 2, 2, true},        {"CloseWithoutCloseBit", 2, 1, false},
    {"OpenDirtyWhateverTheMode", 3, 0, true}, {"EventFourFollowsTheOpenBit", 4, 2, false},
    {"EventFourWithOpenBit", 4, 1, true},     {"OtherEventsAreScanned", 9, 0, true},
};

class ScanOn : public PipelineTest, public ::testing::WithParamInterface<ScanOnRow> {};

TEST_P(ScanOn, RealTimeEventsFollowScanMode) {
    const ScanOnRow &r = GetParam();
    const int mode = r.scan_mode;
    // Machine sets scan_mode to 3 before it calls this function, so the row's value replaces the
    // default with both bits on.
    StartConfigured([mode](vesk_am_config *c) { c->scan_mode = mode; });
    std::string path = MakeFile("clean.txt", "nothing to see here\n");
    Reply rep = Scan(kScanResult, Request(path, VESK_PROFILE_REALTIME, r.event_type));
    ASSERT_EQ(rep.rc, 0);
    ASSERT_TRUE(rep.has_result);
    EXPECT_EQ(rep.result_code, r.scanned ? VESK_RESULT_CLEAN : VESK_RESULT_EVENT_SKIPPED);
    EXPECT_EQ(rep.engine_scanned, r.scanned ? 1 : 0);
    // The configuration id is reported for skipped events too. This shows that the configuration
    // was found and that the scan mode, not a missing configuration, caused the skip.
    EXPECT_EQ(rep.config_id, 7);
}

INSTANTIATE_TEST_SUITE_P(Pipeline, ScanOn, ::testing::ValuesIn(kScanOnRows),
                         [](const auto &info) { return std::string(info.param.name); });

// Scan places a verdict with code -1 before sending, so both the deny and the allow checked here
// must have been written by the module. The plain file shows that the deny actions apply only to a
// detection.
TEST_F(PipelineTest, TestFileReachesADenyVerdict) {
    StartConfigured([](vesk_am_config *c) {
        c->active_action_enable = 0; // the table's actions, not the engine's
        c->action_1st = VESK_ACTION_DENY;
        c->action_2nd = VESK_ACTION_DENY;
        memset(&c->action_table, VESK_ACTION_DENY, sizeof c->action_table);
    });
    std::string bad = MakeFile("sample.com", standard_test_string());
    std::string good = MakeFile("good.txt", "plain words\n");
    Reply deny = Scan(kScanRt, Request(bad, VESK_PROFILE_REALTIME, 1));
    EXPECT_EQ(deny.rc, 0);
    EXPECT_EQ(deny.status, VESK_DISPATCH_ACTION_DENY);
    EXPECT_EQ(deny.verdict_code, VESK_RESULT_DETECTION);
    Reply allow = Scan(kScanRt, Request(good, VESK_PROFILE_REALTIME, 1));
    EXPECT_EQ(allow.status, VESK_DISPATCH_ACTION_ALLOW);
    EXPECT_EQ(allow.verdict_code, VESK_RESULT_CLEAN);
}

// Both requests carry the test file, so a scan that ran after all would replace the placed code
// -1. The stop notice comes second because it affects the module for the rest of the test.
TEST_F(PipelineTest, StopFlagAndAsyncOptionLeaveThePlacedResultUntouched) {
    StartConfigured();
    std::string bad = MakeFile("sample.com", standard_test_string());
    vesk_scan_request *q = Request(bad, VESK_PROFILE_REALTIME, 1);
    q->option = 0x4000;
    Reply async = Scan(kScanRt, q);
    EXPECT_EQ(async.rc, 0);
    EXPECT_EQ(async.status, 0u);
    EXPECT_EQ(async.verdict_code, -1);

    vesk_module_ops *ops =
        reinterpret_cast<vesk_module_ops *(*)(void)>(dlsym(m_handle, "get_vesk_operations"))();
    // Only the module's own stop notice is called, not the manager's StopAllModules. m_started
    // therefore stays true and TearDown still performs the full stop.
    ASSERT_EQ(ops->notify_stop(m_context()), 0);
    Reply stopping = Scan(kScanRt, Request(bad, VESK_PROFILE_REALTIME, 1));
    EXPECT_EQ(stopping.rc, 0);
    EXPECT_EQ(stopping.status, 0u);
    EXPECT_EQ(stopping.verdict_code, -1);
}

// The clock seam takes a plain function pointer, which cannot carry a captured value, so the time
// is passed through this global. Set it before FakeClock is installed.
time_t g_fake_now = 0;
time_t FakeClock() {
    return g_fake_now;
}

// Builds the time from local calendar fields, so the weekday and hour of a row hold in whatever
// time zone the test runs. December 2026 becomes tm_year 126 and tm_mon 11, and tm_isdst -1 leaves
// it to mktime to determine daylight saving.
time_t LocalTime(int year, int month, int day, int hour, int minute) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

struct SlotRow {
    const char *name;
    int day; // of December 2026: the 19th is a Saturday, the 20th a Sunday
    int hour;
    int minute;
    bool found; // the machine has real-time configuration only in slot 167
};

// Slots count hours from Sunday midnight: Saturday 23:30 is 6 * 24 + 23 = 167, the last slot, and
// 22:30 is 166. Sunday 00:00 wraps round to 0.
const SlotRow kSlotRows[] = {
    {"SaturdayAt2330IsSlot167", 19, 23, 30, true},
    {"SaturdayAt2230IsSlot166", 19, 22, 30, false},
    {"SundayAtMidnightIsSlot0", 20, 0, 0, false},
};

class HourSlot : public PipelineTest, public ::testing::WithParamInterface<SlotRow> {
  protected:
    // The fake clock has to be removed first: the base TearDown closes m_handle, which Sym needs,
    // and a library that stays mapped could carry the clock into a later test.
    void TearDown() override {
        auto set_clock = Sym<void (*)(time_t(*)(void))>("sctrl_pipeline_set_clock");
        set_clock(nullptr);
        PipelineTest::TearDown();
    }
};

TEST_P(HourSlot, RealTimeSlotIsWeekdayTimes24PlusHour) {
    const SlotRow &r = GetParam();
    Start();
    SetMaxSize(0);
    // StartConfigured would assign the configuration to every hour. Here each real-time slot
    // except 167 gets index -1, so finding a configuration proves which slot was read.
    ASSERT_EQ(SendVm(Machine(kLocalUuid, nullptr, 167)), 0);
    g_fake_now = LocalTime(2026, 12, r.day, r.hour, r.minute);
    Sym<void (*)(time_t(*)(void))>("sctrl_pipeline_set_clock")(FakeClock);
    std::string path = MakeFile("clean.txt", "plain words\n");
    Reply rep = Scan(kScanResult, Request(path, VESK_PROFILE_REALTIME, 1));
    ASSERT_TRUE(rep.has_result);
    // Without a configuration the file stays unscanned with result code 0.
    EXPECT_EQ(rep.result_code, r.found ? VESK_RESULT_CLEAN : VESK_RESULT_NONE);
    EXPECT_EQ(rep.config_id, r.found ? 7 : 0);
}

INSTANTIATE_TEST_SUITE_P(Pipeline, HourSlot, ::testing::ValuesIn(kSlotRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(PipelineTest, PseudoDetectionAloneStillReadsTheVersions) {
    StartConfigured([](vesk_am_config *c) { c->extlist_ProcessExclude = strdup("skip"); });
    std::string path = MakeFile("file.skip", "plain words\n");
    Reply rep = Scan(kScanResult, Request(path, VESK_PROFILE_MANUAL, 0));
    ASSERT_TRUE(rep.has_result);
    EXPECT_EQ(rep.result_code, VESK_RESULT_EXCLUDED_EXT);
    EXPECT_EQ(rep.engine_scanned, 0);
    EXPECT_EQ(rep.first_detection, "QJ_EXCLUDED_EXTENSION");
    EXPECT_FALSE(rep.engine_version.empty());
    EXPECT_FALSE(rep.pattern_version.empty());

    // The contrast under the same configuration: this file is really scanned but has no detection,
    // so the version texts stay empty.
    std::string clean = MakeFile("clean.txt", "plain words\n");
    Reply none = Scan(kScanResult, Request(clean, VESK_PROFILE_MANUAL, 0));
    EXPECT_EQ(none.result_code, VESK_RESULT_CLEAN);
    EXPECT_TRUE(none.engine_version.empty()) << "no detection, no version query";
}

// An empty file gives the same error -89 and skipped mark as a file above the size limit.
TEST_F(PipelineTest, EmptyFileIsSkippedWithTheSkipError) {
    StartConfigured();
    std::string path = MakeFile("empty.txt", "");
    Reply rep = Scan(kScanResult, Request(path, VESK_PROFILE_MANUAL, 0));
    ASSERT_TRUE(rep.has_result);
    EXPECT_EQ(rep.result_code, VESK_RESULT_SKIPPED);
    EXPECT_EQ(rep.first_error_code, -89);
    EXPECT_EQ(rep.skipped, 1);
}

// The passes must run in this order. The first starts the module with the option off; the second
// only sends the machine again under the same uuid, and the new setting has to take effect in the
// running module.
TEST_F(PipelineTest, NetworkDirectoryIsSkippedUnlessEnabled) {
    for (int enabled : {0, 1}) {
        SCOPED_TRACE(enabled);
        if (enabled == 1)
            ASSERT_EQ(SendVm(Machine(kLocalUuid,
                                     [](vesk_am_config *c) { c->scan_network_directory = 1; })),
                      0);
        else
            StartConfigured([](vesk_am_config *c) { c->scan_network_directory = 0; });
        std::string path = MakeFile("share.txt", "plain words\n");
        vesk_scan_request *q = Request(path, VESK_PROFILE_MANUAL, 0);
        // The file itself is in the test's local folder; the request's volume type alone makes it
        // count as a network file.
        q->volume_type = VESK_VOLUME_NETWORK;
        Reply rep = Scan(kScanResult, q);
        ASSERT_TRUE(rep.has_result);
        EXPECT_EQ(rep.result_code, enabled ? VESK_RESULT_CLEAN : VESK_RESULT_SKIPPED);
    }
}

struct UuidRow {
    const char *name;
    std::string request_uuid; // bytes of the 48-byte field
    bool found;
};

// The lengths are given explicitly because a string built from the literal alone would end at the
// first NUL. The second row has 6 characters, the NUL and 11 stale bytes, 18 in all.
const UuidRow kUuidRows[] = {
    {"SameText", std::string("Host-A", 6), true},
    {"OtherPaddingAfterTheNul", std::string("Host-A\0stale-bytes", 18), true},
    {"DiffersInCase", std::string("host-a", 6), false},
    {"Prefix", std::string("Host-", 5), false},
};

class UuidLookup : public PipelineTest, public ::testing::WithParamInterface<UuidRow> {};

TEST_P(UuidLookup, ComparesTheUuidAsTextWithLetterCase) {
    const UuidRow &r = GetParam();
    StartConfigured(nullptr, "Host-A");
    std::string path = MakeFile("clean.txt", "plain words\n");
    vesk_scan_request *q = Request(path, VESK_PROFILE_MANUAL, 0);
    // Request has already written the local uuid here. Without clearing, copying the 6 bytes of
    // "Host-A" over it would leave "Host-A000-0000" and the matching row would fail.
    memset(q->vm_uuid, 0, sizeof q->vm_uuid);
    memcpy(q->vm_uuid, r.request_uuid.data(), r.request_uuid.size());
    Reply rep = Scan(kScanResult, q);
    ASSERT_TRUE(rep.has_result);
    EXPECT_EQ(rep.result_code, r.found ? VESK_RESULT_CLEAN : VESK_RESULT_NONE);
    EXPECT_EQ(rep.config_id, r.found ? 7 : 0);
}

INSTANTIATE_TEST_SUITE_P(Pipeline, UuidLookup, ::testing::ValuesIn(kUuidRows),
                         [](const auto &info) { return std::string(info.param.name); });

// A return code of 0 shows that the event was handled, so the empty slot comes from the event type
// and not from a failure.
TEST_F(PipelineTest, NoReplyIdLeavesTheSlotEmpty) {
    StartConfigured();
    std::string path = MakeFile("clean.txt", "plain words\n");
    Reply rep = Scan(kScanNoReply, Request(path, VESK_PROFILE_MANUAL, 0));
    EXPECT_EQ(rep.rc, 0);
    EXPECT_FALSE(rep.has_result);
}

// Send leaves the event's data null by default, and the module's return code comes back through
// HandleEvent.
TEST_F(PipelineTest, RequestWithoutPayloadIsCode12) {
    StartConfigured();
    EXPECT_EQ(Send(kScanResult), 12);
}

struct DirRow {
    const char *path;
    const char *dir;
    int expected; // 0 inside
};

// Letter case is ignored and a trailing separator on the directory is accepted. "/database/a"
// begins with "/data" but the next character is no separator, so it is outside. The directory
// itself is not inside itself, and an empty directory contains nothing.
const DirRow kDirRows[] = {
    {"/data/a.txt", "/data", 0},  {"/DATA/a.txt", "/data", 0}, {"/data/a.txt", "/data/", 0},
    {"C:\\dir\\f", "c:\\DIR", 0}, {"/data", "/data", 1},       {"/data/", "/data/", 1},
    {"/database/a", "/data", 1},  {"/data/a", "", 1},          {"/other/data/a", "/data", 1},
};

// Needs no manager or engine, so it opens the library directly. The loop uses EXPECT so that a
// failing row still reaches dlclose, after which in_dir must not be called.
TEST(ScanctrlPathInDir, InsideOnlyAtASeparator) {
    void *lib = dlopen(VESK_SCANCTRL_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto in_dir =
        reinterpret_cast<int (*)(const char *, const char *)>(dlsym(lib, "scanctrl_path_in_dir"));
    ASSERT_NE(in_dir, nullptr);
    for (const DirRow &r : kDirRows)
        EXPECT_EQ(in_dir(r.path, r.dir), r.expected) << r.path << " in " << r.dir;
    dlclose(lib);
}

} // namespace

namespace {

// The request carries no volume name: a resolved flag taken over from it
// spliced an empty name into the directory of the exclusion check, so an
// excluded folder on a mapped path was scanned.
TEST_F(PipelineTest, ResolvedFlagOfTheRequestIsNotTakenOver) {
    StartConfigured([](vesk_am_config *c) { c->exception_dir_list = strdup("share\\di*"); });
    // A real file gives the request a valid plug-in and size; only the path text is then replaced
    // by the mapped one.
    std::string real = MakeFile("f.txt", "plain words\n");
    vesk_scan_request *q = Request(real, VESK_PROFILE_MANUAL, 0);
    free(q->path);
    // The directory to check is share\dir, which the pattern share\di* matches only if the two
    // mount fields set below leave the path unchanged.
    q->path = strdup("share\\dir\\f.txt");
    q->volume_resolved = 1;
    q->mount_prefix_len = 4;
    Reply rep = Scan(kScanResult, q);
    ASSERT_TRUE(rep.has_result);
    EXPECT_EQ(rep.result_code, VESK_RESULT_EXCLUDED_DIR);
}

} // namespace
