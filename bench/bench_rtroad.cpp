// The real-time road before the engine: requests that the real module,
// loaded in process by the module manager, ends before any engine scan (an
// excluded extension, a close-after-write event that the configuration does
// not scan) at 1, 8 and 32 threads while 1, 100 and 1000 machines are
// configured; throughput and the p50 and p99 latency (the mean of the
// threads' own percentiles). Beside it, the machine lookup alone as the
// module makes it (a walk of the machine list under one mutex, comparing
// uuids as text) and the same lookup through a hash map by uuid, under the
// same mutex, at the same thread and machine counts.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "EventDispatch.h"
#include "amscan_ioplugin.h"
#include "bench_files.h"
#include "content_mgr.h"
#include "feature_mgr.h"
#include "module_mgr.h"
#include "vesk_am_config.h"
#include "vesk_event.h"
#include "vesk_log.h"
#include "vesk_prefix.h"
#include "vesk_scan_request.h"

namespace {

constexpr uint32_t kScanctrl = 0x47d000;
std::string g_work;
int g_machines = 0; // machines configured so far (only grows)

int SendConfig(uint32_t type, void *data, vesk_free_func data_free) {
    vesk_event *ev = vesk_event_alloc(0);
    ev->dst_id = kScanctrl;
    ev->src_id = 0x119000;
    ev->type = type;
    ev->data = data;
    ev->data_free = data_free;
    ev->sync = 1;
    void *out = nullptr;
    uint64_t size = 0;
    int rc = ModuleMgr::GetInstance()->HandleEvent(ev, &out, &size);
    free(out);
    vesk_event_release(ev);
    return rc;
}

std::string Uuid(int i) {
    char u[32];
    snprintf(u, sizeof u, "bench-vm-%06d", i);
    return u;
}

// A machine whose every real-time hour uses one configuration that
// excludes "log" and does not scan close-after-write events (scan_mode
// bit 1 clear).
void AddMachine(const std::string &uuid) {
    vesk_vm_config *vm = vesk_event_new_vm_config(uuid.c_str(), 1);
    vm->am_config[0] = vesk_event_new_am_config();
    vm->am_config[0]->config_id = 1;
    vm->am_config[0]->scan_mode = 1;
    vm->am_config[0]->extlist_ProcessExclude = strdup("log");
    for (int8_t &i : vm->am_assignment.rts_idx)
        i = 0;
    SendConfig(0x11900e, vm, reinterpret_cast<vesk_free_func>(vesk_event_free_vm_config));
}

// The machines grow to n; the requests name the last one added.
void Machines(int n) {
    while (g_machines < n)
        AddMachine(Uuid(g_machines++));
}

bool StartModule() {
    const std::string root = MakeBenchDir("bench_rtroad");
    g_work = root + "/work";
    if (g_mkdir_with_parents((root + "/opt/kv_agent").c_str(), 0755) != 0 ||
        symlink(VESK_LIB_DIR, (root + "/opt/kv_agent/lib").c_str()) != 0 ||
        mkdir(g_work.c_str(), 0755) != 0 || chdir(g_work.c_str()) != 0 ||
        !RunTool({"/bin/cp", "-R", std::string(OMBRA_PATTERN_DIR) + "/.", "."}) ||
        vesk_prefix_set_install_root(root.c_str()) != 0)
        return false;
    unsigned char key[ContentMgr::KEY_SIZE], iv[ContentMgr::IV_SIZE];
    if (RAND_bytes(key, sizeof key) != 1 || RAND_bytes(iv, sizeof iv) != 1)
        return false;
    ContentMgr::GetInstance()->SetContentKey(key, iv);
    if (init_vesk_ctx() == nullptr)
        return false;
    FeatureMgr::GetInstance()->Init(1, false);
    FILE *f = fopen("plain.xml", "w");
    if (f == nullptr)
        return false;
    fputs("<m><p platform=\"1\"><f name=\"CORE\">"
          "<x name=\"libvesk_dispatcher.so\" id=\"0x119000\" args=\"role=dispatcher\"/>"
          "<x name=\"libvesk_scanctrl.so\" id=\"0x47d000\"/></f></p></m>",
          f);
    if (fclose(f) != 0)
        return false;
    ModuleMgr *mm = ModuleMgr::GetInstance();
    if (!ContentMgr::GetInstance()->EncryptFile("plain.xml", FeatureMgr::FeatureCfg) ||
        !FeatureMgr::GetInstance()->LoadFeatureSetMappingFile() || !mm->Init() ||
        !mm->InitAllModules() || !mm->StartAllModules())
        return false;
    f = fopen("x.log", "w");
    if (f == nullptr || fputs("excluded by its extension\n", f) < 0 || fclose(f) != 0)
        return false;
    return SendConfig(0x11900d, vesk_event_new_global_config(0),
                      reinterpret_cast<vesk_free_func>(vesk_event_free_global_config)) == 0;
}

// One real-time request as the host sends it; the placed verdict's scan
// result code (-1: none placed).
int32_t Request(const std::string &uuid, uint16_t event_type) {
    vesk_scan_request *req = vesk_event_new_scan_request();
    vesk_event *ev = vesk_event_alloc(0);
    EventDispatchResult *placed = EventDispatchResultCreate(VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION);
    snprintf(req->vm_uuid, sizeof req->vm_uuid, "%s", uuid.c_str());
    req->profile_type = VESK_PROFILE_REALTIME;
    req->event_type = event_type;
    req->path = strdup("x.log");
    req->size = 26;
    req->ioplugin = CreateAmscanIOPlugin("x.log", nullptr, 0, 0, -1, nullptr);
    ev->dst_id = kScanctrl;
    ev->src_id = 0x100400;
    ev->type = 0x47d00c;
    ev->sync = 1;
    ev->data = req;
    ev->data_free = [](void *p) {
        vesk_event_free_scan_request(static_cast<vesk_scan_request *>(p));
    };
    ev->data_size = sizeof *req;
    ev->result = placed;
    ev->result_free = EventDispatchResultFree;
    ev->result_size = sizeof *placed;
    void *out = nullptr;
    uint64_t size = 0;
    ModuleMgr::GetInstance()->HandleEvent(ev, &out, &size);
    free(out);
    const int32_t rc =
        placed->status != 0
            ? static_cast<const EventDispatchResultScanAction *>(placed->data)->scan_result
            : -1;
    vesk_event_release(ev);
    return rc;
}

void Percentiles(benchmark::State &state, std::vector<double> &us) {
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] =
        benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] =
        benchmark::Counter(us[us.size() * 99 / 100], benchmark::Counter::kAvgThreads);
}

