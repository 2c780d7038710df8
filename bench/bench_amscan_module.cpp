// The cached-verdict answer of real-time scan end to end through the
// module's receive operation: a file event (0x11908d) for one of 10000
// cached files (60-byte paths) answered 1 from the cache, on 1 and 8
// threads, beside a std::unordered_map under a std::mutex answering the same
// lookups (key built from path, size and time each time; see
// bench_amscan_cache for the GHashTable baseline and the cache's own parts).
// The module is loaded with dlopen; scan control is an in-process stand-in
// that answers clean, used once per file to fill the cache. "p99_ns" is each
// thread's 99th percentile of one answer, from every 16th answer timed
// alone (averaged over the threads).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "EventDispatch.h"
#include "bench_files.h"
#include "vesk_delivery.h"
#include "vesk_event.h"
#include "vesk_ids.h"
#include "vesk_module.h"
#include "vesk_object_event.h"

namespace {

constexpr uint32_t kFiles = 10000;
constexpr int kSampleEvery = 16;

using File = BenchCachedFile;

const std::vector<File> &Files() {
    static const std::vector<File> files = MakeCachedFiles(kFiles);
    return files;
}

// Pseudo-random visiting order, the same for every implementation.
const std::vector<uint32_t> &Order() {
    static const std::vector<uint32_t> order = MakeVisitOrder(kFiles);
    return order;
}

int CleanScanControl(void *, vesk_event *ev, void **, uint64_t *) {
    if (EventDispatchResult *r = EventDispatchResultOf(ev, VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION))
        r->status = VESK_DISPATCH_ACTION_ALLOW;
    return 0;
}

vesk_event *FileEvent(const File &f) {
    vesk_file_common_t *fe = VESKFileCommonAlloc();
    fe->scan_request->profile_type = VESK_PROFILE_REALTIME;
    fe->scan_request->path = strdup(f.path.c_str());
    fe->scan_request->size = f.size;
    fe->scan_request->mtime_ns = f.mtime;
    vesk_event *ev = vesk_event_alloc(0);
    ev->dst_id = VESK_MODULE_AMSCAN;
    ev->type = VESK_EVENT_DISPATCHER_RT_FILE_8D;
    ev->data = fe;
    ev->data_size = sizeof *fe;
    ev->data_free = [](void *p) { VESKFileCommonFree(static_cast<vesk_file_common_t *>(p)); };
    ev->result = EventDispatchResultCreate(VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION);
    ev->result_size = sizeof(EventDispatchResult);
    ev->result_free = EventDispatchResultFree;
    return ev;
}

struct Module {
    vesk_module_ops *ops = nullptr;
    void *ctx = nullptr;
    Module() {
        init_vesk_ctx();
        vesk_delivery_register(VESK_MODULE_SCANENGINE, CleanScanControl, nullptr);
        void *h = dlopen(AMSCAN_MODULE, RTLD_NOW);
        if (h == nullptr)
            abort();
        ops = reinterpret_cast<vesk_get_operations_fn>(dlsym(h, VESK_MODULE_ENTRY))();
        ctx = ops->init("");
        for (const File &f : Files()) {
            vesk_event *ev = FileEvent(f);
            ops->receive_event(ctx, ev, nullptr, nullptr);
            vesk_event_release(ev);
        }
    }
};

Module &TheModule() {
    static Module m;
    return m;
}

class StdMap {
  public:
    struct Key {
        std::string path;
        uint64_t size, mtime;
        bool operator==(const Key &o) const {
            return size == o.size && mtime == o.mtime && path == o.path;
        }
    };
    struct Hash {
        size_t operator()(const Key &k) const {
            return std::hash<std::string>()(k.path) ^ (k.size * 0x9e3779b97f4a7c15ull) ^ k.mtime;
        }
    };
    StdMap() {
        for (const File &f : Files())
            map_[{f.path, f.size, f.mtime}] = f.path;
    }
    bool Lookup(const vesk_scan_request *r) {
        Key key{r->path, r->size, r->mtime_ns};
        std::lock_guard<std::mutex> lock(mu_);
        return map_.find(key) != map_.end();
    }

  private:
    std::mutex mu_;
    std::unordered_map<Key, std::string, Hash> map_;
};

template <typename Answer> void Run(benchmark::State &state, Answer answer) {
    std::vector<vesk_event *> events;
    for (const File &f : Files())
        events.push_back(FileEvent(f));
    const std::vector<uint32_t> &order = Order();
    std::vector<double> samples;
    size_t i = (size_t)state.thread_index() * 7919;
    int64_t hits = 0;
    for (auto _ : state) {
        vesk_event *ev = events[order[i++ % order.size()]];
        if (i % kSampleEvery == 0) {
            auto t0 = std::chrono::steady_clock::now();
            hits += answer(ev);
            auto t1 = std::chrono::steady_clock::now();
            samples.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        } else {
            hits += answer(ev);
        }
    }
    if (hits != state.iterations())
        state.SkipWithError("a lookup missed");
    std::sort(samples.begin(), samples.end());
    double p99 = samples.empty() ? 0 : samples[samples.size() * 99 / 100];
    state.counters["p99_ns"] = benchmark::Counter(p99, benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(state.iterations());
    for (vesk_event *ev : events)
        vesk_event_release(ev);
}

void BM_Module_CachedAnswer(benchmark::State &state) {
    Module &m = TheModule();
    Run(state, [&m](vesk_event *ev) {
        m.ops->receive_event(m.ctx, ev, nullptr, nullptr);
        return static_cast<EventDispatchResult *>(ev->result)->status == VESK_DISPATCH_ACTION_ALLOW;
    });
}

void BM_StdMap_Lookup(benchmark::State &state) {
    static StdMap map;
    Run(state, [](vesk_event *ev) {
        return map.Lookup(static_cast<vesk_file_common_t *>(ev->data)->scan_request);
    });
}

} // namespace

BENCHMARK(BM_Module_CachedAnswer)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_StdMap_Lookup)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_MAIN();
