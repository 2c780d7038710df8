// Parse + print of an AmGlobalConfig with 10,000 suspicious objects through
// the object model, against tinyxml2 alone on the same text; and a root
// element with N attributes, which the model refuses before tinyxml2, whose
// parse is quadratic in them, sees it.
#include <benchmark/benchmark.h>
#include <tinyxml2.h>

#include <string>

#include <wx/log.h>

#include "global_config.h"
#include "model_roots.h"

namespace {

// Two pairs of runs set the object model beside tinyxml2. LargeGlobalConfig builds one
// configuration through the model, prints it once and keeps the text, which both parse-and-print
// runs then read. ManyAttributes makes a root element with a chosen number of attributes, which
// the model has to reject and tinyxml2 parses. Throughput is reported in bytes of input text.
constexpr int kObjects = 10000;

const std::string &LargeGlobalConfig() {
    // Built once, on the first call, which the benchmarks make before their loops so that it is
    // not timed.
    static const std::string text = [] {
        KvaPluginAm::CAmGlobalConfig g;
        KvaPluginAm::MarkAllPresent(g);
        g.SetDatabaseKey(L"$crypto$01a712b483590feb899238908025650fe170a5878597dcdb028931fdb9cd");
        for (int i = 0; i < kObjects; ++i) {
            auto *so = new KvaPluginAm::CAmSuspiciousObject;
            g.m_suspiciousObjects.Append(so);
            so->m_id = i + 1;
            so->m_name = wxString::Format("suspicious-object-%d", i);
            // The angle brackets and the ampersand need escaping in XML, so printing and parsing
            // both have entities to handle.
            so->m_ruleName = wxString::Format("rule <%d> & more", i % 97);
            // The unsigned product wraps modulo 2^32 and spreads the values: i = 2 gives 3c6ef362.
            so->m_filterCRC = wxString::Format("%08x", i * 2654435761u);
            // Five groups of eight hex digits make 40 characters, the length of a SHA-1 in hex.
            so->m_sha1 = wxString::Format("%08x%08x%08x%08x%08x", i, i * 3, i * 5, i * 7, i * 11);
            so->m_detectedAction = i % 5 + 1;
            so->m_sourceType = i % 3;
            so->m_expireTime = 1893456000000LL + i;
            KvaPluginAm::MarkAllPresent(*so);
        }
        std::string s;
        g.PrintTo(s, 0, false);
        return s;
    }();
    return text;
}

void BM_ObjectModelParsePrint(benchmark::State &state) {
    const std::string &text = LargeGlobalConfig();
    for (auto _ : state) {
        // A new object per pass means nothing is left from the previous parse; its construction
        // and destruction are timed too.
        KvaPluginAm::CAmGlobalConfig g;
        if (g.FromXML(text.data(), text.size()) != 0) {
            state.SkipWithError("parse failed");
            break;
        }
        std::string out;
        g.PrintTo(out, 0, false);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ObjectModelParsePrint)->Unit(benchmark::kMillisecond);

void BM_Tinyxml2ParsePrint(benchmark::State &state) {
    const std::string &text = LargeGlobalConfig();
    for (auto _ : state) {
        tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
        if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
            state.SkipWithError("parse failed");
            break;
        }
        // The second argument selects compact output, without added line breaks or indentation.
        tinyxml2::XMLPrinter printer(nullptr, true);
        doc.Print(&printer);
        benchmark::DoNotOptimize(printer.CStr());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Tinyxml2ParsePrint)->Unit(benchmark::kMillisecond);

// Every attribute name is distinct: n = 2 gives a0 and a1.
std::string ManyAttributes(int64_t n) {
    std::string s = "<AmGlobalConfig";
    for (int64_t i = 0; i < n; ++i)
        s += " a" + std::to_string(i) + "=\"1\"";
    return s + "/>";
}

void BM_ObjectModelRefusesManyAttributes(benchmark::State &state) {
    const std::string text = ManyAttributes(state.range(0));
    // Silences wxWidgets logging while it lives, so refusals do not spend time on messages.
    wxLogNull quiet;
    for (auto _ : state) {
        KvaPluginAm::CAmGlobalConfig g;
        // Zero means the text was accepted, in which case the time would not be that of a refusal.
        if (g.FromXML(text.data(), text.size()) == 0) {
            state.SkipWithError("accepted");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ObjectModelRefusesManyAttributes)
    ->Arg(1000)
    ->Arg(16000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

void BM_Tinyxml2ManyAttributes(benchmark::State &state) {
    const std::string text = ManyAttributes(state.range(0));
    for (auto _ : state) {
        tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
        benchmark::DoNotOptimize(doc.Parse(text.data(), text.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
// Stops at 16000, because with quadratic growth that already costs about 256 times as much as
// 1000.
BENCHMARK(BM_Tinyxml2ManyAttributes)->Arg(1000)->Arg(16000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
