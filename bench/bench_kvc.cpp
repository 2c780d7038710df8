// The rule compiler on a generated document (connection types with lexer
// types and code, payload filters with rules and code): the whole compile,
// final assembly and its pattern automata included, beside a bare expat SAX
// pass over the same bytes, the cost of the XML alone.
#include <benchmark/benchmark.h>

#include <expat.h>
#include <openssl/bio.h>

#include <cstring>
#include <string>

#include "cfg_assemble.h"
#include "kvc.h"

namespace {

// The document is text built up in order: 200 connection types, then filters that point back at
// them by number until the text passes 1 MiB. Names carry the loop number, so each type's sub,
// event, variable and message name is distinct, and the calls and references inside it resolve to
// its own entries.
std::string make_document() {
    std::string d = "<fset>\n<SystemSetting name=\"agentPort\" value=\"4118\"/>\n";
    for (int t = 1; t <= 200; t++) {
        std::string n = std::to_string(t);
        // The port range is t % 7 ports wide beyond its start, so widths vary and neighbours
        // overlap: t = 5 gives 1005-1010, t = 6 gives 1006-1012, and t = 7 gives the single port
        // 1007-1007.
        d += "<conType ctype=\"" + n + "\" tcp=\"1\" port=\"" + std::to_string(1000 + t) + "-" +
             std::to_string(1000 + t + t % 7) + "\" name=\"app" + n + "\">\n";
        d += "  <var name=\"app" + n + ":state\" scope=\"connection\"/>\n";
        d += "  <event name=\"ev" + n + "\"/>\n";
        d += "  <sub name=\"s" + n + "\">\n    load r1 " + n + "\n    add r1 2\n  </sub>\n";
        d += "  <type name=\"app" + n +
             ":msg\">\n    <be/>\n    <int2 min=\"1\" max=\"900\"/>\n"
             "    <string pat=\"HDR" +
             n +
             "\" nocase=\"1\"/>\n    <regex pat=\"a+b*c\"/>\n"
             "    <munch pat=\"^\\r\\n\"/>\n    <try><while><peek/><do/><dstring reg=\"r1\"/>"
             "<break/></while><catch/><t/></try>\n"
             "    <if><bytescan byte=\"10\"/><then/><hex/><else/><dec/></if>\n"
             "    <exec>\n      loadvar r2 app" +
             n +
             ":state\n      add r2 1\n"
             "      storevar r2 app" +
             n + ":state\n    </exec>\n  </type>\n";
        d += "  <fwd>\n    call s" + n + "\n    lex app" + n + ":msg\n  </fwd>\n</conType>\n";
    }
    int f = 0;
    // The size is tested before a filter is added, so the last filter is written whole and the
    // document ends a little above 1 MiB.
    while (d.size() < (1u << 20)) {
        // The counter moves before the type is derived, so filter 1 gets type 2, filter 199 type
        // 200 and filter 200 type 1. The result stays within 1 to 200, the types declared above.
        std::string n = std::to_string(++f), t = std::to_string(1 + f % 200);
        d += "<filter name=\"flt" + n + "\" ctype=\"" + t + "\" id=\"" + n + "\">\n";
        d += "  <var name=\"hits\" scope=\"filter\"/>\n";
        d += "  <rule pat=\"GET /x" + n +
             "|0d 0a|\" dist=\"0,40\">\n    loadvar r1 hits\n"
             "    add r1 1\n    storevar r1 hits\n    <if>\n      gt r1 5\n      <then/>\n"
             "      log \"too many " +
             n + "\"\n    </if>\n  </rule>\n";
        d += "  <uri pat=\"/admin" + n + "\" case=\"1\">\n    drop \"admin\"\n  </uri>\n";
        // Type t declares event "ev" + t, so the rule names an event of the same type the filter
        // is bound to.
        d += "  <rule event=\"ev" + t + "\">\n    load r3 1; add r3 2\n  </rule>\n";
        d += "</filter>\n";
    }
    d += "</fset>\n";
    return d;
}

const std::string &document() {
    // Built on the first call and then shared, so both benchmarks read identical bytes; each calls
    // this ahead of its timed loop.
    static const std::string doc = make_document();
    return doc;
}

void BM_Compile(benchmark::State &state) {
    kvc_stdout = 0;
    const std::string &doc = document();
    // One parser state serves all iterations; kvx_reader_reset at the end of each pass readies it
    // for the next.
    kvx_pinfo *P = new kvx_pinfo;
    P->keep_going = true;
    for (auto _ : state) {
        // A memory BIO reads the string in place and is used up by reading, so each pass needs a
        // new one.
        BIO *b = BIO_new_mem_buf(doc.data(), (int)doc.size());
        kvx_topcfg top;
        memset(&top, 0, sizeof top);
        int rc = kvx_compile(P, "/nonexistent", b, &top);
        if (rc != 0 || P->nerrors != 0)
            state.SkipWithError("the generated document has errors");
        kvx_reader_reset(P, nullptr);
        kvx_config_free(&top);
        BIO_free(b);
    }
    delete P;
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}
BENCHMARK(BM_Compile)->Unit(benchmark::kMillisecond);

// Baseline: expat with empty start, end and text handlers, fed the same
// lines the reader takes from its stream.
void XMLCALL on_start(void *, const XML_Char *, const XML_Char **) {}
void XMLCALL on_end(void *, const XML_Char *) {}
void XMLCALL on_text(void *, const XML_Char *, int) {}

void BM_BareExpat(benchmark::State &state) {
    const std::string &doc = document();
    for (auto _ : state) {
        XML_Parser p = XML_ParserCreate(nullptr);
        XML_SetElementHandler(p, on_start, on_end);
        XML_SetCharacterDataHandler(p, on_text);
        size_t pos = 0;
        while (pos < doc.size()) {
            size_t nl = doc.find('\n', pos);
            // A piece runs through its newline but holds at most 1023 bytes: "<fset>\n" at
            // position 0 gives end = 7, and a longer line would be split over several calls.
            size_t end = nl == std::string::npos ? doc.size() : std::min(nl + 1, pos + 1023);
            XML_Parse(p, doc.data() + pos, (int)(end - pos), 0);
            pos = end;
        }
        // The empty call with the final flag set tells expat that the input is complete.
        XML_Parse(p, "", 0, 1);
        XML_ParserFree(p);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}
BENCHMARK(BM_BareExpat)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
