/*
 * Converts text to and from HTML references, Base64 and UTF-7 and decodes percent escapes, reading
 * 8-bit, UTF-16LE or UTF-16BE units as the mode says. bt_decode_init fills the shared lookup
 * tables and must succeed before the HTML and UTF-7 functions and the Base64 decoder run; they
 * only read the tables, until bt_decode_fini frees the entity sets. Each streaming loop moves its
 * input offset past a construct only once its output is stored or dropped, so a caller short of
 * room can resume at the returned offset. sapscan_sniff_encoding derives a mode number from where
 * zero bytes fall.
 */
#include "bt_codec.h"

#include <stdio.h>
#include <string.h>

#include "bt_text.h"

#define TAG(s, id)                                                                                 \
    { 0, s, (uint8_t)(sizeof(s) - 1), id }

// The position here is the entity id: ids 0 to 19 of the tags index this table, and
// bt_html_entity_texts must keep the same order. Ids 20 and 21 lie past its end and mark
// hexadecimal and decimal references.
const char bt_entity_chars[20] = {'&', '<',  '>',  '"', '\'', '=', '(', ')', '!', '?',
                                  '%', '\t', '\n', ':', '/',  ';', ',', '+', '*', '#'};

// These carry the closing ';' that the decoder's tags leave out, because decoding accepts a
// reference with or without it.
const char *const bt_html_entity_texts[20] = {
    "&amp;",  "&lt;",   "&gt;",    "&quot;",   "&apos;", "&equals;",  "&lpar;",
    "&rpar;", "&excl;", "&quest;", "&percnt;", "&Tab;",  "&NewLine;", "&colon;",
    "&sol;",  "&semi;", "&comma;", "&plus;",   "&ast;",  "&num;"};

// "&#X" is read as browsers read it: a hexadecimal reference.
const bt_tag bt_html_entity_tags[BT_HTML_ENTITY_COUNT] = {
    TAG("&amp", 0),      TAG("&AMP", 0),    TAG("&lt", 1),      TAG("&LT", 1),
    TAG("&gt", 2),       TAG("&GT", 2),     TAG("&quot", 3),    TAG("&QUOT", 3),
    TAG("&apos", 4),     TAG("&equals", 5), TAG("&lpar", 6),    TAG("&rpar", 7),
    TAG("&excl", 8),     TAG("&quest", 9),  TAG("&percnt", 10), TAG("&Tab", 11),
    TAG("&NewLine", 12), TAG("&colon", 13), TAG("&sol", 14),    TAG("&semi", 15),
    TAG("&comma", 16),   TAG("&plus", 17),  TAG("&ast", 18),    TAG("&midast", 18),
    TAG("&num", 19),     TAG("&#x", 20),    TAG("&#X", 20),     TAG("&#", 21)};

// Entity id plus 1 for a byte value, 0 for a character without a named reference; the added 1
// keeps '&', whose id is 0, apart from "none".
uint8_t bt_entity_index[256];
// Indexed by mode, since a pattern must be stored in the same units as the text it is compared
// with.
bt_gstrs bt_gstrs_html_entity_tags[3];
// Holds 0 for 'A' and also for bytes outside the alphabet, so is_b64_symbol has to be asked before
// a value is used.
uint8_t bt_base64_values[256];
uint8_t bt_utf7_classes[256];

namespace {

bool g_decode_done = false;

const char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline bool is_b64_symbol(uint32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}
inline int hex_value(uint32_t c) {
    if (c >= '0' && c <= '9')
        return (int)(c - '0');
    if (c >= 'a' && c <= 'f')
        return (int)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return (int)(c - 'A' + 10);
    return -1;
}
inline bool is_blank(uint32_t c) {
    return c == ' ' || (c >= 9 && c <= 13);
}
inline bool is_ctl(uint32_t c) {
    return c == '\t' || c == '\n' || c == '\r';
}

// Writes an ASCII text widened to the mode, only when it fits whole.
uint32_t put_ascii(uint8_t *out, uint32_t room, const char *s, uint32_t n, uint32_t mode) {
    // A return of 0 tells the encoder to stop before this character. "&amp;" needs 5 bytes in
    // 8-bit mode and 10 in UTF-16.
    uint32_t need = n * bt_unit_size(mode);
    if (need > room)
        return 0;
    uint32_t w = room;
    bt_convert((const uint8_t *)s, n, 0, out, &w, mode);
    return w;
}

} // namespace

