// Detection reporting end to end (scan result -> record -> event socket ->
// an agent that drains at once), events per second and p99 latency from
// handle_am_event to the agent's read, beside a minimal AF_UNIX writer and
// reader moving frames of the same size under one lock; the record's build
// and print beside tinyxml2's XMLPrinter printing the same attributes; and
// the time another sender waits while an agent has stopped reading.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "am_detection_report.h"
#include "am_event.h"
#include "kvam_evt_ipc.h"
#include "vesk_cmdhandler.h"
#include "vesk_log.h"

// Allocations of the process while a benchmark asks (the benchmarks build
// without sanitizers, so glibc's allocator can be wrapped here).
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
static std::atomic<bool> g_countAllocs{false};
static std::atomic<uint64_t> g_allocs{0};
static void CountAlloc() {
    if (g_countAllocs.load(std::memory_order_relaxed))
        g_allocs.fetch_add(1, std::memory_order_relaxed);
}
extern "C" void *malloc(size_t n) {
    CountAlloc();
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t a, size_t b) {
    CountAlloc();
    return __libc_calloc(a, b);
}
extern "C" void *realloc(void *p, size_t n) {
    CountAlloc();
    return __libc_realloc(p, n);
}

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

constexpr size_t kMaxIds = 1u << 22;

