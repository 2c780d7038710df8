// Demo host: drives the event core the way the daemon does (tunables, mode
// choice, context, a consumer of the core queue), sends synchronous and
// asynchronous events to an in-process receiver and prints the counters and
// per-pool statistics. Each thread-pool mode runs in its own child process,
// since the context lives for the process. Logging runs as the daemon starts
// and stops it; a last phase logs from threads tagged with machine ids and
// lists the log files it left: the rotated main log and a per-machine log.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vesk_delivery.h"
#include "vesk_event.h"
#include "vesk_ids.h"
#include "vesk_log.h"
#include "vesk_time.h"

extern "C" {
int vesk_running_platform = 1;
}

namespace {

constexpr uint32_t kReceiver = 0x200100; // the demo's in-process destination
constexpr uint32_t kCore = VESK_MODULE_CORE;
constexpr int kEventsPerFlag = 2000;
constexpr int kSyncEvents = 2000;

std::atomic<long> g_async_received{0};
std::atomic<long> g_sync_received{0};
std::atomic<long> g_core_consumed{0};

int receive(void *, vesk_event *event, void **result, uint64_t *result_size) {
    if (event->sync) {
        g_sync_received++;
        /* A reply the sender reads after the send returns. */
        uint32_t *reply = (uint32_t *)malloc(sizeof(uint32_t));
        if (reply) {
            *reply = event->seq;
            *result = reply;
            *result_size = sizeof(*reply);
        }
    } else {
        g_async_received++;
    }
    return 0;
}

void wait_idle(vesk_ctx *ctx) {
    while (__atomic_load_n(&ctx->in_flight, __ATOMIC_RELAXED) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void send_async(uint32_t dst, uint32_t flags) {
    vesk_event *e = vesk_event_alloc(16);
    if (!e) {
        fprintf(stderr, "demo: out of memory\n");
        exit(1);
    }
    e->dst_id = dst;
    e->src_id = kCore;
    e->type = dst + 1;
    e->flags = flags;
    send_vesk_event_async(e);
    vesk_event_release(e);
}

void print_pool(const char *name, GThreadPool *pool, const vesk_pool_stat &stat) {
    if (!pool && stat.count == 0)
        return;
    long long count = (long long)__atomic_load_n(&stat.count, __ATOMIC_RELAXED);
    long long total = (long long)__atomic_load_n(&stat.total_us, __ATOMIC_RELAXED);
    if (pool)
        printf("  %-10s threads %2d  handled %6lld  wait total %8lld us  avg %8.1f us\n", name,
               g_thread_pool_get_max_threads(pool), count, total,
               count ? (double)total / (double)count : 0.0);
    else
        printf("  %-10s (not created) handled %6lld  wait total %8lld us\n", name, count, total);
}

int run_mode(int mode) {
    vesk_thread_pool_mode_ini = mode;
    vesk_started_time_us = VESKTimeNsToUs(VESKTimeGetTimeStampNS());
    vesk_thread_pool_mode_set_default();
    vesk_ctx *ctx = init_vesk_ctx();
    if (!ctx) {
        fprintf(stderr, "demo: cannot create the event context\n");
        return 1;
    }
    if (vesk_delivery_register(kReceiver, receive, nullptr) != 0) {
        fprintf(stderr, "demo: cannot register the receiver\n");
        return 1;
    }

    /* The daemon's consumer of events addressed to the core module. */
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        for (;;) {
            auto *e = (vesk_event *)g_async_queue_timeout_pop(ctx->core_queue, 10000);
            if (e) {
                g_core_consumed++;
                vesk_event_release(e);
            } else if (stop) {
                break;
            }
        }
    });

    const uint32_t mode1_flags[] = {0, VESK_EVENT_FLAG_COMMON, VESK_EVENT_FLAG_ORDERED,
                                    VESK_EVENT_FLAG_COMMON | VESK_EVENT_FLAG_ORDERED};
    const uint32_t mode2_flags[] = {0, VESK_EVENT_FLAG_PROCESS, VESK_EVENT_FLAG_FILE,
                                    VESK_EVENT_FLAG_COMMON};
    const uint32_t *flags = vesk_thread_pool_mode == 1 ? mode1_flags : mode2_flags;

    for (int f = 0; f < 4; f++)
        for (int i = 0; i < kEventsPerFlag; i++)
            send_async(kReceiver, flags[f]);

    uint64_t reply_sum = 0;
    int replies = 0;
    for (int i = 0; i < kSyncEvents; i++) {
        vesk_event *e = vesk_event_alloc(0);
        if (!e)
            return 1;
        e->dst_id = kReceiver;
        e->src_id = kCore;
        send_vesk_event_sync(e);
        if (e->result && e->result_size == sizeof(uint32_t)) {
            reply_sum += *(uint32_t *)e->result == e->seq;
            replies++;
        }
        vesk_event_release(e);
    }

    /* Events to the core module: queued for the consumer (and, with no
     * module of that id, logged as not found). */
    for (int i = 0; i < 3; i++)
        send_async(kCore, VESK_EVENT_FLAG_ORDERED);
    wait_idle(ctx);

    /* The droppable rule: with the gate paused and the limit reached,
     * droppable events are counted and released unsent. */
    int saved_max = vesk_max_event;
    vesk_max_event = 100;
    vesk_event_thread_stop();
    for (int i = 0; i < 100; i++)
        send_async(kReceiver, 0);
    for (int i = 0; i < 10; i++)
        send_async(kReceiver, VESK_EVENT_FLAG_DROPPABLE);
    int paused_in_flight = __atomic_load_n(&ctx->in_flight, __ATOMIC_RELAXED);
    vesk_event_thread_resume();
    wait_idle(ctx);
    vesk_max_event = saved_max;

    stop = true;
    consumer.join();

    printf("thread-pool mode %d\n", vesk_thread_pool_mode);
    printf("  sequence %u  in flight %d  dropped %d  (in flight while paused: %d)\n", ctx->seq,
           __atomic_load_n(&ctx->in_flight, __ATOMIC_RELAXED),
           __atomic_load_n(&ctx->dropped, __ATOMIC_RELAXED), paused_in_flight);
    printf("  received async %ld  sync %ld  sync replies read %d (%llu matched their seq)\n",
           g_async_received.load(), g_sync_received.load(), replies, (unsigned long long)reply_sum);
    printf("  core events consumed %ld\n", g_core_consumed.load());
    print_pool("general", ctx->pool_general, ctx->stat_general);
    print_pool("secondary", ctx->pool_secondary, ctx->stat_secondary);
    print_pool("ordered", ctx->pool_ordered, ctx->stat_ordered);
    print_pool("process", ctx->pool_process, ctx->stat_process);
    print_pool("file", ctx->pool_file, ctx->stat_file);
    print_pool("common", ctx->pool_common, ctx->stat_common);
    fflush(stdout);
    return 0;
}

/* Logging as the daemon starts it: tunables, key, then the writer. */
void start_logging() {
    vesk_log_path = strdup(".");
    vesk_log_key_init();
    vesk_log_init();
}

/* Machines tagged on their threads; the selection file names two of them,
 * so those two get a log of their own. */
int run_logging() {
    const char *machines[] = {"0000-0000-0000", "5F3A-0D2E-77B1", "9C01-44AA-0B3E"};
    {
        std::ofstream sel("kv_am-guest.ini", std::ios::trunc);
        sel << machines[0] << "\n" << machines[1] << "\n";
    }
    /* Small files, so that a short run rotates; the copy of every line that
     * goes to standard output lands in a file, as under a service manager. */
    vesk_log_file_MB = 1;
    fflush(stdout);
    int saved_stdout = dup(1);
    int out = open("kv_am.stdout", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (saved_stdout < 0 || out < 0 || dup2(out, 1) < 0) {
        perror("demo: standard output");
        return 1;
    }
    close(out);
    start_logging();
    std::vector<std::thread> threads;
    for (const char *id : machines)
        threads.emplace_back([id] {
            vesk_log_set_uuid(id);
            for (int i = 0; i < 4000; i++)
                VESK_LOG(2, "demo scan of /data/machine/%s/file-%05d.bin done, verdict clean", id,
                         i);
        });
    for (auto &t : threads)
        t.join();
    vesk_log_fini();
    fflush(stdout);
    dup2(saved_stdout, 1);
    close(saved_stdout);

    printf("log files in %s:\n", std::filesystem::current_path().c_str());
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator("."))
        if (entry.path().extension() == ".log")
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::ifstream in(name);
        long lines =
            std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
        printf("  %-32s %8lld bytes %6ld lines\n", name.c_str(),
               (long long)std::filesystem::file_size(name), lines);
    }
    bool rotated = std::find(names.begin(), names.end(), "kv_am-01.log") != names.end();
    bool machine = std::find(names.begin(), names.end(),
                             std::string("kv_am-guest-") + machines[1] + ".log") != names.end();
    printf("  rotated main log: %s, per-machine log: %s\n", rotated ? "yes" : "no",
           machine ? "yes" : "no");
    fflush(stdout);
    return rotated && machine ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--mode") == 0) {
        start_logging();
        int rc = run_mode(atoi(argv[2]));
        vesk_log_fini();
        return rc;
    }
    if (argc != 1) {
        fprintf(stderr, "usage: %s [--mode 1|2]\n", argv[0]);
        return 2;
    }
    int rc = 0;
    for (int mode = 1; mode <= 2; mode++) {
        fflush(stdout);
        pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            return 1;
        }
        if (pid == 0) {
            start_logging();
            int child_rc = run_mode(mode);
            vesk_log_fini();
            _exit(child_rc);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            rc = 1;
    }
    if (run_logging() != 0)
        rc = 1;
    return rc;
}
