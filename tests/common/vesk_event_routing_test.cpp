// Which pool delivers an asynchronous event, and which statistics pair counts
// its wait, for each thread-pool mode (each case is its own process, so each
// mode gets the context it asks for). A pool is recognised by holding its
// threads at the receiver's gate: the one event more stays queued on it.
#include "vesk_event.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "event_test_support.h"
#include "log_capture.h"

namespace {

using PoolMember = GThreadPool *vesk_ctx::*;
using StatMember = vesk_pool_stat vesk_ctx::*;

// Pool and statistic are held as pointers to members, so a row can be written without a context
// and is resolved against m_ctx inside Check.
struct RouteRow {
    uint32_t flags;
    PoolMember pool;
    StatMember stat;
    const char *what;
};

constexpr PoolMember kPools[] = {&vesk_ctx::pool_general, &vesk_ctx::pool_secondary,
                                 &vesk_ctx::pool_ordered, &vesk_ctx::pool_process,
                                 &vesk_ctx::pool_file,    &vesk_ctx::pool_common};
// Six entries, matching the literal 6 in Check's snapshot array and loops; a new statistics pair
// needs both changed together.
constexpr StatMember kStats[] = {&vesk_ctx::stat_general, &vesk_ctx::stat_secondary,
                                 &vesk_ctx::stat_ordered, &vesk_ctx::stat_process,
                                 &vesk_ctx::stat_file,    &vesk_ctx::stat_common};

class Routing : public ::testing::Test {
  protected:
    // The mode and thread counts are set before init_vesk_ctx because the pools are sized when the
    // context is made. The counts 2, 3 and 4 differ so that a mix-up between the mode-2 pools
    // shows in their sizes.
    void Start(int mode) {
        vesk_thread_pool_mode = mode;
        vesk_sync_process_tp_cnt = 2;
        vesk_sync_file_tp_cnt = 3;
        vesk_async_common_tp_cnt = 4;
        ASSERT_TRUE(m_receiver.registered());
        m_ctx = init_vesk_ctx();
        ASSERT_NE(nullptr, m_ctx);
    }

    // Fills the expected pool and sends one event more. For flags 0x08 in mode 1 the secondary
    // pool has 8 threads: 8 events are held at the gate, the ninth stays queued there, and
    // stat_secondary must rise by 9 while the other five stay still.
    void Check(const RouteRow &row) {
        GThreadPool *target = m_ctx->*row.pool;
        ASSERT_NE(nullptr, target) << row.what;
        const int threads = (int)g_thread_pool_get_max_threads(target);
        // Rows of one case share a context whose counts keep growing, so the check works on
        // differences from this snapshot.
        int64_t before[6];
        for (int i = 0; i < 6; i++)
            before[i] = stat_count(m_ctx->*kStats[i]);
        const int base = m_receiver.received();
        // The gate must be shut before the first event; otherwise a thread could finish its event
        // and take the extra one off the queue.
        m_receiver.Close();
        // One at a time, so no push ever sees a task waiting (the pool keeps
        // its size) and every thread ends up held at the gate.
        for (int i = 1; i <= threads; i++) {
            FireAsync(kTestModule, row.flags);
            ASSERT_TRUE(m_receiver.WaitReceived(base + i)) << row.what;
        }
        // Not waited for with WaitReceived: every thread of the target is held, so this event
        // cannot reach the receiver before Open.
        FireAsync(kTestModule, row.flags);
        // The other pools that exist must show nothing queued; pools the layout did not create are
        // null and passed over.
        for (PoolMember p : kPools) {
            GThreadPool *pool = m_ctx->*p;
            if (pool) {
                EXPECT_EQ(pool == target ? 1u : 0u, g_thread_pool_unprocessed(pool)) << row.what;
            }
        }
        // The gate opens before the wait, since held events could never leave the in-flight count.
        // The statistics are read once that count is zero.
        m_receiver.Open();
        ASSERT_TRUE(WaitInFlight(m_ctx, 0));
        EXPECT_EQ(base + threads + 1, m_receiver.received());
        for (int i = 0; i < 6; i++) {
            // The pair is compared separately from the pool because they can differ: 0x0c in mode
            // 1 queues on the ordered pool, yet its two events count in stat_secondary.
            int64_t want = kStats[i] == row.stat ? threads + 1 : 0;
            EXPECT_EQ(want, stat_count(m_ctx->*kStats[i]) - before[i]) << row.what << " stat " << i;
        }
    }

