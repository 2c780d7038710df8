// Scan throughput of the stand-in engine, one thread, over a generated
// folder (2,000 files of 64 KiB and 20 of 8 MiB, the test string in 1% of
// them, page cache warm), beside plain reads and yara -p1 with one rule for
// the same string. Tiny (1-byte) files give the per-file overhead; the
// counter us_per_file is printed with a time suffix but counts microseconds.
//
// Signature sets of 10, 1,000, 10,000 and 100,000 random 16-byte literals
// (plus the test string), the same rules given to yara -p1 (one rule per
// literal, precompiled with yarac): scan throughput over 500 of the 64 KiB
// files apart from start-up, and start-up alone: the engine with its
// database cache present and without it, yara loading precompiled rules and
// compiling its source rules.
//   bench_scan                     run the benchmarks
//   bench_scan --make-corpus DIR   only write the folders (for compare_clamscan.sh)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "zr_engine.h"
#include "zr_standin.h"

namespace fs = std::filesystem;

namespace {

// The 68-byte EICAR text is joined at run time from three literals, so this source never holds it
// in one run. The escaped backslash is a single byte in the result.
std::string test_string() {
    std::string a = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    return a + "EICAR-STANDARD-ANTIVIRUS-" + "TEST-FILE!$H+H*";
}

// The lists hold full paths, and the byte totals cover only the small and large files. With 2,020
// such files and every hundredth one marked, infected ends at 21: 20 small files and one large
// one.
struct Corpus {
    std::string root;
    std::vector<std::string> small, large, tiny;
    uint64_t small_bytes = 0, large_bytes = 0;
    int infected = 0;
};

void write_file(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    // A failed open also leaves the stream in a failed state, so this one test covers both the
    // open and the write. The process ends here, which is why callers get no result to check.
    if (!f) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(2);
    }
}

// Pseudo-random printable-ish bytes, so that neither side gets a trivial input.
std::string filler(std::mt19937_64 &rng, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = rng();
        // Each draw supplies eight bytes and the last copy is cut to what is left: for n = 13 the
        // second copy takes 5 bytes. Zero bytes can occur, so the result must be handled by its
        // size and not as a C string.
        memcpy(&s[i], &v, std::min<size_t>(8, n - i));
    }
    return s;
}

void make_corpus(Corpus &c) {
    // The fixed seed gives the same contents on each run as long as the order of the add calls
    // stays the same, because the small and large files all draw from this one generator.
    std::mt19937_64 rng(42);
    const std::string t = test_string();
    fs::create_directories(c.root + "/small");
    fs::create_directories(c.root + "/large");
    fs::create_directories(c.root + "/tiny");
    fs::create_directories(c.root + "/empty");
    int index = 0;
    // The index is shared by both lists and runs on from the small files into the large ones, so
    // the first large file, with index 2000, is marked too.
    auto add = [&](std::vector<std::string> &list, const std::string &dir, size_t size,
                   uint64_t &bytes) {
        std::string data = filler(rng, size);
        if (index++ % 100 == 0) {
            // The text overwrites as many bytes as it has, so the file keeps its size and the byte
            // total stays right. It lands at offset 21,845 of a 64 KiB file. A size too small to
            // hold the text from there on would make the file grow.
            data.replace(size / 3, t.size(), t);
            c.infected++;
        }
        std::string p = c.root + dir + "/f" + std::to_string(list.size());
        write_file(p, data);
        list.push_back(p);
        bytes += size;
    };
    for (int i = 0; i < 2000; i++)
        add(c.small, "/small", 64 * 1024, c.small_bytes);
    for (int i = 0; i < 20; i++)
        add(c.large, "/large", 8 * 1024 * 1024, c.large_bytes);
    // These files bypass add, so none is marked and the index does not move. No byte total is
    // kept, since one byte per file makes it equal to the number of files.
    for (int i = 0; i < 2000; i++) {
        std::string p = c.root + "/tiny/t" + std::to_string(i);
        write_file(p, "x");
        c.tiny.push_back(p);
    }
    // A quoted YARA string needs a backslash before each backslash and double quote, so the inner
    // lambda adds them; the one backslash of the test text comes out as two. Without this it would
    // be read as the start of an escape.
    write_file(
        c.root + "/rule.yar", "rule standin_test { strings: $a = \"" + [&] {
            std::string e;
            for (char ch : t) {
                if (ch == '\\' || ch == '"')
                    e += '\\';
                e += ch;
            }
            return e;
        }() + "\" condition: $a }\n");
}

