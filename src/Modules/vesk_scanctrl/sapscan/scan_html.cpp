// The markup scanner: text between tags, comments, conditional comments,
// raw-text element content and ignored blocks, the child scans of values
// and texts, and the XSLT hook. Tags and attributes are in
// scan_html_tag.cpp.
#include "scan_html.h"

#include <stdlib.h>
#include <string.h>

#include "bt_codec.h"
#include "vesk_log.h"
#include "xslt_stub.h"

using sapscan::Text;
using namespace sapscan::html;

namespace {

// Log position of a pointer into the window: the stream total minus the distance from p to the end
// of the data. With total 1000 and p 24 bytes before data_end it gives 976.
inline intmax_t pos_of(const scan_ctx *c, const uint8_t *p) {
    return (intmax_t)c->total - (intmax_t)(c->data_end - p);
}

} // namespace

// May return null. The callers that store the result in ctx->child leave it null then, and the
// code that uses the child has to test for it.
scan_ctx *scan_new_value_ctx(scan_ctx *parent) {
    scan_ctx *c = scan_new_ctx(parent, SCAN_CHILD_BUF, 0);
    if (c)
        c->flags |= ALL_FORKS;
    return c;
}

namespace sapscan {
namespace html {

namespace {

struct ChildRow {
    ChildKind kind;
    const char *name; // of the callback, for the log
    pre_scan_decoder decoder;
    content_callback callback;
    uint32_t decoder_flags; // BT_HTML_DROP_CTL where TAB, CR and LF are dropped
    int32_t state;          // set on the child before each chunk; -1: left alone
};

// feed_child indexes this table with the ChildKind value itself, so the rows must stand in the
// order of the enumerators. The assertion below checks the number of rows, not their order. The
// three attribute value rows share decoder and callback and differ in the state they set: 1, 2 or
// 3.
const ChildRow kChildren[] = {
    {ChildKind::ValueHtml, "scan_html_buf_for_active_content", pre_scan_html_decode,
     scan_html_buf_for_active_content, 0, -1},
    {ChildKind::ValueUri, "scan_uri_buf_for_active_content", pre_scan_html_decode,
     scan_uri_buf_for_active_content, BT_HTML_DROP_CTL, -1},
    {ChildKind::ValueMetaContent, "scan_meta_content_buf_for_active_content", pre_scan_html_decode,
     scan_meta_content_buf_for_active_content, BT_HTML_DROP_CTL, -1},
    {ChildKind::ValueStyle, "scan_css_buf_for_active_content", pre_scan_css,
     scan_css_buf_for_active_content, BT_HTML_DROP_CTL, -1},
    {ChildKind::XslElementName, "scan_attr_value_buf_for_active_content", pre_scan_html_decode,
     scan_attr_value_buf_for_active_content, 0, 1},
    {ChildKind::XslAttributeName, "scan_attr_value_buf_for_active_content", pre_scan_html_decode,
     scan_attr_value_buf_for_active_content, 0, 2},
    {ChildKind::MetaCharset, "scan_attr_value_buf_for_active_content", pre_scan_html_decode,
     scan_attr_value_buf_for_active_content, 0, 3},
    {ChildKind::StyleText, "scan_css_buf_for_active_content", pre_scan_css,
     scan_css_buf_for_active_content, BT_HTML_DROP_CTL, -1},
    {ChildKind::XslContentHtml, "scan_html_buf_for_active_content", pre_scan_html_decode,
     scan_html_buf_for_active_content, 0, -1},
    {ChildKind::XslContentUri, "scan_uri_buf_for_active_content", pre_scan_html_decode,
     scan_uri_buf_for_active_content, BT_HTML_DROP_CTL, -1},
};
static_assert(sizeof kChildren / sizeof kChildren[0] == 10, "one row per child scan");

} // namespace

// Returns 1 with *p set for a match, 0 when more input is needed to decide, and -1 when no pattern
// fits. On 0 a caller must keep the '<' unread so that the match can be tried again from it.
// t.mode indexes the sets, so it has to be checked before, as the entry function does.
int match_set(scan_ctx *ctx, const bt_gstrs *sets, const char *name, const Text &t,
              const bt_str **p) {
    *p = nullptr;
    int final = (ctx->flags & SCTX_EOF) != 0;
    int r = bt_gstrs_match(&sets[t.mode], t.p, t.left(), final, p);
    VESK_LOG(5, "[%d:%d]:bt_gstrs_match(%s[%d],%x) = %d,%d@%jd/%jd\n", ctx->type, ctx->depth, name,
             (int)t.mode, (unsigned) final, r, *p ? (int)(*p)->id : 0, pos_of(ctx, t.p),
             (intmax_t)ctx->total);
    if (r != 0)
        return -1;
    // At the end of the input a text too short for any pattern matches
    // none: there is no more to wait for.
    if (!*p && final)
        return -1;
    return *p ? 1 : 0;
}

// The pointer is cleared between the free and the allocation, so the context does not refer to a
// freed child while the new one is made.
void new_child(scan_ctx *ctx) {
    scan_free_ctx(ctx->child);
    ctx->child = nullptr;
    ctx->child = scan_new_value_ctx(ctx);
}

void drop_child(scan_ctx *ctx) {
    scan_free_ctx(ctx->child);
    ctx->child = nullptr;
}

scan_fork *first_fork(scan_ctx *ctx, uint8_t type) {
    for (scan_fork *f = ctx->forks; f; f = f->next)
        if (f->ctx && f->ctx->type == type)
            return f;
    return nullptr;
}

// Passes one chunk through the decoder of the row into the child and its callback. Returns how
// much of the input was used, which can be less than length; the caller has to offer the rest
// again. A positive *found is the result to report.
uint32_t feed_child(scan_ctx *ctx, ChildKind kind, const uint8_t *p, uint32_t length, uint32_t mode,
                    bool final, int32_t *found) {
    const ChildRow &row = kChildren[(int)kind];
    scan_ctx *child = ctx->child;
    if (child) {
        // One child takes many chunks, so the end mark is set or cleared for each of them. Left
        // over from an earlier chunk, it would make match_set give up on a pattern that the next
        // chunk could complete.
        if (final)
            child->flags |= SCTX_EOF;
        else
            child->flags &= ~SCTX_EOF;
        // Rows with -1 keep the state of the child, so an HTML child goes on inside the tag or
        // comment where the last chunk stopped.
        if (row.state >= 0)
            child->state = (uint32_t)row.state;
        if (kind == ChildKind::ValueUri) {
            if (ctx->flags & XML_STYLESHEET)
                child->flags |= SCTX_STYLESHEET_URI;
            if (ctx->flags & COLLECT_VALUE)
                child->flags |= SCTX_COLLECT;
        }
    }
    *found = 0;
    uint32_t flags = row.decoder_flags | (final ? BT_DECODE_FINAL : 0u);
    uint32_t used = scan_next_buf(child, row.decoder, row.callback, p, length, mode, (int32_t)mode,
                                  flags, found);
    // The end of a value may bring no new bytes, and the child then waits
    // on what it holds: let it read that as the end.
    if (final && *found <= 0 && child && !(child->flags & SCTX_STUCK) &&
        child->data_end > child->window)
        *found = scan_buf(child, row.callback, mode);
    VESK_LOG(5, "[%d:%d]:scan_next_buf(%s,%d) done: %d(%d/%d)@%jd/%jd\n", ctx->type, ctx->depth,
             row.name, (int) final, (int)*found, (int)used, (int)length, pos_of(ctx, p),
             (intmax_t)ctx->total);
    return used;
}

} // namespace html
} // namespace sapscan

