// Applying the agent's configurations, timed in parts, each beside a bare
// tinyxml2 parse of the same bytes:
// - request 1 with 10,000 suspicious objects: parse, encrypt and store
//   (two disk syncs: the file and its folder), convert (with the bulwark
//   lists unchanged: written to a temporary file and compared), and the
//   bulwark lists alone, changed each time (written, synced, renamed) beside
//   a plain write of the same bytes to a temporary file, sync and rename;
// - request 2 with 100 scan configurations and 20 assignments: parse,
//   convert with the normalised texts of the scan cache, publish;
// - the parse of a machine configuration against its size (1 to 50
//   AntiMalware entries with every attribute), since a reload parses one per
//   machine folder.
// "x_bare" is the part's time over the bare parse of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <KvaCore/Crypt.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "am_cfg_store.h"
#include "am_config_convert.h"
#include "bench_files.h"
#include "cmd_handler.h"
#include "global_config.h"
#include "model_roots.h"
#include "scan_config.h"
#include "vesk_event.h"
#include "vesk_log.h"

using namespace KvaPluginAm;

namespace {

constexpr int kObjects = 10000;
constexpr int kScanConfigs = 100;
constexpr int kAssignments = 20;

// The working folder of the run, with its own key file; made once.
const std::string &WorkDir() {
    static const std::string dir = [] {
        static std::string d = MakeBenchDir("bench_cmdconfig");
        if (chdir(d.c_str()) != 0)
            abort();
        atexit([] {
            if (chdir("/") == 0)
                (void)!system(("rm -rf '" + d + "'").c_str());
        });
        KvaCore::Crypt_SetKeyFile((d + "/bench.key").c_str());
        if (init_vesk_ctx() == nullptr)
            abort();
        vesk_log_mask = 0; // the conversions' log lines are not what is timed
        return d;
    }();
    return dir;
}

std::string GlobalText(int variant) {
    std::string s =
        "<AmGlobalConfig databaseKey=\"db\" agentHardenPassword=\"hp\" "
        "pynDeviceKey=\"dk\" cpuUsage=\"L\"><TesselSetting lumaScanEnabled=\"true\" "
        "lumaScanServers=\"a.example:443,b.example:443\" lumaScanProxyIDForGlobal=\"1\" "
        "proxyPasswd=\"tp\"/><ProxyConfigurations><ProxyConfiguration id=\"1\" "
        "address=\"p.example\" port=\"8080\" user=\"u\" password=\"pw\"/>"
        "</ProxyConfigurations><SuspiciousObjects>";
    char line[320];
    for (int i = 0; i < kObjects; ++i) {
        const unsigned v = (unsigned)i * 2654435761u + (unsigned)variant;
        snprintf(line, sizeof line,
                 "<SuspiciousObject id=\"%d\" name=\"suspicious-object-%d\" ruleName=\"rule-%d\" "
                 "filterCRC=\"%08x\" sha1=\"%08x%08x%08x%08x%08x\" detectedAction=\"%d\" "
                 "sourceType=\"%d\" expireTime=\"%d\"/>",
                 i + 1, i, i % 97, v, v, v * 3, v * 5, v * 7, v * 11, i % 5 + 1, i % 3,
                 1893456000 + i);
        s += line;
    }
    return s + "</SuspiciousObjects><Features><Feature name=\"AM\" state=\"1\"/></Features>"
               "</AmGlobalConfig>";
}

const std::string &Global(int variant = 0) {
    static const std::string a = GlobalText(0), b = GlobalText(1);
    return variant == 0 ? a : b;
}

// A machine: scan configurations with every attribute present, real-time
// assignments over them, one schedule.
std::string MachineText(int configs, int assignments) {
    CAmVmConfig vm;
    MarkAllPresent(vm);
    auto *sch = new KvaCore::CSchedule;
    sch->m_id = 1;
    sch->m_hours = wxString(VESK_HOURS_PER_WEEK, '1');
    MarkAllPresent(*sch);
    vm.m_schedules.Append(sch);
    for (int i = 0; i < configs; ++i) {
        auto *am = new CAmConfig;
        MarkAllPresent(*am);
        am->m_id = i + 1;
        am->m_name = wxString::Format("scan-%d", i);
        vm.m_amConfigs.Append(am);
    }
    for (int i = 0; i < assignments; ++i) {
        auto *a = new CAmAssignment;
        MarkAllPresent(*a);
        a->m_antiMalwareId = i % configs + 1;
        a->m_antiMalwareType = 0;
        a->m_antiMalwareRealTimePriority = i;
        a->m_antiMalwareRealTimeScheduleId = 1;
        vm.m_assignments.Append(a);
    }
    std::string s;
    vm.PrintTo(s, 0, false);
    return s;
}

const std::string &Machine() {
    static const std::string text = MachineText(kScanConfigs, kAssignments);
    return text;
}

double BareParseNs(const std::string &text) {
    const int rounds = 5;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        tinyxml2::XMLDocument doc;
        doc.Parse(text.data(), text.size());
        benchmark::DoNotOptimize(doc.RootElement());
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
           rounds;
}

// Reports the part's mean time over the bare parse of text.
void OverBare(benchmark::State &state, const std::string &text, double part_ns) {
    static double global_bare = 0, machine_bare = 0;
    double &bare = &text == &Global() ? global_bare : machine_bare;
    if (bare == 0)
        bare = BareParseNs(text);
    state.counters["x_bare"] = part_ns / bare;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}

template <class F> double TimeEach(benchmark::State &state, F body) {
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        body();
        total +=
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    }
    return state.iterations() > 0 ? total / (double)state.iterations() : 0;
}

