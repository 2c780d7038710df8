// The relayed commands through the real dispatch: what each module receives
// (id, source, payload, copy or lent), and how its reply becomes the result,
// the text or the binary reply.
#include <stdint.h>

#include <string>

#include "am_forward.h"
#include "forward_fixture.h"

namespace {

std::string U32(uint32_t v) {
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

PeerReply ReplyInt(int32_t v) {
    return ReplyBytes(U32((uint32_t)v));
}

// A record of `size` bytes (0xa5) with the u32 `len` at `at`.
std::string Record(size_t size, uint32_t at, uint32_t len) {
    std::string r(size, '\xa5');
    if (at + 4 <= size)
        memcpy(&r[at], &len, 4);
    return r;
}

struct Route {
    int32_t code;
    uint32_t dst, type, src;
};
// clang-format off
constexpr Route kRoutes[] = {
    {34, 0x596000, 0x596001, 0x132000}, {42, 0x596000, 0x596002, 0x132000},
    {43, 0x596000, 0x596003, 0x132000}, {44, 0x596000, 0x596004, 0x132000},
    {45, 0x596000, 0x596005, 0x132000}, {46, 0x596000, 0x596006, 0x132000},
    {47, 0x596000, 0x596007, 0x132000}, {26, 0x525800, 0x525802, 0x132000},
    {27, 0x525800, 0x525803, 0x132000}, {28, 0x525800, 0x525804, 0x132000},
    {25, 0x525800, 0x525805, 0x132000}, {29, 0x525800, 0x525806, 0x132000},
    {30, 0x525800, 0x525807, 0x132000}, {31, 0x57d000, 0x57d001, 0x132000},
    {32, 0x57d000, 0x57d002, 0x132000}, {35, 0x57d000, 0x57d004, 0x132000},
    {40, 0x57d000, 0x57d005, 0x132000}, {48, 0x564000, 0x564004, 0x132000},
    {18, 0x54b000, 0x54b001, 0x100400},
};
// clang-format on

TEST_F(ForwardTest, EachCodeReachesItsModuleSynchronously) {
    for (const Route &r : kRoutes) {
        SCOPED_TRACE(r.code);
        P().Clear();
        Dispatch(r.code, "body");
        auto seen = P().All();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].dst, r.dst);
        EXPECT_EQ(seen[0].type, r.type);
        EXPECT_EQ(seen[0].src, r.src);
        EXPECT_EQ(seen[0].sync, 1u);
    }
    // The inventory build needs its whole record.
    P().Clear();
    Dispatch(24, std::string(kInventoryRequestSize, 'i'));
    auto seen = P().All();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].dst, 0x525800u);
    EXPECT_EQ(seen[0].type, 0x525801u);
}

TEST_F(ForwardTest, RefusedGateSendsNothing) {
    am_cmd_handler_stop.store(1);
    for (const Route &r : kRoutes) {
        SCOPED_TRACE(r.code);
        Answer a = Dispatch(r.code, "body");
        EXPECT_EQ(a.result, -1);
        EXPECT_TRUE(a.text.empty());
        EXPECT_FALSE(a.hasBin);
    }
    EXPECT_EQ(Dispatch(24, std::string(kInventoryRequestSize, 'i')).result, -1);
    EXPECT_TRUE(P().All().empty());
}

