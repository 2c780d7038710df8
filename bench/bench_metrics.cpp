// Request 22's cost: a fresh report tree built, filled from a patterned
// metrics block and printed, per request, with its allocations; beside it
// tinyxml2 builds and prints (XMLPrinter) a DOM of the same elements and
// attributes. Then the two ways to the process sizes: /proc/self/status
// read and parsed, and the popen of a ps | grep | awk pipeline.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "am_metrics.h"
#include "metrics_pattern.h"
#include "vesk_prefix.h"
#include "vesk_states.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

} // namespace

// Every heap block of the process passes here (glibc), C and C++ alike, so
// each benchmark counts its own allocations.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *malloc(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
}

namespace {

using namespace KvaPluginAm;

// The shared state block in a folder of its own, as a daemon has it.
void SetUpStates() {
    static bool done = [] {
        char dir[] = "/tmp/bench-metrics-XXXXXX";
        if (mkdtemp(dir) == nullptr || vesk_prefix_set_install_root(dir) != 0)
            return false;
        std::string am = std::string(dir) + "/var/opt/kv_agent/am";
        if (g_mkdir_with_parents(am.c_str(), 0700) != 0)
            return false;
        // The monitor's role creates the block at its size.
        VESKStates::GetInstance()->SetProcessType(VESKStates::PROCESS_TYPE_MONITOR);
        return VESKStates::GetInstance()->InitStates();
    }();
    (void)done;
}

const EventDispatchResultMetrics &PatternBlock() {
    SetUpStates();
    static EventDispatchResultMetrics *block = [] {
        auto *b = static_cast<EventDispatchResultMetrics *>(
            calloc(1, sizeof(EventDispatchResultMetrics)));
        probe_pattern::Fill(b);
        return b;
    }();
    return *block;
}

std::string Report() {
    auto tree = std::make_unique<CMetricsEvent>();
    am_metrics_fill_from_block(*tree, PatternBlock());
    get_vesk_process_status_metrics(tree->m_platform.m_processStatus);
    std::string out;
    tree->PrintTo(out, 0, true);
    return out;
}

void BM_MetricsReport(benchmark::State &state) {
    size_t bytes = 0;
    uint64_t allocs = 0;
    for (auto _ : state) {
        const uint64_t before = g_allocations.load();
        std::string out = Report();
        allocs += g_allocations.load() - before;
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["xml_bytes"] = static_cast<double>(bytes);
    state.counters["allocs_per_request"] =
        benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MetricsReport)->Unit(benchmark::kMicrosecond);

// The filled report's shape: each element's depth, name and attributes.
struct Node {
    int depth;
    std::string name;
    std::vector<std::pair<std::string, std::string>> attrs;
};

void Flatten(const tinyxml2::XMLElement *e, int depth, std::vector<Node> &out) {
    Node n{depth, e->Name(), {}};
    for (auto *a = e->FirstAttribute(); a; a = a->Next())
        n.attrs.emplace_back(a->Name(), a->Value());
    out.push_back(std::move(n));
    for (auto *c = e->FirstChildElement(); c; c = c->NextSiblingElement())
        Flatten(c, depth + 1, out);
}

const std::vector<Node> &Shape() {
    static const std::vector<Node> shape = [] {
        std::string text = Report();
        tinyxml2::XMLDocument doc;
        doc.Parse(text.c_str());
        std::vector<Node> nodes;
        Flatten(doc.RootElement(), 0, nodes);
        return nodes;
    }();
    return shape;
}

void BM_Tinyxml2DomSameShape(benchmark::State &state) {
    const std::vector<Node> &shape = Shape();
    size_t bytes = 0;
    uint64_t allocs = 0;
    for (auto _ : state) {
        const uint64_t before = g_allocations.load();
        tinyxml2::XMLDocument doc;
        std::vector<tinyxml2::XMLNode *> parents{&doc};
        for (const Node &n : shape) {
            parents.resize(static_cast<size_t>(n.depth) + 1);
            tinyxml2::XMLElement *e = doc.NewElement(n.name.c_str());
            for (const auto &a : n.attrs)
                e->SetAttribute(a.first.c_str(), a.second.c_str());
            parents.back()->InsertEndChild(e);
            parents.push_back(e);
        }
        tinyxml2::XMLPrinter printer;
        doc.Print(&printer);
        allocs += g_allocations.load() - before;
        bytes = static_cast<size_t>(printer.CStrSize());
        benchmark::DoNotOptimize(printer.CStr());
    }
    state.counters["xml_bytes"] = static_cast<double>(bytes);
    state.counters["elements"] = static_cast<double>(shape.size());
    state.counters["allocs_per_request"] =
        benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Tinyxml2DomSameShape)->Unit(benchmark::kMicrosecond);

void BM_ProcessSizesFromProc(benchmark::State &state) {
    SetUpStates();
    for (auto _ : state) {
        CPlatformSpecifiedProcessStatusMetricsEvent ps;
        get_vesk_process_status_metrics(ps);
        benchmark::DoNotOptimize(ps.m_physicalMemSizeInKb);
    }
}
BENCHMARK(BM_ProcessSizesFromProc)->Unit(benchmark::kMicrosecond);

// The pipeline the report used to start, three processes per request.
void BM_ProcessSizesFromPopen(benchmark::State &state) {
    char cmd[256];
    snprintf(cmd, sizeof cmd, "ps -ef -o pid -o vsz -o rss | grep '^ %d' | awk '{print $2\" \"$3}'",
             getpid());
    for (auto _ : state) {
        FILE *p = popen(cmd, "r");
        if (p == nullptr) {
            state.SkipWithError("popen failed");
            break;
        }
        char line[512] = "";
        int vm = 0, rss = 0;
        if (fgets(line, sizeof line, p) != nullptr)
            (void)sscanf(line, "%d %d", &vm, &rss);
        pclose(p);
        benchmark::DoNotOptimize(vm);
        benchmark::DoNotOptimize(rss);
    }
}
BENCHMARK(BM_ProcessSizesFromPopen)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
