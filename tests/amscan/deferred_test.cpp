// Deferred scanning: the unique queue, the scanner's refusal codes and
// counters, its workers sending to a scan control that answers, the plug-in
// choice and what happens to queued events when the scanner goes.
#include <gtest/gtest.h>

#include <glib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "EventDispatch.h"
#include "amscan_cache.h"
#include "amscan_deferred.h"
#include "module_fixture.h"
#include "records_log_capture.h"
#include "vesk_tunables.h"

namespace {

// Exercises the deferred scanner through its return codes, its metrics and the trace that the scan
// control probe writes. The fixture starts a module manager with that probe and builds events by
// hand. A scanner made with 0 workers leaves the test thread to call Dequeue, SendToScan or
// CleanUpScanEvent itself, so those results do not depend on timing. Enqueue returning 0 hands the
// event to the scanner; a refused event stays with the test, which must release it. Two global
// counters show when a request copy or a carried plug-in is really freed.
std::string KeyOfInt(int v) {
    return std::to_string(v % 10);
}

TEST(UniqueQueue, HoldsEachKeyOnceInArrivalOrder) {
    // The key is the last decimal digit, so 1 and 11 share key "1" although the values differ,
    // while 2 has a key of its own.
    UniqueQueue<int, std::string, KeyOfInt> q;
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.Push(1), 0);
    EXPECT_EQ(q.Push(2), 0);
    EXPECT_EQ(q.Push(11), -2); // key "1" is queued
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(q.Pop(), 1);
    EXPECT_FALSE(q.Contains("1"));
    EXPECT_EQ(q.Push(11), 0); // accepted again once taken
    // The refused 11 left nothing behind: 2 comes next, then the 11 pushed after key "1" came
    // free.
    EXPECT_EQ(q.Pop(), 2);
    EXPECT_EQ(q.Pop(), 11);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.size(), 0u);
}

// Atomic because a worker thread can free a request while the test thread polls the count.
std::atomic<int> g_requests_freed{0};
std::atomic<int> g_plugins_freed{0};

// Installed as data_free, so it counts the moment an event gives up its request, then passes the
// request on to the regular free function.
void CountingRequestFree(void *p) {
    g_requests_freed++;
    vesk_event_free_scan_request(static_cast<vesk_scan_request *>(p));
}

// Pairs with the calloc in FakePlugin. Plug-ins that the scanner creates bring their own Free, so
// they do not move this count.
void CountingPluginFree(vesk_ioplugin *plugin) {
    g_plugins_freed++;
    free(plugin);
}

// A carried plug-in the scan never reads (scan control here only answers).
vesk_ioplugin *FakePlugin() {
    vesk_ioplugin *p = static_cast<vesk_ioplugin *>(calloc(1, sizeof(vesk_ioplugin)));
    p->size = VESK_IOPLUGIN_SIZE;
    p->Free = CountingPluginFree;
    return p;
}

class DeferredScanTest : public ModuleMgrTest {
  protected:
    void SetUp() override {
        ModuleMgrTest::SetUp();
        saved_kvva_ = vesk_running_on_kvva;
        vesk_running_on_kvva = 0;
        g_requests_freed = 0;
        g_plugins_freed = 0;
        // The cache map is shared by the whole process; a clean result left by an earlier test
        // would make a scan here be skipped.
        AmscanScanCache::AMScanCacheMap.FlushCache();
        Describe(Module("libprobe_scanctrl.so", "0x47d000", "verdict=1"));
        ASSERT_TRUE(Mm()->InitAllModules());
        ASSERT_TRUE(Mm()->StartAllModules());
        WriteText("clean.txt", "clean file\n");
        file_ = m_dir.Path() + "/clean.txt";
        // Never created, so opening it fails; PluginChoice uses that.
        missing_ = m_dir.Path() + "/missing.txt";
    }
    void TearDown() override {
        AmscanScanCache::AMScanCacheMap.FlushCache();
        vesk_running_on_kvva = saved_kvva_;
        ModuleMgrTest::TearDown();
    }

    // A deferred event as the front end queues it: a request copy with
    // option 0x1000 and a fresh type-1 result.
    static vesk_event *Deferred(const char *path, const char *real_path, uint32_t open_flags = 0,
                                uint32_t option = 0x1000, uint64_t size = 11) {
        // The strings are heap copies, so a queued request does not depend on the caller's
        // buffers. Size and mtime are fixed values, which makes two events for one path look like
        // the same unchanged file to the cache.
        vesk_scan_request *r = vesk_event_new_scan_request();
        r->profile_type = VESK_PROFILE_REALTIME;
        r->path = path != nullptr ? strdup(path) : nullptr;
        r->real_path = real_path != nullptr ? strdup(real_path) : nullptr;
        r->open_flags = open_flags;
        r->option = option;
        r->size = size;
        r->mtime_ns = 5;
        vesk_event *e = vesk_event_alloc(0);
        e->dst_id = VESK_MODULE_SCANENGINE;
        e->src_id = 0x319000;
        e->type = 0x47d00c;
        e->data = r;
        e->data_size = sizeof *r;
        e->data_free = CountingRequestFree;
        e->result = EventDispatchResultCreate(VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION);
        e->result_size = sizeof(EventDispatchResult);
        e->result_free = EventDispatchResultFree;
        return e;
    }

