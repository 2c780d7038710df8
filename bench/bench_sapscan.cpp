// The content analyser beside its baselines. Level-5 logging is off, so
// the log macro builds no arguments. One iteration is one pass over 1 MiB
// (or the HTML corpus): bytes per second are comparable across a pair.
// The markup scanner runs beside libxml2's push HTML parser over the same
// bytes, in the same 4032-byte chunks, tokenizing only (no tree).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <glib.h>
#include <iconv.h>
#include <libxml/HTMLparser.h>
#include <openssl/evp.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bt_codec.h"
#include "bt_match.h"
#include "bt_text.h"
#include "sapscan.h"
#include "sapscan_tables.h"
#include "scan_ctx.h"
#include "scanners.h"
#include "vesk_log.h"

// Allocation count of the process (the benchmarks build without
// sanitizers, so glibc's allocator can be wrapped here).
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
// Counts allocation calls, not bytes, for the whole process. It is constant-initialised, so an
// allocation made during static initialisation already finds a valid counter. The benchmarks read
// it before and after the measured call and use the difference, and relaxed order is enough for a
// plain count.
static std::atomic<long> g_allocs{0};
// Replaces the allocator's entry point for the program, so operator new and the libraries are
// counted too. The block still comes from glibc's own allocator, which is why free needs no
// wrapper.
extern "C" void *malloc(size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t a, size_t b) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
// One call adds one to the count, whether the block grows in place or moves.
extern "C" void *realloc(void *p, size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

namespace {

const size_t kMiB = 1 << 20;

// The constructor of the global below does the set-up during static initialisation, because
// BENCHMARK_MAIN supplies main and leaves no other place before the first benchmark body runs.
struct Tables {
    Tables() {
        vesk_log_mask = 15;
        sapscan_scan_init();
    }
};
Tables g_tables;

// Cycles through eight words, 40 bytes a round, until n is reached, then cuts to exactly n. The
// result holds no '<' and no NUL, and the benchmarks below depend on both. For kMiB * 3 / 4 =
// 786432 bytes that is 19660 full rounds and 32 bytes more, so the text ends in the "l" of "lazy".
std::string Text(size_t n) {
    std::string s;
    const char *words[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "lazy ", "dog\n"};
    for (size_t i = 0; s.size() < n; i++)
        s += words[i % 8];
    s.resize(n);
    return s;
}

// The running number makes each line different. Each whole line carries two event attributes,
// onclick and onmouseover. The final cut may fall inside a tag.
std::string Html(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; i++)
        s += "<div class=\"c" + std::to_string(i) + "\" onclick=\"f()\" style=\"x\">text " +
             std::to_string(i) + " <a href=\"/p\" onmouseover=\"g()\">link</a></div>\n";
    s.resize(n);
    return s;
}

// Class search for '<' over text that has none: the worst case of a scan.
void BM_CharsFind(benchmark::State &st) {
    std::string t = Text(kMiB);
    for (auto _ : st)
        benchmark::DoNotOptimize(bt_chars_find(bt_chars_html_chars, 0x100,
                                               reinterpret_cast<const uint8_t *>(t.data()),
                                               (uint32_t)t.size(), 0));
    st.SetBytesProcessed(st.iterations() * t.size());
}
// The baseline for the class search: '<' never occurs in Text, so memchr also has to walk the full
// 1 MiB on each pass.
void BM_Memchr(benchmark::State &st) {
    std::string t = Text(kMiB);
    for (auto _ : st)
        benchmark::DoNotOptimize(memchr(t.data(), '<', t.size()));
    st.SetBytesProcessed(st.iterations() * t.size());
}
// A run of non-blanks up to the first blank, over the whole text.
void BM_CharsSkip(benchmark::State &st) {
    std::string t = Text(kMiB);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(t.data());
    for (auto _ : st) {
        uint32_t i = 0, n = (uint32_t)t.size();
        // Both calls return a distance from p + i, so i adds them up. On "the quick " the find
        // moves i by 3 and the skip by 1, and the next round starts at 4.
        while (i < n) {
            i += bt_chars_find(bt_chars_html_chars, 0x002, p + i, n - i, 0);
            i += bt_chars_skip(bt_chars_html_chars, 0x002, p + i, n - i, 0);
        }
        benchmark::DoNotOptimize(i);
    }
    st.SetBytesProcessed(st.iterations() * t.size());
}
void BM_Strcspn(benchmark::State &st) {
    std::string t = Text(kMiB);
    for (auto _ : st) {
        size_t i = 0;
        // Relies on the text holding no NUL: both calls would stop at an embedded one without
        // moving i, and the loop would not end. At the end of the text the terminator of c_str
        // stops them.
        while (i < t.size()) {
            i += strcspn(t.c_str() + i, " \t\r\n\f");
            i += strspn(t.c_str() + i, " \t\r\n\f");
        }
        benchmark::DoNotOptimize(i);
    }
    st.SetBytesProcessed(st.iterations() * t.size());
}
BENCHMARK(BM_CharsFind);
BENCHMARK(BM_Memchr);
BENCHMARK(BM_CharsSkip);
BENCHMARK(BM_Strcspn);

// The 130 event names at every position of an HTML corpus.
void BM_EventSet(benchmark::State &st) {
    // A quarter of the usual size, since the whole set of names is tried at each byte position.
    std::string h = Html(256 * 1024);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(h.data());
    for (auto _ : st) {
        int hits = 0;
        for (size_t i = 0; i < h.size(); i++) {
            // Cleared for each position, so that a match from an earlier one cannot be counted
            // again.
            const bt_str *m = nullptr;
            if (bt_gstrs_match(&bt_gstrs_html_event_tags[0], p + i, (uint32_t)(h.size() - i), 1,
                               &m) == 0 &&
                m)
                hits++;
        }
        benchmark::DoNotOptimize(hits);
    }
    st.SetBytesProcessed(st.iterations() * h.size());
}
void BM_EventStrncasecmp(benchmark::State &st) {
    std::string h = Html(256 * 1024);
    for (auto _ : st) {
        int hits = 0;
        for (size_t i = 0; i < h.size(); i++)
            for (const bt_tag &t : utf8_html_event_tags)
                if (h.size() - i >= t.length && strncasecmp(h.c_str() + i, t.text, t.length) == 0) {
                    // The first name that fits ends the inner loop, so a position counts once even
                    // where one name is the beginning of another.
                    hits++;
                    break;
                }
        benchmark::DoNotOptimize(hits);
    }
    st.SetBytesProcessed(st.iterations() * h.size());
}
BENCHMARK(BM_EventSet);
BENCHMARK(BM_EventStrncasecmp);

// Base64 turns 3 bytes into 4 characters, so 786432 raw bytes give 1048576 characters, again 1
// MiB. The raw size is a multiple of 3, hence no padding is needed. room goes in as the capacity
// of out and comes back as the length written.
std::string Base64Input() {
    std::string raw = Text(kMiB / 4 * 3);
    std::vector<uint8_t> out(kMiB + 16);
    uint32_t room = (uint32_t)out.size();
    bt_base64_encode(reinterpret_cast<const uint8_t *>(raw.data()), (uint32_t)raw.size(),
                     out.data(), &room, 0);
    return std::string(reinterpret_cast<char *>(out.data()), room);
}

void BM_Base64Decode(benchmark::State &st) {
    std::string in = Base64Input();
    std::vector<uint8_t> out(in.size());
    for (auto _ : st) {
        // Set again on each pass, because the decoder takes it by address as the capacity. A
        // buffer as large as the input is enough, since decoding base64 shrinks it.
        uint32_t room = (uint32_t)out.size();
        bt_base64_decode(reinterpret_cast<const uint8_t *>(in.data()), (uint32_t)in.size(),
                         out.data(), &room, 0, 1);
        benchmark::DoNotOptimize(room);
    }
    st.SetBytesProcessed(st.iterations() * in.size());
}
void BM_OpenSslDecodeUpdate(benchmark::State &st) {
    std::string in = Base64Input();
    std::vector<uint8_t> out(in.size());
    EVP_ENCODE_CTX *ctx = EVP_ENCODE_CTX_new();
    for (auto _ : st) {
        int n = 0, m = 0;
        // Clears what the previous pass left in the context, so one context, allocated outside the
        // timed loop, serves all passes.
        EVP_DecodeInit(ctx);
        EVP_DecodeUpdate(ctx, out.data(), &n, reinterpret_cast<const uint8_t *>(in.data()),
                         (int)in.size());
        // Finishes the decoding and writes behind the n bytes that the update has already
        // produced, so the output length is n + m.
        EVP_DecodeFinal(ctx, out.data() + n, &m);
        benchmark::DoNotOptimize(n + m);
    }
    EVP_ENCODE_CTX_free(ctx);
    st.SetBytesProcessed(st.iterations() * in.size());
}
BENCHMARK(BM_Base64Decode);
BENCHMARK(BM_OpenSslDecodeUpdate);

// Mixes direct characters with shifted base64 runs. A unit is 53 bytes, so the cut at 1 MiB leaves
// 24 bytes of the last copy, "Hi Mom -+Jjo--! A+ImIDkQ", and the input ends inside a shifted run.
std::string Utf7Input() {
    std::string s;
    while (s.size() < kMiB)
        s += "Hi Mom -+Jjo--! A+ImIDkQ. +ZeVnLIqe- plain text here ";
    s.resize(kMiB);
    return s;
}

void BM_Utf7Decode(benchmark::State &st) {
    std::string in = Utf7Input();
    std::vector<uint8_t> out(3 * in.size());
    for (auto _ : st) {
        // The decoder's state is passed by address, so it starts from 1 on each pass; otherwise
        // the open run at the end of the input could carry over into the next pass.
        uint32_t room = (uint32_t)out.size(), state = 1;
        bt_utf7_decode(reinterpret_cast<const uint8_t *>(in.data()), (uint32_t)in.size(),
                       out.data(), &room, 0, &state);
        benchmark::DoNotOptimize(room);
    }
    st.SetBytesProcessed(st.iterations() * in.size());
}
void BM_IconvUtf7(benchmark::State &st) {
    std::string in = Utf7Input();
    std::vector<char> out(3 * in.size());
    iconv_t cd = iconv_open("UTF-8", "UTF-7");
    // The descriptor was never opened here, so the early return has nothing to close.
    if (cd == (iconv_t)-1) {
        st.SkipWithError("iconv has no UTF-7");
        return;
    }
    for (auto _ : st) {
        // A call without buffers puts the descriptor back into its initial shift state. It is
        // needed because the input ends inside a shifted run, which would otherwise still be open
        // when the next pass begins.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // iconv advances both pointers and lowers both counts, so each pass needs fresh copies of
        // all four.
        char *ip = in.data(), *op = out.data();
        size_t il = in.size(), ol = out.size();
        iconv(cd, &ip, &il, &op, &ol);
        benchmark::DoNotOptimize(ol);
    }
    iconv_close(cd);
    st.SetBytesProcessed(st.iterations() * in.size());
}
BENCHMARK(BM_Utf7Decode);
BENCHMARK(BM_IconvUtf7);

// A unit is 47 bytes, so the cut at kMiB - 2 leaves "/pat" of the last copy and no escape is
// split. Keep it so when changing the unit or the size: g_uri_unescape_segment returns NULL for a
// malformed escape instead of decoding the text.
std::string UrlInput() {
    std::string s;
    while (s.size() < kMiB)
        s += "/path/to%20some%2Fthing?q=a%26b&x=%3Cscript%3E ";
    s.resize(kMiB - 2);
    return s;
}

void BM_UrlDecode(benchmark::State &st) {
    std::string in = UrlInput();
    std::vector<uint8_t> out(3 * in.size());
    for (auto _ : st) {
        uint32_t room = (uint32_t)out.size();
        bt_url_decode(reinterpret_cast<const uint8_t *>(in.data()), (uint32_t)in.size(), out.data(),
                      &room, 0, 1);
        benchmark::DoNotOptimize(room);
    }
    st.SetBytesProcessed(st.iterations() * in.size());
}
void BM_GUriUnescapeSegment(benchmark::State &st) {
    std::string in = UrlInput();
    for (auto _ : st) {
        // Returns a newly allocated string, so the time of this baseline includes one allocation
        // and one free per pass, while the decoder above writes into a buffer that is reused.
        char *o = g_uri_unescape_segment(in.data(), in.data() + in.size(), nullptr);
        benchmark::DoNotOptimize(o);
        g_free(o);
    }
    st.SetBytesProcessed(st.iterations() * in.size());
}
BENCHMARK(BM_UrlDecode);
BENCHMARK(BM_GUriUnescapeSegment);

// The unit holds named, hexadecimal and decimal references. The input is not cut, so it is
// slightly longer than 1 MiB and no reference is split; the throughput uses its real size.
void BM_HtmlDecode(benchmark::State &st) {
    std::string in;
    while (in.size() < kMiB)
        in += "a&lt;b&#x3C;c&amp;d&quot;&#106; plain ";
    std::vector<uint8_t> out(3 * in.size());
    for (auto _ : st) {
        uint32_t room = (uint32_t)out.size();
        bt_html_decode(reinterpret_cast<const uint8_t *>(in.data()), (uint32_t)in.size(),
                       out.data(), &room, 0, 1);
        benchmark::DoNotOptimize(room);
    }
    st.SetBytesProcessed(st.iterations() * in.size());
}
BENCHMARK(BM_HtmlDecode);

// A plug-in over memory that counts its reads.
struct MemFile {
    std::string data;
    uint64_t pos = 0;
    long reads = 0;
    // Its context points back at this object, so a copied or moved MemFile still refers to the old
    // one until the pointer is set again.
    vesk_ioplugin rec{};
    // Takes the offset as absolute from the start and ignores the last argument.
    static int Seek(void *c, int64_t off, uint32_t *p, int) {
        auto *m = static_cast<MemFile *>(c);
        m->pos = (uint64_t)off;
        *p = (uint32_t)off;
        return 0;
    }
    // Gives at most what is left after pos. The end of the data is shown by a count of 0 and not
    // by the return value, which is 0 there too; that last empty read is counted as well.
    static int Read(void *c, void *buf, uint32_t n, uint32_t *got) {
        auto *m = static_cast<MemFile *>(c);
        m->reads++;
        size_t k = std::min<uint64_t>(n, m->data.size() - m->pos);
        memcpy(buf, m->data.data() + m->pos, k);
        m->pos += k;
        *got = (uint32_t)k;
        return 0;
    }
    explicit MemFile(std::string d) : data(std::move(d)) {
        rec.context = this;
        rec.cf_Seek = Seek;
        rec.cf_Read = Read;
    }
};

// Looks at no byte and reports the whole chunk as consumed, so that BM_ScanFile measures the
// reading and buffering of scan_file rather than a scanner.
int32_t pass_through(scan_ctx *, const uint8_t *, const uint8_t *cur, uint32_t len,
                     const uint8_t **out, uint32_t) {
    *out = cur + len;
    return 0;
}

void BM_ScanFile(benchmark::State &st) {
    MemFile f(Html(4 * kMiB));
    long reads = 0, allocs = 0;
    for (auto _ : st) {
        // The file object outlives the pass, so its counter is cleared here and added to the total
        // after the scan.
        f.reads = 0;
        long a0 = g_allocs.load();
        benchmark::DoNotOptimize(scan_file(&f.rec, "f", 0, 0, pass_through));
        allocs += g_allocs.load() - a0;
        reads += f.reads;
    }
    // Total data in MiB over all passes: 10 passes over 4 MiB give 40, and the counters are
    // divided by that, so they do not depend on the number of iterations.
    double mib = (double)st.iterations() * f.data.size() / kMiB;
    st.counters["allocs_per_MiB"] = allocs / mib;
    st.counters["reads_per_MiB"] = reads / mib;
    st.SetBytesProcessed(st.iterations() * f.data.size());
}
void BM_PlainReadLoop(benchmark::State &st) {
    MemFile f(Html(4 * kMiB));
    std::vector<uint8_t> buf(4032);
    long reads = 0;
    for (auto _ : st) {
        uint32_t p, got;
        f.reads = 0;
        // The previous pass left the position at the end, and without this seek the first read
        // would return nothing. One pass over 4 MiB takes 1040 full reads, one of 1024 bytes and
        // one empty, 1042 in all, or 260.5 per MiB.
        f.rec.cf_Seek(&f, 0, &p, 0);
        while (f.rec.cf_Read(&f, buf.data(), (uint32_t)buf.size(), &got) == 0 && got)
            benchmark::DoNotOptimize(buf[0]);
        reads += f.reads;
    }
    st.counters["reads_per_MiB"] = reads / ((double)st.iterations() * f.data.size() / kMiB);
    st.SetBytesProcessed(st.iterations() * f.data.size());
}
BENCHMARK(BM_ScanFile);
BENCHMARK(BM_PlainReadLoop);

// The markup scanner through the text entry point, and libxml2's push
// HTML parser over the same bytes. Each input is about 1 MiB and holds no
// active content, so that the whole of it is read.
std::string Repeat(const std::string &unit, size_t n = kMiB) {
    std::string s;
    while (s.size() < n)
        s += unit;
    return s;
}

// The fixture pages of the tests that hold no active content, each
// scanned as a file of its own.
std::vector<std::string> Pages(uint32_t mode) {
    std::vector<std::string> out;
    for (const char *name : {"plain.html", "article.xhtml", "noscript.html", "comment.html",
                             "drawing.svg", "plain.xsl"}) {
        std::ifstream in(std::string(SAPSCAN_HTML_CORPUS) + "/" + name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string page = ss.str();
        // Widens each byte to a little-endian 16-bit unit by adding a zero byte: '<' becomes 3C
        // 00. The page doubles in size.
        if (mode == 1) {
            std::string le;
            for (char c : page) {
                le += c;
                le += '\0';
            }
            page = le;
        }
        out.push_back(page);
    }
    return out;
}

void BM_ScanTextPages(benchmark::State &st) {
    const uint32_t mode = (uint32_t)st.range(0);
    std::vector<MemFile> files;
    size_t bytes = 0;
    for (std::string &p : Pages(mode)) {
        bytes += p.size();
        files.emplace_back(std::move(p));
    }
    // MemFile points at itself: fix the records once the vector has settled.
    for (MemFile &f : files)
        f.rec.context = &f;
    st.SetLabel(mode ? "pages_utf16le" : "pages");
    long reads = 0, allocs = 0, peak = 0;
    for (auto _ : st) {
        for (MemFile &f : files) {
            f.reads = 0;
            // Reset before each page, so peak_contexts is the highest value reached by one page
            // and not a sum over the pages.
            scan_ctx_peak_reset();
            long a0 = g_allocs.load();
            if (sapscan_scan_text(&f.rec, "f", 0, mode) != 0)
                st.SkipWithError("a page holds a finding");
            allocs += g_allocs.load() - a0;
            reads += f.reads;
            peak = std::max(peak, scan_ctx_peak_count());
        }
    }
    // bytes is the size after widening, so in the UTF-16 case the figures per MiB refer to the
    // doubled pages.
    double mib = (double)st.iterations() * bytes / kMiB;
    st.counters["peak_contexts"] = (double)peak;
    st.counters["allocs_per_MiB"] = allocs / mib;
    st.counters["reads_per_MiB"] = reads / mib;
    st.SetBytesProcessed(st.iterations() * bytes);
}

// One document through libxml2's push parser in 4032-byte chunks.
void Libxml2Parse(const std::string &d, uint32_t mode) {
    htmlSAXHandler sax;
    // With all callbacks null the parser only tokenizes and has no handler that would build a
    // tree.
    memset(&sax, 0, sizeof sax);
    htmlParserCtxtPtr ctx =
        htmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr,
                                 mode == 1 ? XML_CHAR_ENCODING_UTF16LE : XML_CHAR_ENCODING_8859_1);
    htmlCtxtUseOptions(ctx, HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    for (size_t off = 0; off < d.size(); off += 4032) {
        size_t n = std::min<size_t>(4032, d.size() - off);
        htmlParseChunk(ctx, d.data() + off, (int)n, 0);
    }
    // The call with the terminate flag set makes the parser finish the document; the chunks before
    // it are all passed as incomplete.
    htmlParseChunk(ctx, nullptr, 0, 1);
    htmlFreeParserCtxt(ctx);
}

void BM_Libxml2PushHtmlPages(benchmark::State &st) {
    const uint32_t mode = (uint32_t)st.range(0);
    std::vector<std::string> pages = Pages(mode);
    size_t bytes = 0;
    for (const std::string &p : pages)
        bytes += p.size();
    st.SetLabel(mode ? "pages_utf16le" : "pages");
    long allocs = 0;
    for (auto _ : st) {
        // The difference includes creating and freeing a parser context for each page, since
        // Libxml2Parse makes a new one for each document.
        long a0 = g_allocs.load();
        for (const std::string &p : pages)
            Libxml2Parse(p, mode);
        allocs += g_allocs.load() - a0;
    }
    st.counters["allocs_per_MiB"] = allocs / ((double)st.iterations() * bytes / kMiB);
    st.SetBytesProcessed(st.iterations() * bytes);
}
BENCHMARK(BM_ScanTextPages)->Arg(0)->Arg(1);
BENCHMARK(BM_Libxml2PushHtmlPages)->Arg(0)->Arg(1);

// make is a plain function pointer, so the lambdas in the table must not capture anything. The
// text is built only when MarkupBytes first asks for it.
struct MarkupInput {
    const char *name;
    std::string (*make)();
    uint32_t mode;
};

// The position in this table is the benchmark argument. An entry must hold nothing that the
// scanner reports, or BM_ScanText ends in an error. The nul_vt text needs its explicit length of
// 20, because the literal contains NUL bytes at which a plain conversion would stop.
const MarkupInput kMarkup[] = {
    {"ascii_text", [] { return Text(kMiB); }, 0},
    {"entity_values",
     [] {
         // The 2000 is a size in bytes: 53 copies of the 38-byte unit make an attribute value of
         // 2014 bytes, and the outer Repeat fills 1 MiB with such frames.
         return Repeat("<iframe srcdoc=\"" +
                       Repeat("a&lt;b&#x3C;c&amp;d&quot;&#106; plain ", 2000) + "\"></iframe>\n");
     },
     0},
    {"dense_tags", [] { return Repeat("<a b=c>"); }, 0},
    {"cond_comments", [] { return Repeat("<!--[if IE]><p>x</p><![endif]-->"); }, 0},
    {"nul_vt", [] { return Repeat(std::string("<p\v a\0=b\v c=\"d\0e\">x\0", 20)); }, 0},
    {"nested_values",
     [] {
         // Each level of nesting needs one more decoding: &amp;quot; becomes &quot; in the outer
         // value and a real quote in the inner one, where it delimits the data URL.
         return Repeat("<iframe srcdoc=\"<iframe srcdoc=&quot;<a href=&amp;quot;data:text/html,"
                       "<b>x</b>&amp;quot;>y</a>&quot;></iframe>\"></iframe>\n");
     },
     0},
};
// Derived from the table, so a new entry is registered for both benchmarks without further change.
constexpr int kMarkupCount = sizeof kMarkup / sizeof kMarkup[0];

// Builds each input once and keeps it, so the scanner and libxml2 get identical bytes. An empty
// string marks an input not yet made. The reference stays valid because the array is static.
const std::string &MarkupBytes(int i) {
    static std::string made[kMarkupCount];
    if (made[i].empty())
        made[i] = kMarkup[i].make();
    return made[i];
}

void BM_ScanText(benchmark::State &st) {
    const MarkupInput &in = kMarkup[st.range(0)];
    MemFile f(MarkupBytes((int)st.range(0)));
    st.SetLabel(in.name);
    long reads = 0, allocs = 0, peak = 0;
    int found = 0;
    for (auto _ : st) {
        f.reads = 0;
        scan_ctx_peak_reset();
        long a0 = g_allocs.load();
        // Only the last result is kept, which is enough because each pass scans the same bytes.
        found = sapscan_scan_text(&f.rec, "f", 0, in.mode);
        allocs += g_allocs.load() - a0;
        reads += f.reads;
        peak = std::max(peak, scan_ctx_peak_count());
    }
    if (found != 0)
        st.SkipWithError("the input holds a finding: not all of it was read");
    double mib = (double)st.iterations() * f.data.size() / kMiB;
    st.counters["peak_contexts"] = (double)peak;
    st.counters["allocs_per_MiB"] = allocs / mib;
    st.counters["reads_per_MiB"] = reads / mib;
    st.SetBytesProcessed(st.iterations() * f.data.size());
}

void BM_Libxml2PushHtml(benchmark::State &st) {
    const MarkupInput &in = kMarkup[st.range(0)];
    const std::string &d = MarkupBytes((int)st.range(0));
    st.SetLabel(in.name);
    long allocs = 0;
    for (auto _ : st) {
        long a0 = g_allocs.load();
        Libxml2Parse(d, in.mode);
        allocs += g_allocs.load() - a0;
    }
    st.counters["allocs_per_MiB"] = allocs / ((double)st.iterations() * d.size() / kMiB);
    st.SetBytesProcessed(st.iterations() * d.size());
}
BENCHMARK(BM_ScanText)->DenseRange(0, kMarkupCount - 1);
BENCHMARK(BM_Libxml2PushHtml)->DenseRange(0, kMarkupCount - 1);

// The worst case of the binary scanners: every byte starts the signature
// (100 MiB of 'P' for the ZIP header in a GIF, of '/' for a PDF script
// name), beside memmem looking for the same signature in the same bytes.
const size_t kWorst = 100 * kMiB;
// The first call builds both strings, 200 MiB that stay allocated until the process ends. Any
// character other than 'P' selects the slashes.
const std::string &Filled(char c) {
    static std::string p(kWorst, 'P'), slash(kWorst, '/');
    return c == 'P' ? p : slash;
}

// MemFile takes its own copy of the 100 MiB, made before the timed loop starts.
void BM_ScanGifarAllP(benchmark::State &st) {
    MemFile f(Filled('P'));
    for (auto _ : st)
        benchmark::DoNotOptimize(sapscan_scan_gifar(&f.rec, "f", 0, 0));
    st.SetBytesProcessed(st.iterations() * f.data.size());
}
// The first byte of the signature fits everywhere and the second nowhere, so there is no match and
// the whole input is searched.
void BM_MemmemPkzipAllP(benchmark::State &st) {
    const std::string &d = Filled('P');
    for (auto _ : st)
        benchmark::DoNotOptimize(memmem(d.data(), d.size(), "PK\x03\x04", 4));
    st.SetBytesProcessed(st.iterations() * d.size());
}
void BM_ScanPdfAllSlash(benchmark::State &st) {
    MemFile f(Filled('/'));
    for (auto _ : st)
        benchmark::DoNotOptimize(sapscan_scan_pdf(&f.rec, "f", 0, 0));
    st.SetBytesProcessed(st.iterations() * f.data.size());
}
void BM_MemmemPdfJsAllSlash(benchmark::State &st) {
    const std::string &d = Filled('/');
    for (auto _ : st)
        benchmark::DoNotOptimize(memmem(d.data(), d.size(), "/JS", 3));
    st.SetBytesProcessed(st.iterations() * d.size());
}
BENCHMARK(BM_ScanGifarAllP)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemmemPkzipAllP)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanPdfAllSlash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemmemPdfJsAllSlash)->Unit(benchmark::kMillisecond);

