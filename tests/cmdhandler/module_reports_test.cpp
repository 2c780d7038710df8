// Reports of the other modules, delivered through the module's event switch
// with payloads made by the framework's allocators, as kv_agent listen
// records them; progress of other modules' scans reaches in-process modules.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <tinyxml2.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "am_module_reports.h"
#include "evt_agent_fixture.h"
#include "module_events.h"
#include "vesk_cmdhandler.h"
#include "vesk_delivery.h"
#include "vesk_feedback_json.h"
#include "vesk_object_event.h"
#include "vesk_scan_vm_event.h"

using KvaPluginAm::CSqlVantorEvent;

namespace {

constexpr uint32_t kStarted = VESK_EVENT_CMDHANDLER_SCAN_VM_STARTED;
constexpr uint32_t kPaused = VESK_EVENT_CMDHANDLER_SCAN_VM_PAUSED;
constexpr uint32_t kResumed = VESK_EVENT_CMDHANDLER_SCAN_VM_RESUMED;
constexpr uint32_t kStopped = VESK_EVENT_CMDHANDLER_SCAN_VM_STOPPED;
constexpr uint32_t kStalled = VESK_EVENT_CMDHANDLER_SCAN_VM_STALLED;
constexpr uint32_t kDepth = VESK_EVENT_CMDHANDLER_SCAN_DIRECTORY_DEPTH_EXCEEDED;
// The text starts with the separator, so the directory comes directly before it. When the record
// has no directory, the expected text shows two bars in a row: 9019|1||A directory was not
// scanned.
const std::string kDepthTail = "|A directory was not scanned because the directory depth exceeded "
                               "the maximum directory depth limit.";

// Counts the payloads released through CountedFree. Tests compare it with the number of payloads
// they handed over, so a payload that leaks gives a smaller number and one released twice a larger
// one.
std::atomic<int> g_payloadFrees{0};
void CountedFree(void *p) {
    g_payloadFrees++;
    free(p);
}

// Delivered as the framework does: the switch, then the delivery's release.
int Deliver(uint32_t type, void *payload, uint64_t size, vesk_free_func destructor) {
    // The event takes over the payload together with its destructor, so the caller must not touch
    // the payload after this call. A null payload goes with a null destructor and a size of 0.
    vesk_event *ev = vesk_event_alloc(0);
    ev->dst_id = VESK_MODULE_CMD_HANDLER;
    ev->src_id = VESK_MODULE_ODSCAN;
    ev->type = type;
    ev->data = payload;
    ev->data_size = size;
    ev->data_free = destructor;
    int rc = cmd_handler_module_receive_event(nullptr, ev, nullptr, nullptr);
    vesk_event_release(ev);
    return rc;
}

// The rows below fill this by position, so the order of the members matters. For example {"vm-1",
// 2, 2, 1, 5, 1} means profile 2, scan type 2, reason 1, rc 5 and task_alive 1, with no directory.
struct Progress {
    const char *vm = "vm-1";
    uint32_t profile = 2, scanType = 2, reason = 0;
    int32_t rc = 0, alive = 0;
    const char *dir = nullptr;
};

vesk_scan_vm_event *MakeProgress(const Progress &p) {
    auto *e = static_cast<vesk_scan_vm_event *>(calloc(1, sizeof(vesk_scan_vm_event)));
    snprintf(e->vm_id, sizeof e->vm_id, "%s", p.vm);
    e->profile_type = p.profile;
    e->scan_type = p.scanType;
    e->reason = p.reason;
    e->rc = p.rc;
    e->task_alive = p.alive;
    // The five counters differ, so the expected texts also prove their order: a completed scan
    // prints 1|3|2|4|5, which puts c3 before c2.
    e->c1 = 1;
    e->c2 = 2;
    e->c3 = 3;
    e->c4 = 4;
    e->c5 = 5;
    // The directory must be a heap copy, because FreeProgress releases it with free(). A null
    // stays null and stands for a record without a directory.
    e->directory = p.dir != nullptr ? strdup(p.dir) : nullptr;
    return e;
}

void FreeProgress(void *p) {
    // The directory goes first, since the pointer to it lives in the record that the next call
    // releases. A null directory is fine for free().
    free(static_cast<vesk_scan_vm_event *>(p)->directory);
    CountedFree(p);
}

// The record is allocated in full whatever size is passed. A test can therefore announce a wrong
// length without making the handler read beyond the allocation.
void DeliverProgress(uint32_t type, const Progress &p, uint64_t size = sizeof(vesk_scan_vm_event)) {
    Deliver(type, MakeProgress(p), size, FreeProgress);
}

// A frame that only the end of a test sends: once it is recorded, every
// frame sent before it is too.
void SendSentinel() {
    // The sentinel is an ordinary progress record with a counted payload. This is why the expected
    // release counts in the tests are one higher than the number of payloads they deliver
    // themselves.
    DeliverProgress(kPaused, Progress{"sentinel", 2, 2, 0, 0, 0, nullptr});
}

// The in-process application-control and integrity modules.
struct Forwarded {
    // A snapshot of an event at the moment it was received. The pointer is kept for comparing
    // addresses and must not be followed, as the payload may be released by then; the machine id
    // is copied for that reason.
    uint32_t dst, src, type;
    const void *ptr;
    uint64_t size;
    vesk_free_func destructor;
    std::string vm;
    uint32_t sync;
};
// Guards g_forwarded, which PeerReceive appends to and the tests read and clear.
std::mutex g_fwdMutex;
std::vector<Forwarded> g_forwarded;
// The number PeerReceive puts into its reply. SetUp does not reset it, so a test that changes it
// has to put 0 back.
int32_t g_peerAnswer = 0;

// Records the event for both modules, and the tests tell them apart by the recorded destination.
// The machine id is read only from a payload that is at least a whole record long; a shorter one,
// such as the 8 bytes in the reply test, leaves it empty.
int PeerReceive(void *, vesk_event *ev, void **result, uint64_t *size) {
    std::lock_guard<std::mutex> g(g_fwdMutex);
    std::string vm;
    if (ev->data != nullptr && ev->data_size >= sizeof(vesk_scan_vm_event)) {
        const auto *p = static_cast<const vesk_scan_vm_event *>(ev->data);
        vm.assign(p->vm_id, strnlen(p->vm_id, sizeof p->vm_id));
    }
    g_forwarded.push_back(
        {ev->dst_id, ev->src_id, ev->type, ev->data, ev->data_size, ev->data_free, vm, ev->sync});
    // The answer travels as a heap int with its size, apart from the return value. The return
    // value stays 0 even when the answer is 42, and forward_agent_event gives back the 42.
    auto *r = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    *r = g_peerAnswer;
    *result = r;
    *size = sizeof *r;
    return 0;
}

class Reports : public EvtAgent {
  protected:
    // Runs once for the whole suite, so the receivers stay registered from one test to the next.
    // What they record is cleared for each test in SetUp.
    static void SetUpTestSuite() {
        ASSERT_NE(init_vesk_ctx(), nullptr);
        ASSERT_EQ(vesk_delivery_register(VESK_MODULE_AC, &PeerReceive, nullptr), 0);
        ASSERT_EQ(vesk_delivery_register(VESK_MODULE_IM, &PeerReceive, nullptr), 0);
    }
    void SetUp() override {
        EvtAgent::SetUp();
        std::lock_guard<std::mutex> g(g_fwdMutex);
        g_forwarded.clear();
        // Each test counts releases from zero, so its expected number depends on its own
        // deliveries alone.
        g_payloadFrees = 0;
    }
    // Every frame sent before the sentinel, in sending order.
    std::vector<RecordedFrame> FramesBeforeSentinel(size_t n = 0) {
        // Sends the sentinel itself, so it belongs after the last delivery of a test. A frame
        // delivered later would not be part of the answer.
        SendSentinel();
        return RecordedFramesBeforeSentinel(m_dir.File("record"), m_dir.File("listen.out"), n);
    }
};

// The result is a plain map, and reading a missing name with [] adds it with an empty value. Tests
// that care whether an attribute is absent use count() instead.
std::map<std::string, std::string> Attrs(const std::string &xml) {
    return RecordAttrs(xml, "AntiMalwareVantorEvent");
}

} // namespace

