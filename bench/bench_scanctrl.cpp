// The per-file scan of scan control: files per second for 10,000 clean 4-KiB
// files at 1, 4 and 16 threads through scan control's engine scan (a clone
// of the configuration engine under am_engine_mutex, the file's real I/O
// plug-in, the callbacks, the clone quit under the mutex), beside the
// stand-in engine scanning the same files directly with a handle per thread
// and `xargs -P N cat` over them (raw open and read).
//
// The counter engine_mutex_wait is the share of the scanning threads' time
// spent waiting to take am_engine_mutex: every pthread_mutex_lock of the
// linked scan-control code goes through a wrapper (-Wl,--wrap) that times
// the calls on that one mutex.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "am_engine_manager.h"
#include "am_engine_scan.h"
#include "amscan_ioplugin.h"
#include "bench_files.h"
#include "scanctrl_am_config.h"
#include "sctrl_hash.h"
#include "vesk_am_config.h"
#include "vesk_log.h"
#include "vesk_scan_result.h"
#include "zr_engine.h"

namespace {

std::atomic<uint64_t> g_wait_ns{0};
pthread_mutex_t *g_watched = nullptr;

} // namespace

extern "C" int __real_pthread_mutex_lock(pthread_mutex_t *m);
extern "C" int __wrap_pthread_mutex_lock(pthread_mutex_t *m) {
    if (m != g_watched)
        return __real_pthread_mutex_lock(m);
    auto t0 = std::chrono::steady_clock::now();
    int rc = __real_pthread_mutex_lock(m);
    g_wait_ns += (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now() - t0)
                     .count();
    return rc;
}

namespace {

constexpr int kFiles = 10000;

struct Setup {
    std::string dir;
    std::vector<std::string> files;
    am_eng_info *manager = nullptr;
    scanctrl_am_config_info_t *info = nullptr;
    scanctrl_am_engine_t *engine = nullptr;
};

Setup *g = nullptr;

bool Copy(const std::string &from, const std::string &to) {
    return RunTool({"/bin/cp", from, to});
}

// The working folder scan control expects (the bundled patterns and
// "./scorra/tmp"), the files under "files/", the configuration engine.
bool MakeSetup() {
    g = new Setup;
    g->dir = MakeBenchDir("bench_scanctrl");
    if (chdir(g->dir.c_str()) != 0 || mkdir("scorra", 0755) != 0 ||
        mkdir("scorra/tmp", 0755) != 0 || mkdir("files", 0755) != 0)
        return false;
    for (const char *f :
         {"mxr$vpn.345", "qjblack.201", "qjwhite.302", "kwoptn.403", "tessel$oth.345"})
        if (!Copy(std::string(OMBRA_PATTERN_DIR) + "/" + f, f))
            return false;
    std::string block(4096, '\0');
    unsigned x = 7;
    for (int i = 0; i < kFiles; ++i) {
        for (char &c : block) {
            x = x * 1103515245u + 12345u;
            c = (char)('a' + (x >> 24) % 26); // text: no signature can match
        }
        std::string p = g->dir + "/files/f" + std::to_string(i);
        FILE *f = fopen(p.c_str(), "wb");
        if (f == nullptr || fwrite(block.data(), 1, block.size(), f) != block.size() ||
            fclose(f) != 0)
            return false;
        g->files.push_back(p);
    }
    g->manager = am_engine_manager_new(0, nullptr);
    if (g->manager == nullptr)
        return false;
    vesk_am_config *c = vesk_event_new_am_config();
    g->info = am_config_info_new(c);
    g->engine = am_engine_new(g->manager, g->info);
    g_watched = am_engine_mutex.native_handle();
    return g->engine != nullptr;
}

// A result as the scan pipeline sets it up for a real-time request.
vesk_scan_result *NewResult(const std::string &target) {
    vesk_scan_result *r = vesk_event_new_scan_result();
    const vesk_am_config *c = g->engine->config_info->config;
    r->target = strdup(target.c_str());
    strcpy(r->vm_uuid, "0000-0000-0000");
    r->option = 1;
    r->act_1st = (uint8_t)c->action_1st;
    r->act_2nd = (uint8_t)c->action_2nd;
    memcpy(r->action_table, &c->action_table, sizeof r->action_table);
    memcpy(r->ombra_action_table, &c->ombra_action_table, sizeof r->ombra_action_table);
    SctrlHashSetConfig(c, &r->hash_config);
    r->target_size = 4096;
    return r;
}

// The files of this thread: every threads-th one from its index.
template <typename F> void EachOwnFile(benchmark::State &state, F &&scan) {
    for (size_t i = (size_t)state.thread_index(); i < g->files.size(); i += (size_t)state.threads())
        scan(g->files[i]);
}

// Files per second over the whole folder: every thread runs as many passes,
// so the folder's files over one thread's wall time (the mean over threads).
void SetRates(benchmark::State &state, std::chrono::steady_clock::time_point t0) {
    const double wall_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["files_per_s"] =
        benchmark::Counter((double)state.iterations() * (double)g->files.size() / wall_s,
                           benchmark::Counter::kAvgThreads);
}

void BM_ScanControlEngineScan(benchmark::State &state) {
    if (state.thread_index() == 0)
        g_wait_ns = 0;
    int errors = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        EachOwnFile(state, [&](const std::string &p) {
            vesk_ioplugin *io = CreateAmscanIOPlugin(p.c_str(), nullptr, 0, 0, -1, nullptr);
            vesk_scan_result *r = NewResult(p);
            if (io == nullptr || am_engine_scanfile_local(io, g->engine, p.c_str(), r) != 0 ||
                r->result_code != VESK_RESULT_CLEAN)
                ++errors;
            vesk_event_free_scan_result(r);
            if (io != nullptr)
                FreeAmscanIOPlugin(io);
        });
    }
    const double wall_ns = (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - t0)
                               .count();
    if (errors != 0)
        state.SkipWithError("a clean file was not scanned clean");
    SetRates(state, t0);
    // Every thread reports the same share; the mean over threads is it.
    state.counters["engine_mutex_wait"] = benchmark::Counter(
        (double)g_wait_ns.load() / (wall_ns * state.threads()), benchmark::Counter::kAvgThreads);
}