namespace {

constexpr uint32_t VT = 0x0B;

inline bool in_ignored_element(const scan_ctx *ctx) {
    return ctx->ignored_element != 0;
}

// The UTF-7 fork is asked for where its reading can still reach the top.
inline bool utf7_due(const scan_ctx *ctx) {
    // The stream and has-fork flags keep a context from asking again when it meets the same input
    // after the request.
    uint64_t f = ctx->flags;
    return (f & UTF7_CHARSET) && !(f & (SCTX_UTF7_STREAM | SCTX_HAS_UTF7)) &&
           (ctx->depth == 0 || (ctx->depth == 1 && ie(ctx)));
}

inline bool open_comment_due(const scan_ctx *ctx) {
    return !(ctx->flags & SCTX_HAS_OPEN_COMMENT) &&
           (ctx->depth == 0 || (ctx->depth == 1 && ie(ctx)));
}

// Returns the offset of the first '<', or the full length when there is none, so the caller tests
// the result against t.left(). One-byte text goes through memchr.
uint32_t find_lt(Text t) {
    if (t.mode == 0) {
        const void *q = memchr(t.p, '<', (size_t)(t.end - t.p));
        return q ? (uint32_t)((const uint8_t *)q - t.p) : (uint32_t)(t.end - t.p);
    }
    return find(t, C_LT);
}

// The pattern ends at the unit `at` when the look-behind reaches its start.
bool ends_at(const bt_str *pattern, const uint8_t *history, const uint8_t *at, const uint8_t *end,
             uint32_t mode) {
    // A pattern may begin in an earlier chunk, so the comparison starts back in the look-behind.
    // For a 3-byte pattern in one-byte text, `before` is 2: history must hold at least two bytes
    // ahead of `at`, and the pattern ends exactly at at + u.
    uint32_t u = bt_unit_size(mode);
    uint32_t before = pattern->size - u; // the pattern's own units before `at`
    if (!history || at < history || (uint32_t)(at - history) < before || at + u > end)
        return false;
    int matched = 0;
    bt_str_match(pattern, at - before, pattern->size, &matched);
    return matched != 0;
}

// State 0. Moves to the next '<', names the tag and sets the state that reads on. Where a result
// is returned with `t`, the cursor stays on the '<' and it is read again, which suits waiting and
// most fork requests; with `past` or `a` the scan goes on behind it.
int32_t scan_html_data(scan_ctx *ctx, Text t, const uint8_t **out) {
    if (utf7_due(ctx))
        return done(t, out, FORK_UTF7);
    const uint32_t off = find_lt(t);
    const bool lt = off < t.left();
    // A snapshot: flags changed further down in ctx->flags do not show in f.
    const uint64_t f = ctx->flags;
    bool fed = false;
    uint32_t used = 0;
    if ((f & IN_XSL_ATTRIBUTE) && (f & (XSL_ATTR_HTML | XSL_ATTR_URI))) {
        // The text after "</xsl:attribute" still belongs to the content.
        if (!ctx->child)
            new_child(ctx);
        int32_t found = 0;
        // A '<' ends this run of content, so `lt` doubles as the final mark for the child.
        used = feed_child(
            ctx, (f & XSL_ATTR_HTML) ? ChildKind::XslContentHtml : ChildKind::XslContentUri, t.p,
            off, t.mode, lt, &found);
        fed = true;
        if (found > 0)
            return done(t, out, found);
    }
    // Without a '<' everything is consumed, except what the child left unused. With 100 bytes
    // offered and 96 used, the cursor moves by 96 and the last 4 come back with the next chunk.
    if (!lt) {
        t.p = (fed && used < off) ? t.p + used : t.end;
        return done(t, out, 0);
    }
    drop_child(ctx);
    t.p += off;
    VESK_LOG(5, "[%d:%d]:bt_char_find('<',%d) = found @%jd/%jd\n", ctx->type, ctx->depth,
             (int)t.mode, pos_of(ctx, t.p), (intmax_t)ctx->total);
    // Asked before any tag is matched, so that the fork can start at the very '<' that prompted
    // it. The flag lets the second pass over this '<' go on.
    if (ctx->depth == 0 && !(f & SCTX_HAS_SERVER_SCRIPT))
        return done(t, out, FORK_SERVER_SCRIPT);

    const bt_str *p = nullptr;
    int m = match_set(ctx, bt_gstrs_html_script_tags, "bt_gstrs_html_script_tags", t, &p);
    if (m == 0)
        return done(t, out, 0);
    int id = 0;
    if (m > 0) {
        id = p->id;
        // Patterns 12 to 15 are complete in themselves. Any other must be followed by a blank, '/'
        // or '>', or else it is just the start of a longer name and the id is dropped. When the
        // next unit has not arrived yet, the scan waits.
        if (id < 12 || id > 15) {
            Text after{t.p + p->size, t.end, t.mode};
            if (!after.has())
                return done(t, out, 0);
            uint32_t c = after.at();
            // NUL and vertical tab end a tag name in the IE reading alone. Another reading first
            // asks for an IE fork, and once that exists takes the text as an unknown tag.
            bool nulvt = c == 0 || c == VT;
            if (is(c, C_BLANK | C_SLASH | C_GT) || (nulvt && ie(ctx))) {
                // a tag
            } else if (nulvt && !(f & SCTX_HAS_IE)) {
                return done(t, out, FORK_IE);
            } else {
                id = 0;
            }
        }
    }
    // Handled ahead of the XSL_CONTENT step, so this tag does not use up a pending reference.
    if (id == 47) {
        t.p += p->size;
        ctx->state = 1;
        return done(t, out, -1);
    }
    // The next tag ends the collected reference. The flag is cleared whatever the transform gives,
    // so one reference is tried once.
    if (f & XSL_CONTENT) {
        int32_t r = scan_html_xslt(ctx, t.mode);
        ctx->flags &= ~XSL_CONTENT;
        if (r > 0)
            return done(t, out, r);
    }
    if (id != 0) {
        Text past{t.p + p->size, t.end, t.mode};
        switch (id) {
        case 1:
            // Outside an ignored element this is a finding at once. Inside one, the content is
            // skipped as raw text, and element 1 is the id that scan_html_pcdata waits for in the
            // end tag.
            ctx->element = 1;
            if (!in_ignored_element(ctx))
                return done(past, out, 1);
            ctx->flags |= RAW_TEXT;
            ctx->state = 2;
            return done(past, out, -1);
        case 11:
            ctx->flags |= XML_STYLESHEET;
            ctx->state = 2;
            return done(past, out, -1);
        case 12:
            // Two readings of the same opener. The open-comment fork steps over the '<' alone and
            // treats the rest as markup that ends at the next '>'. The ordinary reading asks for
            // that fork first, with the cursor still on the '<', and then enters the multi-line
            // comment.
            if (ctx->type == CTX_OPEN_ML_COMMENT) {
                t.step();
                ctx->state = 8;
                return done(t, out, -1);
            }
            if (open_comment_due(ctx))
                return done(t, out, FORK_OPEN_COMMENT);
            ctx->state = 7;
            return done(past, out, -1);
        case 13:
            // The IE reading moves past the opener before it asks for the fork, and itself goes on
            // as in a comment. Other readings make sure an IE context exists, then see a plain
            // comment.
            if (ie(ctx)) {
                ctx->state = 7;
                return done(past, out, FORK_COND_HIDDEN);
            }
            if (!(f & SCTX_HAS_IE))
                return done(t, out, FORK_IE);
            ctx->state = 7;
            return done(past, out, -1);
        case 14:
            // Here the IE reading goes on in the tag name state, while the others skip to the next
            // '>' as in a single-line comment.
            if (ie(ctx)) {
                ctx->state = 1;
                return done(past, out, FORK_COND_REVEAL);
            }
            if (!(f & SCTX_HAS_IE))
                return done(t, out, FORK_IE);
            ctx->state = 8;
            return done(past, out, -1);
        case 15:
            ctx->state = 0;
            return done(past, out, -1);
        case 16:
        case 32:
        case 33:
            ctx->state = 2;
            // An ignoring context remembers the first opener; nested ones do not replace it. Other
            // contexts read the content as raw text up to the end tag with the same id.
            if (f & SCTX_IGNORED) {
                if (ctx->ignored_element == 0)
                    ctx->ignored_element = id;
            } else {
                ctx->flags |= RAW_TEXT | (id == 16 ? IFRAME : 0);
                ctx->element = (uint32_t)id;
            }
            return done(past, out, -1);
        case 26:
        case 27:
            ctx->flags |= id == 26 ? XSL_ELEMENT : XSL_ATTRIBUTE;
            ctx->state = 2;
            return done(past, out, -1);
        case 29:
        case 31:
            ctx->flags |= RAW_TEXT;
            ctx->element = (uint32_t)id;
            ctx->state = 2;
            return done(past, out, -1);
        case 30:
            ctx->flags |= RAW_TEXT | STYLE;
            ctx->element = 30;
            ctx->state = 2;
            return done(past, out, -1);
        case 34:
            ctx->flags |= META;
            ctx->state = 2;
            return done(past, out, -1);
        case 43:
        case 44:
        case 45: {
            // Pairs closers 43, 44 and 45 with openers 16, 32 and 33. Id 44 gives index 1, opener
            // 32, so it ends an ignored block begun by 32 and leaves one begun by 16 open.
            static const int32_t opener[] = {16, 32, 33};
            if (ctx->ignored_element == opener[id - 43])
                ctx->ignored_element = 0;
            ctx->state = 2;
            return done(past, out, -1);
        }
        case 48:
        case 49:
            ctx->state = 1;
            return done(past, out, -1);
        default: // 2, 3, 4
            if (!in_ignored_element(ctx))
                return done(past, out, id);
            ctx->state = 1;
            return done(past, out, -1);
        }
    }

    // Not a known tag: what follows the '<' decides.
    Text a{t.p + t.u(), t.end, t.mode};
    if (!a.has())
        return done(t, out, 0);
    const uint32_t c = a.at();
    const bool letter = is_letter_unit(a.p, t.mode) != 0;
    const bool has_ie = (f & SCTX_HAS_IE) != 0;
    // The IE reading takes '<' plus a letter, '/', '!' or '?' as a tag. The branches below are for
    // the other readings, which ask for an IE fork wherever they would differ from this.
    if (ie(ctx)) {
        if (letter || c == '/' || c == '!' || c == '?')
            ctx->state = 1;
        return done(a, out, -1);
    }
    if (c == 0) {
        if (!has_ie)
            return done(t, out, FORK_IE);
        return done(a, out, -1);
    }
    if (c == '!' || c == '?') {
        if (!has_ie)
            return done(t, out, FORK_IE);
        ctx->state = 8;
        return done(a, out, -1);
    }
    if (c == '/') {
        // "</" needs a third unit: a letter makes it an end tag, anything else is skipped as a
        // comment up to '>'.
        Text b{a.p + t.u(), t.end, t.mode};
        if (!b.has())
            return done(t, out, 0);
        if (is_letter_unit(b.p, t.mode)) {
            ctx->state = 1;
            return done(a, out, -1);
        }
        if (!has_ie)
            return done(t, out, FORK_IE);
        ctx->state = 8;
        return done(a, out, -1);
    }
    // Without a letter the '<' is plain text and the state stays 0. The cursor is one unit
    // further, so in "<<b" the second '<' is examined next.
    if (letter)
        ctx->state = 1;
    return done(a, out, -1);
}

// State 7. Stops at each '>' and looks back to see whether it closes the comment. A reading that
// is not lenient stops at NUL too and asks for an IE fork there.
int32_t scan_html_ml_comment(scan_ctx *ctx, const uint8_t *history, Text t, const uint8_t **out) {
    t.p += find(t, C_GT | (lenient(ctx) ? 0 : C_NUL));
    if (!t.has())
        return done(t, out, 0);
    if (t.at() == 0)
        return done(t, out, FORK_IE);
    const uint32_t mode = t.mode;
    Text past{t.p + t.u(), t.end, mode};
    if (history && t.p >= history && (uint32_t)(t.p - history) >= 3 * t.u()) {
        // This ending closes the comment for other readings but not for IE, which stays in state
        // 7. The fork is requested before the state changes, with the cursor on the '>', so that
        // it can still differ here.
        if (ends_at(&bt_str_html_comment_excl_end[mode], history, t.p, t.end, mode)) {
            if (ie(ctx))
                return done(past, out, -1);
            if (!(ctx->flags & SCTX_HAS_IE))
                return done(t, out, FORK_IE);
            ctx->state = 0;
            return done(past, out, -1);
        }
        if (ends_at(&bt_str_html_comment_end[mode], history, t.p, t.end, mode)) {
            // The comment did close, so the reading that took its opener as ordinary markup is
            // stopped by marking its context stuck, and comment_result is reset with it.
            if (ctx->flags & SCTX_HAS_OPEN_COMMENT) {
                scan_fork *k = first_fork(ctx, CTX_OPEN_ML_COMMENT);
                if (k)
                    k->ctx->flags |= SCTX_STUCK;
            }
            ctx->state = 0;
            ctx->comment_result = 0;
            return done(past, out, -1);
        }
    }
    return done(past, out, -1);
}

// State 8. The cursor stays on the '>' itself; the next state passes over it. COND_REVEAL is used
// up here and sends the scan to state 10 instead of back to text.
int32_t scan_html_sl_comment(scan_ctx *ctx, Text t, const uint8_t **out) {
    t.p += find(t, C_GT);
    if (!t.has())
        return done(t, out, 0);
    if (ctx->flags & COND_REVEAL) {
        ctx->flags &= ~COND_REVEAL;
        ctx->state = 10;
    } else {
        ctx->state = 0;
    }
    return done(t, out, -1);
}

constexpr int32_t MARK_NOTHING = 0;
// Shares one variable with pattern ids, which are positive, and with progress and fork requests,
// which are negative. It has to stay clear of every pattern id.
constexpr int32_t MARK_COMMENT_END = 1000;

// Ends of raw text inside iframe, noframes and noscript are where an
// ignored-block reading is asked for.
inline bool ignored_fork_due(const scan_ctx *ctx) {
    uint32_t e = ctx->element;
    return (e == 16 || e == 32 || e == 33) && !(ctx->flags & (SCTX_IGNORED | SCTX_HAS_IGNORED));
}

// State 9, in two steps. The first finds the next stop and records what it is in `mark` and where
// the text read so far ends in `taken`. The second feeds that text to the style child, if there is
// one, and then acts on the mark.
int32_t scan_html_pcdata(scan_ctx *ctx, const uint8_t *history, Text t, const uint8_t **out) {
    const uint64_t f = ctx->flags;
    const uint32_t u = t.u();
    // A '>' matters just while a comment is open inside the raw text, where it may end it.
    uint16_t mask = C_LT | (lenient(ctx) ? 0 : C_NUL) | ((f & RAW_COMMENT) ? C_GT : 0);
    uint32_t off = find(t, mask);
    int32_t mark = MARK_NOTHING;
    const uint8_t *taken = t.end;
    const bt_str *p = nullptr;
    if (off < t.left()) {
        Text at{t.p + off, t.end, t.mode};
        uint32_t c = at.at();
        if (c == '<') {
            int m = match_set(ctx, bt_gstrs_html_pcdata_end_tags, "bt_gstrs_html_pcdata_end_tags",
                              at, &p);
            // The end tag of the element itself. If it lies in an open comment, a fork that keeps
            // reading the comment is asked for first, from the '<'; on the second pass the flag is
            // set and the element ends here.
            if (m > 0 && (uint32_t)p->id == ctx->element) {
                if ((f & RAW_COMMENT) && !(f & SCTX_HAS_PCDATA_COMMENT) &&
                    ctx->type != CTX_PCDATA_COMMENT) {
                    mark = FORK_PCDATA_COMMENT;
                    taken = at.p;
                } else {
                    mark = p->id;
                    taken = at.p + p->size;
                }
            } else if (m != 0) {
                // Any other tag, known or not, prompts the ignored-block fork while it is due.
                // After that an unknown one costs a single unit of progress, and a known one is
                // passed over whole.
                if (ignored_fork_due(ctx)) {
                    mark = FORK_IGNORED;
                    taken = at.p;
                } else if (m > 0) {
                    mark = p->id;
                    taken = at.p + p->size;
                } else {
                    mark = -1;
                    taken = at.p + u;
                }
            } else {
                // Still undecided: the text before the '<' is taken, and the '<' waits for more
                // input.
                taken = at.p;
            }
        } else if (c == '>') {
            mark = ends_at(&bt_str_html_comment_end[t.mode], history, at.p, t.end, t.mode)
                       ? MARK_COMMENT_END
                       : -1;
            taken = at.p + u;
        } else {
            mark = FORK_IE;
            taken = at.p;
        }
    }
    VESK_LOG(5, "[%d:%d]:find_pcdata_tag(%d) = %d@%jd/%jd\n", ctx->type, ctx->depth,
             (int)ctx->element, (int)mark, pos_of(ctx, taken), (intmax_t)ctx->total);
    const uint32_t n = (uint32_t)(taken - t.p);
    if (ctx->element == 30 && ctx->child) {
        int32_t found = 0;
        // Each stop counts as the end of a chunk for the style child, and so does the end of the
        // input.
        uint32_t used = feed_child(ctx, ChildKind::StyleText, t.p, n, t.mode,
                                   mark != MARK_NOTHING || (f & SCTX_EOF), &found);
        if (found > 0)
            return done(t, out, found);
        // With no stop found, the part the child did not use has to be offered again, so the
        // cursor moves by `used` and not to `taken`.
        if (mark == MARK_NOTHING && used < n) {
            t.p += used;
            return done(t, out, 0);
        }
    }
    Text after{taken, t.end, t.mode};
    if (mark < 0)
        return done(after, out, mark);
    if (mark != MARK_NOTHING && mark != MARK_COMMENT_END && (uint32_t)mark == ctx->element) {
        // In the comment fork an end tag inside the comment is just text, and the element stays
        // open.
        if (ctx->type == CTX_PCDATA_COMMENT && (f & RAW_COMMENT))
            return done(after, out, -1);
        // State 2 reads the rest of the end tag. The raw text flags and the child belong to this
        // element and must not reach the next one.
        ctx->element = 0;
        ctx->state = 2;
        ctx->flags &= ~(RAW_TEXT | RAW_COMMENT);
        drop_child(ctx);
        return done(after, out, -1);
    }
    if (mark == 12) {
        ctx->flags |= RAW_COMMENT;
        return done(after, out, -1);
    }
    if (mark == MARK_COMMENT_END) {
        ctx->flags &= ~RAW_COMMENT;
        return done(after, out, -1);
    }
    // Nothing taken means an undecided '<' stands at the cursor. Returning 0 asks for more input,
    // since -1 would claim progress that was not made.
    if (n == 0)
        return done(t, out, 0);
    return done(after, out, after.p >= t.end ? 0 : -1);
}

// State 10. Skips all text up to the end mark of the conditional block. Without a match the cursor
// moves by the offset the search returned, and the rest is searched again with the next chunk.
int32_t scan_html_excluding_cond_reveal(scan_ctx *ctx, Text t, const uint8_t **out) {
    const bt_str *pat = &bt_str_html_cond_reveal_end[t.mode];
    int matched = 0;
    uint32_t off = bt_str_search(pat, t.p, t.left(), t.mode, &matched);
    if (!matched) {
        t.p += off;
        return done(t, out, 0);
    }
    scan_ctx *parent = ctx->parent;
    // The parent is back in plain text and neither side is in an ignored block, so from here both
    // would read the same.
    if (parent && parent->state == 0 && parent->ignored_element == 0 && ctx->ignored_element == 0)
        ctx->flags |= SCTX_STUCK; // this reading has nothing more to add
    t.p += off + pat->size;
    ctx->state = 0;
    ctx->element = 0;
    ctx->flags &= ~RAW_TEXT;
    return done(t, out, -1);
}

} // namespace