// Runs one record of every kind through the event switch and compares the frames the agent
// recorded with the rows, by position, so a lost or reordered frame shows as well as a wrong text.
TEST_F(Reports, ProgressTextsFollowTheTableAndItsCounterOrder) {
    StartAgent({});
    const struct {
        // For a stopped scan the reason and rc pick the text. Reason 0 gives 9002 with five
        // counters. Reason 1 gives 9006 when rc is 0, even with task_alive 1, and 9007 when it is
        // not. Reason 2 with an rc gives 9008, and the unlisted reason 9 gives 9003 with four
        // counters and a message.
        uint32_t type;
        Progress p;
        const char *vm;
        // The second field depends on profile and scan type. With scan type 2, profile 2 gives 1,
        // profile 3 gives 2 and profile 4 gives 0. With scan type 3, profile 4 gives 0 and profile
        // 5 gives 1, and the ids move from 90xx to 92xx.
        std::string text;
    } rows[] = {
        {kStarted, {"vm-1", 2, 2}, "vm-1", "9001|1|0"},
        {kStopped, {"vm-1", 2, 2, 0}, "vm-1", "9002|1|1|3|2|4|5"},
        {kStopped, {"vm-2", 3, 2, 0}, "vm-2", "9002|2|1|3|2|4|5"},
        {kStopped, {"vm-1", 4, 2, 0}, "vm-1", "9002|0|1|3|2|4|5"},
        {kStopped, {"vm-1", 2, 2, 1, 0, 1}, "vm-1", "9006|1|1|3|2|4"},
        {kStopped,
         {"vm-1", 2, 2, 1, 5, 1},
         "vm-1",
         "9007|1|cancelling vm scan failed(rc=5,task_alive=1)"},
        {kStopped,
         {"vm-1", 3, 2, 2, -3, 0},
         "vm-1",
         "9008|2|1|starting vm scan failed(rc=-3,task_alive=0)"},
        {kStopped,
         {"vm-1", 2, 2, 9, 4, 1},
         "vm-1",
         "9003|1|1|3|2|4|vm scan terminated(reason=9,rc=4,task_alive=1)"},
        {kPaused, {"vm-1", 2, 2}, "vm-1", "9004|1|vm scan paused"},
        {kResumed, {"vm-1", 3, 2}, "vm-1", "9005|2|vm scan resumed"},
        {kStalled, {"vm-1", 2, 2}, "vm-1", "9009|1|vm scan stalled"},
        {kDepth,
         {"vm-1", 2, 2, 0, 0, 0, "/data/deep/er"},
         "vm-1",
         "9019|1|/data/deep/er" + kDepthTail},
        {kDepth, {"vm-1", 2, 2}, "vm-1", "9019|1|" + kDepthTail}, // no directory: ""
        // integrity monitoring: 9200 + n, 1 only for the incremental scan
        {kStarted, {"vm-1", 4, 3}, "vm-1", "9201|0|0"},
        {kStopped, {"vm-1", 5, 3, 1, 0, 0}, "vm-1", "9206|1|1|3|2|4"},
        {kStopped,
         {"vm-1", 4, 3, 1, 7, 1},
         "vm-1",
         "9207|0|cancelling vm scan failed(rc=7,task_alive=1)"},
    };
    for (const auto &r : rows)
        DeliverProgress(r.type, r.p);
    std::vector<RecordedFrame> f = FramesBeforeSentinel();
    // This has to be fatal, because the loop below indexes rows by the frame number and would run
    // past the table if there were more frames than rows.
    ASSERT_EQ(f.size(), sizeof rows / sizeof rows[0]) << AgentOut();
    for (size_t i = 0; i < f.size(); ++i) {
        SCOPED_TRACE(rows[i].text);
        EXPECT_EQ(f[i].type, 1);
        EXPECT_EQ(f[i].channel, "am");
        EXPECT_EQ(f[i].vm, rows[i].vm);
        EXPECT_EQ(f[i].flags, 0u);
        EXPECT_EQ(f[i].body, rows[i].text);
        // The length equals the text exactly, so no closing NUL is sent with it.
        EXPECT_EQ(f[i].dataLen, rows[i].text.size());
    }
    // The 16 rows and the sentinel make 17 payloads, and each must have been released once.
    EXPECT_EQ(g_payloadFrees.load(), (int)(sizeof rows / sizeof rows[0]) + 1);
}

