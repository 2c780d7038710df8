/*
 * Scans the content value of a meta tag for script URIs, data URIs and a UTF-7 charset. A state
 * machine reads a key, its '=' and its value, and skips what it does not know up to the next ';'
 * or ','. For "0;url=javascript:" it takes the states 0, 1, 0, 2, 3 and returns 21. A value that
 * starts with "data:" goes to a child context, which data_uri feeds from then on. The key and the
 * quote seen are kept in ctx->flags, since the value may arrive in a later chunk.
 */
#include "scanners.h"

#include "sapscan_tables.h"
#include "vesk_log.h"

using sapscan::Text;

namespace {

// kUrl and kCharset last at most until state 1 passes the next separator; the quote bits tell
// data_uri which unit ends its value.
constexpr uint64_t kSquote = 0x1, kDquote = 0x2, kUrl = 0x4, kCharset = 0x8;

inline int32_t done(Text t, const uint8_t **out, int32_t rc) {
    *out = t.p;
    return rc;
}

// Skips blanks; false when they fill the rest of the data.
inline bool skip_blanks(Text &t) {
    t.p += bt_chars_skip(bt_chars_meta_content_chars, 0x1, t.p, t.left(), t.mode);
    return t.has();
}

// At 'd' or 'j': "javascript:" is 21, "data:" hands the value to a URI
// child; anything else ends the key.
int32_t scheme(scan_ctx *ctx, Text t, const uint8_t **out) {
    const bt_str *p = nullptr;
    int r = bt_gstrs_match(&bt_gstrs_uri_scheme_tags[t.mode], t.p, t.left(),
                           (ctx->flags & SCTX_EOF) != 0, &p);
    VESK_LOG(5, "[%d:%d]:bt_gstrs_match(bt_gstrs_uri_scheme_tags[%d],%x) = %d,%d\n", ctx->type,
             ctx->depth, (int)t.mode, (unsigned)((ctx->flags & SCTX_EOF) != 0), r,
             p ? (int)p->id : 0);
    // Neither a mismatch nor a pattern: the cursor stays, so the scheme is matched again from its
    // start when more data is there.
    if (r == 0 && !p)
        return done(t, out, 0);
    if (r == 0 && p->id == 21)
        return done(t, out, 21);
    if (r == 0 && p->id == 19) {
        // The URI scanner reads the value from its scheme on.
        scan_free_ctx(ctx->child);
        ctx->child = scan_new_ctx(ctx, SCAN_CHILD_BUF, 0);
        ctx->state = 4;
        return done(t, out, -1);
    }
    // Both a mismatch and a scheme with another id end up here.
    t.step();
    ctx->state = 1;
    return done(t, out, -1);
}

// 1 matched, 0 more input needed, -1 no match.
int word(const bt_str *pattern, const Text &t) {
    int matched = 0;
    int r = bt_str_match(pattern, t.p, t.left(), &matched);
    return matched ? 1 : (r == 0 ? 0 : -1);
}

// Feeds the value to the child, up to the closing quote if it is quoted. Without a quote there is
// no end to look for, so the rest of each chunk goes to the child and the state stays 4.
int32_t data_uri(scan_ctx *ctx, Text t, const uint8_t **out) {
    Text e = t;
    bool quoted = (ctx->flags & (kSquote | kDquote)) != 0;
    if (quoted) {
        uint32_t q = (ctx->flags & kSquote) ? '\'' : '"';
        while (e.has() && e.at() != q)
            e.step();
    } else {
        e.p = t.p + t.left();
    }
    bool closed = quoted && e.has();
    // Set before the child runs, because the URI scanner hands SCTX_EOF to its matcher to settle a
    // match that the quote cuts short.
    if (closed && ctx->child)
        ctx->child->flags |= SCTX_EOF;
    int32_t found = 0;
    uint32_t n = (uint32_t)(e.p - t.p);
    uint32_t used = scan_next_buf(ctx->child, pre_scan_copy, scan_uri_buf_for_active_content, t.p,
                                  n, t.mode, (int32_t)t.mode, closed ? 1u : 0u, &found);
    // Capped at n, so the cursor cannot pass the closing quote.
    t.p += used < n ? used : n;
    if (found > 0)
        return done(t, out, found);
    if (closed) {
        // The closing quote is not consumed here; state 1 runs over it on its way to the next
        // separator.
        ctx->state = 1;
        return done(t, out, -1);
    }
    return done(t, out, found);
}

} // namespace

