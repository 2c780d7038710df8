// The LRU and top-N cache template against a textbook LRU (std::unordered_map
// of std::list iterators under one std::mutex) doing the same work: adds and
// lookups with 60-byte keys at capacities 1000 and 10000 on 1 and 8 threads,
// and, on a full top-N cache, the time the top-N output holds the lock (the
// copy) and the whole output. "lru" is the verdict cache's shape (text value,
// plain recency), "topn" the scanned-files cache (counting policy). Adds draw
// from twice the capacity in keys, so about half of them evict; lookups draw
// from the cached keys. After the runs a table gives each template time over
// its baseline's (medians with --benchmark_repetitions).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "vesk_lrucache.h"

namespace {

// Runs each cache implementation through the same small set of overloads, so the timed loops are
// written once. Setup builds and fills a shared cache on thread 0, AddOne and Lookup hide the
// differing call signatures, and Teardown destroys the cache after the loop. KeysFor hands every
// implementation the same keys in the same order. Single-threaded runs time the copy under the
// lock and the complete top-N output. RatioReporter finds a run's baseline by replacing part of
// the run's name, so the names in Register and the pairs in kBaselines have to change together.
typedef VESKLruCache<std::string, std::string> LruCache;
typedef VESKTopNScannedFilesCache<std::string, VESKTopNScannedFilesValue> FilesCache;
// The same template over a hash map: how much of the gap is the ordered map.
typedef VESKLruCache<std::string, std::string,
                     std::unordered_map<std::string, VESKCacheNode<std::string, std::string> *>>
    HashedLruCache;

// The prefix has 45 characters, which leaves 11 for zeros and digits before the 4 of ".bin":
// Key(123) is the prefix, 8 zeros, "123" and ".bin", 60 in all. A uint32_t has at most 10 digits,
// so the subtraction cannot wrap. Keys differ only after the shared prefix, so an ordered
// comparison has to read past it.
std::string Key(uint32_t i) {
    static const std::string prefix = "/var/lib/application/data/shared/folder/file-";
    const std::string num = std::to_string(i);
    std::string key = prefix + std::string(56 - prefix.size() - num.size(), '0') + num + ".bin";
    return key;
}

// Holds n distinct keys and 65536 draws from them; each value in order is below n, so it can index
// keys directly.
struct Keys {
    std::vector<std::string> keys;
    std::vector<uint32_t> order; // pseudo-random indexes into keys
};

// The same keys and order for every implementation.
const Keys &KeysFor(uint32_t n) {
    // References to std::map elements survive later insertions, so the returned Keys stays valid
    // after the lock is released and after another n is added. An entry is filled completely under
    // the lock and not changed afterwards.
    static std::map<uint32_t, Keys> all;
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    // Creates an empty entry on first use, which the next test takes as the sign to fill it.
    Keys &k = all[n];
    if (k.keys.empty()) {
        for (uint32_t i = 0; i < n; ++i)
            k.keys.push_back(Key(i));
        uint32_t seed = 12345;
        for (int i = 0; i < (1 << 16); ++i) {
            // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The constant
            // seed gives the same sequence in every run.
            seed = seed * 1664525u + 1013904223u;
            // Drops the low 8 bits, which repeat with short periods in a generator of this kind.
            // The first seed becomes 87628868, shifted 342300, so the first index is 300 for n =
            // 2000. n must not be zero.
            k.order.push_back((seed >> 8) % n);
        }
    }
    return k;
}

VESKTopNScannedFilesValue FileValue(const std::string &key, uint64_t i) {
    VESKTopNScannedFilesValue v;
    v.name = key;
    v.size = 4096 + i;
    v.openCount = 1;
    return v;
}

// The baseline: most recent at the front, the back evicted.
template <typename V> class Textbook {
  public:
    explicit Textbook(size_t capacity) : m_capacity(capacity) {}

    // The entry carries its own key so that eviction, which starts from the list's back, can find
    // the matching map element.
    struct Entry {
        std::string key;
        V value;
        uint64_t count;
        uint64_t time;
    };

    // Updating a known key leaves the size alone and so evicts nothing; it replaces the value,
    // raises the count and moves the entry to the front. The result is true on both paths.
    bool Add(const std::string &key, const V &value, uint64_t time) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_map.find(key);
        if (it != m_map.end()) {
            it->second->value = value;
            ++it->second->count;
            it->second->time = time;
            // splice relinks the node without copying it, and the iterator stored in m_map stays
            // valid.
            m_list.splice(m_list.begin(), m_list, it->second);
            return true;
        }
        m_list.push_front(Entry{key, value, 1, time});
        m_map.emplace(key, m_list.begin());
        // Eviction follows insertion, so a full cache of 1000 briefly holds 1001 entries. The map
        // element goes first because its key is read from the list node that pop_back destroys.
        if (m_map.size() > m_capacity) {
            m_map.erase(m_list.back().key);
            m_list.pop_back();
        }
        return true;
    }

