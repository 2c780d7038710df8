// The deferred queue of real-time scan: DeferredScan::Enqueue of new files,
// of a file already queued (the duplicate refusal) and Dequeue, on a scanner
// without workers, beside a GAsyncQueue with a std::set of the keys under one
// GMutex doing the same work (the key built from the request each time).
// Items are prepared events with request copies (60-byte real paths); each
// iteration queues a batch of 1024 and takes it out again.
#include <benchmark/benchmark.h>
#include <glib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "amscan_deferred.h"
#include "vesk_event.h"
#include "vesk_scan_request.h"

namespace {

constexpr int kBatch = 1024;

std::vector<vesk_event *> MakeEvents() {
    std::vector<vesk_event *> events;
    for (int i = 0; i < kBatch; i++) {
        std::string num = std::to_string(i);
        std::string path = "/var/lib/application/data/shared/folder/file-";
        path += std::string(56 - path.size() - num.size(), '0') + num + ".bin";
        vesk_scan_request *r = vesk_event_new_scan_request();
        r->real_path = strdup(path.c_str());
        vesk_event *e = vesk_event_alloc(0);
        e->data = r;
        e->data_size = sizeof *r;
        e->data_free = [](void *p) {
            vesk_event_free_scan_request(static_cast<vesk_scan_request *>(p));
        };
        events.push_back(e);
    }
    return events;
}

void Release(std::vector<vesk_event *> &events) {
    for (vesk_event *e : events)
        vesk_event_release(e);
}

void BM_DeferredScan_EnqueueDequeue(benchmark::State &state) {
    std::vector<vesk_event *> events = MakeEvents();
    DeferredScan scanner(0, 16384, 150000, 10000);
    for (auto _ : state) {
        for (vesk_event *e : events)
            benchmark::DoNotOptimize(scanner.Enqueue(e));
        for (int i = 0; i < kBatch; i++)
            benchmark::DoNotOptimize(scanner.Dequeue());
    }
    state.SetItemsProcessed(state.iterations() * kBatch * 2);
    Release(events);
}

void BM_DeferredScan_DuplicateRefusal(benchmark::State &state) {
    std::vector<vesk_event *> events = MakeEvents();
    DeferredScan scanner(0, 16384, 150000, 10000);
    for (vesk_event *e : events)
        scanner.Enqueue(e);
    std::vector<vesk_event *> again = MakeEvents();
    for (auto _ : state) {
        for (vesk_event *e : again)
            benchmark::DoNotOptimize(scanner.Enqueue(e));
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    while (scanner.Dequeue() != nullptr) {
    }
    Release(events);
    Release(again);
}

// The baseline: the same key, set and queue work under one GMutex.
struct GQueueWithKeys {
    GAsyncQueue *queue = g_async_queue_new();
    std::set<std::string> keys;
    GMutex lock;
    GQueueWithKeys() { g_mutex_init(&lock); }
    ~GQueueWithKeys() {
        g_async_queue_unref(queue);
        g_mutex_clear(&lock);
    }
    int Push(vesk_event *e) {
        g_mutex_lock(&lock);
        int rc = keys.insert(getPath(e)).second ? 0 : -2;
        if (rc == 0)
            g_async_queue_push_unlocked(queue, e);
        g_mutex_unlock(&lock);
        return rc;
    }
    vesk_event *Pop() {
        g_mutex_lock(&lock);
        vesk_event *e = static_cast<vesk_event *>(g_async_queue_try_pop_unlocked(queue));
        if (e != nullptr)
            keys.erase(getPath(e));
        g_mutex_unlock(&lock);
        return e;
    }
};

void BM_GAsyncQueue_EnqueueDequeue(benchmark::State &state) {
    std::vector<vesk_event *> events = MakeEvents();
    GQueueWithKeys q;
    for (auto _ : state) {
        for (vesk_event *e : events)
            benchmark::DoNotOptimize(q.Push(e));
        for (int i = 0; i < kBatch; i++)
            benchmark::DoNotOptimize(q.Pop());
    }
    state.SetItemsProcessed(state.iterations() * kBatch * 2);
    Release(events);
}

void BM_GAsyncQueue_DuplicateRefusal(benchmark::State &state) {
    std::vector<vesk_event *> events = MakeEvents();
    GQueueWithKeys q;
    for (vesk_event *e : events)
        q.Push(e);
    std::vector<vesk_event *> again = MakeEvents();
    for (auto _ : state) {
        for (vesk_event *e : again)
            benchmark::DoNotOptimize(q.Push(e));
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    while (q.Pop() != nullptr) {
    }
    Release(events);
    Release(again);
}

} // namespace

BENCHMARK(BM_DeferredScan_EnqueueDequeue);
BENCHMARK(BM_GAsyncQueue_EnqueueDequeue);
BENCHMARK(BM_DeferredScan_DuplicateRefusal);
BENCHMARK(BM_GAsyncQueue_DuplicateRefusal);
BENCHMARK_MAIN();