int32_t scan_meta_content_buf_for_active_content(scan_ctx *ctx, const uint8_t *history,
                                                 const uint8_t *cursor, uint32_t length,
                                                 const uint8_t **out_cursor, uint32_t mode) {
    (void)history;
    Text t{cursor, cursor + length, mode};
    switch (ctx->state) {
    case 0: { // a key
        if (!skip_blanks(t))
            return done(t, out_cursor, 0);
        uint32_t c = t.at();
        // A key is tried only at the first unit after the blanks. "xurl=" fails at the 'x' and is
        // skipped up to the separator.
        if (c == 'c' || c == 'C' || c == 'u' || c == 'U') {
            bool cs = c == 'c' || c == 'C';
            const bt_str *s =
                cs ? &bt_str_meta_content_charset[mode] : &bt_str_meta_content_url[mode];
            int m = word(s, t);
            if (m == 0)
                return done(t, out_cursor, 0);
            if (m > 0) {
                t.p += s->size;
                ctx->flags |= cs ? kCharset : kUrl;
                ctx->state = 2;
                return done(t, out_cursor, -1);
            }
        } else if (c == 'd' || c == 'D' || c == 'j' || c == 'J') {
            // A scheme is accepted in place of a key too, so a value without "url=" is still
            // checked.
            return scheme(ctx, t, out_cursor);
        }
        t.step();
        ctx->state = 1;
        return done(t, out_cursor, -1);
    }
    case 1: // to the next ';' or ','
        t.p += bt_chars_find(bt_chars_meta_content_chars, 0x2, t.p, t.left(), mode);
        if (!t.has())
            return done(t, out_cursor, 0);
        t.step();
        // A key counts for its own value only, so its flag goes before the next key is read.
        ctx->flags &= ~(kUrl | kCharset);
        ctx->state = 0;
        return done(t, out_cursor, -1);
    case 2: { // after the key
        if (!skip_blanks(t))
            return done(t, out_cursor, 0);
        ctx->state = t.at() == '=' ? 3 : 1;
        t.step();
        return done(t, out_cursor, -1);
    }
    case 3: { // the value
        if (!skip_blanks(t))
            return done(t, out_cursor, 0);
        uint32_t c = t.at();
        if (c == '\'' || c == '"') {
            // The state stays 3: the next call skips blanks behind the quote and judges the unit
            // after them as the start of the value.
            ctx->flags |= c == '\'' ? kSquote : kDquote;
            t.step();
            return done(t, out_cursor, -1);
        }
        if ((c == 'd' || c == 'D' || c == 'j' || c == 'J') && (ctx->flags & kUrl))
            return scheme(ctx, t, out_cursor);
        if ((c == 'u' || c == 'U') && (ctx->flags & kCharset)) {
            int m = word(&bt_str_meta_content_utf7[mode], t);
            if (m == 0)
                return done(t, out_cursor, 0);
            if (m > 0) {
                // The charset is no finding of its own. It is left as a flag on the parent, if
                // there is one, and the scan goes on.
                if (ctx->parent)
                    ctx->parent->flags |= SCTX_UTF7_CHARSET;
                t.p += bt_str_meta_content_utf7[mode].size;
            } else {
                t.step();
            }
            ctx->state = 1;
            return done(t, out_cursor, -1);
        }
        t.step();
        if (!(c == 'd' || c == 'D' || c == 'j' || c == 'J'))
            ctx->flags &= ~(kUrl | kCharset);
        ctx->state = 1;
        return done(t, out_cursor, -1);
    }
    case 4:
        return data_uri(ctx, t, out_cursor);
    default:
        t.p = t.end;
        return done(t, out_cursor, 0);
    }
}
