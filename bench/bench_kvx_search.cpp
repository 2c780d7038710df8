// The single-pattern searches over a 16 MiB text, counting every occurrence:
// hp_scan against glibc memmem and std::boyer_moore_horspool_searcher
// (pattern lengths 1 to 255, with and without no-case), and bpreg_scan
// against Hyperscan's streaming mode with state carried across 64 KiB
// buffers (throughput only: the two report matches differently).
#include <benchmark/benchmark.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#ifdef HAVE_HYPERSCAN
#include <hs/hs.h>
#endif

#include "kvc.h"
#include "srch_bpreg.h"
#include "srch_hp.h"

namespace {

// The text is exactly 256 buffers long, and its length also fits the int that hp_scan is given.
constexpr size_t kText = 16u << 20;
constexpr size_t kBuf = 64u << 10;

// Makes the text once from a fixed seed, so all searches see the same bytes. About one step in
// four adds a whole word, which gives the expressions something to match; the other steps add one
// lower-case letter.
const std::string &text() {
    static std::string t = [] {
        std::mt19937 rng(99);
        std::string s;
        s.reserve(kText);
        const std::string words[] = {"GET ", "POST ", "abbbc ", "ac ", "12345x ", "Host: ", "\r\n"};
        while (s.size() < kText) {
            if (rng() % 4 == 0)
                s += words[rng() % 7];
            else
                s += (char)('a' + rng() % 26);
        }
        // The last word can run past the limit; the cut makes the length exactly kText, which the
        // benchmarks use as the text's size.
        s.resize(kText);
        return s;
    }();
    return t;
}

// Seeded with the length, so every search gets the same pattern for a given length. The letters
// are all lower case, so a no-case search can find more than an exact one only through the
// capitals in words such as "GET ".
std::string pattern(size_t len) {
    std::mt19937 rng((unsigned)len);
    std::string p;
    for (size_t i = 0; i < len; i++)
        p += (char)('a' + rng() % 26);
    return p;
}

// The first argument is the pattern length, the second turns no-case on. Preparation is done once,
// before timing.
void BM_HpScan(benchmark::State &st) {
    std::string p = pattern((size_t)st.range(0));
    bool nocase = st.range(1) != 0;
    kvx_strsearch rec;
    std::vector<unsigned char> pat(p.begin(), p.end());
    hp_prep(pat.data(), (int)pat.size(), &rec, nocase);
    const auto *t = reinterpret_cast<const unsigned char *>(text().data());
    size_t n = 0;
    for (auto _ : st) {
        n = 0;
        // A hit is returned as the position just past the match. A 4-byte match at 10 gives 14,
        // and the next search starts at 14 - 4 + 1 = 11, so overlapping occurrences count too. A
        // negative result ends the loop.
        for (int pos = 0; (pos = hp_scan(&rec, pat.data(), t, (int)kText, pos)) >= 0;
             pos = pos - (int)pat.size() + 1)
            n++;
        benchmark::DoNotOptimize(n);
    }
    st.counters["matches"] = (double)n;
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kText);
}

void BM_Memmem(benchmark::State &st) {
    std::string p = pattern((size_t)st.range(0));
    const char *t = text().data();
    size_t n = 0;
    for (auto _ : st) {
        n = 0;
        const char *at = t, *end = t + kText;
        while (
            (at = static_cast<const char *>(memmem(at, (size_t)(end - at), p.data(), p.size())))) {
            n++;
            // One byte past the start of the match, not past its end, so that overlaps are counted
            // as in the other searches.
            at++;
        }
        benchmark::DoNotOptimize(n);
    }
    st.counters["matches"] = (double)n;
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kText);
}

// Must fold exactly as FoldEq does: characters that compare equal have to hash alike, or the
// searcher's skip table would give wrong shifts. The cast keeps negative char values away from
// tolower, which is undefined for them.
struct FoldHash {
    size_t operator()(char c) const { return (unsigned char)tolower((unsigned char)c); }
};
struct FoldEq {
    bool operator()(char a, char b) const {
        return tolower((unsigned char)a) == tolower((unsigned char)b);
    }
};

