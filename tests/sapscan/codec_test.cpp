// The decoders and encoders: the Part's cases in every mode where they
// apply, the streaming property of every decoder and encode-decode round
// trips.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "bt_codec.h"
#include "bt_text.h"
#include "sapscan_test_util.h"

namespace {

// Drives the decoders and encoders with fixed tables and compares both the output and the number
// of input bytes taken. Inputs are spelled in mode 0, and Widen turns them into the mode under
// test, so one row serves modes 0, 1 and 2. Decode wraps a single call, and Streamed presents the
// same input in two pieces and carries the unconsumed rest over. The suite builds the library's
// tables once before its first test and frees them after its last, so no test here may free them
// itself.
class Codec : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(sapscan_scan_init(), 0); }
    static void TearDownTestSuite() { sapscan_scan_fini(); }
};

using DecodeFn =
    std::function<uint32_t(const uint8_t *, uint32_t, uint8_t *, uint32_t *, uint32_t, uint32_t)>;

// consumed counts input bytes, not units, so the tests scale their expected counts by the unit
// size of the mode.
struct Out {
    uint32_t consumed;
    Bytes out;
};

// r goes in as the capacity and comes back as the number of bytes written, which alone gives the
// length of out. The extra byte in buf keeps buf.data() pointing at real storage even for a room
// of 0.
Out Decode(const DecodeFn &f, const Bytes &in, uint32_t mode, uint32_t flags,
           uint32_t room = 4096) {
    std::vector<uint8_t> buf(room + 1);
    uint32_t r = room;
    uint32_t c = f(U(in), L(in), buf.data(), &r, mode, flags);
    return {c, Bytes(reinterpret_cast<char *>(buf.data()), r)};
}

// The tables hold pointers to these objects, and DecodersInEveryMode compares the pointers,
// because two std::function objects cannot be compared with each other. A case that pointed at a
// copy would miss that comparison.
const DecodeFn kHtml = bt_html_decode;
const DecodeFn kBase64 = bt_base64_decode;
const DecodeFn kUrl = bt_url_decode;
// The UTF-7 decoder's state word carries final and the run bit.
const DecodeFn kUtf7 = [](const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *room,
                          uint32_t mode, uint32_t flags) {
    // The decoder updates its state through the pointer, and this local copy is dropped on return.
    // Each call through kUtf7 therefore starts from flags alone, and an open run is not carried
    // over, which is why Streamed calls bt_utf7_decode directly.
    uint32_t state = flags;
    return bt_utf7_decode(in, len, out, room, mode, &state);
};

// consumed is in units. In "a&lt;b&#x3C;c&amp" the units before the last reference are 1 + 4 + 1 +
// 6 + 1 = 13, so a call that is not final takes 13 and holds "&amp" back, since more units could
// still follow it.
struct DecodeCase {
    const char *what;
    const DecodeFn *fn;
    Bytes in;
    uint32_t flags;
    Bytes out;
    int consumed; // -1: the whole input
};

