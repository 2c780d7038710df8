// The pattern matchers: single patterns, pattern sets and their three
// outcomes, checked against the Part's cases and a naive model.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "bt_match.h"
#include "bt_text.h"
#include "naive_match.h"
#include "sapscan_test_util.h"

namespace {

// Builds patterns and pattern sets from literal tags, runs the matchers on short texts and
// compares two things: the return code and the out value. For a set, 1 means that no pattern fits,
// while 0 covers both a match and a text that is still too short to decide; the out pointer tells
// these apart by being a pattern, null or left alone. A Set must have a zero rc before its fields
// mean anything, so the tests assert that first. The last test drops hand-written cases for random
// ones and takes its expected results from NaiveMatch, fed with the patterns in their built form.
#define TAGN(s, n, id)                                                                             \
    bt_tag {                                                                                       \
        0, s, n, id                                                                                \
    }
// The length comes from sizeof less the terminator, so s must be a literal or an array; a pointer
// would give the size of the pointer.
#define TAG(s, id) TAGN(s, sizeof(s) - 1, id)

// Ties a built set to the scope of a test. A constructor can't return the init result, so it is
// kept in rc for the test to assert.
struct Set {
    bt_gstrs s{};
    // The tag vector is a by-value parameter and is gone once the constructor returns, so all
    // matching runs without the tag array.
    explicit Set(std::vector<bt_tag> v, uint32_t flags) {
        rc = bt_gstrs_init(&s, v.data(), static_cast<uint32_t>(v.size()), flags);
    }
    ~Set() { bt_gstrs_fini(&s); }
    int rc;
};

// Neither null nor a real pattern, so finding it again after a call proves that the out pointer
// was not written. It is only compared, never dereferenced.
const bt_str *const kSentinel = reinterpret_cast<const bt_str *>(0x1);

TEST(PatternSet, CommonPrefixGroupsAndCaseFolding) {
    Set set({TAG("<script", 1), TAG("<style", 2), TAG("<svg", 3)}, BT_NOCASE);
    ASSERT_EQ(set.rc, 0);
    // All three patterns share "<s" and part at the third byte, which is the one that indexes
    // first: 'c', 't' or 'v'. The shortest is "<svg" with 4 bytes, the longest "<script" with 7.
    EXPECT_EQ(set.s.prefix_length, 2u);
    EXPECT_EQ(set.s.shortest, 4u);
    EXPECT_EQ(set.s.longest, 7u);
    EXPECT_NE(set.s.first['c'], 0);
    EXPECT_NE(set.s.first['t'], 0);
    EXPECT_NE(set.s.first['v'], 0);
    EXPECT_EQ(set.s.first['C'], set.s.first['c']);
    const bt_str *p = nullptr;
    Bytes t = "<SCRIPT type";
    EXPECT_EQ(bt_gstrs_match(&set.s, U(t), L(t), 0, &p), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->id, 1);
    EXPECT_EQ(p->size, 7);
    p = nullptr;
    t = "<sTyLe>";
    EXPECT_EQ(bt_gstrs_match(&set.s, U(t), L(t), 0, &p), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->id, 2);
    // Shares the prefix "<s", but no pattern goes on with 'p', so the answer is a definite 1 even
    // though final is 0.
    t = "<span>";
    EXPECT_EQ(bt_gstrs_match(&set.s, U(t), L(t), 0, &p), 1);
}

// Folding is ASCII only: bytes that a locale might fold stay distinct, and
// the "I" of "<SCRIPT" matches under any locale.
TEST(PatternSet, CaseFoldingIsAsciiOnly) {
    Set set({TAG("<script", 1)}, BT_NOCASE);
    ASSERT_EQ(set.rc, 0);
    // Each failing text has another byte in place of the 'i', 0x69. Setting bit 0x20 turns 'I',
    // 0x49, into 0x69, but turns 0xC9 into 0xE9, 0x89 into 0xA9, and leaves 0x29 and 0xA9 as they
    // are, so none of them may pass for the letter.
    struct Case {
        Bytes text;
        int rc;
    } const cases[] = {{"<SCRIPT", 0},    {"<scrIPT", 0}, {"<scr\xC9pt", 1},
                       {"<scr\x89pt", 1}, {"<scr)pt", 1}, {"<scr\xA9pt", 1}};
    for (const Case &c : cases) {
        const bt_str *p = nullptr;
        EXPECT_EQ(bt_gstrs_match(&set.s, U(c.text), L(c.text), 1, &p), c.rc) << c.text;
    }
    bt_str one{};
    ASSERT_EQ(bt_str_init(&one, "ipt", 3, BT_NOCASE), 0);
    int m = -1;
    EXPECT_EQ(bt_str_match(&one, U(Bytes("IPT")), 3, &m), 0);
    EXPECT_EQ(m, 1);
    EXPECT_EQ(bt_str_match(&one, U(Bytes("\xC9PT")), 3, &m), 1);
    bt_str_fini(&one);
}

TEST(PatternSet, ThreeOutcomesWithAndWithoutFinal) {
    // "&#" is a whole pattern and also the start of "&#x". The text "&#" is therefore open until
    // final settles it as 21, while "&#4" gives 21 at once because the '4' rules out the longer
    // pattern. "&" is below the shortest length of 2, so it returns 0 and writes nothing.
    Set set({TAG("&#", 21), TAG("&#x", 20)}, 0);
    ASSERT_EQ(set.rc, 0);
    struct Case {
        Bytes text;
        int final;
        int rc;
        int id; // -1: a null pattern, -2: untouched
    } const cases[] = {
        {"&#x41;", 0, 0, 20}, {"&#", 0, 0, -1}, {"&#", 1, 0, 21},  {"&#4", 0, 0, 21},
        {"&", 0, 0, -2},      {"&a", 0, 1, -2}, {"&#x", 0, 0, 20}, {"x#", 0, 1, -2},
    };
    for (const Case &c : cases) {
        const bt_str *p = kSentinel;
        int rc = bt_gstrs_match(&set.s, U(c.text), L(c.text), c.final, &p);
        EXPECT_EQ(rc, c.rc) << c.text << " final " << c.final;
        // Null and the sentinel are sorted out before p->id is read, so a wrong outcome is
        // reported as a failure instead of crashing the test.
        if (c.id == -2)
            EXPECT_EQ(p, kSentinel) << c.text;
        else if (c.id == -1)
            EXPECT_EQ(p, nullptr) << c.text;
        else if (p != kSentinel && p)
            EXPECT_EQ(p->id, c.id) << c.text;
        else
            ADD_FAILURE() << c.text << ": no pattern";
    }
}

TEST(PatternSet, Utf16PatternsMatchOnlyWholeUnits) {
    Set le({TAG("<a", 1), TAG("<b", 2)}, BT_UTF16LE | BT_NOCASE);
    Set be({TAG("<a", 1), TAG("<b", 2)}, BT_UTF16BE | BT_NOCASE);
    ASSERT_EQ(le.rc, 0);
    ASSERT_EQ(be.rc, 0);
    const bt_str *p = nullptr;
    // The explicit length keeps the zero bytes, at which a plain literal would be cut short.
    EXPECT_EQ(bt_gstrs_match(&le.s, U(Bytes("<\0a\0", 4)), 4, 1, &p), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->id, 1);
    // The same characters in the other byte order: "<\0a" does occur here, but at odd offset 1,
    // which is not the start of a unit.
    EXPECT_EQ(bt_gstrs_match(&le.s, U(Bytes("\0<\0a", 4)), 4, 1, &p), 1);
    p = nullptr;
    EXPECT_EQ(bt_gstrs_match(&be.s, U(Bytes("\0<\0B", 4)), 4, 1, &p), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->id, 2);
    EXPECT_EQ(bt_gstrs_match(&be.s, U(Bytes("<\0a\0", 4)), 4, 1, &p), 1);
}

TEST(SinglePattern, MatchAndSearch) {
    bt_str gif{};
    ASSERT_EQ(bt_str_init(&gif, "GIF87a", 6, 0), 0);
    int m = -1;
    // Five of six bytes agree, so the result is 0 with m at 0: nothing contradicts the pattern,
    // but it isn't complete. Only m at 1 reports a full match, and bytes after the pattern don't
    // disturb it.
    EXPECT_EQ(bt_str_match(&gif, U(Bytes("GIF87")), 5, &m), 0);
    EXPECT_EQ(m, 0);
    EXPECT_EQ(bt_str_match(&gif, U(Bytes("GIF88a")), 6, &m), 1);
    EXPECT_EQ(m, 0);
    EXPECT_EQ(bt_str_match(&gif, U(Bytes("GIF87a!")), 7, &m), 0);
    EXPECT_EQ(m, 1);
    bt_str_fini(&gif);

    struct Case {
        const char *pat;
        uint32_t flags;
        Bytes text;
        // Counted in bytes, also for UTF-16. An absent pattern gives the text length, and a
        // partial match at the end gives the place where it starts, as 3 for the "--" of "a-b--".
        // In the big-endian "end" searched as little-endian, the bytes from offset 1 look like an
        // open match, but the search must go by whole units and return 6.
        uint32_t offset;
        int matched; // -1: not written
    } const cases[] = {
        {"-->", 0, "a-b-->c", 3, 1},
        {"-->", 0, "a-b--", 3, 0},
        {"-->", 0, "abc", 3, -1},
        {"end", BT_NOCASE, "x END", 2, 1},
        {"end", BT_UTF16LE, Widen("xend", 1), 2, 1},
        {"end", BT_UTF16LE, Bytes("\0e\0n\0d", 6), 6, -1},
        {"end", BT_UTF16BE | BT_NOCASE, Widen("xxEnD", 2), 4, 1},
        {"end", BT_UTF16BE, Widen("en", 2), 0, 0},
    };
    for (const Case &c : cases) {
        bt_str s{};
        ASSERT_EQ(bt_str_init(&s, c.pat, static_cast<uint32_t>(strlen(c.pat)), c.flags), 0);
        int matched = -1;
        EXPECT_EQ(bt_str_search(&s, U(c.text), L(c.text), bt_flags_mode(c.flags), &matched),
                  c.offset)
            << c.pat << " in " << c.text;
        EXPECT_EQ(matched, c.matched) << c.pat;
        bt_str_fini(&s);
    }
}

TEST(PatternBuild, RefusesEmptyAndOverlongPatterns) {
    static char big[300];
    memset(big, 'a', sizeof big);
    // The limit of 255 applies to the built size in bytes. 127 characters in UTF-16 take 254 bytes
    // and pass; 128 take 256 and are refused.
    struct Case {
        uint32_t length, flags;
        int rc;
    } const cases[] = {
        {0, 0, -22},           {0, BT_UTF16LE, -22}, {256, 0, -22},          {255, 0, 0},
        {300, BT_NOCASE, -22}, {127, BT_UTF16LE, 0}, {128, BT_UTF16BE, -22}, {128, BT_UTF16LE, -22},
    };
    for (const Case &c : cases) {
        bt_str s;
        // Filled with junk so that the null and zero fields checked after a refusal must have been
        // written by the init call. It also makes the later bt_str_fini depend on that clearing.
        memset(&s, 0x5a, sizeof s);
        EXPECT_EQ(bt_str_init(&s, big, c.length, c.flags), c.rc) << c.length;
        if (c.rc != 0) {
            EXPECT_EQ(s.data, nullptr);
            EXPECT_EQ(s.mask, nullptr);
            EXPECT_EQ(s.size, 0);
        }
        EXPECT_EQ(bt_str_fini(&s), &s);
    }
    EXPECT_EQ(bt_str_fini(nullptr), nullptr);

    bt_gstrs set;
    memset(&set, 0x5a, sizeof set);
    EXPECT_EQ(bt_gstrs_init(&set, nullptr, 0, 0), -22);
    bt_tag v[] = {TAG("ok", 1), TAGN(big, 128, 2)};
    // The second tag needs 256 bytes in UTF-16. One bad pattern fails the whole set, so the good
    // "ok" is not kept either, and the emptied set must still accept a match call and answer 1.
    EXPECT_EQ(bt_gstrs_init(&set, v, 2, BT_UTF16BE), -1);
    EXPECT_EQ(set.count, 0u);
    EXPECT_EQ(set.patterns, nullptr);
    const bt_str *p = nullptr;
    EXPECT_EQ(bt_gstrs_match(&set, U(Bytes("ok")), 2, 1, &p), 1);
    EXPECT_EQ(bt_gstrs_fini(&set), &set);
    bt_tag empty[] = {TAG("ok", 1), TAGN("", 0, 2)};
    EXPECT_EQ(bt_gstrs_init(&set, empty, 2, 0), -1);
    bt_gstrs_fini(&set);
    EXPECT_EQ(bt_gstrs_fini(nullptr), nullptr);
}

// Random vocabularies over a small alphabet, so that prefixes, groups and
// open matches are common; every text prefix of every length.
TEST(PatternSet, AgreesWithTheNaiveMatcher) {
    // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937 rng(1234);
    const char alphabet[] = "aAbB<&#";
    const uint32_t flag_sets[] = {0, BT_NOCASE, BT_FIRST_MATCH, BT_UTF16LE | BT_NOCASE, BT_UTF16BE};
    for (int round = 0; round < 400; round++) {
        uint32_t flags = flag_sets[round % 5];
        uint32_t mode = bt_flags_mode(flags);
        // Lengths start at 1 because a single empty pattern would make the build fail. The literal
        // 7 below leaves out the terminator of the alphabet.
        int n = 1 + static_cast<int>(rng() % 12);
        std::vector<std::string> texts;
        for (int i = 0; i < n; i++) {
            std::string s;
            int len = 1 + static_cast<int>(rng() % 5);
            for (int k = 0; k < len; k++)
                s += alphabet[rng() % 7];
            texts.push_back(s);
        }
        // Filled only after texts is complete: the tags hold c_str() pointers, which a later
        // push_back could invalidate.
        std::vector<bt_tag> vocab;
        for (int i = 0; i < n; i++)
            vocab.push_back(bt_tag{0, texts[i].c_str(), static_cast<uint8_t>(texts[i].size()),
                                   static_cast<int16_t>(i)});
        Set set(vocab, flags);
        ASSERT_EQ(set.rc, 0);
        // The model sees the patterns as built: widened, letters lowered.
        std::vector<std::string> model;
        for (const std::string &t : texts)
            model.push_back(Widen((flags & BT_NOCASE) ? [&] {
                std::string l = t;
                for (char &c : l)
                    if (c >= 'A' && c <= 'Z')
                        c = static_cast<char>(c | 0x20);
                return l;
            }()
                                                    : t,
                                  mode));
        // Texts run from 0 to 6 characters, so they cover the empty text and one longer than the
        // longest possible pattern of 5.
        for (int k = 0; k < 20; k++) {
            std::string text;
            int len = static_cast<int>(rng() % 7);
            for (int j = 0; j < len; j++)
                text += alphabet[rng() % 7];
            std::string wide = Widen(text, mode);
            for (int final = 0; final < 2; final++) {
                const bt_str *p = kSentinel;
                int rc = bt_gstrs_match(&set.s, U(wide), L(wide), final, &p);
                NaiveResult want = NaiveMatch(model, wide, (flags & BT_NOCASE) != 0, final,
                                              (flags & BT_FIRST_MATCH) != 0);
                std::string pl;
                for (auto &m : texts)
                    pl += m + " ";
                ASSERT_EQ(rc, want.rc) << "text " << text << " final " << final << " flags "
                                       << flags << " pats " << pl;
                // Tested first because the model also sets index to -1 when the out pointer is
                // untouched; index alone can't tell that from an open match.
                if (want.untouched) {
                    EXPECT_EQ(p, kSentinel) << text;
                } else if (want.index < 0) {
                    EXPECT_EQ(p, nullptr) << text;
                } else {
                    ASSERT_NE(p, nullptr) << text;
                    ASSERT_NE(p, kSentinel) << text;
                    // Compared by bytes, not by id: the random vocabulary may hold duplicates, and
                    // under BT_NOCASE "aB" and "Ab" build to the same pattern.
                    EXPECT_EQ(Bytes(reinterpret_cast<char *>(p->data), p->size), model[want.index])
                        << text;
                }
            }
        }
    }
}

} // namespace