void BM_StdHorspool(benchmark::State &st) {
    std::string p = pattern((size_t)st.range(0));
    bool nocase = st.range(1) != 0;
    const std::string &t = text();
    size_t n = 0;
    // Generic because the exact and the no-case searcher are different types. It restarts one past
    // each match's start until the searcher returns the end of the text, its sign for no match.
    auto count = [&](auto searcher) {
        size_t k = 0;
        auto it = t.begin();
        for (;;) {
            auto r = searcher(it, t.end());
            if (r.first == t.end())
                break;
            k++;
            it = r.first + 1;
        }
        return k;
    };
    // The searcher is constructed in every iteration, so its table setup is part of the time,
    // unlike hp_prep in BM_HpScan.
    for (auto _ : st) {
        if (nocase)
            n = count(
                std::boyer_moore_horspool_searcher<std::string::const_iterator, FoldHash, FoldEq>(
                    p.begin(), p.end()));
        else
            n = count(std::boyer_moore_horspool_searcher<std::string::const_iterator>(p.begin(),
                                                                                      p.end()));
        benchmark::DoNotOptimize(n);
    }
    st.counters["matches"] = (double)n;
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kText);
}

// Registers five lengths with and without no-case, ten runs for each benchmark it is applied to.
// BM_Memmem lists lengths alone, as memmem has no caseless form.
void lengths(benchmark::internal::Benchmark *b) {
    for (int len : {1, 4, 16, 64, 255})
        for (int nocase : {0, 1})
            b->Args({len, nocase});
}
BENCHMARK(BM_HpScan)->Apply(lengths)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdHorspool)->Apply(lengths)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memmem)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Arg(255)->Unit(benchmark::kMillisecond);

// Benchmarks pick an entry by index through DenseRange(0, 3), so a change in the number of entries
// needs both ranges changed as well.
const char *const kExprs[] = {"ab*c", "[0-9]+x", "GET|POST", "abcdefghijklmnopqrstuvwxyzabcdef"};

void BM_BpregScan(benchmark::State &st) {
    const char *e = kExprs[st.range(0)];
    kvx_regex rec;
    memset(&rec, 0, sizeof rec);
    if (bpreg_compile(e, (int)strlen(e), &rec) != 0) {
        st.SkipWithError("bpreg_compile failed");
        return;
    }
    const auto *t = reinterpret_cast<const unsigned char *>(text().data());
    size_t n = 0;
    for (auto _ : st) {
        n = 0;
        // Set to zero for each pass over the text but kept from buffer to buffer, so a match may
        // begin in one buffer and end in the next.
        uint32_t state = 0;
        for (size_t off = 0; off < kText; off += kBuf) {
            const unsigned char *b = t + off;
            int left = (int)std::min(kBuf, kText - off), r;
            // The result is the index of the match's last byte in the rest of the buffer, or
            // negative for none. With left = 100 and r = 9, ten bytes are consumed and the scan
            // resumes with 90.
            while (left > 0 && (r = bpreg_scan(&rec, &state, b, left)) >= 0) {
                n++;
                b += r + 1;
                left -= r + 1;
            }
        }
        benchmark::DoNotOptimize(n);
    }
    st.SetLabel(e);
    st.counters["matches"] = (double)n;
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kText);
}
BENCHMARK(BM_BpregScan)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

#ifdef HAVE_HYPERSCAN
void BM_HyperscanStream(benchmark::State &st) {
    const char *e = kExprs[st.range(0)];
    hs_database_t *db = nullptr;
    hs_compile_error_t *err = nullptr;
    if (hs_compile(e, 0, HS_MODE_STREAM, nullptr, &db, &err) != HS_SUCCESS) {
        hs_free_compile_error(err);
        st.SkipWithError("hs_compile failed");
        return;
    }
    hs_scratch_t *scratch = nullptr;
    hs_alloc_scratch(db, &scratch);
    const char *t = text().data();
    size_t n = 0;
    // Used for both the scans and the close; ctx points to the match count, and returning zero
    // keeps the stream going.
    auto on_match = [](unsigned, unsigned long long, unsigned long long, unsigned, void *ctx) {
        ++*static_cast<size_t *>(ctx);
        return 0;
    };
    for (auto _ : st) {
        n = 0;
        hs_stream_t *s = nullptr;
        // A new stream for each pass starts without state from the pass before; the database and
        // scratch are shared by all.
        hs_open_stream(db, 0, &s);
        for (size_t off = 0; off < kText; off += kBuf)
            hs_scan_stream(s, t + off, (unsigned)std::min(kBuf, kText - off), 0, scratch, on_match,
                           &n);
        // Closing can still report matches that depend on the end of the data, so it takes the
        // callback and the counter too.
        hs_close_stream(s, scratch, on_match, &n);
        benchmark::DoNotOptimize(n);
    }
    st.SetLabel(e);
    st.counters["matches"] = (double)n;
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kText);
    hs_free_scratch(scratch);
    hs_free_database(db);
}
BENCHMARK(BM_HyperscanStream)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
#endif

} // namespace

BENCHMARK_MAIN();