// Six payloads go in and three frames come out: the completed integrity scan, the record with size
// 0 and the one with the overlong machine id. The record with no payload leaves no trace among the
// frames.
TEST_F(Reports, CompletedIntegrityScanIsAHeaderOnlyTypeFourAndOthersAreDroppedOrCut) {
    StartAgent({});
    LogCapture log;
    // Scan type 3 stopped with reason 0 is the completed integrity scan. Its 9202 text is still
    // composed and appears in the log, but the frame itself carries no body.
    DeliverProgress(kStopped, {"vm-im", 4, 3, 0});
    DeliverProgress(kStopped, {"vm-x", 2, 4, 0}); // a kind that is not reported
    DeliverProgress(kStarted, {"vm-x", 2, 4, 0});
    // A record shorter than its layout is dropped; a size left at 0 is read.
    DeliverProgress(kStarted, {"vm-short", 2, 2}, sizeof(vesk_scan_vm_event) - 1);
    DeliverProgress(kStarted, {"vm-nosize", 2, 2}, 0);
    Deliver(kStarted, nullptr, 0, nullptr); // no payload: ignored
    // The machine id is read within its 48 bytes, the last one forced to NUL.
    auto *wide = MakeProgress({"", 2, 2});
    // The whole field is filled, so no NUL is left to end the id. Of the 48 bytes 47 arrive,
    // because the last one gives way to the terminator.
    memset(wide->vm_id, 'v', sizeof wide->vm_id);
    Deliver(kStarted, wide, sizeof *wide, FreeProgress);
    std::vector<RecordedFrame> f = FramesBeforeSentinel();
    ASSERT_EQ(f.size(), 3u) << AgentOut();
    EXPECT_EQ(f[0].type, 4);
    EXPECT_EQ(f[0].vm, "vm-im");
    EXPECT_EQ(f[0].dataLen, 0u);
    EXPECT_EQ(f[0].body, "");
    EXPECT_EQ(f[1].vm, "vm-nosize");
    EXPECT_EQ(f[1].body, "9001|1|0");
    EXPECT_EQ(f[2].vm, std::string(47, 'v'));
    EXPECT_TRUE(log.Has("shorter than its")) << log.All();
    EXPECT_TRUE(log.Has("kvam_agentEvent (vm-im, 9202|0|1|3|2|4|5), profile_type:4, scan_type:3, "
                        "reason:0 type:0x132004"))
        << log.All();
    // Dropped records must be released too: six payloads and the sentinel make 7. The delivery
    // without a payload adds nothing.
    EXPECT_EQ(g_payloadFrees.load(), 7);
}

