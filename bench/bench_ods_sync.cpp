// Request 5's conversions at 10,000 paths, each beside its baseline: the
// request JSON into the record against a bare cJSON parse of the same text,
// and the report of 10,000 infected files against a bare cJSON parse and
// unformatted print of the same report text.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <cjson/cJSON.h>

#include "am_ods_sync.h"

namespace {

// Times the JSON conversion in both directions next to cJSON working on the same text. RequestText
// supplies both request runs, while the report runs share the one Fixture that F builds on first
// use. The report baselines first convert that fixture to text outside their loops, so only
// cJSON's own work is timed there. One baseline parses and prints, the other only prints, which
// shows how much of the cost is parsing.
constexpr int kPaths = 10000;

std::string PathOf(int i) {
    return "/var/lib/guests/0000-0000-0000/data/folder-" + std::to_string(i % 97) + "/file-" +
           std::to_string(i) + ".bin";
}

// Built on the first call and kept, so the loops that use it do not pay for putting it together.
const std::string &RequestText() {
    static const std::string text = [] {
        std::string t = R"({"batchID":"batch-0001","traceID":"trace-0001","action":3,)"
                        R"("scanLargeFile":1,"fileLists":[)";
        for (int i = 0; i < kPaths; ++i)
            t += (i ? ",\"" : "\"") + PathOf(i) + "\"";
        return t + "]}";
    }();
    return text;
}

// Both records are created by the member initialisers, before the constructor body fills them. A
// failed conversion aborts, since there is no benchmark state here to report it to.
struct Fixture {
    vesk_ods_sync_request *request = vesk_event_new_ods_sync_request();
    vesk_ods_sync_response *response = vesk_event_new_ods_sync_response();
    Fixture() {
        if (convert_ods_sync_request(request, RequestText().c_str()) != 0)
            abort();
        response->numOfFileScanned = kPaths;
        response->numOfFileInfected = kPaths;
        // tail points at the link to be filled next: first the list's head, then each new file's
        // next. Appending therefore needs no walk through the list and keeps the files in order.
        vesk_ods_sync_infected_file **tail = &response->infectedFiles;
        for (int i = 0; i < kPaths; ++i) {
            vesk_ods_sync_infected_file *f = vesk_event_new_ods_sync_infected_file();
            // The path is a temporary that dies with this statement, so the record needs a heap
            // copy.
            f->path = strdup(PathOf(i).c_str());
            f->virusName = strdup("Eicar_test_file");
            f->virusMajorType = 1;
            f->action = 2;
            f->quarantineID = strdup(("q-" + std::to_string(i)).c_str());
            f->errorCode = i % 3;
            *tail = f;
            tail = &f->next;
        }
    }
    ~Fixture() {
        vesk_event_free_ods_sync_request(request);
        vesk_event_free_ods_sync_response(response);
    }
};

// Constructed on the first call, which the benchmarks make before their loops, and destroyed at
// program exit.
Fixture &F() {
    static Fixture f;
    return f;
}

void BM_RequestToRecord(benchmark::State &state) {
    const std::string &text = RequestText();
    for (auto _ : state) {
        vesk_ods_sync_request *r = vesk_event_new_ods_sync_request();
        const int rc = convert_ods_sync_request(r, text.c_str());
        // Read before the record is freed, so the check below can leave the loop without leaking
        // it.
        const uint32_t files = r->nr_files;
        vesk_event_free_ods_sync_request(r);
        if (rc != 0 || files != kPaths) {
            state.SkipWithError("the request did not convert");
            break;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_RequestToRecord)->Unit(benchmark::kMillisecond);

void BM_BareParseOfTheRequest(benchmark::State &state) {
    const std::string &text = RequestText();
    for (auto _ : state) {
        cJSON *tree = cJSON_Parse(text.c_str());
        benchmark::DoNotOptimize(tree);
        cJSON_Delete(tree);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_BareParseOfTheRequest)->Unit(benchmark::kMillisecond);

void BM_ReportToJson(benchmark::State &state) {
    Fixture &f = F();
    // Throughput here counts output, whose length is known only after a conversion; the last pass
    // supplies it.
    size_t size = 0;
    for (auto _ : state) {
        std::string report = convert_ods_sync_report(0, f.request, f.response);
        size = report.size();
        benchmark::DoNotOptimize(report.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
}
BENCHMARK(BM_ReportToJson)->Unit(benchmark::kMillisecond);

void BM_BareParseAndPrintOfTheReport(benchmark::State &state) {
    Fixture &f = F();
    const std::string report = convert_ods_sync_report(0, f.request, f.response);
    for (auto _ : state) {
        cJSON *tree = cJSON_Parse(report.c_str());
        char *printed = cJSON_PrintUnformatted(tree);
        benchmark::DoNotOptimize(printed);
        // Returns the text through cJSON's own allocator, the one that produced it.
        cJSON_free(printed);
        cJSON_Delete(tree);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)report.size());
}
BENCHMARK(BM_BareParseAndPrintOfTheReport)->Unit(benchmark::kMillisecond);

void BM_BarePrintOfTheReport(benchmark::State &state) {
    Fixture &f = F();
    const std::string report = convert_ods_sync_report(0, f.request, f.response);
    // Parsed once outside the loop, leaving only the printing in the time.
    cJSON *tree = cJSON_Parse(report.c_str());
    for (auto _ : state) {
        char *printed = cJSON_PrintUnformatted(tree);
        benchmark::DoNotOptimize(printed);
        cJSON_free(printed);
    }
    cJSON_Delete(tree);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)report.size());
}
BENCHMARK(BM_BarePrintOfTheReport)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
