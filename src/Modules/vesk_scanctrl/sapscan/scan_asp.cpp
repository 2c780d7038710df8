/*
 * Reads server script text one construct per call, looking for the end of a script block or for an
 * opening PHP tag. The cursor and ctx->state carry the progress between calls: state 0 looks for
 * an opening tag, 1 reads script, 2 to 4 are three kinds of comment and 5 is a double-quoted
 * string. A call returns a positive finding, -1 when it moved on or changed state, or 0 when it
 * needs more input, with the cursor left where reading resumes. scan_fork_feeding_buf runs this
 * scanner in its type-2 fork.
 */
#include "scanners.h"

#include "sapscan_tables.h"
#include "vesk_log.h"

using sapscan::Text;

namespace {

constexpr uint16_t kBad = 0x001, kScriptMark = 0x002, kLf = 0x004, kStar = 0x008, kDash = 0x010,
                   kDquote = 0x020, kLt = 0x040, kBackslash = 0x100;

// The helpers take Text by value, so the steps they make reach the caller only through *out.
inline int32_t done(Text t, const uint8_t **out, int32_t rc) {
    *out = t.p;
    return rc;
}

// Moves to the next unit of a class in mask. On a miss less than one unit is left, so the next
// call does not search the same text again.
inline bool find(Text &t, uint16_t mask) {
    t.p += bt_chars_find(bt_chars_asp_chars, mask, t.p, t.left(), t.mode);
    return t.has();
}

// At a '<': 6 for "<?php", else moves past "<%--" (state 4) or, when
// `open` is set, "<%" (state 1); 0 when more input is needed.
int32_t asp_tag(scan_ctx *ctx, Text t, const uint8_t **out, bool open) {
    const bt_str *p = nullptr;
    int r =
        bt_gstrs_match(&bt_gstrs_asp_tags[t.mode], t.p, t.left(), (ctx->flags & SCTX_EOF) != 0, &p);
    VESK_LOG(5, "[%d:%d]:bt_gstrs_match(bt_gstrs_asp_tags[%d],%x) = %d,%d\n", ctx->type, ctx->depth,
             (int)t.mode, 0, r, p ? (int)p->id : 0);
    // No error and no pattern means the input ends inside a possible tag; the cursor stays on the
    // '<' so that the next call sees it whole.
    if (r == 0 && !p)
        return done(t, out, 0);
    if (r != 0) {
        t.step();
        return done(t, out, -1);
    }
    if (p->id == 6)
        return done(t, out, 6);
    if (p->id == 37) {
        // The whole opener is passed, so its own dashes cannot close the comment: of "<%--%>" only
        // "%>" is left to read.
        t.p += p->size;
        ctx->state = 4;
    } else if (open) {
        t.p += p->size;
        ctx->state = 1;
    } else {
        t.step();
    }
    return done(t, out, -1);
}

// Steps over a backslash and the character after it.
int32_t escape(Text t, const uint8_t **out) {
    // Waits for both units before moving; otherwise an escaped quote at the start of the next
    // piece would be taken for a real one.
    if (!t.has(2))
        return done(t, out, 0);
    t.step(2);
    return done(t, out, -1);
}

int32_t in_script(scan_ctx *ctx, Text t, const uint8_t **out) {
    if (!find(t, kBad | kScriptMark | kLt))
        return done(t, out, 0);
    uint32_t c = t.at();
    // The search is limited to the one unit at the cursor, so 0 means that this unit itself is of
    // the bad class. The switch below then sees only script marks and '<'.
    if (bt_chars_find(bt_chars_asp_chars, kBad, t.p, t.u(), t.mode) == 0) {
        // Not script text: the block is not reported.
        t.step();
        ctx->state = 0;
        return done(t, out, -1);
    }
    switch (c) {
    case '"':
        t.step();
        ctx->state = 5;
        return done(t, out, -1);
    case '%':
        if (!t.has(2))
            return done(t, out, 0);
        // A block is reported once its end is reached: "<% x %>" enters state 1 after "<%", stops
        // at '%' and returns 5.
        if (t.at(1) == '>')
            return done(t, out, 5);
        t.step();
        return done(t, out, -1);
    case '/':
        if (!t.has(2))
            return done(t, out, 0);
        if (t.at(1) == '/' || t.at(1) == '*') {
            ctx->state = t.at(1) == '/' ? 2 : 3;
            t.step(2);
        } else {
            t.step();
        }
        return done(t, out, -1);
    case '\'':
        t.step();
        ctx->state = 2;
        return done(t, out, -1);
    case '<':
        return asp_tag(ctx, t, out, false);
    case 'R':
    case 'r': {
        int matched = 0;
        int r = bt_str_match(&bt_str_asp_rem[t.mode], t.p, t.left(), &matched);
        if (r == 0 && !matched)
            return done(t, out, 0);
        if (matched) {
            t.p += bt_str_asp_rem[t.mode].size;
            ctx->state = 2;
        } else {
            t.step();
        }
        return done(t, out, -1);
    }
    default: // backslash
        return escape(t, out);
    }
}

} // namespace