// The profile alone decides the way here. Profile 6 goes to VESK_MODULE_AC and profile 7 to
// VESK_MODULE_IM, although scan type 2 with profile 2 or 3 would be reported to the agent.
TEST_F(Reports, OtherModulesScansGoBackToTheirModuleWithThePayload) {
    StartAgent({});
    const struct {
        uint32_t profile;
        uint32_t type;
        uint32_t dst;
    } rows[] = {
        {6, kStarted, VESK_MODULE_AC},
        {6, kStopped, VESK_MODULE_AC},
        {7, kStopped, VESK_MODULE_IM},
        {7, kStalled, VESK_MODULE_IM},
    };
    // Kept to compare addresses after the payloads are gone. Equal addresses prove that the record
    // was handed on and not copied.
    std::vector<const void *> payloads;
    for (const auto &r : rows) {
        vesk_scan_vm_event *p = MakeProgress({"vm-fwd", r.profile, 2, 1, 5, 1});
        payloads.push_back(p);
        // The event is built by hand here because Deliver releases it at once, and this test has
        // to look at its fields between the handler's return and the release.
        vesk_event *ev = vesk_event_alloc(0);
        ev->dst_id = VESK_MODULE_CMD_HANDLER;
        ev->src_id = VESK_MODULE_ODSCAN;
        ev->type = r.type;
        ev->data = p;
        ev->data_size = sizeof *p;
        ev->data_free = FreeProgress;
        EXPECT_EQ(cmd_handler_module_receive_event(nullptr, ev, nullptr, nullptr), 0);
        // The received event gave the payload up; the forwarded one freed it.
        EXPECT_EQ(ev->data, nullptr);
        // These three must be cleared together. If the pointer and destructor stayed, the release
        // below would free the payload a second time.
        EXPECT_EQ(ev->data_size, 0u);
        EXPECT_EQ(ev->data_free, nullptr);
        vesk_event_release(ev);
    }
    EXPECT_TRUE(FramesBeforeSentinel().empty()) << "nothing reaches the agent";
    EXPECT_EQ(g_payloadFrees.load(), (int)(sizeof rows / sizeof rows[0]) + 1);
    std::lock_guard<std::mutex> g(g_fwdMutex);
    // The sentinel has profile 2 and goes to the agent, so it is missing here, while the release
    // count above includes it.
    ASSERT_EQ(g_forwarded.size(), sizeof rows / sizeof rows[0]);
    for (size_t i = 0; i < g_forwarded.size(); ++i) {
        SCOPED_TRACE(i);
        const Forwarded &s = g_forwarded[i];
        EXPECT_EQ(s.dst, rows[i].dst);
        EXPECT_EQ(s.src, (uint32_t)VESK_MODULE_CMD_HANDLER);
        EXPECT_EQ(s.type, rows[i].type);
        EXPECT_EQ(s.ptr, payloads[i]);
        EXPECT_EQ(s.size, sizeof(vesk_scan_vm_event));
        // The destructor has to travel with the payload, since the directory inside the record
        // would leak with a plain free().
        EXPECT_EQ(s.destructor, &FreeProgress);
        EXPECT_EQ(s.vm, "vm-fwd");
        EXPECT_NE(s.sync, 0u);
    }
}

TEST_F(Reports, ForwardAnswersTheFirstIntOfTheReply) {
    g_peerAnswer = 42;
    void *p = malloc(8);
    // Goes straight to the forwarding function and needs no agent. The forwarded payload must
    // already be released when the answer comes back, which the count of 1 checks.
    EXPECT_EQ(forward_agent_event(VESK_MODULE_IM, kStarted, p, 8, CountedFree), 42);
    EXPECT_EQ(g_payloadFrees.load(), 1);
    g_peerAnswer = 0;
}

