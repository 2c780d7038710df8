/*
 * Refines a file's (major, minor) type pair by its content and then by its extension.
 * sapscan_check_dtype matches signatures in the first 128 bytes; without a decisive one,
 * check_text_file looks for tags, a closed root element or steady columns, and scan_file then runs
 * the script detector or, for "txt" files, the two banking scanners. The extension rules come last
 * and can replace what the content gave; they apply even when the head could not be read. The
 * banking scanners keep their progress in the scan context, everything else in local variables.
 */
#include "sapscan_dtype.h"

#include <string.h>
#include <strings.h>

#include "bt_match.h"
#include "bt_text.h"
#include "sapscan.h"
#include "sapscan_tables.h"
#include "scanners.h"
#include "vesk_log.h"

using sapscan::Text;

namespace {

constexpr uint32_t kHeadBytes = 128;
constexpr uint32_t kTextHead = 4096;
constexpr uint32_t kTailBytes = 128;
// Counted in bytes, so in the 16-bit modes it covers 32 units.
constexpr uint32_t kRootMax = 64;
constexpr uint16_t kHtmlBlank = 0x002; // the blank class of bt_chars_html_chars
constexpr uint16_t kSwiftSpace = 0x1;  // space and TAB of bt_chars_swift_chars

// Minor types of our own, under major -1.
enum : int32_t {
    kMinorJs = 1,
    kMinorEs = 2,
    kMinorArchiveSig = 4,
    kMinorAlf = 5,
    kMinorOtf = 6,
    kMinorSig2 = 7,
    kMinorSig3 = 8,
    kMinorSap = 9,
    kMinorXml = 10,
    kMinorNotText = 11,
    kMinorSvg = 12,
    kMinorXsl = 13,
    kMinorVbs = 14,
    kMinorXhtml = 15,
    kMinorDelimited = 16,
    kMinorHta = 17,
};

// A null extension equals nothing, so callers need no test of their own. Case is ignored.
bool ext_is(const char *ext, const char *want) {
    return ext != nullptr && strcasecmp(ext, want) == 0;
}

// Such files are kept out of several content rules, because the extension rules at the end of
// sapscan_check_dtype settle them.
bool js_or_es(const char *ext) {
    return ext_is(ext, "js") || ext_is(ext, "es");
}

void set(int32_t *major, int32_t *minor, int32_t a, int32_t b) {
    *major = a;
    *minor = b;
}

// The text flags in the order they win, with the pair each gives.
struct FlagRule {
    int flag;
    int32_t major, minor;
};
// The first hit ends the search: a text with both DT_XHTML and DT_HTML set becomes -1.15, not
// 28.1.
constexpr FlagRule kFlagRules[] = {
    {DT_XHTML, -1, kMinorXhtml}, {DT_XSL, -1, kMinorXsl}, {DT_SVG, -1, kMinorSvg},
    {DT_XML, -1, kMinorXml},     {DT_HTA, -1, kMinorHta}, {DT_HTML, 28, 1},
};
static_assert(sizeof(kFlagRules) / sizeof(kFlagRules[0]) == 6, "text flag rules");

// Reads up to room bytes at the current position, in as many reads as it
// takes; stops at the first read that brings less than one unit.
int read_head(vesk_ioplugin *io, uint8_t *buf, uint32_t room, uint32_t unit, uint32_t *got) {
    *got = 0;
    // A single read may bring less than was asked for, so a short one does not yet mean the end of
    // the file.
    while (*got < room) {
        uint32_t n = 0;
        int rc = io->cf_Read(io->context, buf + *got, room - *got, &n);
        if (rc != 0)
            return rc;
        // A count above the request would push got past room, make the next room - *got wrap and
        // let writes run beyond the buffer.
        if (n > room - *got)
            n = room - *got;
        *got += n;
        if (n < unit)
            break;
    }
    return 0;
}

// The last tag of the file's tail must close the remembered root element.
bool check_root_tag(vesk_ioplugin *io, uint32_t size, uint32_t mode, const uint8_t *root,
                    uint32_t root_len) {
    // The end tag has to lie within the last 128 bytes, trailing blanks included.
    uint32_t n = size < kTailBytes ? size : kTailBytes;
    uint8_t tail[kTailBytes];
    uint32_t pos = 0;
    int rc = io->cf_Seek(io->context, -(int64_t)n, &pos, 2);
    if (rc != 0) {
        VESK_LOG(3, "ioplugin->cf_Seek() = %d failed: %d\n", (int)pos, rc);
        return false;
    }
    uint32_t got = 0;
    rc = read_head(io, tail, n, 1, &got);
    if (rc != 0) {
        VESK_LOG(3, "ioplugin->cf_Read() failed: %d\n", rc);
        return false;
    }
    const uint32_t u = bt_unit_size(mode);
    // In the 16-bit modes the units line up with the end of the file.
    uint32_t start = mode != 0 ? ((size - n) & 1u) : 0;
    // With a size of 301 the tail starts at offset 173, which is odd, so one byte is dropped and
    // the units begin at 174.
    if (got <= start)
        return false;
    const uint8_t *t = tail + start;
    uint32_t len = bt_round(got - start, mode);
    // back counts from the end to the last unit that is not blank; more than len means the tail
    // holds nothing but blanks. Otherwise len - back is that unit's offset, and it must be the
    // closing '>'.
    uint32_t back = bt_chars_rskip(bt_chars_html_chars, kHtmlBlank, t, len, mode);
    if (back > len)
        return false;
    uint32_t gt = len - back;
    if (bt_unit(t + gt, mode) != '>')
        return false;
    uint32_t lt = gt;
    // Walks back to the nearest '<'. The test before the subtraction keeps lt from wrapping below
    // 0 when the tail has none.
    for (;;) {
        if (lt < u)
            return false;
        lt -= u;
        if (bt_unit(t + lt, mode) == '<')
            break;
    }
    if (lt + u >= gt || bt_unit(t + lt + u, mode) != '/')
        return false;
    const uint8_t *name = t + lt + 2 * u;
    uint32_t name_len = gt - (lt + 2 * u);
    // An empty end tag closes nothing: over the shorter length it would
    // match any root.
    if (name_len == 0)
        return false;
    // The remembered root starts after its '<' and runs on past the name, so only the shorter
    // length can be compared: for a root of "note id=1>" and an end tag "</note>" that is the four
    // bytes "note". Case matters.
    uint32_t cmp = name_len < root_len ? name_len : root_len;
    return memcmp(name, root, cmp) == 0;
}

// Watches whether TAB, ',' or ';' occurs equally often, and at least once, in every line. After
// "a;b,c" expected is {0, 1, 1}; the line "d;e" counts {0, 0, 1}, which rules out the comma and
// leaves the semicolon.
struct Columns {
    bool active = true;
    bool in_quotes = false;
    bool first = true;
    int count[3] = {0, 0, 0};    // TAB, ',' and ';' of the current line
    int expected[3] = {0, 0, 0}; // what every line so far had
    bool line_empty = true;

