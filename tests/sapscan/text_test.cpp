// The text units: code points in the three modes, conversion, the number
// parsers and the character-class operations.
#include <gtest/gtest.h>

#include "bt_text.h"
#include "sapscan_test_util.h"

namespace {

// One read at the start of text: the code point expected and the number of bytes it takes. A
// length of ~0u stands for the full length of text; another value cuts it short.
struct GetCase {
    const char *what;
    Bytes text;
    uint32_t length; // of text, unless ~0u
    uint32_t mode;
    uint32_t value;
    uint32_t consumed;
};

// A byte that starts no valid sequence is read alone as 0xDC00 plus its value, so C0 gives 0xDCC0
// and the next read begins one byte later. Encoded surrogates are the exception: ED A0 80 gives
// 0xD800. The pair D83D DE00 joins to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; a half without its
// partner is returned as it is.
TEST(TextUnits, GetValueReadsStrictUtf8AndSurrogatePairs) {
    const GetCase cases[] = {
        {"ASCII", "A", ~0u, 0, 'A', 1},
        {"overlong C0 80: first byte", Bytes("\xC0\x80", 2), ~0u, 0, 0xDCC0, 1},
        {"overlong C0 80: second byte", Bytes("\x80", 1), ~0u, 0, 0xDC80, 1},
        {"overlong three-byte form", "\xE0\x9F\x80", ~0u, 0, 0xDCE0, 1},
        {"encoded surrogate accepted", "\xED\xA0\x80", ~0u, 0, 0xD800, 3},
        {"above U+10FFFF", "\xF4\x90\x80\x80", ~0u, 0, 0xDCF4, 1},
        {"cut by the length", "\xE2\x82", ~0u, 0, 0xDCE2, 1},
        {"two bytes", "\xC3\xA9", ~0u, 0, 0xE9, 2},
        {"euro sign", "\xE2\x82\xAC", ~0u, 0, 0x20AC, 3},
        {"four bytes", "\xF0\x9F\x98\x80", ~0u, 0, 0x1F600, 4},
        {"F5 never starts", "\xF5\x80\x80\x80", ~0u, 0, 0xDCF5, 1},
        {"bad continuation", "\xC3\x41", ~0u, 0, 0xDCC3, 1},
        {"LE pair", Bytes("\x3D\xD8\x00\xDE", 4), ~0u, 1, 0x1F600, 4},
        {"LE lone high surrogate", Bytes("\x3D\xD8\x41\x00", 4), ~0u, 1, 0xD83D, 2},
        {"LE lone low surrogate", Bytes("\x00\xDC", 2), ~0u, 1, 0xDC00, 2},
        {"BE pair", Bytes("\xD8\x3D\xDE\x00", 4), ~0u, 2, 0x1F600, 4},
        {"BE 'A'", Bytes("\x00\x41", 2), ~0u, 2, 'A', 2},
        {"length 3 reads one unit", Bytes("\x41\x00\x42", 3), ~0u, 1, 'A', 2},
        {"pair cut to one unit by the length", Bytes("\x3D\xD8\x00\xDE", 4), 3, 1, 0xD83D, 2},
        {"length 1 reads nothing", "A", ~0u, 2, 0, 0},
        {"empty", "", ~0u, 0, 0, 0},
    };
    for (const GetCase &c : cases) {
        // Starts at a value that no case expects, which proves that value is set to 0 even when
        // nothing is consumed.
        uint32_t v = 12345;
        uint32_t n = bt_get_value(U(c.text), c.length == ~0u ? L(c.text) : c.length, &v, c.mode);
        EXPECT_EQ(n, c.consumed) << c.what;
        EXPECT_EQ(v, c.value) << c.what;
    }
}

// A character is written whole or not at all: the euro sign needs three bytes, so a room of 2
// gives a count of 0. Values above 0x10FFFF are written as 0x10FFFF. 0xDC80 becomes its three-byte
// form and does not turn back into the single byte 80.
TEST(TextUnits, PutValueWritesWithinRoom) {
    struct Case {
        uint32_t cp, mode, room;
        Bytes bytes;
    } const cases[] = {
        {'a', 0, 1, "a"},
        {0xE9, 0, 2, "\xC3\xA9"},
        {0x20AC, 0, 3, "\xE2\x82\xAC"},
        {0x20AC, 0, 2, ""},
        {0x110000, 0, 4, "\xF4\x8F\xBF\xBF"},
        {0xDC80, 0, 3, "\xED\xB2\x80"},
        {0x10000, 2, 4, Bytes("\xD8\x00\xDC\x00", 4)},
        {0x10000, 1, 4, Bytes("\x00\xD8\x00\xDC", 4)},
        {0x10000, 1, 3, ""},
        {'A', 1, 3, Bytes("A\0", 2)},
        {'A', 2, 1, ""},
    };
    for (const Case &c : cases) {
        uint8_t buf[8] = {0};
        uint32_t n = bt_put_value(buf, c.room, c.cp, c.mode);
        EXPECT_EQ(Bytes(reinterpret_cast<char *>(buf), n), c.bytes) << std::hex << c.cp;
    }
}

// Odd bytes on either side are left alone. A room of 3 holds one two-byte unit, so only 'a' is
// consumed; five source bytes in mode 1 hold two units, and 4 is returned. Mode 0 output is one
// byte for each of these characters: C3 A9 becomes E9.
TEST(TextUnits, ConvertRoundsRoomAndSourceToUnits) {
    struct Case {
        Bytes src;
        uint32_t smode, room, dmode;
        Bytes out;
        uint32_t consumed;
    } const cases[] = {
        {"ab", 0, 3, 1, Bytes("a\0", 2), 1},
        {"ab", 0, 4, 2, Bytes("\0a\0b", 4), 2},
        {Bytes("a\0b\0c", 5), 1, 10, 0, "ab", 4},
        {"ab", 0, 1, 1, "", 0},
        {"", 0, 8, 1, "", 0},
        {"\xC3\xA9", 0, 4, 0, "\xE9", 2},
    };
    for (const Case &c : cases) {
        uint8_t buf[16] = {0};
        // Goes in as the space available and comes back as the bytes written, so each case needs
        // its own copy.
        uint32_t room = c.room;
        uint32_t n = bt_convert(U(c.src), L(c.src), c.smode, buf, &room, c.dmode);
        EXPECT_EQ(n, c.consumed);
        EXPECT_EQ(Bytes(reinterpret_cast<char *>(buf), room), c.out);
    }
}

// Parsing stops at the first character that is no digit or at count, and end tells where. Overflow
// wraps and still consumes the digits: 4294967296 is 2 to the 32nd, so the 32-bit parser gives 0
// with end at 10, while the size-chosen one keeps the full value. Without a digit the value is 0
// and end does not move.
TEST(TextUnits, NumberParsersStopAndWrap) {
    struct Case {
        const char *text;
        uint32_t count;
        bool hex;
        int which; // 32, 64 or 0 for the size-chosen variant
        uint64_t value;
        uint32_t end;
    } const cases[] = {
        {"12a", 3, false, 32, 12, 2},
        {"12a", 1, false, 32, 1, 1},
        {"x", 1, false, 32, 0, 0},
        {"fF", 2, true, 0, 255, 2},
        {"4294967296", 10, false, 32, 0, 10},
        {"4294967296", 10, false, 0, 4294967296ull, 10},
        {"100000000", 9, true, 0, 0x100000000ull, 9},
        {"100000000", 9, true, 32, 0, 9},
        {"18446744073709551616", 20, false, 64, 0, 20},
        {"1g", 2, true, 64, 1, 1},
    };
    for (const Case &c : cases) {
        const uint8_t *t = reinterpret_cast<const uint8_t *>(c.text);
        const uint8_t *end = nullptr;
        uint64_t v;
        if (c.hex)
            v = c.which == 32   ? bt_hex32(t, c.count, &end)
                : c.which == 64 ? bt_hex64(t, c.count, &end)
                                : bt_hex(t, c.count, &end);
        else
            v = c.which == 32   ? bt_dec32(t, c.count, &end)
                : c.which == 64 ? bt_dec64(t, c.count, &end)
                                : bt_dec(t, c.count, &end);
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(end - t, static_cast<ptrdiff_t>(c.end)) << c.text;
    }
    // The end pointer is optional; null must be accepted.
    EXPECT_EQ(bt_dec32(reinterpret_cast<const uint8_t *>("7"), 1, nullptr), 7u);
}

// Gives each character a class bit of its own, so a mask can ask for several at once: 0x3 matches
// '<' or '>'.
class CharClasses : public ::testing::Test {
  protected:
    void SetUp() override {
        bt_chars_init(table);
        bt_chars_add(table, "<", 1, 0x1);
        bt_chars_add(table, ">", 1, 0x2);
        bt_chars_add(table, " ", 1, 0x4);
        // The length is passed explicitly, which is what allows NUL to be a member.
        bt_chars_add(table, "\0", 1, 0x8);
    }
    bt_chars table;
};

// Results are byte offsets, and only whole units count. In mode 1 the bytes "\0<\0a" are the units
// 0x3C00 and 0x6100, so no '<' is found and the length 4 is returned. An odd last byte is ignored:
// three bytes without a match give 2.
TEST_F(CharClasses, FindAndSkipRespectUnitParity) {
    struct Case {
        const char *what;
        Bytes text;
        uint32_t mode;
        uint16_t mask;
        uint32_t find, skip;
    } const cases[] = {
        {"LE '<' at unit 1", Bytes("a\0<\0", 4), 1, 0x1, 2, 0},
        {"LE U+013C is not '<'", Bytes("<\x01", 2), 1, 0x1, 2, 0},
        {"LE '<' at an odd offset is not a unit", Bytes("\0<\0a", 4), 1, 0x1, 4, 0},
        {"BE '<' at unit 1", Bytes("\0a\0<", 4), 2, 0x1, 2, 0},
        {"BE U+3C00 is not '<'", Bytes("<\0", 2), 2, 0x1, 2, 0},
        {"mode 0 run of blanks", "  <", 0, 0x4, 0, 2},
        {"a mask of two classes", "x>", 0, 0x3, 1, 0},
        {"no member: the rounded length", Bytes("ab\0", 3), 1, 0x1, 2, 0},
        {"NUL is a class member", Bytes("\0\0a", 3), 0, 0x8, 0, 2},
        {"empty", "", 0, 0x1, 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(bt_chars_find(table, c.mask, U(c.text), L(c.text), c.mode), c.find) << c.what;
        EXPECT_EQ(bt_chars_skip(table, c.mask, U(c.text), L(c.text), c.mode), c.skip) << c.what;
    }
}

// The distance is counted from the end in bytes, plus one unit. In "ab>" a match in the last
// position gives 1 and no match gives 4, one more than the length, so the two cannot be confused.
// In mode 2 two trailing blanks are 4 bytes and give 6. An odd last byte is left out before
// counting.
TEST_F(CharClasses, BackwardResultsCountOneUnitMore) {
    struct Case {
        Bytes text;
        uint32_t mode;
        uint16_t mask;
        uint32_t rfind, rskip;
    } const cases[] = {
        {"ab>", 0, 0x2, 1, 2},
        {"ab>", 0, 0x1, 4, 1},
        {"x  ", 0, 0x4, 1, 3},
        {"   ", 0, 0x4, 1, 4},
        {Bytes(">\0a\0", 4), 1, 0x2, 4, 2},
        {Bytes(">\0a\0b", 5), 1, 0x2, 4, 2},
        {Bytes("\0>\0 \0 ", 6), 2, 0x4, 2, 6},
        {"", 0, 0x1, 1, 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(bt_chars_rfind(table, c.mask, U(c.text), L(c.text), c.mode), c.rfind);
        EXPECT_EQ(bt_chars_rskip(table, c.mask, U(c.text), L(c.text), c.mode), c.rskip);
    }
}

// The other half of a two-byte unit must be zero: 'Z' followed by 1 in mode 1 is U+015A, and 'q'
// as the high byte in mode 2 is U+7100. Neither counts as a letter here.
TEST(TextUnits, LetterUnitsInEachMode) {
    EXPECT_TRUE(is_letter_unit(U("a"), 0));
    EXPECT_FALSE(is_letter_unit(U("1"), 0));
    EXPECT_TRUE(is_letter_unit(U(Bytes("Z\0", 2)), 1));
    EXPECT_FALSE(is_letter_unit(U(Bytes("Z\1", 2)), 1));
    EXPECT_TRUE(is_letter_unit(U(Bytes("\0q", 2)), 2));
    EXPECT_FALSE(is_letter_unit(U(Bytes("q\0", 2)), 2));
}

} // namespace
