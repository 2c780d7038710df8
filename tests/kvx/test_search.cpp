// The two single-pattern searches: Horspool against a naive search, and the
// bit-parallel matcher's syntax and scan.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "srch_bpreg.h"
#include "srch_hp.h"

namespace {

using bytes = std::vector<unsigned char>;

bytes B(const std::string &s) {
    return bytes(s.begin(), s.end());
}

// Only the 26 ASCII capitals change ('A' 65 becomes 97). Bytes from 0x80 up pass through, so the
// case-blind comparison doesn't depend on a locale.
unsigned char fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? (unsigned char)(c + 32) : c;
}

// End of the first occurrence at or after start, or -1.
int naive_find(const bytes &pat, const bytes &text, int start, bool nocase) {
    // Both sizes become signed ints so that a start past the text, or a pattern longer than it,
    // fails the first bound check and gives -1. "ab" in "abab" from 1: p = 1 sees "ba", p = 2
    // matches, and the result is 2 + 2 = 4, one past the last matched byte.
    int m = (int)pat.size(), n = (int)text.size();
    for (int p = start; p + m <= n; p++) {
        int i = 0;
        while (i < m && (nocase ? fold(text[p + i]) == fold(pat[i]) : text[p + i] == pat[i]))
            i++;
        if (i == m)
            return p + m;
    }
    return -1;
}

// The record and the pattern travel together because hp_scan needs both, and the pattern must be
// the copy that hp_prep worked on, which it lower-cases when nocase is set.
struct Prepared {
    kvx_strsearch rec;
    bytes pat;
};

Prepared prep(const bytes &pat, bool nocase) {
    Prepared p;
    // The filler makes a word that hp_prep fails to write show up as a wrong value instead of
    // passing as a plausible zero.
    memset(&p.rec, 0x5a, sizeof p.rec);
    // hp_prep may change the pattern in place, so it gets a copy. The random test still needs the
    // caller's bytes unfolded for its naive search.
    p.pat = pat;
    hp_prep(p.pat.data(), (int)p.pat.size(), &p.rec, nocase);
    return p;
}

TEST(KvxHorspool, ShiftTable) {
    Prepared one = prep(B("x"), false);
    // With a single byte there is nothing before the last position, so even 'x' keeps the full
    // pattern length, 1, as its shift.
    for (int v = 0; v < 256; v++)
        EXPECT_EQ(one.rec.w[v], 1) << v;
    EXPECT_EQ(one.rec.w[KVX_HP_LEN], 1);
    EXPECT_EQ(one.rec.w[KVX_HP_NOCASE], 0);

    Prepared abca = prep(B("abca"), false);
    // The shift is the distance from a byte's last occurrence before the final position to the
    // end. In "abca" the 'a' at index 0 gives 3; the final 'a' is left out, as it would give 0 and
    // the scan would never move. Bytes not in the pattern shift by the whole length, 4.
    EXPECT_EQ(abca.rec.w['a'], 3);
    EXPECT_EQ(abca.rec.w['b'], 2);
    EXPECT_EQ(abca.rec.w['c'], 1);
    EXPECT_EQ(abca.rec.w['A'], 4);
    EXPECT_EQ(abca.rec.w['z'], 4);

    // No case: the pattern is lower-cased in place, both cases shift alike.
    Prepared nc = prep(B("AbC"), true);
    EXPECT_EQ(nc.pat, B("abc"));
    // 'a' and 'A' must hold the same shift because the text is not folded beforehand. 'C' is only
    // the last byte, so it keeps the full length 3.
    EXPECT_EQ(nc.rec.w['a'], 2);
    EXPECT_EQ(nc.rec.w['A'], 2);
    EXPECT_EQ(nc.rec.w['B'], 1);
    EXPECT_EQ(nc.rec.w['C'], 3);
    EXPECT_EQ(nc.rec.w[KVX_HP_NOCASE], 1);
}

