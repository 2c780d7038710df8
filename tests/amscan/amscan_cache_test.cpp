// The real-time result cache: key order, what is cached, hits and misses,
// eviction, the appliance, and the cache under concurrent use.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "EventDispatch.h"
#include "amscan_cache.h"
#include "records_log_capture.h"
#include "vesk_tunables.h"

namespace {

// The cache map is static and outlives each test, so the fixture flushes it before and after. It
// also restores the appliance flag, which is a process-wide global, and keeps each event it makes
// until TearDown.
class AmscanCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_kvva_ = vesk_running_on_kvva;
        // Off by default, because on the appliance nothing would be added or found.
        vesk_running_on_kvva = 0;
        AmscanScanCache::AMScanCacheMap.FlushCache();
    }
    void TearDown() override {
        AmscanScanCache::AMScanCacheMap.FlushCache();
        vesk_running_on_kvva = saved_kvva_;
        // Events are released only here, so tests may go on using their pointers to the end and
        // must not release them.
        for (vesk_event *e : events_)
            vesk_event_release(e);
    }

    // A scan event as scan control answers it: the sender's type-1 result
    // with the given status.
    vesk_event *answered(uint32_t status) {
        // Result, size and free function are set together, as the table test below varies just
        // these parts to get events that must not be cached.
        vesk_event *e = vesk_event_alloc(0);
        EventDispatchResult *r = EventDispatchResultCreate(VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION);
        r->status = status;
        e->result = r;
        e->result_size = sizeof(EventDispatchResult);
        e->result_free = EventDispatchResultFree;
        events_.push_back(e);
        return e;
    }

    // The request borrows the path, so the string must outlive it. The cast is needed only because
    // the field is not const; the remaining fields stay zero.
    static vesk_scan_request request(const char *path, uint64_t size, uint64_t mtime,
                                     uint16_t profile = VESK_PROFILE_REALTIME) {
        vesk_scan_request r = {};
        r.path = const_cast<char *>(path);
        r.size = size;
        r.mtime_ns = mtime;
        r.profile_type = profile;
        return r;
    }

    // Goes through the same update call as a real answer and makes a new event each time, which
    // TearDown releases.
    void add_clean(const char *path, uint64_t size, uint64_t mtime) {
        vesk_scan_request r = request(path, size, mtime);
        AmscanScanCache::UpdateScanCacheByEvent(answered(VESK_DISPATCH_ACTION_ALLOW), &r);
    }

    // A hit also marks the entry as most recently used, so in the eviction test these checks
    // change which file goes next.
    bool cached(const char *path, uint64_t size, uint64_t mtime) {
        return AmscanScanCache::IsEventInScanCache(any_event(), path, size, mtime);
    }

    // One event without a dispatch result, made on first use and then shared. The creation is not
    // guarded, so a threaded test must call this before it starts its threads.
    vesk_event *any_event() {
        if (probe_ == nullptr) {
            probe_ = vesk_event_alloc(0);
            events_.push_back(probe_);
        }
        return probe_;
    }

    std::vector<vesk_event *> events_;
    vesk_event *probe_ = nullptr;
    int saved_kvva_ = 0;
};

struct KeyValues {
    const char *path;
    uint64_t size;
    uint64_t mtime;
};

// Ignores the return value, so the path must not be null.
AMScanCacheKey key_of(const KeyValues &v) {
    AMScanCacheKey k;
    k.GenerateCacheKey(v.path, v.size, v.mtime);
    return k;
}