    TestReceiver m_receiver;
    vesk_ctx *m_ctx = nullptr;
};

// In these rows 0x04 sends an event to the single-threaded ordered pool, 0x08 without it to the
// secondary pool, and the remaining flags to the general pool. With 0x0c the 0x04 bit picks the
// pool while the 0x08 bit picks the statistics.
TEST_F(Routing, Mode1Layout) {
    Start(1);
    EXPECT_EQ(8, g_thread_pool_get_max_threads(m_ctx->pool_general));
    EXPECT_EQ(8, g_thread_pool_get_max_threads(m_ctx->pool_secondary));
    EXPECT_EQ(1, g_thread_pool_get_max_threads(m_ctx->pool_ordered));
    EXPECT_EQ(nullptr, m_ctx->pool_process);
    EXPECT_EQ(nullptr, m_ctx->pool_file);
    EXPECT_EQ(nullptr, m_ctx->pool_common);
    const RouteRow rows[] = {
        {0x00, &vesk_ctx::pool_general, &vesk_ctx::stat_general, "0"},
        {0x08, &vesk_ctx::pool_secondary, &vesk_ctx::stat_secondary, "0x08"},
        {0x0c, &vesk_ctx::pool_ordered, &vesk_ctx::stat_secondary, "0x0c"},
        {0x04, &vesk_ctx::pool_ordered, &vesk_ctx::stat_ordered, "0x04"},
        {0x06, &vesk_ctx::pool_ordered, &vesk_ctx::stat_ordered, "0x06"},
        {0x02, &vesk_ctx::pool_general, &vesk_ctx::stat_general, "0x02"},
        {0x10, &vesk_ctx::pool_general, &vesk_ctx::stat_general, "0x10"},
        {0x20, &vesk_ctx::pool_general, &vesk_ctx::stat_general, "0x20"},
    };
    for (const RouteRow &row : rows)
        Check(row);
}

// Here 0x10, 0x20 and 0x08 each lead to a pool of their own when alone, and 0x02 beside 0x10
// changes nothing. No flag, 0x04, or two of the pool flags together (0x18) end on the ordered
// pool.
TEST_F(Routing, Mode2Layout) {
    Start(2);
    EXPECT_EQ(2, g_thread_pool_get_max_threads(m_ctx->pool_process));
    EXPECT_EQ(3, g_thread_pool_get_max_threads(m_ctx->pool_file));
    EXPECT_EQ(4, g_thread_pool_get_max_threads(m_ctx->pool_common));
    EXPECT_EQ(1, g_thread_pool_get_max_threads(m_ctx->pool_ordered));
    EXPECT_EQ(nullptr, m_ctx->pool_general);
    EXPECT_EQ(nullptr, m_ctx->pool_secondary);
    const RouteRow rows[] = {
        {0x00, &vesk_ctx::pool_ordered, &vesk_ctx::stat_ordered, "0"},
        {0x24, &vesk_ctx::pool_ordered, &vesk_ctx::stat_ordered, "0x24"},
        {0x10, &vesk_ctx::pool_process, &vesk_ctx::stat_process, "0x10"},
        {0x20, &vesk_ctx::pool_file, &vesk_ctx::stat_file, "0x20"},
        {0x08, &vesk_ctx::pool_common, &vesk_ctx::stat_common, "0x08"},
        {0x12, &vesk_ctx::pool_process, &vesk_ctx::stat_process, "0x12"},
        {0x18, &vesk_ctx::pool_ordered, &vesk_ctx::stat_ordered, "0x18"},
        {0x04, &vesk_ctx::pool_ordered, &vesk_ctx::stat_ordered, "0x04"},
    };
    for (const RouteRow &row : rows)
        Check(row);
}

// Any value other than 1 at creation gives the second layout.
TEST_F(Routing, UnsetModeGivesTheSecondLayout) {
    Start(0);
    EXPECT_EQ(nullptr, m_ctx->pool_general);
    EXPECT_NE(nullptr, m_ctx->pool_process);
    Check({0x20, &vesk_ctx::pool_file, &vesk_ctx::stat_file, "0x20"});
}

// A mode changed after creation must not send events to pools that were
// never made: the layout that exists decides.
TEST_F(Routing, ChangedModeKeepsTheCreatedLayout) {
    Start(1);
    // Both flags below would go to other pools under mode 2: 0x10 to the process pool and 0x08 to
    // the common pool. Those pointers are null in this context, so following the current mode
    // would leave no pool to push to.
    vesk_thread_pool_mode = 2;
    Check({0x10, &vesk_ctx::pool_general, &vesk_ctx::stat_general, "mode 1 pools, 0x10"});
    Check({0x08, &vesk_ctx::pool_secondary, &vesk_ctx::stat_secondary, "mode 1 pools, 0x08"});
    vesk_thread_pool_mode = 1;
}

TEST(Context, CreatedOnceAcrossThreads) {
    std::vector<std::thread> threads;
    // Each thread writes its own element and is joined before the array is read, so the slots need
    // no lock.
    vesk_ctx *seen[8] = {};
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&seen, i] { seen[i] = get_vesk_ctx(); });
    for (auto &t : threads)
        t.join();
    ASSERT_NE(nullptr, seen[0]);
    for (vesk_ctx *c : seen)
        EXPECT_EQ(seen[0], c);
    // A later init call returns the existing context instead of building a second one.
    EXPECT_EQ(seen[0], init_vesk_ctx());
    EXPECT_EQ(1u, seen[0]->running);
    EXPECT_EQ(0u, seen[0]->seq);
    EXPECT_NE(nullptr, seen[0]->spare_list);
    EXPECT_EQ(0u, seen[0]->spare_list->len);
    EXPECT_NE(nullptr, seen[0]->core_queue);
}

