// The command entry points through the real dispatcher: which module each
// request reaches, from which source, with which payload and mode, and how
// the reply becomes the result. In-process receivers stand in for the
// modules and the daemon core.
#include <string.h>

#include <atomic>
#include <thread>

#include "am_do_rq.h"
#include "cmdhandler_fixture.h"
#include "vesk_cmdhandler.h"

namespace {

// The module ids that get a receiver before each test. They cover every destination in the event
// table below, so a new row with another destination needs its id here.
constexpr uint32_t kIds[] = {0x100400, 0x119000, 0x232000, 0x319000,
                             0x332000, 0x47d000, 0x564000, 0x600400};

class EntryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(init_vesk_ctx(), nullptr);
        // The stop flag is shared by the whole process and a stop request leaves the gate shut, so
        // each test has to open it again.
        am_cmd_handler_stop.store(0);
        for (uint32_t id : kIds)
            R().Add(id);
    }
    // Events left on the core queue would otherwise carry over into the next test.
    void TearDown() override { DrainCore(); }
    static Receivers &R() { return Receivers::Get(); }
    static void DrainCore() {
        // The pop does not block and returns null once the queue is empty. Whoever takes an event
        // off the queue has to release it.
        while (gpointer ev = g_async_queue_try_pop(get_vesk_ctx()->core_queue))
            vesk_event_release(static_cast<vesk_event *>(ev));
    }
    struct Out {
        int result;
        std::string text;
    };
    // Sends one request through do_rq with the real entry points. The body is laid out as the
    // connection thread does it, with a NUL after the counted bytes and a null pointer when it is
    // empty. A binary reply is freed unseen, since these tests look at the result and the text.
    static Out Rq(int32_t code, const std::string &body = "", const char *vm = "vm1") {
        KvAmRqHdr hdr = {};
        hdr.code = code;
        strncpy(hdr.vm_id, vm, sizeof hdr.vm_id - 1);
        std::string buf = body + '\0';
        std::string text;
        char *bin = nullptr;
        int32_t binLen = 0;
        int rc = do_rq(&hdr, body.empty() ? nullptr : buf.data(), (uint32_t)body.size(), text, &bin,
                       &binLen);
        free(bin);
        return {rc, text};
    }
    // Every event sent, once the asynchronous ones have arrived.
    static std::vector<Received> Sent(size_t atLeast) {
        // Gives up after 400 waits of 5 ms, about 2 s, and returns whatever has come, so the
        // caller has to check the size.
        for (int i = 0; i < 400 && R().All().size() < atLeast; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return R().All();
    }
    LogCapture m_log;
};

// Builds the expected payload as the raw bytes of the request structure. It is zeroed first,
// because the comparison covers the bytes behind the id as well.
std::string ScanRequest(const char *vm, uint32_t profile, uint32_t kind) {
    vesk_scan_vm_request r = {};
    strncpy(r.vm_id, vm, sizeof r.vm_id - 1);
    r.profile_type = profile;
    r.scan_kind = kind;
    return std::string(reinterpret_cast<const char *>(&r), sizeof r);
}

std::string ScanCancel(const char *vm) {
    vesk_scan_vm_cancel r = {};
    strncpy(r.vm_id, vm, sizeof r.vm_id - 1);
    // The same kind that requests 3 and 4 start with in the table below.
    r.scan_kind = 2;
    return std::string(reinterpret_cast<const char *>(&r), sizeof r);
}