TEST(AMScanCacheKeyOrder, SizeThenTimeThenPathBytesShorterFirst) {
    struct Case {
        const char *why;
        KeyValues a, b;
        int order; // -1: a < b, 0: equal, 1: b < a
    };
    // As a signed number 2^63 would be negative and sort below 1 or 7; the two unsigned cases
    // would then fail.
    const uint64_t big = 1ull << 63;
    const Case cases[] = {
        {"size first, whatever the path", {"z", 1, 9}, {"a", 2, 0}, -1},
        {"size unsigned", {"a", big, 0}, {"a", 1, 0}, 1},
        {"time next", {"z", 5, 1}, {"a", 5, 2}, -1},
        {"time unsigned", {"a", 5, big}, {"a", 5, 7}, 1},
        {"path bytes", {"/a/b", 5, 5}, {"/a/c", 5, 5}, -1},
        {"shorter first on equal bytes", {"/a", 5, 5}, {"/ab", 5, 5}, -1},
        {"bytes decide before length", {"/b", 5, 5}, {"/ab", 5, 5}, 1},
        {"bytes unsigned", {"\x80", 5, 5}, {"\x7f", 5, 5}, 1},
        {"equal", {"/same", 5, 5}, {"/same", 5, 5}, 0},
    };
    for (const Case &c : cases) {
        AMScanCacheKey a = key_of(c.a), b = key_of(c.b);
        // Both directions are checked, so equal keys must come out as less in neither. An ordered
        // map depends on that to recognise a duplicate.
        EXPECT_EQ(a < b, c.order < 0) << c.why;
        EXPECT_EQ(b<a, c.order> 0) << c.why;
        EXPECT_EQ(a == b, c.order == 0) << c.why;
    }

    AMScanCacheKey k;
    EXPECT_TRUE(k.GenerateCacheKey("/p", 3, 4));
    EXPECT_EQ(k.path, "/p");
    EXPECT_EQ(k.size, 3u);
    EXPECT_EQ(k.mtime, 4u);
    // A null path is refused.
    EXPECT_FALSE(k.GenerateCacheKey(nullptr, 1, 1));
    AMScanCacheKey copy = k;
    EXPECT_TRUE(copy == k);
}

TEST(AMScanCacheKeyOrder, DumpRendersTheValueUpTo4095Characters) {
    AMScanCacheKey k;
    // The old text shows that the output is replaced, not appended to.
    std::string out = "stale";
    std::string value = "/tmp/file";
    AMScanCacheKey::DumpAMScanCacheNode(k, value, out);
    EXPECT_EQ(out, "/tmp/file");
    // Of 5000 characters the first 4095 must remain.
    value.assign(5000, 'p');
    AMScanCacheKey::DumpAMScanCacheNode(k, value, out);
    EXPECT_EQ(out, std::string(4095, 'p'));
}

TEST_F(AmscanCacheTest, CleanFileHitsWhileUnchangedAndMissesWhenChanged) {
    ASSERT_FALSE(cached("/data/f", 100, 7));
    {
        // The inner scopes end one capture before the next begins, so each message is matched
        // against its own step alone.
        MaskedLogCapture log(1 << 7);
        add_clean("/data/f", 100, 7);
        EXPECT_TRUE(log.contains("[AMSCAN] Add AMRT cache, target=/data/f"));
    }
    {
        MaskedLogCapture log(1 << 7);
        EXPECT_TRUE(cached("/data/f", 100, 7));
        EXPECT_TRUE(log.contains("[AMSCAN] Hit AMRT cache, skip scanning, target=/data/f"));
    }
    // Size and time are part of the key, so a changed file simply looks up another key; nothing
    // removes the old entry.
    EXPECT_FALSE(cached("/data/f", 101, 7)); // new size
    EXPECT_FALSE(cached("/data/f", 100, 8)); // new modification time
    EXPECT_FALSE(cached("/data/g", 100, 7));
    EXPECT_TRUE(cached("/data/f", 100, 7)); // the old entry stays
    // A missing event or path counts as a miss, even though the file itself is cached.
    EXPECT_FALSE(AmscanScanCache::IsEventInScanCache(nullptr, "/data/f", 100, 7));
    EXPECT_FALSE(AmscanScanCache::IsEventInScanCache(any_event(), nullptr, 100, 7));

    // Adding the same key again keeps one entry.
    add_clean("/data/f", 100, 7);
    // Also shows that the failed lookups above added nothing.
    EXPECT_EQ(AmscanScanCache::AMScanCacheMap.Size(), 1u);

    AmscanScanCache::AMScanCacheMap.FlushCache();
    EXPECT_FALSE(cached("/data/f", 100, 7));
}