    // A hit changes the recency order, so even a lookup needs the exclusive lock. Unlike Add, it
    // leaves count and time as they were.
    bool Exists(const std::string &key) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_map.find(key);
        if (it == m_map.end())
            return false;
        m_list.splice(m_list.begin(), m_list, it->second);
        return true;
    }

    // The returned vector is built before the lock guard is destroyed, so the allocation and every
    // string copy happen under the mutex.
    std::vector<Entry> Copy() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::vector<Entry>(m_list.begin(), m_list.end());
    }

  private:
    size_t m_capacity;
    std::mutex m_mutex;
    std::list<Entry> m_list;
    // Holds the same keys as m_list, each mapped to its node; both must be changed under the same
    // lock.
    std::unordered_map<std::string, typename std::list<Entry>::iterator> m_map;
};

// What the template's top-N outputs do under the lock, timed alone.
class TimedFilesCache : public FilesCache {
  public:
    using FilesCache::FilesCache;
    double LockedCopySeconds() {
        TopNResult<VESKTopNScannedFilesValue> *copy = nullptr;
        uint32_t n = 0;
        auto start = std::chrono::steady_clock::now();
        {
            // The inner scope releases the lock before the end time is read, so the figure covers
            // taking the lock, copying and releasing it, but not freeing the copy.
            ScopeLock lock(&m_lock);
            m_list.CopyList(n, &copy);
        }
        auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(n);
        delete[] copy;
        return std::chrono::duration<double>(end - start).count();
    }
};

// One cache per run, made and filled by thread 0 before the threads start.
template <typename C> struct Shared { static std::unique_ptr<C> cache; };
// Each cache type has its own pointer. All threads of a run share it, and later runs of the same
// type reuse it after Teardown has emptied it.
template <typename C> std::unique_ptr<C> Shared<C>::cache;

// Serves the caches with text values. The plain overloads below win for their exact types, but an
// object of a class derived from FilesCache would match this template better, so such a caller has
// to cast first.
template <typename C> void Fill(C &c, uint32_t n) {
    for (const std::string &k : KeysFor(n).keys)
        c.AddCacheNode(k, "clean", nullptr, nullptr, 0);
}
// i serves both as the size offset and as the last argument, so entries get sizes from 4096
// upwards, the same values the textbook fill uses.
void Fill(FilesCache &c, uint32_t n) {
    uint64_t i = 0;
    for (const std::string &k : KeysFor(n).keys) {
        c.AddCacheNode(k, FileValue(k, i), VESKTopNScannedFilesValue::Dump, nullptr, i);
        ++i;
    }
}
void Fill(Textbook<std::string> &c, uint32_t n) {
    for (const std::string &k : KeysFor(n).keys)
        c.Add(k, "clean", 0);
}
void Fill(Textbook<VESKTopNScannedFilesValue> &c, uint32_t n) {
    uint64_t i = 0;
    for (const std::string &k : KeysFor(n).keys) {
        c.Add(k, FileValue(k, i), i);
        ++i;
    }
}

