// Agent alert texts through the module's event switch to the agent stand-in,
// and the notification store of request 19 and the get-notifications event.
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <set>
#include <thread>

#include "am_agent_alerts.h"
#include "am_config_convert.h"
#include "am_do_rq.h"
#include "evt_agent_fixture.h"
#include "vesk_cmdhandler.h"
#include "vesk_ids.h"
#include "vesk_ondemand.h"

namespace {

// Flag word expected on notices that name no machine. Frames with this flag carry an empty vm,
// while machine notices carry flags 0.
constexpr uint32_t kGlobal = 0x80000000u;

// Null stays null, so a builder can leave a text out of its record. Otherwise the copy is on the
// heap, for the record's free function to release.
char *Dup(const char *s) {
    return s != nullptr ? strdup(s) : nullptr;
}

// The event takes over data together with its destructor, which runs when the last reference is
// released. Pass a null destructor only with null data, or the payload leaks.
vesk_event *NewEvent(uint32_t type, void *data, uint64_t size, vesk_free_func destructor) {
    vesk_event *ev = vesk_event_alloc(0);
    ev->dst_id = VESK_MODULE_CMD_HANDLER;
    ev->src_id = VESK_MODULE_SCANENGINE;
    ev->type = type;
    ev->data = data;
    ev->data_size = size;
    ev->data_free = destructor;
    return ev;
}

// As the framework delivers it: the switch answers 0 whatever the handler
// did; the sender then drops its reference.
void Deliver(vesk_event *ev) {
    EXPECT_EQ(cmd_handler_module_receive_event(nullptr, ev, nullptr, nullptr), 0);
    vesk_event_release(ev);
}

// Builds a quarantine notice whose counters a, b and c appear in that order in the alert text. The
// size argument changes only what the event claims. The allocation is always a full record, so a
// test can announce 79 bytes without the memory being short.
vesk_event *QtnEvent(const char *vm, int32_t flag, uint64_t a, uint64_t b, uint64_t c,
                     uint64_t size = sizeof(vesk_qtn_full_t)) {
    auto *q = static_cast<vesk_qtn_full_t *>(calloc(1, sizeof(vesk_qtn_full_t)));
    snprintf(q->vm_uuid, sizeof q->vm_uuid, "%s", vm);
    q->flag = flag;
    q->used_kb = a;
    q->limit_mb = b;
    q->file_size = c;
    return NewEvent(VESK_EVENT_CMDHANDLER_SCAN_QUARANTINE_FULL, q, size, free);
}

// The record owns a second allocation, its text, so the destructor must be the record's own
// function. A plain free would leak the text.
vesk_event *HcEvent(int32_t state, const char *text) {
    auto *hc = static_cast<vesk_event_hc_cat_common *>(calloc(1, sizeof(vesk_event_hc_cat_common)));
    hc->state = state;
    hc->text = Dup(text);
    return NewEvent(VESK_EVENT_CMDHANDLER_HC_CAT_COMMON, hc, sizeof *hc,
                    [](void *p) { vesk_event_free_hc_cat_common((vesk_event_hc_cat_common *)p); });
}

// A null destructor selects the record's own free function. A test that passes its own must still
// release the two texts and the record inside it.
vesk_event *TesselEvent(int32_t state, const char *server, const char *reason,
                        vesk_free_func destructor = nullptr) {
    auto *tc = static_cast<vesk_event_tessel_connection *>(
        calloc(1, sizeof(vesk_event_tessel_connection)));
    tc->state = state;
    tc->server = Dup(server);
    tc->reason = Dup(reason);
    if (destructor == nullptr)
        destructor = [](void *p) {
            vesk_event_free_tessel_connection((vesk_event_tessel_connection *)p);
        };
    return NewEvent(VESK_EVENT_CMDHANDLER_TESSEL_CONNECTION, tc, sizeof *tc, destructor);
}

class Alerts : public EvtAgent {};

TEST_F(Alerts, EachNoticeGivesItsFrame) {
    StartAgent({});
    // Each row holds a function that builds its event, not the event itself. The event is created
    // when its turn comes and Deliver releases it, so the table owns nothing.
    const struct {
        const char *what;
        vesk_event *(*make)();
        const char *vm;
        uint32_t flags;
        std::string body;
    } rows[] = {
        {"appliance limit", [] { return QtnEvent("vm-q", 0, 10, 20, 30); }, "vm-q", 0,
         "9011|10|20|30|appliance quarantine limit"},
        {"machine limit", [] { return QtnEvent("vm-q", 7, 10, 20, 30); }, "vm-q", 0,
         "9010|10|20|30|vm quarantine limit"},
        {"counters past 2^32",
         [] { return QtnEvent("vm-big", -1, 4294967296ull, 5000000000ull, UINT64_MAX); }, "vm-big",
         0, "9010|4294967296|5000000000|18446744073709551615|vm quarantine limit"},
        // A sender that leaves the size at 0 is still read.
        {"size left at 0", [] { return QtnEvent("vm-0", 0, 1, 2, 3, 0); }, "vm-0", 0,
         "9011|1|2|3|appliance quarantine limit"},
        {"health ok", [] { return HcEvent(1, "x"); }, "", kGlobal, "9303|x"},
        {"health state 0", [] { return HcEvent(0, "x"); }, "", kGlobal, "9302|x"},
        {"health state 2", [] { return HcEvent(2, "x"); }, "", kGlobal, "9302|x"},
        {"health without text", [] { return HcEvent(1, nullptr); }, "", kGlobal, "9303|"},
        {"cloud connected", [] { return TesselEvent(1, "s", nullptr); }, "", kGlobal,
         "9013|s|LumaScan Server Connected"},
        {"cloud lost", [] { return TesselEvent(0, "s", "e"); }, "", kGlobal,
         "9012|s|Error message is e ."},
        {"cloud lost, no texts", [] { return TesselEvent(3, nullptr, nullptr); }, "", kGlobal,
         "9012||Error message is  ."},
        {"cloud connected, no server", [] { return TesselEvent(1, nullptr, "e"); }, "", kGlobal,
         "9013||LumaScan Server Connected"},
    };
    // Everything is sent before the first wait. Row i can then be compared with frame i, because
    // the frames arrive in the order sent.
    for (const auto &row : rows)
        Deliver(row.make());
    const size_t n = sizeof rows / sizeof rows[0];
    std::vector<RecordedFrame> f = WaitFrames(n);
    // Must stop the test on a mismatch, since the loop below indexes f up to n.
    ASSERT_EQ(f.size(), n) << AgentOut();
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(rows[i].what);
        EXPECT_EQ(f[i].channel, "am");
        EXPECT_EQ(f[i].type, 1);
        EXPECT_EQ(f[i].vm, rows[i].vm);
        EXPECT_EQ(f[i].flags, rows[i].flags);
        EXPECT_EQ(f[i].body, rows[i].body);
        // The announced length is that of the text alone, with no terminator counted.
        EXPECT_EQ(f[i].dataLen, rows[i].body.size());
    }
    // Worked length of the first row: "9011|10|20|30|" is 14 bytes and "appliance quarantine
    // limit" is 26, together 40.
    EXPECT_EQ(f[0].dataLen, 40u);
}

