/*
 * Starts and stops the content analyser and offers the scans of a file. sapscan_scan_init() has to
 * build the tables first; the file scans then check through tables_ready() that they are whole and
 * hand the file to scan_file() with the callback for the format. XSLT output takes another path:
 * scan_html_xslt_result() feeds it in pieces to scan_next_buf(), and scan_html_xslt_result_final()
 * ends the stream. Both share the SCTX_XSLT_FOUND flag of the context, which stops further
 * scanning after a hit.
 */
#include "sapscan.h"

#include <string.h>

#include "bt_codec.h"
#include "bt_text.h"
#include "sapscan_tables.h"
#include "scan_ctx.h"
#include "scanners.h"
#include "vesk_log.h"
#include "xslt_stub.h"

namespace {

// Start-up happens once until shutdown; scans refuse to run on tables
// that did not build whole, as they would silently never match.
bool g_done = false;
bool g_complete = false;

bool tables_ready(const char *entry) {
    if (g_complete)
        return true;
    VESK_LOG(3, "%s(): the content analyser's tables are not built\n", entry);
    return false;
}

} // namespace

extern "C" int32_t scan_text_buf_for_active_content(scan_ctx *ctx, const uint8_t *history,
                                                    const uint8_t *cursor, uint32_t length,
                                                    const uint8_t **out_cursor, uint32_t mode) {
    return scan_bin_buf_for_active_content(ctx, history, cursor, length, out_cursor, mode);
}

int sapscan_scan_init(void) {
    if (g_done)
        return 0;
    // A failure here is only logged; it changes neither the return value nor g_complete.
    int rc = xslt_init();
    if (rc != 0)
        VESK_LOG(4, "xslt_init() failed: %d\n", rc);
    else
        VESK_LOG(4, "xslt_init() done\n");
    int first = bt_decode_init();
    if (first != 0)
        VESK_LOG(3, "bt_decode_init() failed: %d\n", first);
    // The tables are built even if the decoder failed, but the earlier code wins: -3 from the
    // decoder and -5 from here return -3.
    int t = sapscan_tables_build();
    if (first == 0)
        first = t;
    g_done = true;
    g_complete = first == 0;
    return first;
}

void sapscan_scan_fini(void) {
    sapscan_tables_free();
    bt_decode_fini();
    xslt_fini();
    g_done = false;
    g_complete = false;
}

// The return value reports a byte-order mark alone, 1 for UTF-16LE and 2 for UTF-16BE, while
// *sniffed may also hold a guess from the first 128 bytes. A failed seek or read, an empty file
// and a UTF-8 mark give 0 in both.
int sapscan_get_encoding(vesk_ioplugin *io, int *sniffed) {
    uint8_t buf[128];
    uint32_t pos = 0, got = 0;
    *sniffed = 0;
    if (io->cf_Seek(io->context, 0, &pos, 0) != 0 || pos != 0)
        return 0;
    if (io->cf_Read(io->context, buf, sizeof buf, &got) != 0 || got == 0)
        return 0;
    // Keeps the sniffer inside buf if the plugin reports more bytes than were asked for.
    if (got > sizeof buf)
        got = sizeof buf;
    if (got >= 3 && buf[0] == 0xEF && buf[1] == 0xBB && buf[2] == 0xBF)
        return 0;
    if (got >= 2 && buf[0] == 0xFF && buf[1] == 0xFE) {
        *sniffed = 1;
        return 1;
    }
    if (got >= 2 && buf[0] == 0xFE && buf[1] == 0xFF) {
        *sniffed = 2;
        return 2;
    }
    *sniffed = sapscan_sniff_encoding(buf, got, 1);
    return 0;
}

int sapscan_scan_text(vesk_ioplugin *io, const char *name, uint32_t max_length, uint32_t mode) {
    if (!tables_ready("sapscan_scan_text"))
        return -12;
    return scan_file(io, name, max_length, mode, scan_text_buf_for_active_content);
}

