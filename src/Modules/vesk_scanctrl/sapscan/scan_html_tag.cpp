// The markup scanner inside a tag: the rest of its name, its attributes
// with their names and values, and the two steps that end an attribute
// and a tag.
#include "scan_html.h"

#include "vesk_log.h"

namespace sapscan {
namespace html {

namespace {

constexpr uint32_t VT = 0x0B;

// After an attribute name: blank, '/', '=', '>', VT or NUL.
inline bool name_delimiter(uint32_t c) {
    return is(c, C_BLANK | C_SLASH | C_EQ | C_GT | C_NULVT);
}

inline bool nul_or_vt(uint32_t c) {
    return c == 0 || c == VT;
}

// The value kind an attribute id gives in the current tag.
void mark_attribute(scan_ctx *ctx, int id) {
    // Ids 18, 35 and 40 set their kind in whichever tag they occur, while 17, 28 and 36 also need
    // a flag of the current tag.
    uint64_t &f = ctx->flags;
    switch (id) {
    case 17:
        if (f & IFRAME)
            f |= VALUE_HTML;
        break;
    case 18:
        f |= VALUE_URI;
        // Collecting is requested only while nothing has been collected, so a later value does not
        // add to an earlier one.
        if ((f & XML_STYLESHEET) && ctx->collected_length == 0)
            f |= COLLECT_VALUE;
        break;
    case 28:
        if (f & (XSL_ELEMENT | XSL_ATTRIBUTE))
            f |= VALUE_XSL_NAME;
        break;
    case 35:
        f |= VALUE_META_CONTENT;
        break;
    case 36:
        if (f & META)
            f |= VALUE_META_CHARSET;
        break;
    case 40:
        f |= VALUE_STYLE;
        break;
    default:
        break;
    }
}

// A quote or the start of an unquoted value opens state 6.
int32_t open_value(scan_ctx *ctx, Text t, const uint8_t **out, uint64_t quote) {
    ctx->flags |= quote;
    ctx->state = 6;
    // A fresh child keeps state left by an earlier value or text out of this one.
    if (ctx->flags & VALUE_KINDS)
        new_child(ctx);
    // The state is already 6 and `t` is where the value begins when the fork is requested. An
    // unquoted value passes quote 0 and asks for none.
    if (quote && !(ctx->flags & SCTX_HAS_OPEN_QUOTE))
        return done(t, out, FORK_OPEN_QUOTE);
    return done(t, out, -1);
}

} // namespace

// Expects `t` on the '>', which it consumes.
int32_t end_of_tag(scan_ctx *ctx, Text t, const uint8_t **out) {
    t.step();
    // The old flags are kept because the next line clears STYLE and XSL_ATTRIBUTE, which decide
    // below what follows the tag. RAW_TEXT is not in PER_TAG and stays set.
    uint64_t was = ctx->flags;
    ctx->flags &= ~PER_TAG;
    // STYLE is tested before RAW_TEXT: both lead to state 9, but style text needs a child to scan
    // it.
    if (was & STYLE) {
        ctx->state = 9;
        new_child(ctx);
    } else if (was & RAW_TEXT) {
        ctx->state = 9;
        drop_child(ctx);
    } else {
        ctx->state = 0;
        if (was & XSL_ATTRIBUTE) {
            // Set after the clearing, this flag outlives the tag, and the new child is there for
            // the content that follows.
            ctx->flags |= IN_XSL_ATTRIBUTE;
            new_child(ctx);
        } else {
            drop_child(ctx);
        }
    }
    return done(t, out, -1);
}

// Does not move `t`: callers step over a separator first, or leave the character in place to start
// the next attribute. Any value kind is forgotten, so a name without a value leaves nothing
// behind.
int32_t end_of_attribute(scan_ctx *ctx, Text t, const uint8_t **out) {
    ctx->state = 2;
    ctx->flags &= ~PER_ATTRIBUTE;
    drop_child(ctx);
    return done(t, out, -1);
}

int32_t scan_html_tag_name(scan_ctx *ctx, Text t, const uint8_t **out) {
    t.p += find(t, C_GT | C_BLANK | C_SLASH | C_NULVT);
    if (!t.has())
        return done(t, out, 0);
    uint32_t c = t.at();
    if (c == '>')
        return end_of_tag(ctx, t, out);
    if (is(c, C_BLANK | C_SLASH) || ie(ctx)) {
        t.step();
        ctx->state = 2;
        return done(t, out, -1);
    }
    // What remains is NUL or VT in the strict reading. The fork is requested with the character
    // unconsumed, so that it can be read both ways.
    if (!(ctx->flags & SCTX_HAS_IE))
        return done(t, out, FORK_IE);
    // With the other reading already present, the character counts as part of the name and the
    // state stays.
    t.step();
    return done(t, out, -1);
}

int32_t scan_html_elem(scan_ctx *ctx, Text t, const uint8_t **out) {
    t.p += skip(t, C_BLANK | C_SLASH | (ie(ctx) ? C_NULVT : 0));
    if (!t.has())
        return done(t, out, 0);
    uint32_t c = t.at();
    if (c == '=') {
        // An '=' with no name before it leads straight to a value in the lenient reading; in the
        // strict one it is the first character of a name.
        if (ie(ctx)) {
            t.step();
            ctx->state = 5;
            return done(t, out, -1);
        }
        if (!(ctx->flags & SCTX_HAS_IE))
            return done(t, out, FORK_IE);
        t.step();
        ctx->state = 3;
        return done(t, out, -1);
    }
    if (c == '>')
        return end_of_tag(ctx, t, out);
    // Names starting with 'o' are looked up in the event table, and a complete match there is
    // itself the result. Other names only set the value kind.
    const bool event = c == 'o' || c == 'O';
    if (!event && nul_or_vt(c) && !ie(ctx) && !(ctx->flags & SCTX_HAS_IE))
        return done(t, out, FORK_IE);
    const bt_str *p = nullptr;
    int m = event ? match_set(ctx, bt_gstrs_html_event_tags, "bt_gstrs_html_event_tags", t, &p)
                  : match_set(ctx, bt_gstrs_html_attr_tags, "bt_gstrs_html_attr_tags", t, &p);
    // The position stays at the start of the name, so the whole name can be matched again once
    // more input is there.
    if (m == 0)
        return done(t, out, 0);
    if (m > 0) {
        Text after{t.p + p->size, t.end, t.mode};
        // The unit behind the match decides whether the name is complete, so it must have arrived
        // too.
        if (!after.has())
            return done(t, out, 0);
        // Set before the delimiter check, because state 3 follows either way: after a full match
        // it handles the delimiter, otherwise it skips the rest of the name.
        ctx->state = 3;
        if (name_delimiter(after.at())) {
            if (event)
                return done(after, out, p->id);
            mark_attribute(ctx, p->id);
            return done(after, out, -1);
        }
    }
    ctx->state = 3;
    t.step();
    return done(t, out, -1);
}

int32_t scan_html_attr_name(scan_ctx *ctx, Text t, const uint8_t **out) {
    t.p += find(t, C_GT | C_BLANK | C_EQ | C_SLASH | C_NULVT);
    if (!t.has())
        return done(t, out, 0);
    uint32_t c = t.at();
    switch (c) {
    case '=':
        t.step();
        ctx->state = 5;
        return done(t, out, -1);
    case '>':
        return end_of_tag(ctx, t, out);
    case '/':
        t.step();
        return end_of_attribute(ctx, t, out);
    default:
        break;
    }
    // A blank, or NUL or VT in the lenient reading, ends the name, but an '=' may still follow;
    // state 4 looks for it and the value kind is kept.
    if (is(c, C_BLANK) || ie(ctx)) {
        t.step();
        ctx->state = 4;
        return done(t, out, -1);
    }
    if (!(ctx->flags & SCTX_HAS_IE))
        return done(t, out, FORK_IE);
    t.step();
    return done(t, out, -1);
}

int32_t scan_html_attr_space_equal(scan_ctx *ctx, Text t, const uint8_t **out) {
    t.p += skip(t, C_BLANK | (ie(ctx) ? C_NULVT : 0));
    if (!t.has())
        return done(t, out, 0);
    uint32_t c = t.at();
    switch (c) {
    case '=':
        t.step();
        ctx->state = 5;
        return done(t, out, -1);
    case '>':
        return end_of_tag(ctx, t, out);
    case '/':
        t.step();
        return end_of_attribute(ctx, t, out);
    default:
        break;
    }
    // In the lenient reading the skip above has passed these characters, so this concerns the
    // strict one.
    if (nul_or_vt(c) && !lenient(ctx))
        return done(t, out, FORK_IE);
    // The character starts the next attribute.
    return end_of_attribute(ctx, t, out);
}

int32_t scan_html_attr_equal_space(scan_ctx *ctx, Text t, const uint8_t **out) {
    t.p += skip(t, C_BLANK | (ie(ctx) ? C_NULVT : 0));
    if (!t.has())
        return done(t, out, 0);
    uint32_t c = t.at();
    if (c == '"' || c == '\'') {
        t.step();
        return open_value(ctx, t, out, c == '"' ? DQUOTE : SQUOTE);
    }
    // A '>' right after the '=' means an empty value, so no value state is opened.
    if (c == '>')
        return end_of_tag(ctx, t, out);
    if (c == '`') {
        if (ie(ctx)) {
            t.step();
            return open_value(ctx, t, out, BQUOTE);
        }
        if (!(ctx->flags & SCTX_HAS_IE))
            return done(t, out, FORK_IE);
        // In the strict reading the backquote is no delimiter. It is not stepped over and becomes
        // the first character of an unquoted value.
        return open_value(ctx, t, out, 0);
    }
    if (nul_or_vt(c) && !lenient(ctx))
        return done(t, out, FORK_IE);
    return open_value(ctx, t, out, 0);
}

// Can run several times for one value, once per stretch of input; the child carries the scan from
// one call to the next.
int32_t scan_html_attr_value(scan_ctx *ctx, Text t, const uint8_t **out) {
    const uint64_t f = ctx->flags;
    const bool has_ie = (f & SCTX_HAS_IE) != 0;
    uint16_t ends;
    // Inside quotes, '>' and blanks belong to the value. NUL is searched for only while no IE fork
    // exists, so that the fork can be requested at that point.
    if (f & SQUOTE)
        ends = C_SQUOTE | (has_ie ? 0 : C_NUL);
    else if (f & DQUOTE)
        ends = C_DQUOTE | (has_ie ? 0 : C_NUL);
    else if (f & BQUOTE)
        ends = C_BQUOTE | (has_ie ? 0 : C_NUL);
    else if (ie(ctx) || !has_ie)
        ends = C_GT | C_BLANK | C_NULVT;
    else
        ends = C_GT | C_BLANK;
    uint32_t n = find(t, ends);
    const bool found_end = n < t.left();
    const uint32_t end_char = found_end ? Text{t.p + n, t.end, t.mode}.at() : 0;
    // This comes before the child is fed and before `t` moves, so no part of the value is scanned
    // twice.
    if (found_end && nul_or_vt(end_char) && !lenient(ctx))
        return done(t, out, FORK_IE);
    // A value that runs to the end of the file ends with it.
    const bool final = found_end || (f & SCTX_EOF);
    // The value has ended, so the fork held for an unclosed quote is marked SCTX_STUCK and its
    // result is reset.
    if (found_end) {
        if (f & SCTX_HAS_OPEN_QUOTE) {
            scan_fork *q = first_fork(ctx, CTX_OPEN_QUOTE);
            if (q)
                q->ctx->flags |= SCTX_STUCK;
        }
        ctx->quote_result = 0;
    }
    // Without a value kind nothing is fed, and the stretch counts as fully used.
    uint32_t used = n;
    int32_t found = 0;
    if (f & VALUE_KINDS) {
        ChildKind kind;
        if (f & VALUE_HTML)
            kind = ChildKind::ValueHtml;
        else if (f & VALUE_URI)
            kind = ChildKind::ValueUri;
        else if (f & VALUE_META_CONTENT)
            kind = ChildKind::ValueMetaContent;
        else if (f & VALUE_STYLE)
            kind = ChildKind::ValueStyle;
        else if (f & VALUE_XSL_NAME)
            kind = (f & XSL_ELEMENT) ? ChildKind::XslElementName : ChildKind::XslAttributeName;
        else
            kind = ChildKind::MetaCharset;
        used = feed_child(ctx, kind, t.p, n, t.mode, final, &found);
        scan_ctx *child = ctx->child;
        if (child) {
            // The child goes away when the attribute ends, so its verdict is copied to flags that
            // PER_TAG does not clear.
            if (kind == ChildKind::XslAttributeName)
                ctx->flags |= child->flags & (XSL_ATTR_HTML | XSL_ATTR_URI);
            // A child in state 0 needs no more input; without the kind flag, later stretches of
            // this value are skipped unscanned.
            if (child->state == 0 && kind == ChildKind::MetaCharset)
                ctx->flags &= ~VALUE_META_CHARSET;
            if (child->state == 0 &&
                (kind == ChildKind::XslElementName || kind == ChildKind::XslAttributeName))
                ctx->flags &= ~VALUE_XSL_NAME;
        }
        if (found > 0)
            return done(t, out, found);
    }
    // Once the value is final, bytes the child did not take are passed over.
    if (final || used >= n) {
        if (!found_end) {
            t.p = t.end;
            return done(t, out, 0);
        }
        t.p += n;
        if (end_char == '>')
            return end_of_tag(ctx, t, out);
        t.step();
        return end_of_attribute(ctx, t, out);
    }
    // The child wants more input: if it took 90 of 100 bytes, the last 10 stay unconsumed and are
    // offered again with the next stretch.
    t.p += used;
    return done(t, out, 0);
}

} // namespace html
} // namespace sapscan
