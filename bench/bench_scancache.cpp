// The scan-result cache at 100,000 entries: hit and miss lookups and adds
// that evict, on 1 and 4 threads, all on one slot or spread over three,
// beside a textbook LRU (std::unordered_map of std::list iterators under one
// std::mutex) and the LRU template doing the same operations by file name.
// Then the SHA-256 key alone (compare `openssl speed -evp sha256 -bytes 64`
// and `-bytes 256`), policy matching over 1, 10 and 100 patterns beside a
// loop of fnmatch(3) with FNM_CASEFOLD, and the hit ratio of GreedyDual-Size
// against plain LRU on a Zipf trace with mixed costs at one capacity.
#include <benchmark/benchmark.h>

#include <fnmatch.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "scancache.h"
#include "vesk_lrucache.h"

namespace {

// Serves both as the capacity of each cache and as the number of names loaded at the start, so the
// caches begin full and the first new name has to push one out.
constexpr uint32_t kEntries = 100000;
const scancache_type_t kKinds[] = {SCANCACHE_AM, SCANCACHE_AM_RT, SCANCACHE_IM};

std::string Name(uint32_t i) {
    return "/var/lib/application/data/shared/folder/file-" + std::to_string(i) + ".bin";
}

const std::vector<std::string> &Names() {
    // Built once and shared by all threads, so making the strings stays out of the timed loops.
    // Names 0 to 99,999 are the initial entries, the next 100,000 serve as misses, and all 300,000
    // after the initial ones serve as new names to add.
    static std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (uint32_t i = 0; i < 4 * kEntries; ++i)
            v.push_back(Name(i));
        return v;
    }();
    return names;
}

// Each of the three kinds holds names [0, kEntries) once set up.
void SetUpCache() {
    static std::once_flag once;
    // Every thread of a benchmark calls this, and the late ones wait here until the fill is done.
    // It is not repeated, so changes made by one benchmark stay for the next.
    std::call_once(once, [] {
        scancache_config_s cap = {kEntries, kEntries, kEntries};
        scancache_cfg(&cap);
        // The pair 1, 1 is the same one handed to scancache_vm_cfg_set below; BM_HitRatio and
        // BM_PolicyMatch use other numbers so as not to touch this policy.
        scancache_policy_set(1, 1, 86400, 0, "", "");
        for (scancache_type_t k : kKinds) {
            scancache_vm_cfg_set("vm", k, 1, 1, "bench");
            // Costs run from 1 to 97: entry 100 gets 1 + 3 = 4. The length 6 counts the five
            // letters of "clean" and the terminating zero.
            for (uint32_t i = 0; i < kEntries; ++i)
                scancache_add("vm", k, Names()[i].c_str(), 1 + i % 97, nullptr, nullptr, 0,
                              strdup("clean"), 6);
        }
    });
}

// The list is ordered from least recently used at the front to most recent at the back, and the
// map finds a node by name. Both always hold the same keys, and one mutex guards both. The
// capacity must be at least 1, because eviction takes the front of the list.
class TextbookLru {
  public:
    explicit TextbookLru(size_t cap) : cap_(cap) {}
    bool Get(const std::string &k, std::string &v) {
        std::lock_guard<std::mutex> hold(mu_);
        auto it = map_.find(k);
        if (it == map_.end())
            return false;
        // splice relinks the node at the back without copying it, so the iterator stored in the
        // map stays valid.
        list_.splice(list_.end(), list_, it->second);
        v = it->second->second;
        return true;
    }
    void Add(const std::string &k, const std::string &v) {
        std::lock_guard<std::mutex> hold(mu_);
        auto it = map_.find(k);
        // A known key keeps its old value and its place in the order.
        if (it != map_.end())
            return;
        if (map_.size() >= cap_) {
            // The map entry goes first, because its key is read from the list node that pop_front
            // destroys.
            map_.erase(list_.front().first);
            list_.pop_front();
        }
        list_.emplace_back(k, v);
        map_.emplace(k, std::prev(list_.end()));
    }

  private:
    size_t cap_;
    std::mutex mu_;
    std::list<std::pair<std::string, std::string>> list_;
    std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> map_;
};

TextbookLru &Textbook() {
    // Filled on the first call and never deleted, so the same object serves all threads and
    // benchmarks until the process ends.
    static TextbookLru *lru = [] {
        auto *l = new TextbookLru(kEntries);
        for (uint32_t i = 0; i < kEntries; ++i)
            l->Add(Names()[i], "clean");
        return l;
    }();
    return *lru;
}

typedef VESKLruCache<std::string, std::string> Template;
Template &TemplateLru() {
    static Template *lru = [] {
        auto *l = new Template(kEntries);
        for (uint32_t i = 0; i < kEntries; ++i)
            l->AddCacheNode(Names()[i], "clean", nullptr, nullptr, 0);
        return l;
    }();
    return *lru;
}