TEST_F(Codec, DecodersInEveryMode) {
    // Bit 0 of flags marks the last piece of the input: without it an unfinished reference, base64
    // group or plus sign stays unconsumed. For HTML, 2 drops TAB and line feed, whether written
    // plainly or as references. For base64, 2 makes a percent sign end the input and 4 makes a
    // blank end it, and the whole input still counts as consumed.
    const DecodeCase cases[] = {
        {"references, final", &kHtml, "a&lt;b&#x3C;c&amp", 1, "a<b<c&", -1},
        {"references, not final", &kHtml, "a&lt;b&#x3C;c&amp", 0, "a<b<c", 13},
        {"&#; is NUL", &kHtml, "&#;", 1, Bytes("\0", 1), -1},
        {"unknown name", &kHtml, "&foo", 1, "&foo", -1},
        {"numeric cut, not final", &kHtml, "x&#x41", 0, "x", 1},
        {"numeric cut, final", &kHtml, "&#x41", 1, "A", -1},
        {"upper-case X", &kHtml, "&#X6A;", 1, "j", -1},
        {"upper-case X, not final", &kHtml, "&#X6A;avascript:", 0, "javascript:", -1},
        {"decimal", &kHtml, "&#106;x", 1, "jx", -1},
        {"capital names", &kHtml, "&LT;&QUOT", 1, "<\"", -1},
        {"drop TAB", &kHtml, "a&Tab;\tb&#10;c", 3, "abc", -1},
        {"keep TAB", &kHtml, "a&Tab;b", 1, "a\tb", -1},
        {"a lone & at the end, not final", &kHtml, "ab&", 0, "ab", 2},
        {"a lone & at the end, final", &kHtml, "ab&", 1, "ab&", -1},
        {"base64", &kBase64, "QUJD", 1, "ABC", -1},
        {"base64 two pads", &kBase64, "QQ==", 1, "A", -1},
        {"base64 one pad", &kBase64, "QUI=", 1, "AB", -1},
        {"base64 escaped", &kBase64, "Q%55JD", 1, "ABC", -1},
        {"base64 blank skipped", &kBase64, "QU JD", 1, "ABC", -1},
        {"base64 blank ends", &kBase64, "QU JD", 5, "", -1},
        {"base64 cut, not final", &kBase64, "QUJ", 0, "", 0},
        {"base64 cut, final", &kBase64, "QUJDQU", 1, "ABC", -1},
        {"base64 percent ends", &kBase64, "QUJD%55", 3, "ABC", -1},
        {"base64 other unit ends", &kBase64, "QUJD!QUJD", 1, "ABC", -1},
        {"url", &kUrl, "%41%4g", 0, "A%4g", -1},
        {"url cut escape", &kUrl, "a%4", 1, "a", 1},
        {"utf7", &kUtf7, "+AGEAYgBj-", 1, "abc", -1},
        {"utf7 plus", &kUtf7, "+-", 1, "+", -1},
        {"utf7 plus at the end, not final", &kUtf7, "a+", 0, "a", 1},
        {"utf7 plus at the end, final", &kUtf7, "a+", 1, "a+", -1},
        {"utf7 run without terminator", &kUtf7, "+AGE.", 1, "a.", -1},
    };
    for (const DecodeCase &c : cases) {
        for (uint32_t mode = 0; mode < 3; mode++) {
            // Base64 and URL decoding write bytes; the others write the mode.
            bool bytes_out = c.fn == &kBase64 || c.fn == &kUrl;
            Bytes in = Widen(c.in, mode);
            Out o = Decode(*c.fn, in, mode, c.flags);
            EXPECT_EQ(o.out, bytes_out ? c.out : Widen(c.out, mode)) << c.what << " mode " << mode;
            // The 13 units of the second row are 26 bytes in modes 1 and 2.
            uint32_t want = c.consumed < 0 ? L(in) : c.consumed * bt_unit_size(mode);
            EXPECT_EQ(o.consumed, want) << c.what << " mode " << mode;
        }
    }
}

// The first call leaves the plus unconsumed, because a following "-" would make it a literal plus,
// so the caller presents it again at the head of the next piece. The second call takes all nine
// units without meeting an end of the run and sets the bit. The "-" of the third call then closes
// the run and writes nothing.
TEST_F(Codec, Utf7RunBitStaysAcrossCalls) {
    uint8_t out[16];
    uint32_t room = sizeof out, state = 0;
    EXPECT_EQ(bt_utf7_decode(U(Bytes("x+")), 2, out, &room, 0, &state), 1u);
    EXPECT_EQ(state & BT_UTF7_SHIFTED, 0u);
    // room now holds the byte count of the previous call, here 1, so the capacity must be restored
    // or "abc" would not fit.
    room = sizeof out;
    EXPECT_EQ(bt_utf7_decode(U(Bytes("+AGEAYgBj")), 9, out, &room, 0, &state), 9u);
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(out), room), "abc");
    EXPECT_NE(state & BT_UTF7_SHIFTED, 0u);
    room = sizeof out;
    EXPECT_EQ(bt_utf7_decode(U(Bytes("-d")), 2, out, &room, 0, &state), 2u);
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(out), room), "d");
    EXPECT_EQ(state & BT_UTF7_SHIFTED, 0u);
}