// The other threads pass through without touching the cache. The library holds all threads at the
// start of the state loop until thread 0 has arrived too, so they may use the cache only inside
// the loop.
template <typename C> void Setup(benchmark::State &state, uint32_t capacity) {
    if (state.thread_index() == 0) {
        Shared<C>::cache.reset(new C(capacity));
        // The branch is discarded at compile time for other types, since Textbook has no
        // SetCacheType. The type is set before the first entry goes in.
        if constexpr (std::is_same<C, FilesCache>::value)
            Shared<C>::cache->SetCacheType(1);
        Fill(*Shared<C>::cache, capacity);
    }
}

// The threads meet again at the end of the state loop, so none is still using the cache when
// thread 0 destroys it. Textbook has no FlushCache, hence the compile-time test.
template <typename C> void Teardown(benchmark::State &state) {
    if (state.thread_index() == 0) {
        if constexpr (!std::is_same<C, Textbook<std::string>>::value &&
                      !std::is_same<C, Textbook<VESKTopNScannedFilesValue>>::value)
            Shared<C>::cache->FlushCache();
        Shared<C>::cache.reset();
    }
}

template <typename C> void AddOne(C &c, const std::string &k, uint64_t) {
    c.AddCacheNode(k, "clean", nullptr, nullptr, 0);
}
// The value is built inside the timed loop here and in the textbook overload, so both sides pay
// for the same string copy.
void AddOne(FilesCache &c, const std::string &k, uint64_t i) {
    c.AddCacheNode(k, FileValue(k, i), VESKTopNScannedFilesValue::Dump, nullptr, i);
}
void AddOne(Textbook<std::string> &c, const std::string &k, uint64_t) {
    c.Add(k, "clean", 0);
}
void AddOne(Textbook<VESKTopNScannedFilesValue> &c, const std::string &k, uint64_t i) {
    c.Add(k, FileValue(k, i), i);
}

template <typename C> bool Lookup(C &c, const std::string &k) {
    return c.IsCacheExist(k);
}
// More specialised than the template above, so overload resolution picks it for either Textbook.
template <typename V> bool Lookup(Textbook<V> &c, const std::string &k) {
    return c.Exists(k);
}

template <typename C> void BM_Add(benchmark::State &state, uint32_t capacity) {
    Setup<C>(state, capacity);
    // Key depends only on its number, so the filled keys are the first half of these: at capacity
    // 1000, keys 0 to 999 go in first and draws range over 0 to 1999. The table is built before
    // the loop and so is not timed.
    const Keys &keys = KeysFor(2 * capacity);
    // Spaces the threads out in the order table so that they do not ask for the same keys in step;
    // thread 7 starts at 57337, still within the 65536 entries.
    size_t at = (size_t)state.thread_index() * 8191;
    uint64_t i = 0;
    for (auto _ : state) {
        // The mask wraps the position to 0 after 65535 and must match the length of order.
        const std::string &k = keys.keys[keys.order[at++ & 0xffff]];
        AddOne(*Shared<C>::cache, k, ++i);
    }
    state.SetItemsProcessed(state.iterations());
    Teardown<C>(state);
}

template <typename C> void BM_Lookup(benchmark::State &state, uint32_t capacity) {
    Setup<C>(state, capacity);
    // Takes the same n as the fill, so lookups draw from exactly the keys that were added.
    const Keys &keys = KeysFor(capacity);
    size_t at = (size_t)state.thread_index() * 8191;
    for (auto _ : state) {
        const std::string &k = keys.keys[keys.order[at++ & 0xffff]];
        benchmark::DoNotOptimize(Lookup(*Shared<C>::cache, k));
    }
    state.SetItemsProcessed(state.iterations());
    Teardown<C>(state);
}