// arg 0: 1 hit, 0 miss; arg 1: 1 spread over three slots.
void BM_CacheGet(benchmark::State &state) {
    SetUpCache();
    bool hit = state.range(0) != 0;
    // With four threads spread over the slots, threads 0 and 3 share SCANCACHE_AM while 1 and 2
    // have a slot each.
    scancache_type_t kind = state.range(1) ? kKinds[state.thread_index() % 3] : SCANCACHE_AM;
    uint32_t i = static_cast<uint32_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        // The product wraps at 32 bits and scatters the lookups: i = 1 gives 35,761 and i = 2
        // gives 4,226. For misses 100,000 is added after the modulo, so 35,761 becomes 135,761, a
        // name that was not loaded.
        uint32_t n = (i++ * 2654435761u) % kEntries + (hit ? 0 : kEntries);
        void *blob = nullptr;
        uint32_t size = 0;
        benchmark::DoNotOptimize(
            scancache_get("vm", kind, Names()[n].c_str(), nullptr, nullptr, 0, &blob, &size));
        // The caller owns the returned blob. After a miss it is normally still null, which free
        // accepts.
        free(blob);
    }
}

void BM_CacheAddEvict(benchmark::State &state) {
    SetUpCache();
    scancache_type_t kind = state.range(0) ? kKinds[state.thread_index() % 3] : SCANCACHE_AM;
    uint32_t i = static_cast<uint32_t>(state.thread_index()) * 100003;
    for (auto _ : state) {
        // Walks through names 100,000 to 399,999 and then starts over, so the initial entries are
        // never added again.
        uint32_t n = kEntries + (i++ % (3 * kEntries));
        scancache_add("vm", kind, Names()[n].c_str(), 1 + n % 97, nullptr, nullptr, 0,
                      strdup("clean"), 6);
    }
}

void BM_TextbookGet(benchmark::State &state) {
    bool hit = state.range(0) != 0;
    TextbookLru &lru = Textbook();
    uint32_t i = static_cast<uint32_t>(state.thread_index()) * 7919;
    std::string v;
    for (auto _ : state) {
        // The same index sequence as in BM_CacheGet, so both caches are asked for the same names.
        uint32_t n = (i++ * 2654435761u) % kEntries + (hit ? 0 : kEntries);
        benchmark::DoNotOptimize(lru.Get(Names()[n], v));
    }
}

void BM_TextbookAddEvict(benchmark::State &state) {
    TextbookLru &lru = Textbook();
    uint32_t i = static_cast<uint32_t>(state.thread_index()) * 100003;
    // The cycle is three times the capacity, so on one thread a name has long been evicted when
    // its turn comes again, and each Add does a full insert.
    for (auto _ : state)
        lru.Add(Names()[kEntries + (i++ % (3 * kEntries))], "clean");
}

void BM_TemplateGet(benchmark::State &state) {
    bool hit = state.range(0) != 0;
    Template &lru = TemplateLru();
    uint32_t i = static_cast<uint32_t>(state.thread_index()) * 7919;
    std::string v;
    for (auto _ : state) {
        uint32_t n = (i++ * 2654435761u) % kEntries + (hit ? 0 : kEntries);
        benchmark::DoNotOptimize(lru.GetCacheValue(Names()[n], v));
    }
}

void BM_TemplateAddEvict(benchmark::State &state) {
    Template &lru = TemplateLru();
    uint32_t i = static_cast<uint32_t>(state.thread_index()) * 100003;
    for (auto _ : state)
        lru.AddCacheNode(Names()[kEntries + (i++ % (3 * kEntries))], "clean", nullptr, nullptr, 0);
}