TEST_F(Reports, InventoryReportCodeIsTheTypeAndCodeTwelveCarriesItsNumbers) {
    StartAgent({});
    LogCapture log;
    // Always allocates the full record and varies only the announced size. The one-byte-short case
    // can therefore show that the length is checked, without any read out of bounds.
    auto report = [](uint32_t code, int64_t a, int64_t b, int64_t c, uint64_t size) {
        auto *r = static_cast<vesk_ac_inv_report *>(calloc(1, sizeof(vesk_ac_inv_report)));
        r->code = code;
        r->first = a;
        r->second = b;
        r->third = c;
        Deliver(VESK_EVENT_CMDHANDLER_AC_INV_REPORT, r, size, CountedFree);
    };
    // Code 3 has its three numbers filled in as well, yet its frame must stay without a body. Only
    // the code decides whether the numbers are sent.
    report(3, 1, 2, 3, sizeof(vesk_ac_inv_report));
    // Three different numbers show the order in the text: the second comes first, so 5, 6, 7 is
    // sent as 6|5|7.
    report(12, 5, 6, 7, sizeof(vesk_ac_inv_report));
    // The ends of the 64-bit range show that the numbers are printed signed and in full. The
    // longest text here has 19, 20 and 2 characters plus two bars, 43 in all.
    report(12, INT64_MIN, INT64_MAX, -1, 0); // the size left at 0 is read
    report(12, 5, 6, 7, sizeof(vesk_ac_inv_report) - 1);
    Deliver(VESK_EVENT_CMDHANDLER_AC_INV_REPORT, nullptr, 0, nullptr);
    std::vector<RecordedFrame> f = FramesBeforeSentinel();
    ASSERT_EQ(f.size(), 3u) << AgentOut();
    for (const RecordedFrame &fr : f) {
        EXPECT_EQ(fr.vm, "");
        // A report of this kind belongs to no machine, so the id is empty and the global flag
        // takes its place.
        EXPECT_EQ(fr.flags, (uint32_t)KVAM_IS_GLOBAL_FLAG);
        EXPECT_EQ(fr.channel, "am");
    }
    EXPECT_EQ(f[0].type, 3);
    EXPECT_EQ(f[0].dataLen, 0u);
    EXPECT_EQ(f[1].type, 12);
    EXPECT_EQ(f[1].body, "6|5|7");
    EXPECT_EQ(f[1].dataLen, 5u);
    EXPECT_EQ(f[2].body, "9223372036854775807|-9223372036854775808|-1");
    EXPECT_TRUE(log.Has("handle_ac_inv_report: payload of 31 bytes")) << log.All();
    // Four reports were allocated, including the one refused for its size, and the sentinel is the
    // fifth.
    EXPECT_EQ(g_payloadFrees.load(), 4 + 1);
}

TEST_F(Reports, PassThroughEventsKeepTheirBytesUnderMachineIdZero) {
    StartAgent({});
    const struct {
        uint32_t event;
        int32_t type;
        const char *channel;
    } rows[] = {
        {VESK_EVENT_CMDHANDLER_GET_AC_NOTIFICATIONS, 7, "ac"},
        {VESK_EVENT_CMDHANDLER_RTIM_REPORT, 15, "am"},
        {VESK_EVENT_CMDHANDLER_IM_BASELINE_SCAN_COMPLETED, 18, "am"},
        {VESK_EVENT_CMDHANDLER_IM_SCAN_FOR_CHANGES_COMPLETE, 19, "am"},
        {VESK_EVENT_CMDHANDLER_IM_EVENT_FQ, 20, "am"},
        {VESK_EVENT_CMDHANDLER_IM_PARTIAL_BASELINE_SCAN_COMPLETED, 21, "am"},
    };
    // The length is given explicitly because a string made from the bare literal would end at the
    // embedded NUL. It is 10 characters of markup, three raw bytes and the four letters of the
    // tail.
    const std::string bytes("<x a=\"1\"/>\0\xff\x01tail", 17);
    for (const auto &r : rows) {
        // The buffer is exactly as long as the bytes and has no closing NUL, so the handler has to
        // rely on data_size alone.
        char *b = static_cast<char *>(malloc(bytes.size()));
        memcpy(b, bytes.data(), bytes.size());
        Deliver(r.event, b, bytes.size(), CountedFree);
    }
    std::vector<RecordedFrame> f = FramesBeforeSentinel(sizeof rows / sizeof rows[0]);
    ASSERT_EQ(f.size(), sizeof rows / sizeof rows[0]) << AgentOut();
    for (size_t i = 0; i < f.size(); ++i) {
        SCOPED_TRACE(rows[i].type);
        EXPECT_EQ(f[i].type, rows[i].type);
        EXPECT_EQ(f[i].channel, rows[i].channel);
        EXPECT_EQ(f[i].vm, "0");
        EXPECT_EQ(f[i].flags, 0u);
        EXPECT_EQ(f[i].body, bytes);
    }
    EXPECT_EQ(g_payloadFrees.load(), (int)(sizeof rows / sizeof rows[0]) + 1);
}