// Send times by event id (carried in the record's processPid or the raw
// frame's first body bytes), latencies measured by the reader.
struct Timing {
    std::vector<int64_t> sent = std::vector<int64_t>(kMaxIds);
    std::mutex mutex;
    std::vector<int64_t> latencies;
    std::atomic<uint64_t> received{0};
    void Reset() {
        std::lock_guard<std::mutex> g(mutex);
        latencies.clear();
        latencies.reserve(1u << 20);
        received = 0;
    }
    double P99Us() {
        std::lock_guard<std::mutex> g(mutex);
        if (latencies.empty())
            return 0;
        std::sort(latencies.begin(), latencies.end());
        return latencies[latencies.size() * 99 / 100] / 1000.0;
    }
    void WaitFor(uint64_t n) {
        for (int i = 0; i < 20000 && received.load() < n; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
};

bool ReadAll(int fd, void *buf, size_t len) {
    char *p = static_cast<char *>(buf);
    while (len > 0) {
        ssize_t n = read(fd, p, len);
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

// An agent that drains each frame at once; idOf finds the event id.
void DrainConnection(int fd, Timing *t, bool record) {
    std::vector<char> body;
    for (;;) {
        KvAmEvtHdr h;
        if (!ReadAll(fd, &h, sizeof h))
            break;
        body.resize(h.data_len);
        if (h.data_len > 0 && !ReadAll(fd, body.data(), h.data_len))
            break;
        int64_t now = NowNs();
        size_t id = 0;
        if (record) {
            static const char key[] = "processPid=\"";
            std::string_view v(body.data(), body.size());
            size_t at = v.find(key);
            if (at != std::string_view::npos)
                id = strtoul(body.data() + at + sizeof key - 1, nullptr, 10);
        } else if (body.size() >= sizeof(uint32_t)) {
            uint32_t raw;
            memcpy(&raw, body.data(), sizeof raw);
            id = raw;
        }
        {
            std::lock_guard<std::mutex> g(t->mutex);
            t->latencies.push_back(now - t->sent[id % kMaxIds]);
        }
        t->received++;
    }
    close(fd);
}

int ListenAt(const std::string &path) {
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    if (bind(l, (struct sockaddr *)&a, sizeof a) != 0 || listen(l, 16) != 0)
        abort();
    return l;
}

void AcceptLoop(int l, Timing *t, bool record) {
    for (;;) {
        int c = accept(l, nullptr, nullptr);
        if (c < 0)
            return;
        std::thread(DrainConnection, c, t, record).detach();
    }
}

// A temporary tree: the daemon works in work/, the agent listens beside it.
struct Tree {
    Tree() {
        char tmpl[] = "/tmp/bench-amevent-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string work = dir + "/work";
        if (mkdir(work.c_str(), 0700) != 0 || chdir(work.c_str()) != 0)
            abort();
        vesk_log_mask = 0; // measure the road, not the log
        int l = ListenAt(dir + "/event_socket_am");
        std::thread(AcceptLoop, l, &reportTiming, true).detach();
        int raw = ListenAt(dir + "/raw_socket");
        std::thread(AcceptLoop, raw, &rawTiming, false).detach();
    }
    std::string dir;
    Timing reportTiming, rawTiming;
};

Tree &GetTree() {
    static Tree *tree = new Tree;
    return *tree;
}

// A scan result like the ones scan control sends for a plain detection.
vesk_scan_result *SampleResult() {
    vesk_scan_result *r = vesk_event_new_scan_result();
    snprintf(r->vm_uuid, sizeof r->vm_uuid, "%s", "5f0c3d2e-8a7b-4c1d-9e6f-0a1b2c3d4e5f");
    r->profile_type = 2;
    r->result_code = VESK_RESULT_DETECTION;
    r->config_id = 3;
    r->aggressiveness_level = -100;
    r->target = strdup("/srv/data/projects/shared/incoming/2026-12-19/report-final-v3.docx");
    r->target_size = 48213;
    r->process_image_path = strdup("/usr/bin/python3.11");
    r->file_sha1 = strdup("da39a3ee5e6b4b0d3255bfef95601890afd80709");
    r->file_md5 = strdup("d41d8cd98f00b204e9800998ecf8427e");
    r->file_sha256 = strdup("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    snprintf(r->engine_version, sizeof r->engine_version, "%s", "1.0.0");
    snprintf(r->pattern_version, sizeof r->pattern_version, "%s", "20261219.1");
    auto *d = static_cast<vesk_scan_virus_info *>(calloc(1, sizeof(vesk_scan_virus_info)));
    snprintf(d->name, sizeof d->name, "%s", "TEST_FILE.STANDIN");
    d->malware_type = 3;
    d->act_1st = 2;
    r->virus_info_head = r->virus_info_tail = d;
    r->nr_virus_info = 1;
    return r;
}

std::atomic<uint32_t> g_nextId{1};

void BM_HandleAmEventToAgent(benchmark::State &state) {
    Tree &tree = GetTree();
    static std::atomic<uint64_t> sentTotal{0};
    if (state.thread_index() == 0) {
        tree.reportTiming.Reset();
        sentTotal = 0;
    }
    vesk_scan_result *r = SampleResult();
    vesk_event *ev = vesk_event_alloc(0);
    ev->type = VESK_EVENT_CMDHANDLER_SCAN_VM_RESULT;
    ev->data = r;
    ev->data_free = [](void *p) {
        vesk_event_free_scan_result(static_cast<vesk_scan_result *>(p));
    };
    uint64_t sent = 0;
    for (auto _ : state) {
        uint32_t id = g_nextId++;
        r->process_id = (int32_t)(id % kMaxIds);
        tree.reportTiming.sent[id % kMaxIds] = NowNs();
        handle_am_event(ev);
        ++sent;
    }
    sentTotal += sent;
    vesk_event_release(ev);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        // Every thread has left its loop here; wait for the agent to catch up.
        tree.reportTiming.WaitFor(sentTotal.load());
        state.counters["p99_us"] = tree.reportTiming.P99Us();
        state.counters["received"] = (double)tree.reportTiming.received.load();
    }
}
BENCHMARK(BM_HandleAmEventToAgent)->Threads(1)->Threads(8)->UseRealTime();

// The same frames by hand: one connection, one lock over the two writes.
void BM_RawUnixFrames(benchmark::State &state) {
    Tree &tree = GetTree();
    static std::mutex sendLock;
    static int fd = -1;
    static std::atomic<uint64_t> sentTotal{0};
    if (state.thread_index() == 0) {
        tree.rawTiming.Reset();
        sentTotal = 0;
        if (fd < 0) {
            fd = socket(AF_UNIX, SOCK_STREAM, 0);
            struct sockaddr_un a = {};
            a.sun_family = AF_UNIX;
            snprintf(a.sun_path, sizeof a.sun_path, "%s", (tree.dir + "/raw_socket").c_str());
            if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0)
                abort();
        }
    }
    // The body size of the record that the road above sends.
    static const size_t bodyLen = [] {
        vesk_scan_result *r = SampleResult();
        KvaPluginAm::CSqlAmEvent rec;
        KvAm_VmId vm;
        convert_am_event(r, r->virus_info_head, vm, rec);
        std::string s;
        rec.PrintTo(s, 0, false);
        vesk_event_free_scan_result(r);
        return s.size();
    }();
    std::string body(bodyLen, 'x');
    uint64_t sent = 0;
    for (auto _ : state) {
        uint32_t id = g_nextId++ % kMaxIds;
        memcpy(body.data(), &id, sizeof id);
        KvAmEvtHdr h = {};
        h.version = 1;
        h.code = 2;
        h.data_len = (uint32_t)body.size();
        tree.rawTiming.sent[id] = NowNs();
        std::lock_guard<std::mutex> g(sendLock);
        if (send(fd, &h, sizeof h, MSG_NOSIGNAL) != (ssize_t)sizeof h ||
            send(fd, body.data(), body.size(), MSG_NOSIGNAL) != (ssize_t)body.size()) {
            state.SkipWithError("raw send failed");
            break;
        }
        ++sent;
    }
    sentTotal += sent;
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        tree.rawTiming.WaitFor(sentTotal.load());
        state.counters["p99_us"] = tree.rawTiming.P99Us();
        state.counters["body_bytes"] = (double)bodyLen;
    }
}
BENCHMARK(BM_RawUnixFrames)->Threads(1)->Threads(8)->UseRealTime();

// Build, fill and print one record, as each detection does.
void BM_RecordBuildPrint(benchmark::State &state) {
    vesk_scan_result *r = SampleResult();
    g_allocs = 0;
    g_countAllocs = true;
    for (auto _ : state) {
        KvaPluginAm::CSqlAmEvent rec;
        KvAm_VmId vm;
        convert_am_event(r, r->virus_info_head, vm, rec);
        std::string s;
        rec.PrintTo(s, 0, false);
        benchmark::DoNotOptimize(s.data());
    }
    g_countAllocs = false;
    state.counters["allocs_per_record"] =
        (double)g_allocs.load() / (double)std::max<int64_t>(1, state.iterations());
    vesk_event_free_scan_result(r);
}
BENCHMARK(BM_RecordBuildPrint);

// tinyxml2 printing an element with the same attributes and values.
void BM_Tinyxml2PrintSameElement(benchmark::State &state) {
    vesk_scan_result *r = SampleResult();
    KvaPluginAm::CSqlAmEvent rec;
    KvAm_VmId vm;
    convert_am_event(r, r->virus_info_head, vm, rec);
    std::string xml;
    rec.PrintTo(xml, 0, false);
    vesk_event_free_scan_result(r);
    tinyxml2::XMLDocument doc;
    doc.Parse(xml.c_str());
    std::vector<std::pair<std::string, std::string>> attrs;
    for (const tinyxml2::XMLAttribute *a = doc.RootElement()->FirstAttribute(); a; a = a->Next())
        attrs.emplace_back(a->Name(), a->Value());
    for (auto _ : state) {
        tinyxml2::XMLPrinter p(nullptr, true);
        p.OpenElement("AntiMalwareEvent", true);
        for (const auto &a : attrs)
            p.PushAttribute(a.first.c_str(), a.second.c_str());
        p.CloseElement(true);
        benchmark::DoNotOptimize(p.CStr());
    }
    state.counters["attributes"] = (double)attrs.size();
}
BENCHMARK(BM_Tinyxml2PrintSameElement);

// How long a small event waits behind a send to an agent that has stopped
// reading: the lock is held across both attempts' send time-outs. The
// time-out is scaled down to 200 ms here; the daemon's is 30 s.
void BM_StalledAgentBlocksOtherSenders(benchmark::State &state) {
    constexpr int kTimeoutMs = 200;
    char tmpl[] = "/tmp/bench-amstall-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    char old[4096];
    if (getcwd(old, sizeof old) == nullptr)
        abort();
    std::string work = dir + "/work";
    if (mkdir(work.c_str(), 0700) != 0 || chdir(work.c_str()) != 0)
        abort();
    vesk_log_mask = 0;
    int l = ListenAt(dir + "/event_socket_am");
    // Accepts, never reads.
    std::vector<int> held;
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
        while (!stop) {
            struct pollfd p = {l, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                int c = accept(l, nullptr, nullptr);
                if (c >= 0)
                    held.push_back(c);
            }
        }
    });
    kvam_evt_close_channels();
    int saved = kvam_evt_set_io_timeout_ms(kTimeoutMs);
    std::string big(8u << 20, 'x');
    double blockedMs = 0;
    for (auto _ : state) {
        std::thread stalled([&] { kvam_agentEvent("vm", big.c_str(), "am"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto t = Clock::now();
        kvam_agentSysEvent("small");
        blockedMs = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        stalled.join();
        kvam_evt_close_channels();
    }
    state.counters["blocked_ms"] = blockedMs;
    state.counters["timeout_ms"] = kTimeoutMs;
    stop = true;
    acceptor.join();
    for (int c : held)
        close(c);
    close(l);
    kvam_evt_set_io_timeout_ms(saved);
    if (chdir(old) != 0)
        abort();
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        abort();
}
BENCHMARK(BM_StalledAgentBlocksOtherSenders)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