// Repeated calls return at once after a success. After a failure the done flag stays clear and the
// sets are released, so a later call can try again.
int bt_decode_init(void) {
    if (g_decode_done)
        return 0;
    memset(bt_entity_index, 0, sizeof bt_entity_index);
    for (int i = 0; i < 20; i++)
        bt_entity_index[(uint8_t)bt_entity_chars[i]] = (uint8_t)(i + 1);
    static const uint32_t mode_flags[3] = {0, BT_UTF16LE, BT_UTF16BE};
    int rc = 0;
    for (int m = 0; m < 3; m++) {
        // All three sets are attempted even after an error and the first code is kept; a failed
        // set is left empty, so the cleanup below can run over every one of them.
        int r = bt_gstrs_init(&bt_gstrs_html_entity_tags[m], bt_html_entity_tags,
                              BT_HTML_ENTITY_COUNT, mode_flags[m]);
        if (r != 0 && rc == 0)
            rc = r;
    }
    memset(bt_base64_values, 0, sizeof bt_base64_values);
    for (int i = 0; i < 64; i++)
        bt_base64_values[(uint8_t)b64_alphabet[i]] = (uint8_t)i;
    for (int c = 0; c < 256; c++) {
        // Class 8 is what neither list names, such as space, '+' and bytes above 127;
        // bt_utf7_encode always encodes it. Classes 16 and 32 are encoded only if its caller asks
        // for them.
        uint8_t cls = 8;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            strchr("'(),-./:?", c) != nullptr)
            cls = 16;
        else if (c != 0 && strchr("!\"#$%&*;<=>@[]^_`{|}", c) != nullptr)
            cls = 32;
        // strchr also finds the terminating zero of its string, so the test above put character 0
        // into class 16; this moves it back.
        if (c == 0)
            cls = 8;
        bt_utf7_classes[c] = cls;
    }
    if (rc != 0) {
        for (auto &s : bt_gstrs_html_entity_tags)
            bt_gstrs_fini(&s);
        return rc;
    }
    g_decode_done = true;
    return 0;
}

void bt_decode_fini(void) {
    for (auto &s : bt_gstrs_html_entity_tags)
        bt_gstrs_fini(&s);
    g_decode_done = false;
}

// Returns the bytes of digits read and stops at the first other character. The sum starts from the
// caller's *value, which must be 0 for a fresh number, and wraps at 32 bits. Hexadecimal "41;"
// gives 0x41 and 2 in 8-bit mode.
uint32_t bt_decode_number(const uint8_t *text, uint32_t length, uint32_t *value, uint32_t mode,
                          int hex) {
    uint32_t len = bt_round(length, mode), u = bt_unit_size(mode), i = 0;
    uint32_t v = *value;
    for (; i + u <= len; i += u) {
        uint32_t c = bt_unit(text + i, mode);
        int d = hex ? hex_value(c) : ((c >= '0' && c <= '9') ? (int)(c - '0') : -1);
        if (d < 0)
            break;
        v = v * (hex ? 16u : 10u) + (uint32_t)d;
    }
    *value = v;
    return i;
}

uint32_t bt_decode_hex(const uint8_t *text, uint32_t length, uint32_t *value, uint32_t mode) {
    return bt_decode_number(text, length, value, mode, 1);
}
uint32_t bt_decode_dec(const uint8_t *text, uint32_t length, uint32_t *value, uint32_t mode) {
    return bt_decode_number(text, length, value, mode, 0);
}