TEST(KvxHorspool, Edges) {
    struct Case {
        std::string pat, text;
        bool nocase;
        int start, want;
    };
    // The wanted value is the end offset of the match, not its beginning: "end" begins at 4 in
    // "the end" and gives 4 + 3 = 7.
    const Case cases[] = {
        {"end", "the end", false, 0, 7},    // ends at the last byte
        {"x", "abx", false, 0, 3},          // length 1 at the last byte
        {"HeLLo", "say hello", true, 0, 9}, // no case
        {"hello", "say HELLO", false, 0, -1},
        {"ab", "abab", false, 1, 4},  // at or after start
        {"ab", "abab", false, 3, -1}, // past the end
        {"ab", "abab", false, 5, -1}, // start past the text
        {"abc", "ab", false, 0, -1},  // longer than the text
    };
    for (const Case &c : cases) {
        Prepared p = prep(B(c.pat), c.nocase);
        bytes t = B(c.text);
        EXPECT_EQ(hp_scan(&p.rec, p.pat.data(), t.data(), (int)t.size(), c.start), c.want)
            << c.pat << " in " << c.text;
    }
}

TEST(KvxHorspool, MatchesNaiveSearchOnRandomInputs) {
    // The zero byte and 0xff are in the alphabet to show that lengths, not terminators, bound the
    // search and that bytes index the table as unsigned. Taking the draw modulo 6 leaves out the
    // literal's own terminator.
    std::mt19937 rng(26);
    const char alphabet[] = "abAB\x00\xff";
    for (int round = 0; round < 4000; round++) {
        bool nocase = round & 1;
        bytes pat((size_t)(1 + rng() % 6)), text((size_t)(rng() % 40));
        for (auto &c : pat)
            c = (unsigned char)alphabet[rng() % 6];
        for (auto &c : text)
            c = (unsigned char)alphabet[rng() % 6];
        // The start may equal the text size, which leaves no room for a match and must give -1
        // from both searches.
        int start = text.empty() ? 0 : (int)(rng() % (text.size() + 1));
        Prepared p = prep(pat, nocase);
        // The naive search gets the original pattern and folds both sides itself, so it also
        // checks the lower-casing that hp_prep did on the copy.
        int want = naive_find(pat, text, start, nocase);
        ASSERT_EQ(hp_scan(&p.rec, p.pat.data(), text.data(), (int)text.size(), start), want)
            << "round " << round;
    }
}

// --- bit-parallel matcher ----------------------------------------------

int compile(const std::string &e, kvx_regex *r) {
    // bpreg_compile leaves the record untouched for an empty or refused expression, so it is
    // cleared here to give the callers known contents in those cases too.
    memset(r, 0, sizeof *r);
    return bpreg_compile(e.data(), (int)e.size(), r);
}

// Index of the byte that completes the first match of e in text, or -1.
int first_match(const std::string &e, const std::string &text) {
    kvx_regex r;
    EXPECT_EQ(compile(e, &r), 0) << e;
    // Zero is the state for the beginning of a stream. The caller owns this word, and the scan
    // updates it through the pointer.
    uint32_t st = 0;
    bytes t = B(text);
    return bpreg_scan(&r, &st, t.data(), (int)t.size());
}

TEST(KvxBpreg, Matches) {
    struct Case {
        std::string expr, text;
        int want;
    };
    // Results are the index of the last matched byte, one less than the end offset hp_scan would
    // report: "ab+c" in "abbc" gives 3. In "x\Dy" on "x1yxzy" the digit at 1 breaks the first try,
    // and x, z, y at 3 to 5 complete the second.
    const Case cases[] = {
        {"ab*c", "ac", 1},   {"ab*c", "abbbc", 4},   {"ab*c", "abxc", -1},
        {"ab+c", "ac", -1},  {"ab+c", "abbc", 3},    {"ab?c", "abc", 2},
        {"ab?c", "ac", 1},   {"ab?c", "abbc", -1},   {"a|b", "xxb", 2},
        {"a|b", "a", 0},     {"ab|cd", "xcd", 2},    {"\\x41", "zA", 1},
        {"\\x41", "a", -1},  {"\\d\\d", "a1b23", 4}, {"[a-c]x", "dxbx", 3},
        {"a.b", "a.b", 2}, // "." outside brackets is a byte
        {"a\\.b", "aqb", 2}, {"\\|\\?", "|?", 1},    {"x\\Dy", "x1yxzy", 5},
        {"[\\d]", "ab7", 2}, {"a^-]", "a^-]", 3},
    };
    for (const Case &c : cases)
        EXPECT_EQ(first_match(c.expr, c.text), c.want) << c.expr << " on " << c.text;
}