    static vesk_scan_request *Req(vesk_event *e) {
        return static_cast<vesk_scan_request *>(e->data);
    }

    static std::string Scans() {
        // No trace file yet counts as no scans.
        std::string all = g_file_test("probe-0047d000.trace", G_FILE_TEST_EXISTS)
                              ? ReadText("probe-0047d000.trace")
                              : std::string();
        std::string out;
        size_t at = 0;
        while ((at = all.find(" scan path=", at)) != std::string::npos) {
            size_t end = all.find('\n', at);
            // Counting end - at characters from at + 1 takes in the newline: with the space at 10
            // and the newline at 40 it copies 11 to 40. If the newline is missing, npos copies the
            // rest and ends the loop.
            out += all.substr(at + 1, end - at);
            at = end;
        }
        return out;
    }

    static EventDispatchResultMetrics Metrics(DeferredScan &s) {
        EventDispatchResultMetrics m = {};
        EXPECT_EQ(s.GetMetrics(&m), 0);
        return m;
    }

    // Polls about once a millisecond for some five seconds, so a worker that never scans gives a
    // failed assertion and not a hang.
    static bool WaitScans(DeferredScan &s, uint64_t n) {
        for (int i = 0; i < 5000; i++) {
            if (Metrics(s).deferred_scan[4] >= n)
                return true;
            g_usleep(1000);
        }
        return false;
    }

    std::string file_, missing_;
    int saved_kvva_ = 0;
};

TEST_F(DeferredScanTest, EnqueueCodesAndDropCounters) {
    DeferredScan s(0, 3, 1000, 0);
    struct Case {
        const char *why;
        const char *path, *real_path;
        int code;
    };
    // The rows run in order on one queue with room for three. Keys "/r1", "/r2" and "/q" fill it,
    // and from then on the full check comes before the duplicate check, so the second "/q" gets -3
    // and not -2.
    const Case cases[] = {
        {"first", "/p", "/r1", 0},
        {"same real path", "/other", "/r1", -2},
        {"equal path, other real path", "/p", "/r2", 0},
        {"no real path: keyed by the path", "/r2", nullptr, -2},
        {"path key", "/q", nullptr, 0},
        {"neither path nor real path", nullptr, nullptr, -4},
        {"full", "/new", nullptr, -3},
        {"a duplicate offered to a full queue", "/q", nullptr, -3},
    };
    for (const Case &c : cases) {
        vesk_event *e = Deferred(c.path, c.real_path);
        EXPECT_EQ(s.Enqueue(e), c.code) << c.why;
        if (c.code != 0)
            vesk_event_release(e);
    }
    EventDispatchResultMetrics m = Metrics(s);
    EXPECT_EQ(m.deferred_scan[0], 2u); // full
    EXPECT_EQ(m.deferred_scan[1], 0u); // out of memory
    EXPECT_EQ(m.deferred_scan[2], 2u); // duplicates; -4 counts nothing
    EXPECT_EQ(m.deferred_scan[3], 3u);
    EXPECT_EQ(m.deferred_scan[4], 0u);

    // Taking the first frees its key for a new event.
    vesk_event *first = s.Dequeue();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(Req(first)->real_path, "/r1");
    vesk_event_release(first);
    vesk_event *again = Deferred("/p", "/r1");
    EXPECT_EQ(s.Enqueue(again), 0);
    // Slot 3 is the present queue length and not a running total: 3 - 1 + 1 = 3. The destructor
    // releases what is still queued.
    EXPECT_EQ(Metrics(s).deferred_scan[3], 3u);
}

TEST_F(DeferredScanTest, NoWorkersNeverScanAndDestructionReleasesQueuedEvents) {
    {
        DeferredScan s(0, 16, 1000, 0);
        for (const char *p : {"/a", "/b", "/c"})
            ASSERT_EQ(s.Enqueue(Deferred(p, nullptr)), 0);
        // Gives a worker, if there were one, time to act before the counters are read.
        g_usleep(20000);
        EXPECT_EQ(Metrics(s).deferred_scan[4], 0u);
        EXPECT_EQ(g_requests_freed.load(), 0);
    }
    EXPECT_EQ(g_requests_freed.load(), 3);
    EXPECT_EQ(Scans(), "");
}

