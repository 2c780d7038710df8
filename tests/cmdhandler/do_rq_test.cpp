// The request dispatcher's body and reply forms, each behind a fake entry
// point put on the real row of its code, so that every form is pinned
// before the entry points of later work land.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <wx/log.h>

#include <thread>

#include "am_do_rq.h"
#include "cmd_handler.h"
#include "test_support.h"

namespace {

// What the fake entry point saw, and what it answers.
struct Seen {
    bool called = false;
    std::string vm;
    bool hasVm = false;
    std::string text;
    bool hasText = false;
    std::string utf8;
    std::string raw;
    // Kept beside raw because an empty string there would look the same for a null body and for a
    // body of length 0.
    const char *rawPtr = nullptr;
    int32_t value = 0;
    bool hasObject = false;
};
Seen g_seen;
int g_result = 0;
std::string g_reply;
// Builds the binary reply inside Fake, so that each run hands the dispatcher a fresh heap buffer
// that can be freed. While it is null, Fake leaves the record and its length as the dispatcher set
// them.
char *(*g_record)() = nullptr;
int32_t g_recordLen = 0;

// The wx log switch as seen from inside the entry point. It starts true, so a test that expects
// false cannot pass before Fake has run. RunFake does not reset it, unlike g_seen.
bool g_wxLogOn = true;

// Copies what the dispatcher decoded into g_seen and fills both the text and the binary reply,
// whatever the row's form is. What then comes out of the dispatcher shows which of them the row
// passes on.
int Fake(RqCall &c) {
    g_seen.called = true;
    g_wxLogOn = wxLog::IsEnabled();
    g_seen.hasVm = c.vmId != nullptr;
    // A std::string must not be assigned from a null pointer, so the flag keeps the difference
    // between no machine and an empty id.
    if (c.vmId != nullptr)
        g_seen.vm = c.vmId;
    g_seen.hasText = c.text != nullptr;
    if (c.text != nullptr)
        g_seen.text = c.text;
    g_seen.utf8 = c.utf8;
    g_seen.rawPtr = c.raw;
    // The explicit length keeps NUL bytes inside the body.
    if (c.raw != nullptr)
        g_seen.raw.assign(c.raw, c.rawLen);
    g_seen.value = c.value;
    g_seen.hasObject = c.object != nullptr;
    c.reply = g_reply;
    if (g_record != nullptr) {
        c.record = g_record();
        c.recordLen = g_recordLen;
    }
    return g_result;
}

struct Outcome {
    int result;
    std::string text;
    std::string bin;
};

// Runs one request through a copy of the real row with just the entry point replaced, so the
// scope, the body form and the reply form under test are the ones in the table.
Outcome RunFake(int32_t code, const std::string &body, const char *vm = "vm-1") {
    const RqRow *real = do_rq_row(code);
    EXPECT_NE(real, nullptr) << code;
    RqRow row = *real;
    row.entry = Fake;
    KvAmRqHdr hdr = {};
    hdr.code = code;
    // The header was zeroed above, so stopping one byte short leaves the id NUL-terminated even
    // when it is cut.
    strncpy(hdr.vm_id, vm, sizeof hdr.vm_id - 1);
    // The connection thread's buffer: data_len + 1 bytes, NUL-terminated.
    std::string buf = body + '\0';
    std::string text;
    char *bin = nullptr;
    int32_t binLen = 0;
    g_seen = Seen();
    // The length leaves out the added NUL. An empty body goes in as a null pointer with length 0.
    int rc = do_rq_run(row, &hdr, body.empty() ? nullptr : buf.data(), (uint32_t)body.size(), text,
                       &bin, &binLen);
    // The binary reply is copied by its length, since it may hold NULs, before the buffer is
    // freed. The caller of the dispatcher owns that buffer.
    Outcome o{rc, text, bin != nullptr ? std::string(bin, (size_t)binLen) : std::string()};
    free(bin);
    return o;
}

// These globals outlive a test, so a case that skips this would inherit the previous result and
// replies. g_seen is not listed because RunFake clears it.
void Reset() {
    g_result = 0;
    g_reply.clear();
    g_record = nullptr;
    g_recordLen = 0;
}

// The value's four bytes in the machine's own byte order, as an int32 body carries them.
std::string Int32(int32_t v) {
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

// With no body or just three bytes the entry point is not called and the result is -1, yet the
// request is still logged: a null pointer prints as (nil), while "abc" prints an address. Eight
// bytes, -1 followed by "tail", are accepted and the first four give the value.
TEST(DoRqBody, Int32BodiesNeedFourBytes) {
    LogCapture log;
    struct Case {
        int32_t code;
        std::string body;
        int result;
        bool called;
        int32_t value;
        const char *line;
    } cases[] = {
        {20, "", -1, false, 0,
         "[kv_am/3] | [AMCMDIPC] do_rq(SAPSCAN_ABILITY) -- set enable to (valid:(nil)), "
         "(enable:0)"},
        {20, "abc", -1, false, 0, "do_rq(SAPSCAN_ABILITY) -- set enable to (valid:0x"},
        {20, Int32(0x01020304), 0, true, 0x01020304, "(enable:16909060)"},
        {41, "", -1, false, 0,
         "[kv_am/3] | [AMCMDIPC] do_rq(SELF_PROTECTION) -- set enable to (valid:(nil)), "
         "(enable:0)"},
        {41, Int32(-1) + "tail", 0, true, -1, "do_rq(SELF_PROTECTION) -- set enable to"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        Reset();
        Outcome o = RunFake(c.code, c.body);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(g_seen.called, c.called);
        EXPECT_EQ(g_seen.value, c.value);
        EXPECT_FALSE(g_seen.hasVm); // global rows take no machine
        EXPECT_TRUE(log.Has(c.line)) << log.All();
    }
}

// The three bytes a, NUL, b arrive as "a". An empty body still gives a non-null, empty text, so
// these entry points need no null check for it.
TEST(DoRqBody, TextCopiesStopAtTheFirstNul) {
    struct Case {
        int32_t code;
        std::string body;
        std::string text;
    } cases[] = {
        {49, std::string("a\0b", 3), "a"},
        {17, "q-17", "q-17"},
        {17, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        Reset();
        EXPECT_EQ(RunFake(c.code, c.body).result, 0);
        EXPECT_TRUE(g_seen.hasText);
        EXPECT_EQ(g_seen.text, c.text);
        EXPECT_EQ(g_seen.vm, "vm-1");
    }
}

TEST(DoRqBody, RawAndUtf8BodiesPassUnchanged) {
    // The length 6 is spelled out because the literal begins with a NUL and would otherwise become
    // an empty string.
    const std::string bytes("\x00\xff/p\x00q", 6);
    for (int32_t code : {19, 24, 36, 44}) {
        SCOPED_TRACE(code);
        Reset();
        EXPECT_EQ(RunFake(code, bytes).result, 0);
        EXPECT_EQ(g_seen.raw, bytes);
    }
    Reset();
    EXPECT_EQ(RunFake(36, "").result, 0);
    EXPECT_EQ(g_seen.rawPtr, nullptr); // no body, no pointer
    Reset();
    EXPECT_EQ(RunFake(5, "{\"files\":[]}").result, 0);
    EXPECT_EQ(g_seen.utf8, "{\"files\":[]}");
}

// The header carries "guest-9" in both loops, so the difference in what reaches the entry point
// comes from the row's scope alone.
TEST(DoRqBody, ScopeDecidesWhetherTheMachineIsPassed) {
    for (int32_t code : {3, 4, 6, 7, 11, 12, 13, 14, 15, 16, 24, 45, 47}) {
        Reset();
        RunFake(code, "", "guest-9");
        EXPECT_TRUE(g_seen.hasVm) << code;
        EXPECT_EQ(g_seen.vm, "guest-9") << code;
    }
    for (int32_t code : {8, 9, 10, 23, 31, 33, 36, 39, 48}) {
        Reset();
        RunFake(code, "", "guest-9");
        EXPECT_FALSE(g_seen.hasVm) << code;
    }
}

// An empty body, a truncated tag, a well-formed document with another root and plain text are all
// turned away before the entry point. The well-formed request 1 at the end shows that the object
// does arrive when parsing succeeds.
TEST(DoRqBody, XmlThatDoesNotParseCallsNothing) {
    for (const char *body : {"", "<AmSecurityConfig", "<Other/>", "not xml"}) {
        SCOPED_TRACE(body);
        Reset();
        EXPECT_EQ(RunFake(2, body).result, -1);
        EXPECT_FALSE(g_seen.called);
    }
    Reset();
    EXPECT_EQ(RunFake(1, "<AmGlobalConfig/>").result, 0);
    EXPECT_TRUE(g_seen.called);
    EXPECT_TRUE(g_seen.hasObject);
}

// Three heap bytes, a, b and the NUL, which free() can release.
char *Ab() {
    return strdup("ab");
}
// Stores the length 60 at three offsets so that one buffer serves codes 28, 30 and 45. The
// allocation is 64 bytes, so a reply of 60 must have taken its length from the record.
char *Record60() {
    char *r = static_cast<char *>(calloc(1, 64));
    uint32_t len = 60;
    memcpy(r + 56, &len, 4);
    memcpy(r + 8, &len, 4);
    memcpy(r + 52, &len, 4);
    return r;
}

// Codes 25 and 47 measure a string and add its NUL, so "ab" gives 3 although recordLen is 0. Codes
// 28, 30 and 45 read the 60 stored in the record. Code 29 trusts recordLen: 2 gives two bytes, and
// 0 gives none although the record is there.
TEST(DoRqReply, BinaryRepliesTakeTheirLengthFromTheirForm) {
    struct Case {
        int32_t code;
        char *(*record)();
        int32_t recordLen;
        size_t binLen;
    } cases[] = {
        {25, Ab, 0, 3},        {47, Ab, 0, 3}, {28, Record60, 0, 60}, {30, Record60, 0, 60},
        {45, Record60, 0, 60}, {29, Ab, 2, 2}, {29, Ab, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        Reset();
        g_record = c.record;
        g_recordLen = c.recordLen;
        Outcome o = RunFake(c.code, "x");
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.bin.size(), c.binLen);
        EXPECT_TRUE(o.text.empty());
    }
    Reset();
    g_record = Ab;
    EXPECT_EQ(RunFake(25, "x").bin, std::string("ab\0", 3));
    // Handed over even with a failing result; the connection thread drops it.
    g_result = -5;
    EXPECT_EQ(RunFake(25, "x").bin, std::string("ab\0", 3));
}

// Codes 5 and 18 hand the text over with a non-zero result too, whereas code 48 drops it when the
// result is -1.
TEST(DoRqReply, TextRepliesFollowTheirRow) {
    struct Case {
        int32_t code;
        int result;
        std::string text;
    } cases[] = {
        {5, -1, "report"}, // text always: the server sends it only after 0
        {5, 0, "report"},  {18, 3, "report"}, {31, 0, "report"}, {48, -1, ""}, {48, 0, "report"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        Reset();
        g_result = c.result;
        g_reply = "report";
        Outcome o = RunFake(c.code, "x");
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.text, c.text);
    }
}

// Fake leaves the reply object untouched, so success yields just the empty root element. With -1
// the text stays empty for code 10 and for code 7.
TEST(DoRqReply, XmlIsWrittenOnlyOnSuccess) {
    Reset();
    EXPECT_EQ(RunFake(10, "").text, "<KvvaStatus/>");
    g_result = -1;
    EXPECT_EQ(RunFake(10, "").text, "");
    EXPECT_EQ(RunFake(7, "").text, "");
}

// With no slots to hand the binary reply to, the dispatcher still owns the buffer Ab allocated and
// has to free it itself. The result remains that of the entry point.
TEST(DoRqReply, MissingSlotsFreeTheReply) {
    const RqRow *real = do_rq_row(25);
    ASSERT_NE(real, nullptr);
    RqRow row = *real;
    row.entry = Fake;
    Reset();
    g_record = Ab;
    KvAmRqHdr hdr = {};
    hdr.code = 25;
    std::string text;
    EXPECT_EQ(do_rq_run(row, &hdr, "x", 1, text, nullptr, nullptr), 0); // no leak under ASan
}

// The agent core logs through wx: silent for the request, on again after
// it, on every exit, in the main thread and in a connection thread.
TEST(DoRq, WxLoggingIsOffForTheRequestOnly) {
    for (int result : {0, -1}) {
        Reset();
        g_result = result;
        ASSERT_TRUE(wxLog::IsEnabled());
        RunFake(10, "");
        EXPECT_FALSE(g_wxLogOn);
        EXPECT_TRUE(wxLog::IsEnabled());
        // Parsing fails before Fake is reached, so g_wxLogOn still holds the earlier value and
        // just the state after the return is checked.
        RunFake(2, "not xml"); // an early exit
        EXPECT_TRUE(wxLog::IsEnabled());
        // wx keeps the log switch of other threads apart from the main thread's, so switching off
        // and restoring are checked in both.
        std::thread t([] {
            RunFake(10, "");
            EXPECT_FALSE(g_wxLogOn);
            EXPECT_TRUE(wxLog::IsEnabled());
        });
        t.join();
        EXPECT_TRUE(wxLog::IsEnabled());
    }
}

TEST(DoRq, EveryCodeHasItsRowAndNoOtherCodeHasOne) {
    LogCapture log;
    // The range runs past both ends of the table, and 21 is the one gap inside 1 to 49.
    for (int32_t code = -1; code <= 51; ++code) {
        bool listed = code >= 1 && code <= 49 && code != 21;
        EXPECT_EQ(do_rq_row(code) != nullptr, listed) << code;
    }
    for (int32_t code : {0, 21, 50, 1000}) {
        KvAmRqHdr hdr = {};
        hdr.code = code;
        std::string text;
        char *bin = nullptr;
        int32_t binLen = 0;
        EXPECT_EQ(do_rq(&hdr, nullptr, 0, text, &bin, &binLen), -1);
        // The trailing bar in the expected line pins the end of the number, so a longer code with
        // the same first digits would not match.
        EXPECT_TRUE(
            log.Has("[kv_am/3] | [AMCMDIPC] unexpected type code " + std::to_string(code) + " |"))
            << log.All();
    }
}

// Every listed row has its entry point now: none answers -1 unseen.
TEST(DoRq, NoRowIsLeftPending) {
    for (int32_t code = 1; code <= kHighestRequestCode; ++code) {
        const RqRow *row = do_rq_row(code);
        if (row == nullptr)
            continue; // an unlisted code
        EXPECT_NE(row->entry, &do_rq_pending) << code;
    }
}

} // namespace