    // Delimiters inside double quotes are not counted. A doubled quote within a field toggles
    // twice and so changes nothing.
    void unit(uint32_t c) {
        line_empty = false;
        if (!active)
            return;
        if (c == '"') {
            in_quotes = !in_quotes;
            return;
        }
        if (in_quotes)
            return;
        if (c == '\t')
            count[0]++;
        else if (c == ',')
            count[1]++;
        else if (c == ';')
            count[2]++;
    }
    // A delimiter once set to 0 stays out, since 0 either differs from the new count or equals a
    // count of 0. When all three are out, as after a blank line, active goes false for good.
    void line_end() {
        if (active) {
            for (int i = 0; i < 3; i++) {
                if (first)
                    expected[i] = count[i];
                else if (expected[i] != count[i] || count[i] == 0)
                    expected[i] = 0;
            }
            first = false;
            if (expected[0] == 0 && expected[1] == 0 && expected[2] == 0)
                active = false;
        }
        count[0] = count[1] = count[2] = 0;
        line_empty = true;
    }
    bool any() const { return expected[0] > 0 || expected[1] > 0 || expected[2] > 0; }
};

} // namespace

// Returns 0 for anything that is not text or cannot be read, otherwise DT_TEXT plus the flags
// found. Judges at most 4096 bytes after the encoding mark; rows receives the number of lines
// counted there.
int check_text_file(vesk_ioplugin *io, uint32_t mark_size, uint32_t mode, uint32_t sniffed,
                    int *rows) {
    *rows = 0;
    if (mode > 2)
        return 0;
    uint32_t size = 0;
    int rc = io->cf_GetSize(io->context, &size);
    if (rc != 0 || size == 0) {
        if (rc != 0)
            VESK_LOG(5, "ioplugin->cf_GetSize() failed: %d\n", rc);
        return 0;
    }
    uint32_t pos = 0;
    rc = io->cf_Seek(io->context, (int64_t)mark_size, &pos, 0);
    if (rc != 0 || pos != mark_size) {
        VESK_LOG(3, "ioplugin->cf_Seek() = %d failed: %d\n", (int)pos, rc);
        return 0;
    }
    VESK_LOG(5, "check_text_file(%d,%d) doing: ...\n", (int)mode, (int)sniffed);
    uint8_t buf[kTextHead];
    const uint32_t u = bt_unit_size(mode);
    uint32_t got = 0;
    rc = read_head(io, buf, sizeof buf, u, &got);
    if (rc != 0) {
        VESK_LOG(5, "ioplugin->cf_Read() failed: %d\n", rc);
        return 0;
    }
    // The sum is taken in 64 bits so that it cannot wrap. Only when the head reaches the file's
    // end may an unterminated last line be judged, because a line cut off by the buffer could lack
    // some of its delimiters.
    const bool whole = (uint64_t)mark_size + got >= size;
    const uint32_t len = bt_round(got, mode);
    const uint8_t *end = buf + len;

    int flags = 0;
    bool text_seen = false;
    const uint8_t *root = nullptr;
    uint32_t root_len = 0;
    Columns col;
    for (uint32_t i = 0; i < len; i += u) {
        uint32_t c = bt_unit(buf + i, mode);
        // Zero and 0x09 to 0x0D are let through. Passing zero matters: 16-bit text without a mark
        // is walked here byte by byte in mode 0, and its zero bytes must not end the check before
        // the retry with the sniffed mode.
        if ((c >= 0x01 && c <= 0x08) || (c >= 0x0E && c <= 0x1F)) {
            VESK_LOG(5, "check_text_file(%d,%d) found: 0x%02x@%ld/%d\n", (int)mode, (int)sniffed, c,
                     (long)i, (int)len);
            return 0;
        }
        if (mode != 0 && c >= 0xD800 && c <= 0xDFFF) {
            // A surrogate needs its partner; one cut off by the head's end
            // is given the benefit of the doubt.
            if (i + u < len) {
                uint32_t d = bt_unit(buf + i + u, mode);
                if (d < 0xD800 || d > 0xDFFF) {
                    VESK_LOG(5, "check_text_file(%d,%d) found: 0x%02X@%ld/%d\n", (int)mode,
                             (int)sniffed, c, (long)i, (int)len);
                    return 0;
                }
                // Steps over the partner, so that it is not taken for the start of another pair.
                i += u;
            }
            text_seen = true;
            col.unit(c);
            continue;
        }
        if (c == '\r' || c == '\n') {
            // While columns are still possible, a line break inside quotes belongs to the field
            // and counts neither as a row nor as a line end.
            if (col.in_quotes && col.active)
                continue;
            // CR LF is one line end; counted twice, its empty second line would rule out every
            // delimiter.
            if (c == '\r' && i + u < len && bt_unit(buf + i + u, mode) == '\n')
                i += u;
            col.line_end();
            (*rows)++;
            continue;
        }
        if (c == '<') {
            // The first argument tells whether anything but blanks came earlier; text_seen is set
            // only afterwards, so a '<' that opens the text still passes 0.
            int found = match_tags(text_seen ? 1 : 0, buf, buf + i, end, mode);
            // Tries the tags again in the sniffed encoding. In little endian '<' is the first byte
            // of its unit and so sits at an even offset; in big endian it is the second, at an odd
            // offset, and the unit starts at i - 1.
            if (found == 0 && sniffed != mode && sniffed <= 2) {
                if (sniffed == 1 && (i % 2) == 0)
                    found = match_tags(text_seen ? 1 : 0, buf, buf + i, end, 1);
                else if (sniffed == 2 && (i % 2) == 1)
                    found = match_tags(text_seen ? 1 : 0, buf, buf + i - 1, end, 2);
            }
            flags |= found;
            text_seen = true;
            // Remembers the first '<' followed by a letter or digit, as long as no known tag has
            // been found. Openings such as "<?" and "<!" are passed over.
            if (flags == 0 && root == nullptr && i + u < len &&
                sapscan::ascii_alnum(bt_unit(buf + i + u, mode))) {
                root = buf + i + u;
                root_len = (uint32_t)(end - root) < kRootMax ? (uint32_t)(end - root) : kRootMax;
            }
            col.unit(c);
            continue;
        }
        if (c != ' ' && c != '\t' && c != '\f')
            text_seen = true;
        col.unit(c);
    }

    // A remembered root rules out the column test: if its end tag is missing from the tail, the
    // result is plain text.
    if (flags == 0 && root != nullptr) {
        if (check_root_tag(io, size, mode, root, root_len))
            flags = DT_XML;
    } else if (flags == 0 && col.active && *rows >= 1) {
        // The last line had no line break to close it, so it is closed and counted here. An empty
        // remainder is left alone, because it would count as a line without delimiters.
        if (whole && !col.line_empty) {
            col.line_end();
            (*rows)++;
        }
        if (col.active && col.any())
            flags |= DT_DELIMITED;
    }
    VESK_LOG(5, "check_text_file(%d,%d) done: %d\n", (int)mode, (int)sniffed, flags | DT_TEXT);
    return flags | DT_TEXT;
}