void BM_Global_BareParse(benchmark::State &state) {
    const std::string &text = Global();
    OverBare(state, text, TimeEach(state, [&] {
                 tinyxml2::XMLDocument doc;
                 doc.Parse(text.data(), text.size());
                 benchmark::DoNotOptimize(doc.RootElement());
             }));
}

void BM_Global_Parse(benchmark::State &state) {
    WorkDir();
    const std::string &text = Global();
    OverBare(state, text, TimeEach(state, [&] {
                 CAmGlobalConfig cfg;
                 if (cfg.FromXML(text.data(), text.size()) != 0)
                     abort();
             }));
}

// Encrypted secrets and the file replaced (two syncs per store).
void BM_Global_EncryptAndStore(benchmark::State &state) {
    WorkDir();
    const std::string &text = Global();
    OverBare(state, text, TimeEach(state, [&] {
                 if (store_global_config(text.data(), text.size()) != 0)
                     abort();
             }));
}

// The record, with both lists built, written aside and compared (unchanged:
// no rename, the temporary files removed).
void BM_Global_Convert(benchmark::State &state) {
    WorkDir();
    const std::string &text = Global();
    CAmGlobalConfig cfg;
    if (cfg.FromXML(text.data(), text.size()) != 0)
        abort();
    int changed = 0;
    vesk_event_free_global_config(convert_global_config(cfg, 1, &changed, "."));
    OverBare(state, text, TimeEach(state, [&] {
                 vesk_event_free_global_config(convert_global_config(cfg, 1, &changed, "."));
             }));
}

// Parse plus conversion, the whole of what the goal compares.
void BM_Global_ParseAndConvert(benchmark::State &state) {
    WorkDir();
    const std::string &text = Global();
    int changed = 0;
    OverBare(state, text, TimeEach(state, [&] {
                 CAmGlobalConfig cfg;
                 if (cfg.FromXML(text.data(), text.size()) != 0)
                     abort();
                 vesk_event_free_global_config(convert_global_config(cfg, 1, &changed, "."));
             }));
}

