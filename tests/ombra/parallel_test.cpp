// Scans on different handles run in parallel over one shared pattern store,
// while other threads make and quit clones (run under ThreadSanitizer).
#include <atomic>
#include <thread>
#include <vector>

#include "ombra_fixture.h"

using namespace zt;

namespace {

// The context must be the shared atomic counter, since several workers call this at once.
// Containers without a hit of their own add nothing, so a nested archive with one infected member
// counts once.
int count_detections(ZRHANDLE, ZRPFCB *p, int time, int *) {
    if (time == ZR_TIME_SCANNED && p->status > 0)
        static_cast<std::atomic<int> *>(p->ctx)->fetch_add(1);
    return 0;
}

TEST(Parallel, ClonesScanConcurrently) {
    ZRStandin_Reset();
    TempDir dir;
    std::string infected = dir.file("t.com"), nested = dir.file("n.zip");
    write_file(infected, standard_test_string());
    write_file(nested, make_zip({{"in.zip", make_zip({{"e.com", standard_test_string()}})}}));
    ZRHANDLE base = nullptr;
    ASSERT_EQ(ZRInit(0, "VEK", nullptr, &base), 0);
    ASSERT_EQ(ZRSetPatternPath(base, OMBRA_PATTERN_DIR), 0);
    // Patterns and callback are set on the base before a worker starts. The clones set up neither
    // themselves, so the final count depends on their taking both from the base.
    ASSERT_EQ(ZRReadVirusPattern(base, nullptr, "mxr$vpn.", nullptr), 0);
    ASSERT_EQ(ZRSetProcessFileCallBackFunc(base, count_detections), 0);
    std::atomic<int> found{0};
    std::vector<std::thread> workers;
    constexpr int kThreads = 6, kScans = 20;
    for (int t = 0; t < kThreads; t++) {
        // The lambda refers to locals of the test, which is sound because the threads are joined
        // before those go out of scope.
        workers.emplace_back([&] {
            for (int i = 0; i < kScans; i++) {
                ZRHANDLE clone = nullptr;
                // A worker that gets no clone gives up, and the missing scans then show in the
                // final count.
                if (ZRInit(0, "VEK", base, &clone) != 0)
                    return;
                for (const std::string *p : {&infected, &nested}) {
                    ZRSCANDESC d{p->c_str(), p->c_str(), nullptr, ZR_RTYPE_PATH};
                    ZRScanResource(clone, &d, &found);
                }
                ZRQuit(clone);
            }
        });
    }
    // Joining comes before both the count and the quit of the base, so no clone is still being
    // made or used by then.
    for (auto &w : workers)
        w.join();
    // 6 threads times 20 rounds times 2 files gives 240 hits.
    EXPECT_EQ(found.load(), kThreads * kScans * 2);
    ASSERT_EQ(ZRQuit(base), 0);
    EXPECT_EQ(ZRStandin_LiveHandles(), 0);
}

// More stores than a thread keeps scratch for, each built on first use by
// whichever thread gets there first: every scan still finds its hit.
TEST(Parallel, ThreadsScanWithMoreStoresThanTheyKeepScratchFor) {
    ZRStandin_Reset();
    TempDir dir;
    std::string infected = dir.file("t.com");
    write_file(infected, standard_test_string());
    constexpr int kStores = 7, kThreads = 4, kRounds = 10;
    std::vector<ZRHANDLE> bases(kStores, nullptr);
    for (auto &b : bases) {
        ASSERT_EQ(ZRInit(0, "VEK", nullptr, &b), 0);
        ASSERT_EQ(ZRSetPatternPath(b, OMBRA_PATTERN_DIR), 0);
        ASSERT_EQ(ZRReadVirusPattern(b, nullptr, "mxr$vpn.", nullptr), 0);
        ASSERT_EQ(ZRSetProcessFileCallBackFunc(b, count_detections), 0);
    }
    std::atomic<int> found{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        workers.emplace_back([&, t] {
            for (int i = 0; i < kRounds * kStores; i++) {
                // A handle serves one thread at a time: each scan on a clone.
                ZRHANDLE clone = nullptr;
                // The thread number shifts the starting point: thread 0 begins with store 0 and
                // thread 3 with store 3. Over 70 steps a thread comes to each of the 7 stores 10
                // times.
                if (ZRInit(0, "VEK", bases[(i + t) % kStores], &clone) != 0)
                    return;
                ZRSCANDESC d{infected.c_str(), infected.c_str(), nullptr, ZR_RTYPE_PATH};
                ZRScanResource(clone, &d, &found);
                ZRQuit(clone);
            }
        });
    }
    for (auto &w : workers)
        w.join();
    // 4 threads times 10 rounds times 7 stores gives 280 hits.
    EXPECT_EQ(found.load(), kThreads * kRounds * kStores);
    for (auto b : bases)
        ASSERT_EQ(ZRQuit(b), 0);
    EXPECT_EQ(ZRStandin_LiveHandles(), 0);
}

} // namespace
