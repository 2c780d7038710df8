// The cached-verdict lookup of real-time scan: IsEventInScanCache on a full
// cache (10000 files, 60-byte paths) on 1 and 8 threads, beside the same
// lookups in a std::unordered_map under a std::mutex and a GHashTable under a
// GMutex (each also building its key from path, size and time per lookup).
// Every lookup hits. "p99_ns" is each thread's 99th percentile of one lookup,
// from every 16th lookup timed alone (averaged over the threads). The parts
// of the cache's time: "key" builds the key only, "uncontended" runs the
// whole lookup on one thread, so the 8-thread gap over it is the lock.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "EventDispatch.h"
#include "amscan_cache.h"
#include "bench_files.h"
#include "vesk_tunables.h"

namespace {

// Tied to the cache's capacity so that the files fill it exactly; a larger count could not all be
// held at once, and a single miss turns the run into an error.
constexpr uint32_t kFiles = AmscanScanCache::kCapacity;
constexpr int kSampleEvery = 16;

using File = BenchCachedFile;

const std::vector<File> &Files() {
    // A function-local static is built once even when eight threads arrive together, and is only
    // read afterwards.
    static const std::vector<File> files = MakeCachedFiles(kFiles);
    return files;
}

// Pseudo-random visiting order, the same for every implementation.
const std::vector<uint32_t> &Order() {
    static const std::vector<uint32_t> order = MakeVisitOrder(kFiles);
    return order;
}

struct HashKey {
    std::string path;
    uint64_t size;
    uint64_t mtime;
    // The two integers are compared first, so the path is compared only when size and time already
    // match.
    bool operator==(const HashKey &o) const {
        return size == o.size && mtime == o.mtime && path == o.path;
    }
};
struct HashKeyHash {
    size_t operator()(const HashKey &k) const {
        return std::hash<std::string>()(k.path) ^ (k.size * 0x9e3779b97f4a7c15ull) ^ k.mtime;
    }
};

class StdMap {
  public:
    // Takes no lock because it is called only while Filled builds the instance, before a lookup
    // can reach it.
    void Add(const File &f) { map_[{f.path, f.size, f.mtime}] = f.path; }
    bool Lookup(const File &f) {
        // The key, with its copy of the path, is built before the lock is taken, so only the find
        // runs under the mutex.
        HashKey key{f.path, f.size, f.mtime};
        std::lock_guard<std::mutex> lock(mu_);
        return map_.find(key) != map_.end();
    }

  private:
    std::mutex mu_;
    std::unordered_map<HashKey, std::string, HashKeyHash> map_;
};

guint GKeyHash(gconstpointer p) {
    const HashKey *k = static_cast<const HashKey *>(p);
    // GLib hashes are 32 bits wide, so the casts drop the upper halves: times 4294967296 ns (about
    // 4.3 s) apart contribute the same bits. GKeyEqual still compares the full values.
    return g_str_hash(k->path.c_str()) ^ static_cast<guint>(k->size * 2654435761u) ^
           static_cast<guint>(k->mtime);
}
gboolean GKeyEqual(gconstpointer a, gconstpointer b) {
    return *static_cast<const HashKey *>(a) == *static_cast<const HashKey *>(b);
}

class GHash {
  public:
    GHash() : table_(g_hash_table_new_full(GKeyHash, GKeyEqual, DeleteKey, g_free)) {
        g_mutex_init(&mu_);
    }
    ~GHash() {
        g_hash_table_destroy(table_);
        g_mutex_clear(&mu_);
    }
    void Add(const File &f) {
        // The table takes ownership of both allocations and frees them with the functions given to
        // its constructor.
        g_hash_table_insert(table_, new HashKey{f.path, f.size, f.mtime}, g_strdup(f.path.c_str()));
    }
    bool Lookup(const File &f) {
        HashKey key{f.path, f.size, f.mtime};
        g_mutex_lock(&mu_);
        // Stored values are copies of paths and not null, so a null result can only mean a miss.
        bool hit = g_hash_table_lookup(table_, &key) != nullptr;
        g_mutex_unlock(&mu_);
        return hit;
    }

