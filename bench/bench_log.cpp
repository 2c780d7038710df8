// Logging costs beside spdlog's asynchronous logger:
// - producer cost of one call with its level gated off and gated on, for 1,
//   4 and 16 producer threads; both sides queue into a bound of 10000 and
//   drop rather than block (spdlog: overrun_oldest), drops are counters;
// - writer lines per second: a burst of lines that fits the queue, from the
//   start of logging until every line is in the file (vesk_log_fini /
//   spdlog's thread pool joined).
// Both write the same text to a file rotated at 10 MiB keeping five files,
// and a second copy to /dev/null (the daemon's standard output here).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "vesk_log.h"

namespace {

constexpr int kQueue = 10000;
constexpr int kBurst = 100000;

void vesk_start(int queue_size) {
    vesk_log_queue_size = queue_size;
    vesk_log_path = strdup(".");
    vesk_log_init();
}

std::shared_ptr<spdlog::async_logger> spd_start(std::shared_ptr<spdlog::details::thread_pool> &tp,
                                                size_t queue, spdlog::async_overflow_policy p) {
    tp = std::make_shared<spdlog::details::thread_pool>(queue, 1);
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>("spd.log", 10 * 1048576, 4);
    auto null = std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/null");
    spdlog::sinks_init_list sinks{file, null};
    auto logger = std::make_shared<spdlog::async_logger>("bench", sinks, tp, p);
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%f: %v | %P:%t:0::");
    logger->set_level(spdlog::level::info);
    return logger;
}

#define SPD_LINE(logger, lvl, i)                                                                   \
    (logger)->lvl("[kv_am/{}] | bench line {} of the producer | {}:{}:{}", 2, (i), __FILE_NAME__,  \
                  __LINE__, __func__)

void BM_VeskGatedOff(benchmark::State &state) {
    int i = 0;
    for (auto _ : state) {
        VESK_LOG(5, "bench line %d of the producer", i++);
        benchmark::ClobberMemory(); // the mask is read anew each call
    }
}
BENCHMARK(BM_VeskGatedOff)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

std::shared_ptr<spdlog::details::thread_pool> g_spd_tp;
std::shared_ptr<spdlog::async_logger> g_spd;

void BM_SpdlogGatedOff(benchmark::State &state) {
    if (state.thread_index() == 0)
        g_spd = spd_start(g_spd_tp, kQueue, spdlog::async_overflow_policy::overrun_oldest);
    int i = 0;
    for (auto _ : state) {
        SPD_LINE(g_spd, debug, i++);
        benchmark::ClobberMemory();
    }
    if (state.thread_index() == 0) {
        g_spd.reset();
        g_spd_tp.reset();
    }
}
BENCHMARK(BM_SpdlogGatedOff)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_VeskGatedOn(benchmark::State &state) {
    if (state.thread_index() == 0) {
        g_atomic_int_set(&q_drop_len, 0);
        vesk_start(kQueue);
    }
    int i = 0;
    for (auto _ : state)
        VESK_LOG(2, "bench line %d of the producer", i++);
    if (state.thread_index() == 0) {
        vesk_log_fini();
        state.counters["dropped"] =
            benchmark::Counter(g_atomic_int_get(&q_drop_len), benchmark::Counter::kIsRate);
    }
}
BENCHMARK(BM_VeskGatedOn)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_SpdlogGatedOn(benchmark::State &state) {
    if (state.thread_index() == 0)
        g_spd = spd_start(g_spd_tp, kQueue, spdlog::async_overflow_policy::overrun_oldest);
    int i = 0;
    for (auto _ : state)
        SPD_LINE(g_spd, info, i++);
    if (state.thread_index() == 0) {
        state.counters["dropped"] = benchmark::Counter(
            static_cast<double>(g_spd_tp->overrun_counter()), benchmark::Counter::kIsRate);
        g_spd.reset();
        g_spd_tp.reset();
    }
}
BENCHMARK(BM_SpdlogGatedOn)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_VeskWriterLines(benchmark::State &state) {
    for (auto _ : state) {
        vesk_start(kBurst + 10);
        for (int i = 0; i < kBurst; ++i)
            VESK_LOG(2, "bench line %d of the producer", i);
        vesk_log_fini();
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_VeskWriterLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpdlogWriterLines(benchmark::State &state) {
    for (auto _ : state) {
        std::shared_ptr<spdlog::details::thread_pool> tp;
        auto logger = spd_start(tp, kBurst + 10, spdlog::async_overflow_policy::block);
        for (int i = 0; i < kBurst; ++i)
            SPD_LINE(logger, info, i);
        logger.reset();
        tp.reset(); // joins once the queue is written out
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_SpdlogWriterLines)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // Log files in a scratch folder; the copy that goes to standard output
    // goes to /dev/null, the report to the original standard output.
    char tmpl[] = "/tmp/vesk_bench_log_XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(tmpl);
    fflush(stdout);
    int report_fd = dup(1);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    close(null_fd);
    std::ofstream report("/proc/self/fd/" + std::to_string(report_fd));
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&report);
    vesk_log_key_init();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    report.flush();
    std::filesystem::current_path(old);
    std::filesystem::remove_all(tmpl);
    return 0;
}