namespace {

// States of the SWIFT scanner, kept in the context; the blocks seen are its
// flag bits 0 to 4.
enum SwiftState : uint32_t {
    // Expects the byte 0x01 after optional spaces and TABs.
    kHeading = 0,
    kBlockOpen = 1,
    // Inside block 4, where line feeds are ordinary content.
    kTextBlock = 2,
    kHeaderBlock = 3,
    // Expects the closing byte 0x03.
    kTrailing = 4,
    kAfterClose = 5, // a block closed after block 4: '{' opens another
    kNoMessage = 6,
};
constexpr uint64_t kBlock1 = 0x01, kBlock2 = 0x02, kBlock3 = 0x04, kBlock4 = 0x08, kBlock5 = 0x10;

inline int32_t done(Text t, const uint8_t **out, int32_t rc) {
    *out = t.p;
    return rc;
}

// Not a message: the rest goes unread, and nothing asks for it again.
int32_t no_message(scan_ctx *ctx, Text t, const uint8_t **out) {
    ctx->state = kNoMessage;
    t.p = t.end;
    return done(t, out, 0);
}

// Reads a block's tag and checks that the block may come at this point. When the text ends inside
// a possible tag, the cursor stays on it and the result is 0, so the tag can be tried again with
// more text; at the end of the file the same case means no message.
int32_t swift_block_open(scan_ctx *ctx, Text t, const uint8_t **out, uint32_t mode) {
    const bool final = (ctx->flags & SCTX_EOF) != 0;
    const bt_str *p = nullptr;
    int r = bt_gstrs_match(&bt_gstrs_swift_tags[mode], t.p, t.left(), final ? 1 : 0, &p);
    if (r == 0 && p == nullptr)
        return final ? no_message(ctx, t, out) : done(t, out, 0);
    if (r != 0 || p == nullptr)
        return no_message(ctx, t, out);
    // Ids 50 to 54 set the bits of blocks 1 to 5. Block 1 must come first and block 2 right after
    // it; block 4 needs both, and block 5 also needs block 4. Block 3 may be left out: 0x0B,
    // blocks 1, 2 and 4, is enough for block 5.
    const uint64_t seen = ctx->flags & (kBlock1 | kBlock2 | kBlock3 | kBlock4 | kBlock5);
    const uint64_t both = kBlock1 | kBlock2;
    switch (p->id) {
    case 50:
        if (seen != 0)
            return no_message(ctx, t, out);
        ctx->flags |= kBlock1;
        break;
    case 51:
        if (seen != kBlock1)
            return no_message(ctx, t, out);
        ctx->flags |= kBlock2;
        break;
    case 52:
        if ((seen & both) != both)
            return no_message(ctx, t, out);
        ctx->flags |= kBlock3;
        break;
    case 53: {
        if ((seen & both) != both || (seen & (kBlock4 | kBlock5)) != 0)
            return no_message(ctx, t, out);
        // Works on a copy. If the line break after the tag has not arrived yet, t still points at
        // the tag and the block 4 bit is still clear, so the repeated attempt passes the same
        // order test.
        Text after = t;
        after.p += p->size;
        if (!after.has())
            return final ? no_message(ctx, t, out) : done(t, out, 0);
        uint32_t c = after.at();
        if (c == '\r') {
            if (!after.has(2))
                return final ? no_message(ctx, t, out) : done(t, out, 0);
            c = after.at(1);
            if (c != '\n')
                return no_message(ctx, t, out);
            after.step(2);
        } else if (c == '\n') {
            after.step();
        } else {
            return no_message(ctx, t, out);
        }
        ctx->flags |= kBlock4;
        ctx->state = kTextBlock;
        return done(after, out, -1);
    }
    case 54:
        if ((seen & (both | kBlock4)) != (both | kBlock4) || (seen & kBlock5) != 0)
            return no_message(ctx, t, out);
        ctx->flags |= kBlock5;
        break;
    default:
        return no_message(ctx, t, out);
    }
    // Blocks 1, 2, 3 and 5 meet here: their content follows the tag directly, without a required
    // line break.
    t.p += p->size;
    ctx->state = kHeaderBlock;
    return done(t, out, -1);
}

// Consumes text up to the '}' that ends the block, counting nested pairs: in "{121:X}}" the inner
// brace raises level to 1, the first '}' lowers it to 0 and the second closes the block. When the
// text runs out first, the state stays and 0 is returned.
int32_t swift_block_close(scan_ctx *ctx, Text t, const uint8_t **out, bool header) {
    int level = 0; // within this call only
    while (t.has()) {
        uint32_t c = t.at();
        // Outside block 4 a line feed ends this call but not the block: the state is kept, and the
        // next call goes on behind the line feed.
        if (header && c == '\n') {
            t.step();
            return done(t, out, 0);
        }
        t.step();
        if (c == '{') {
            level++;
        } else if (c == '}') {
            if (level > 0) {
                level--;
                continue;
            }
            // Until block 4 has been seen another block must follow; after it the message may also
            // end.
            ctx->state = (ctx->flags & (kBlock4 | kBlock5)) ? kAfterClose : kBlockOpen;
            return done(t, out, -1);
        }
    }
    return done(t, out, 0);
}

} // namespace

