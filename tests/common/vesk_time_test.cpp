// Time conversions, atomics, profiling records and the scope timer.
#include "vesk_log.h"
#include "vesk_profiling.h"
#include "vesk_time.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "text_match.h"

namespace {

// Checks time conversions, atomic counters, profiling records and the scope timer. Clock results
// cannot be known beforehand, so they are bracketed between two readings of the same clock, while
// the arithmetic is tested with fixed values. A profiling record is initialised, started and
// stopped, and the diff call then adds the interval to its total, from which the elapsed and
// average times come. The scope timer depends on two globals, its enable flag and the log mask,
// which its test sets for each row and resets at the end.
struct ConvRow {
    const char *name;
    uint64_t (*fn)(uint64_t);
    uint64_t in;
    uint64_t out;
};

// Inputs converted to a coarser unit lie just below the next whole one, so rounding would give 2
// where truncation gives 1: 1999999999 ns is 1 s. The 3 s to nanoseconds row gives 3000000000,
// which does not fit a signed 32-bit value.
constexpr ConvRow kConversions[] = {
    {"NsToSec", VESKTimeNsToSec, 1999999999ULL, 1},
    {"NsToMs", VESKTimeNsToMs, 1999999ULL, 1},
    {"NsToUs", VESKTimeNsToUs, 1999ULL, 1},
    {"SecToMs", VESKTimeSecToMs, 3, 3000},
    {"SecToUs", VESKTimeSecToUs, 3, 3000000},
    {"SecToNs", VESKTimeSecToNs, 3, 3000000000ULL},
    {"MsToSec", VESKTimeMsToSec, 1999, 1},
    {"MsToUs", VESKTimeMsToUs, 7, 7000},
    {"MsToNs", VESKTimeMsToNs, 7, 7000000},
    {"UsToSec", VESKTimeUsToSec, 1999999, 1},
    {"UsToMs", VESKTimeUsToMs, 1999, 1},
    {"UsToNs", VESKTimeUsToNs, 7, 7000},
};
static_assert(sizeof(kConversions) / sizeof(kConversions[0]) == 12, "every conversion");

TEST(VESKTime, ConversionsTruncate) {
    for (const ConvRow &row : kConversions)
        EXPECT_EQ(row.out, row.fn(row.in)) << row.name;
}

// The stamp must fall between two readings of CLOCK_REALTIME, which fixes both its clock and its
// unit. Setting the system clock back during the test would upset the comparison.
TEST(VESKTime, TimeStampIsWallClock) {
    struct timespec before, after;
    clock_gettime(CLOCK_REALTIME, &before);
    uint64_t ns = VESKTimeGetTimeStampNS();
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_GE(ns, (uint64_t)before.tv_sec * 1000000000ULL + before.tv_nsec);
    EXPECT_LE(ns, (uint64_t)after.tv_sec * 1000000000ULL + after.tv_nsec);
}

// Whole seconds are kept and the rest is dropped, not rounded: 20 s and 999999999 ns still gives
// 20000000000.
TEST(VESKTime, StatToNsDropsSubSecondParts) {
    struct stat st = {};
    st.st_atim = {10, 500000000};
    st.st_mtim = {20, 999999999};
    st.st_ctim = {30, 1};
    uint64_t a = 0, m = 0, c = 0;
    VESKTimeStatToNs(&st, &a, &m, &c);
    EXPECT_EQ(10000000000ULL, a);
    EXPECT_EQ(20000000000ULL, m);
    EXPECT_EQ(30000000000ULL, c);
}

// Adds 1.5 s to the current time and carries full seconds out of the nanoseconds. At 10.7 s the
// result must be 12 s and 200000000 ns, not 11 s and 1200000000 ns, since timed waits reject a
// tv_nsec of a billion or more.
TEST(VESKTime, AddAbsTimeNormalises) {
    struct timespec before, after, ts;
    clock_gettime(CLOCK_REALTIME, &before);
    VESKTimeUpdateAddAbsTimeWithUs(&ts, 1500000);
    clock_gettime(CLOCK_REALTIME, &after);
    auto ns = [](const timespec &t) { return (uint64_t)t.tv_sec * 1000000000ULL + t.tv_nsec; };
    EXPECT_LT(ts.tv_nsec, 1000000000L);
    EXPECT_GE(ts.tv_nsec, 0L);
    EXPECT_GE(ns(ts), ns(before) + 1500000000ULL);
    EXPECT_LE(ns(ts), ns(after) + 1500000000ULL);
}

// Each call returns the value after the change, so 5 plus 7 gives 12, not the old 5. The steps
// build on each other: the signed 32-bit counter goes 0, -1, -4, -3, and the read then returns -3
// unchanged.
TEST(VESKAtomic, EachFamilyReturnsTheNewValue) {
    int64_t s64 = 5;
    EXPECT_EQ(12, vesk_atomic_add_64(&s64, 7));
    EXPECT_EQ(13, vesk_atomic_increment_64(&s64));
    EXPECT_EQ(12, vesk_atomic_decrement_64(&s64));
    EXPECT_EQ(12, vesk_atomic_read_64(&s64));
    int32_t s32 = 0;
    EXPECT_EQ(-1, vesk_atomic_decrement_32(&s32));
    EXPECT_EQ(-4, vesk_atomic_add_32(&s32, -3));
    EXPECT_EQ(-3, vesk_atomic_increment_32(&s32));
    EXPECT_EQ(-3, vesk_atomic_read_32(&s32));
    uint64_t u64 = 0;
    EXPECT_EQ(UINT64_MAX, vesk_atomic_decrement_u64(&u64)); // wraps like the counter it is
    EXPECT_EQ(0u, vesk_atomic_increment_u64(&u64));
    EXPECT_EQ(1ULL << 40, vesk_atomic_add_u64(&u64, 1ULL << 40));
    EXPECT_EQ(1ULL << 40, vesk_atomic_read_u64(&u64));
    // Starts at the largest value so that one increment wraps to 0.
    uint32_t u32 = UINT32_MAX;
    EXPECT_EQ(0u, vesk_atomic_increment_u32(&u32));
    EXPECT_EQ(9u, vesk_atomic_add_u32(&u32, 9));
    EXPECT_EQ(8u, vesk_atomic_decrement_u32(&u32));
    EXPECT_EQ(8u, vesk_atomic_read_u32(&u32));
}

TEST(VESKAtomic, ConcurrentIncrementsAreNotLost) {
    // An ordinary integer, so only the atomic call protects it. Eight threads times 10000 must
    // give exactly 80000, read once all of them have joined.
    int64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++)
                vesk_atomic_increment_64(&counter);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(80000, vesk_atomic_read_64(&counter));
}