std::string U32(uint32_t v) {
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

// For payloads of a fixed size: the rest is filled with NULs. A text longer than size would be
// cut.
std::string Padded(const std::string &text, size_t size) {
    std::string s = text;
    s.resize(size, '\0');
    return s;
}

// The machine id as a payload includes its terminating NUL.
const std::string kVm1 = std::string("vm1") + '\0';

// One request and the event it must cause. A sync of 0 marks an event that is sent without waiting
// for a reply, so it may arrive after the request has returned.
struct EventCase {
    int32_t code;
    std::string body;
    uint32_t dst, type, src;
    std::string payload;
    uint32_t sync;
};

// Part of the command table, row by row; the stop request comes last in a
// test of its own, since it shuts the gate.
TEST_F(EntryTest, EachRequestSendsItsOneEvent) {
    // Two rows show a body being changed on its way: for code 37 the four bytes of "/p", NUL, "q"
    // are cut at the NUL and sent as "/p" with its terminator, and for code 49 the name "f"
    // becomes a path below the machine's quarantine folder, padded to 1024 bytes.
    const EventCase cases[] = {
        {3, "", 0x232000, 0x232001, 0x132000, ScanRequest("vm1", 3, 2), 1},
        {4, "", 0x232000, 0x232001, 0x132000, ScanRequest("vm1", 2, 2), 1},
        {15, "", 0x232000, 0x232001, 0x132000, ScanRequest("vm1", 4, 3), 1},
        {16, "", 0x232000, 0x232001, 0x132000, ScanRequest("vm1", 5, 3), 1},
        {6, "", 0x232000, 0x232002, 0x132000, ScanCancel("vm1"), 1},
        {7, "", 0x119000, 0x119009, 0x132000, kVm1, 1},
        {8, "", 0x100400, 0x100402, 0x100400, U32(0x47d000), 0},
        {9, "", 0x119000, 0x11900f, 0x100400, "", 1},
        {11, "", 0x119000, 0x11900a, 0x100400, kVm1, 1},
        {12, "", 0x232000, 0x0ffffc06, 0x100400, kVm1, 1},
        {13, "", 0x119000, 0x11900b, 0x100400, kVm1, 1},
        {14, "", 0x319000, 0x0ffffc03, 0x100400, kVm1, 1},
        {17, "q-1", 0x47d000, 0x47d009, 0x100400, std::string("q-1") + '\0', 1},
        {20, U32(1), 0x564000, 0x564002, 0x132000, U32(1), 1},
        {23, "", 0x119000, 0x119011, 0x132000, "", 1},
        {36, "/tmp/top", 0x47d000, 0x47d00e, 0x132000, std::string("/tmp/top") + '\0', 1},
        {37, std::string("/p\0q", 4), 0x332000, 0x33200a, 0x132000, std::string("/p") + '\0', 1},
        {38, "/var/d", 0x332000, 0x33200b, 0x132000, std::string("/var/d") + '\0', 1},
        {39, "", 0x600400, 0x600401, 0x100400, "", 1},
        {41, U32(0), 0x332000, 0x33200f, 0x132000, U32(0), 1},
        {49, "f", 0x47d000, 0x47d011, 0x100400, Padded("../guests/vm1/quarantined/f", 1024), 1},
    };
    for (const EventCase &c : cases) {
        SCOPED_TRACE(c.code);
        R().Clear();
        EXPECT_EQ(Rq(c.code, c.body).result, 0);
        // Waits for the first event, which matters for code 8, whose event is asynchronous.
        std::vector<Received> got = Sent(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].dst, c.dst);
        EXPECT_EQ(got[0].type, c.type);
        EXPECT_EQ(got[0].src, c.src);
        EXPECT_EQ(got[0].payload, c.payload);
        EXPECT_EQ(got[0].sync, c.sync);
    }
    // Nothing is sent for the appliance status, the configuration requests
    // whose document does not parse, the later rows and the unknown codes
    // (nor to these receivers by the rows relayed to modules they do not
    // stand in for; the SAP status reaches 0x564000: forward_test.cpp).
    R().Clear();
    for (int32_t code : {10, 1, 2, 5, 18, 19, 24, 25, 28, 29, 30, 31, 40, 45, 47, 0, 21, 50})
        Rq(code, "<x/>");
    // An asynchronous event could still be on its way, so an empty list right after the requests
    // would prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(R().All().empty());
}