// A state machine advanced by one step per call. Returns -1 when the state has moved on, 0 when
// the text ran out, a header line ended or the input is no message, and DT_BANKING_FOUND at the
// closing byte. out_cursor tells how far the text was consumed.
int32_t scan_swift_block_open(scan_ctx *ctx, const uint8_t *history, const uint8_t *cursor,
                              uint32_t length, const uint8_t **out_cursor, uint32_t mode) {
    (void)history;
    Text t{cursor, cursor + length, mode};
    if (!t.has())
        return done(t, out_cursor, 0);
    switch (ctx->state) {
    case kHeading: {
        t.p += bt_chars_skip(bt_chars_swift_chars, kSwiftSpace, t.p, t.left(), mode);
        if (!t.has())
            return done(t, out_cursor, 0);
        uint32_t c = t.at();
        t.step();
        if (c == 0x01) {
            ctx->state = kBlockOpen;
            return done(t, out_cursor, -1);
        }
        // Read as a whole window, so that the verdict does not hang on how
        // the file was cut into reads.
        return no_message(ctx, t, out_cursor);
    }
    case kBlockOpen:
        return swift_block_open(ctx, t, out_cursor, mode);
    case kTextBlock:
        return swift_block_close(ctx, t, out_cursor, false);
    case kHeaderBlock:
        return swift_block_close(ctx, t, out_cursor, true);
    case kAfterClose:
        // The unit is only looked at, not consumed, since the next state has to read it itself.
        ctx->state = t.at() == '{' ? kBlockOpen : kTrailing;
        return done(t, out_cursor, -1);
    case kTrailing: {
        uint32_t c = t.at();
        t.step();
        // This state is reached only through blocks 1, 2 and 4 in valid order, so the closing byte
        // alone completes the proof.
        if (c == 0x03)
            return done(t, out_cursor, DT_BANKING_FOUND);
        return no_message(ctx, t, out_cursor);
    }
    default:
        return no_message(ctx, t, out_cursor);
    }
}