TEST(KvxBpreg, NegatedClassAcceptsEveryOtherByte) {
    kvx_regex r;
    ASSERT_EQ(compile("[^a-c]", &r), 0);
    // The class is the expression's only position, so it owns bit 0 and each byte's mask word is
    // either 1 or 0.
    for (int v = 0; v < 256; v++)
        EXPECT_EQ(r.w[KVX_BP_MASK + v], (v >= 'a' && v <= 'c') ? 0u : 1u) << v;
}

TEST(KvxBpreg, SpecialClasses) {
    struct Case {
        int letter;
        std::string members, outsiders;
    };
    // A capital letter takes the complement of its small one, as the rows for 'd' and 'D' show
    // with the same characters swapped. The row for '.' gives its length explicitly because a
    // plain literal would end at the zero byte.
    const Case cases[] = {
        {'d', "0189", "a/:"},
        {'a', "azAZ", "09@["},
        {'w', "aZ09", "_ -"},
        {'s', " \t\n\r", "x\v"},
        {'p', "!~/@[`{", "aZ0 \x7f"},
        {'.', std::string("\x00\xff", 2), ""},
        {'c', "", "a0 "},
        {'D', "a/", "05"},
        {'C', "a0 ", ""},
    };
    for (const Case &c : cases) {
        unsigned char buf[256] = {0};
        // fillspecial has two outputs: without a record it marks accepted bytes in the 256-byte
        // buffer, and without a buffer it sets one position's bit in the record's masks. The loop
        // below holds the second form to the first.
        ASSERT_EQ(fillspecial(nullptr, 0, c.letter, buf), 0) << (char)c.letter;
        // The loop variable is unsigned so that "\xff" indexes entry 255; a signed char would
        // index before the buffer.
        for (unsigned char m : c.members)
            EXPECT_EQ(buf[m], 1) << (char)c.letter << " " << (int)m;
        for (unsigned char o : c.outsiders)
            EXPECT_EQ(buf[o], 0) << (char)c.letter << " " << (int)o;
        kvx_regex r;
        memset(&r, 0, sizeof r);
        // Position 5 means bit 5, so an accepted byte's mask word must be exactly 32 in the
        // cleared record, with no other bit touched.
        ASSERT_EQ(fillspecial(&r, 5, c.letter, nullptr), 0);
        for (int v = 0; v < 256; v++)
            EXPECT_EQ(r.w[KVX_BP_MASK + v], buf[v] ? 1u << 5 : 0u) << (char)c.letter << v;
    }
    EXPECT_EQ(fillspecial(nullptr, 0, 'q', nullptr), -1);
}

TEST(KvxBpreg, RecordWords) {
    kvx_regex r;
    ASSERT_EQ(compile("ab?c?d*e+x|f", &r), 0);
    // a0 b1 c2 d3 e4 x5 f6
    EXPECT_EQ(r.w[KVX_BP_OPT], 0b0001110u);
    // d* is both optional and repeatable, so position 3 appears in this word and in the one above;
    // e+ only repeats.
    EXPECT_EQ(r.w[KVX_BP_REP], 0b0011000u);
    // b, c and d form one run of optional positions. The start word marks position 0, just before
    // the run, and the end word marks position 3, its last member, so a match of 'a' can jump over
    // all three.
    EXPECT_EQ(r.w[KVX_BP_SKIPS], 0b0000001u); // one run, 1..3
    EXPECT_EQ(r.w[KVX_BP_SKIPE], 0b0001000u);
    // Each alternative contributes one entry and one exit: a0 and f6 can begin a match, x5 and f6
    // can end one.
    EXPECT_EQ(r.w[KVX_BP_INIT], 0b1000001u);
    EXPECT_EQ(r.w[KVX_BP_FINAL], 0b1100000u);
    EXPECT_EQ(r.w[KVX_BP_FLAGS], 0u);
    EXPECT_EQ(r.w[KVX_BP_MASK + 'f'], 1u << 6);

    ASSERT_EQ(compile("^ab", &r), 0);
    // The anchor is a flag and takes no position, so 'a' still has bit 0.
    EXPECT_EQ(r.w[KVX_BP_FLAGS], KVX_BP_ANCHORED);
    EXPECT_EQ(r.w[KVX_BP_MASK + 'a'], 1u);

    // An empty expression leaves the record as it was.
    memset(&r, 0x33, sizeof r);
    EXPECT_EQ(bpreg_compile("", 0, &r), 0);
    EXPECT_EQ(r.w[0], 0x33333333u);
}

