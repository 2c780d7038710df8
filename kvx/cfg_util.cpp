// Shared routines of the rule document reader: maps, pools, attribute
// readers, tags, registers and the content pattern syntax.
#include "cfg_util.h"

#include "cfg_parse.h"
#include "kvx_hex.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <new>

// Holds the helpers that the rule parsers share: checked allocation, append-only pools addressed
// by offset, attribute conversion, and the decoding of tags, registers and content patterns. Pools
// and records hand out positions instead of pointers because their vectors move as they grow.
// Exhausted memory ends the process, while bad rule text is reported through errf and answered
// with a fallback value. parsepat is the largest routine; it relies on getclass for class letters
// and on hexpipe for byte runs between bars. The message below is kept per thread and swapped by
// kvx_nomem_scope.
static thread_local const char *nomem_msg = "memory allocation failur\n";

void kvx_nomem() {
    fputs(nomem_msg, stderr);
    exit(1);
}

// Saves the current message before replacing it, so scopes can nest. Only the pointer is kept, so
// the text must outlive the scope.
kvx_nomem_scope::kvx_nomem_scope(const char *msg) : prev(nomem_msg) {
    nomem_msg = msg;
}
kvx_nomem_scope::~kvx_nomem_scope() {
    nomem_msg = prev;
}

void *xrealloc(void *p, size_t n) {
    // A size of 0 is raised to 1, because realloc may return null for size 0 and that would look
    // like exhaustion.
    void *q = realloc(p, n ? n : 1);
    if (!q)
        kvx_nomem();
    return q;
}

void kvx_pool_init(kvx_pool *p) {
    // The filler byte keeps offset 0 from being handed out, so 0 can stand for no string, as the
    // tag assembly assumes for patterns.
    p->assign(1, 0x1C);
}

static int32_t pool_add(kvx_pool *p, const void *s, size_t n) {
    // Offsets are signed 32-bit, so the pool is held to INT32_MAX bytes; subtracting first keeps
    // the check itself from overflowing. In a fresh pool a 4-byte string gets offset 1 and the
    // next one 5. The source must not lie in the same pool, as the insert may move it.
    if (n > (size_t)INT32_MAX - p->size()) {
        fputs("memory allocation failur\n", stderr);
        exit(1);
    }
    int32_t off = (int32_t)p->size();
    const auto *b = static_cast<const uint8_t *>(s);
    p->insert(p->end(), b, b + n);
    return off;
}

int32_t addstrn(kvx_pinfo *P, const void *s, size_t n) {
    return pool_add(&P->strpool, s, n);
}
int32_t addstr_nt(kvx_pinfo *P, const char *s) {
    // The terminating zero is stored too, unlike in addstrn, whose callers have to keep the length
    // themselves.
    return pool_add(&P->strpool, s, strlen(s) + 1);
}
int32_t addpktstrn(kvx_pinfo *P, const void *s, size_t n) {
    return pool_add(&P->pktpool, s, n);
}

int add_ctype(kvx_pinfo *P, const kvx_apptype *rec) {
    P->apprecs.push_back(*rec);
    return (int)P->apprecs.size() - 1;
}

kvx_insn *kvx_emit(kvx_pinfo *P, uint16_t op, int32_t a, int32_t b) {
    P->ops.push_back(kvx_insn{});
    // The pointer is good only until the next instruction is emitted, which may move the vector.
    kvx_insn *i = &P->ops.back();
    *i = kvx_insn{op, 0, a, b};
    return i;
}

bool boolattr(const char *v) {
    // Anything but "0" and "false" in any letter case counts as true, including "no" and the empty
    // string.
    return !(strcasecmp(v, "false") == 0 || strcmp(v, "0") == 0);
}

int32_t intattr(const char *v) {
    // Base 0 reads "0x10" as 16 and "010" as 8, and text without a number gives 0. Keeping the low
    // 32 bits turns 4294967295 into -1.
    long long n = strtoll(v, nullptr, 0);
    return (int32_t)(uint32_t)(unsigned long long)n;
}

bool kvx_is_int(const char *v) {
    char *end = nullptr;
    errno = 0;
    (void)strtoll(v, &end, 0);
    return *v && end && *end == '\0';
}

int32_t getFirstItemFromIdList(const char *v) {
    while (*v == ' ')
        v++;
    // An empty first item gives -1; otherwise the conversion stops at the comma, so "7,9" gives 7.
    if (*v == '\0' || *v == ',')
        return -1;
    return intattr(v);
}

int32_t get_state(const char *v) {
    return intattr(v);
}

int hn_bitarray_set_bit(uint32_t *words, unsigned bit) {
    uint32_t mask = 1u << (bit % 32);
    // The old state is returned so that a caller can notice a bit set twice. Bit 37 is bit 5 of
    // word 1, and the array must be large enough to hold it.
    int was = (words[bit / 32] & mask) != 0;
    words[bit / 32] |= mask;
    return was;
}

namespace {
struct class_row {
    char letter;
    int mask;
};
// A capital letter has the 8-bit complement of its small letter: d is 2 and D is 253. The escapes
// n, r and x must stay out of this table, since parsepat tries classes first.
constexpr class_row char_classes[] = {
    {'a', 1},   {'d', 2},   {'w', 3},   {'s', 4},   {'p', 8},   {'c', 16},  {'.', 255},
    {'A', 254}, {'D', 253}, {'W', 252}, {'S', 251}, {'P', 247}, {'C', 239},
};
static_assert(sizeof char_classes / sizeof char_classes[0] == 13, "character classes");

} // namespace