// Page cache warm: read everything once.
void warm(const std::vector<std::string> &files) {
    std::vector<char> buf(1 << 20);
    for (const auto &p : files) {
        int fd = open(p.c_str(), O_RDONLY);
        // A file that did not open has a negative descriptor, which skips both the loop and the
        // close.
        while (fd >= 0 && read(fd, buf.data(), buf.size()) > 0) {
        }
        if (fd >= 0)
            close(fd);
    }
}

// Points at the Corpus local to main, which sets it before the benchmarks run; they use it without
// a null test.
Corpus *g_corpus = nullptr;
ZRHANDLE g_engine = nullptr;

int on_file(ZRHANDLE, ZRPFCB *p, int time, int *) {
    // Only the ZR_TIME_SCANNED call is counted, so a call at another time does not add to the
    // tally. ctx has to be the int whose address scan_files passes to ZRScanResource.
    if (time == ZR_TIME_SCANNED && p->status > 0)
        ++*static_cast<int *>(p->ctx);
    return 0;
}

void scan_files(benchmark::State &state, const std::vector<std::string> &files, uint64_t bytes) {
    int found = 0;
    for (auto _ : state) {
        // Reset on each pass, so the counter shows the detections of the last pass and not a sum
        // over the iterations.
        found = 0;
        for (const auto &p : files) {
            ZRSCANDESC d{p.c_str(), p.c_str(), nullptr, ZR_RTYPE_PATH};
            if (ZRScanResource(g_engine, &d, &found) != 0)
                state.SkipWithError("scan failed");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files.size()));
    state.counters["detected"] = found;
    // The value is multiplied by the iterations, divided by the seconds and then inverted, which
    // leaves microseconds per file. With 2,000 files and 100 ms a pass, 0.002 / 0.1 = 0.02, and
    // its inverse is 50.
    state.counters["us_per_file"] = benchmark::Counter(
        static_cast<double>(files.size()) * 1e-6,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void read_files(benchmark::State &state, const std::vector<std::string> &files, uint64_t bytes) {
    // The buffer is as large as a small file, so the 8 MiB files are read in pieces of at most 64
    // KiB. The figure is the cost of open, copy and close with no scanning, the floor to hold the
    // scan figures against.
    std::vector<char> buf(64 * 1024);
    for (auto _ : state) {
        for (const auto &p : files) {
            int fd = open(p.c_str(), O_RDONLY);
            ssize_t n;
            while ((n = read(fd, buf.data(), buf.size())) > 0)
                benchmark::DoNotOptimize(buf.data());
            close(fd);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files.size()));
}

#ifdef VESK_YARA_PATH
// Runs cmd once per iteration; found is the number of lines of the last run.
bool run_yara(benchmark::State &state, const std::string &cmd, int &found) {
    for (auto _ : state) {
        // Each iteration starts a new shell and yara process, so process start, rule loading and
        // scanning all fall inside the timing.
        FILE *f = popen(cmd.c_str(), "r");
        if (!f) {
            state.SkipWithError("cannot run yara");
            return false;
        }
        char line[4096];
        found = 0;
        while (fgets(line, sizeof line, f))
            found++;
        // pclose waits for the command to end, so its exit is timed as well, and a nonzero status
        // marks the run as failed. The function still returns true then; false means only that
        // popen failed.
        if (pclose(f) != 0)
            state.SkipWithError("yara failed");
    }
    return true;
}
#endif

// yara -p1 over one folder; its start-up is inside the figure, so the tiny
// folder shows it as per-file overhead plus a constant.
void yara_folder(benchmark::State &state, const std::string &dir, uint64_t bytes, size_t files) {
#ifdef VESK_YARA_PATH
    std::string cmd =
        std::string(VESK_YARA_PATH) + " -p 1 -r " + g_corpus->root + "/rule.yar " + dir;
    int found = 0;
    if (!run_yara(state, cmd, found))
        return;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files));
    state.counters["detected"] = found;
    state.counters["us_per_file"] = benchmark::Counter(
        static_cast<double>(files) * 1e-6,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
#else
    (void)dir;
    (void)bytes;
    (void)files;
    // The benchmarks stay registered without yara and report this error, so the list of names does
    // not depend on what was found at build time.
    state.SkipWithError("yara is not installed");
#endif
}

void BM_Standin_64KiB(benchmark::State &s) {
    scan_files(s, g_corpus->small, g_corpus->small_bytes);
}
void BM_Standin_8MiB(benchmark::State &s) {
    scan_files(s, g_corpus->large, g_corpus->large_bytes);
}
void BM_Standin_Tiny(benchmark::State &s) {
    // The number of files doubles as the number of bytes, since each tiny file holds one byte.
    scan_files(s, g_corpus->tiny, g_corpus->tiny.size());
}
void BM_Read_64KiB(benchmark::State &s) {
    read_files(s, g_corpus->small, g_corpus->small_bytes);
}
void BM_Read_8MiB(benchmark::State &s) {
    read_files(s, g_corpus->large, g_corpus->large_bytes);
}
void BM_Yara_64KiB(benchmark::State &s) {
    yara_folder(s, g_corpus->root + "/small", g_corpus->small_bytes, g_corpus->small.size());
}
void BM_Yara_8MiB(benchmark::State &s) {
    yara_folder(s, g_corpus->root + "/large", g_corpus->large_bytes, g_corpus->large.size());
}
void BM_Yara_Tiny(benchmark::State &s) {
    yara_folder(s, g_corpus->root + "/tiny", g_corpus->tiny.size(), g_corpus->tiny.size());
}
// Start-up and rule compilation alone, to take out of the per-file figure.
void BM_Yara_Startup(benchmark::State &s) {
    // With one file given for the empty folder, us_per_file is the whole time of one yara run in
    // microseconds.
    yara_folder(s, g_corpus->root + "/empty", 0, 1);
}

// One signature set: a pattern folder for the engine, the same rules for yara.
struct SigSet {
    // Number of random literals, and also their seed in make_set and the suffix of the benchmark
    // names. The set holds one signature more, for the test string.
    size_t count;
    std::string dir;
    // Null until set_scan first needs it; then kept for later calls and closed by main after the
    // benchmarks.
    ZRHANDLE engine = nullptr;
};
// Must not exceed the 2,000 small files. Files 0, 100, 200, 300 and 400 of the first 500 carry the
// test text, so 5 detections are expected, barring a chance match of a random literal.
constexpr size_t kSetFiles = 500;
std::vector<SigSet> g_sets;

std::string hex(const std::string &s, const char *sep) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a negative char would give a negative index into digits. The
    // bytes of "X5" become "5835" with an empty separator and "58 35" with a space.
    for (unsigned char c : s) {
        if (!out.empty())
            out += sep;
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool make_set(SigSet &set) {
    // Seeding with the count makes a set come out the same on each run, while sets of different
    // sizes get different literals.
    std::mt19937_64 rng(set.count);
    fs::create_directories(set.dir);
    std::string body = "sig TEST.A 0 2 25 - " + hex(test_string(), "") + " Virus\n";
    std::string yar =
        "rule test_a { strings: $a = { " + hex(test_string(), " ") + " } condition: $a }\n";
    // Each literal goes into both texts, so the two scanners look for the same bytes. The number
    // in the name keeps the YARA rule names unique, as YARA rejects duplicates.
    for (size_t i = 0; i < set.count; i++) {
        std::string lit = filler(rng, 16);
        body += "sig R" + std::to_string(i) + ".A 0 2 25 - " + hex(lit, "") + " Trojan\n";
        yar += "rule r" + std::to_string(i) + " { strings: $a = { " + hex(lit, " ") +
               " } condition: $a }\n";
    }
    write_file(set.dir + "/rules.yar", yar);
    return ZRStandin_WritePatternFile(set.dir.c_str(), "mxr$vpn.", 100, body.c_str()) == 0;
}

int on_count(ZRHANDLE, ZRPFCB *p, int time, int *) {
    if (time == ZR_TIME_SCANNED && p->status > 0)
        ++*static_cast<int *>(p->ctx);
    return 0;
}

// A handle with the set loaded and its database built (a first scan).
ZRHANDLE start_engine(const SigSet &set) {
    ZRHANDLE h = nullptr;
    if (ZRInit(0, "VEK", nullptr, &h) != 0)
        return nullptr;
    int found = 0;
    // The probe is a one-byte file, so the scan itself adds next to nothing to the start-up time.
    std::string probe = g_corpus->tiny[0];
    ZRSCANDESC d{probe.c_str(), probe.c_str(), nullptr, ZR_RTYPE_PATH};
    // The calls run in this order and stop at the first failure, and the handle is then closed
    // here. On success the caller owns the handle and must pass it to ZRQuit.
    if (ZRSetPatternPath(h, set.dir.c_str()) != 0 ||
        ZRReadVirusPattern(h, nullptr, "mxr$vpn.", nullptr) != 0 ||
        ZRSetProcessFileCallBackFunc(h, on_count) != 0 || ZRScanResource(h, &d, &found) != 0) {
        ZRQuit(h);
        return nullptr;
    }
    return h;
}

void set_scan(benchmark::State &state, SigSet *set) {
    // Started before the timed loop, so loading the set is not part of the scan figure.
    if (!set->engine && !(set->engine = start_engine(*set))) {
        state.SkipWithError("cannot start the engine");
        return;
    }
    const std::vector<std::string> files(g_corpus->small.begin(),
                                         g_corpus->small.begin() + kSetFiles);
    int found = 0;
    for (auto _ : state) {
        found = 0;
        for (const auto &p : files) {
            ZRSCANDESC d{p.c_str(), p.c_str(), nullptr, ZR_RTYPE_PATH};
            if (ZRScanResource(set->engine, &d, &found) != 0)
                state.SkipWithError("scan failed");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSetFiles * 64 * 1024));
    state.counters["detected"] = found;
}

void set_startup(benchmark::State &state, SigSet *set, bool cached) {
    const std::string cache = set->dir + "/ombra.hsdb";
    uint64_t compiled0 = 0, compiled1 = 0;
    // The count is read before and after the loop, and the difference is shown as the counter
    // "compiled". It tells whether the start-ups really built a database or loaded the cached one.
    ZRStandin_DatabaseCounts(&compiled0, nullptr);
    for (auto _ : state) {
        if (!cached) {
            // Deleting the old cache is kept out of the timing. On the first pass the file may not
            // exist yet, and the failing unlink is ignored.
            state.PauseTiming();
            unlink(cache.c_str());
            state.ResumeTiming();
        }
        ZRHANDLE h = start_engine(*set);
        if (!h) {
            state.SkipWithError("cannot start the engine");
            return;
        }
        // Closing the handle is timed too, for the cached and the uncached case alike.
        ZRQuit(h);
    }
    ZRStandin_DatabaseCounts(&compiled1, nullptr);
    state.counters["compiled"] = static_cast<double>(compiled1 - compiled0);
}

// yara -p1 with the set's rules: precompiled over the files (scan), over an
// empty folder (start-up), or from source over an empty folder (compile).
void set_yara(benchmark::State &state, SigSet *set, const char *what) {
#if defined(VESK_YARA_PATH) && defined(VESK_YARAC_PATH)
    const std::string compiled = set->dir + "/rules.yarc";
    // The compiled rules are made once per set, outside the timed loop, and reused by the later
    // benchmarks of that set.
    if (!fs::exists(compiled)) {
        std::string c = std::string(VESK_YARAC_PATH) + " " + set->dir + "/rules.yar " + compiled;
        if (std::system(c.c_str()) != 0) {
            state.SkipWithError("yarac failed");
            return;
        }
    }
    const bool scan = strcmp(what, "scan") == 0;
    std::string target = g_corpus->root + "/empty";
    if (scan) {
        // yara is given a whole folder, so the 500 files need one of their own. Links to the small
        // files avoid copies and keep the reads on the pages already warmed. The first scan
        // creates the folder and the other sets share it.
        target = g_corpus->root + "/set-files";
        if (!fs::exists(target)) {
            fs::create_directories(target);
            for (size_t i = 0; i < kSetFiles; i++)
                fs::create_symlink(g_corpus->small[i], target + "/f" + std::to_string(i));
        }
    }
    // -C tells yara that the rule file is already compiled; without it the source is compiled
    // inside the timed run.
    std::string rules = strcmp(what, "compile") == 0 ? set->dir + "/rules.yar" : "-C " + compiled;
    std::string cmd = std::string(VESK_YARA_PATH) + " -p 1 -r " + rules + " " + target;
    int found = 0;
    if (!run_yara(state, cmd, found))
        return;
    if (scan)
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSetFiles * 64 * 1024));
    state.counters["detected"] = found;
#else
    (void)set;
    (void)what;
    state.SkipWithError("yara or yarac is not installed");
#endif
}

