/*
 * Matches text against single patterns or a whole vocabulary, comparing raw bytes. bt_str_init
 * stores a pattern in the text's own encoding, with a mask for letters if case is ignored, so no
 * text has to be converted while matching. bt_gstrs_init sorts such patterns and derives their
 * common prefix and a table over the byte behind it; bt_gstrs_match uses both to reach the few
 * candidates worth comparing. Patterns and sets own their memory until the matching fini call.
 */
#include "bt_match.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "bt_text.h"

namespace {

inline bool is_ascii_letter(uint32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Case folding is ASCII only, by the precomputed masks: the C library's
// tolower depends on the locale and is undefined for negative chars.
inline bool equal_masked(const uint8_t *pat, const uint8_t *mask, const uint8_t *text, uint32_t n) {
    if (!mask)
        return memcmp(pat, text, n) == 0;
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t p, m, t;
        memcpy(&p, pat + i, 4);
        memcpy(&m, mask + i, 4);
        memcpy(&t, text + i, 4);
        // The mask sets bit 0x20 in the text where the pattern has a letter: 'K', 0x4B, becomes
        // 0x6B, 'k'. Elsewhere it is 0 and the bytes must be equal.
        if (p != (t | m))
            return false;
    }
    for (; i < n; i++)
        if (pat[i] != (uint8_t)(text[i] | mask[i]))
            return false;
    return true;
}

// Mask 0x20 at the low byte of every ASCII letter unit; letters lowered.
void fold_pattern(uint8_t *data, uint8_t *mask, uint32_t size, uint32_t mode) {
    uint32_t len = bt_round(size, mode);
    for (uint32_t i = 0; i < len;) {
        uint32_t cp;
        uint32_t n = bt_get_value(data + i, len - i, &cp, mode);
        if (n == 0)
            break;
        if (is_ascii_letter(cp)) {
            // Writing the mask through bt_put_value puts 0x20 on the low byte in either byte
            // order; for UTF-16BE that is the second byte.
            bt_put_value(mask + i, len - i, 0x20, mode);
            bt_put_value(data + i, len - i, cp | 0x20, mode);
        }
        i += n;
    }
}

// Bytewise order with a prefix before its extensions; bt_gstrs_match relies on this to find the
// longest match last.
int cmp_patterns(const bt_str &a, const bt_str &b) {
    uint32_t n = std::min(a.size, b.size);
    int c = memcmp(a.data, b.data, n);
    if (c != 0)
        return c;
    return (int)a.size - (int)b.size;
}

} // namespace

uint32_t bt_flags_mode(uint32_t flags) {
    if (flags & BT_UTF16LE)
        return BT_MODE_UTF16LE;
    if (flags & BT_UTF16BE)
        return BT_MODE_UTF16BE;
    return BT_MODE_8BIT;
}

// Copies the text, so the caller's string may go away. Returns 0, -22 for a text that is empty,
// too long or not fully convertible, or -12 without memory; after a failure the pattern is all
// zero.
int bt_str_init(bt_str *pattern, const char *text, uint32_t length, uint32_t flags) {
    memset(pattern, 0, sizeof *pattern);
    uint32_t mode = bt_flags_mode(flags);
    // An empty pattern would make the search read a unit that is not there.
    if (length == 0 || length > 255)
        return -22;
    uint32_t size;
    uint8_t *data;
    if (mode == 0) {
        data = (uint8_t *)malloc(length);
        if (!data)
            return -12;
        memcpy(data, text, length);
        size = length;
    } else {
        data = (uint8_t *)malloc(2 * (size_t)length);
        if (!data)
            return -12;
        uint32_t room = 2 * length;
        uint32_t in = bt_convert((const uint8_t *)text, length, 0, data, &room, mode);
        // The size is kept in one byte, so a UTF-16 pattern ends at 254 bytes, or 127 units.
        if (in != length || room > 255 || room == 0) {
            free(data);
            return -22;
        }
        size = room;
    }
    uint8_t *mask = nullptr;
    if (flags & BT_NOCASE) {
        mask = (uint8_t *)calloc(size, 1);
        if (!mask) {
            free(data);
            return -12;
        }
        fold_pattern(data, mask, size, mode);
    }
    pattern->data = data;
    pattern->mask = mask;
    pattern->size = (uint8_t)size;
    return 0;
}

// Zeroing the pattern makes a second call harmless, as free accepts null.
bt_str *bt_str_fini(bt_str *pattern) {
    if (!pattern)
        return pattern;
    free(pattern->data);
    free(pattern->mask);
    memset(pattern, 0, sizeof *pattern);
    return pattern;
}

// Returns 1 for a mismatch. 0 means a match with *matched 1, or a text shorter than the pattern
// with *matched 0, in which case no bytes are compared.
int bt_str_match(const bt_str *pattern, const uint8_t *text, uint32_t length, int *matched) {
    if (length < pattern->size) {
        *matched = 0;
        return 0;
    }
    if (equal_masked(pattern->data, pattern->mask, text, pattern->size)) {
        *matched = 1;
        return 0;
    }
    *matched = 0;
    return 1;
}