namespace {

// total counts up to data_end, so the bytes still ahead are subtracted: with a total of 4096 and
// 96 bytes left the position is 4000.
inline intmax_t pos_of(const scan_ctx *c, const uint8_t *p) {
    return (intmax_t)c->total - (intmax_t)(c->data_end - p);
}

// MT940 fields by tag id: the bit each adds to the mask, 0 for ":86:".
uint32_t mt940_field(int16_t id) {
    // Ids 56 and 57 are alternatives for one bit, as are 59 and 60, and 61 and 62; either one
    // satisfies the field. The five bits 1, 2, 4, 8 and 16 add up to 31, the value of kMt940All.
    switch (id) {
    case 55:
        return 1;
    case 56:
    case 57:
        return 2;
    case 58:
        return 4;
    case 59:
    case 60:
        return 8;
    case 61:
    case 62:
        return 16;
    default:
        return 0;
    }
}

constexpr int16_t kMt940FreeText = 63;
constexpr uint32_t kMt940All = 31;
constexpr uint32_t kMt940Done = 1; // state: this statement was judged

// Ends the judgement for good: the window is consumed and the state makes later calls return 0 at
// once, so the first window decides alone.
int32_t mt940_end(scan_ctx *ctx, Text t, const uint8_t *start, const uint8_t **out, bool matched) {
    ctx->state = kMt940Done;
    t.p = t.end;
    VESK_LOG(5, "[%d:%d]:scan_text_buf_for_swift_mt940(%ld,%ld) done: %s @%jd/%jd", ctx->type,
             ctx->depth, (long)(start - ctx->window), (long)(t.end - ctx->window),
             matched ? "matched" : "not matched", pos_of(ctx, t.p), (intmax_t)ctx->total);
    return done(t, out, matched ? DT_BANKING_FOUND : 0);
}

} // namespace

