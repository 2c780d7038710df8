// Content patterns, tags and register operands.
#include <functional>

#include <gtest/gtest.h>

#include "cfg_assemble.h"
#include "kvx_test_util.h"

namespace {

// One row of the parser table. For an accepted pattern, entry i of classes holds the class codes
// that come before the text in entry i of fixed. An accepted row with an empty fixed list is
// checked for its part count alone.
struct PatCase {
    std::string text;
    std::string error; // empty: accepted
    std::vector<std::vector<uint8_t>> classes;
    std::vector<std::string> fixed;
};

// Returns what fn writes to stderr. Calls must not be nested, because googletest allows one stderr
// capture at a time.
std::string run_capture(const std::function<void()> &fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
}

TEST(KvxPatterns, ParsepatTable) {
    // Builds a, then fifteen times \db: one plain part and fifteen with a class, 16 parts in all.
    // This is the largest accepted pattern; the last row adds one more class and fails.
    std::string ext15 = "a";
    for (int i = 0; i < 15; i++)
        ext15 += "\\db";
    // A class after fixed text opens a new part, so abc\d gives abc without classes and then an
    // empty text with class 2. Classes in a row gather on one part, as {2, 2} for \d\dabc. Between
    // pipes, hex bytes may be separated by spaces or dashes, and an odd digit as in |414| is an
    // error.
    const PatCase cases[] = {
        {"\\d\\dabc", "", {{2, 2}}, {"abc"}},
        {"abc\\d", "", {{}, {2}}, {"abc", ""}},
        {"ab\\.c\\Wd", "", {{}, {255}, {252}}, {"ab", "c", "d"}},
        {"\\d\\d", "invalid pattern: has only char class content and no fixed string part", {}, {}},
        {"", "parse error in pattern", {}, {}},
        {"||", "parse error in pattern", {}, {}},
        {"|41 42-43|", "", {{}}, {"ABC"}},
        {"x|41|y\\|\\\\\\n\\r\\x7e", "", {{}}, {"xAy|\\\n\r~"}},
        {"\\x4", "missing escaped hex byte", {}, {}},
        {"\\xg1", "invalid escaped hex byte", {}, {}},
        {"|41", "unterminated hexpipe", {}, {}},
        {"|4z|", "parse error in hexpipe", {}, {}},
        {"|414|", "parse error in hexpipe", {}, {}},
        {"\\q", "unrecognised escape sequence", {}, {}},
        {"ab\\", "missing escape char", {}, {}},
        {"\\d\\", "trailing \\ on pattern", {}, {}},
        {ext15, "", {}, {}},
        {ext15 + "\\dc", "too many extended patterns in filter(16)", {}, {}},
    };
    kvx_pinfo *P = test_state();
    for (const PatCase &c : cases) {
        // Clears the error count and the extended-part count, so that one row's outcome cannot
        // affect the next.
        kvx_reader_reset(P, nullptr);
        kvx_pattern pat;
        int rc = 0;
        std::string err =
            run_capture([&] { rc = parsepat(P, c.text.data(), c.text.size(), &pat); });
        if (!c.error.empty()) {
            EXPECT_EQ(rc, -1) << c.text;
            // Compares the whole output, so a second message for the same fault would fail the row
            // too.
            EXPECT_EQ(err, "0: error: " + c.error + "\n") << c.text;
            EXPECT_EQ(P->nerrors, 1) << c.text;
            continue;
        }
        EXPECT_EQ(rc, 0) << c.text << err;
        EXPECT_EQ(P->nerrors, 0) << c.text;
        if (c.fixed.empty()) {
            EXPECT_EQ(pat.parts.size(), 16u) << c.text;
            continue;
        }
        ASSERT_EQ(pat.parts.size(), c.fixed.size()) << c.text;
        for (size_t i = 0; i < c.fixed.size(); i++) {
            EXPECT_EQ(pat.parts[i].fixed, c.fixed[i]) << c.text << " part " << i;
            EXPECT_EQ(pat.parts[i].classes, c.classes[i]) << c.text << " part " << i;
        }
    }
}

// The limit covers all patterns of a filter, not a single one. Each call uses one extended part
// and there is no reset in between, so fifteen succeed and the sixteenth fails although its own
// pattern is short.
TEST(KvxPatterns, ExtendedPartsCountPerFilter) {
    kvx_pinfo *P = test_state();
    kvx_reader_reset(P, nullptr);
    kvx_pattern pat;
    for (int i = 0; i < 15; i++)
        ASSERT_EQ(parsepat(P, "a\\d", 3, &pat), 0);
    std::string err = run_capture([&] { EXPECT_EQ(parsepat(P, "a\\d", 3, &pat), -1); });
    EXPECT_EQ(err, "0: error: too many extended patterns in filter(16)\n");
}

TEST(KvxPatterns, ClassesAndTheirComplements) {
    // A capital letter gives 255 minus the code of its small letter: d is 2 and D is 253, w is 3
    // and W is 252. Unknown letters give -1, as does the slash that follows the dot in ASCII.
    const std::pair<char, int> rows[] = {{'a', 1},   {'d', 2},   {'w', 3},     {'s', 4},
                                         {'p', 8},   {'c', 16},  {'.', 255},   {'A', 254},
                                         {'D', 253}, {'W', 252}, {'S', 251},   {'P', 247},
                                         {'C', 239}, {'x', -1},  {'.' + 1, -1}};
    for (auto r : rows)
        EXPECT_EQ(getclass(r.first), r.second) << r.first;
}

// Tags may be numbers from 0 to 15, with or without #, or one of the known names. A failed lookup
// returns 0, the same as the valid #0, so the message is what tells them apart.
TEST(KvxPatterns, TagsAndRegisters) {
    kvx_pinfo *P = test_state();
    struct {
        const char *text;
        int tag;
        const char *error;
    } tags[] = {
        {"#3", 3, ""},
        {"uriquery", 3, ""},
        {"URI", 2, ""},
        {"bwd", 1, ""},
        {"setcount", 4, ""},
        {"7", 7, ""},
        {"#0", 0, ""},
        {"15", 15, ""},
        {"16", 0, "tag out of range"},
        {"#16", 0, "tag out of range"},
        {"fwd", 0, "invalid tag name"},
    };
    for (const auto &t : tags) {
        kvx_reader_reset(P, nullptr);
        // Starts at -1, a value no row expects, so a 0 must really come from get_tag.
        int got = -1;
        std::string err = run_capture([&] { got = get_tag(P, t.text); });
        EXPECT_EQ(got, t.tag) << t.text;
        EXPECT_EQ(err, *t.error ? std::string("0: error: ") + t.error + "\n" : "") << t.text;
    }
    // Registers starting with c are numbered from 8, so c1 is 9 and c7 is 15, while r, b and t use
    // the digit itself. Quoted text is never taken as a register. A letter without a digit, as in
    // rx, is quietly refused, but r8 and r1x are errors. A space ends the name, so c7 x is
    // accepted.
    struct {
        const char *text;
        bool quoted, is_reg;
        int num;
        const char *error;
    } regs[] = {
        {"r0", false, true, 0, ""},
        {"b7", false, true, 7, ""},
        {"t3", false, true, 3, ""},
        {"c1", false, true, 9, ""},
        {"c7 x", false, true, 15, ""},
        {"r1", true, false, 0, ""},
        {"x1", false, false, 0, ""},
        {"rx", false, false, 0, ""},
        {"r8", false, false, 0, "invalid register"},
        {"r1x", false, false, 0, "invalid register r1x"},
    };
    for (const auto &r : regs) {
        kvx_reader_reset(P, nullptr);
        int num = -1;
        bool is = false;
        std::string err = run_capture([&] { is = isreg(P, r.text, &num, r.quoted); });
        EXPECT_EQ(is, r.is_reg) << r.text;
        // The number counts only when isreg returns true; otherwise both sides become -1 and
        // whatever num holds is ignored.
        EXPECT_EQ(is ? num : -1, r.is_reg ? r.num : -1) << r.text;
        EXPECT_EQ(err, *r.error ? std::string("0: error: ") + r.error + "\n" : "") << r.text;
    }
}

// Numbers follow the C prefixes, so 017 is 15, and 0xffffffff wraps to -1. Text that is no number
// reads as 0. As a boolean, just 0 and false in either case are false, so even no counts as true.
TEST(KvxPatterns, AttributeReaders) {
    struct {
        const char *v;
        int32_t n;
        bool b;
    } rows[] = {
        {"10", 10, true},         {"0x1f", 31, true}, {"017", 15, true},   {"-3", -3, true},
        {"0xffffffff", -1, true}, {"0", 0, false},    {"false", 0, false}, {"FALSE", 0, false},
        {"true", 0, true},        {"no", 0, true},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(intattr(r.v), r.n) << r.v;
        EXPECT_EQ(boolattr(r.v), r.b) << r.v;
    }
    EXPECT_EQ(getFirstItemFromIdList("12,13"), 12);
    EXPECT_EQ(getFirstItemFromIdList(""), -1);
    uint32_t words[2] = {0, 0};
    // Bit 33 is bit 1 of the second word, hence the value 2 below. The return value is the bit's
    // earlier state: 0 the first time, 1 when it was already set.
    EXPECT_EQ(hn_bitarray_set_bit(words, 33), 0);
    EXPECT_EQ(hn_bitarray_set_bit(words, 33), 1);
    EXPECT_EQ(words[1], 2u);
}

} // namespace