// A mode-2 pool without threads would never deliver: the context is refused,
// and the next call, with a usable count, makes it.
TEST(Context, PoolWithoutThreadsIsRefused) {
    LogCapture log;
    vesk_thread_pool_mode = 2;
    vesk_sync_file_tp_cnt = 0;
    EXPECT_EQ(nullptr, init_vesk_ctx());
    EXPECT_TRUE(log.Has("[kv_am/3] | Thread count 0 of the file pool is below 1 | "));
    // GLib takes -1 as an unlimited thread count, but here it is refused like 0.
    vesk_sync_file_tp_cnt = -1;
    EXPECT_EQ(nullptr, get_vesk_ctx());
    vesk_sync_file_tp_cnt = 2;
    // Success here shows that the two refused attempts left nothing behind that would block a
    // later creation.
    vesk_ctx *ctx = init_vesk_ctx();
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(2, g_thread_pool_get_max_threads(ctx->pool_file));
    vesk_sync_file_tp_cnt = 8;
    vesk_thread_pool_mode = 1;
}

// A pool whose threads are all held, so queued tasks stay queued.
class HeldPool : public ::testing::Test {
  protected:
    // Runs on a pool thread, with the fixture passed as the pool's user data. The count of
    // finished tasks changes under the mutex and is announced on the same condition variable that
    // TearDown waits on.
    static void Hold(gpointer, gpointer self) {
        auto *t = static_cast<HeldPool *>(self);
        std::unique_lock<std::mutex> lock(t->m_mutex);
        t->m_cond.wait(lock, [&] { return t->m_open; });
        t->m_done++;
        t->m_cond.notify_all();
    }
    void Push(int n) {
        // Task values start at 1 because the queue behind a GLib pool does not accept NULL
        // entries.
        for (int i = 0; i < n; i++)
            g_thread_pool_push(m_pool, GINT_TO_POINTER(i + 1), nullptr);
        // Needs no lock, as the test thread alone reads and writes it, including in TearDown's
        // wait predicate.
        m_pushed += n;
    }
    void SetUp() override {
        m_pool = g_thread_pool_new(Hold, this, 60, FALSE, nullptr);
        ASSERT_NE(nullptr, m_pool);
    }
    void Release() {
        {
            // The flag changes under the mutex, so a task between testing it and going to sleep
            // cannot miss the wake-up.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_cond.notify_all();
    }
    void TearDown() override {
        // Comes first because held tasks would never finish; repeating it after a test has already
        // released them changes nothing.
        Release();
        // Wait on our own lock: GLib's own waiting is invisible to TSan.
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cond.wait(lock, [&] { return m_done == m_pushed; });
        }
        // Lets remaining work finish and waits for it, so no task touches the fixture after it is
        // destroyed.
        g_thread_pool_free(m_pool, FALSE, TRUE);
    }

