// Fuzz target of the scan entry points and of each scanner alone. Byte 0
// chooses the entry point (or the direct run of one scanner), the mode and
// the maximum length, byte 1 the read unit (and for a direct run the
// scanner), bytes 2 and 3 the faults of the test plug-in; the rest is the
// file, or the text fed to the scanner's child context chunk by chunk.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "../sctrl_args.h"
#include "bt_codec.h"
#include "fault_ioplugin.h"
#include "run_callback.h"
#include "sapscan.h"
#include "sapscan_dtype.h"
#include "scan_ctx.h"
#include "scanners.h"
#include "vesk_log.h"

namespace {

bool KnownFinding(int id) {
    static const int ids[] = {1, 2, 3, 4, 5, 6, 10, 20, 21, 22, 35, 36, 38, 39, 40, 42, 64, 128};
    for (int k : ids)
        if (k == id)
            return true;
    return false;
}

[[noreturn]] void Fail(const char *what, long v) {
    fprintf(stderr, "sapscan_scan_fuzz: %s (%ld)\n", what, v);
    abort();
}

int32_t consume(scan_ctx *, const uint8_t *, const uint8_t *cursor, uint32_t length,
                const uint8_t **out, uint32_t) {
    *out = cursor + length;
    return 0;
}

// One scanner of the content analyser in a child context, with the
// decoder and starting state the markup scanner gives it.
struct Direct {
    content_callback callback;
    pre_scan_decoder decoder;
    uint32_t state;
    uint64_t flags;
    uint32_t decoder_flags;
};
const Direct kDirect[] = {
    {scan_js_keyword, pre_scan_copy, 0, 0, 0},
    {scan_asp_data, pre_scan_copy, 0, 0, 0},
    {scan_attr_value_buf_for_active_content, pre_scan_html_decode, 1, 0, 0},
    {scan_attr_value_buf_for_active_content, pre_scan_html_decode, 2, 0, 0},
    {scan_attr_value_buf_for_active_content, pre_scan_html_decode, 3, 0, 0},
    {scan_uri_buf_for_active_content, pre_scan_html_decode, 0, 0, BT_HTML_DROP_CTL},
    {scan_uri_buf_for_active_content, pre_scan_html_decode, 0, SCTX_STYLESHEET_URI, 0},
    {scan_css_buf_for_active_content, pre_scan_css, 0, 0, BT_HTML_DROP_CTL},
    {scan_meta_content_buf_for_active_content, pre_scan_html_decode, 0, 0, BT_HTML_DROP_CTL},
    {scan_gifar, pre_scan_copy, 0, 0, 0},
    {scan_pdf_data, pre_scan_copy, 0, 0, 0},
    {consume, pre_scan_html_decode, 0, 0, BT_HTML_DROP_CTL},
    {consume, pre_scan_css, 0, 0, 0},
};
constexpr int kDirectCount = sizeof kDirect / sizeof kDirect[0];

// The re-classifier with an engine major and an extension from the ones its
// rules name; it must always answer 0.
void CheckDtype(vesk_ioplugin *io, uint8_t b0, uint8_t b1) {
    static const int32_t majors[] = {-2, -1, 5, 18, 28, 117, 4003, 4049};
    static const char *const exts[] = {nullptr, "js",  "es",  "txt", "csv",
                                       "com",   "exe", "xap", "alf"};
    uint32_t k = b1 / 6u;
    int32_t major = majors[k % 8], minor = (int32_t)(b0 % 3) - 1;
    if (sapscan_check_dtype(io, exts[(k / 8 + b0 / 27) % 9], &major, &minor) != 0)
        Fail("re-classifier did not answer 0", major);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vesk_log_mask = 0; // the lines cost time and say nothing here
    if (sapscan_scan_init() != 0)
        Fail("start-up failed", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4)
        return 0;
    static const uint32_t max_lengths[] = {0, 6, 1024, 4096};
    static const int units[] = {1, 2, 3, 7, 64, 4032};
    uint8_t b0 = data[0];
    int entry = b0 % 9;
    uint32_t mode = (b0 / 9) % 3;
    uint32_t max = max_lengths[(b0 / 27) % 4];
    sctrl_debug_read_unit = units[data[1] % 6];
    FaultyIoPlugin io(std::string(reinterpret_cast<const char *>(data + 4), size - 4));
    io.faults.read_fail_at = data[2] & 0x0f;
    io.faults.seek_fail_at = (data[2] & 0x10) ? 1 : 0;
    io.faults.zero_read_at = (data[2] >> 5) & 0x7;
    if (data[3])
        io.faults.max_read = data[3];
    scan_ctx_peak_reset();
    int rc = 0, sniffed = 0;
    switch (entry) {
    case 0:
        rc = sapscan_scan_text(io, "f", max, mode);
        break;
    case 1:
        rc = sapscan_scan_bin(io, "f", max, mode);
        break;
    case 2:
        rc = sapscan_scan_gifar(io, "f", max, mode);
        break;
    case 3:
        rc = sapscan_scan_gifar_jar(io, "f", mode);
        break;
    case 4:
        rc = sapscan_scan_pdf(io, "f", max, mode);
        break;
    case 5:
        rc = sapscan_get_encoding(io, &sniffed);
        if (rc < 0 || rc > 2 || sniffed < 0 || sniffed > 2)
            Fail("encoding out of range", rc);
        CheckDtype(io, b0, data[1]);
        rc = 0;
        break;
    case 6: // script detection reads the start of a text file
        rc = scan_file(io, "f", 4096, mode, scan_js_keyword);
        break;
    case 7:
        rc = scan_file(io, "f", max, mode, scan_asp_data);
        break;
    default: {
        const Direct &d = kDirect[(data[1] / 6) % kDirectCount];
        RunOptions o;
        o.feed = Feed::Child;
        o.decoder = d.decoder;
        o.decoder_flags = d.decoder_flags;
        o.child_state = d.state;
        o.child_flags = d.flags;
        rc = run_callback(d.callback,
                          std::string(reinterpret_cast<const char *>(data + 4), size - 4), mode,
                          static_cast<uint32_t>(units[data[1] % 6]), (data[2] & 1) != 0, o);
        break;
    }
    }
    if (rc > 0 && !KnownFinding(rc))
        Fail("unknown finding", rc);
    if (scan_ctx_live_count() != 0)
        Fail("contexts left alive", scan_ctx_live_count());
    if (scan_ctx_peak_count() > 64)
        Fail("a tree held too many contexts", scan_ctx_peak_count());
    return 0;
}