TEST_F(AmscanCacheTest, OnlyAValidAllowOfARealTimeRequestWithAPathIsCached) {
    // Which result the event carries: a scan answer, none, one of another type, a foreign record,
    // or no event at all.
    enum Placing { kType1, kNoResult, kType6, kForeignRecord, kNoEvent };
    struct Case {
        const char *why;
        Placing placing;
        uint32_t status;
        uint16_t profile;
        bool with_path;
        bool with_request;
        bool cached;
    };
    // The first row is the only one to be cached. The others each change one thing about it, so a
    // failure points at a single condition.
    const Case cases[] = {
        {"allow of a real-time request", kType1, 1, VESK_PROFILE_REALTIME, true, true, true},
        {"allow without a verdict", kType1, 2, VESK_PROFILE_REALTIME, true, true, false},
        {"deny", kType1, 3, VESK_PROFILE_REALTIME, true, true, false},
        {"status 0", kType1, 0, VESK_PROFILE_REALTIME, true, true, false},
        {"manual scan", kType1, 1, VESK_PROFILE_MANUAL, true, true, false},
        {"scheduled scan", kType1, 1, VESK_PROFILE_SCHEDULED, true, true, false},
        {"no result", kNoResult, 1, VESK_PROFILE_REALTIME, true, true, false},
        {"a metrics result", kType6, 1, VESK_PROFILE_REALTIME, true, true, false},
        {"a record that is no dispatch result", kForeignRecord, 1, VESK_PROFILE_REALTIME, true,
         true, false},
        {"no path", kType1, 1, VESK_PROFILE_REALTIME, false, true, false},
        {"no request", kType1, 1, VESK_PROFILE_REALTIME, true, false, false},
        {"no event", kNoEvent, 1, VESK_PROFILE_REALTIME, true, true, false},
    };
    for (const Case &c : cases) {
        // Flushed for each case, so the size of 0 or 1 comes from this case alone.
        AmscanScanCache::AMScanCacheMap.FlushCache();
        vesk_event *e = nullptr;
        switch (c.placing) {
        case kType1:
            e = answered(c.status);
            break;
        case kNoResult:
            e = any_event();
            break;
        // Built like answered() but with the metrics type, so an allow status alone must not be
        // enough.
        case kType6: {
            e = vesk_event_alloc(0);
            events_.push_back(e);
            EventDispatchResult *r = EventDispatchResultCreate(VESK_DISPATCH_RESULT_TYPE_METRICS);
            r->status = c.status;
            e->result = r;
            e->result_size = sizeof(EventDispatchResult);
            e->result_free = EventDispatchResultFree;
            break;
        }
        case kForeignRecord: {
            // Eight bytes whose first word reads as status 1: not to be read
            // as a dispatch result.
            e = vesk_event_alloc(0);
            events_.push_back(e);
            uint32_t *words = static_cast<uint32_t *>(calloc(2, sizeof(uint32_t)));
            words[0] = 1;
            // The second word holds the scan-action type, so the content looks plausible. What
            // differs from answered() is the size, and result_free is not set.
            words[1] = VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION;
            e->result = words;
            e->result_size = 2 * sizeof(uint32_t);
            break;
        }
        case kNoEvent:
            break;
        }
        vesk_scan_request r = request(c.with_path ? "/data/x" : nullptr, 10, 20, c.profile);
        AmscanScanCache::UpdateScanCacheByEvent(e, c.with_request ? &r : nullptr);
        EXPECT_EQ(AmscanScanCache::AMScanCacheMap.Size(), c.cached ? 1u : 0u) << c.why;
        // The lookup uses the probe event, so it also runs for the cases that have no event or
        // request of their own.
        EXPECT_EQ(cached("/data/x", 10, 20), c.cached) << c.why;
    }
}