    GThreadPool *m_pool = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open = false;
    int m_done = 0;
    int m_pushed = 0;
};

TEST_F(HeldPool, AdjustGrowsWhileQueuedAndShrinksWhenIdle) {
    // 70 tasks on 60 threads leave at least 10 queued. The first adjustment wants 68 threads but
    // is capped at 64, which still leaves 6 waiting, so the second one returns 3.
    Push(70);
    ASSERT_GT(g_thread_pool_unprocessed(m_pool), 4u);
    EXPECT_EQ(1, vesk_thread_pool_adjust(m_pool, 8, 64));
    EXPECT_EQ(64, g_thread_pool_get_max_threads(m_pool));
    EXPECT_EQ(3, vesk_thread_pool_adjust(m_pool, 8, 64)); // still queued, at the upper limit
    EXPECT_EQ(64, g_thread_pool_get_max_threads(m_pool));

    Release();
    // The deadline turns a stuck pool into a failed assertion instead of an endless loop.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_thread_pool_unprocessed(m_pool) > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(0u, g_thread_pool_unprocessed(m_pool));
    // With nothing queued the pool shrinks by eight but not below the lower limit: 12 stops at 8
    // here, and 20 goes to 12 further down.
    g_thread_pool_set_max_threads(m_pool, 12, nullptr);
    EXPECT_EQ(2, vesk_thread_pool_adjust(m_pool, 8, 64));
    EXPECT_EQ(8, g_thread_pool_get_max_threads(m_pool));
    EXPECT_EQ(0, vesk_thread_pool_adjust(m_pool, 8, 64));
    EXPECT_EQ(8, g_thread_pool_get_max_threads(m_pool));
    g_thread_pool_set_max_threads(m_pool, 20, nullptr);
    EXPECT_EQ(2, vesk_thread_pool_adjust(m_pool, 8, 64));
    EXPECT_EQ(12, g_thread_pool_get_max_threads(m_pool));
}

TEST_F(HeldPool, AdjustGrowthStopsAtTheUpperLimit) {
    // Set before the push, so that 40 tasks leave at least 10 queued; after growth to 32 there are
    // still 8, hence the 3.
    g_thread_pool_set_max_threads(m_pool, 30, nullptr);
    Push(40);
    EXPECT_EQ(1, vesk_thread_pool_adjust(m_pool, 8, 32)); // 30 + 8 capped at 32
    EXPECT_EQ(32, g_thread_pool_get_max_threads(m_pool));
    EXPECT_EQ(3, vesk_thread_pool_adjust(m_pool, 8, 32));
}

} // namespace
