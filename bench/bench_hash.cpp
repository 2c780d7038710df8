// File digests of a scan (MD5, SHA-1, SHA-256 through the meta-inventory
// utility reading through the real I/O plug-in) beside `openssl dgst` and
// `sha256sum` on the same files, and beside a plain read(2) loop feeding
// OpenSSL in process: the gap to that loop is the plug-in's and the
// utility's overhead, the gap to the tools includes their start-up. Files
// of 1, 10 and 100 MB, warm in the page cache; wall-clock time. At the end
// one line per case gives the MB/s of each side and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "amscan_ioplugin.h"
#include "sctrl_hash.h"

// Measures digest throughput four ways over one set of generated files, then prints how the scan
// path compares with the other three. main sets the order: it parses the flags, writes the files,
// runs the cases, prints the ratios and removes the files. The folder path in g_dir is the shared
// state: MakeFiles sets it and each case reads it through FilePath, so the files must exist before
// the first case runs. RatioReporter collects throughput under each case's full name, and
// PrintRatios rebuilds those names to find the values again, so a change to the registration must
// be matched there.
extern char **environ;

namespace {

std::string g_dir;

std::string FilePath(int mb) {
    return g_dir + "/data" + std::to_string(mb) + "M.bin";
}

void MakeFiles() {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-hash-XXXXXX";
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back('\0');
    // mkdtemp replaces the six X characters in place, which is why the template is copied into a
    // writable buffer that ends in a NUL.
    if (!mkdtemp(t.data()))
        abort();
    g_dir = t.data();
    std::vector<unsigned char> chunk(1 << 20);
    for (int mb : {1, 10, 100}) {
        FILE *f = fopen(FilePath(mb).c_str(), "wb");
        if (!f)
            abort();
        // The seed depends on the size (12346 for 1 MB, 12355 for 10 MB), so the files differ from
        // each other but hold the same bytes on every run.
        unsigned x = 12345u + mb;
        for (int i = 0; i < mb; i++) {
            for (auto &c : chunk) {
                x = x * 1103515245u + 12345u;
                // Takes the top byte because the low bits of this kind of generator repeat after
                // short periods; the unsigned multiplication simply wraps.
                c = static_cast<unsigned char>(x >> 24);
            }
            if (fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size())
                abort();
        }
        // Buffered data may reach the disk only here, so a failed close counts as a failed write.
        if (fclose(f) != 0)
            abort();
    }
}

void RemoveFiles() {
    for (int mb : {1, 10, 100})
        unlink(FilePath(mb).c_str());
    // rmdir removes only an empty folder, so the files have to go first.
    rmdir(g_dir.c_str());
}

const char *KindName(uint32_t kind) {
    // The names double as the option given to `openssl dgst`, as in "-sha1"; a kind that is
    // neither MD5 nor SHA-1 falls through to sha256, and KindMd falls through the same way.
    return kind == SCTRL_HASH_MD5 ? "md5" : kind == SCTRL_HASH_SHA1 ? "sha1" : "sha256";
}

const EVP_MD *KindMd(uint32_t kind) {
    return kind == SCTRL_HASH_MD5 ? EVP_md5() : kind == SCTRL_HASH_SHA1 ? EVP_sha1() : EVP_sha256();
}

void BM_ScanHash(benchmark::State &state) {
    const uint32_t kind = static_cast<uint32_t>(state.range(0));
    const int mb = static_cast<int>(state.range(1));
    const std::string path = FilePath(mb);
    for (auto _ : state) {
        // The plug-in and the result are made and freed inside the timed loop, so their set-up is
        // part of each measured digest.
        vesk_ioplugin *io = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
        vesk_scan_result *r = vesk_event_new_scan_result();
        r->target = strdup(path.c_str());
        r->target_size = static_cast<uint64_t>(mb) << 20;
        // The limit of 512 MiB lies well above the largest file, 100 MiB.
        r->hash_config.maxHashFileSizeBytes = 512u << 20;
        if (!io || _SctrlCalculateFileHashes(io, r, kind) != 0)
            state.SkipWithError("hash calculation failed");
        vesk_event_free_scan_result(r);
        FreeAmscanIOPlugin(io);
    }
    // The widening to 64 bits comes before the shift. The library turns this total into the
    // bytes_per_second counter that RatioReporter reads.
    state.SetBytesProcessed(state.iterations() * (int64_t(mb) << 20));
    state.SetLabel(KindName(kind));
}

// The same digest from read(2) in 64-KiB chunks, in process.
void BM_ReadLoopEvp(benchmark::State &state) {
    const uint32_t kind = static_cast<uint32_t>(state.range(0));
    const int mb = static_cast<int>(state.range(1));
    const std::string path = FilePath(mb);
    std::vector<unsigned char> buf(64 * 1024);
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, KindMd(kind), nullptr);
        ssize_t n;
        // A 1 MB file takes 16 full reads and a last one that returns 0 and ends the loop.
        while ((n = read(fd, buf.data(), buf.size())) > 0)
            EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(ctx, md, &len);
        benchmark::DoNotOptimize(md);
        EVP_MD_CTX_free(ctx);
        close(fd);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t(mb) << 20));
    state.SetLabel(KindName(kind));
}