// The type is the id of the entry that matches at the very first unit, so "x&lt" gives -1. Numeric
// references need no digit check or semicolon here: both spellings of the hexadecimal prefix give
// 20 and the decimal one gives 21.
TEST_F(Codec, EntityTypesAndNumbers) {
    struct Case {
        const char *text;
        int type;
    } const cases[] = {{"&amp;", 0}, {"&midast;", 18}, {"&#x41", 20}, {"&#X41", 20},
                       {"&#9", 21},  {"&zz", -1},      {"x&lt", -1},  {"&", -1}};
    for (const Case &c : cases)
        for (uint32_t mode = 0; mode < 3; mode++) {
            Bytes t = Widen(c.text, mode);
            EXPECT_EQ(bt_html_decode_get_type(U(t), L(t), mode), c.type) << c.text;
        }
    for (uint32_t mode = 0; mode < 3; mode++) {
        // The digits are appended to the value already in v: 1 becomes 0x12 and then 0x12f, and
        // "z" stops the scan after two units. The decimal scan of the same text stops at "f" after
        // one.
        uint32_t v = 1;
        Bytes t = Widen("2fz", mode);
        EXPECT_EQ(bt_decode_hex(U(t), L(t), &v, mode), 2 * bt_unit_size(mode));
        EXPECT_EQ(v, 0x12fu);
        v = 0;
        EXPECT_EQ(bt_decode_dec(U(t), L(t), &v, mode), bt_unit_size(mode));
        EXPECT_EQ(v, 2u);
        v = 0;
        // 4294967297 is 2^32 + 1, so the 32-bit value ends as 1, with no error reported.
        t = Widen("4294967297", mode);
        bt_decode_dec(U(t), L(t), &v, mode);
        EXPECT_EQ(v, 1u) << "wraps at 32 bits";
    }
    // A digit in a unit with a high byte is no digit.
    uint32_t v = 0;
    // In mode 1 the bytes 31 01 make the single unit 0x0131. A test of the low byte alone would
    // take it for the digit 1.
    EXPECT_EQ(bt_decode_dec(U(Bytes("1\x01", 2)), 2, &v, 1), 0u);
}

// An encoder stops before a replacement that does not fit. With room 5, "&lt;" and "a" fill the 5
// units and "&gt;" is left, so 2 units are consumed; with room 3 not even the first replacement
// fits and nothing is written. Flag 4 asks for hexadecimal references and 8 for decimal ones.
TEST_F(Codec, EncodersWriteWholeReplacements) {
    struct Case {
        Bytes in;
        uint32_t flags, room;
        Bytes out;
        uint32_t consumed;
    } const cases[] = {
        {"<a>", 8, 64, "&lt;&#97;&gt;", 3},
        {"<a>", 4, 64, "&lt;&#x61;&gt;", 3},
        {"<a>", 0, 64, "&lt;a&gt;", 3},
        {"<a>", 0, 5, "&lt;a", 2},
        {"<a>", 0, 3, "", 0},
        {"\t:", 0, 64, "&Tab;&colon;", 2},
    };
    for (const Case &c : cases)
        for (uint32_t mode = 0; mode < 3; mode++) {
            Bytes in = Widen(c.in, mode);
            std::vector<uint8_t> buf(256);
            uint32_t room = c.room * bt_unit_size(mode);
            uint32_t n = bt_html_encode(U(in), L(in), buf.data(), &room, mode, c.flags);
            EXPECT_EQ(Bytes(reinterpret_cast<char *>(buf.data()), room), Widen(c.out, mode));
            EXPECT_EQ(n, c.consumed * bt_unit_size(mode));
        }
    // Four symbols of up to two bytes each fill sym. One call takes at most three input bytes, so
    // "ABCD" returns 3 and leaves the "D".
    uint8_t sym[8];
    EXPECT_EQ(base64_encode(U(Bytes("AB")), 2, sym, 0), 2u);
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(sym), 4), "QUI=");
    EXPECT_EQ(base64_encode(U(Bytes("ABCD")), 4, sym, 1), 3u);
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(sym), 8), Widen("QUJD", 1));
    // Filling sym first shows that the zeros come from the call: with no input it still writes
    // four zero units.
    memset(sym, 'x', sizeof sym);
    EXPECT_EQ(base64_encode(nullptr, 0, sym, 2), 0u);
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(sym), 8), Bytes(8, '\0'));
    uint8_t out[16];
    // The first group fills 4 of the 7 bytes and the second would need 8 in all, so the encoder
    // stops after 3 input bytes and writes no part of a group.
    uint32_t room = 7;
    EXPECT_EQ(bt_base64_encode(U(Bytes("ABCABC")), 6, out, &room, 0), 3u);
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(out), room), "QUJD");
    room = 16;
    // The blank is the unit 0x0020, whose 16 bits give the symbols "ACA". The "-" must follow,
    // because the "b" is itself a base64 symbol and would be read as part of the run.
    EXPECT_EQ(bt_utf7_encode(U(Bytes("a b")), 3, out, &room, 0, 0), 3u);
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(out), room), "a+ACA-b");
}

