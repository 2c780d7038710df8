// Bit-parallel matcher: expression syntax and scan.
#include "srch_bpreg.h"

#include <string.h>

namespace {

// Expects the lower-case letter; fillspecial works out the complements. Class c accepts no byte,
// so C accepts all 256.
bool in_class(int letter, int v) {
    bool digit = v >= '0' && v <= '9';
    bool alpha = (v >= 'a' && v <= 'z') || (v >= 'A' && v <= 'Z');
    switch (letter) {
    case 'd':
        return digit;
    case 'a':
        return alpha;
    case 'w':
        return alpha || digit;
    case 's':
        return v == ' ' || v == '\t' || v == '\n' || v == '\r';
    case 'p':
        return v >= 0x21 && v <= 0x7e && !alpha && !digit;
    case '.':
        return true;
    case 'c':
        return false;
    }
    return false;
}

bool class_letter(int c) {
    return c == '.' || strchr("dawspcDAWSPC", c) != nullptr;
}

int hexval(int c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One escape at e[i] (just after the backslash). Sets *byte, or *cls to the
// class letter; returns the index after the escape, or -1.
int escape(const char *e, int len, int i, int *byte, int *cls) {
    if (i >= len)
        return -1;
    int c = (unsigned char)e[i];
    *cls = 0;
    if (c == '"' || c == '\\' || strchr("|?*+[^-]", c)) {
        *byte = c;
        return i + 1;
    }
    if (c == 'n' || c == 'r') {
        *byte = c == 'n' ? '\n' : '\r';
        return i + 1;
    }
    if (c == 'x') {
        // Both digits must lie inside the expression: \x41 gives 4 * 16 + 1 = 65, and i + 3 steps
        // over x, 4 and 1.
        if (i + 2 >= len)
            return -1;
        int h = hexval((unsigned char)e[i + 1]), l = hexval((unsigned char)e[i + 2]);
        if (h < 0 || l < 0)
            return -1;
        *byte = h * 16 + l;
        return i + 3;
    }
    if (class_letter(c)) {
        *cls = c;
        return i + 1;
    }
    return -1;
}

// A bracket class starting after "[": marks its bytes in sel; returns the
// index after "]", or -1.
int bracket(const char *e, int len, int i, unsigned char *sel) {
    // sel is written only after the closing bracket, so negation applies to the union of all
    // items. An empty [] selects nothing and [^] selects every byte.
    unsigned char listed[256] = {0};
    bool negate = false;
    if (i < len && e[i] == '^') {
        negate = true;
        i++;
    }
    int prev = -1; // last single byte, for a range
    for (;;) {
        if (i >= len)
            return -1; // unclosed
        int c = (unsigned char)e[i];
        if (c == ']') {
            i++;
            break;
        }
        int byte = -1, cls = 0;
        // A hyphen makes a range only between a single byte and a further item; first, last, or
        // after a class or a finished range it is a literal. In [a-c-e] the second hyphen stands
        // for itself.
        if (c == '-' && prev >= 0 && i + 1 < len && e[i + 1] != ']') {
            int hi, hcls = 0;
            int j = i + 1;
            if (e[j] == '\\') {
                j = escape(e, len, j + 1, &hi, &hcls);
                if (j < 0 || hcls)
                    return -1;
            } else {
                hi = (unsigned char)e[j];
                j++;
            }
            if (hi < prev)
                return -1;
            for (int v = prev; v <= hi; v++)
                listed[v] = 1;
            prev = -1;
            i = j;
            continue;
        }
        if (c == '\\') {
            i = escape(e, len, i + 1, &byte, &cls);
            if (i < 0)
                return -1;
        } else {
            byte = c;
            i++;
        }
        if (cls) {
            fillspecial(nullptr, 0, cls, listed);
            prev = -1;
        } else {
            listed[byte] = 1;
            prev = byte;
        }
    }
    for (int v = 0; v < 256; v++)
        sel[v] = (unsigned char)(negate ? !listed[v] : listed[v]);
    return i;
}

} // namespace

// Only adds marks and never clears any, so bracket can merge several classes into one list. buf
// takes precedence over rec, and a position outside 0..31 is passed over while the call still
// returns 0.
extern "C" int fillspecial(kvx_regex *rec, int pos, int letter, unsigned char *buf) {
    if (!class_letter(letter))
        return -1;
    bool complement = letter >= 'A' && letter <= 'Z';
    int base = complement ? letter + 32 : letter;
    for (int v = 0; v < 256; v++) {
        if (in_class(base, v) == complement)
            continue;
        if (buf)
            buf[v] = 1;
        else if (rec && pos >= 0 && pos < KVX_BP_MAXPOS)
            rec->w[KVX_BP_MASK + v] |= 1u << pos;
    }
    return 0;
}

// Each literal, escape or bracket takes one bit position, counted from 0; modifiers and bars only
// set flags for neighbouring positions. The record is built in a local copy, so a failed compile
// leaves rec as it was.
extern "C" int bpreg_compile(const char *expr, int len, kvx_regex *rec) {
    if (len <= 0)
        return 0;
    kvx_regex r;
    memset(&r, 0, sizeof r);
    int i = 0;
    bool anchored = false;
    if (expr[0] == '^') {
        anchored = true;
        r.w[KVX_BP_FLAGS] |= KVX_BP_ANCHORED;
        i = 1;
    }
    int npos = 0;           // positions taken
    bool after_mod = false; // the last token was ? * or +
    bool after_bar = true;  // nothing yet, or just after "|"
    while (i < len) {
        // Checked before every token, so the shifts by npos below stay under 32; after a 32nd
        // position even a modifier or a bar gives -2.
        if (npos >= KVX_BP_MAXPOS)
            return -2; // the 32nd position is the last token
        int c = (unsigned char)expr[i];
        if (c == '?' || c == '*' || c == '+') {
            // A modifier as the last character is refused, so the last position is never optional
            // and one FINAL bit after the loop is enough. Stacked modifiers add up: a+?b makes a
            // both repeatable and optional.
            if (npos == 0 || after_bar || i + 1 == len)
                return -1;
            uint32_t bit = 1u << (npos - 1);
            if (c != '+')
                r.w[KVX_BP_OPT] |= bit;
            if (c != '?')
                r.w[KVX_BP_REP] |= bit;
            after_mod = true;
            i++;
            continue;
        }
        if (c == '|') {
            // FINAL gets just the position before the bar, so an alternative may not end in a
            // modifier. For ab|cd the finished record has FINAL = 0b1010 and INIT = 0b0101.
            if (npos == 0 || after_mod || after_bar || anchored)
                return -1;
            r.w[KVX_BP_FINAL] |= 1u << (npos - 1);
            r.w[KVX_BP_INIT] |= 1u << npos;
            after_bar = true;
            i++;
            continue;
        }
        unsigned char sel[256];
        memset(sel, 0, sizeof sel);
        if (c == '[') {
            i = bracket(expr, len, i + 1, sel);
            if (i < 0)
                return -1;
        } else if (c == '\\') {
            int byte = 0, cls = 0;
            i = escape(expr, len, i + 1, &byte, &cls);
            if (i < 0)
                return -1;
            if (cls)
                fillspecial(nullptr, 0, cls, sel);
            else
                sel[byte] = 1;
        } else {
            sel[c] = 1;
            i++;
        }
        for (int v = 0; v < 256; v++)
            if (sel[v])
                r.w[KVX_BP_MASK + v] |= 1u << npos;
        npos++;
        after_mod = after_bar = false;
    }
    if (npos == 0)
        return -1; // "^" alone
    if (after_bar)
        return -1; // a trailing "|"
    r.w[KVX_BP_INIT] |= 1u;
    r.w[KVX_BP_FINAL] |= 1u << (npos - 1);
    // Runs of optional positions j..k: bit j-1 in S, bit k in E.
    uint32_t opt = r.w[KVX_BP_OPT];
    // For ab?c?d, positions 1 and 2 form one run: S gets bit 0 and E gets bit 2. The inner loop
    // moves k to the run's end, so each run is recorded once.
    for (int k = 0; k < npos; k++) {
        if (!(opt >> k & 1))
            continue;
        int j = k;
        while (k + 1 < npos && (opt >> (k + 1) & 1))
            k++;
        if (j > 0)
            r.w[KVX_BP_SKIPS] |= 1u << (j - 1);
        r.w[KVX_BP_SKIPE] |= 1u << k;
    }
    *rec = r;
    return 0;
}

extern "C" int bpreg_scan(const kvx_regex *rec, uint32_t *state, const unsigned char *bytes,
                          int count) {
    const uint32_t O = rec->w[KVX_BP_OPT], S = rec->w[KVX_BP_SKIPS], E = rec->w[KVX_BP_SKIPE];
    const uint32_t R = rec->w[KVX_BP_REP], I = rec->w[KVX_BP_INIT], F = rec->w[KVX_BP_FINAL];
    const bool anchored = (rec->w[KVX_BP_FLAGS] & KVX_BP_ANCHORED) != 0;
    uint32_t D = *state;
    for (int i = 0; i < count; i++) {
        // A position may take the byte if it is a start, repeats while active, or follows an
        // active one; the mask keeps those that accept this value.
        uint32_t L = rec->w[KVX_BP_MASK + bytes[i]] & (I | (R & D) | (D << 1));
        uint32_t EL = E | L;
        // Subtracting S borrows up to the lowest set bit of each run, and E stops the borrow at
        // the run's end; optional bits above that one stay unchanged and become active. For ab?c?d
        // after a: L = 1, EL = 5, EL - S = 4, the term gives 6 and D = 7, so b, c or d may come
        // next.
        D = L | (O & (~EL ^ (EL - S)));
        if (D & F) {
            *state = D;
            return i;
        }
        if (D == 0 && anchored) {
            *state = 0;
            return i;
        }
    }
    *state = D;
    return -1;
}