TEST_F(Alerts, GlobalTextsAreLogged) {
    StartAgent({});
    LogCapture log;
    Deliver(HcEvent(1, "disk ok"));
    // The missing reason becomes an empty string inside the sentence, which is why the expected
    // log line has two spaces before the full stop.
    Deliver(TesselEvent(0, "srv", nullptr));
    ASSERT_EQ(WaitFrames(2).size(), 2u) << AgentOut();
    EXPECT_TRUE(log.Has("[kv_am/5] | kvam_agentSysEvent(9303|disk ok) |")) << log.All();
    EXPECT_TRUE(log.Has("[kv_am/5] | kvam_agentSysEvent(9012|srv|Error message is  .) |"))
        << log.All();
}

TEST_F(Alerts, MissingOrShortPayloadIsDroppedAndLogged) {
    StartAgent({});
    LogCapture log;
    // The record takes 80 bytes, so a claim of 79 is the largest size that must still be refused.
    // A size of 0 is a different case and is accepted, as the frame table shows.
    Deliver(QtnEvent("vm-short", 0, 1, 2, 3, sizeof(vesk_qtn_full_t) - 1));
    // The size claims a full record but the pointer is null, so the handler has to test the
    // pointer and not rely on the size.
    Deliver(NewEvent(VESK_EVENT_CMDHANDLER_SCAN_QUARANTINE_FULL, nullptr, 80, nullptr));
    Deliver(NewEvent(VESK_EVENT_CMDHANDLER_HC_CAT_COMMON, nullptr, 0, nullptr));
    Deliver(NewEvent(VESK_EVENT_CMDHANDLER_TESSEL_CONNECTION, nullptr, 0, nullptr));
    // Zeroed by calloc, the record has no text to own, so plain free is enough as its destructor
    // here.
    auto *hc = static_cast<vesk_event_hc_cat_common *>(calloc(1, sizeof(vesk_event_hc_cat_common)));
    Deliver(NewEvent(VESK_EVENT_CMDHANDLER_HC_CAT_COMMON, hc, 2, free));
    // The last one goes, so that the agent has seen everything before it.
    Deliver(QtnEvent("vm-last", 0, 4, 5, 6));
    // One connection keeps the order: anything sent before would be first.
    std::vector<RecordedFrame> f = WaitFrames(1);
    // One frame, and it is the last notice. Had any of the five bad events been sent, it would
    // stand at f[0] instead.
    ASSERT_EQ(f.size(), 1u) << AgentOut();
    EXPECT_EQ(f[0].vm, "vm-last");
    EXPECT_TRUE(log.Has("handle_qtn_full_event() payload of 79 bytes is shorter than its 80-byte "
                        "record, dropped"))
        << log.All();
    EXPECT_TRUE(log.Has("handle_qtn_full_event() event without payload dropped")) << log.All();
    EXPECT_TRUE(log.Has("handle_tessel_connection_event() event without payload dropped"))
        << log.All();
    EXPECT_TRUE(log.Has("handle_hc_cat_common_event() payload of 2 bytes")) << log.All();
}