int32_t scan_asp_data(scan_ctx *ctx, const uint8_t *history, const uint8_t *cursor, uint32_t length,
                      const uint8_t **out_cursor, uint32_t mode) {
    (void)history;
    Text t{cursor, cursor + length, mode};
    switch (ctx->state) {
    case 0:
        if (!find(t, kLt))
            return done(t, out_cursor, 0);
        return asp_tag(ctx, t, out_cursor, true);
    case 1:
        return in_script(ctx, t, out_cursor);
    case 2: // a line comment
        if (!find(t, kLf | kBackslash))
            return done(t, out_cursor, 0);
        // An escaped line break is stepped over here, so the comment goes on in the next line.
        if (t.at() == '\\')
            return escape(t, out_cursor);
        t.step();
        ctx->state = 1;
        return done(t, out_cursor, -1);
    case 3: // "/*" ... "*/"
        if (!find(t, kStar | kBackslash))
            return done(t, out_cursor, 0);
        if (t.at() == '\\')
            return escape(t, out_cursor);
        if (!t.has(2))
            return done(t, out_cursor, 0);
        if (t.at(1) == '/') {
            t.step(2);
            ctx->state = 1;
        } else {
            t.step();
        }
        return done(t, out_cursor, -1);
    case 4: { // "<%--" ... "--%>"
        if (!find(t, kDash | kBackslash))
            return done(t, out_cursor, 0);
        if (t.at() == '\\')
            return escape(t, out_cursor);
        int matched = 0;
        int r = bt_str_match(&bt_str_asp_comment_end[mode], t.p, t.left(), &matched);
        if (r == 0 && !matched)
            return done(t, out_cursor, 0);
        if (matched) {
            t.p += bt_str_asp_comment_end[mode].size;
            ctx->state = 1;
        } else {
            t.step();
        }
        return done(t, out_cursor, -1);
    }
    case 5: { // a double-quoted string
        if (!find(t, kDquote | kLt | kBackslash))
            return done(t, out_cursor, 0);
        uint32_t c = t.at();
        if (c == '\\')
            return escape(t, out_cursor);
        if (c == '"') {
            t.step();
            ctx->state = 1;
            return done(t, out_cursor, -1);
        }
        int matched = 0;
        int r = bt_str_match(&bt_str_asp_php[mode], t.p, t.left(), &matched);
        VESK_LOG(5, "[%d:%d]:bt_str_match(bt_str_asp_php[%d]) = %d,%d\n", ctx->type, ctx->depth,
                 (int)mode, r, matched);
        if (matched)
            return done(t, out_cursor, 6);
        if (r == 0)
            return done(t, out_cursor, 0);
        t.step();
        return done(t, out_cursor, -1);
    }
    default:
        t.p = t.end;
        return done(t, out_cursor, 0);
    }
}