// Without a body: the copies still send, with no payload and the given
// length; some refuse; the baseline commands never look at the body.
TEST_F(ForwardTest, EmptyAndIgnoredBodies) {
    struct Case {
        int32_t code;
        std::string body;
        bool sent;
        int result;
    } cases[] = {
        {44, "", true, 7},
        {46, "", true, 7},
        {26, "", true, 7},
        {27, "", true, 7},
        {35, "", true, 0},
        {34, "", false, -1},
        {40, "", false, -1},
        {42, "ignored", true, 7},
        {43, "ignored", true, 7},
        {24, "", false, -1},
        {24, std::string(1539, 'i'), false, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        P().Clear();
        P().Reply(ReplyInt(7));
        Answer a = Dispatch(c.code, c.body);
        EXPECT_EQ(a.result, c.result);
        auto seen = P().All();
        ASSERT_EQ(seen.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(seen[0].ptr, nullptr);
            EXPECT_EQ(seen[0].size, 0u);
        }
    }
    EXPECT_EQ(Dispatch(40, "").result, -1);
    EXPECT_TRUE(m_log.Has("Empty request")) << m_log.All();
}

// Copies are the event's own buffers; lent bodies are the server's buffer
// itself, taken back before the event goes (AddressSanitizer reports a
// lent body that the event frees).
TEST_F(ForwardTest, CopiesAndLentBodies) {
    struct Case {
        int32_t code;
        bool lent;
        uint64_t size; // payload size sent for the 5-byte body
    } cases[] = {
        {34, false, 5}, {44, false, 5}, {46, false, 5}, {26, false, 5}, {27, false, 5},
        {25, false, 5}, {35, false, 5}, {31, false, 0}, {32, false, 0}, {45, true, 5},
        {47, true, 5},  {28, true, 5},  {30, true, 5},  {40, true, 0},
    };
    const std::string body("ab\0cd", 5);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        P().Clear();
        P().Reply(ReplyInt(0));
        // The sensor queries carry no size: their copy ends with a NUL.
        const std::string sent = c.size == 0 ? std::string("ab") : body;
        Answer a = Dispatch(c.code, body);
        auto seen = P().All();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].ptr == a.body, c.lent);
        EXPECT_EQ(seen[0].noDestructor, c.lent);
        EXPECT_EQ(seen[0].size, c.size);
        EXPECT_EQ(seen[0].bytes, sent);
    }
}

TEST_F(ForwardTest, InventoryRequestIsTheFixedRecord) {
    std::string body(kInventoryRequestSize + 10, 'x');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = (char)(i * 7);
    P().Reply(ReplyInt(3));
    Answer a = Dispatch(24, body);
    EXPECT_EQ(a.result, 3);
    auto seen = P().All();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].size, kInventoryRequestSize);
    EXPECT_EQ(seen[0].bytes, body.substr(0, kInventoryRequestSize));
}

TEST_F(ForwardTest, FirstIntOfTheReply) {
    struct Case {
        PeerReply reply;
        int result;
    } cases[] = {
        {ReplyInt(5), 5},
        {ReplyInt(-3), -3},
        {nullptr, -1},          // no reply
        {ReplyBytes("ab"), -1}, // shorter than an int
        {ReplyBytes(std::string("\x09\0\0\0zz", 6)), 9},
    };
    for (int32_t code : {34, 42, 43, 44, 46, 26, 27}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(code);
            P().Clear();
            P().Reply(c.reply);
            EXPECT_EQ(Dispatch(code, "body").result, c.result);
        }
    }
    // The xdr configuration does not read its reply.
    P().Reply(ReplyInt(5));
    EXPECT_EQ(Dispatch(35, "body").result, 0);
}

// Records are taken over and sent with the length found inside them, never
// more than the module gave; a reply too short for the length field, or of
// size 0, is not taken.
TEST_F(ForwardTest, TakenOverRecords) {
    struct Case {
        int32_t code;
        uint32_t at;
    } codes[] = {{45, 52}, {28, 56}, {30, 8}};
    struct Reply {
        size_t size;    // bytes the module allocated and reported
        uint32_t field; // its length field
        bool taken;
        size_t sent;
    } replies[] = {
        {64, 60, true, 60},  // the length from inside the record
        {64, 100, true, 64}, // a length past the reply is clamped
        {0, 0, false, 0},    // size 0: not taken
    };
    for (const Case &c : codes) {
        for (const Reply &r : replies) {
            SCOPED_TRACE(testing::Message() << c.code << " size " << r.size);
            P().Clear();
            std::string rec = Record(r.size, c.at, r.field);
            P().Reply(ReplyBytes(rec, r.size));
            Answer a = Dispatch(c.code, "q");
            EXPECT_EQ(a.result, 0);
            EXPECT_EQ(a.hasBin, r.taken);
            EXPECT_EQ(a.bin, rec.substr(0, r.sent));
        }
        // A reply that ends before the length field is not taken.
        P().Clear();
        P().Reply(ReplyBytes(std::string(c.at + 3, 'r')));
        Answer a = Dispatch(c.code, "q");
        EXPECT_EQ(a.result, 0);
        EXPECT_FALSE(a.hasBin);
    }
}