// The caller has already seen the '%'; it is not checked here. "%3D" gives 0x3D. An escape cut by
// the end looks the same as a bare '%', so streaming callers check the remaining length first.
uint32_t bt_decode_pct(const uint8_t *text, uint32_t length, uint8_t *byte, uint32_t mode) {
    uint32_t len = bt_round(length, mode), u = bt_unit_size(mode);
    if (len >= 3 * u) {
        int hi = hex_value(bt_unit(text + u, mode));
        int lo = hex_value(bt_unit(text + 2 * u, mode));
        if (hi >= 0 && lo >= 0) {
            *byte = (uint8_t)(hi * 16 + lo);
            return 3 * u;
        }
    }
    *byte = '%';
    return u;
}

// Returns the entity id, 20 or 21 for a numeric reference, or -1. The match runs as final, so a
// cut name such as "&am" leaves p null and also gives -1.
int bt_html_decode_get_type(const uint8_t *text, uint32_t length, uint32_t mode) {
    length = bt_round(length, mode);
    if (mode > 2 || length < bt_unit_size(mode) || bt_unit(text, mode) != '&')
        return -1;
    const bt_str *p = nullptr;
    if (bt_gstrs_match(&bt_gstrs_html_entity_tags[mode], text, length, 1, &p) != 0 || !p)
        return -1;
    return p->id;
}

// Replaces references and copies other units unchanged. In "&#x41;B" the tag "&#x" ends at 3, two
// digits give 0x41, the ';' moves the end to 6 and 'A' is written before 'B' is copied.
uint32_t bt_html_decode(const uint8_t *in, uint32_t length, uint8_t *out, uint32_t *room,
                        uint32_t mode, uint32_t flags) {
    uint32_t len = bt_round(length, mode), cap = bt_round(*room, mode), u = bt_unit_size(mode);
    uint32_t i = 0, o = 0;
    int final = (flags & BT_DECODE_FINAL) != 0;
    bool drop = (flags & BT_HTML_DROP_CTL) != 0;
    const bt_gstrs *set = mode <= 2 ? &bt_gstrs_html_entity_tags[mode] : nullptr;
    while (i + u <= len && o < cap) {
        uint32_t c = bt_unit(in + i, mode);
        if (c != '&') {
            if (drop && is_ctl(c)) {
                i += u;
                continue;
            }
            if (o + u > cap)
                break;
            memcpy(out + o, in + i, u);
            i += u;
            o += u;
            continue;
        }
        const bt_str *p = nullptr;
        int r = set ? bt_gstrs_match(set, in + i, len - i, final, &p) : 1;
        if (r == 0 && !p && !final)
            break; // a longer reference may still come
        // No known name starts here, or the final input cuts one short: the '&' is ordinary text,
        // and scanning goes on right behind it.
        if (r != 0 || !p) {
            if (o + u > cap)
                break;
            memcpy(out + o, in + i, u);
            i += u;
            o += u;
            continue;
        }
        uint32_t end = i + p->size, cp;
        if (p->id == 20 || p->id == 21) {
            uint32_t v = 0;
            uint32_t n = bt_decode_number(in + end, len - end, &v, mode, p->id == 20);
            // Digits that reach the end of the piece may continue in the next one; "&#6" could
            // still become "&#65". i stays at the '&', so the whole reference is read again.
            if (end + n >= len && !final)
                break;
            end += n;
            cp = v;
        } else {
            // A ';' may open the next piece. Consuming the name now would let that ';' through as
            // text.
            if (end >= len && !final)
                break;
            cp = (uint8_t)bt_entity_chars[p->id];
        }
        if (end + u <= len && bt_unit(in + end, mode) == ';')
            end += u;
        // The filter applies to the decoded value too, so "&#10;" and "&Tab;" vanish just like a
        // literal line feed or tab.
        if (drop && is_ctl(cp)) {
            i = end;
            continue;
        }
        uint32_t w = bt_put_value(out + o, cap - o, cp, mode);
        if (w == 0)
            break;
        o += w;
        i = end;
    }
    *room = o;
    return i;
}