TEST(KvxBpreg, SyntaxErrors) {
    // A modifier needs an element before it and may not end an expression or an alternative, an
    // alternative may not be empty, and the anchor doesn't combine with '|'. Escapes must be known
    // and complete, brackets closed and ranges ascending.
    const std::string refused[] = {
        "ab?",   "ab*", "a+",  "?a",   "|a",    "a?|b", "a*|b", "^a|b", "[ab",
        "[\\q]", "\\q", "a\\", "\\x4", "\\xg1", "^",    "a|",   "^*a",  "[c-a]",
    };
    for (const std::string &e : refused) {
        kvx_regex r;
        memset(&r, 0x44, sizeof r);
        EXPECT_LT(bpreg_compile(e.data(), (int)e.size(), &r), 0) << e;
        EXPECT_EQ(r.w[0], 0x44444444u) << e << ": a refused expression leaves the record";
    }
}

TEST(KvxBpreg, ThirtyTwoPositionsAtMost) {
    kvx_regex r;
    EXPECT_EQ(compile(std::string(32, 'a'), &r), 0);
    // Positions are bits of a 32-bit word, so the 32nd one is bit 31. Modifiers take no bit:
    // thirty 'a', then b+ and c, fill the word exactly.
    EXPECT_EQ(r.w[KVX_BP_FINAL], 1u << 31);
    EXPECT_LT(compile(std::string(33, 'a'), &r), 0);
    EXPECT_LT(compile(std::string(32, 'a') + "+", &r), 0);   // a modifier after the 32nd
    EXPECT_EQ(compile(std::string(30, 'a') + "b+c", &r), 0); // a modifier before it
}

TEST(KvxBpreg, AnchoredFailureStopsWithStateZero) {
    kvx_regex r;
    ASSERT_EQ(compile("^abc", &r), 0);
    bytes t = B("abx abc");
    uint32_t st = 0;
    // A result of 0 or more is not a match by itself. Here 'x' at index 2 ends an anchored
    // attempt, and the full match of "abc" below returns 2 as well. The state tells them apart:
    // zero after the failure, a final bit set after the match.
    EXPECT_EQ(bpreg_scan(&r, &st, t.data(), (int)t.size()), 2);
    EXPECT_EQ(st, 0u);
    t = B("abc");
    st = 0;
    EXPECT_EQ(bpreg_scan(&r, &st, t.data(), (int)t.size()), 2);
    EXPECT_NE(st & r.w[KVX_BP_FINAL], 0u);
    // Not anchored, the same text matches later.
    ASSERT_EQ(compile("abc", &r), 0);
    t = B("abx abc");
    st = 0;
    EXPECT_EQ(bpreg_scan(&r, &st, t.data(), (int)t.size()), 6);
}