// The taken reply is the module's own buffer, cleared from the event: the
// dispatch frees it once (AddressSanitizer catches a second free).
TEST_F(ForwardTest, TakenReplyIsTheModulesBuffer) {
    void *placed = nullptr;
    P().Reply([&placed](vesk_event *, void **result, uint64_t *size) {
        char *r = static_cast<char *>(calloc(1, 64));
        uint32_t len = 60;
        memcpy(r + 52, &len, 4);
        placed = r;
        *result = r;
        *size = 64;
    });
    Answer a = Dispatch(45, "q");
    EXPECT_EQ(a.binPtr, placed);
    EXPECT_EQ(a.bin.size(), 60u);
}

TEST_F(ForwardTest, TextReplies) {
    struct Case {
        int32_t code;
        std::string reply;
        uint64_t size;
        std::string bin; // with the NUL that the reply sends
    } cases[] = {
        {47, std::string("base\0", 5), 5, std::string("base\0", 5)},
        // No NUL inside the reply: a terminated copy of it.
        {47, "baseline", 8, std::string("baseline\0", 9)},
        // The inventory text: copied up to its NUL, bounded by the size.
        {25, std::string("inv\0tail", 8), 8, std::string("inv\0", 4)},
        {25, "inventory", 3, std::string("inv\0", 4)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        P().Clear();
        P().Reply(ReplyBytes(c.reply, c.size));
        Answer a = Dispatch(c.code, "q");
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.bin, c.bin);
    }
    for (int32_t code : {47, 25}) {
        P().Clear();
        Answer a = Dispatch(code, "q");
        EXPECT_EQ(a.result, 0);
        EXPECT_FALSE(a.hasBin);
    }
}

TEST_F(ForwardTest, MetricsReplyIsCopied) {
    P().Reply(ReplyBytes(std::string("m\0e\0t", 5)));
    Answer a = Dispatch(29, "");
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.bin, std::string("m\0e\0t", 5));
    P().Clear();
    a = Dispatch(29, "");
    EXPECT_EQ(a.result, 0);
    EXPECT_FALSE(a.hasBin);
}

std::string Counters(std::initializer_list<uint64_t> values) {
    std::string s;
    for (uint64_t v : values)
        s.append(reinterpret_cast<const char *>(&v), sizeof v);
    return s;
}

TEST_F(ForwardTest, SapStatusJson) {
    struct Case {
        PeerReply reply;
        int result;
        std::string text;
    } cases[] = {
        {ReplyBytes(Counters({1, 2, 3, 4, 5, 6})), 0,
         R"({"session":1,"sessionRejected":2,"sessionTotal":3,"sessionLastTime":4,)"
         R"("scanTotal":5,"scanLastTime":6})"},
        // Unsigned 64-bit, exactly: a double would round these.
        {ReplyBytes(Counters({UINT64_MAX, (1ull << 53) + 1, 0, 1700000000123456789ull, 7, 8})), 0,
         R"({"session":18446744073709551615,"sessionRejected":9007199254740993,)"
         R"("sessionTotal":0,"sessionLastTime":1700000000123456789,"scanTotal":7,)"
         R"("scanLastTime":8})"},
        {nullptr, -1, ""},
        {ReplyBytes(Counters({1, 2, 3, 4, 5})), -1, ""},
    };
    for (const Case &c : cases) {
        P().Clear();
        P().Reply(c.reply);
        Answer a = Dispatch(48, "");
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.text, c.text);
    }
}

