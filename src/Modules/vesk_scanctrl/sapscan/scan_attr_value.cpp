/*
 * Checks one attribute value, starting at the cursor, for a name that matters to the scan. It
 * expects ctx->state to be set beforehand to 1, 2 or 3 according to the kind of value. States 1
 * and 2 can return the id of the matched pattern as a finding, while states 2 and 3 can leave a
 * flag in this context or its parent instead. A mismatch sets state 0, in which the rest of the
 * value is consumed without a finding.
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

// 1 matched (p set), 0 more input needed, -1 no match.
int match(scan_ctx *ctx, const bt_gstrs *set, const char *name, const Text &t, const bt_str **p) {
    *p = nullptr;
    int r = bt_gstrs_match(set, t.p, t.left(), (ctx->flags & SCTX_EOF) != 0, p);
    VESK_LOG(5, "[%d:%d]:bt_gstrs_match(%s[%d],%x) = %d,%d\n", ctx->type, ctx->depth, name,
             (int)t.mode, (unsigned)((ctx->flags & SCTX_EOF) != 0), r, *p ? (int)(*p)->id : 0);
    if (r != 0)
        return -1;
    return *p ? 1 : 0;
}

int32_t xsl_attr(scan_ctx *ctx, Text t, const uint8_t **out) {
    if (!t.has())
        return done(t, out, 0);
    const bt_str *p = nullptr;
    uint32_t first = t.at();
    int m = (first == 'o' || first == 'O')
                ? match(ctx, &bt_gstrs_html_event_tags[t.mode], "bt_gstrs_html_event_tags", t, &p)
                : match(ctx, &bt_gstrs_html_attr_tags[t.mode], "bt_gstrs_html_attr_tags", t, &p);
    if (m == 0)
        return done(t, out, 0);
    if (m < 0) {
        t.step();
        ctx->state = 0;
        return done(t, out, -1);
    }
    Text after{t.p + p->size, t.end, t.mode};
    // The name may go on in the next piece, so a match at the very end counts only once the input
    // is known to be over.
    if (!after.has() && !(ctx->flags & SCTX_EOF))
        return done(t, out, 0);
    // A letter or digit right after the match means that the pattern is just the beginning of a
    // longer name, which is not the one looked for.
    if (after.has() && sapscan::ascii_alnum(after.at())) {
        ctx->state = 0;
        return done(after, out, -1);
    }
    // Ids 17 and 18 are not findings: they leave a flag and keep state 2. The default ids are
    // returned with the cursor still at the start of the name.
    switch (p->id) {
    case 17:
        ctx->flags |= SCTX_XSL_ATTR_HTML;
        return done(after, out, -1);
    case 18:
        ctx->flags |= SCTX_XSL_ATTR_URI;
        return done(after, out, -1);
    case 28:
        ctx->state = 0;
        return done(after, out, -1);
    default: // 10, 35, 36, 40
        return done(t, out, p->id);
    }
}

} // namespace

int32_t scan_attr_value_buf_for_active_content(scan_ctx *ctx, const uint8_t *history,
                                               const uint8_t *cursor, uint32_t length,
                                               const uint8_t **out_cursor, uint32_t mode) {
    (void)history;
    Text t{cursor, cursor + length, mode};
    switch (ctx->state) {
    case 1: { // the name of an xsl:element
        const bt_str *p = nullptr;
        int m = match(ctx, &bt_gstrs_html_xsl_script_tags[mode], "bt_gstrs_html_xsl_script_tags", t,
                      &p);
        if (m > 0)
            return done(t, out_cursor, p->id);
        if (m == 0)
            return done(t, out_cursor, 0);
        ctx->state = 0;
        return done(t, out_cursor, -1);
    }
    case 2: // the name of an xsl:attribute
        return xsl_attr(ctx, t, out_cursor);
    case 3: { // the charset of a meta
        int matched = 0;
        int r = bt_str_match(&bt_str_meta_content_utf7[mode], t.p, t.left(), &matched);
        if (matched) {
            // The flag goes to the parent, since this context holds just the attribute value; a
            // root context has no parent.
            if (ctx->parent)
                ctx->parent->flags |= SCTX_UTF7_CHARSET;
            ctx->state = 0;
            return done(t, out_cursor, -1);
        }
        if (r == 0)
            return done(t, out_cursor, 0);
        t.step();
        ctx->state = 0;
        return done(t, out_cursor, -1);
    }
    default:
        t.p = t.end;
        return done(t, out_cursor, 0);
    }
}