namespace {

// A behaviour report made and freed by the framework's own functions.
struct BmReport {
    // Most fields get a value of their own, so a field copied into the wrong attribute shows up.
    // Texts behind pointers are heap copies, because vesk_event_bm_report_free releases them. The
    // malware name, cve and target are left for the single tests to set.
    BmReport() : b(vesk_event_bm_report_new()) {
        b->config_id = 9;
        snprintf(b->uuid, sizeof b->uuid, "%s", "vm-bm");
        b->policy_id = strdup("pol-1");
        snprintf(b->engine_version, sizeof b->engine_version, "%s", "2.1.0");
        snprintf(b->pattern_version, sizeof b->pattern_version, "%s", "17.3.00");
        b->section_id = strdup("sec-4");
        snprintf(b->process_name, sizeof b->process_name, "%s", "python3");
        b->infected_file_path = strdup("/usr/bin/python3");
        b->command_line = strdup("python3 -c x");
        b->action = 2;
        b->result_action = 0;
        b->error_code = 3;
        b->user_id = 1000;
        b->group_id = -2;
        b->user_name = strdup("ann");
        b->group_name = strdup("staff");
        b->file_md5 = strdup("m5");
        b->file_sha1 = strdup("s1");
        b->file_sha256 = strdup("s256");
        b->mitre = strdup("T1059");
        // Comes out as 1234, cut to four characters. The level -100 in a later test is four
        // characters long with its sign and comes out whole.
        b->aggressiveness_level = 12345;
        b->target_true_type = 7;
        b->target_sub_true_type = 8;
        b->modification_time = 1700000000123ull;
        b->obj_process_pid = 4242;
        b->obj_command_line = strdup("sh -c y");
        b->obj_process_user_name = strdup("bob");
        b->obj_process_launch_time = -5;
        b->target_md5 = strdup("tm5");
        b->target_sha1 = strdup("ts1");
        b->target_sha256 = strdup("ts256");
        b->process_chain = strdup("[{\"pid\":1}]");
    }
    ~BmReport() { vesk_event_bm_report_free(b); }
    void Target(const char *t, uint32_t type) {
        // Releases the earlier target first, so a test may call this more than once. A null target
        // is allowed and stands for a report without a path.
        free(b->target);
        b->target = t != nullptr ? strdup(t) : nullptr;
        b->target_type = type;
    }
    std::map<std::string, std::string> Converted(std::string *vm = nullptr) const {
        CSqlVantorEvent rec;
        KvAm_VmId id;
        // The id is filled with non-zero bytes beforehand, so a converter that forgot the
        // terminator would be seen in the id handed back.
        memset(id, 'x', sizeof id);
        EXPECT_EQ(convert_bm_event(b, id, rec), 0);
        if (vm != nullptr)
            *vm = std::string(id, strnlen(id, sizeof id));
        // The record is printed as XML and parsed again, so the tests judge the attributes as they
        // are sent and can tell an absent one from an empty one.
        std::string s;
        rec.PrintTo(s, 0, false);
        return Attrs(s);
    }
    vesk_bm_report_event_t *b;
};

// These are written only for target type 1. The attributes target and targetType are left out of
// the list, because they are written for other types too.
const char *const kTargetAttrs[] = {
    "targetFileBaseName",   "targetFileSize", "targetFileTrueType", "targetFileSubTrueType",
    "modificationTime",     "objProcessPid",  "objCommandLine",     "objProcessUserName",
    "objProcessLaunchTime", "targetSHA1",     "targetMD5",          "targetSHA256",
};
const char *const kNeverSet[] = {
    "eventId",
    "engineType",
    "targetFileSignerInfoList",
    "objProcessIntegrityLevel",
    "objProcessUserDomain",
    "operation",
    "remoteAccess",
    "virusMajorType",
    "eventGuid",
    "extraInfo",
};

} // namespace

// The target must be a real file, because its size is taken from the file system: 1234 bytes
// written, 1234 expected. The modification time comes from the report, not from the file.
TEST(ConvertBmEvent, FileTargetFillsEveryAttributeButThoseNeverSet) {
    TempDir dir;
    std::string target = dir.File("victim.bin");
    WriteText(target, std::string(1234, 'z'));
    BmReport r;
    r.Target(target.c_str(), 1);
    std::string vm;
    auto a = r.Converted(&vm);
    EXPECT_EQ(vm, "vm-bm");
    const std::map<std::string, std::string> expected = {
        {"amConfigId", "9"},
        {"malwareName", "QJ_MALWARE_BEHAVIOR"},
        {"infectedFilePath", "/usr/bin/python3"},
        {"scanType", "0"},
        {"scanAction", "3"},
        {"scanResultAction", "0"},
        {"errorCode", "3"},
        {"engineVersion", "2.1.0"},
        {"patternVersion", "17.3.00"},
        {"target", target},
        {"targetType", "1"},
        {"sectionId", "sec-4"},
        {"policyId", "pol-1"},
        {"userSid", "1000"},
        {"fileSHA1", "s1"},
        {"fileMD5", "m5"},
        {"fileSHA256", "s256"},
        {"processName", "python3"},
        {"commandLine", "python3 -c x"},
        {"userName", "ann"},
        {"groupName", "staff"},
        {"groupId", "-2"},
        {"mitre", "T1059"},
        {"processChainInfo", "[{\"pid\":1}]"},
        {"targetFileBaseName", "victim.bin"},
        {"targetFileSize", "1234"},
        {"targetFileTrueType", "7"},
        {"targetFileSubTrueType", "8"},
        {"modificationTime", "1700000000123"},
        {"objProcessPid", "4242"},
        {"objCommandLine", "sh -c y"},
        {"objProcessUserName", "bob"},
        {"objProcessLaunchTime", "-5"},
        {"targetSHA1", "ts1"},
        {"targetMD5", "tm5"},
        {"targetSHA256", "ts256"},
        {"detectionAggressivenessLevel", "1234"},
    };
    // A missing attribute would be added to the map by this lookup, but it would fail the
    // comparison here first. Therefore the size check at the end has only unexpected extra
    // attributes left to find.
    for (const auto &e : expected)
        EXPECT_EQ(a[e.first], e.second) << e.first;
    for (const char *n : kNeverSet)
        EXPECT_EQ(a.count(n), 0u) << n;
    EXPECT_EQ(a.count("cve"), 0u) << "an absent text stays absent";
    ASSERT_EQ(a.count("recordTime"), 1u);
    ASSERT_EQ(a.count("detectionTime"), 1u);
    // The times are milliseconds cut to whole seconds. The margin of 5000 covers that rounding and
    // the time the conversion takes.
    const int64_t now = (int64_t)time(nullptr) * 1000;
    EXPECT_EQ(std::stoll(a["recordTime"]) % 1000, 0);
    EXPECT_LE(std::llabs(std::stoll(a["recordTime"]) - now), 5000);
    EXPECT_LE(std::llabs(std::stoll(a["detectionTime"]) - now), 5000);
    // present: the expected ones, the two times, nothing else
    EXPECT_EQ(a.size(), expected.size() + 2);
}