// Both lists changed each time: written, synced, renamed.
void BM_Bulwark_WriteChanged(benchmark::State &state) {
    WorkDir();
    CAmGlobalConfig cfg[2];
    for (int v = 0; v < 2; ++v)
        if (cfg[v].FromXML(Global(v).data(), Global(v).size()) != 0) {
            fprintf(stderr, "variant %d does not parse\n", v);
            abort();
        }
    // Each write differs from the file before it, across the runs the
    // library makes too.
    unlink(VESK_BULWARK_CDF_FILE);
    unlink(VESK_BULWARK_UDF_FILE);
    int n = 0, changed = 0;
    for (auto _ : state) {
        changed = 0;
        const int rc = convert_bulwark_list_config(cfg[n++ & 1], ".", &changed);
        if (rc != 0 || changed == 0) {
            fprintf(stderr, "bulwark lists: rc %d changed %d\n", rc, changed);
            abort();
        }
    }
}

// The baseline: the same number of bytes (both lists) written to a
// temporary file, synced and renamed, with no compare.
void BM_Bulwark_PlainWriteRename(benchmark::State &state) {
    WorkDir();
    const size_t bytes = 2 * 4 + (size_t)kObjects * sizeof(vesk_bulwark_entry);
    const std::vector<char> data(bytes, 'x');
    for (auto _ : state) {
        int fd = open("plain.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || write(fd, data.data(), data.size()) != (ssize_t)data.size() ||
            fsync(fd) != 0 || close(fd) != 0 || rename("plain.tmp", "plain.dat") != 0)
            abort();
    }
}

void BM_Machine_BareParse(benchmark::State &state) {
    const std::string &text = Machine();
    OverBare(state, text, TimeEach(state, [&] {
                 tinyxml2::XMLDocument doc;
                 doc.Parse(text.data(), text.size());
                 benchmark::DoNotOptimize(doc.RootElement());
             }));
}

void BM_Machine_Parse(benchmark::State &state) {
    WorkDir();
    const std::string &text = Machine();
    OverBare(state, text, TimeEach(state, [&] {
                 CAmVmConfig vm;
                 if (vm.FromXML(text.data(), text.size()) != 0)
                     abort();
             }));
}

// The record and the normalised text of each real-time configuration, as
// the scan-cache calls need them.
void BM_Machine_ConvertNormalise(benchmark::State &state) {
    WorkDir();
    const std::string &text = Machine();
    CAmVmConfig vm;
    if (vm.FromXML(text.data(), text.size()) != 0)
        abort();
    OverBare(state, text, TimeEach(state, [&] {
                 vesk_vm_config *rec = convert_vm_config("vm-bench", vm, 1);
                 if (rec == nullptr)
                     abort();
                 vesk_event_free_vm_config(rec);
                 for (size_t i = 0; i < vm.m_assignments.Count(); ++i) {
                     const int ix =
                         get_idobject_index(vm.m_assignments.At(i).m_antiMalwareId, vm.m_amConfigs);
                     benchmark::DoNotOptimize(normalise_am_config(vm.m_amConfigs.At(ix)));
                 }
             }));
}

// Conversion, scan-cache calls and the two sends (no module subscribes here).
void BM_Machine_ParseAndPublish(benchmark::State &state) {
    WorkDir();
    const std::string &text = Machine();
    am_cmd_handler_stop.store(0);
    OverBare(state, text, TimeEach(state, [&] {
                 CAmVmConfig vm;
                 if (vm.FromXML(text.data(), text.size()) != 0 ||
                     am_set_vm_config("vm-bench", vm, 1) != 0)
                     abort();
             }));
}

// Parse of a machine against its number of scan configurations.
void BM_Machine_ParseBySize(benchmark::State &state) {
    const std::string text = MachineText((int)state.range(0), 1);
    const double bare = BareParseNs(text);
    const double ns = TimeEach(state, [&] {
        CAmVmConfig vm;
        if (vm.FromXML(text.data(), text.size()) != 0)
            abort();
    });
    state.counters["x_bare"] = ns / bare;
    state.counters["bytes"] = (double)text.size();
}

} // namespace

BENCHMARK(BM_Global_BareParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Global_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Global_Convert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Global_ParseAndConvert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Global_EncryptAndStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bulwark_WriteChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bulwark_PlainWriteRename)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Machine_BareParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Machine_Parse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Machine_ConvertNormalise)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Machine_ParseAndPublish)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Machine_ParseBySize)->Arg(1)->Arg(10)->Arg(25)->Arg(50)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
