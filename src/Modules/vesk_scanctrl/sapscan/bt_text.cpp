/*
 * Reads, writes and scans text as units of one byte (mode 0) or two bytes (mode 1 little endian,
 * mode 2 big endian). Functions that take both a length and a mode round the length down to whole
 * units first, so an odd last byte is ignored in the 16-bit modes. bt_convert is built on the code
 * point reader, while the number parsers work on plain bytes. The class-table scans share one
 * member test, in which a 16-bit unit above 255 belongs to no class. Nothing is kept between
 * calls; the tables belong to the caller.
 */
#include "bt_text.h"

#include <string.h>

namespace {

inline bool is_cont(uint8_t b) {
    return (b & 0xC0) == 0x80;
}

// Needs at least one byte. Malformed input consumes a single byte and yields 0xDC00 plus that
// byte, so a caller's loop still moves on and the raw byte stays recoverable: 0xFF gives 0xDCFF.
uint32_t get_utf8(const uint8_t *t, uint32_t len, uint32_t *value) {
    uint8_t b0 = t[0];
    uint32_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 < 0x80) {
        *value = b0;
        return 1;
    }
    // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong forms, and
    // anything above 0xF4 would pass 0x10FFFF.
    if (b0 < 0xC2 || b0 > 0xF4)
        goto invalid;
    if (b0 < 0xE0) {
        need = 1;
    } else if (b0 < 0xF0) {
        need = 2;
        // The second byte's range narrows for three lead bytes: after 0xE0 and 0xF0 to refuse
        // overlong forms, after 0xF4 to stay within 0x10FFFF.
        if (b0 == 0xE0)
            lo = 0xA0;
    } else {
        need = 3;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    }
    // The length test has to come first, because t[1] may lie past the end. A sequence cut off by
    // the end counts as malformed.
    if (len < need + 1 || t[1] < lo || t[1] > hi)
        goto invalid;
    for (uint32_t i = 2; i <= need; i++)
        if (!is_cont(t[i]))
            goto invalid;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2000 + 0x80 + 0x2C = 0x20AC.
    if (need == 1)
        *value = ((uint32_t)(b0 & 0x1F) << 6) | (t[1] & 0x3F);
    else if (need == 2)
        *value = ((uint32_t)(b0 & 0x0F) << 12) | ((uint32_t)(t[1] & 0x3F) << 6) | (t[2] & 0x3F);
    else
        *value = ((uint32_t)(b0 & 0x07) << 18) | ((uint32_t)(t[1] & 0x3F) << 12) |
                 ((uint32_t)(t[2] & 0x3F) << 6) | (t[3] & 0x3F);
    return need + 1;
invalid:
    *value = 0xDC00u + b0;
    return 1;
}

// A member test of one unit at p (whole unit present); offsets are relative
// to the text, so p is at an even offset in the 16-bit modes.
inline bool member(const uint16_t *table, uint16_t mask, const uint8_t *p, uint32_t mode) {
    if (mode == 0)
        return (table[p[0]] & mask) != 0;
    if (mode == 1)
        return p[1] == 0 && (table[p[0]] & mask) != 0;
    return p[0] == 0 && (table[p[1]] & mask) != 0;
}

// Stops at the first byte that is no digit and reports that place through end, if given. No digits
// at all give 0 with end at text. A value too large for T wraps around silently.
template <typename T> T parse(const uint8_t *text, uint32_t count, const uint8_t **end, bool hex) {
    T v = 0;
    uint32_t i = 0;
    for (; i < count; i++) {
        uint8_t c = text[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        v = (T)(v * (hex ? 16u : 10u) + d);
    }
    if (end)
        *end = text + i;
    return v;
}

} // namespace

