// Data files and tool runs shared by the benchmarks that compare a path
// through our code with a command-line tool on the same files.
#ifndef VESK_BENCH_FILES_H
#define VESK_BENCH_FILES_H

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern char **environ;

// A fresh folder under TMPDIR (or /tmp) named after the benchmark.
inline std::string MakeBenchDir(const char *name) {
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back('\0');
    if (!mkdtemp(t.data()))
        abort();
    return t.data();
}

// mb MiB of pseudo-random bytes from seed: incompressible, the same each run.
inline void WriteNoiseFile(const std::string &path, int mb, unsigned seed) {
    std::vector<unsigned char> chunk(1 << 20);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    unsigned x = seed;
    for (int i = 0; i < mb; i++) {
        for (auto &c : chunk) {
            x = x * 1103515245u + 12345u;
            c = static_cast<unsigned char>(x >> 24);
        }
        if (fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size())
            abort();
    }
    if (fclose(f) != 0)
        abort();
}

// One run of a tool with its standard output thrown away; false when it
// could not start or failed.
inline bool RunTool(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A file as the real-time cache keys it: path, size and modification time.
struct BenchCachedFile {
    std::string path;
    uint64_t size;
    uint64_t mtime;
};

// n files with 60-byte paths (a zero-padded number in one long folder), the
// sizes and times differing: the same set for every cache benchmark.
inline std::vector<BenchCachedFile> MakeCachedFiles(uint32_t n) {
    std::vector<BenchCachedFile> f;
    for (uint32_t i = 0; i < n; ++i) {
        std::string num = std::to_string(i);
        std::string path = "/var/lib/application/data/shared/folder/file-";
        path += std::string(56 - path.size() - num.size(), '0') + num + ".bin";
        f.push_back({path, 4096 + i % 97, 1700000000000000000ull + i});
    }
    return f;
}

// A pseudo-random visiting order over n files, the same for every
// implementation and run.
inline std::vector<uint32_t> MakeVisitOrder(uint32_t n, size_t count = 1 << 16) {
    std::vector<uint32_t> o;
    uint32_t seed = 12345;
    for (size_t i = 0; i < count; ++i) {
        seed = seed * 1664525u + 1013904223u;
        o.push_back((seed >> 8) % n);
    }
    return o;
}

#endif