TEST(Profiling, FreshRecordAveragesZero) {
    vesk_profiling p;
    profilingInit(&p, "fresh");
    EXPECT_STREQ("fresh", p.name);
    EXPECT_EQ(0, p.count);
    EXPECT_EQ(0.0, profilingGetAverageTimeMS(&p));
    EXPECT_EQ(0.0, profilingGetAverageTimeNS(&p));
    EXPECT_EQ(0, profilingGetEscapedTimeNS(&p));
}

TEST(Profiling, NameIsCutAt31AndNullIsEmpty) {
    vesk_profiling p;
    // Forty characters go in and the first 31 come back, still terminated.
    profilingInit(&p, "0123456789012345678901234567890123456789");
    EXPECT_STREQ("0123456789012345678901234567890", p.name);
    profilingInit(&p, nullptr);
    EXPECT_STREQ("", p.name);
}

TEST(Profiling, DiffBorrowsAndTotalStaysNormalised) {
    vesk_profiling p;
    profilingInit(&p, "borrow");
    // Set by hand to force a borrow: from 1.9 s to 2.1 s the nanoseconds alone give -800000000,
    // and taking one second over makes that 200000000.
    p.start = {1, 900000000};
    p.stop = {2, 100000000};
    profilingTimeDiff(&p);
    EXPECT_EQ(1, p.count);
    EXPECT_EQ(200000000, profilingGetEscapedTimeNS(&p));
    const struct timespec add = {0, 900000000};
    // Adding 0.9 s to 0.2 s carries into the seconds, giving 1 s and 100000000 ns. This call
    // leaves the count at 1, so the average equals the whole 1100 ms.
    profileTimeAdd(&p, &add);
    EXPECT_EQ(1, p.total.tv_sec);
    EXPECT_EQ(100000000, p.total.tv_nsec);
    EXPECT_DOUBLE_EQ(1100.0, profilingGetEscapedTimeMS(&p));
    EXPECT_DOUBLE_EQ(1100000000.0, profilingGetAverageTimeNS(&p));
    EXPECT_DOUBLE_EQ(1100.0, profilingGetAverageTimeMS(&p));
}