// A module's integer reply is passed on unchanged as the result, be it 7, 404 or -2. Codes 20 and
// 41 return 0 even when the module replies 5.
TEST_F(EntryTest, IntRepliesBecomeTheResult) {
    struct Case {
        int32_t code;
        std::string body;
        uint32_t dst;
        bool answer;
        int32_t value;
        int result;
    } cases[] = {
        {4, "", 0x232000, true, 7, 7},
        {4, "", 0x232000, true, 0, 0},
        {4, "", 0x232000, false, 0, 0},
        {3, "", 0x232000, true, -2, -2},
        {6, "", 0x232000, true, 9, 9},
        {17, "q", 0x47d000, true, 404, 404},
        {49, "f", 0x47d000, true, -1, -1},
        {49, "f", 0x47d000, false, 0, 0},
        // The switches read no reply.
        {20, U32(1), 0x564000, true, 5, 0},
        {41, U32(1), 0x332000, true, 5, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        if (c.answer)
            R().Answer(c.dst, c.value);
        else
            R().Answer(c.dst, 0);
        EXPECT_EQ(Rq(c.code, c.body).result, c.result);
    }
    // Request 4 is the one logged as manual, and its reply of 7 is reported as a failure although
    // the number still reaches the caller.
    EXPECT_TRUE(m_log.Has("cmd_handler - start_am_scan(manual) failed: 7")) << m_log.All();
}

// Ids and names that are not one path component are refused before
// anything is sent, as are output paths that are not absolute and plain.
TEST_F(EntryTest, UnsafeNamesAndPathsSendNothing) {
    // One byte over the limit: the same name with 63 bytes is accepted at the end of this test.
    const std::string longName(64, 'n');
    struct Case {
        int32_t code;
        std::string body;
        const char *vm;
    } cases[] = {
        {17, "", "vm1"},     {17, ".", "vm1"},     {17, "..", "vm1"},
        {17, "a/b", "vm1"},  {17, "a\\b", "vm1"},  {17, longName, "vm1"},
        {17, "q", ""},       {17, "q", ".."},      {49, "", "vm1"},
        {49, "..", "vm1"},   {49, "../x", "vm1"},  {49, longName, "vm1"},
        {49, "f", "../etc"}, {49, "f", "a\\b"},    {49, "f", ""},
        {36, "", "vm1"},     {36, "relative", ""}, {37, "/a/../b", ""},
        {38, "/..", ""},     {36, "/x/..", ""},    {36, std::string(4200, '/'), ""},
    };
    // The machine id matters for codes 17 and 49, which are refused for a bad id even with a good
    // name. The path requests 36 to 38 are tried mostly with an empty id, so there the path
    // decides. The 4200 slashes are absolute and hold no "..", and are refused as well.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " [" + c.body.substr(0, 20) + "] vm=" + c.vm);
        R().Clear();
        EXPECT_EQ(Rq(c.code, c.body, c.vm).result, -1);
        // These codes send synchronously, so an event would already be recorded when the request
        // returns and no wait is needed.
        EXPECT_TRUE(R().All().empty());
    }
    // A name of 63 bytes and a path with dots that are no ".." still go.
    R().Clear();
    EXPECT_EQ(Rq(49, std::string(63, 'n')).result, 0);
    EXPECT_EQ(Rq(36, "/tmp/a..b/.x").result, 0);
    EXPECT_EQ(R().All().size(), 2u);
}

// Builds the expected document as text, so the order of the attributes and their spelling are
// checked along with the values.
std::string StatusXml(const char *scanning, int status, int type, int im, int imType, int rc,
                      const char *sap, int offline, const char *fallback) {
    char buf[512];
    snprintf(buf, sizeof buf,
             "<AmStatus scanning=\"%s\" scanStatus=\"%d\" scanType=\"%d\" imScanStatus=\"%d\" "
             "imScanType=\"%d\" rcScanStatus=\"%d\" sapAdapterOutOfDate=\"%s\" "
             "driverOfflineReason=\"%d\" driverFallback=\"%s\"/>",
             scanning, status, type, im, imType, rc, sap, offline, fallback);
    return buf;
}