// Gathers four symbols into three bytes. "TWFu" gives 19, 22, 5, 46, which join to 0x4D616E,
// "Man". Output is plain bytes in every mode. A character that cannot continue the data ends it,
// and the whole input then counts as consumed.
uint32_t bt_base64_decode(const uint8_t *in, uint32_t length, uint8_t *out, uint32_t *room,
                          uint32_t mode, uint32_t flags) {
    uint32_t len = bt_round(length, mode), cap = bt_round(*room, mode), u = bt_unit_size(mode);
    int final = (flags & BT_DECODE_FINAL) != 0;
    // gstart is where the open group begins and n how many of its symbols are held. Symbols are
    // not kept between calls, so stopping for input or room returns gstart and the group is read
    // again.
    uint32_t i = 0, o = 0, gstart = 0, n = 0, pad = 0;
    uint32_t s[4] = {0, 0, 0, 0};
    for (;;) {
        if (i + u > len) {
            // The input ends inside a group: wait for the rest, or drop it.
            *room = o;
            return (n > 0 && !final) ? gstart : len;
        }
        uint32_t c = bt_unit(in + i, mode);
        uint32_t step = u;
        if (c == '%') {
            if (flags & BT_BASE64_PCT_ENDS)
                break;
            // bt_decode_pct would take a cut escape for a bare '%' and end the data, so wait for
            // the rest.
            if (i + 3 * u > len && !final) {
                *room = o;
                return gstart;
            }
            uint8_t b;
            step = bt_decode_pct(in + i, len - i, &b, mode);
            if (step == u)
                break; // a '%' that escapes nothing
            c = b;
        }
        // Tested after unescaping, so "%20" is skipped like a space, and "%3D" further down counts
        // as '='.
        if (is_blank(c)) {
            if (flags & BT_BASE64_BLANK_ENDS)
                break;
            i += step;
            // Between groups the blanks are done with; inside a group gstart has to stay at its
            // first symbol.
            if (n == 0)
                gstart = i;
            continue;
        }
        if (is_b64_symbol(c)) {
            if (pad)
                break;
            s[n++] = bt_base64_values[c];
        } else if (c == '=' && (n == 2 || n == 3)) {
            // The first '=' fixes the number of missing bytes: in third place two, in fourth place
            // one. A second '=' only fills the group. "TQ==" therefore yields the single byte 'M'.
            if (!pad)
                pad = n == 2 ? 2 : 1;
            s[n++] = 0;
        } else {
            break;
        }
        i += step;
        if (n == 4) {
            uint32_t bytes = 3 - pad;
            // A group is written whole or not at all, so the caller can come back with more room
            // without losing or repeating bytes.
            if (o + bytes > cap) {
                *room = o;
                return gstart;
            }
            uint32_t v = s[0] << 18 | s[1] << 12 | s[2] << 6 | s[3];
            out[o++] = (uint8_t)(v >> 16);
            if (bytes > 1)
                out[o++] = (uint8_t)(v >> 8);
            if (bytes > 2)
                out[o++] = (uint8_t)v;
            // Clearing pad lets decoding go on after a padded group: "TQ==TQ==" gives "MM".
            n = 0;
            pad = 0;
            gstart = i;
        }
    }
    // The input ends here: the rest is discarded.
    *room = o;
    return len;
}

// Output is 8-bit whatever the input mode: an escape becomes its raw byte, and other characters
// are written by bt_put_value in mode 0. The '+' has no special meaning here and stays as it is.
uint32_t bt_url_decode(const uint8_t *in, uint32_t length, uint8_t *out, uint32_t *room,
                       uint32_t mode, uint32_t flags) {
    (void)flags;
    uint32_t len = bt_round(length, mode), cap = bt_round(*room, mode), u = bt_unit_size(mode);
    uint32_t i = 0, o = 0;
    while (i < len) {
        uint32_t cp;
        uint32_t n = bt_get_value(in + i, len - i, &cp, mode);
        if (n == 0)
            break;
        if (cp == '%') {
            // Fewer than three units are left, so the escape may be cut; it stays unconsumed
            // rather than being taken for a literal '%'.
            if (len - i < 3 * u)
                break;
            uint8_t b;
            n = bt_decode_pct(in + i, len - i, &b, mode);
            if (o + 1 > cap)
                break;
            out[o++] = b;
            i += n;
            continue;
        }
        uint32_t w = bt_put_value(out + o, cap - o, cp, 0);
        if (w == 0)
            break;
        o += w;
        i += n;
    }
    *room = o;
    return i;
}