void register_sets(const std::string &root) {
    // All sets are added before the loop below takes their addresses. Growing g_sets after that
    // could move the elements and leave the registered benchmarks with dangling pointers.
    for (size_t n : {10u, 1000u, 10000u, 100000u})
        g_sets.push_back({n, root + "/sets/" + std::to_string(n)});
    for (auto &set : g_sets) {
        if (!make_set(set)) {
            fprintf(stderr, "cannot write the pattern set %zu\n", set.count);
            exit(2);
        }
        const std::string n = std::to_string(set.count);
        // The largest set gets fewer iterations in most of its benchmarks, to bound the running
        // time.
        const bool big = set.count >= 100000;
        // Start-ups first: the uncached one leaves the cache that the cached
        // one and the scan then load.
        benchmark::RegisterBenchmark(("Sigs_Standin_StartUncached/" + n).c_str(), set_startup, &set,
                                     false)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(big ? 1 : 3);
        benchmark::RegisterBenchmark(("Sigs_Standin_StartCached/" + n).c_str(), set_startup, &set,
                                     true)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(big ? 3 : 10);
        benchmark::RegisterBenchmark(("Sigs_Yara_StartCompiled/" + n).c_str(), set_yara, &set,
                                     "start")
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(big ? 3 : 10);
        benchmark::RegisterBenchmark(("Sigs_Yara_StartSource/" + n).c_str(), set_yara, &set,
                                     "compile")
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
        benchmark::RegisterBenchmark(("Sigs_Standin_Scan/" + n).c_str(), set_scan, &set)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
        benchmark::RegisterBenchmark(("Sigs_Yara_Scan/" + n).c_str(), set_yara, &set, "scan")
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(big ? 1 : 3);
    }
}

} // namespace