// Each case sets some words of the module's reply by index, and words left out keep their presets.
// Word 7 shows that values are translated and not copied: 11 gives driverOfflineReason 1, 2 gives
// 7 and 10 gives 15. In the third row the words 6 and 9 leave both scan states at 4, while a 0 in
// word 4 turns rcScanStatus from 5 to 0.
TEST_F(EntryTest, StatusWordsGoThroughTheirTables) {
    struct Case {
        std::map<int, uint32_t> words;
        std::string xml;
    } cases[] = {
        // Nobody answers: the presets.
        {{}, StatusXml("false", 4, 2, 4, 0, 5, "false", 0, "false")},
        {{{0, 2}, {1, 1}, {5, 1}}, StatusXml("true", 1, 1, 4, 0, 5, "false", 0, "false")},
        {{{1, 6}, {3, 9}, {4, 0}}, StatusXml("false", 4, 2, 4, 0, 0, "false", 0, "false")},
        {{{7, 11}}, StatusXml("false", 4, 2, 4, 0, 5, "false", 1, "false")},
        {{{7, 2}, {6, 1}, {8, 3}}, StatusXml("false", 4, 2, 4, 0, 5, "true", 7, "true")},
        {{{7, 10}}, StatusXml("false", 4, 2, 4, 0, 5, "false", 15, "false")},
        {{{0, 7}, {2, 5}}, StatusXml("false", 4, 0, 4, 1, 5, "false", 0, "false")},
    };
    for (const Case &c : cases) {
        R().Words(0x119000, c.words);
        Out o = Rq(7);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.text, c.xml);
    }
    EXPECT_TRUE(m_log.Has("am_scan_get_status('vm1') RCScan status was 5 converted 5"))
        << m_log.All();
}

// The first stop succeeds and sends its event asynchronously. After that the listed requests
// return -1 and send nothing, a second stop included, and so does code 10, which sends no event
// even while the gate is open.
TEST_F(EntryTest, StopClosesTheGateForEveryLaterRequest) {
    EXPECT_EQ(Rq(33).result, 0);
    std::vector<Received> got = Sent(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].dst, 0x100400u);
    EXPECT_EQ(got[0].type, 0x100401u);
    EXPECT_EQ(got[0].src, 0x132000u);
    EXPECT_EQ(got[0].sync, 0u);
    EXPECT_TRUE(m_log.Has("[kv_am/2] | [CmdHandler] Stop IPC channel, VESK is going to shutdown"))
        << m_log.All();
    R().Clear();
    for (int32_t code :
         {3, 4, 6, 7, 8, 9, 10, 12, 13, 14, 15, 16, 17, 20, 23, 33, 36, 37, 38, 39, 41, 49}) {
        SCOPED_TRACE(code);
        // Codes 20 and 41 get a full four-byte body, so that their -1 comes from the gate and not
        // from a body that is too short.
        EXPECT_EQ(Rq(code, code == 20 || code == 41 ? U32(1) : "/tmp/f").result, -1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(R().All().empty());
    // The expected text has to match the logged line letter for letter, including the spelling
    // "Ingore".
    EXPECT_TRUE(m_log.Has(
        "[kv_am/4] | cmd_handler - Ingore am_scan_enqueue_scheduled() since VESK is not at "
        "ready state"))
        << m_log.All();
    EXPECT_TRUE(m_log.Has("Ingore am_stop_process() since VESK is not at ready state"));
}

// Eight threads race to close the gate. Exactly one may see 0, which requires testing and setting
// the flag to be a single atomic step.
TEST_F(EntryTest, ConcurrentStopsSendOneStopEvent) {
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&ok] {
            if (Rq(33).result == 0)
                ok++;
        });
    for (std::thread &t : threads)
        t.join();
    // Sent(1) returns as soon as one event is there, so this pause gives a second stop event the
    // time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(Sent(1).size(), 1u);
}

} // namespace