void BM_LockHoldTemplate(benchmark::State &state, uint32_t capacity) {
    TimedFilesCache cache(capacity);
    cache.SetCacheType(1);
    // Without the cast the generic Fill would be chosen for the derived class, and its text value
    // does not suit this cache.
    Fill(static_cast<FilesCache &>(cache), capacity);
    for (auto _ : state)
        state.SetIterationTime(cache.LockedCopySeconds());
    cache.FlushCache();
}

void BM_LockHoldTextbook(benchmark::State &state, uint32_t capacity) {
    Textbook<VESKTopNScannedFilesValue> cache(capacity);
    Fill(cache, capacity);
    for (auto _ : state) {
        // The copy constructor's own lock is the hold time.
        auto start = std::chrono::steady_clock::now();
        auto copy = cache.Copy();
        auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(copy.data());
        // The copy is freed at the end of the loop body, after the time has been taken, so its
        // destruction is not counted.
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

void BM_TopNTemplate(benchmark::State &state, uint32_t capacity) {
    FilesCache cache(capacity);
    cache.SetCacheType(1);
    Fill(cache, capacity);
    for (auto _ : state) {
        char *json = nullptr;
        cache.GetTopNMetrics(json, 10, true);
        free(json);
    }
    cache.FlushCache();
}

// The same output from the baseline: copy, sort by count, ten objects.
void BM_TopNTextbook(benchmark::State &state, uint32_t capacity) {
    typedef Textbook<VESKTopNScannedFilesValue>::Entry Entry;
    Textbook<VESKTopNScannedFilesValue> cache(capacity);
    Fill(cache, capacity);
    for (auto _ : state) {
        std::vector<Entry> copy = cache.Copy();
        std::sort(copy.begin(), copy.end(),
                  [](const Entry &a, const Entry &b) { return a.count > b.count; });
        cJSON *array = cJSON_CreateArray();
        // The bound covers a cache with fewer than ten entries.
        for (size_t i = 0; i < std::min<size_t>(copy.size(), 10); ++i) {
            cJSON *o = cJSON_CreateObject();
            cJSON_AddStringToObject(o, "item", copy[i].value.name.c_str());
            cJSON_AddNumberToObject(o, "count", (double)copy[i].count);
            cJSON_AddNumberToObject(o, "timeInUs", (double)copy[i].time);
            cJSON_AddNumberToObject(o, "size", (double)copy[i].value.size);
            cJSON_AddNumberToObject(o, "openCount", (double)copy[i].value.openCount);
            cJSON_AddNumberToObject(o, "closeCount", (double)copy[i].value.closeCount);
            // The array takes ownership of the object, so the single cJSON_Delete below frees the
            // whole tree.
            cJSON_AddItemToArray(array, o);
        }
        char *json = cJSON_PrintUnformatted(array);
        cJSON_Delete(array);
        free(json);
    }
}

// The slashes on both sides keep "/lru/" from matching inside "/lru_unordered/" or
// "/textbook_lru/", so a name that has been replaced once is not replaced again by a later pair.
const std::pair<const char *, const char *> kBaselines[] = {
    {"/lru/", "/textbook_lru/"},
    {"/lru_unordered/", "/textbook_lru/"},
    {"/topn/", "/textbook_topn/"},
};

// Prints, after the usual table, each template time over its baseline's.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions the median stands for the run.
        for (const Run &r : runs) {
            if (r.error_occurred)
                continue;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            // Skips the other aggregates, such as mean and standard deviation.
            if (r.run_type != Run::RT_Iteration && !median)
                continue;
            // This name leaves out the aggregate suffix, so the repetitions and their median share
            // one entry.
            const std::string name = r.run_name.str();
            if (!m_time.count(name))
                m_order.push_back(name);
            // Plain runs overwrite each other until a median arrives, and from then on only a
            // median may replace it: repetitions of 50, 53 and 51 end as 51.
            if (median || !m_median.count(name))
                m_time[name] = r.GetAdjustedRealTime();
            if (median)
                m_median.insert(name);
        }
    }
    // Ratios wait until here because a baseline may run after the benchmark it is compared with.
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::ostream &out = GetOutputStream();
        bool header = false;
        for (const std::string &name : m_order) {
            std::string base = name;
            for (const auto &pair : kBaselines) {
                size_t at = base.find(pair.first);
                if (at != std::string::npos)
                    base.replace(at, strlen(pair.first), pair.second);
            }
            // Skips the baselines themselves, whose names no pair changes, and names whose
            // baseline failed or was filtered out. The last test prevents a division by zero.
            auto it = m_time.find(base);
            if (base == name || it == m_time.end() || it->second <= 0)
                continue;
            if (!header) {
                out << "\ntemplate time / textbook time\n";
                header = true;
            }
            char line[256];
            // Times are in each run's own unit, so both sides of a pair must be registered with
            // the same one. 300 against 200 prints 1.50.
            snprintf(line, sizeof line, "%-56s %6.2f\n", name.c_str(), m_time[name] / it->second);
            out << line;
        }
    }

  private:
    std::vector<std::string> m_order;
    std::map<std::string, double> m_time;
    std::set<std::string> m_median;
};