// Counts destructor runs. The destructor lambda is passed as a plain callback and captures
// nothing, so its counter has to live outside the test.
std::atomic<int> g_tesselFreed{0};

// The delivery holds its own reference; the handler must not drop one more.
TEST_F(Alerts, CloudHandlerLeavesTheEventsReferences) {
    StartAgent({});
    // Reset here because the counter outlives a single run of the test.
    g_tesselFreed = 0;
    vesk_event *ev = TesselEvent(1, "s", nullptr, [](void *p) {
        ++g_tesselFreed;
        vesk_event_free_tessel_connection((vesk_event_tessel_connection *)p);
    });
    // Calls the switch directly because Deliver would release the event before its reference count
    // could be read.
    ASSERT_EQ(cmd_handler_module_receive_event(nullptr, ev, nullptr, nullptr), 0);
    EXPECT_EQ(g_tesselFreed.load(), 0);
    // One reference is left, the one from allocation. The release below must be what brings it to
    // zero and runs the destructor, exactly once.
    EXPECT_EQ(__atomic_load_n(&ev->ref_count, __ATOMIC_SEQ_CST), 1);
    vesk_event_release(ev);
    EXPECT_EQ(g_tesselFreed.load(), 1);
    ASSERT_EQ(WaitFrames(1).size(), 1u) << AgentOut();
}

TEST_F(Alerts, FailedSendIsReturned) {
    // No agent listens.
    vesk_event *ev = QtnEvent("vm-q", 0, 1, 2, 3);
    // Calls the handler itself, since the switch would answer 0 and hide the failed send. The
    // event still belongs to the test afterwards and is released below.
    EXPECT_EQ(handle_qtn_full_event(ev), -1);
    vesk_event_release(ev);
    EXPECT_EQ(issue_agent_event_hc_cat_common(9303, "x"), -1);
}

