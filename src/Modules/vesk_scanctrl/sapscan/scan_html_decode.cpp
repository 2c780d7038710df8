/*
 * Decodes HTML character references into the context's buffer and looks up listed tag names in a
 * window. Output is appended at ctx->data_end. A numeric reference can span chunks or wait for
 * buffer space: SCTX_REF_HEX or SCTX_REF_DEC marks it as open, and ctx->ref_value holds its value
 * in between. While one of these flags is set, strip_reference has to take the input before normal
 * decoding resumes. match_tags stands apart and uses no context.
 */
#include "scanners.h"

#include "bt_codec.h"
#include "sapscan_tables.h"
#include "vesk_log.h"

namespace {

// Expects the prefix of the reference to be consumed already. Returns the bytes taken; the two
// flags tell the caller whether the reference is still open afterwards.
uint32_t strip_reference(scan_ctx *ctx, const uint8_t *input, uint32_t length, uint32_t mode,
                         int hex, int drop, const uint8_t *limit) {
    length = bt_round(length, mode);
    uint32_t u = bt_unit_size(mode);
    uint32_t n = bt_decode_number(input, length, &ctx->ref_value, mode, hex);
    VESK_LOG(5, "[%d:%d]:bt_decode_number(%ld,%d,%d) = 0x%x,%d\n", ctx->type, ctx->depth,
             (long)length, (int)mode, hex, ctx->ref_value, (int)n);
    // The digits may go on in the next chunk.
    if (n >= length)
        return length;
    // The semicolon is optional. It is counted in `end` alone, so a reference that waits for room
    // leaves it in the input.
    uint32_t end = n;
    if (bt_unit(input + end, mode) == ';')
        end += u;
    uint32_t v = ctx->ref_value;
    // With `drop` set, tab, line feed and carriage return vanish: the digits 10 close the
    // reference but write nothing.
    if (!(drop && (v == 9 || v == 10 || v == 13))) {
        uint32_t room = (uint32_t)(limit - ctx->data_end);
        uint32_t w = bt_put_value(ctx->data_end, room, v, mode);
        // A full buffer keeps the reference pending: its value is written
        // once there is room.
        if (w == 0 && room < 4 * u)
            return n;
        ctx->data_end += w;
    }
    ctx->ref_value = 0;
    ctx->flags &= ~(SCTX_REF_HEX | SCTX_REF_DEC);
    return end;
}

} // namespace

uint32_t strip_invalid_encoding(scan_ctx *ctx, const uint8_t *input, uint32_t length, uint32_t mode,
                                int hex, int drop) {
    return strip_reference(ctx, input, length, mode, hex, drop, ctx->window_end);
}

// On entry *out_length is the room at ctx->data_end, on return the bytes written. The result is
// the input consumed, which may be less than `length`.
uint32_t pre_scan_html_decode(scan_ctx *ctx, const uint8_t *input, uint32_t length,
                              uint32_t *out_length, uint32_t mode, uint32_t flags) {
    length = bt_round(length, mode);
    uint32_t u = bt_unit_size(mode);
    const int drop = (flags & BT_HTML_DROP_CTL) != 0;
    uint8_t *const start = ctx->data_end;
    uint8_t *const limit = ctx->data_end + *out_length;
    uint32_t used = 0;
    while (used < length) {
        if (ctx->flags & (SCTX_REF_HEX | SCTX_REF_DEC)) {
            VESK_LOG(5, "[%d:%d]:continue stripping invalid encoding ...\n", ctx->type, ctx->depth);
            uint32_t c = strip_reference(ctx, input + used, length - used, mode,
                                         (ctx->flags & SCTX_REF_HEX) != 0, drop, limit);
            used += c;
            // A reference still open here waits for room; going on would decode its semicolon as
            // text.
            if (used >= length || (ctx->flags & (SCTX_REF_HEX | SCTX_REF_DEC)))
                break;
        }
        uint32_t room = (uint32_t)(limit - ctx->data_end);
        uint32_t c = bt_html_decode(input + used, length - used, ctx->data_end, &room, mode, flags);
        VESK_LOG(5, "[%d:%d]:bt_html_decode(%d,%x) done: in[%d/%d],out[%d]{%.*s}\n", ctx->type,
                 ctx->depth, (int)mode, (unsigned)flags, (int)c, (int)(length - used), (int)room,
                 room < 64 ? (int)room : 64, (const char *)ctx->data_end);
        ctx->data_end += room;
        used += c;
        uint32_t rest = length - used;
        if (rest == 0 || rest <= 13)
            break;
        int type = bt_html_decode_get_type(input + used, rest, mode);
        // The prefix is skipped in units: with 2-byte units, "&#x" takes 6 bytes and "&#" takes 4.
        if (type == 20) {
            ctx->flags |= SCTX_REF_HEX;
            used += 3 * u;
        } else if (type == 21) {
            ctx->flags |= SCTX_REF_DEC;
            used += 2 * u;
        } else {
            break;
        }
        ctx->ref_value = 0;
    }
    // The last chunk ends a reference whose digits ran to its end.
    if ((flags & BT_DECODE_FINAL) && used >= length &&
        (ctx->flags & (SCTX_REF_HEX | SCTX_REF_DEC))) {
        uint32_t v = ctx->ref_value;
        uint32_t w = 0;
        if (!(drop && (v == 9 || v == 10 || v == 13)))
            w = bt_put_value(ctx->data_end, (uint32_t)(limit - ctx->data_end), v, mode);
        // The reference is closed even if nothing was written, as no later chunk will complete it.
        ctx->data_end += w;
        ctx->ref_value = 0;
        ctx->flags &= ~(SCTX_REF_HEX | SCTX_REF_DEC);
    }
    *out_length = (uint32_t)(ctx->data_end - start);
    return used;
}

// Returns the id of the listed tag name at `pos`, or 0 if there is none.
int match_tags(int selector, const uint8_t *window, const uint8_t *pos, const uint8_t *end,
               uint32_t mode) {
    if (mode > 2 || pos >= end)
        return 0;
    const bt_gstrs *set =
        selector ? &bt_gstrs_html_file_tags[mode] : &bt_gstrs_html_file_leading_tags[mode];
    uint32_t length = bt_round((uint32_t)(end - pos), mode);
    const bt_str *p = nullptr;
    int r = bt_gstrs_match(set, pos, length, 1, &p);
    VESK_LOG(5, "bt_gstrs_match(%s[%d],1) = %d,%d@%ld/%ld\n",
             selector ? "bt_gstrs_html_file_tags" : "bt_gstrs_html_file_leading_tags", (int)mode, r,
             p ? (int)p->id : 0, (long)(pos - window), (long)(end - window));
    if (r != 0 || !p)
        return 0;
    const uint8_t *after = pos + p->size;
    // The unit behind the name must be visible, or a longer word could pass for the tag.
    if (after + bt_unit_size(mode) > end)
        return 0;
    uint32_t c = bt_unit(after, mode);
    if (sapscan::ascii_alnum(c))
        return 0;
    if (p->id == 2 && c == ':')
        return 0;
    return p->id;
}