// Entity-heavy attribute values: the value decoder with its pass over
// overlong references, beside the plain entity decoder on the same text.
std::string EntityValues() {
    std::string in;
    while (in.size() < kMiB)
        in += "a&lt;b&#x3C;c&amp;d&quot;&#106;&#0000000000000000060; plain ";
    return in;
}
void BM_PreScanHtmlDecode(benchmark::State &st) {
    std::string in = EntityValues();
    // No plug-in is needed, as the text is handed over directly. The window is sized at three
    // times the input plus the look-behind and 8 bytes, to take the output of a whole pass.
    scan_ctx *c = scan_new_ctx(nullptr, (uint32_t)(3 * in.size() + SCAN_LOOKBEHIND + 8), 0);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(in.data());
    const size_t n = in.size();
    // In 64-byte chunks, as a child receives a value; what a chunk leaves
    // is offered again with more.
    for (auto _ : st) {
        // Drops the output of the previous pass; otherwise the room computed below would start out
        // smaller each time.
        c->data_end = c->window;
        size_t off = 0, chunk = 64;
        while (off < n) {
            size_t len = std::min(chunk, n - off);
            uint32_t room = (uint32_t)(c->window_end - c->data_end);
            uint32_t used =
                pre_scan_html_decode(c, p + off, (uint32_t)len, &room, 0, off + len >= n ? 1 : 0);
            // Advances by what was consumed, not by what was offered: if 60 of 64 bytes are used,
            // the next chunk starts at 60 and repeats the last 4.
            off += used;
            // When nothing was consumed the same bytes are offered with a doubled length, 64, 128,
            // 256, since repeating the same chunk could stall the loop. Any progress returns to
            // 64. The loop relies on the decoder consuming something once the whole rest is
            // offered with the last flag set.
            chunk = used ? 64 : chunk * 2;
        }
        benchmark::DoNotOptimize(c->data_end);
    }
    scan_free_ctx(c);
    st.SetBytesProcessed(st.iterations() * in.size());
}
// Decodes the whole text in a single call, so the difference to the benchmark above includes the
// cost of its 64-byte chunks.
void BM_HtmlDecodeSameValues(benchmark::State &st) {
    std::string in = EntityValues();
    std::vector<uint8_t> out(3 * in.size());
    for (auto _ : st) {
        uint32_t room = (uint32_t)out.size();
        benchmark::DoNotOptimize(bt_html_decode(reinterpret_cast<const uint8_t *>(in.data()),
                                                (uint32_t)in.size(), out.data(), &room, 0, 1));
    }
    st.SetBytesProcessed(st.iterations() * in.size());
}
BENCHMARK(BM_PreScanHtmlDecode);
BENCHMARK(BM_HtmlDecodeSameValues);

} // namespace

BENCHMARK_MAIN();