TEST_F(Alerts, IssueAgentEventSendsForTheMachine) {
    StartAgent({});
    // A successful send returns a positive number, not 0, so the check is for greater than 0.
    EXPECT_GT(issue_agent_event("vm-i", "9001|hello"), 0);
    // Longer than the id field on purpose. The send succeeds all the same, and the frame shows the
    // shortened id.
    const std::string longId(60, 'v');
    EXPECT_GT(issue_agent_event(longId.c_str(), "m"), 0);
    {
        // A UTF-8 locale's text arrives as the same bytes.
        const std::string old = setlocale(LC_CTYPE, nullptr);
        ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
        // The text mixes a two-byte and a three-byte character, so a conversion that lost or
        // replaced bytes would show in the third frame.
        EXPECT_GT(issue_agent_event("vm-i", "caf\xc3\xa9 \xe2\x82\xac"), 0);
        setlocale(LC_CTYPE, old.c_str());
    }
    // A missing id or text is refused with -1 before the frames are checked, so neither call
    // counts among the three expected below.
    EXPECT_EQ(issue_agent_event(nullptr, "m"), -1);
    EXPECT_EQ(issue_agent_event("vm-i", nullptr), -1);
    std::vector<RecordedFrame> f = WaitFrames(3);
    ASSERT_EQ(f.size(), 3u) << AgentOut();
    EXPECT_EQ(f[0].vm, "vm-i");
    EXPECT_EQ(f[0].flags, 0u);
    EXPECT_EQ(f[0].body, "9001|hello");
    EXPECT_EQ(f[1].vm, std::string(47, 'v')); // cut to the id's 47 characters
    EXPECT_EQ(f[1].body, "m");
    EXPECT_EQ(f[2].body, "caf\xc3\xa9 \xe2\x82\xac");
}

// ---- the notification store ----

class Store : public ::testing::Test {
  protected:
    void SetUp() override { am_cmd_handler_stop.store(0); }
    // The store and the stop flag are shared by the whole process, so what one test leaves would
    // reach the next. A test that uses a new machine id must add it to this list or erase it
    // itself, as is done for "s-never".
    void TearDown() override {
        am_cmd_handler_stop.store(0);
        for (const char *vm : {"s-dup", "s-101", "s-move", "s-a", "s-b", "s-gate", "s-del",
                               "s-keep", "s-evt", "s-rq", "s-bytes", "s-shared"})
            am_erase_vm_notifications(vm);
        for (int t = 0; t < kThreads; ++t)
            am_erase_vm_notifications(("s-own" + std::to_string(t)).c_str());
    }
    // Passes the length explicitly, so a text may contain NUL bytes or be empty.
    static int Notify(const char *vm, const std::string &text) {
        return am_notify(vm, text.data(), (int32_t)text.size());
    }
    // Fetching empties the machine's list, so a second call for the same id returns nothing new.
    // It also expects success when the machine has no entry, and so cannot be used while the stop
    // flag is set.
    static NotificationList Fetch(const char *vm) {
        NotificationList out;
        EXPECT_EQ(kvam_get_notifications(vm, &out), 0);
        return out;
    }
    // Number of writers in the concurrent test. TearDown uses it too, to erase the "s-own" list of
    // each one.
    static constexpr int kThreads = 6;
};

using L = NotificationList;

TEST_F(Store, SameTextTwiceKeepsOneCopy) {
    LogCapture log;
    EXPECT_EQ(Notify("s-dup", "a"), 0);
    EXPECT_EQ(Notify("s-dup", "b"), 0);
    EXPECT_EQ(Notify("s-dup", "a"), 0);
    EXPECT_TRUE(log.Has("[kv_am/6] | vm[s-dup] notifications before:0 after:1 duplicate:0 |"))
        << log.All();
    // The third call finds two texts and leaves two. It still returned 0 above, so a duplicate
    // counts as success for the caller.
    EXPECT_TRUE(log.Has("vm[s-dup] notifications before:2 after:2 duplicate:1 |")) << log.All();
    // The repeated "a" keeps its first place. Moving it to the end would give b, a.
    EXPECT_EQ(Fetch("s-dup"), (L{"a", "b"}));
}