// Returns the bytes consumed, which is 0 only when no whole unit is there.
uint32_t bt_get_value(const uint8_t *text, uint32_t length, uint32_t *value, uint32_t mode) {
    length = bt_round(length, mode);
    if (length == 0) {
        *value = 0;
        return 0;
    }
    if (mode == 0)
        return get_utf8(text, length, value);
    uint32_t u1 = bt_unit(text, mode);
    if (u1 >= 0xD800 && u1 <= 0xDBFF && length >= 4) {
        uint32_t u2 = bt_unit(text + 2, mode);
        // D83D DE00 gives 0xF400 + 0x200 + 0x10000 = 0x1F600. A surrogate without its partner
        // falls through and is returned as its own value, two bytes long.
        if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
            *value = ((u1 - 0xD800) << 10) + (u2 - 0xDC00) + 0x10000;
            return 4;
        }
    }
    *value = u1;
    return 2;
}

// Returns the bytes written, or 0 with the buffer untouched when the room is too small. Values
// above 0x10FFFF are clamped to it.
uint32_t bt_put_value(uint8_t *buffer, uint32_t room, uint32_t cp, uint32_t mode) {
    if (mode == 0) {
        if (cp < 0x80) {
            if (room < 1)
                return 0;
            buffer[0] = (uint8_t)cp;
            return 1;
        }
        if (cp < 0x800) {
            if (room < 2)
                return 0;
            buffer[0] = (uint8_t)(0xC0 + (cp >> 6));
            buffer[1] = (uint8_t)(0x80 + (cp & 0x3F));
            return 2;
        }
        if (cp < 0x10000) {
            if (room < 3)
                return 0;
            buffer[0] = (uint8_t)(0xE0 + (cp >> 12));
            buffer[1] = (uint8_t)(0x80 + ((cp >> 6) & 0x3F));
            buffer[2] = (uint8_t)(0x80 + (cp & 0x3F));
            return 3;
        }
        if (room < 4)
            return 0;
        if (cp > 0x10FFFF)
            cp = 0x10FFFF;
        buffer[0] = (uint8_t)(0xF0 + (cp >> 18));
        buffer[1] = (uint8_t)(0x80 + ((cp >> 12) & 0x3F));
        buffer[2] = (uint8_t)(0x80 + ((cp >> 6) & 0x3F));
        buffer[3] = (uint8_t)(0x80 + (cp & 0x3F));
        return 4;
    }
    room = bt_round(room, mode);
    if (cp <= 0xFFFF) {
        if (room < 2)
            return 0;
        bt_put_unit(buffer, cp, mode);
        return 2;
    }
    if (room < 4)
        return 0;
    if (cp > 0x10FFFF)
        cp = 0x10FFFF;
    // 0xD7C0 is 0xD800 less 0x10000 >> 10, which saves subtracting 0x10000 first: 0x1F600 >> 10 is
    // 0x7D, giving 0xD83D, and the low ten bits give 0xDE00.
    bt_put_unit(buffer, 0xD7C0 + (cp >> 10), mode);
    bt_put_unit(buffer + 2, 0xDC00 + (cp & 0x3FF), mode);
    return 4;
}

// Writes one destination unit per source code point and cuts the value to its width: 0x20AC
// becomes 0xAC in 8 bits. dst_len holds the room on entry and the bytes written on return; the
// result is the source bytes consumed, which is short of the source length when the room runs out.
uint32_t bt_convert(const uint8_t *src, uint32_t src_len, uint32_t src_mode, uint8_t *dst,
                    uint32_t *dst_len, uint32_t dst_mode) {
    uint32_t slen = bt_round(src_len, src_mode);
    uint32_t room = bt_round(*dst_len, dst_mode);
    uint32_t du = bt_unit_size(dst_mode);
    uint32_t in = 0, out = 0;
    while (in < slen && out + du <= room) {
        uint32_t cp;
        uint32_t n = bt_get_value(src + in, slen - in, &cp, src_mode);
        if (n == 0)
            break;
        bt_put_unit(dst + out, dst_mode == 0 ? (cp & 0xFF) : (cp & 0xFFFF), dst_mode);
        in += n;
        out += du;
    }
    *dst_len = out;
    return in;
}