// The two numberings do not run in parallel, so every row has to be looked up: 2 becomes 3 but 4
// becomes 2. Both 1 and 99 end in 0.
TEST(ConvertBmEvent, ActionsMapWithDenyAsFive) {
    const struct {
        uint32_t action;
        const char *scanAction;
    } rows[] = {{0, "5"}, {2, "3"}, {3, "4"}, {4, "2"}, {5, "6"}, {25, "1"}, {1, "0"}, {99, "0"}};
    for (const auto &row : rows) {
        BmReport r;
        r.b->action = row.action;
        EXPECT_EQ(r.Converted()["scanAction"], row.scanAction) << row.action;
    }
}

TEST(ConvertBmEvent, TargetDetailsOnlyForAFileTargetAndSizeOnlyWhenItsStatusReads) {
    LogCapture log;
    // Details of a file target without its base name and size.
    const std::string details =
        "modificationTime objCommandLine objProcessLaunchTime objProcessPid "
        "objProcessUserName targetFileSubTrueType targetFileTrueType "
        "targetMD5 targetSHA1 targetSHA256";
    // Types 0 and 2 give no details. With type 1 a failed stat costs only the size, and the base
    // name is still cut from the path; a path without a slash is its own base name. A null target
    // loses both but keeps the details that come from the report.
    const struct {
        const char *target;
        uint32_t type;
        std::string present; // the target attributes written, by name
        const char *baseName;
    } rows[] = {
        {"/proc/self/exe/x", 0, "", ""},
        {"/nonexistent-dir/gone.bin", 2, "", ""},
        {"/nonexistent-dir/gone.bin", 1, details + " targetFileBaseName", "gone.bin"},
        {"no-slash-at-all", 1, details + " targetFileBaseName", "no-slash-at-all"},
        {nullptr, 1, details, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.target ? row.target : "(null)") + " " +
                     std::to_string(row.type));
        BmReport r;
        r.Target(row.target, row.type);
        auto a = r.Converted();
        EXPECT_EQ(a["targetType"], std::to_string(row.type));
        // Comparing sets shows missing and surplus attributes in one message. They are collected
        // with count(), before the base name is read with [], which would add an empty entry.
        std::set<std::string> present, expected;
        for (const char *n : kTargetAttrs)
            if (a.count(n) != 0)
                present.insert(n);
        std::istringstream names(row.present);
        for (std::string n; names >> n;)
            expected.insert(n);
        EXPECT_EQ(present, expected);
        EXPECT_EQ(a["targetFileBaseName"], row.baseName);
    }
    // The number at the end is errno, and 2 is ENOENT.
    EXPECT_TRUE(log.Has("[CmdHdlr] stat(/nonexistent-dir/gone.bin) failed: 2")) << log.All();
}

TEST(ConvertBmEvent, FixedFieldsAreReadWithinTheirBytesAndNamesKeepTheirOwn) {
    BmReport r;
    r.b->malware_name = strdup("BM.RANSOM");
    r.b->cve = strdup("CVE-1");
    // Neither field keeps a NUL. The process name comes out with every byte of its field, while
    // the machine id loses its last byte, since the id it is copied into must end with a
    // terminator.
    memset(r.b->process_name, 'p', sizeof r.b->process_name);
    memset(r.b->uuid, 'u', sizeof r.b->uuid);
    r.b->aggressiveness_level = -100;
    std::string vm;
    auto a = r.Converted(&vm);
    EXPECT_EQ(a["malwareName"], "BM.RANSOM");
    EXPECT_EQ(a["cve"], "CVE-1");
    EXPECT_EQ(a["processName"], std::string(sizeof r.b->process_name, 'p'));
    EXPECT_EQ(vm, std::string(47, 'u'));
    EXPECT_EQ(a["detectionAggressivenessLevel"], "-100");
}