// Wall-clock time is used throughout because yara works in a child process, whose CPU time would
// not show in this one.
BENCHMARK(BM_Read_64KiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Standin_64KiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Yara_64KiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read_8MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Standin_8MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Yara_8MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Standin_Tiny)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Yara_Tiny)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Yara_Startup)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
    Corpus corpus;
    bool only_corpus = argc == 3 && strcmp(argv[1], "--make-corpus") == 0;
    if (only_corpus) {
        corpus.root = argv[2];
    } else {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/bench-scan-XXXXXX";
        if (!mkdtemp(tmpl))
            return 2;
        corpus.root = tmpl;
    }
    make_corpus(corpus);
    // Leaves before any engine is started, and keeps the folder, since its files are what the
    // caller asked for.
    if (only_corpus) {
        printf("%s: %zu + %zu + %zu files, %d with the test string\n", corpus.root.c_str(),
               corpus.small.size(), corpus.large.size(), corpus.tiny.size(), corpus.infected);
        return 0;
    }
    warm(corpus.small);
    warm(corpus.large);
    warm(corpus.tiny);
    g_corpus = &corpus;
    if (ZRInit(0, "VEK", nullptr, &g_engine) != 0 ||
        ZRSetPatternPath(g_engine, OMBRA_PATTERN_DIR) != 0 ||
        ZRReadVirusPattern(g_engine, nullptr, "mxr$vpn.", nullptr) != 0 ||
        ZRSetProcessFileCallBackFunc(g_engine, on_file) != 0) {
        fprintf(stderr, "cannot start the engine\n");
        return 2;
    }
    // The sets must be registered before RunSpecifiedBenchmarks, which runs them together with the
    // BENCHMARK entries above.
    register_sets(corpus.root);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto &set : g_sets)
        if (set.engine)
            ZRQuit(set.engine);
    ZRQuit(g_engine);
    // Comes after the handles are closed, since the pattern sets and their caches lie in this
    // folder too. remove_all deletes the links in set-files without following them.
    fs::remove_all(corpus.root);
    return 0;
}