uint32_t bt_dec32(const uint8_t *text, uint32_t count, const uint8_t **end) {
    return parse<uint32_t>(text, count, end, false);
}
uint64_t bt_dec64(const uint8_t *text, uint32_t count, const uint8_t **end) {
    return parse<uint64_t>(text, count, end, false);
}
uint64_t bt_dec(const uint8_t *text, uint32_t count, const uint8_t **end) {
    // Nine decimal digits reach 999999999, which fits 32 bits; ten may not.
    return count < 10 ? bt_dec32(text, count, end) : bt_dec64(text, count, end);
}
uint32_t bt_hex32(const uint8_t *text, uint32_t count, const uint8_t **end) {
    return parse<uint32_t>(text, count, end, true);
}
uint64_t bt_hex64(const uint8_t *text, uint32_t count, const uint8_t **end) {
    return parse<uint64_t>(text, count, end, true);
}
uint64_t bt_hex(const uint8_t *text, uint32_t count, const uint8_t **end) {
    // Eight hex digits fill 32 bits exactly.
    return count < 9 ? bt_hex32(text, count, end) : bt_hex64(text, count, end);
}

int bt_chars_init(uint16_t *table) {
    memset(table, 0, 256 * sizeof(uint16_t));
    return 0;
}

// Bits are added to those already set, so one byte can belong to several classes.
uint16_t *bt_chars_add(uint16_t *table, const char *chars, uint32_t count, uint16_t mask) {
    for (uint32_t i = 0; i < count; i++)
        table[(uint8_t)chars[i]] |= mask;
    return table;
}

// Without a hit the result is the rounded length, which for an odd length in a 16-bit mode is one
// less than the length passed in.
uint32_t bt_chars_find(const uint16_t *table, uint16_t mask, const uint8_t *text, uint32_t length,
                       uint32_t mode) {
    uint32_t len = bt_round(length, mode), u = bt_unit_size(mode);
    for (uint32_t i = 0; i < len; i += u)
        if (member(table, mask, text + i, mode))
            return i;
    return len;
}

uint32_t bt_chars_skip(const uint16_t *table, uint16_t mask, const uint8_t *text, uint32_t length,
                       uint32_t mode) {
    uint32_t len = bt_round(length, mode), u = bt_unit_size(mode);
    uint32_t i = 0;
    while (i < len && member(table, mask, text + i, mode))
        i += u;
    return i;
}

// The result counts bytes from the rounded end back to the start of the unit found: in "ab>" it is
// 1 for '>' and 3 for 'a'. No hit gives len + u, here 4, so callers test for a result greater than
// the length.
uint32_t bt_chars_rfind(const uint16_t *table, uint16_t mask, const uint8_t *text, uint32_t length,
                        uint32_t mode) {
    uint32_t len = bt_round(length, mode), u = bt_unit_size(mode);
    for (uint32_t i = len; i >= u; i -= u)
        if (member(table, mask, text + i - u, mode))
            return len - (i - u);
    return len + u;
}

// Finds the last unit outside the class and counts as bt_chars_rfind does: "a> " with the blank
// class gives 2, so the unit starts at 3 - 2 = 1.
uint32_t bt_chars_rskip(const uint16_t *table, uint16_t mask, const uint8_t *text, uint32_t length,
                        uint32_t mode) {
    uint32_t len = bt_round(length, mode), u = bt_unit_size(mode);
    for (uint32_t i = len; i >= u; i -= u)
        if (!member(table, mask, text + i - u, mode))
            return len - (i - u);
    return len + u;
}

// Takes no length, so the caller must make sure that a whole unit is present.
int is_letter_unit(const uint8_t *text, uint32_t mode) {
    uint8_t c;
    if (mode == 0) {
        c = text[0];
    } else if (mode == 1) {
        if (text[1] != 0)
            return 0;
        c = text[0];
    } else {
        if (text[0] != 0)
            return 0;
        c = text[1];
    }
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