TEST_F(Reports, BehaviourReportArrivesAsItsRecordAndBadOnesAreRefused) {
    StartAgent({});
    LogCapture log;
    // Only four fields are set. The rest shows the defaults: action 0 is written as scanAction 5,
    // the missing malware name gets the fixed one, and an empty process name is still written as
    // an empty attribute.
    auto *b = vesk_event_bm_report_new();
    snprintf(b->uuid, sizeof b->uuid, "%s", "vm-bm");
    b->target = strdup("/data/t");
    b->target_type = 0;
    b->section_id = strdup("sec");
    Deliver(VESK_EVENT_CMDHANDLER_BM_REPORT, b, sizeof *b,
            [](void *p) { vesk_event_bm_report_free(static_cast<vesk_bm_report_event_t *>(p)); });
    // Called directly, past the switch, to see the handler's own result for an event without data.
    // It must not produce a frame, so only the first report is counted below.
    vesk_event ev = {};
    ev.type = VESK_EVENT_CMDHANDLER_BM_REPORT;
    EXPECT_EQ(handle_bm_report(&ev), -1);
    EXPECT_TRUE(log.Has("Receive BM report error: invalid event format")) << log.All();
    std::vector<RecordedFrame> f = FramesBeforeSentinel();
    ASSERT_EQ(f.size(), 1u) << AgentOut();
    EXPECT_EQ(f[0].type, 17);
    EXPECT_EQ(f[0].vm, "vm-bm");
    EXPECT_EQ(f[0].channel, "am");
    auto a = Attrs(f[0].body);
    EXPECT_EQ(a["malwareName"], "QJ_MALWARE_BEHAVIOR");
    EXPECT_EQ(a["scanAction"], "5");
    EXPECT_EQ(a["target"], "/data/t");
    EXPECT_EQ(a["processName"], "");
    for (const char *n : kTargetAttrs)
        EXPECT_EQ(a.count(n), 0u) << n;
    EXPECT_TRUE(log.Has("Receive BM report: (vm-bm, '', '/data/t', sec, 0)")) << log.All();
}

TEST_F(Reports, BehaviourReportThatCannotBeSentGivesTheSendersResult) {
    LogCapture log; // no agent listens
    BmReport r;
    vesk_event ev = {};
    ev.type = VESK_EVENT_CMDHANDLER_BM_REPORT;
    // The event only borrows the report. It has no destructor and is not released, so the report
    // is freed once, by BmReport.
    ev.data = r.b;
    EXPECT_LT(handle_bm_report(&ev), 0);
    EXPECT_TRUE(log.Has("kvam_bmEvent(vm-bm, '/usr/bin/python3', '', sec-4, 0) failed: -1"))
        << log.All();
    // One byte short is refused, whereas the size of 0 used above was let through as far as the
    // sender.
    ev.data_size = sizeof *r.b - 1;
    EXPECT_EQ(handle_bm_report(&ev), -1);
}

TEST_F(Reports, SuspiciousObjectTravelsAsJsonUnderTheLocalHostId) {
    StartAgent({});
    LogCapture log;
    auto *m = static_cast<vesk_feedback_metadata *>(calloc(1, sizeof(vesk_feedback_metadata)));
    // The quotes inside the path check the JSON escaping: each must arrive with a backslash in
    // front of it.
    m->infectedFilePath = strdup("/tmp/odd \"file\"");
    m->scanType = 2;
    Deliver(VESK_EVENT_CMDHANDLER_SUSPICIOUS_EVENT, m, sizeof *m, [](void *p) {
        vesk_event_free_feedback_metadata(static_cast<vesk_feedback_metadata *>(p));
    });
    // An event without data and a null event are both answered with -1 and must not reach the
    // agent, so one frame is expected below.
    vesk_event empty = {};
    EXPECT_EQ(handle_suspicious_event(&empty), -1);
    EXPECT_EQ(handle_suspicious_event(nullptr), -1);
    EXPECT_TRUE(log.Has("Invalid event or event data")) << log.All();
    std::vector<RecordedFrame> f = FramesBeforeSentinel();
    ASSERT_EQ(f.size(), 1u) << AgentOut();
    EXPECT_EQ(f[0].type, 22);
    EXPECT_EQ(f[0].vm, "0000-0000-0000");
    EXPECT_EQ(f[0].flags, 0u);
    EXPECT_NE(f[0].body.find("\"eventType\":\"SuspiciousLogEvent\""), std::string::npos)
        << f[0].body;
    EXPECT_NE(f[0].body.find("\"infectedFilePath\":\"/tmp/odd \\\"file\\\"\""), std::string::npos)
        << f[0].body;
    EXPECT_TRUE(log.Has("kvam_suspiciousEvent(0000-0000-0000, {")) << log.All();
}