void Register() {
    for (uint32_t cap : {1000u, 10000u}) {
        const std::string c = "/" + std::to_string(cap);
        // Collects the ten add and lookup benchmarks so that one statement gives them all 1 and 8
        // threads. Wall-clock time is used because waiting for the lock costs time but little CPU.
        for (auto *b : {
                 benchmark::RegisterBenchmark(("AddCacheNode/lru" + c).c_str(), BM_Add<LruCache>,
                                              cap),
                 benchmark::RegisterBenchmark(("AddCacheNode/lru_unordered" + c).c_str(),
                                              BM_Add<HashedLruCache>, cap),
                 benchmark::RegisterBenchmark(("AddCacheNode/textbook_lru" + c).c_str(),
                                              BM_Add<Textbook<std::string>>, cap),
                 benchmark::RegisterBenchmark(("AddCacheNode/topn" + c).c_str(), BM_Add<FilesCache>,
                                              cap),
                 benchmark::RegisterBenchmark(("AddCacheNode/textbook_topn" + c).c_str(),
                                              BM_Add<Textbook<VESKTopNScannedFilesValue>>, cap),
                 benchmark::RegisterBenchmark(("IsCacheExist/lru" + c).c_str(), BM_Lookup<LruCache>,
                                              cap),
                 benchmark::RegisterBenchmark(("IsCacheExist/lru_unordered" + c).c_str(),
                                              BM_Lookup<HashedLruCache>, cap),
                 benchmark::RegisterBenchmark(("IsCacheExist/textbook_lru" + c).c_str(),
                                              BM_Lookup<Textbook<std::string>>, cap),
                 benchmark::RegisterBenchmark(("IsCacheExist/topn" + c).c_str(),
                                              BM_Lookup<FilesCache>, cap),
                 benchmark::RegisterBenchmark(("IsCacheExist/textbook_topn" + c).c_str(),
                                              BM_Lookup<Textbook<VESKTopNScannedFilesValue>>, cap),
             })
            b->Threads(1)->Threads(8)->UseRealTime();
        // Manual time makes the library use the value given to SetIterationTime, so the work
        // around the copy does not count.
        benchmark::RegisterBenchmark(("TopNLockHold/topn" + c).c_str(), BM_LockHoldTemplate, cap)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("TopNLockHold/textbook_topn" + c).c_str(),
                                     BM_LockHoldTextbook, cap)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("GetTopNMetrics/topn" + c).c_str(), BM_TopNTemplate, cap)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("GetTopNMetrics/textbook_topn" + c).c_str(), BM_TopNTextbook,
                                     cap)
            ->Unit(benchmark::kMicrosecond);
    }
}

} // namespace

int main(int argc, char **argv) {
    // Registration has to come before the run, which covers only benchmarks already known to the
    // library.
    Register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