// Returns the offset of the first hit, or the rounded length with *matched left as the caller set
// it. A first character too near the end for the whole pattern also stops the search, with
// *matched 0, so the caller can keep that tail for more input.
uint32_t bt_str_search(const bt_str *pattern, const uint8_t *text, uint32_t length, uint32_t mode,
                       int *matched) {
    if (pattern->size == 0)
        return length;
    uint32_t len = bt_round(length, mode), u = bt_unit_size(mode);
    uint32_t lowpos = mode == 2 ? 1 : 0;
    uint8_t c = pattern->data[lowpos];
    // A case-blind first letter is looked for in both cases.
    bool fold = pattern->mask && pattern->mask[lowpos] == 0x20;
    for (uint32_t i = 0; i + u <= len; i += u) {
        const uint8_t *p = text + i;
        uint8_t b = p[lowpos];
        if (fold)
            b |= 0x20;
        if (b != c)
            continue;
        if (mode == 1 && p[1] != 0)
            continue;
        if (mode == 2 && p[0] != 0)
            continue;
        int m = 0;
        if (bt_str_match(pattern, p, len - i, &m) == 0) {
            *matched = m;
            return i;
        }
    }
    return len;
}

// Builds the set from copies of the vocabulary. An earlier content is overwritten without being
// freed, so a used set needs bt_gstrs_fini first.
int bt_gstrs_init(bt_gstrs *set, const bt_tag *vocabulary, uint32_t count, uint32_t flags) {
    if (count == 0)
        return -22;
    memset(set, 0, sizeof *set);
    // The first-byte table holds 1 + index in a byte.
    if (count > 255)
        return -1;
    set->flags = flags;
    bt_str *pats = (bt_str *)calloc(count, sizeof(bt_str));
    if (!pats)
        return -1;
    uint32_t longest = 0, shortest = UINT32_MAX;
    for (uint32_t i = 0; i < count; i++) {
        if (bt_str_init(&pats[i], vocabulary[i].text, vocabulary[i].length, flags) != 0) {
            for (uint32_t j = 0; j < i; j++)
                bt_str_fini(&pats[j]);
            free(pats);
            memset(set, 0, sizeof *set);
            return -1;
        }
        pats[i].id = vocabulary[i].id;
        longest = std::max<uint32_t>(longest, pats[i].size);
        shortest = std::min<uint32_t>(shortest, pats[i].size);
    }
    // Sorting puts patterns with the same byte after the prefix side by side, which the first and
    // last ranges below depend on.
    std::stable_sort(pats, pats + count,
                     [](const bt_str &a, const bt_str &b) { return cmp_patterns(a, b) < 0; });
    uint32_t plen = BT_PREFIX_MAX;
    for (uint32_t i = 0; i < count; i++) {
        // One byte less than the shorter pattern, so each pattern still has a byte behind the
        // prefix to index by. With "&#", "&amp" and "&lt" the prefix is "&".
        uint32_t lim = std::min<uint32_t>(pats[i].size, pats[0].size) - 1;
        uint32_t k = 0;
        while (k < lim && pats[i].data[k] == pats[0].data[k])
            k++;
        plen = std::min(plen, k);
    }
    set->prefix_length = plen;
    memcpy(set->prefix, pats[0].data, plen);
    // The prefix may end inside a unit: its mask comes from the pattern's.
    if ((flags & BT_NOCASE) && pats[0].mask)
        memcpy(set->prefix_mask, pats[0].mask, plen);
    for (uint32_t i = 0; i < count; i++) {
        uint8_t b = pats[i].data[plen];
        // first holds 1 plus the index of a group's head, 0 meaning no group, and the head's last
        // grows to the group's end. "&#", "&#X" and "&#x" at 0 to 2 give first['#'] = 1 and last =
        // 2.
        if (set->first[b] == 0) {
            set->first[b] = (uint8_t)(i + 1);
            pats[i].last = (uint8_t)i;
        } else {
            pats[set->first[b] - 1].last++;
        }
    }
    // The stored letters are lowercase, so a capital in the text has to lead to the same group.
    if (flags & BT_NOCASE)
        for (int c = 'a'; c <= 'z'; c++)
            set->first[c - 0x20] = set->first[c];
    set->patterns = pats;
    set->count = count;
    set->longest = longest;
    set->shortest = shortest;
    return 0;
}

bt_gstrs *bt_gstrs_fini(bt_gstrs *set) {
    if (!set)
        return set;
    for (uint32_t i = 0; i < set->count; i++)
        bt_str_fini(&set->patterns[i]);
    free(set->patterns);
    memset(set, 0, sizeof *set);
    return set;
}

// Returns 1 if nothing can match. 0 comes with the pattern found, or without one if the text may
// be too short; some of those paths leave *pattern untouched, so the caller has to preset it to
// null.
int bt_gstrs_match(const bt_gstrs *set, const uint8_t *text, uint32_t length, int final,
                   const bt_str **pattern) {
    if (set->count == 0)
        return 1;
    if (length < set->shortest)
        return 0;
    const uint8_t *pmask = (set->flags & BT_NOCASE) ? set->prefix_mask : nullptr;
    if (!equal_masked(set->prefix, pmask, text, set->prefix_length))
        return 1;
    // Reading this byte is within bounds: the prefix is shorter than the shortest pattern, and the
    // text is at least that long.
    uint32_t g = set->first[text[set->prefix_length]];
    if (g == 0)
        return 1;
    int result = 1;
    const bt_str *pats = set->patterns;
    for (uint32_t i = g - 1; i <= pats[g - 1].last; i++) {
        const bt_str *p = &pats[i];
        // The text ends inside this pattern. Unless the input is final, a shorter match found
        // before is withdrawn: "&#" alone may still grow into "&#x".
        if (p->size > length) {
            if (set->flags & BT_PARTIAL) {
                result = 0;
            } else if (equal_masked(p->data, p->mask, text, length)) {
                result = 0;
                if (!final)
                    *pattern = nullptr;
            }
        } else if (equal_masked(p->data, p->mask, text, p->size)) {
            *pattern = p;
            result = 0;
            // Without this flag the walk goes on, and a longer match replaces the shorter one
            // before it.
            if (set->flags & BT_FIRST_MATCH)
                return 0;
        }
    }
    return result;
}