TEST_F(Store, TextsAreBytesOfTheirLength) {
    EXPECT_EQ(Notify("s-bytes", std::string("a\0b", 3)), 0);
    // Differs from the text before it only after the NUL. A comparison that stopped there, as
    // strcmp does, would drop it as a duplicate.
    EXPECT_EQ(Notify("s-bytes", std::string("a\0c", 3)), 0);
    EXPECT_EQ(Notify("s-bytes", "a"), 0); // a prefix is another text
    // An empty text is stored as an entry of its own, whereas a null pointer or a negative length
    // is refused.
    EXPECT_EQ(Notify("s-bytes", ""), 0);
    EXPECT_EQ(am_notify("s-bytes", nullptr, 4), -1);
    EXPECT_EQ(am_notify("s-bytes", "x", -1), -1);
    EXPECT_EQ(Fetch("s-bytes"), (L{std::string("a\0b", 3), std::string("a\0c", 3), "a", ""}));
}

TEST_F(Store, HundredAndOneTextsKeepTheLastHundred) {
    LogCapture log;
    // Stores t0 to t100, one more than the list keeps, so t0 is the one pushed out.
    for (int i = 0; i <= 100; ++i)
        ASSERT_EQ(Notify("s-101", "t" + std::to_string(i)), 0);
    // The logged count of 101 is taken before the oldest text is dropped. The fetch below finds
    // 100.
    EXPECT_TRUE(log.Has("vm[s-101] notifications before:100 after:101 duplicate:0")) << log.All();
    L want;
    for (int i = 1; i <= 100; ++i)
        want.push_back("t" + std::to_string(i));
    EXPECT_EQ(Fetch("s-101"), want);
    // The dropped text is no longer a duplicate.
    EXPECT_EQ(Notify("s-101", "t0"), 0);
    EXPECT_EQ(Fetch("s-101"), (L{"t0"}));
}

TEST_F(Store, FetchMovesToTheFrontAndEmpties) {
    EXPECT_EQ(Fetch("s-never"), L{}); // no entry: nothing moved
    am_erase_vm_notifications("s-never");
    Notify("s-move", "1");
    Notify("s-move", "2");
    // Starts with an entry of the caller's own, to show that fetched texts go in front of it in
    // stored order and that it is not overwritten.
    L out{"mine"};
    ASSERT_EQ(kvam_get_notifications("s-move", &out), 0);
    EXPECT_EQ(out, (L{"1", "2", "mine"}));
    EXPECT_EQ(Fetch("s-move"), L{});
    // A fetched text may come again.
    Notify("s-move", "1");
    // Duplicates are judged against what is stored now, not against what was once delivered.
    EXPECT_EQ(Fetch("s-move"), (L{"1"}));
    EXPECT_EQ(kvam_get_notifications("s-move", nullptr), -1);
}

TEST_F(Store, OneTextForTwoMachinesStaysInBoth) {
    // The duplicate check is per machine. The second call must store the text again, and fetching
    // it for one machine must not take it from the other.
    Notify("s-a", "same");
    Notify("s-b", "same");
    EXPECT_EQ(Fetch("s-a"), (L{"same"}));
    EXPECT_EQ(Fetch("s-b"), (L{"same"}));
}

TEST_F(Store, RefusedGateLeavesTheStoreUntouched) {
    Notify("s-gate", "before");
    // A non-zero stop flag closes the store for both writing and fetching. Both calls return -1,
    // and the caller's list keeps its "x".
    am_cmd_handler_stop.store(1);
    EXPECT_EQ(Notify("s-gate", "during"), -1);
    L out{"x"};
    EXPECT_EQ(kvam_get_notifications("s-gate", &out), -1);
    EXPECT_EQ(out, (L{"x"}));
    // Opened again before Fetch, which expects a return of 0. "during" must be missing from the
    // result, since its refusal stored nothing.
    am_cmd_handler_stop.store(0);
    EXPECT_EQ(Fetch("s-gate"), (L{"before"}));
}

