// The pattern automaton: build time, peak memory, table bytes and state
// counts for 100 to 100,000 caseless literals (4 to 32 bytes, one in ten
// binary), and the reference walker's throughput over a 64 MiB corpus with
// one planted match per 4 KiB; Hyperscan's literal compiler and block scan
// on the same sets are the baseline, and the two match sets must agree.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#ifdef HAVE_HYPERSCAN
#include <hs/hs.h>
#endif

#include "aut_build.h"
#include "aut_walk.h"
#include "kvc.h"

namespace {

// Bits 14 and up of a sparse entry hold the target state.
constexpr size_t kMaxStates = 1u << 18;

// The fixed seed makes the sets repeatable, and because patterns are drawn one after another, a
// smaller set is a prefix of a larger one. The builders and the corpus can therefore call this
// separately and still agree on which pattern has which index.
std::vector<std::string> make_patterns(size_t n) {
    std::mt19937 rng(12345);
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::vector<std::string> out;
    for (size_t k = 0; k < n; k++) {
        // rng() % 29 is 0 to 28, so lengths run from 4 to 32.
        size_t len = 4 + rng() % 29;
        std::string p;
        // Patterns 9, 19, 29 and so on take arbitrary byte values, zero included, so code using
        // them must go by the stored length and not by a terminator.
        for (size_t i = 0; i < len; i++)
            p += k % 10 == 9 ? (char)(rng() & 0xff) : letters[rng() % 52];
        out.push_back(p);
    }
    return out;
}

// Releases the arrays a compiled descriptor owns, then puts it back to its initial state, so that
// it can be compiled into again or freed a second time without touching stale pointers.
void free_desc(kvx_patdesc *d) {
    free(d->dense);
    free(d->start);
    free(d->sparse);
    free(d->fail);
    free(d->firstmatch);
    free(d->match);
    free(d->aux);
    free(d->counters);
    initpattern(d);
}

// Each rule carries its pattern's index in pat, which is how a match is later traced back to a
// pattern. One counter variable is passed to every call, so its value carries over from pattern to
// pattern.
void add_all(kvx_actrie *t, const std::vector<std::string> &pats) {
    uint32_t counter = 0;
    for (size_t k = 0; k < pats.size(); k++) {
        kvx_rule r = {};
        r.pat = (int32_t)k;
        r.len = (uint8_t)pats[k].size();
        addpattern1(t, reinterpret_cast<const uint8_t *>(pats[k].data()), pats[k].size(), &r,
                    &counter);
    }
}

// The size is worked out from the descriptor's counts, not measured. With 2 dense rows, 10 states,
// 30 sparse entries, 5 matches, no extra ones and maxcounter 5 it is 2048 + 120 + 120 + 288 + 24 =
// 2600 bytes.
size_t table_bytes(const kvx_patdesc &d) {
    return (size_t)d.ndense_rows * 1024 + 4ull * d.nstates2 * 3 + 4ull * d.nsparse +
           48ull * (d.nmatch + d.nmatch_extra + 1) + 4ull * ((size_t)d.maxcounter + 1);
}

// The value is the high-water mark of the whole process, in KiB on Linux. It never falls, so a
// small run after a large one still reports the large one's peak; run one benchmark per process to
// compare peaks.
long peak_rss_kib() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Times the full path from patterns to tables: fill the trie, add the fail links, optimize, then
// emit. The descriptor lives outside the loop so that the last build is still there for the
// counters.
void BM_AutomatonBuild(benchmark::State &st) {
    auto pats = make_patterns((size_t)st.range(0));
    kvc_stdout = 0;
    kvx_patdesc d;
    initpattern(&d);
    for (auto _ : st) {
        kvx_actrie t;
        add_all(&t, pats);
        // This has to come before compilepattern, as a target state has only 18 bits in a sparse
        // entry. Leaving here keeps d either freshly initialised or holding the previous build,
        // and both are fit for the counters and free_desc below.
        if (t.nodes.size() > kMaxStates) {
            st.SkipWithError("more states than a sparse entry can name");
            break;
        }
        // Fail links depend on the whole pattern set, so every pattern must be in the trie first.
        add_faillinks(&t);
        optimizepattern(&t);
        // Drops the tables of the previous pass before d is filled again; without it each
        // iteration would leak a set. On the first pass d has only been initialised.
        free_desc(&d);
        compilepattern(nullptr, &t, &d);
        benchmark::DoNotOptimize(d.dense);
    }
    st.counters["table_bytes"] = (double)table_bytes(d);
    st.counters["dense"] = d.ndense_rows;
    st.counters["sparse"] = d.nstates2 - d.ndense_rows;
    st.counters["peak_rss_kib"] = (double)peak_rss_kib();
    free_desc(&d);
}
BENCHMARK(BM_AutomatonBuild)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

// The trie steps alone (no emission), which also run for sets whose state
// count the tables cannot hold.
void BM_AutomatonTrieSteps(benchmark::State &st) {
    auto pats = make_patterns((size_t)st.range(0));
    size_t nodes = 0;
    for (auto _ : st) {
        kvx_actrie t;
        add_all(&t, pats);
        add_faillinks(&t);
        optimizepattern(&t);
        // Read after optimizepattern and kept outside the loop, because the trie itself is gone
        // when the iteration ends.
        nodes = t.nodes.size();
        benchmark::DoNotOptimize(t.nodes.data());
    }
    st.counters["nodes"] = (double)nodes;
    st.counters["peak_rss_kib"] = (double)peak_rss_kib();
}
BENCHMARK(BM_AutomatonTrieSteps)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

#ifdef HAVE_HYPERSCAN
// Holds the pattern set as the parallel arrays that hs_compile_lit_multi takes. The expression
// pointers refer to the caller's strings, so that vector must stay alive and unchanged while the
// set is in use.
struct HsSet {
    std::vector<const char *> exprs;
    std::vector<size_t> lens;
    std::vector<unsigned> flags, ids;
    explicit HsSet(const std::vector<std::string> &pats) {
        for (size_t k = 0; k < pats.size(); k++) {
            exprs.push_back(pats[k].data());
            lens.push_back(pats[k].size());
            flags.push_back(HS_FLAG_CASELESS);
            // The id is the same index that add_all stores in a rule's pat, which lets the two
            // match lists be compared directly.
            ids.push_back((unsigned)k);
        }
    }
    // Returns a block-mode database that the caller must release with hs_free_database, or null on
    // failure, after freeing the error object.
    hs_database_t *compile() const {
        hs_database_t *db = nullptr;
        hs_compile_error_t *err = nullptr;
        if (hs_compile_lit_multi(exprs.data(), flags.data(), ids.data(), lens.data(),
                                 (unsigned)exprs.size(), HS_MODE_BLOCK, nullptr, &db,
                                 &err) != HS_SUCCESS) {
            hs_free_compile_error(err);
            return nullptr;
        }
        return db;
    }
};

void BM_HyperscanLiteralCompile(benchmark::State &st) {
    auto pats = make_patterns((size_t)st.range(0));
    HsSet set(pats);
    size_t size = 0;
    for (auto _ : st) {
        hs_database_t *db = set.compile();
        if (!db) {
            st.SkipWithError("hs_compile_lit_multi failed");
            break;
        }
        hs_database_size(db, &size);
        hs_free_database(db);
    }
    st.counters["table_bytes"] = (double)size;
    st.counters["peak_rss_kib"] = (double)peak_rss_kib();
}
BENCHMARK(BM_HyperscanLiteralCompile)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
#endif

// 64 MiB of HTTP-like lines and random bytes, one pattern planted per 4 KiB.
struct Corpus {
    std::vector<std::string> pats = make_patterns(1000);
    std::string text;
    // Fills the text with 64 MiB / 4 KiB = 16384 blocks, again from a fixed seed so that runs are
    // comparable.
    Corpus() {
        std::mt19937 rng(777);
        const std::string http = "GET /index.html HTTP/1.1\r\nHost: example\r\nAccept: */*\r\n\r\n";
        text.reserve(64u << 20);
        while (text.size() < (64u << 20)) {
            std::string block;
            while (block.size() < 4096) {
                if (rng() % 2)
                    block += http;
                else
                    for (int i = 0; i < 64; i++)
                        block += (char)(rng() & 0xff);
            }
            // The pieces added above can overshoot 4096, so the block is cut to its exact size
            // before planting.
            block.resize(4096);
            const std::string &p = pats[rng() % pats.size()];
            // The pattern overwrites as many bytes as it has, so the block keeps its size. A
            // 32-byte pattern starts at 0 to 4063 and so lies wholly inside its block.
            block.replace(rng() % (4096 - p.size()), p.size(), p);
            text += block;
        }
        text.resize(64u << 20);
    }
};

const Corpus &corpus() {
    static Corpus c;
    return c;
}

// Tables and walker are built once, outside the timing. The walker is given a pointer to d, so d
// is freed only after the last scan.
void BM_WalkerScan(benchmark::State &st) {
    const Corpus &c = corpus();
    kvc_stdout = 0;
    kvx_actrie t;
    add_all(&t, c.pats);
    add_faillinks(&t);
    optimizepattern(&t);
    kvx_patdesc d;
    initpattern(&d);
    compilepattern(nullptr, &t, &d);
    aut_walker w(&d);
    const uint8_t *text = reinterpret_cast<const uint8_t *>(c.text.data());
#ifdef HAVE_HYPERSCAN
    {
        // The match sets must agree before the speed means anything.
        std::vector<aut_match> m;
        w.scan(text, c.text.size(), &m);
        std::vector<std::pair<unsigned, unsigned long long>> ours, theirs;
        // A walker match names a match record; the record's pat gives the pattern index. Paired
        // with the end offset it has the same form as Hyperscan's id and end.
        for (const aut_match &x : m)
            ours.push_back({(unsigned)d.match[x.record].pat, (unsigned long long)x.end});
        HsSet set(c.pats);
        hs_database_t *db = set.compile();
        hs_scratch_t *scratch = nullptr;
        hs_alloc_scratch(db, &scratch);
        hs_scan(
            db, c.text.data(), (unsigned)c.text.size(), 0, scratch,
            [](unsigned id, unsigned long long, unsigned long long to, unsigned, void *ctx) {
                static_cast<std::vector<std::pair<unsigned, unsigned long long>> *>(ctx)->push_back(
                    {id, to});
                // Zero tells Hyperscan to go on; any other value would stop the scan at the first
                // match.
                return 0;
            },
            &theirs);
        hs_free_scratch(scratch);
        hs_free_database(db);
        // The two engines may report in different orders, so both lists are sorted first.
        // Comparing vectors also catches a match reported twice by one side only.
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
        if (ours != theirs)
            st.SkipWithError("the walker and Hyperscan disagree");
        st.counters["matches"] = (double)ours.size();
    }
#endif
    for (auto _ : st)
        benchmark::DoNotOptimize(w.count(text, c.text.size()));
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)c.text.size());
    free_desc(&d);
}
BENCHMARK(BM_WalkerScan)->Unit(benchmark::kMillisecond);

#ifdef HAVE_HYPERSCAN
void BM_HyperscanBlockScan(benchmark::State &st) {
    const Corpus &c = corpus();
    HsSet set(c.pats);
    hs_database_t *db = set.compile();
    hs_scratch_t *scratch = nullptr;
    // Hyperscan needs scratch space allocated for this database before a scan; it is reused by all
    // iterations.
    hs_alloc_scratch(db, &scratch);
    for (auto _ : st) {
        size_t n = 0;
        hs_scan(
            db, c.text.data(), (unsigned)c.text.size(), 0, scratch,
            [](unsigned, unsigned long long, unsigned long long, unsigned, void *ctx) {
                ++*static_cast<size_t *>(ctx);
                return 0;
            },
            &n);
        benchmark::DoNotOptimize(n);
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)c.text.size());
    hs_free_scratch(scratch);
    hs_free_database(db);
}
BENCHMARK(BM_HyperscanBlockScan)->Unit(benchmark::kMillisecond);
#endif

} // namespace

BENCHMARK_MAIN();