TEST_F(Codec, SniffsUtf16FromZeroBytes) {
    Bytes le, be, ascii;
    for (int i = 0; i < 64; i++) {
        // The explicit length keeps the zero byte, which would otherwise end the literal.
        le += Bytes("a\0", 2);
        be += Bytes("\0a", 2);
        ascii += "ab";
    }
    // Zeros at odd offsets mean 1 and at even offsets 2; text without zeros, or with them on both
    // sides, gives 0. Twenty bytes are too few to decide unless the input is final, hence -1. In
    // the three-byte row the zeros stand at offsets 0 and 2, so the unpaired last byte counts for
    // the even side.
    struct Case {
        const char *what;
        Bytes text;
        int final, want;
    } const cases[] = {
        {"LE", le, 0, 1},
        {"BE", be, 0, 2},
        {"ASCII", ascii, 0, 0},
        {"short LE, not final", le.substr(0, 20), 0, -1},
        {"short LE, final", le.substr(0, 20), 1, 1},
        {"two bytes, final", Bytes("A\0", 2), 1, 1},
        {"zeros both sides", Bytes(16, '\0'), 0, 0},
        {"empty, final", "", 1, 0},
        {"odd byte counts as even", Bytes("\0a\0", 3), 1, 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sapscan_sniff_encoding(U(c.text), L(c.text), c.final), c.want) << c.what;
}

// Every split of the input, the unconsumed rest presented again with the
// next piece, final on the last: the output equals one call's.
Bytes Streamed(const DecodeFn &f, const Bytes &in, uint32_t mode, uint32_t flags, size_t cut,
               bool utf7) {
    Bytes out, pending;
    uint32_t state = flags & ~1u;
    // With cut 0 the first piece is empty and the second is the whole input, so that call gives
    // the reference the other cuts are compared with.
    const Bytes pieces[2] = {in.substr(0, cut), in.substr(cut)};
    for (int k = 0; k < 2; k++) {
        pending += pieces[k];
        uint32_t fl = (flags & ~1u) | (k == 1 ? 1u : 0u);
        // The 8 leaves some room even when pending is empty.
        std::vector<uint8_t> buf(4 * pending.size() + 8);
        uint32_t room = static_cast<uint32_t>(buf.size());
        uint32_t c;
        if (utf7) {
            // Only the final bit is replaced. The run bit left by the first piece must survive, or
            // the rest of an open run would be read as plain text.
            state = (state & ~1u) | (fl & 1u);
            c = bt_utf7_decode(U(pending), L(pending), buf.data(), &room, mode, &state);
        } else {
            c = f(U(pending), L(pending), buf.data(), &room, mode, fl);
        }
        out += Bytes(reinterpret_cast<char *>(buf.data()), room);
        // A "%4" left over from the first piece becomes "%41" when the next one is appended, and
        // then decodes to "A".
        pending = pending.substr(c);
    }
    return out;
}

TEST_F(Codec, EveryDecoderStreams) {
    const char *inputs[] = {
        "a&lt;b&#x3C;c&amp;&#X6A;&#106;&quest&foo&#;&NewLine;&",
        "QUJD QQ== Q%55JDQUI=QUJ",
        "%41%4g%%20x%2",
        // What ends the input discards the rest of that call only, so the
        // blank-ends form is streamed without blanks.
        "QUJDQQ==Q%55JDQUI=QUJ",
        "a+AGEAYgBj-+-b+AGE.c+ZZZZZZZZ",
    };
    struct Which {
        const DecodeFn *fn;
        uint32_t flags;
        bool utf7;
        int input;
    } const which[] = {{&kHtml, 0, false, 0},   {&kHtml, 2, false, 0}, {&kBase64, 0, false, 1},
                       {&kBase64, 4, false, 3}, {&kUrl, 0, false, 2},  {&kUtf7, 0, true, 4}};
    for (const Which &w : which)
        for (uint32_t mode = 0; mode < 3; mode++) {
            Bytes in = Widen(inputs[w.input], mode);
            Bytes whole = Streamed(*w.fn, in, mode, w.flags, 0, w.utf7);
            // cut counts bytes, so in modes 1 and 2 every odd cut splits a unit in half.
            for (size_t cut = 1; cut < in.size(); cut++)
                EXPECT_EQ(Streamed(*w.fn, in, mode, w.flags, cut, w.utf7), whole)
                    << inputs[w.input] << " mode " << mode << " cut " << cut;
        }
}

TEST_F(Codec, EncodeThenDecodeGivesTheText) {
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 rng(77);
    for (int round = 0; round < 200; round++) {
        Bytes text;
        int n = static_cast<int>(rng() % 40);
        for (int i = 0; i < n; i++) {
            // One value in four lies in 0x80 to 0x207F and the others in 0x20 to 0x7E. All stay
            // below the surrogates, so each takes one unit in modes 1 and 2.
            uint32_t cp = rng() % 4 == 0 ? 0x80 + rng() % 0x2000 : 0x20 + rng() % 0x5f;
            uint8_t b[4];
            text += Bytes(reinterpret_cast<char *>(b), bt_put_value(b, 4, cp, 0));
        }
        for (uint32_t mode = 0; mode < 3; mode++) {
            // The text in the mode, then each encoder and its decoder.
            Bytes t;
            for (uint32_t i = 0; i < text.size();) {
                uint32_t cp;
                i += bt_get_value(U(text) + i, L(text) - i, &cp, 0);
                uint8_t b[4];
                t += Bytes(reinterpret_cast<char *>(b), bt_put_value(b, 4, cp, mode));
            }
            // A reference such as "&#x61;" turns one unit into 6, and base64 writes 4 units for 3
            // bytes, so 16 times the input leaves room for both.
            std::vector<uint8_t> enc(16 * t.size() + 16), dec(16 * t.size() + 16);
            for (uint32_t flags : {0u, 4u, 8u}) {
                uint32_t room = static_cast<uint32_t>(enc.size());
                ASSERT_EQ(bt_html_encode(U(t), L(t), enc.data(), &room, mode, flags), L(t));
                uint32_t droom = static_cast<uint32_t>(dec.size());
                bt_html_decode(enc.data(), room, dec.data(), &droom, mode, 1);
                EXPECT_EQ(Bytes(reinterpret_cast<char *>(dec.data()), droom), t)
                    << "html " << flags;
            }
            uint32_t room = static_cast<uint32_t>(enc.size());
            // Base64 carries bytes, so it is given text in mode 0 and only its symbols are written
            // in the mode. The result is therefore compared with text and not with t.
            ASSERT_EQ(bt_base64_encode(U(text), L(text), enc.data(), &room, mode), L(text));
            uint32_t droom = static_cast<uint32_t>(dec.size());
            bt_base64_decode(enc.data(), room, dec.data(), &droom, mode, 1);
            EXPECT_EQ(Bytes(reinterpret_cast<char *>(dec.data()), droom), text) << "base64";
            for (uint32_t classes : {0u, 32u}) {
                room = static_cast<uint32_t>(enc.size());
                ASSERT_EQ(bt_utf7_encode(U(t), L(t), enc.data(), &room, mode, classes), L(t));
                droom = static_cast<uint32_t>(dec.size());
                // The state starts as final with no run open, and must be set anew for each call
                // because the decoder changes it.
                uint32_t state = 1;
                bt_utf7_decode(enc.data(), room, dec.data(), &droom, mode, &state);
                EXPECT_EQ(Bytes(reinterpret_cast<char *>(dec.data()), droom), t) << "utf7";
            }
        }
    }
}

} // namespace
