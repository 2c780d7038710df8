/*
 * Looks in binary data for a zip signature, for a GIF signature and for script entries of a PDF.
 * The first two scanners keep no state between calls, while the PDF scanner goes from finding a
 * script name (state 0) over the gap after it (state 1) to judging the value (state 2). They share
 * the scanner convention: 1 is a finding, -1 asks to be called again and 0 asks for more input,
 * with the cursor left at the first unit still needed.
 */
#include "scanners.h"

#include "sapscan_tables.h"
#include "vesk_log.h"

using sapscan::Text;

namespace {

inline int32_t done(Text t, const uint8_t **out, int32_t rc) {
    *out = t.p;
    return rc;
}

// Offset of p in the context's whole input, for the log. total counts the bytes up to data_end, so
// with a total of 5000 and p 200 bytes before data_end the result is 4800.
inline intmax_t pos_of(const scan_ctx *c, const uint8_t *p) {
    return (intmax_t)c->total - (intmax_t)(c->data_end - p);
}

// The next unit equal to c, or the end.
inline bool find_unit(Text &t, uint32_t c) {
    while (t.has() && t.at() != c)
        t.step();
    return t.has();
}

// 1 matched, 0 too few bytes, -1 mismatch.
inline int compare(const bt_str *pattern, const Text &t) {
    int matched = 0;
    int r = bt_str_match(pattern, t.p, (uint32_t)(t.end - t.p), &matched);
    return matched ? 1 : (r == 0 ? 0 : -1);
}

inline bool pdf_blank(uint32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool hex_digit(uint32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

int32_t scan_gifar(scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, uint32_t length,
                   const uint8_t **out_cursor, uint32_t mode) {
    Text t{cursor, cursor + length, mode};
    // A mismatch moves one unit on; the search goes on here rather than
    // through one return to the scan loop per 'P'.
    for (;;) {
        if (!find_unit(t, 'P')) {
            VESK_LOG(5, "[%d:%d]:bt_char_find('P',%d) = not found @%jd/%jd\n", ctx->type,
                     ctx->depth, (int)mode, pos_of(ctx, t.p), (intmax_t)ctx->total);
            t.p = t.end;
            return done(t, out_cursor, 0);
        }
        VESK_LOG(5, "[%d:%d]:bt_char_find('P',%d) = found @%jd/%jd\n", ctx->type, ctx->depth,
                 (int)mode, pos_of(ctx, t.p), (intmax_t)ctx->total);
        int m = compare(&bt_str_pkzip, t);
        VESK_LOG(5, "[%d:%d]:bt_str_match(bt_str_pkzip[%d]) = %d,%d@%jd/%jd\n", ctx->type,
                 ctx->depth, (int)mode, m<0, m> 0, pos_of(ctx, t.p), (intmax_t)ctx->total);
        if (m > 0)
            return done(t, out_cursor, 1);
        // The input ends inside a possible signature. The cursor stays on the 'P', so the next
        // call compares it again with more bytes behind it.
        if (m == 0)
            return done(t, out_cursor, 0);
        t.step();
    }
}

// Tests one position per call and leaves the repetition to the scan loop, unlike scan_gifar.
int32_t scan_gifar_jar(scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, uint32_t length,
                       const uint8_t **out_cursor, uint32_t mode) {
    Text t{cursor, cursor + length, mode};
    int m87 = compare(&bt_str_gif_87, t);
    VESK_LOG(5, "[%d:%d]:bt_str_match(bt_str_gif_87[%d]) = %d,%d@%jd/%jd\n", ctx->type, ctx->depth,
             (int)mode, m87<0, m87> 0, pos_of(ctx, t.p), (intmax_t)ctx->total);
    if (m87 > 0)
        return done(t, out_cursor, 1);
    int m89 = compare(&bt_str_gif_89, t);
    VESK_LOG(5, "[%d:%d]:bt_str_match(bt_str_gif_89[%d]) = %d,%d@%jd/%jd\n", ctx->type, ctx->depth,
             (int)mode, m89<0, m89> 0, pos_of(ctx, t.p), (intmax_t)ctx->total);
    if (m89 > 0)
        return done(t, out_cursor, 1);
    if (m89 < 0) {
        t.step();
        return done(t, out_cursor, -1);
    }
    return done(t, out_cursor, 0);
}

// With "/JS" among the script names, "/JS (x)" takes three calls: state 0 matches the name and
// stops at the blank, state 1 moves to the '(' and state 2 returns 1 for it.
int32_t scan_pdf_data(scan_ctx *ctx, const uint8_t *, const uint8_t *cursor, uint32_t length,
                      const uint8_t **out_cursor, uint32_t mode) {
    Text t{cursor, cursor + length, mode};
    switch (ctx->state) {
    case 0:
        // Names that are not a script entry are skipped here, not through
        // one return to the scan loop each.
        for (;;) {
            if (!find_unit(t, '/')) {
                VESK_LOG(5, "[%d:%d]:bt_char_find('/',%d) = not found @%jd/%jd\n", ctx->type,
                         ctx->depth, (int)mode, pos_of(ctx, t.p), (intmax_t)ctx->total);
                t.p = t.end;
                return done(t, out_cursor, 0);
            }
            const bt_str *p = nullptr;
            int r = bt_gstrs_match(&bt_gstrs_pdf_js, t.p, (uint32_t)(t.end - t.p), 1, &p);
            VESK_LOG(5, "[%d:%d]:bt_str_match(bt_gstrs_pdf_js[%d]) = %d,%d@%jd/%jd\n", ctx->type,
                     ctx->depth, (int)mode, r, p ? (int)p->id : 0, pos_of(ctx, t.p),
                     (intmax_t)ctx->total);
            if (r == 0 && !p)
                return done(t, out_cursor, 0);
            if (r != 0) {
                t.step();
                continue;
            }
            Text after{t.p + p->size, t.end, mode};
            // The unit after the name decides whether the name is complete, so the cursor stays on
            // the '/' until that unit is there.
            if (!after.has())
                return done(t, out_cursor, 0);
            uint32_t c = after.at();
            // A string may follow the name without a blank, and state 1 then has nothing to skip.
            // Another letter here would make it a different, longer name, and the search goes on
            // one unit later.
            if (pdf_blank(c) || c == '(' || c == '<') {
                ctx->state = 1;
                return done(after, out_cursor, -1);
            }
            t.step();
        }
    case 1: {
        t.p += bt_chars_skip(bt_chars_pdf_chars, 0x1, t.p, t.left(), mode);
        // The state stays 1 when the input runs out, so a gap that spans two pieces is skipped to
        // its end.
        if (!t.has()) {
            VESK_LOG(5, "[%d:%d]:bt_chars_skip(0x%x,%d) = not found @%jd/%jd\n", ctx->type,
                     ctx->depth, 0x1, (int)mode, pos_of(ctx, t.p), (intmax_t)ctx->total);
            return done(t, out_cursor, 0);
        }
        ctx->state = 2;
        return done(t, out_cursor, -1);
    }
    case 2: {
        if (!t.has())
            return done(t, out_cursor, 0);
        uint32_t c = t.at();
        // '(' opens a literal string. A digit can begin a reference such as "12 0 R" to an object
        // that holds the script, so it counts as well.
        if (c == '(' || (c >= '0' && c <= '9'))
            return done(t, out_cursor, 1);
        if (c == '<') {
            // A hex digit after '<' tells a hex string from "<<", which opens a dictionary, so two
            // units are needed to decide.
            if (!t.has(2))
                return done(t, out_cursor, 0);
            if (hex_digit(t.at(1)))
                return done(t, out_cursor, 1);
        } else if (c == '/') {
            int m = compare(&bt_str_pdf_script, t);
            if (m > 0)
                return done(t, out_cursor, 1);
            if (m == 0)
                return done(t, out_cursor, 0);
        }
        // Not JavaScript: the value is read again as data.
        ctx->state = 0;
        // The cursor has not moved, but the change from state 2 to 0 counts as progress in
        // scan_buf, so its stuck guard does not end the scan.
        return done(t, out_cursor, -1);
    }
    default:
        t.p = t.end;
        return done(t, out_cursor, 0);
    }
}