// One run of a tool with its output thrown away; false when it failed.
bool RunTool(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    // Looks the tool up in PATH and hands it this process's environment.
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    // rc is tested first because pid is set only after a successful spawn. Waiting also reaps the
    // child and makes the measured time cover its whole run.
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

void BM_OpensslDgst(benchmark::State &state) {
    const uint32_t kind = static_cast<uint32_t>(state.range(0));
    const int mb = static_cast<int>(state.range(1));
    const std::vector<std::string> argv = {"openssl", "dgst", std::string("-") + KindName(kind),
                                           FilePath(mb)};
    for (auto _ : state)
        if (!RunTool(argv))
            state.SkipWithError("openssl dgst failed");
    state.SetBytesProcessed(state.iterations() * (int64_t(mb) << 20));
    state.SetLabel(KindName(kind));
}

void BM_Sha256sum(benchmark::State &state) {
    const int mb = static_cast<int>(state.range(1));
    const std::vector<std::string> argv = {"sha256sum", FilePath(mb)};
    for (auto _ : state)
        if (!RunTool(argv))
            state.SkipWithError("sha256sum failed");
    state.SetBytesProcessed(state.iterations() * (int64_t(mb) << 20));
    state.SetLabel("sha256");
}

void Sizes(benchmark::internal::Benchmark *b, bool all_kinds) {
    // Kind 4 is the one case that sha256sum can be compared with, so all_kinds false leaves 3
    // cases instead of 9.
    for (int kind : {1, 2, 4}) {
        if (!all_kinds && kind != 4)
            continue;
        for (int mb : {1, 10, 100})
            b->Args({kind, mb});
    }
    // Wall-clock time is needed because a tool's work happens in a child process, outside this
    // process's own CPU time. Both the argument names and the "/real_time" suffix become part of
    // the case name.
    b->ArgNames({"kind", "MB"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ScanHash)->Apply([](benchmark::internal::Benchmark *b) { Sizes(b, true); });
BENCHMARK(BM_ReadLoopEvp)->Apply([](benchmark::internal::Benchmark *b) { Sizes(b, true); });
BENCHMARK(BM_OpensslDgst)->Apply([](benchmark::internal::Benchmark *b) { Sizes(b, true); });
BENCHMARK(BM_Sha256sum)->Apply([](benchmark::internal::Benchmark *b) { Sizes(b, false); });

// Keeps each case's MB/s for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &run : runs) {
            auto it = run.counters.find("bytes_per_second");
            // Failed cases are left out, so they later look the same as cases that never ran.
            if (it != run.counters.end() && !run.error_occurred)
                mbps[run.benchmark_name()] = it->second / 1048576.0;
        }
    }
    std::map<std::string, double> mbps;
};

void PrintRatios(const std::map<std::string, double> &mbps) {
    auto get = [&](const std::string &name) {
        auto it = mbps.find(name);
        // A case missing from the map, for example one excluded by a filter flag, reads as 0.
        return it == mbps.end() ? 0.0 : it->second;
    };
    printf("\nMB/s of the scan's digests beside each baseline (ratio = scan / baseline):\n");
    for (int kind : {1, 2, 4}) {
        for (int mb : {1, 10, 100}) {
            // Must match the library's naming exactly, for example
            // "BM_ScanHash/kind:4/MB:10/real_time".
            const std::string args =
                "/kind:" + std::to_string(kind) + "/MB:" + std::to_string(mb) + "/real_time";
            const double ours = get("BM_ScanHash" + args);
            const char *name = KindName(static_cast<uint32_t>(kind));
            struct Side {
                const char *label;
                double value;
            };
            const Side sides[] = {{"read loop", get("BM_ReadLoopEvp" + args)},
                                  {"openssl dgst", get("BM_OpensslDgst" + args)},
                                  {"sha256sum", kind == 4 ? get("BM_Sha256sum" + args) : 0.0}};
            printf("%-6s %4d MB: scan %8.1f", name, mb, ours);
            for (const auto &s : sides)
                if (s.value > 0)
                    printf(" | %s %8.1f (%.2f)", s.label, s.value, ours / s.value);
            printf("\n");
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // Checked before MakeFiles, so a mistyped flag exits without leaving a folder behind.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    MakeFiles();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRatios(reporter.mbps);
    RemoveFiles();
    benchmark::Shutdown();
    return 0;
}