TEST_F(AmscanCacheTest, The10001stFileEvictsTheLeastRecentlyUsed) {
    std::vector<std::string> paths;
    // Runs to kCapacity inclusive: one path more than fits, with the last one kept back as the
    // newcomer.
    for (uint32_t i = 0; i <= AmscanScanCache::kCapacity; ++i)
        paths.push_back("/data/file" + std::to_string(i));
    // Added in index order, so file 0 is the oldest and file 1 the next.
    for (uint32_t i = 0; i < AmscanScanCache::kCapacity; ++i)
        add_clean(paths[i].c_str(), 1, 1);
    ASSERT_EQ(AmscanScanCache::AMScanCacheMap.Size(), AmscanScanCache::kCapacity);

    // A lookup makes the oldest the most recently used; the second oldest
    // is now the one to go.
    ASSERT_TRUE(cached(paths[0].c_str(), 1, 1));
    // File 1 is evicted, because the lookup just above moved file 0 to the recent end.
    add_clean(paths[AmscanScanCache::kCapacity].c_str(), 1, 1);
    EXPECT_EQ(AmscanScanCache::AMScanCacheMap.Size(), AmscanScanCache::kCapacity);
    // These hits refresh files 0, 2 and the newcomer. With file 1 gone, file 3 is now the oldest
    // and file 4 follows, which the next step relies on.
    EXPECT_TRUE(cached(paths[0].c_str(), 1, 1));
    EXPECT_FALSE(cached(paths[1].c_str(), 1, 1));
    EXPECT_TRUE(cached(paths[2].c_str(), 1, 1));
    EXPECT_TRUE(cached(paths[AmscanScanCache::kCapacity].c_str(), 1, 1));

    // A re-add also refreshes: file 3 survives the next new file, file 4 goes.
    add_clean(paths[3].c_str(), 1, 1);
    add_clean("/data/another", 1, 1);
    EXPECT_TRUE(cached(paths[3].c_str(), 1, 1));
    EXPECT_FALSE(cached(paths[4].c_str(), 1, 1));
}

TEST_F(AmscanCacheTest, NothingIsCachedOrFoundOnTheAppliance) {
    add_clean("/data/before", 1, 1);
    // The flag is switched while an entry exists, so the test shows that each call reads it, not
    // just start-up.
    vesk_running_on_kvva = 1;
    add_clean("/data/during", 1, 1);
    EXPECT_FALSE(cached("/data/before", 1, 1));
    EXPECT_FALSE(cached("/data/during", 1, 1));
    // The earlier entry is hidden, not flushed, and the add made meanwhile is dropped for good: it
    // is still missing once the flag is cleared.
    EXPECT_EQ(AmscanScanCache::AMScanCacheMap.Size(), 1u);
    vesk_running_on_kvva = 0;
    EXPECT_FALSE(cached("/data/during", 1, 1));
    EXPECT_TRUE(cached("/data/before", 1, 1));
}

// Pool threads and deferred workers look up and add at once while the
// configuration handlers flush (run under ThreadSanitizer too).
TEST_F(AmscanCacheTest, ConcurrentLookupsAddsAndFlushes) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::atomic<bool> stop{false};
    std::vector<vesk_event *> answers;
    // Made before any thread starts, since answered() appends to events_ without a lock. The probe
    // is fetched early for the same reason.
    for (int t = 0; t < kThreads; ++t)
        answers.push_back(answered(VESK_DISPATCH_ACTION_ALLOW));
    vesk_event *probe = any_event();
    std::vector<std::thread> threads;
    std::atomic<int> hits{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::string path = "/data/t" + std::to_string(t) + "/";
            for (int i = 0; i < kRounds; ++i) {
                // Each thread cycles through 50 paths of its own, so at most 400 keys exist. That
                // is far below the capacity, which means entries vanish only through the flusher.
                std::string p = path + std::to_string(i % 50);
                vesk_scan_request r = request(p.c_str(), 1, 1);
                // Each thread has its own answer event, while the probe is shared by all lookups.
                AmscanScanCache::UpdateScanCacheByEvent(answers[t], &r);
                // May miss right after the add if a flush falls between the two, so a miss is not
                // an error here.
                if (AmscanScanCache::IsEventInScanCache(probe, p.c_str(), 1, 1))
                    hits.fetch_add(1, std::memory_order_relaxed);
            }
        });
    // Flushes without pause until told to stop, which happens only after the workers are joined,
    // so flushing can overlap their whole run.
    std::thread flusher([&] {
        while (!stop.load())
            AmscanScanCache::AMScanCacheMap.FlushCache();
    });
    for (std::thread &t : threads)
        t.join();
    stop = true;
    flusher.join();
    // Only an upper limit can be checked, as the last flush may have come at any point.
    EXPECT_LE(AmscanScanCache::AMScanCacheMap.Size(), 50u * kThreads);
    // At least one lookup must have found its entry, otherwise the run would not have exercised
    // hits.
    EXPECT_GT(hits.load(), 0);
}

} // namespace