int sapscan_scan_bin(vesk_ioplugin *io, const char *name, uint32_t max_length, uint32_t mode) {
    if (!tables_ready("sapscan_scan_bin"))
        return -12;
    return scan_file(io, name, max_length, mode, scan_bin_buf_for_active_content);
}

int sapscan_scan_gifar(vesk_ioplugin *io, const char *name, uint32_t max_length, uint32_t mode) {
    if (!tables_ready("sapscan_scan_gifar"))
        return -12;
    return scan_file(io, name, max_length, mode, scan_gifar);
}

int sapscan_scan_gifar_jar(vesk_ioplugin *io, const char *name, uint32_t mode) {
    if (!tables_ready("sapscan_scan_gifar_jar"))
        return -12;
    // The limit is the size of the GIF87a pattern, or 6, the length of that text, if the size is
    // 0.
    return scan_file(io, name, bt_str_gif_87.size ? bt_str_gif_87.size : 6, mode, scan_gifar_jar);
}

int sapscan_scan_pdf(vesk_ioplugin *io, const char *name, uint32_t max_length, uint32_t mode) {
    if (!tables_ready("sapscan_scan_pdf"))
        return -12;
    return scan_file(io, name, max_length, mode, scan_pdf_data);
}

// Returns length even after a hit or an early stop; a hit is reported through the context flag
// alone.
int32_t scan_html_xslt_result(const uint8_t *text, int32_t length, void *arg) {
    xslt_hook_arg *h = (xslt_hook_arg *)arg;
    scan_ctx *c = h->ctx;
    if (length <= 0)
        return length;
    if (c && (c->flags & SCTX_XSLT_FOUND))
        return length;
    // File content in the log is kept short.
    VESK_LOG(5, "scan_html_xslt_result(): [%d]: %.*s\n", (int)length,
             length < 64 ? (int)length : 64, (const char *)text);
    // The mode selects one of three encodings, so anything outside 0 to 2 falls back to 0.
    uint32_t mode = h->mode >= 0 && h->mode <= 2 ? (uint32_t)h->mode : 0;
    int32_t done = 0;
    while (done < length) {
        uint32_t piece = (uint32_t)(length - done);
        if (piece > 4032)
            piece = 4032;
        int32_t found = 0;
        VESK_LOG(5, "scan_next_buf(%d): doing @%jd/%jd\n", (int)piece, (intmax_t)done,
                 (intmax_t)length);
        uint32_t used = scan_next_buf(c, pre_scan_copy, scan_html_buf_for_active_content,
                                      text + done, piece, mode, (int32_t)mode, 0, &found);
        VESK_LOG(5, "scan_next_buf() = %d: done @%jd/%jd\n", found, (intmax_t)done,
                 (intmax_t)length);
        if (found > 0) {
            if (c)
                c->flags |= SCTX_XSLT_FOUND;
            break;
        }
        // Without progress the loop would repeat the same piece for ever.
        if (used == 0)
            break;
        done += (int32_t)used;
    }
    return length;
}

void *scan_html_xslt_result_final(void *arg) {
    xslt_hook_arg *h = (xslt_hook_arg *)arg;
    scan_ctx *c = h->ctx;
    if (c && (c->flags & SCTX_XSLT_FOUND))
        return arg;
    uint32_t mode = h->mode >= 0 && h->mode <= 2 ? (uint32_t)h->mode : 0;
    int32_t found = 0;
    // An empty piece with the last-piece argument set to 1 lets the scanner finish what it still
    // holds from earlier pieces.
    scan_next_buf(c, pre_scan_copy, scan_html_buf_for_active_content, nullptr, 0, mode,
                  (int32_t)mode, 1, &found);
    VESK_LOG(5, "scan_next_buf() final: %d\n", found);
    if (found > 0 && c)
        c->flags |= SCTX_XSLT_FOUND;
    return arg;
}
