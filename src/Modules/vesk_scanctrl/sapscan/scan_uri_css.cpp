/*
 * Scans URIs and style sheet text for active content. The URI scanner walks from the scheme over
 * the media type and its parameters to the comma, then has the data decoded into a child context
 * for scan_uri_data_callback. The CSS scanner hands the argument of a url, URL-decoded, to a child
 * that runs the URI scanner. pre_scan_css decodes HTML text into the context's window and cuts
 * comments out, so that a word split by one reads as a whole. States, flags and held-back
 * characters live in the context, since a chunk may end at any point.
 */
#include "scanners.h"

#include <string.h>

#include "bt_codec.h"
#include "sapscan_tables.h"
#include "vesk_log.h"

using sapscan::Text;

// Scanner for the decoded content of data URIs. uri_content reads this global on each call, so a
// change also reaches URIs that are already half scanned.
content_callback scan_uri_data_callback = scan_html_buf_for_active_content;

namespace {

inline int32_t done(Text t, const uint8_t **out, int32_t rc) {
    *out = t.p;
    return rc;
}

inline void skip(Text &t, const uint16_t *table, uint16_t mask) {
    t.p += bt_chars_skip(table, mask, t.p, t.left(), t.mode);
}

inline bool blank(uint32_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The child is replaced by a fresh context for the next value.
void new_child(scan_ctx *ctx) {
    // The pointer is cleared between the two calls so that ctx does not hold a freed child while
    // the new one is made from it.
    scan_free_ctx(ctx->child);
    ctx->child = nullptr;
    ctx->child = scan_new_value_ctx(ctx);
}

// 1 matched, 0 more input needed, -1 no match; `p` is the pattern.
int gmatch(scan_ctx *ctx, const bt_gstrs *set, const char *name, const Text &t, const bt_str **p) {
    *p = nullptr;
    int r = bt_gstrs_match(set, t.p, t.left(), (ctx->flags & SCTX_EOF) != 0, p);
    VESK_LOG(5, "[%d:%d]:bt_gstrs_match(%s[%d],%x) = %d,%d\n", ctx->type, ctx->depth, name,
             (int)t.mode, (unsigned)((ctx->flags & SCTX_EOF) != 0), r, *p ? (int)(*p)->id : 0);
    if (r != 0)
        return -1;
    // No mismatch and no pattern means that the data ended too early to decide.
    return *p ? 1 : 0;
}

int smatch(const bt_str *pattern, const Text &t) {
    int matched = 0;
    int r = bt_str_match(pattern, t.p, t.left(), &matched);
    return matched ? 1 : (r == 0 ? 0 : -1);
}

// Decodes and scans one chunk of the data part. Decoder and character width come from flags set by
// the parameters, which is why this runs only after the comma.
int32_t uri_content(scan_ctx *ctx, Text t, const uint8_t **out) {
    scan_ctx *child = ctx->child;
    // The end of the URI is the end of its content, so the child must learn of it before it runs.
    if (child && (ctx->flags & SCTX_EOF))
        child->flags |= SCTX_EOF;
    pre_scan_decoder decoder =
        (ctx->flags & SCTX_URI_BASE64) ? pre_scan_base64_decode : pre_scan_url_decode;
    // t.mode describes the encoded text, scan_mode the decoded one: 1 or 2 for a UTF-16 charset,
    // -1 if none was recognised. Little-endian wins if both flags are set.
    int32_t scan_mode = (ctx->flags & SCTX_URI_UTF16LE)   ? 1
                        : (ctx->flags & SCTX_URI_UTF16BE) ? 2
                                                          : -1;
    int32_t found = 0;
    uint32_t used = scan_next_buf(child, decoder, scan_uri_data_callback, t.p, t.left(), t.mode,
                                  scan_mode, 0, &found);
    t.p += used < t.left() ? used : t.left();
    return done(t, out, found);
}

} // namespace

// Does one step of the URI machine. For "data:text/html;charset=X;base64,AAAA", with X a known
// charset tag, the states are 0, 1, 2, 3, 4, 5, 3, 3, 2, 6, 7.
int32_t scan_uri_buf_for_active_content(scan_ctx *ctx, const uint8_t *history,
                                        const uint8_t *cursor, uint32_t length,
                                        const uint8_t **out_cursor, uint32_t mode) {
    (void)history;
    Text t{cursor, cursor + length, mode};
    const bt_str *p = nullptr;
    switch (ctx->state) {
    case 0: { // the scheme, after blanks, control characters and back quotes
        // The mask joins 0x10 to the 0x04 that the later states skip, so the wider set is passed
        // over before the scheme only.
        skip(t, bt_chars_uri_chars, 0x14);
        if (!t.has())
            return done(t, out_cursor, 0);
        int m = gmatch(ctx, &bt_gstrs_uri_scheme_tags[mode], "bt_gstrs_uri_scheme_tags", t, &p);
        if (m == 0)
            return done(t, out_cursor, 0);
        if (m > 0) {
            // This scheme alone has content to go into, so it is consumed. The ids returned below
            // leave the cursor on their scheme.
            if (p->id == 19) {
                t.p += p->size;
                ctx->state = 1;
                return done(t, out_cursor, -1);
            }
            if (p->id == 21 || p->id == 22)
                return done(t, out_cursor, p->id);
            // Reported only if the context is marked as holding a style sheet's URI; otherwise the
            // URI falls through to state 8.
            if (p->id == 20 && (ctx->flags & SCTX_STYLESHEET_URI))
                return done(t, out_cursor, 20);
        }
        // Later chunks belong to this URI too: no new scheme starts in them.
        ctx->state = 8;
        t.p = t.end;
        return done(t, out_cursor, 0);
    }
    case 1: // the media type
        skip(t, bt_chars_uri_chars, 0x04);
        if (!t.has())
            return done(t, out_cursor, 0);
        ctx->state = 2;
        return done(t, out_cursor, -1);
    case 2:
        t.p += bt_chars_find(bt_chars_uri_chars, 0x08, t.p, t.left(), mode);
        if (!t.has())
            return done(t, out_cursor, 0);
        // The comma ends the header and data follows; any other stop begins a parameter.
        ctx->state = t.at() == ',' ? 6 : 3;
        t.step();
        return done(t, out_cursor, -1);
    case 3: { // a parameter
        skip(t, bt_chars_uri_chars, 0x04);
        if (!t.has())
            return done(t, out_cursor, 0);
        uint32_t c = t.at();
        if (c == ',' || c == ';') {
            // An empty parameter, as in ";;base64", keeps state 3, and the next one is read.
            ctx->state = c == ',' ? 6 : 3;
            t.step();
            return done(t, out_cursor, -1);
        }
        if (c == 'b' || c == 'B' || c == 'c' || c == 'C') {
            bool b64 = c == 'b' || c == 'B';
            const bt_str *s = b64 ? &bt_str_uri_base64[mode] : &bt_str_uri_charset[mode];
            int m = smatch(s, t);
            if (m == 0)
                return done(t, out_cursor, 0);
            if (m > 0) {
                t.p += s->size;
                if (b64)
                    ctx->flags |= SCTX_URI_BASE64;
                // After "base64" state 2 passes whatever is left up to the separator; "charset"
                // still needs its '='.
                ctx->state = b64 ? 2 : 4;
                return done(t, out_cursor, -1);
            }
        }
        // An unknown parameter, or one that only begins like a known one, is skipped up to its
        // separator by state 2.
        t.step();
        ctx->state = 2;
        return done(t, out_cursor, -1);
    }
    case 4: { // after "charset"
        skip(t, bt_chars_uri_chars, 0x04);
        if (!t.has())
            return done(t, out_cursor, 0);
        uint32_t c = t.at();
        // A charset without a value is accepted: ',' leads to the data, and a unit other than '='
        // or ',' leads back to the parameters.
        ctx->state = c == '=' ? 5 : c == ',' ? 6 : 3;
        t.step();
        return done(t, out_cursor, -1);
    }
    case 5: { // the charset's value
        skip(t, bt_chars_uri_chars, 0x04);
        if (!t.has())
            return done(t, out_cursor, 0);
        uint32_t c = t.at();
        if (c == ',' || c == ';') {
            ctx->state = c == ',' ? 6 : 3;
            t.step();
            return done(t, out_cursor, -1);
        }
        int m = gmatch(ctx, &bt_gstrs_uri_charset_tags[mode], "bt_gstrs_uri_charset_tags", t, &p);
        if (m == 0)
            return done(t, out_cursor, 0);
        // Set before the mismatch test, as both outcomes go on with the parameters.
        ctx->state = 3;
        if (m < 0) {
            t.step();
            return done(t, out_cursor, -1);
        }
        if (p->id == 24)
            ctx->flags |= SCTX_URI_UTF16LE;
        else if (p->id == 25)
            ctx->flags |= SCTX_URI_UTF16BE;
        t.p += p->size;
        return done(t, out_cursor, -1);
    }
    case 6:
        skip(t, bt_chars_uri_chars, 0x04);
        if (!t.has())
            return done(t, out_cursor, 0);
        // Reached only with a unit of data at hand, so "data:," makes no child.
        new_child(ctx);
        ctx->state = 7;
        return done(t, out_cursor, -1);
    case 7:
        return uri_content(ctx, t, out_cursor);
    default: // 8: the rest of a URI that holds nothing to report
        t.p = t.end;
        return done(t, out_cursor, 0);
    }
}

int32_t scan_css_buf_for_active_content(scan_ctx *ctx, const uint8_t *history,
                                        const uint8_t *cursor, uint32_t length,
                                        const uint8_t **out_cursor, uint32_t mode) {
    (void)history;
    Text t{cursor, cursor + length, mode};
    switch (ctx->state) {
    case 0: {
        t.p += bt_chars_find(bt_chars_css_chars, 0x01, t.p, t.left(), mode);
        if (!t.has())
            return done(t, out_cursor, 0);
        const bt_str *p = nullptr;
        int m = gmatch(ctx, &bt_gstrs_css_tags[mode], "bt_gstrs_css_tags", t, &p);
        if (m == 0)
            return done(t, out_cursor, 0);
        if (m < 0) {
            t.step();
            return done(t, out_cursor, -1);
        }
        // Tag 42 is a finding in itself. Each other tag is taken to open a url argument, so a tag
        // of another kind added to the set would need its own case here.
        if (p->id == 42)
            return done(t, out_cursor, 42);
        t.p += p->size;
        ctx->state = 1;
        return done(t, out_cursor, -1);
    }
    case 1: { // the start of the url( argument
        skip(t, bt_chars_css_chars, 0x02);
        if (!t.has())
            return done(t, out_cursor, 0);
        uint32_t c = t.at();
        if (c == '"' || c == '\'') {
            // Kept in the flags because the argument may run over several chunks. pre_scan_css
            // tracks quotes with flags of its own.
            ctx->flags |= c == '"' ? SCTX_CSS_URL_DQUOTE : SCTX_CSS_URL_SQUOTE;
            t.step();
        }
        new_child(ctx);
        ctx->state = 2;
        return done(t, out_cursor, -1);
    }
    case 2: { // the argument, to its closing quote, a blank or ')'
        Text e = t;
        if (ctx->flags & (SCTX_CSS_URL_DQUOTE | SCTX_CSS_URL_SQUOTE)) {
            uint32_t q = (ctx->flags & SCTX_CSS_URL_DQUOTE) ? '"' : '\'';
            // Blanks and ')' inside a quoted argument belong to it; only the same quote ends it.
            while (e.has() && e.at() != q)
                e.step();
        } else {
            while (e.has() && !blank(e.at()) && e.at() != ')')
                e.step();
        }
        bool end = e.has();
        uint32_t n = (uint32_t)(e.p - t.p);
        // The terminator ends the child's input, so the child is told before it scans the last
        // piece.
        if (end && ctx->child)
            ctx->child->flags |= SCTX_EOF;
        int32_t found = 0;
        // The URL decoder writes 8-bit text whatever the document's mode.
        uint32_t used =
            scan_next_buf(ctx->child, pre_scan_url_decode, scan_uri_buf_for_active_content, t.p, n,
                          mode, 0, end ? BT_DECODE_FINAL : 0, &found);
        if (found > 0)
            return done(t, out_cursor, found);
        // There are three ways on. With the terminator found, state 0 resumes at it; with the
        // chunk used up, more data is awaited; otherwise the tail that the decoder did not take
        // stays at the cursor for the next call.
        if (end || used >= n) {
            if (!end) {
                t.p = t.end;
                return done(t, out_cursor, 0);
            }
            ctx->state = 0;
            ctx->flags &= ~(SCTX_CSS_URL_DQUOTE | SCTX_CSS_URL_SQUOTE);
            // Returns e and not t: the terminator is left for state 0 to run over, and input the
            // decoder did not take is dropped with the argument.
            return done(e, out_cursor, -1);
        }
        t.p += used;
        return done(t, out_cursor, 0);
    }
    default:
        t.p = t.end;
        return done(t, out_cursor, 0);
    }
}

uint32_t pre_scan_css(scan_ctx *ctx, const uint8_t *input, uint32_t length, uint32_t *out_length,
                      uint32_t mode, uint32_t flags) {
    const uint32_t u = bt_unit_size(mode);
    uint32_t room = *out_length;
    bool slash = (ctx->flags & SCTX_CSS_SLASH) != 0;
    // Two units are wanted: one for the held '/' and at least one for new text.
    if (slash && (uint32_t)(ctx->window_end - ctx->data_end) < 2 * u) {
        int rc = scan_increase_buf(ctx, u);
        if (rc != 0) {
            VESK_LOG(5, "[%d:%d]:scan_increase_buf(%d) failed: %d\n", ctx->type, ctx->depth, (int)u,
                     rc);
        } else {
            VESK_LOG(5, "[%d:%d]:scan_increase_buf(%d) done: %ld/%d\n", ctx->type, ctx->depth,
                     (int)u, (long)(ctx->data_end - ctx->window), (int)ctx->buffer_size);
            room += u;
        }
    }
    // Measured after the growth above, which changes the space. start must be taken after it too,
    // in case the buffer has moved.
    uint32_t free_room = (uint32_t)(ctx->window_end - ctx->data_end);
    if (room > free_room)
        room = free_room;
    // A held-back '/' goes before the decoded text: it is decoded one unit
    // further on, so that writing never overtakes reading.
    uint32_t gap = slash && room >= 2 * u ? u : 0;
    uint8_t *const start = ctx->data_end;
    // The decoder writes from data_end on, so moving it keeps the gap free in front of the text.
    ctx->data_end = start + gap;
    uint32_t decoded = room - gap;
    uint32_t used = pre_scan_html_decode(ctx, input, length, &decoded, mode, flags);
    // Rounded to whole units, because at() reads a full unit at a time.
    const uint8_t *r = start + gap, *end = start + gap + bt_round(decoded, mode);
    uint8_t *w = start;
    auto at = [&](const uint8_t *p) { return bt_unit(p, mode); };
    uint64_t &f = ctx->flags;
    // Held state is settled only when a unit has arrived; an empty chunk leaves it waiting. The
    // two flags never wait together: a '/' is held outside a comment, a '*' inside one.
    if (r < end) {
        if (f & SCTX_CSS_SLASH) {
            f &= ~SCTX_CSS_SLASH;
            // The held '/' and this '*' open a comment, so neither is written. With any other unit
            // the '/' was plain text and goes into the gap.
            if (at(r) == '*') {
                f |= SCTX_CSS_COMMENT;
                r += u;
            } else if (gap) {
                bt_put_unit(w, '/', mode);
                w += u;
            }
        } else if (f & SCTX_CSS_STAR) {
            uint32_t c = at(r);
            f &= ~SCTX_CSS_STAR;
            // A second '*' is read again: "**/" split after its first '*'
            // still ends the comment.
            if (c != '*')
                r += u;
            if (c == '/')
                f &= ~SCTX_CSS_COMMENT;
        }
    }
    while (r < end) {
        if (f & SCTX_CSS_COMMENT) {
            const uint8_t *p = r;
            while (p < end && at(p) != '*')
                p += u;
            if (p >= end) {
                r = end;
                break;
            }
            // The '*' is the last unit, so only the next chunk can tell whether it ends the
            // comment.
            if (p + u >= end) {
                f |= SCTX_CSS_STAR;
                r = end;
                break;
            }
            if (at(p + u) == '/') {
                f &= ~SCTX_CSS_COMMENT;
                r = p + 2 * u;
            } else {
                r = p + u;
            }
            continue;
        }
        const uint8_t *p = r;
        for (; p < end; p += u) {
            uint32_t c = at(p);
            if ((f & SCTX_CSS_DQUOTE)   ? c == '"'
                : (f & SCTX_CSS_SQUOTE) ? c == '\''
                                        : (c == '"' || c == '\'' || c == '/'))
                break;
        }
        size_t n = (size_t)(p - r);
        // Source and target overlap once something shorter than the text behind it has been cut,
        // hence memmove.
        memmove(w, r, n);
        w += n;
        r = p;
        if (r >= end)
            break;
        uint32_t c = at(r);
        if (c == '"' || c == '\'') {
            memmove(w, r, u);
            w += u;
            r += u;
            // One toggle serves both ends of a string, since within it the loop above stops only
            // at the matching quote.
            f ^= c == '"' ? SCTX_CSS_DQUOTE : SCTX_CSS_SQUOTE;
            continue;
        }
        // What is left is a '/' outside a string; the unit after it decides whether a comment
        // opens.
        if (r + u < end) {
            if (at(r + u) == '*') {
                f |= SCTX_CSS_COMMENT;
                r += 2 * u;
            } else {
                memmove(w, r, u);
                w += u;
                r += u;
            }
            continue;
        }
        // A '/' at the end: a comment may start in the next chunk.
        if (flags & BT_DECODE_FINAL) {
            // No more input will come, so the '/' cannot open a comment and is written as text.
            memmove(w, r, u);
            w += u;
        } else {
            f |= SCTX_CSS_SLASH;
        }
        r += u;
    }
    // Gives back the space of what was cut, and the gap too if no '/' went into it.
    ctx->data_end = w;
    *out_length = (uint32_t)(w - start);
    VESK_LOG(5, "[%d:%d][%d]:pre_scan_css(%d,%x) = in[%d/%d],out[%d]{%.*s}\n", ctx->type,
             ctx->depth, (int)ctx->state, (int)mode, (unsigned)flags, (int)used, (int)length,
             (int)*out_length, *out_length < 64 ? (int)*out_length : 64, (const char *)start);
    return used;
}