TEST(KvxBpreg, StateCarriesAcrossSplitBuffers) {
    const std::string exprs[] = {"ab*c", "he+llo|wor?ld", "\\d\\d[x-z]", "GET /"};
    // Each expression occurs in this text, some by their modifiers: "he+llo" fails on "helllo"
    // because of the third l, so that expression matches through "wold", with the optional r
    // skipped.
    const std::string text = "xxhelllo abbbbc 12y wold GET /";
    for (const std::string &e : exprs) {
        kvx_regex r;
        ASSERT_EQ(compile(e, &r), 0) << e;
        bytes t = B(text);
        uint32_t whole = 0;
        int at = bpreg_scan(&r, &whole, t.data(), (int)t.size());
        ASSERT_GE(at, 0) << e;
        // The cuts include 0 and the full size, so an empty first or second piece must leave the
        // state and the result as they are.
        for (size_t cut = 0; cut <= t.size(); cut++) {
            uint32_t st = 0;
            int got = bpreg_scan(&r, &st, t.data(), (int)cut);
            if (got < 0) {
                // The second call goes on from the same state word and reports an index within its
                // own piece. "ab*c" ends at 14 in the whole text; cut at 12, this call returns 2,
                // and 2 + 12 gives 14.
                got = bpreg_scan(&r, &st, t.data() + cut, (int)(t.size() - cut));
                if (got >= 0)
                    got += (int)cut;
            }
            EXPECT_EQ(got, at) << e << " cut at " << cut;
            EXPECT_EQ(st, whole) << e << " cut at " << cut;
        }
    }
}

// A plain backtracking model of bytes with the modifiers ?, * and +:
// whether elems[i..] match exactly text[pos..end).
struct Elem {
    // A mod of '\0' means the character must occur exactly once.
    char c, mod;
};
bool model_match(const std::vector<Elem> &elems, size_t i, const std::string &text, size_t pos,
                 size_t end) {
    // Running out of elements counts only if the text is used up as well, which makes this an
    // exact match of the range and not a prefix match.
    if (i == elems.size())
        return pos == end;
    const Elem &e = elems[i];
    bool here = pos < end && text[pos] == e.c;
    switch (e.mod) {
    case '?':
        return model_match(elems, i + 1, text, pos, end) ||
               (here && model_match(elems, i + 1, text, pos + 1, end));
    case '*':
        // Staying on the same element is allowed only after consuming a byte, so the recursion
        // ends at the latest when pos reaches end.
        return model_match(elems, i + 1, text, pos, end) ||
               (here && model_match(elems, i, text, pos + 1, end));
    case '+':
        // A byte must be taken first. Staying on this element then demands one more byte, while
        // moving on accepts the repeats seen so far.
        return here && (model_match(elems, i + 1, text, pos + 1, end) ||
                        model_match(elems, i, text, pos + 1, end));
    default:
        return here && model_match(elems, i + 1, text, pos + 1, end);
    }
}

// Against the model on random inputs: the first byte that ends a match is
// the smallest end of any match.
TEST(KvxBpreg, MatchesModelOnRandomInputs) {
    std::mt19937 rng(260);
    const char alphabet[] = "abc";
    // Half of the entries are '\0', so about half of the inner elements stay plain.
    const char mods[] = {'\0', '\0', '\0', '?', '*', '+'};
    for (int round = 0; round < 3000; round++) {
        std::string e;
        std::vector<Elem> elems;
        int n = 1 + (int)(rng() % 5);
        for (int k = 0; k < n; k++) {
            Elem el{alphabet[rng() % 3], '\0'};
            // The first and the last element stay plain: a modifier may not
            // end the expression, and a leading optional only counts from the
            // next byte.
            if (k > 0 && k + 1 < n)
                el.mod = mods[rng() % 6];
            e += el.c;
            if (el.mod)
                e += el.mod;
            elems.push_back(el);
        }
        std::string text;
        int len = (int)(rng() % 16);
        for (int k = 0; k < len; k++)
            text += alphabet[rng() % 3];
        int want = -1;
        // Ends are tried in ascending order and the outer loop stops once want is set, so the
        // smallest end wins whatever its beginning. The model's end is exclusive, hence end - 1 to
        // compare with the scan's index.
        for (int end = 1; end <= len && want < 0; end++)
            for (int begin = 0; begin < end; begin++)
                if (model_match(elems, 0, text, (size_t)begin, (size_t)end)) {
                    want = end - 1;
                    break;
                }
        ASSERT_EQ(first_match(e, text), want) << e << " on " << text;
    }
}

} // namespace