// event 1 on "x.log": excluded (5); event 2: not scanned by scan_mode (14).
void BM_RealTimeRoad(benchmark::State &state) {
    const uint16_t event_type = (uint16_t)state.range(1);
    const int32_t expected = event_type == 1 ? 5 : 14;
    if (state.thread_index() == 0)
        Machines((int)state.range(0));
    const std::string uuid = Uuid((int)state.range(0) - 1);
    std::vector<double> us;
    int wrong = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        wrong += Request(uuid, event_type) != expected;
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    if (wrong != 0)
        state.SkipWithError("a request did not end as expected before the engine");
    state.SetItemsProcessed(state.iterations());
    Percentiles(state, us);
}

// The lookup alone: the module's walk of its machine list under one mutex,
// and a hash map by uuid under the same kind of mutex.
struct Machine {
    char uuid[48];
    int config;
};
std::mutex g_lookup_mutex;
std::list<Machine> g_list;
std::unordered_map<std::string, Machine *> g_map;

void FillLookup(int n) {
    g_list.clear();
    g_map.clear();
    for (int i = 0; i < n; ++i) {
        Machine m{};
        snprintf(m.uuid, sizeof m.uuid, "%s", Uuid(i).c_str());
        m.config = i;
        g_list.push_back(m);
        g_map[g_list.back().uuid] = &g_list.back();
    }
}

template <bool kHash> void BM_Lookup(benchmark::State &state) {
    if (state.thread_index() == 0)
        FillLookup((int)state.range(0));
    const std::string uuid = Uuid((int)state.range(0) - 1);
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        int found = -1;
        {
            std::lock_guard<std::mutex> g(g_lookup_mutex);
            if (kHash) {
                auto it = g_map.find(uuid);
                found = it != g_map.end() ? it->second->config : -1;
            } else {
                for (const Machine &m : g_list)
                    if (strcmp(m.uuid, uuid.c_str()) == 0) {
                        found = m.config;
                        break;
                    }
            }
        }
        benchmark::DoNotOptimize(found);
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    state.SetItemsProcessed(state.iterations());
    Percentiles(state, us);
}

void RoadArgs(benchmark::internal::Benchmark *b) {
    for (int machines : {1, 100, 1000})
        for (int event : {1, 2})
            b->Args({machines, event});
}

BENCHMARK(BM_RealTimeRoad)->Apply(RoadArgs)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Lookup, false)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->Threads(1)
    ->Threads(8)
    ->Threads(32)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_Lookup, true)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->Threads(1)
    ->Threads(8)
    ->Threads(32)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    vesk_log_mask = 0x7; // errors only: a line a request would drown the figures
    if (!StartModule()) {
        fprintf(stderr, "bench_rtroad: cannot load scan control\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ModuleMgr::GetInstance()->StopAllModules();
    ModuleMgr::GetInstance()->ReleaseAllModules();
    return 0;
}