TEST(Profiling, StartStopMeasuresMonotonicTime) {
    auto ns = [](const timespec &t) { return (int64_t)t.tv_sec * 1000000000LL + t.tv_nsec; };
    struct timespec before, between, after;
    vesk_profiling p;
    profilingInit(&p, "real");
    clock_gettime(CLOCK_MONOTONIC, &before);
    profilingTimeStart(&p);
    clock_gettime(CLOCK_MONOTONIC, &between);
    profilingTimeStop(&p);
    clock_gettime(CLOCK_MONOTONIC, &after);
    // Both stamps come from the monotonic clock, in order.
    EXPECT_LE(ns(before), ns(p.start));
    EXPECT_LE(ns(p.start), ns(between));
    EXPECT_LE(ns(between), ns(p.stop));
    EXPECT_LE(ns(p.stop), ns(after));
    // Start and stop only take stamps; this call turns them into a duration. The total was zero
    // after init, so it must now equal stop minus start exactly.
    profilingTimeDiff(&p);
    EXPECT_EQ(ns(p.stop) - ns(p.start), profilingGetEscapedTimeNS(&p));
    EXPECT_LT(p.total.tv_nsec, 1000000000L);
}

// One combination of the two switches, with logs telling whether a line is expected. Both must be
// on.
struct ScopeTimerRow {
    bool enabled;
    bool bit5;
    bool logs;
};

TEST(ScopeTimer, LogsOnlyWhenEnabledAndBit5IsSet) {
    constexpr ScopeTimerRow rows[] = {
        {false, false, false}, {false, true, false}, {true, false, false}, {true, true, true}};
    const int saved_mask = vesk_log_mask;
    for (const ScopeTimerRow &row : rows) {
        LogCapture log;
        ScopeTimer::ScopeTimerEnabled = row.enabled;
        // Changes bit 5 alone and starts from the saved mask each time, so no row inherits the
        // setting of the one before.
        vesk_log_mask = row.bit5 ? (saved_mask | 1 << 5) : (saved_mask & ~(1 << 5));
        { ScopeTimer t("block"); }
        const std::string line =
            R"(\[kv_am/5\] \| \[PROFILING\] block used \d+ ns, \d+\.\d{3} ms \| .+:\d+:.+)";
        // Counting the matches, instead of noting that one exists, also catches a timer that logs
        // twice.
        int matches = 0;
        for (const std::string &l : log.Lines())
            matches += textmatch::FullMatch(l, line);
        EXPECT_EQ(row.logs ? 1 : 0, matches) << row.enabled << row.bit5;
    }
    // Both globals outlive the test, so the mask gets its old value back and the timer is switched
    // off.
    vesk_log_mask = saved_mask;
    ScopeTimer::ScopeTimerEnabled = false;
}

} // namespace