// Copies direct units and turns shifted runs into 16-bit values. *state carries the final flag in
// and the shift flag both ways, so a run may span calls if the caller passes the same word again.
// "+AGE-" holds 0, 6, 4, which make 0x61, 'a'.
uint32_t bt_utf7_decode(const uint8_t *in, uint32_t length, uint8_t *out, uint32_t *room,
                        uint32_t mode, uint32_t *state) {
    uint32_t len = bt_round(length, mode), cap = bt_round(*room, mode), u = bt_unit_size(mode);
    int final = (*state & BT_DECODE_FINAL) != 0;
    uint32_t i = 0, o = 0;
    while (i + u <= len) {
        if (!(*state & BT_UTF7_SHIFTED)) {
            uint32_t c = bt_unit(in + i, mode);
            if (c != '+') {
                if (o + u > cap)
                    break;
                memcpy(out + o, in + i, u);
                o += u;
                i += u;
                continue;
            }
            // The unit after '+' decides between a literal plus, written "+-", and the start of a
            // run, so a '+' at the end must wait; in final input it stands for itself.
            if (i + 2 * u > len) {
                if (!final)
                    break;
                uint32_t w = bt_put_value(out + o, cap - o, '+', mode);
                if (w == 0)
                    break;
                o += w;
                i += u;
                continue;
            }
            if (bt_unit(in + i + u, mode) == '-') {
                uint32_t w = bt_put_value(out + o, cap - o, '+', mode);
                if (w == 0)
                    break;
                o += w;
                i += 2 * u;
                continue;
            }
            *state |= BT_UTF7_SHIFTED;
            i += u;
            continue;
        }
        // Eight symbols of 6 bits are 48 bits, exactly three 16-bit values, so every full group
        // starts on a value boundary and no bits have to be carried over.
        uint32_t s[8], n = 0, j = i;
        while (n < 8 && j + u <= len && is_b64_symbol(bt_unit(in + j, mode))) {
            s[n++] = bt_base64_values[bt_unit(in + j, mode)];
            j += u;
        }
        // A unit outside the alphabet follows, so the group is complete although it is short.
        bool ended = n < 8 && j + u <= len;
        if (n < 8 && !ended && !final)
            break; // the group may go on in the next piece
        uint32_t units[3], k = 0;
        for (uint32_t m = n; m < 8; m++)
            s[m] = 0;
        if (n > 0)
            units[k++] = (s[0] << 10 | s[1] << 4 | s[2] >> 2) & 0xFFFF;
        // Six symbols hold 36 bits, enough for two values with 4 bits left over; the third value
        // needs all eight.
        if (n >= 6)
            units[k++] = ((s[2] & 3) << 14 | s[3] << 8 | s[4] << 2 | s[5] >> 4) & 0xFFFF;
        if (n == 8)
            units[k++] = ((s[5] & 15) << 12 | s[6] << 6 | s[7]) & 0xFFFF;
        // Built aside first: if the group does not fit, neither the output nor i has moved and the
        // next call repeats it.
        uint8_t tmp[12];
        uint32_t w = 0;
        bool fits = true;
        for (uint32_t m = 0; m < k; m++) {
            uint32_t x = bt_put_value(tmp + w, sizeof tmp - w, units[m], mode);
            w += x;
        }
        if (o + w > cap)
            fits = false;
        if (!fits)
            break;
        memcpy(out + o, tmp, w);
        o += w;
        i = j;
        if (ended) {
            // A '-' only closes the run and is swallowed; any other ending unit is text and is
            // left for the direct branch.
            if (bt_unit(in + i, mode) == '-')
                i += u;
            *state &= ~BT_UTF7_SHIFTED;
        } else if (n < 8) {
            break; // final: the input is used up
        }
    }
    *room = o;
    return i;
}