// Turns the collected reference into a one-byte C string, runs the transform on the scanned file
// with it, and has the output scanned in a child of its own. Returns 1 for a finding; a failed
// allocation, conversion or transform gives 0.
int32_t scan_html_xslt(scan_ctx *ctx, uint32_t mode) {
    if (mode > 2)
        return 0;
    // The reference comes from the scanned document. An engine put behind
    // this hook must open nothing but the scanned file and the stylesheet
    // beside it (no other files, no URLs), and must refuse references that
    // are not plain ASCII.
    uint32_t len = ctx->collected ? ctx->collected_length : 0;
    char *ref = (char *)malloc((size_t)len + 1);
    if (!ref)
        return 0;
    uint32_t out = len;
    if (mode == 0) {
        if (len)
            memcpy(ref, ctx->collected, len);
    } else {
        uint32_t in = bt_convert(ctx->collected, len, mode, (uint8_t *)ref, &out, 0);
        // A reference that did not convert in full is dropped, not used in part.
        if (in != bt_round(len, mode)) {
            free(ref);
            return 0;
        }
    }
    ref[out] = 0;
    const char *file = ctx->root ? ctx->root->name : nullptr;
    // "#" stands for the scanned file itself, so its own name replaces the reference.
    if (strcmp(ref, "#") == 0) {
        free(ref);
        ref = file ? strdup(file) : nullptr;
        if (!ref)
            return 0;
    }
    int32_t found = 0;
    if (ref[0] && file) {
        scan_ctx *child = scan_new_value_ctx(ctx);
        if (child) {
            xslt_hook_arg hook = {child, (int32_t)mode};
            int rc = xslt_transform(file, ref, &hook, scan_html_xslt_result,
                                    scan_html_xslt_result_final);
            // Both are needed: the transform must succeed, and the result callbacks must have left
            // the found flag on the child. It is read before the child is freed.
            if (rc == 0 && (child->flags & SCTX_XSLT_FOUND))
                found = 1;
            scan_free_ctx(child);
            VESK_LOG(5, "[%d:%d]:scan_html_xslt(%s,%s) done = %d\n", ctx->type, ctx->depth, file,
                     ref, rc);
        }
    }
    free(ref);
    if (found)
        ctx->flags &= ~XSL_CONTENT;
    return found;
}