TEST_F(Store, MachineDeletionErasesOnlyItsList) {
    // The context must exist before am_delete_vm is called. The concurrent test does the same.
    ASSERT_NE(init_vesk_ctx(), nullptr);
    Notify("s-del", "gone");
    Notify("s-keep", "kept");
    EXPECT_EQ(KvaPluginAm::am_delete_vm("s-del"), 0);
    EXPECT_EQ(Fetch("s-del"), L{});
    EXPECT_EQ(Fetch("s-keep"), (L{"kept"}));
    // A refused deletion keeps the list.
    Notify("s-del", "again");
    am_cmd_handler_stop.store(1);
    // While the flag is set the deletion fails as a whole, so the stored text is still there once
    // the flag is cleared.
    EXPECT_EQ(KvaPluginAm::am_delete_vm("s-del"), -1);
    am_cmd_handler_stop.store(0);
    EXPECT_EQ(Fetch("s-del"), (L{"again"}));
}

// The sender's side of the get-notifications event: the list in malloc'ed
// storage so that the record's own free function releases it.
TEST_F(Store, GetNotificationsEventFillsTheSendersList) {
    Notify("s-evt", "n1");
    Notify("s-evt", "n2");
    auto *gn = static_cast<vesk_event_get_notifications *>(
        calloc(1, sizeof(vesk_event_get_notifications)));
    gn->machine_id = strdup("s-evt");
    void *storage = malloc(sizeof(NotificationList));
    // Built with placement new inside the malloc'ed block, so the object's life and the block's
    // life end separately: the destructor by hand, the block through the event.
    auto *list = new (storage) NotificationList();
    gn->notifications = storage;
    vesk_event *ev = NewEvent(VESK_EVENT_CMDHANDLER_GET_NOTIFICATIONS, gn, sizeof *gn, [](void *p) {
        vesk_event_free_get_notifications((vesk_event_get_notifications *)p);
    });
    EXPECT_EQ(cmd_handler_module_receive_event(nullptr, ev, nullptr, nullptr), 0);
    L got;
    // The order matters here. The contents are taken out first, then the list is destroyed, and
    // only then does the release free the block. Releasing first would leave list pointing at
    // freed memory, and leaving out the destructor call would leak what the list holds.
    got.swap(*list);
    list->~NotificationList();
    vesk_event_release(ev);
    EXPECT_EQ(got, (L{"n1", "n2"}));
    EXPECT_EQ(Fetch("s-evt"), L{});

    // A record without a list is refused, nothing moved.
    Notify("s-evt", "n3");
    // The calloc leaves the notifications pointer null, which is the case being tested.
    auto *bare = static_cast<vesk_event_get_notifications *>(
        calloc(1, sizeof(vesk_event_get_notifications)));
    bare->machine_id = strdup("s-evt");
    ev = NewEvent(VESK_EVENT_CMDHANDLER_GET_NOTIFICATIONS, bare, sizeof *bare, [](void *p) {
        vesk_event_free_get_notifications((vesk_event_get_notifications *)p);
    });
    // Called directly to see the -1, which the switch would turn into 0.
    EXPECT_EQ(handle_kvam_get_notification_event(ev), -1);
    vesk_event_release(ev);
    EXPECT_EQ(Fetch("s-evt"), (L{"n3"}));
}

// Sends one request with code 19 through do_rq, as if it had come for the given machine, and
// returns its result code.
int Request19(const char *vm, const std::string &body) {
    KvAmRqHdr hdr = {};
    hdr.version = 1;
    hdr.code = 19;
    // Copies at most one byte less than the field. The header was zeroed, so the last byte stays
    // NUL even for an id that is too long.
    strncpy(hdr.vm_id, vm, sizeof hdr.vm_id - 1);
    hdr.data_len = (uint32_t)body.size();
    // The extra NUL lies behind the body but is not counted in either length, so the stored text
    // must not include it.
    std::string buf = body + '\0';
    std::string text;
    char *bin = nullptr;
    int32_t binLen = 0;
    int rc = do_rq(&hdr, body.empty() ? nullptr : buf.data(), (uint32_t)body.size(), text, &bin,
                   &binLen);
    // This request has no binary answer. The free below does nothing in the expected case and
    // prevents a leak if a buffer does come back.
    EXPECT_EQ(bin, nullptr);
    free(bin);
    return rc;
}

