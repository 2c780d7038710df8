// The quarantine's copy: the 16-KiB copy through the real I/O plug-in beside
// `cp` and copy_file_range(2) of the same files (1, 10 and 100 MB, warm in
// the page cache, wall-clock time), and the time qtn_info_lock is held per
// item, from the reserved name to the flushed backup, for a local file
// (encoded by path) and another machine's (copied, encoded on the worker).
// Scans that quarantine wait for each other for that long. At the end one
// line per size gives the MB/s of each copy and the plug-in's ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "amscan_ioplugin.h"
#include "quarantine.h"
#include "vesk_scan_result.h"

// Copies the same generated files in three ways and separately times how long the quarantine holds
// its lock. main makes the files in a temporary folder, runs the benchmarks, prints the ratios and
// removes the folder, and the path helpers depend on that order. For the lock time, Stamp is
// installed as a step hook and leaves two clock readings in globals that BM_LockHold subtracts.
// RatioReporter gathers speeds by benchmark name, and PrintRatios has to build exactly the same
// names to find them.
extern char **environ;

namespace {

// Empty until MakeFiles sets it, so FilePath and OutPath are meaningful only after that.
std::string g_dir;

std::string FilePath(int mb) {
    return g_dir + "/data" + std::to_string(mb) + "M.bin";
}

std::string OutPath() {
    return g_dir + "/out.bin";
}

void MakeFiles() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-qtn-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer with a
    // terminating zero.
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back('\0');
    if (!mkdtemp(t.data()))
        abort();
    g_dir = t.data();
    std::vector<unsigned char> chunk(1 << 20);
    for (int mb : {1, 10, 100}) {
        FILE *f = fopen(FilePath(mb).c_str(), "wb");
        if (!f)
            abort();
        // A fixed seed per size gives the same noise-like bytes in every run rather than blocks of
        // zeros.
        unsigned x = 777u + mb;
        for (int i = 0; i < mb; i++) {
            for (auto &c : chunk) {
                x = x * 1103515245u + 12345u;
                c = static_cast<unsigned char>(x >> 24);
            }
            if (fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size())
                abort();
        }
        // Buffered data may reach the file only now, so a write error can first show here.
        if (fclose(f) != 0)
            abort();
    }
    // The store lives beside the working folder "work".
    if (mkdir((g_dir + "/work").c_str(), 0700) != 0 || chdir((g_dir + "/work").c_str()) != 0)
        abort();
}

void RemoveFiles() {
    // The process is still inside the folder's "work" directory and has to leave it before the
    // tree is deleted.
    if (chdir("/") != 0)
        abort();
    std::string cmd = "rm -rf '" + g_dir + "'";
    if (system(cmd.c_str()) != 0)
        abort();
}

void BM_PluginCopy(benchmark::State &state) {
    const int mb = static_cast<int>(state.range(0));
    const std::string path = FilePath(mb);
    for (auto _ : state) {
        // The plug-in is created and freed in the timed loop, just as the other copies open and
        // close their files there.
        vesk_ioplugin *io = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
        int fd = open(OutPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (!io || fd < 0 || quarantine_copy_file(io, fd, uint64_t(mb) << 20) != 0)
            state.SkipWithError("copy through the plug-in failed");
        close(fd);
        FreeAmscanIOPlugin(io);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t(mb) << 20));
}

void BM_CopyFileRange(benchmark::State &state) {
    const int mb = static_cast<int>(state.range(0));
    const std::string path = FilePath(mb);
    for (auto _ : state) {
        int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int out = open(OutPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        size_t left = size_t(mb) << 20;
        while (in >= 0 && out >= 0 && left > 0) {
            // The call may copy less than asked, hence the loop. The null offsets make it use and
            // advance both file positions. An error or an early end of file leaves left above
            // zero, which is reported below.
            ssize_t n = copy_file_range(in, nullptr, out, nullptr, left, 0);
            if (n <= 0)
                break;
            left -= static_cast<size_t>(n);
        }
        if (left != 0)
            state.SkipWithError("copy_file_range failed");
        close(in);
        close(out);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t(mb) << 20));
}