// Entry point: the state kept in the context picks the function, so a tag or comment can span many
// calls. The length is rounded to whole units first, so with two-byte units 7 bytes are read as 6.
int32_t scan_html_buf_for_active_content(scan_ctx *ctx, const uint8_t *history,
                                         const uint8_t *cursor, uint32_t length,
                                         const uint8_t **out_cursor, uint32_t mode) {
    Text t{cursor, cursor + bt_round(length, mode), mode};
    // Modes above 2 are consumed unread. The pattern tables used further on are indexed by mode,
    // so this test has to come before the switch.
    if (mode > 2) {
        *out_cursor = cursor + length;
        return 0;
    }
    switch (ctx->state) {
    case 0:
        return scan_html_data(ctx, t, out_cursor);
    case 1:
        return scan_html_tag_name(ctx, t, out_cursor);
    case 2:
        return scan_html_elem(ctx, t, out_cursor);
    case 3:
        return scan_html_attr_name(ctx, t, out_cursor);
    case 4:
        return scan_html_attr_space_equal(ctx, t, out_cursor);
    case 5:
        return scan_html_attr_equal_space(ctx, t, out_cursor);
    case 6:
        return scan_html_attr_value(ctx, t, out_cursor);
    case 7:
        return scan_html_ml_comment(ctx, history, t, out_cursor);
    case 8:
        return scan_html_sl_comment(ctx, t, out_cursor);
    case 9:
        return scan_html_pcdata(ctx, history, t, out_cursor);
    case 10:
        return scan_html_excluding_cond_reveal(ctx, t, out_cursor);
    // An unknown state consumes the whole input, so the scan loop still advances.
    default:
        *out_cursor = cursor + length;
        return 0;
    }
}