TEST_F(DeferredScanTest, WorkerScansWithTheDeferredOptionAndSkipsAKnownCleanFile) {
    // Declared outside the scanner's block so that it outlives the workers that log into it.
    MaskedLogCapture log(1 << 7);
    {
        DeferredScan s(2, 16, 1000, 0);
        ASSERT_EQ(s.Enqueue(Deferred(file_.c_str(), nullptr, 0, 0x1000 | 0x4)), 0);
        ASSERT_TRUE(WaitScans(s, 1));
        // Sent with option 0x1004 and received as 0x8004: bit 0x1000 is dropped, 0x8000 is set and
        // the caller's 0x4 is kept.
        EXPECT_EQ(Scans(), "scan path=" + file_ + " real_path= option=0x00008004 plugin=1\n");

        // Scan control said clean: the unchanged file is skipped from now on.
        ASSERT_EQ(s.Enqueue(Deferred(file_.c_str(), nullptr)), 0);
        // A skipped event does not move the scan counter, so the wait is for both requests to be
        // freed.
        for (int i = 0; i < 5000 && g_requests_freed.load() < 2; i++)
            g_usleep(1000);
        ASSERT_EQ(g_requests_freed.load(), 2);
        EXPECT_EQ(Metrics(s).deferred_scan[4], 1u);
        EXPECT_EQ(Scans(), "scan path=" + file_ + " real_path= option=0x00008004 plugin=1\n");
    }
    // The workers are joined: their log lines can be read now.
    EXPECT_TRUE(log.contains("[AMSCAN] Send " + file_ + "() to scan"));
    EXPECT_TRUE(log.contains("[AMSCAN] Skip send " + file_ + " to scan due to cache hit"));
}

TEST_F(DeferredScanTest, PluginChoice) {
    const std::string f = file_, m = missing_;
    struct Case {
        const char *why;
        const char *path, *real_path;
        uint32_t open_flags, option;
        bool carried;      // the copy owns a plug-in before the scan
        bool scanned;      // else "Fail to create ioplugin"
        int carried_freed; // the carried plug-in freed by the time the event is gone
    };
    // A real path is tried first, and if it cannot be opened the path is not tried instead. Open
    // flag 0x8 rules out the real path and 0x1 the path; a carried plug-in is then used if there
    // is one.
    const Case cases[] = {
        {"the real path is opened", m.c_str(), f.c_str(), 0, 0, false, true, 0},
        {"the real path wins over the path", f.c_str(), m.c_str(), 0, 0, false, false, 0},
        {"real path refused: the path", f.c_str(), m.c_str(), 0x8, 0, false, true, 0},
        {"path refused: keep the carried one", f.c_str(), nullptr, 0x1, 0, true, true, 1},
        {"path refused, nothing carried", f.c_str(), nullptr, 0x1, 0, false, false, 0},
        {"option 0x100 keeps the carried one", f.c_str(), nullptr, 0, 0x100, true, true, 1},
        {"a new plug-in replaces the carried one", nullptr, f.c_str(), 0, 0, true, true, 1},
        {"no path at all, nothing carried", nullptr, nullptr, 0, 0, false, false, 0},
    };
    DeferredScan s(0, 16, 1000, 0);
    uint64_t sent = 0;
    for (const Case &c : cases) {
        // The rows reuse the same file with the same size and mtime, so without a flush a later
        // row would be skipped as known clean.
        AmscanScanCache::AMScanCacheMap.FlushCache();
        g_plugins_freed = 0;
        vesk_event *e = Deferred(c.path, c.real_path, c.open_flags, c.option);
        if (c.carried)
            Req(e)->ioplugin = FakePlugin();
        // A new capture for each row, so the failure line of an earlier row cannot match.
        MaskedLogCapture log(1 << 7);
        s.SendToScan(e);
        if (c.scanned)
            sent++;
        EXPECT_EQ(Metrics(s).deferred_scan[4], sent) << c.why;
        EXPECT_EQ(log.contains("[AMSCAN] Fail to create ioplugin for"), !c.scanned) << c.why;
        // Also sets e to null. A carried plug-in must be freed exactly once by now, whether the
        // scan used it or replaced it.
        s.CleanUpScanEvent(e);
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(g_plugins_freed.load(), c.carried_freed) << c.why;
    }
    // Every scan reached scan control with a plug-in to read.
    const std::string scans = Scans();
    size_t lines = 0;
    for (size_t at = 0; (at = scans.find("plugin=1\n", at)) != std::string::npos; at++)
        lines++;
    EXPECT_EQ(lines, sent);
    EXPECT_EQ(scans.find("plugin=0"), std::string::npos);
}

} // namespace