// Starts the program without a shell, so paths need no quoting. It returns true only when the
// child was started, was waited for and exited normally with status 0.
bool RunTool(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

void BM_Cp(benchmark::State &state) {
    const int mb = static_cast<int>(state.range(0));
    const std::vector<std::string> argv = {"cp", FilePath(mb), OutPath()};
    for (auto _ : state)
        if (!RunTool(argv))
            state.SkipWithError("cp failed");
    state.SetBytesProcessed(state.iterations() * (int64_t(mb) << 20));
}

using Clock = std::chrono::steady_clock;
// Written by Stamp while quarantine_file runs and read right after it returns.
Clock::time_point g_locked, g_unlocked;

// The lock is taken right after the name is reserved and given back right
// after the reserving file is removed.
int Stamp(qtn_step s) {
    if (s == QTN_STEP_RESERVED)
        g_locked = Clock::now();
    else if (s == QTN_STEP_ITEM_REMOVED)
        g_unlocked = Clock::now();
    return 0;
}

void BM_LockHold(benchmark::State &state) {
    const int mb = static_cast<int>(state.range(0));
    const bool remote = state.range(1) != 0;
    const std::string uuid = remote ? "guest-1" : QTN_LOCAL_UUID;
    vesk_global_config c{};
    // Set high so that the limits do not turn away the largest file, which has 104857600 bytes.
    c.max_quarantined_file_size_b = 2147483647;
    c.max_quarantined_space_mb = 2147483647;
    quarantine_set_config(&c);
    quarantine_set_step_hook(Stamp);
    const std::string victim = g_dir + "/victim.bin";
    const std::string items = std::string(QTN_GUESTS_DIR "/") + uuid + "/" QTN_ITEMS_DIR "/";
    for (auto _ : state) {
        // A fresh name for the same content: the quarantine removes it.
        unlink(victim.c_str());
        // A hard link is a second name for the same data: nothing is copied, and the original file
        // remains when the quarantine removes the victim.
        if (link(FilePath(mb).c_str(), victim.c_str()) != 0)
            state.SkipWithError("link failed");
        vesk_ioplugin *io = CreateAmscanIOPlugin(victim.c_str(), nullptr, 0, 0, -1, nullptr);
        vesk_scan_result *r = vesk_event_new_scan_result();
        snprintf(r->vm_uuid, sizeof r->vm_uuid, "%s", uuid.c_str());
        r->target = strdup(victim.c_str());
        r->hash_types_done = 2; // digests of no interest here
        char id[QTN_ID_LEN];
        uint64_t qsize = 0;
        if (!io || quarantine_file(io, r, id, &qsize, QTN_TYPE_QUARANTINE) != 0)
            state.SkipWithError("quarantine failed");
        // Only the span between the two stamps is reported, so linking, creating the plug-in and
        // cleaning up stay out of the result.
        state.SetIterationTime(std::chrono::duration<double>(g_unlocked - g_locked).count());
        vesk_event_free_scan_result(r);
        FreeAmscanIOPlugin(io);
        // Removes the stored item, or the folder would grow by up to 100 MB with each pass.
        unlink((items + id + ".qtn").c_str());
        unlink((items + id + ".inf").c_str());
    }
    quarantine_set_step_hook(nullptr);
    state.SetBytesProcessed(state.iterations() * (int64_t(mb) << 20));
    state.SetLabel(remote ? "another machine" : "local host");
}

void Sizes(benchmark::internal::Benchmark *b) {
    for (int mb : {1, 10, 100})
        b->Arg(mb);
    // The argument name and the real-time setting both become part of the benchmark's name, on
    // which PrintRatios depends. Wall-clock time is also needed for cp, whose work is done in
    // another process.
    b->ArgName("MB")->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PluginCopy)->Apply(Sizes);
BENCHMARK(BM_CopyFileRange)->Apply(Sizes);
BENCHMARK(BM_Cp)->Apply(Sizes);
// The product gives six runs, each size once as the local host and once as another machine.
BENCHMARK(BM_LockHold)
    ->ArgsProduct({{1, 10, 100}, {0, 1}})
    ->ArgNames({"MB", "remote"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &run : runs) {
            auto it = run.counters.find("bytes_per_second");
            // The library has already turned the counter into a rate, so dividing by 1048576 gives
            // MB/s. With repetitions the last plain run stays, since aggregates carry a suffix in
            // their names.
            if (it != run.counters.end() && !run.error_occurred)
                mbps[run.benchmark_name()] = it->second / 1048576.0;
        }
    }
    std::map<std::string, double> mbps;
};

void PrintRatios(const std::map<std::string, double> &mbps) {
    auto get = [&](const std::string &name) {
        // A benchmark that was filtered out or failed yields 0.0, and the divisions below test for
        // that.
        auto it = mbps.find(name);
        return it == mbps.end() ? 0.0 : it->second;
    };
    printf("\nMB/s of the copy through the plug-in beside each baseline (ratio = plug-in / "
           "baseline):\n");
    for (int mb : {1, 10, 100}) {
        // Rebuilds the library's name for the run: 10 gives "BM_Cp/MB:10/real_time".
        const std::string args = "/MB:" + std::to_string(mb) + "/real_time";
        const double ours = get("BM_PluginCopy" + args);
        const double cfr = get("BM_CopyFileRange" + args);
        const double cp = get("BM_Cp" + args);
        printf("%4d MB: plug-in %8.1f | copy_file_range %8.1f (%.2f) | cp %8.1f (%.2f)\n", mb, ours,
               cfr, cfr > 0 ? ours / cfr : 0.0, cp, cp > 0 ? ours / cp : 0.0);
    }
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Comes after the argument check, so a mistyped option does not leave a folder behind.
    MakeFiles();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatios(reporter.mbps);
    RemoveFiles();
    benchmark::Shutdown();
    return 0;
}