// Characters with a named reference get it whatever the flags say. The others become numeric if a
// flag asks for it, hexadecimal winning over decimal, or else are copied: 'A' gives "&#x41;",
// "&#65;" or "A".
uint32_t bt_html_encode(const uint8_t *in, uint32_t length, uint8_t *out, uint32_t *room,
                        uint32_t mode, uint32_t flags) {
    uint32_t len = bt_round(length, mode), cap = bt_round(*room, mode);
    uint32_t i = 0, o = 0;
    while (i < len) {
        uint32_t cp;
        uint32_t n = bt_get_value(in + i, len - i, &cp, mode);
        if (n == 0)
            break;
        uint32_t w;
        if (cp < 256 && bt_entity_index[cp]) {
            const char *t = bt_html_entity_texts[bt_entity_index[cp] - 1];
            w = put_ascii(out + o, cap - o, t, (uint32_t)strlen(t), mode);
        } else if (flags & (BT_HTML_ENCODE_HEX | BT_HTML_ENCODE_DEC)) {
            // The longest result, "&#4294967295;", has 13 characters and so fits.
            char ref[24];
            int k =
                snprintf(ref, sizeof ref, (flags & BT_HTML_ENCODE_HEX) ? "&#x%x;" : "&#%u;", cp);
            w = put_ascii(out + o, cap - o, ref, (uint32_t)k, mode);
        } else {
            w = bt_put_value(out + o, cap - o, cp, mode);
        }
        if (w == 0)
            break;
        o += w;
        i += n;
    }
    *room = o;
    return i;
}

// Encodes one group of up to three bytes into four units, which out must have room for, and
// returns the bytes used. "M" is 0x4D0000 as 24 bits, symbols 19 and 16, so "TQ==". A count of 0
// writes four zero units.
uint32_t base64_encode(const uint8_t *in, uint32_t count, uint8_t *out, uint32_t mode) {
    uint32_t u = bt_unit_size(mode);
    if (count == 0) {
        memset(out, 0, 4 * u);
        return 0;
    }
    if (count > 3)
        count = 3;
    uint32_t v = (uint32_t)in[0] << 16;
    if (count > 1)
        v |= (uint32_t)in[1] << 8;
    if (count > 2)
        v |= in[2];
    char sym[4] = {b64_alphabet[(v >> 18) & 63], b64_alphabet[(v >> 12) & 63],
                   count > 1 ? b64_alphabet[(v >> 6) & 63] : '=',
                   count > 2 ? b64_alphabet[v & 63] : '='};
    for (int k = 0; k < 4; k++)
        bt_put_unit(out + k * u, (uint8_t)sym[k], mode);
    return count;
}

// A last group of one or two bytes is padded in every call, so a caller that splits its data has
// to cut it at multiples of three to avoid '=' in the middle.
uint32_t bt_base64_encode(const uint8_t *in, uint32_t length, uint8_t *out, uint32_t *room,
                          uint32_t mode) {
    uint32_t cap = bt_round(*room, mode), u = bt_unit_size(mode);
    uint32_t i = 0, o = 0;
    while (i < length && o + 4 * u <= cap) {
        i += base64_encode(in + i, length - i, out + o, mode);
        o += 4 * u;
    }
    *room = o;
    return i;
}