void BM_Sha256(benchmark::State &state) {
    std::string data(static_cast<size_t>(state.range(0)), 'x');
    unsigned char out[32];
    unsigned int len = 0;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // Fetched once, as the cache does.
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

std::vector<std::string> Patterns(int n) {
    std::vector<std::string> p;
    for (int i = 0; i < n; ++i)
        p.push_back("*/dir" + std::to_string(i) + "/*.EX" + std::to_string(i % 10));
    return p;
}

// Matches none of the patterns, having no dirN folder and ending in .dll, so the loop over fnmatch
// has to try every one: the worst case.
const char *const kProbe = "/Home/User/Projects/Build/output/file-12345.dll";

void BM_PolicyMatch(benchmark::State &state) {
    std::string list;
    for (const std::string &p : Patterns(static_cast<int>(state.range(0))))
        list += p + ",";
    // The number of patterns is part of the policy's key, so the runs with 1, 10 and 100 patterns
    // each set up their own.
    scancache_policy_set(9, static_cast<uint32_t>(state.range(0)), 60, 0, list.c_str(), "*temp*");
    scancache_policy_s *p = scancache_policy_get(9, static_cast<uint32_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(scancache_policy_match(p, kProbe));
    // Gives back what scancache_policy_get returned; it must come after the last match.
    scancache_policy_put(p);
}

void BM_FnmatchLoop(benchmark::State &state) {
    std::vector<std::string> pats = Patterns(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        bool inc = false;
        for (const std::string &p : pats)
            if (fnmatch(p.c_str(), kProbe, FNM_CASEFOLD) == 0) {
                inc = true;
                break;
            }
        bool exc = fnmatch("*temp*", kProbe, FNM_CASEFOLD) == 0;
        benchmark::DoNotOptimize(inc && !exc);
    }
}

// Zipf trace over 20,000 names, cost 1 or 1000 ms (one name in ten is
// expensive), capacity 1,000: a miss is rescanned and added.
void BM_HitRatio(benchmark::State &state) {
    constexpr uint32_t kNames = 20000, kCap = 1000, kTrace = 200000;
    std::vector<double> cdf(kNames);
    double sum = 0;
    // Running sums of the weights 1 / rank^0.9, starting 1 and about 1.54. They are not scaled to
    // 1, so the draw below ranges up to the sum instead.
    for (uint32_t i = 0; i < kNames; ++i)
        cdf[i] = (sum += 1.0 / std::pow(i + 1, 0.9));
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0, sum);
    std::vector<uint32_t> trace(kTrace);
    // Picks the first name whose running sum reaches the draw: 0.7 gives name 0 and 1.2 gives name
    // 1. Low numbers are therefore the most frequent.
    for (uint32_t &t : trace)
        t = static_cast<uint32_t>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin());
    // The multiplication spreads the expensive names over the ranks, so cost is not simply tied to
    // how often a name is asked for.
    auto cost = [](uint32_t n) { return (n * 2654435761u) % 10 == 0 ? 1000u : 1u; };
    double gds_hits = 0, lru_hits = 0, gds_saved = 0, lru_saved = 0, total = 0;
    for (auto _ : state) {
        scancache_config_s cap = {kCap, kCap, kCap};
        // Shrinks the shared cache, which SetUpCache will not undo.
        scancache_cfg(&cap);
        scancache_policy_set(2, 2, 86400, 0, "", "");
        scancache_vm_cfg_set("ratio", SCANCACHE_IM, 2, 2, "trace");
        // Drops entries left by earlier benchmarks, so both caches start the trace empty.
        scancache_flush(SCANCACHE_IM);
        TextbookLru lru(kCap);
        gds_hits = lru_hits = gds_saved = lru_saved = total = 0;
        std::string v;
        for (uint32_t n : trace) {
            const std::string &name = Names()[n];
            // Adds up what the trace would cost with no cache at all; the saved shares are
            // measured against this.
            total += cost(n);
            void *blob = nullptr;
            uint32_t size = 0;
            if (scancache_get("ratio", SCANCACHE_IM, name.c_str(), nullptr, nullptr, 0, &blob,
                              &size)) {
                ++gds_hits;
                gds_saved += cost(n);
                free(blob);
            } else {
                scancache_add("ratio", SCANCACHE_IM, name.c_str(), cost(n), nullptr, nullptr, 0,
                              strdup("v"), 2);
            }
            if (lru.Get(name, v)) {
                ++lru_hits;
                lru_saved += cost(n);
            } else {
                lru.Add(name, "v");
            }
        }
    }
    // The tallies are doubles, so this does not truncate: 50,000 hits in 200,000 lookups give
    // 0.25.
    state.counters["gds_hit_ratio"] = gds_hits / kTrace;
    state.counters["lru_hit_ratio"] = lru_hits / kTrace;
    state.counters["gds_cost_saved"] = gds_saved / total;
    state.counters["lru_cost_saved"] = lru_saved / total;
}

} // namespace

// The lookups are registered ahead of the adds on the same caches, because the adds evict the
// names that the hit case expects to find.
BENCHMARK(BM_CacheGet)->ArgsProduct({{1, 0}, {0}})->Threads(1)->Threads(4);
BENCHMARK(BM_CacheGet)->ArgsProduct({{1, 0}, {1}})->Threads(4);
BENCHMARK(BM_TextbookGet)->Arg(1)->Arg(0)->Threads(1)->Threads(4);
BENCHMARK(BM_TemplateGet)->Arg(1)->Arg(0)->Threads(1)->Threads(4);
BENCHMARK(BM_CacheAddEvict)->Arg(0)->Threads(1)->Threads(4);
BENCHMARK(BM_CacheAddEvict)->Arg(1)->Threads(4);
BENCHMARK(BM_TextbookAddEvict)->Threads(1)->Threads(4);
BENCHMARK(BM_TemplateAddEvict)->Threads(1)->Threads(4);
BENCHMARK(BM_Sha256)->Arg(64)->Arg(256);
BENCHMARK(BM_PolicyMatch)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_FnmatchLoop)->Arg(1)->Arg(10)->Arg(100);
// One iteration is enough, as the fixed seed makes each pass replay the same trace. It stands last
// because it changes the capacity of the cache the others use.
BENCHMARK(BM_HitRatio)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