int get_tag(kvx_pinfo *P, const char *text) {
    long n;
    if (text[0] == '#') {
        n = strtol(text + 1, nullptr, 0);
    } else {
        n = strtol(text, nullptr, 0);
        // Zero is also what strtol gives for a word, so the text is looked up as a name. Tag 0 can
        // therefore be written as "#0" but not as a plain "0". Errors return 0 as well, so the
        // result alone does not reveal them.
        if (n == 0) {
            for (int t = 1; t < (int)KVX_TAGS; t++)
                if (!P->tag_names[t].empty() && strcasecmp(P->tag_names[t].c_str(), text) == 0)
                    return t;
            errf(P, "invalid tag name");
            return 0;
        }
    }
    if (n < 0 || n >= KVX_TAGS) {
        errf(P, "tag out of range");
        return 0;
    }
    return (int)n;
}

bool isreg(kvx_pinfo *P, const char *text, int *num, bool after_quote) {
    if (after_quote)
        return false;
    char c = text[0];
    if (!(c == 'r' || c == 'b' || c == 'c' || c == 't') || !isdigit((unsigned char)text[1]))
        return false;
    // One digit is allowed, so "r12" is an error. False is returned both for ordinary text and
    // after a reported error, and num is written only on success.
    if (text[2] != '\0' && !isspace((unsigned char)text[2])) {
        errf(P, "invalid register %s", text);
        return false;
    }
    long n = strtol(text + 1, nullptr, 10);
    if (n > 7) {
        errf(P, "invalid register");
        return false;
    }
    *num = (int)n + (c == 'c' ? 8 : 0);
    return true;
}

int getclass(int letter) {
    for (const class_row &r : char_classes)
        if (r.letter == letter)
            return r.mask;
    return -1;
}

// Text between two bars: hexadecimal pairs, spaces and '-' between them.
// i is at the opening bar; returns the position after the closing bar.
long hexpipe(kvx_pinfo *P, const char *t, size_t len, size_t i, std::string *out) {
    for (i++; i < len; i++) {
        char c = t[i];
        if (c == '|')
            return (long)i + 1;
        if (c == ' ' || c == '-')
            continue;
        int hi = kvx_hexdigit(c);
        // The two digits of a pair must be adjacent: "|41 2d-43|" gives three bytes, while "|4 1|"
        // is an error. Bytes already appended stay in out after a failure.
        int lo = i + 1 < len ? kvx_hexdigit(t[i + 1]) : -1;
        if (hi < 0 || lo < 0) {
            errf(P, "parse error in hexpipe");
            return -1;
        }
        out->push_back((char)(hi << 4 | lo));
        i++;
    }
    errf(P, "unterminated hexpipe");
    return -1;
}

int parsepat(kvx_pinfo *P, const char *t, size_t len, kvx_pattern *out) {
    out->parts.assign(1, kvx_patpart{});
    // A part is a run of classes followed by fixed text. For example \d\dabc\wxyz gives classes 2,
    // 2 with "abc", then an extended part with class 3 and "xyz".
    bool lead = true; // reading the classes before a fixed string
    size_t i = 0;
    while (i < len) {
        kvx_patpart *part = &out->parts.back();
        char c = t[i];
        if (c == '\\') {
            if (i + 1 >= len) {
                errf(P, lead && !part->classes.empty() ? "trailing \\ on pattern"
                                                       : "missing escape char");
                return -1;
            }
            char e = t[i + 1];
            int cls = getclass(e);
            if (cls >= 0) {
                if (!lead) { // a class after fixed text starts an extended part
                    // The counter lives in P and is not reset here, so the limit spans successive
                    // patterns until other code resets it.
                    if (P->next_ext > 15) {
                        errf(P, "too many extended patterns in filter(%d)", P->next_ext);
                        return -1;
                    }
                    P->next_ext++;
                    out->parts.push_back(kvx_patpart{});
                    // Adding a part may move the vector, so the old pointer must be replaced
                    // before use.
                    part = &out->parts.back();
                    lead = true;
                }
                part->classes.push_back((uint8_t)cls);
                i += 2;
                continue;
            }
            lead = false;
            switch (e) {
            case '\\':
            case '|':
                part->fixed.push_back(e);
                i += 2;
                break;
            case 'n':
                part->fixed.push_back('\n');
                i += 2;
                break;
            case 'r':
                part->fixed.push_back('\r');
                i += 2;
                break;
            case 'x': {
                if (i + 4 > len) {
                    errf(P, "missing escaped hex byte");
                    return -1;
                }
                int hi = kvx_hexdigit(t[i + 2]), lo = kvx_hexdigit(t[i + 3]);
                if (hi < 0 || lo < 0) {
                    errf(P, "invalid escaped hex byte");
                    return -1;
                }
                part->fixed.push_back((char)(hi << 4 | lo));
                i += 4;
                break;
            }
            default:
                errf(P, "unrecognised escape sequence");
                return -1;
            }
            continue;
        }
        lead = false;
        if (c == '|') {
            long next = hexpipe(P, t, len, i, &part->fixed);
            if (next < 0)
                return -1;
            i = (size_t)next;
            continue;
        }
        part->fixed.push_back(c);
        i++;
    }
    const kvx_patpart &first = out->parts.front();
    // Only the first part needs fixed text: \d alone is rejected, while abc\d passes with an
    // extended part made of one class.
    if (first.fixed.empty()) {
        errf(P, first.classes.empty()
                    ? "parse error in pattern"
                    : "invalid pattern: has only char class content and no fixed string part");
        return -1;
    }
    return 0;
}