// Writes characters outside the requested classes directly and the rest as shifted runs. 0xE9 is
// shifted left by 2 to 0x3A4, symbols 0, 14 and 36, giving "+AOk-".
uint32_t bt_utf7_encode(const uint8_t *in, uint32_t length, uint8_t *out, uint32_t *room,
                        uint32_t mode, uint32_t classes) {
    uint32_t len = bt_round(length, mode), cap = bt_round(*room, mode), u = bt_unit_size(mode);
    classes |= 8;
    uint32_t i = 0, o = 0;
    bool open = false;
    auto encoded = [&](uint32_t cp) { return cp > 255 || (bt_utf7_classes[cp] & classes) != 0; };
    while (i < len) {
        uint32_t cp;
        uint32_t n = bt_get_value(in + i, len - i, &cp, mode);
        if (n == 0)
            break;
        if (encoded(cp)) {
            uint32_t vals[3], k = 0, j = i;
            // Three values fill eight symbols without spare bits, so a longer run continues in the
            // next round under the same '+'.
            while (k < 3 && j < len) {
                uint32_t c2;
                uint32_t m = bt_get_value(in + j, len - j, &c2, mode);
                if (m == 0 || !encoded(c2))
                    break;
                vals[k++] = c2 & 0xFFFF;
                j += m;
            }
            uint64_t bits = 0;
            for (uint32_t m = 0; m < k; m++)
                bits = bits << 16 | vals[m];
            uint32_t nbits = 16 * k, nsym = (nbits + 5) / 6;
            // One value leaves 2 spare bits in three symbols and two values leave 4 in six; they
            // are zeros at the low end. Only the last group of a run is that short.
            bits <<= nsym * 6 - nbits;
            uint32_t need = (nsym + (open ? 0 : 1)) * u;
            if (o + need > cap)
                break;
            if (!open) {
                bt_put_unit(out + o, '+', mode);
                o += u;
                open = true;
            }
            for (uint32_t m = 0; m < nsym; m++) {
                bt_put_unit(out + o, (uint8_t)b64_alphabet[(bits >> (6 * (nsym - 1 - m))) & 63],
                            mode);
                o += u;
            }
            i = j;
            continue;
        }
        // The closing '-' and the direct character go out together or not at all, and open is
        // cleared only after the copy, so it matches what was written.
        uint8_t tmp[8];
        uint32_t w = 0;
        if (open) {
            bt_put_unit(tmp, '-', mode);
            w = u;
        }
        if (cp == '+') {
            bt_put_unit(tmp + w, '+', mode);
            bt_put_unit(tmp + w + u, '-', mode);
            w += 2 * u;
        } else {
            uint32_t x = bt_put_value(tmp + w, sizeof tmp - w, cp, mode);
            w += x;
        }
        if (o + w > cap)
            break;
        memcpy(out + o, tmp, w);
        o += w;
        open = false;
        i += n;
    }
    // open is not kept between calls, so a run is closed here when a unit of room is left, and the
    // next call starts its own with a new '+'.
    if (open && o + u <= cap) {
        bt_put_unit(out + o, '-', mode);
        o += u;
    }
    *room = o;
    return i;
}

// Counts zero bytes at even and odd offsets of the first 128 bytes. Returns 1 for UTF-16LE, 2 for
// UTF-16BE, 0 for 8-bit or undecided, and -1 when more input is needed. Final "A\0B\0" has 2 odd
// zeros in 2 pairs, so 1.
int sapscan_sniff_encoding(const uint8_t *text, uint32_t length, int final) {
    uint32_t n = length < 128 ? length : 128;
    uint32_t e = 0, odd = 0;
    for (uint32_t i = 0; i < n; i += 2) {
        if (text[i] == 0)
            e++;
        if (i + 1 < n && text[i + 1] == 0)
            odd++;
        // Eight bytes without a zero settle it as 8-bit, even if the input is short and not final.
        if (i + 2 >= 8 && e == 0 && odd == 0)
            return 0;
        // Many zeros on both sides fit neither byte order.
        if (e > 3 && odd > 3)
            return 0;
    }
    if (n < 128 && !final)
        return -1;
    uint32_t pairs = n / 2;
    // More than half of the pairs must have a zero high byte: 33 of 64 for a full sample. Up to
    // three zeros on the other side are tolerated.
    if (2 * odd > pairs && e <= 3)
        return 1;
    if (2 * e > pairs && odd < 4)
        return 2;
    return 0;
}
