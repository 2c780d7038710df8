// The exclusion check against a glibc fnmatch(3) loop with FNM_CASEFOLD.
// Lists of 10, 100 and 1000 excluded-directory entries: plain folders,
// wildcard patterns, or both in turn. The paths match no entry, so every
// entry is tried (the common case on a scan's road). One iteration is one
// path: the time shown is the time per path.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scanctrl_am_config.h"

namespace {

enum Kind { kPlain = 0, kWildcard = 1, kMixed = 2 };

std::string Entry(int kind, int i) {
    bool wild = kind == kWildcard || (kind == kMixed && i % 2 == 1);
    return wild ? "/srv/*/cache" + std::to_string(i) + "/*" : "/srv/data/dir" + std::to_string(i);
}

std::vector<std::string> Entries(int kind, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back(Entry(kind, i));
    return out;
}

std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (int i = 0; i < 64; ++i)
        out.push_back("/home/user" + std::to_string(i) + "/projects/src/module" +
                      std::to_string(i % 7) + "/file" + std::to_string(i) + ".cpp");
    return out;
}

std::string Join(const std::vector<std::string> &entries) {
    std::string list;
    for (const std::string &e : entries)
        list += (list.empty() ? "" : ",") + e;
    return list;
}

void BM_FileInExcludeTable(benchmark::State &state) {
    const int kind = (int)state.range(0), n = (int)state.range(1);
    vesk_am_config *config = vesk_event_new_am_config();
    config->exception_dir_list = strdup(Join(Entries(kind, n)).c_str());
    scanctrl_am_config_info_t *info = am_config_info_new(config);
    std::vector<vesk_scan_result *> results;
    for (const std::string &p : Paths()) {
        vesk_scan_result *r = vesk_event_new_scan_result();
        r->target = strdup(p.c_str());
        results.push_back(r);
    }
    size_t k = 0;
    for (auto _ : state) {
        vesk_scan_result *r = results[k++ % results.size()];
        benchmark::DoNotOptimize(file_in_exclude_table(nullptr, info, r));
    }
    for (vesk_scan_result *r : results)
        vesk_event_free_scan_result(r);
    am_config_info_delete(info);
}

// The baseline: each entry against the whole path, the directory form
// matched as a pattern with a trailing "/*".
void BM_FnmatchCasefold(benchmark::State &state) {
    const int kind = (int)state.range(0), n = (int)state.range(1);
    std::vector<std::string> patterns = Entries(kind, n);
    for (std::string &p : patterns)
        if (p.back() != '*')
            p += "/*";
    const std::vector<std::string> paths = Paths();
    size_t k = 0;
    for (auto _ : state) {
        const char *path = paths[k++ % paths.size()].c_str();
        int hit = 0;
        for (const std::string &p : patterns)
            if (fnmatch(p.c_str(), path, FNM_CASEFOLD) == 0) {
                hit = 1;
                break;
            }
        benchmark::DoNotOptimize(hit);
    }
}

void Args(benchmark::internal::Benchmark *b) {
    b->ArgNames({"kind", "entries"});
    for (int kind : {kPlain, kWildcard, kMixed})
        for (int n : {10, 100, 1000})
            b->Args({kind, n});
}

BENCHMARK(BM_FileInExcludeTable)->Apply(Args);
BENCHMARK(BM_FnmatchCasefold)->Apply(Args);

} // namespace

BENCHMARK_MAIN();