void BM_EngineDirect(benchmark::State &state) {
    ZRHANDLE h = nullptr;
    if (ZRInit(0, "VEK", nullptr, &h) != 0 || ZRSetPatternPath(h, g->dir.c_str()) != 0 ||
        ZRReadVirusPattern(h, nullptr, "mxr$vpn.", nullptr) != 0) {
        state.SkipWithError("cannot start the engine");
        if (h != nullptr)
            ZRQuit(h);
        return;
    }
    int errors = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        EachOwnFile(state, [&](const std::string &p) {
            ZRSCANDESC d{p.c_str(), p.c_str(), nullptr, ZR_RTYPE_PATH};
            if (ZRScanResource(h, &d, nullptr) != 0)
                ++errors;
        });
    }
    if (errors != 0)
        state.SkipWithError("scan failed");
    SetRates(state, t0);
    ZRQuit(h);
}

void BM_XargsCat(benchmark::State &state) {
    const std::string cmd = "find '" + g->dir + "/files' -type f -print0 | xargs -0 -n 100 -P " +
                            std::to_string(state.range(0)) + " cat >/dev/null";
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        if (system(cmd.c_str()) != 0)
            state.SkipWithError("xargs cat failed");
    SetRates(state, t0);
}

BENCHMARK(BM_ScanControlEngineScan)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineDirect)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XargsCat)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    vesk_log_mask = 0x7; // errors only: a warning a file would drown the figures
    if (!MakeSetup()) {
        fprintf(stderr, "bench_scanctrl: cannot set up the working folder\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The manager owns its engines.
    am_engine_manager_delete(g->manager);
    am_config_info_delete(g->info);
    RunTool({"/bin/rm", "-rf", g->dir});
    return 0;
}