// Walks the window line by line. A line must start with a known tag or with ':', unless it
// continues free text, and something must follow before the line feed. The fields may come in any
// order; what counts is that all five bits are collected by the end.
int32_t scan_text_buf_for_swift_mt940(scan_ctx *ctx, const uint8_t *history, const uint8_t *cursor,
                                      uint32_t length, const uint8_t **out_cursor, uint32_t mode) {
    (void)history;
    Text t{cursor, cursor + length, mode};
    const uint8_t *start = cursor;
    if (ctx->state == kMt940Done) {
        t.p = t.end;
        return done(t, out_cursor, 0);
    }
    const bool final = (ctx->flags & SCTX_EOF) != 0;
    uint32_t mask = 0;
    bool free_text = false;
    bool any_lf = false;
    // Fewer than four units are too short for another line to be judged, so a small remainder is
    // left out of the verdict.
    while (t.has(4)) {
        const bt_str *p = nullptr;
        int r = bt_gstrs_match(&bt_gstrs_swift_mt940_tags[mode], t.p, t.left(), final ? 1 : 0, &p);
        if (r == 0 && p != nullptr) {
            mask |= mt940_field(p->id);
            // Any known tag but 63 ends the free text. A line without a tag leaves the flag as it
            // is, so free text may span several lines.
            free_text = p->id == kMt940FreeText;
            t.p += p->size;
        } else if (!free_text) {
            // An unknown tag is tolerated as long as its line starts with ':'; the rest of the
            // line is skipped below.
            if (t.at() != ':')
                return mt940_end(ctx, t, start, out_cursor, false);
            t.step();
        }
        if (!t.has() || t.at() == '\n')
            return mt940_end(ctx, t, start, out_cursor, false);
        while (t.has() && t.at() != '\n')
            t.step();
        if (!t.has()) {
            // The last line may end without a line feed; a window without
            // any is no statement.
            if (!any_lf)
                return mt940_end(ctx, t, start, out_cursor, false);
            break;
        }
        any_lf = true;
        t.step();
    }
    return mt940_end(ctx, t, start, out_cursor, mask == kMt940All);
}