TEST_F(ForwardTest, SensorTextReplies) {
    struct Case {
        std::string reply;
        uint64_t size;
        std::string text;
    } cases[] = {
        {"indicator", 9, "indicator"},
        {"h\xc3\xa9llo", 6, "h\xc3\xa9llo"},
        {"\xff\xfe", 2, ""},     // invalid UTF-8
        {"\xc3", 1, ""},         // cut in a sequence
        {"\xed\xa0\x80", 3, ""}, // a surrogate
        {"up to NUL", SIZE_MAX, "up to NUL"},
        {"part", 2, "pa"},
    };
    for (int32_t code : {31, 32, 40}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << code << " " << c.text);
            P().Clear();
            P().Reply(ReplyBytes(c.reply, c.size));
            Answer a = Dispatch(code, "query");
            EXPECT_EQ(a.result, 0);
            EXPECT_EQ(a.text, c.text);
        }
        P().Clear();
        Answer a = Dispatch(code, "query");
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.text, "");
    }
}

TEST_F(ForwardTest, RecommendationRequestAndReply) {
    const int32_t saved = timeoutEpsecScanRequest.load();
    timeoutEpsecScanRequest.store(777);
    P().Reply(ReplyBytes("recommended"));
    Answer a = Dispatch(18, "{\"scan\":1}", "vm-rec");
    timeoutEpsecScanRequest.store(saved);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.text, "recommended");
    auto seen = P().All();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].size, 64u);
    EXPECT_EQ(seen[0].bytes.substr(0, 7), std::string("vm-rec\0", 7));
    EXPECT_EQ(seen[0].bytes.substr(48, 4), U32(777));
    EXPECT_EQ(seen[0].lentText, "{\"scan\":1}");
    // No answer is still a success; so is an invalid text (it gives "").
    for (const PeerReply &r : {PeerReply(nullptr), ReplyBytes("\xff")}) {
        P().Clear();
        P().Reply(r);
        a = Dispatch(18, "x");
        EXPECT_EQ(a.result, 0);
        EXPECT_EQ(a.text, "");
    }
}

// When the event or its request cannot be allocated nothing is asked of the
// module, which is not a success.
TEST_F(ForwardTest, RecommendationAllocationFailureAnswersMinusOne) {
    for (int okAllocs : {0, 1}) {
        SCOPED_TRACE(okAllocs);
        P().Clear();
        am_forward_fail_alloc_after(okAllocs);
        Answer a = Dispatch(18, "x");
        am_forward_fail_alloc_after(-1);
        EXPECT_EQ(a.result, -1);
        EXPECT_TRUE(P().All().empty());
    }
}

TEST_F(ForwardTest, AllocationFailuresOfTheOtherCommands) {
    struct Case {
        int32_t code;
        int okAllocs;
        int result;
        bool sent;
    } cases[] = {
        {34, 0, -12, false}, {44, 0, -1, false}, {31, 0, -1, false}, {31, 1, -1, false},
        {40, 0, -1, false},  {45, 0, -1, false}, {48, 0, -1, false}, {29, 0, -1, false},
        {35, 0, -1, false},  {25, 0, -1, false}, {25, 1, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << " after " << c.okAllocs);
        P().Clear();
        P().Reply(ReplyBytes("reply-text"));
        am_forward_fail_alloc_after(c.okAllocs);
        Answer a = Dispatch(c.code, "body");
        am_forward_fail_alloc_after(-1);
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(P().All().size(), c.sent ? 1u : 0u);
    }
    // The inventory copy fails after the send: the reply is dropped.
    P().Clear();
    P().Reply(ReplyBytes("reply-text"));
    am_forward_fail_alloc_after(2);
    Answer a = Dispatch(25, "body");
    am_forward_fail_alloc_after(-1);
    EXPECT_EQ(a.result, -1);
    EXPECT_FALSE(a.hasBin);
}

TEST(ReplyText, Rule) {
    EXPECT_EQ(reply_text_to_string(nullptr, 4), "");
    EXPECT_EQ(reply_text_to_string("abc", std::string::npos), "abc");
    EXPECT_EQ(reply_text_to_string("abc", 0), "");
    // U+0000 is valid UTF-8: the bytes are taken as they are.
    EXPECT_EQ(reply_text_to_string("a\0b", 3), std::string("a\0b", 3));
    EXPECT_EQ(reply_text_to_string("a\0\xff", 3), "");
    EXPECT_EQ(reply_text_to_string("\xf4\x90\x80\x80", 4), ""); // above U+10FFFF
    EXPECT_EQ(reply_text_to_string("\xc0\xaf", 2), "");         // overlong
}

} // namespace
