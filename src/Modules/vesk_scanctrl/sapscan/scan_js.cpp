/*
 * Walks script text as a state machine that tells JavaScript from VBScript by pairs of constructs.
 * state0 looks for the start of a keyword and moves ctx->state on; scan_js_keyword then follows a
 * function header, or the word after "end", one piece per call. The constructs seen stay as bits
 * in ctx->flags, and the second one of a pair gives the result, in either order: 64 for "var" and
 * a JavaScript function, 128 for "dim" and a VBScript block. A result of 0 leaves the cursor where
 * work resumes with more data, and -1 marks a step done without a finding.
 */
#include "scanners.h"

#include "sapscan_tables.h"
#include "vesk_log.h"

using sapscan::Text;

namespace {

// Class bits of bt_chars_js_chars. kSpace and kEol are separate so that state 5 can skip blanks
// and still see the line end.
constexpr uint16_t kKeyStart = 0x01, kIdent = 0x02, kSpace = 0x04, kEol = 0x08;

inline bool blank(uint32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Each return path goes through here, because the caller learns how far the scan got from *out and
// not from the result.
inline int32_t done(Text t, const uint8_t **out, int32_t rc) {
    *out = t.p;
    return rc;
}

inline uint32_t skip(Text &t, uint16_t mask) {
    uint32_t n = bt_chars_skip(bt_chars_js_chars, mask, t.p, t.left(), t.mode);
    t.p += n;
    return n;
}

// Matches a keyword at t: 1 matched, 0 more input needed, -1 no match.
int keyword(const bt_str *pattern, const Text &t) {
    int matched = 0;
    int r = bt_str_match(pattern, t.p, t.left(), &matched);
    if (r == 0 && matched)
        return 1;
    return r == 0 ? 0 : -1;
}

// "var" and "dim": a declaration followed by a blank sets its flag.
int32_t declaration(scan_ctx *ctx, const uint8_t *history, Text t, const uint8_t **out,
                    const bt_str *pattern, uint64_t flag, uint64_t other, int32_t found) {
    // A second match could not change the flag, so a single unit is passed without matching.
    if (ctx->flags & flag) {
        t.step();
        return done(t, out, -1);
    }
    int m = keyword(pattern, t);
    if (m == 0)
        return done(t, out, 0);
    if (m < 0 || !sapscan::word_start(history, t.p, t.mode)) {
        t.step();
        return done(t, out, -1);
    }
    // The cursor stays on the keyword, so the next call matches it again together with the unit
    // after it, at index 3 behind three letters.
    if (!t.has(4))
        return done(t, out, 0);
    bool b = blank(t.at(3));
    // The fourth unit is consumed even when it is not a blank: "vars" is passed whole and sets
    // nothing.
    t.step(4);
    if (!b)
        return done(t, out, -1);
    ctx->flags |= flag;
    // "var" after a function returns 64 here; "var" before one returns -1, and state 5 reports the
    // pair later.
    return done(t, out, (ctx->flags & other) ? found : -1);
}

int32_t state0(scan_ctx *ctx, const uint8_t *history, Text t, const uint8_t **out) {
    t.p += bt_chars_find(bt_chars_js_chars, kKeyStart, t.p, t.left(), t.mode);
    if (!t.has())
        return done(t, out, 0);
    uint32_t m = t.mode;
    switch (t.at()) {
    case 'v':
        return declaration(ctx, history, t, out, &bt_str_js_var[m], SCTX_JS_VAR, SCTX_JS_FUNCTION,
                           64);
    case 'd':
    case 'D':
        return declaration(ctx, history, t, out, &bt_str_vbs_dim[m], SCTX_VBS_DIM, SCTX_VBS_BLOCK,
                           128);
    case 'e':
    case 'E': {
        // "end" serves only to set this flag, so it is not matched once the flag is there.
        if (ctx->flags & SCTX_VBS_BLOCK) {
            t.step();
            return done(t, out, -1);
        }
        int k = keyword(&bt_str_vbs_end[m], t);
        if (k == 0)
            return done(t, out, 0);
        if (k < 0 || !sapscan::word_start(history, t.p, m)) {
            t.step();
            return done(t, out, -1);
        }
        if (!t.has(4))
            return done(t, out, 0);
        // "end" alone proves nothing, so state 6 must still find a tag behind it. With another
        // fourth unit, as in "ends", the state stays 0.
        if (blank(t.at(3)))
            ctx->state = 6;
        t.step(4);
        return done(t, out, -1);
    }
    default: { // 'f' or 'F'
        if (ctx->flags & SCTX_JS_FUNCTION) {
            t.step();
            return done(t, out, -1);
        }
        int k = keyword(&bt_str_js_function[m], t);
        if (k == 0)
            return done(t, out, 0);
        if (k < 0) {
            t.step();
            return done(t, out, -1);
        }
        if (!sapscan::word_start(history, t.p, m)) {
            VESK_LOG(5, "[%d:%d]:Checking function(): prev_pbrk=0x%02X\n", ctx->type, ctx->depth,
                     bt_unit(t.p - t.u(), m));
            t.step();
            return done(t, out, -1);
        }
        // Nine units are needed: the eight of "function" and the one that picks the state. A '('
        // means no name and goes straight to the parameters, a blank goes to state 1.
        if (!t.has(9))
            return done(t, out, 0);
        uint32_t c = t.at(8);
        t.step(9);
        if (c == '(')
            ctx->state = 4;
        else if (blank(c))
            ctx->state = 1;
        return done(t, out, -1);
    }
    }
}

} // namespace

// Does one step of the machine. "function f(a) {" takes the states 0, 1, 2, 4, 5 and back to 0,
// where the '{' sets SCTX_JS_FUNCTION.
int32_t scan_js_keyword(scan_ctx *ctx, const uint8_t *history, const uint8_t *cursor,
                        uint32_t length, const uint8_t **out_cursor, uint32_t mode) {
    Text t{cursor, cursor + length, mode};
    switch (ctx->state) {
    case 0:
        return state0(ctx, history, t, out_cursor);
    case 1: // blanks after "function"
        skip(t, kSpace | kEol);
        if (!t.has())
            return done(t, out_cursor, 0);
        // The class test covers one unit and does not move t; the step below consumes the unit,
        // whichever state was chosen.
        if (t.at() == '(')
            ctx->state = 4;
        else if (bt_chars_skip(bt_chars_js_chars, kIdent, t.p, t.u(), mode))
            ctx->state = 2;
        else
            ctx->state = 0;
        t.step();
        return done(t, out_cursor, -1);
    case 2: // the function's name
        skip(t, kIdent);
        if (!t.has())
            return done(t, out_cursor, 0);
        if (t.at() == '(')
            ctx->state = 4;
        else if (blank(t.at()))
            ctx->state = 3;
        else
            ctx->state = 0;
        t.step();
        return done(t, out_cursor, -1);
    case 3: // blanks before the parameter list
        skip(t, kSpace | kEol);
        if (!t.has())
            return done(t, out_cursor, 0);
        ctx->state = t.at() == '(' ? 4 : 0;
        t.step();
        return done(t, out_cursor, -1);
    case 4: // the parameters
        // The order of names and blanks is not checked. A ',' keeps state 4, so the list may have
        // any length.
        skip(t, kIdent | kSpace | kEol);
        if (!t.has())
            return done(t, out_cursor, 0);
        if (t.at() == ')')
            ctx->state = 5;
        else if (t.at() != ',')
            ctx->state = 0;
        t.step();
        return done(t, out_cursor, -1);
    case 5: { // after ')': '{' makes a JavaScript function, a line end a VBScript one
        skip(t, kSpace);
        if (!t.has())
            return done(t, out_cursor, 0);
        uint32_t c = t.at();
        t.step();
        if (c == '{') {
            ctx->state = 0;
            ctx->flags |= SCTX_JS_FUNCTION;
            return done(t, out_cursor, (ctx->flags & SCTX_JS_VAR) ? 64 : -1);
        }
        // The state stays 5, so a '{' on a later line still counts: "function f()", a line end and
        // '{' set SCTX_VBS_BLOCK first and SCTX_JS_FUNCTION after it.
        if (c == '\r' || c == '\n') {
            ctx->flags |= SCTX_VBS_BLOCK;
            return done(t, out_cursor, (ctx->flags & SCTX_VBS_DIM) ? 128 : -1);
        }
        ctx->state = 0;
        return done(t, out_cursor, -1);
    }
    case 6: { // "end" and a blank: "sub" or "if"
        skip(t, kSpace);
        if (!t.has())
            return done(t, out_cursor, 0);
        const bt_str *p = nullptr;
        int r = bt_gstrs_match(&bt_gstrs_vbs_tags[mode], t.p, t.left(),
                               (ctx->flags & SCTX_EOF) != 0, &p);
        VESK_LOG(5, "[%d:%d]:bt_gstrs_match(bt_gstrs_vbs_tags[%d],%x) = %d,%d\n", ctx->type,
                 ctx->depth, (int)mode, 0, r, p ? (int)p->id : 0);
        if (r == 0 && !p)
            return done(t, out_cursor, 0);
        // Another word after "end" gives up on the block, and the keyword search starts again one
        // unit further on.
        if (r != 0) {
            t.step();
            ctx->state = 0;
            return done(t, out_cursor, -1);
        }
        // The unit after the tag is tested below, so a tag that just fills the data is not enough.
        // The cursor stays before the tag until more arrives.
        if (t.left() <= p->size)
            return done(t, out_cursor, 0);
        t.p += p->size;
        ctx->state = 0;
        if (blank(t.at())) {
            ctx->flags |= SCTX_VBS_BLOCK;
            if (ctx->flags & SCTX_VBS_DIM)
                return done(t, out_cursor, 128);
        }
        return done(t, out_cursor, -1);
    }
    default:
        t.p = t.end;
        return done(t, out_cursor, 0);
    }
}