  private:
    // The key comes from new and holds a std::string, so it needs delete; g_free would skip the
    // string's destructor.
    static void DeleteKey(gpointer k) { delete static_cast<HashKey *>(k); }
    GMutex mu_;
    GHashTable *table_;
};

class Cache {
  public:
    // One event serves the lookups of all threads, which keeps its allocation out of the timed
    // loop.
    Cache() : event_(vesk_event_alloc(0)) {}
    ~Cache() { vesk_event_release(event_); }
    // Fills the cache through its own update call, with an event that carries an allow result. The
    // request only borrows the path, and the event is released after the update has used it.
    void Add(const File &f) {
        vesk_scan_request r = {};
        r.path = const_cast<char *>(f.path.c_str());
        r.size = f.size;
        r.mtime_ns = f.mtime;
        r.profile_type = VESK_PROFILE_REALTIME;
        vesk_event *answered = vesk_event_alloc(0);
        EventDispatchResult *res = EventDispatchResultCreate(VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION);
        res->status = VESK_DISPATCH_ACTION_ALLOW;
        answered->result = res;
        answered->result_size = sizeof(EventDispatchResult);
        answered->result_free = EventDispatchResultFree;
        AmscanScanCache::UpdateScanCacheByEvent(answered, &r);
        vesk_event_release(answered);
    }
    bool Lookup(const File &f) {
        return AmscanScanCache::IsEventInScanCache(event_, f.path.c_str(), f.size, f.mtime);
    }

  private:
    vesk_event *event_;
};

// Only the key: what every lookup pays before it takes the lock.
class KeyOnly {
  public:
    void Add(const File &) {}
    bool Lookup(const File &f) {
        AMScanCacheKey key;
        key.GenerateCacheKey(f.path.c_str(), f.size, f.mtime);
        benchmark::DoNotOptimize(key);
        // Reports a hit so that BM_Lookup counts no misses.
        return true;
    }
};

template <typename Impl> Impl &Filled() {
    // One instance per type, shared by all threads and by both thread counts. It is filled on the
    // first call, outside the timed loop, and is not deleted.
    static Impl *impl = [] {
        Impl *i = new Impl();
        for (const File &f : Files())
            i->Add(f);
        return i;
    }();
    return *impl;
}

template <typename Impl> void BM_Lookup(benchmark::State &state) {
    Impl &impl = Filled<Impl>();
    const std::vector<File> &files = Files();
    const std::vector<uint32_t> &order = Order();
    std::vector<int64_t> samples;
    samples.reserve(1 << 16);
    // Spreads the threads over the visiting order: thread 1 starts at 7919, thread 7 at 55433.
    size_t at = static_cast<size_t>(state.thread_index()) * 7919;
    int64_t misses = 0;
    for (auto _ : state) {
        // The mask wraps at 65536, so Order() must hold at least that many entries.
        const File &f = files[order[at++ & 0xffff]];
        // The index has already advanced, so the timed entries are 15, 31, 47 and so on, the same
        // ones after each wrap.
        if ((at % kSampleEvery) == 0) {
            auto t0 = std::chrono::steady_clock::now();
            bool hit = impl.Lookup(f);
            auto t1 = std::chrono::steady_clock::now();
            samples.push_back(
                std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
            misses += !hit;
        } else {
            misses += !impl.Lookup(f);
        }
    }
    if (misses != 0)
        state.SkipWithError("a lookup missed");
    state.SetItemsProcessed(state.iterations());
    if (!samples.empty()) {
        // With 1000 samples this picks index 990, with one sample index 0; it stays below the
        // size, and nth_element then needs no full sort.
        size_t k = samples.size() * 99 / 100;
        std::nth_element(samples.begin(), samples.begin() + k, samples.end());
        state.counters["p99_ns"] =
            benchmark::Counter(static_cast<double>(samples[k]), benchmark::Counter::kAvgThreads);
    }
}

void Register() {
    for (auto *b : {
             benchmark::RegisterBenchmark("CachedVerdict/amscan_cache", BM_Lookup<Cache>),
             benchmark::RegisterBenchmark("CachedVerdict/unordered_map_mutex", BM_Lookup<StdMap>),
             benchmark::RegisterBenchmark("CachedVerdict/ghashtable_gmutex", BM_Lookup<GHash>),
             benchmark::RegisterBenchmark("CachedVerdict/key", BM_Lookup<KeyOnly>),
         })
        b->Threads(1)->Threads(8)->UseRealTime();
}

} // namespace

int main(int argc, char **argv) {
    vesk_running_on_kvva = 0;
    // Registration has to come before the run, which covers only benchmarks already registered.
    Register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
