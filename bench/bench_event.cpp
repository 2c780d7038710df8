// Event core costs beside their baselines:
// - a synchronous send round trip to a no-op receiver against a direct call
//   of that receiver through a function pointer (1, 4 and 16 senders);
// - asynchronous throughput, send to handler, against g_thread_pool_push of
//   a task with the same allocation (an event from vesk_event_alloc) to a
//   pool of the same size.
// Runs in thread-pool mode 1 (general pool of 8 threads growing to 64,
// ordered pool of 1); --mode=2 runs the mode-2 layout (process pool of 8, no
// pool adjustment).
#include <benchmark/benchmark.h>

#include <string.h>

#include <atomic>
#include <thread>

#include "vesk_delivery.h"
#include "vesk_event.h"
#include "vesk_time.h"

namespace {

constexpr uint32_t kNoop = 0x200200;
constexpr uint32_t kCounting = 0x200300;
constexpr int kBatch = 1000;

std::atomic<long> g_handled{0};

int noop_receive(void *, vesk_event *, void **, uint64_t *) {
    return 0;
}

int counting_receive(void *, vesk_event *, void **, uint64_t *) {
    g_handled.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void wait_handled(long target) {
    while (g_handled.load(std::memory_order_relaxed) < target)
        std::this_thread::yield();
}

void raw_task_noop(gpointer, gpointer) {}

void BM_DirectCall(benchmark::State &state) {
    vesk_event *e = vesk_event_alloc(0);
    e->dst_id = kNoop;
    vesk_receive_func volatile fn = noop_receive;
    for (auto _ : state) {
        void *result = nullptr;
        uint64_t size = 0;
        benchmark::DoNotOptimize(fn(nullptr, e, &result, &size));
        benchmark::ClobberMemory();
    }
    vesk_event_release(e);
}
BENCHMARK(BM_DirectCall)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_SyncSend(benchmark::State &state) {
    vesk_event *e = vesk_event_alloc(0);
    e->dst_id = kNoop;
    for (auto _ : state)
        send_vesk_event_sync(e);
    vesk_event_release(e);
}
BENCHMARK(BM_SyncSend)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// What a module does per request: allocate, send, read, release.
void BM_SyncAllocSendRelease(benchmark::State &state) {
    for (auto _ : state) {
        vesk_event *e = vesk_event_alloc(0);
        e->dst_id = kNoop;
        send_vesk_event_sync(e);
        vesk_event_release(e);
    }
}
BENCHMARK(BM_SyncAllocSendRelease)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// Parts of the send path, to see where its time goes: the wall clock is read
// once per synchronous event (twice per asynchronous one), every send
// changes two shared counters (seq, in_flight), and mode 1 adjusts the pool
// before every push.
void BM_WallClock(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(VESKTimeGetTimeStampNS());
}
BENCHMARK(BM_WallClock);

// The floor that seq and in_flight set: per event three atomic changes of
// two counters that every sender shares (in_flight up and down, seq up).
alignas(64) uint16_t g_seq_probe;
alignas(64) int32_t g_in_flight_probe;
void BM_SharedCounters(benchmark::State &state) {
    for (auto _ : state) {
        __atomic_add_fetch(&g_in_flight_probe, 1, __ATOMIC_RELAXED);
        benchmark::DoNotOptimize(__atomic_add_fetch(&g_seq_probe, (uint16_t)1, __ATOMIC_RELAXED));
        __atomic_sub_fetch(&g_in_flight_probe, 1, __ATOMIC_RELEASE);
    }
}
BENCHMARK(BM_SharedCounters)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_PoolAdjustIdle(benchmark::State &state) {
    GThreadPool *pool = g_thread_pool_new(raw_task_noop, nullptr, 8, TRUE, nullptr);
    for (auto _ : state)
        benchmark::DoNotOptimize(vesk_thread_pool_adjust(pool, 8, 64));
    g_thread_pool_free(pool, FALSE, TRUE);
}
BENCHMARK(BM_PoolAdjustIdle);

void raw_task(gpointer data, gpointer) {
    auto *e = (vesk_event *)data;
    counting_receive(nullptr, e, nullptr, nullptr);
    vesk_event_release(e);
}

// A batch of events, each allocated, pushed and released by its handler.
void raw_push_batch(benchmark::State &state, int threads) {
    GThreadPool *pool = g_thread_pool_new(raw_task, nullptr, threads, TRUE, nullptr);
    for (auto _ : state) {
        long target = g_handled.load() + kBatch;
        for (int i = 0; i < kBatch; i++) {
            vesk_event *e = vesk_event_alloc(0);
            e->dst_id = kCounting;
            g_thread_pool_push(pool, e, nullptr);
        }
        wait_handled(target);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    g_thread_pool_free(pool, FALSE, TRUE);
}

void async_send_batch(benchmark::State &state, uint32_t flags) {
    for (auto _ : state) {
        long target = g_handled.load() + kBatch;
        for (int i = 0; i < kBatch; i++) {
            vesk_event *e = vesk_event_alloc(0);
            e->dst_id = kCounting;
            e->flags = flags;
            send_vesk_event_async(e);
            vesk_event_release(e);
        }
        wait_handled(target);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

int g_mode = 1;

void BM_RawPush8(benchmark::State &state) {
    raw_push_batch(state, 8);
}
BENCHMARK(BM_RawPush8)->UseRealTime();

// The size the general pool grows to under a burst.
void BM_RawPush64(benchmark::State &state) {
    raw_push_batch(state, 64);
}
BENCHMARK(BM_RawPush64)->UseRealTime();

// Mode 1: the general pool; mode 2: the process pool.
void BM_AsyncSendPool8(benchmark::State &state) {
    async_send_batch(state, g_mode == 1 ? 0 : VESK_EVENT_FLAG_PROCESS);
}
BENCHMARK(BM_AsyncSendPool8)->UseRealTime();

void BM_RawPush1(benchmark::State &state) {
    raw_push_batch(state, 1);
}
BENCHMARK(BM_RawPush1)->UseRealTime();

void BM_AsyncSendOrdered(benchmark::State &state) {
    async_send_batch(state, VESK_EVENT_FLAG_ORDERED);
}
BENCHMARK(BM_AsyncSendOrdered)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--mode=2") == 0) {
            g_mode = 2;
            for (int j = i; j < argc - 1; j++)
                argv[j] = argv[j + 1];
            argc--;
            break;
        }
    vesk_thread_pool_mode = g_mode;
    if (!init_vesk_ctx() || vesk_delivery_register(kNoop, noop_receive, nullptr) != 0 ||
        vesk_delivery_register(kCounting, counting_receive, nullptr) != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