TEST_F(Store, Request19StoresTheBodyForTheMachine) {
    // The body is 4 + 1 + 4 = 9 bytes with a NUL in the middle. It is sent twice, and the fetch
    // must return it once and uncut.
    EXPECT_EQ(Request19("s-rq", std::string("note\0tail", 9)), 0);
    EXPECT_EQ(Request19("s-rq", std::string("note\0tail", 9)), 0);
    am_cmd_handler_stop.store(1);
    EXPECT_EQ(Request19("s-rq", "refused"), -1);
    am_cmd_handler_stop.store(0);
    EXPECT_EQ(Fetch("s-rq"), (L{std::string("note\0tail", 9)}));
}

// Writers, fetchers and deletions at once: every text comes out at most
// once, each writer's texts in the order written, never more than the cap.
TEST_F(Store, ConcurrentNotifyFetchAndDelete) {
    ASSERT_NE(init_vesk_ctx(), nullptr);
    constexpr int kTexts = 300;
    std::atomic<bool> done{false};
    std::mutex gotMutex;
    std::vector<std::string> got;
    // Runs on both reader threads and at the end on the main thread. The order check uses local
    // data, and only the shared list of results needs the lock.
    auto keep = [&](L &&l) {
        EXPECT_LE(l.size(), kMaxVmNotifications);
        // Per writer, increasing numbers within one fetch.
        std::map<std::string, int> last;
        for (const std::string &s : l) {
            // A text such as "w2.17" splits into the writer "w2" and the number 17.
            size_t dot = s.find('.');
            int n = std::stoi(s.substr(dot + 1));
            auto it = last.find(s.substr(0, dot));
            // Order can be checked only within one fetch. The two readers may add their batches to
            // got in either order.
            if (it != last.end()) {
                EXPECT_LT(it->second, n) << s;
            }
            last[s.substr(0, dot)] = n;
        }
        std::lock_guard<std::mutex> g(gotMutex);
        got.insert(got.end(), l.begin(), l.end());
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            const std::string own = "s-own" + std::to_string(t);
            for (int i = 0; i < kTexts; ++i) {
                const std::string text = "w" + std::to_string(t) + "." + std::to_string(i);
                // Each text goes to the list all writers share and also to the writer's own, which
                // no reader fetches.
                EXPECT_EQ(Notify("s-shared", text), 0);
                EXPECT_EQ(Notify(own.c_str(), text), 0);
            }
        });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back([&] {
            while (!done.load()) {
                NotificationList l;
                EXPECT_EQ(kvam_get_notifications("s-shared", &l), 0);
                keep(std::move(l));
            }
        });
    // Deletes the list of writer 0 while that writer is still filling it. What remains there
    // depends on timing, so the final loop leaves it out.
    std::thread deleter([&] {
        for (int i = 0; i < 50 && !done.load(); ++i) {
            EXPECT_EQ(KvaPluginAm::am_delete_vm("s-own0"), 0);
            std::this_thread::yield();
        }
    });
    for (std::thread &t : threads)
        t.join();
    // Set only after the writers have ended, so the readers keep fetching for as long as texts
    // arrive.
    done = true;
    for (std::thread &t : readers)
        t.join();
    deleter.join();
    NotificationList rest;
    // Collects what was stored after the readers' last fetch. No other thread is running by now.
    ASSERT_EQ(kvam_get_notifications("s-shared", &rest), 0);
    keep(std::move(rest));
    std::set<std::string> unique(got.begin(), got.end());
    // The writers produce no text twice, so equal sizes mean that no text was handed out twice.
    EXPECT_EQ(unique.size(), got.size());
    // Fewer than 6 * 300 = 1800 is allowed, because the cap drops old texts whenever the readers
    // fall behind.
    EXPECT_LE(got.size(), (size_t)kThreads * kTexts);
    // A machine nobody fetched holds its writer's last hundred, in order.
    for (int t = 1; t < kThreads; ++t) {
        L want;
        // With 300 texts and a cap of 100 the list must hold numbers 200 to 299.
        for (int i = kTexts - (int)kMaxVmNotifications; i < kTexts; ++i)
            want.push_back("w" + std::to_string(t) + "." + std::to_string(i));
        EXPECT_EQ(Fetch(("s-own" + std::to_string(t)).c_str()), want);
    }
}

} // namespace