// The result is always 0; the outcome is the pair, which holds the engine's type on entry and is
// changed only where a rule applies.
int sapscan_check_dtype(vesk_ioplugin *io, const char *extension, int32_t *major, int32_t *minor) {
    if (io == nullptr || major == nullptr || minor == nullptr)
        return 0;
    // An empty extension is treated like an absent one.
    const char *ext = extension != nullptr && extension[0] != '\0' ? extension : nullptr;
    // Without the tables no rule could match; the pair stays the engine's.
    if (bt_gstrs_file_type_tags.count == 0) {
        VESK_LOG(3, "sapscan_check_dtype(): the content analyser's tables are not built\n");
        return 0;
    }
    uint8_t head[kHeadBytes];
    uint32_t pos = 0, got = 0;
    int rc = io->cf_Seek(io->context, 0, &pos, 0);
    if (rc != 0 || pos != 0) {
        VESK_LOG(3, "ioplugin->cf_Seek() = %d failed: %d\n", (int)pos, rc);
    } else if ((rc = io->cf_Read(io->context, head, sizeof head, &got)) != 0) {
        VESK_LOG(3, "ioplugin->cf_Read() failed: %d\n", rc);
    } else {
        if (got > sizeof head)
            got = sizeof head;
        const bt_str *sig = nullptr;
        // Passing 1 for final makes the matcher decide on these bytes alone. An empty read is
        // given r = 1, so it counts as no signature and goes on to the default case.
        int r = got > 0 ? bt_gstrs_match(&bt_gstrs_file_type_tags, head, got, 1, &sig) : 1;
        int id = r == 0 && sig != nullptr ? sig->id : 0;
        switch (id) {
        case 1:
            set(major, minor, -1, kMinorArchiveSig);
            break;
        case 2:
            set(major, minor, -1, kMinorSig2);
            break;
        case 3:
            set(major, minor, -1, kMinorSig3);
            break;
        default: {
            uint32_t mark = 0, mode = 0, sniffed = 0;
            // Ids 4 to 6 are encoding marks for modes 0 to 2: id 4 is three bytes long, ids 5 and
            // 6 two.
            if (id >= 4 && id <= 6) {
                mark = id == 4 ? 3 : 2;
                mode = (uint32_t)(id - 4);
                sniffed = mode;
            } else {
                // Without a mark mode stays 0, and the guess is passed on only as sniffed, for
                // check_text_file's second try at tags. Results outside 0 to 2, errors included,
                // count as 0.
                int s = sapscan_sniff_encoding(head, got, 1);
                sniffed = s >= 0 && s <= 2 ? (uint32_t)s : 0;
            }
            VESK_LOG(5, "[SCAN] re-classify(%d,%d) doing: zrd_type(%d.%d)\n", (int)mode,
                     (int)sniffed, *major, *minor);

            int flags = 0, rows = 0;
            const int32_t m = *major;
            // Types 18 and 28 with a script extension skip the check, since the extension decides
            // them at the end; flags then stays 0.
            if (m == -2 || m == -1 || m == 5 || m == 117 ||
                ((m == 18 || m == 28) && !js_or_es(ext)))
                flags = check_text_file(io, mark, mode, sniffed, &rows);
            bool matched = false;
            for (const FlagRule &rule : kFlagRules) {
                if (flags & rule.flag) {
                    set(major, minor, rule.major, rule.minor);
                    matched = true;
                    break;
                }
            }
            if (!matched) {
                if (flags != 0) {
                    // Text without a winning tag: 28.1 is kept, columns need at least two rows or
                    // the csv extension, and anything else becomes plain text, 28.-1.
                    if (*major == 28 && *minor == 1) {
                        // already HTML
                    } else if ((flags & DT_DELIMITED) && (rows > 1 || ext_is(ext, "csv"))) {
                        set(major, minor, -1, kMinorDelimited);
                    } else {
                        set(major, minor, 28, -1);
                    }
                } else if (*major == 18 || *major == 28 ||
                           (*major == -1 && *minor == kMinorDelimited)) {
                    // The type said text but the content check gave nothing, so it is withdrawn.
                    // Script extensions are spared because their content may not have been checked
                    // at all.
                    if (!js_or_es(ext))
                        set(major, minor, -1, kMinorNotText);
                }
            }
            // Major 5 is kept only for the com extension.
            if (*major == 5 && !ext_is(ext, "com"))
                set(major, minor, -1, kMinorNotText);
            VESK_LOG(5, "[SCAN] re-classify(%d) done: zrd_type(%d.%d) matched =%d\n", flags, *major,
                     *minor, matched ? 1 : 0);

            const bool texty = *major == 18 || (*major == 28 && *minor != 1) ||
                               (*major == -1 && *minor == kMinorDelimited);
            if (texty && !js_or_es(ext)) {
                VESK_LOG(5, "[SCAN] re-classify text file (encoding=%d) doing: zrd_type(%d.%d)\n",
                         (int)mode, *major, *minor);
                int32_t s = scan_file(io, nullptr, kTextHead, mode, scan_js_keyword);
                // The sign is tested first because a negative error also has these bits set: -12 &
                // 64 is not 0. With both bits set, as in 192, the first branch wins.
                if (s > 0 && (s & 64))
                    set(major, minor, -1, kMinorJs);
                else if (s > 0 && (s & 128))
                    set(major, minor, -1, kMinorVbs);
                VESK_LOG(5, "[SCAN] re-classify text file done: zrd_type(%d.%d)\n", *major, *minor);
            }

            // A banking message may contain 0x01 and 0x03, which check_text_file rejects as
            // control characters. So "txt" files left without a text type get a second chance here
            // and return to 28.-1 if either scanner finds a message.
            const bool banking = (*major == -1 && *minor != kMinorDelimited) || *major == -2 ||
                                 *major == 5 || *major == 117;
            if (banking && ext_is(ext, "txt")) {
                VESK_LOG(5, "[SCAN] re-classify file (encoding=%d) doing: zrd_type(%d.%d)\n",
                         (int)mode, *major, *minor);
                int32_t s = scan_file(io, nullptr, kTextHead, mode, scan_swift_block_open);
                if (s > 0 && (s & DT_BANKING_FOUND)) {
                    set(major, minor, 28, -1);
                } else {
                    VESK_LOG(5,
                             "[SCAN] re-classify file for SWIFT MT940 (encoding=%d) doing: "
                             "zrd_type(%d.%d)\n",
                             (int)mode, *major, *minor);
                    // Tried only after the block scanner has found nothing.
                    s = scan_file(io, nullptr, kTextHead, mode, scan_text_buf_for_swift_mt940);
                    if (s > 0 && (s & DT_BANKING_FOUND))
                        set(major, minor, 28, -1);
                    VESK_LOG(5,
                             "[SCAN] re-classify file for SWIFT MT940 (encoding=%d) done: "
                             "zrd_type(%d.%d)\n",
                             (int)mode, *major, *minor);
                }
                VESK_LOG(5, "[SCAN] re-classify file done: zrd_type(%d.%d)\n", *major, *minor);
            }
            break;
        }
        }
    }

    VESK_LOG(5, "check_dtype() done: dt_type(%d,%d)\n", *major, *minor);
    if (ext == nullptr)
        return 0;
    // Plain or delimited text takes its type from a known extension, even over columns found in
    // the content. Types given to script, markup or non-text content above do not meet this
    // condition and stay.
    if (*major == 18 || (*major == 28 && *minor != 1) ||
        (*major == -1 && *minor == kMinorDelimited)) {
        if (ext_is(ext, "js"))
            set(major, minor, -1, kMinorJs);
        else if (ext_is(ext, "es"))
            set(major, minor, -1, kMinorEs);
        else if (ext_is(ext, "alf"))
            set(major, minor, -1, kMinorAlf);
        else if (ext_is(ext, "otf"))
            set(major, minor, -1, kMinorOtf);
        else if (ext_is(ext, "sap") || ext_is(ext, "sapc"))
            set(major, minor, -1, kMinorSap);
    } else if (*major == 28 && *minor == 1) {
        // For HTML only the two script extensions outweigh the content.
        if (ext_is(ext, "js"))
            set(major, minor, -1, kMinorJs);
        else if (ext_is(ext, "es"))
            set(major, minor, -1, kMinorEs);
    } else if (*major == 4003) {
        // Only the minor type changes: any 4003 pair becomes 4003.3.
        if (ext_is(ext, "xap"))
            *minor = 3;
    }
    return 0;
}
