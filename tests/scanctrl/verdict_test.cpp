// The verdict that answers a real-time request and the report of a scan
// result to the command handler: the dispatch action by result code and
// actions, the verdict written only into a placed type-1 record, the
// report event's addressing and flags as a recording command handler loaded
// by the module manager sees them, the process chain within its threshold,
// and a dropped report that the event core logs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "EventDispatch.h"
#include "module_fixture.h"
#include "process_chain.h"
#include "sctrl_verdict.h"
#include "vesk_tunables.h"

namespace {

constexpr uint32_t kDeny = VESK_DISPATCH_ACTION_DENY;
constexpr uint32_t kAllow = VESK_DISPATCH_ACTION_ALLOW;
constexpr uint32_t kNoVerdict = VESK_DISPATCH_ACTION_ALLOW_NO_VERDICT;
constexpr int kUnchanged = -1;

vesk_scan_result *NewResult(const char *target, int32_t rc, uint8_t a1 = 0, uint8_t a2 = 0,
                            int32_t e1 = 0) {
    vesk_scan_result *r = vesk_event_new_scan_result();
    snprintf(r->vm_uuid, sizeof r->vm_uuid, "%s", "0000-0000-0000");
    r->target = strdup(target);
    r->result_code = rc;
    r->act_1st = a1;
    r->act_2nd = a2;
    r->act_1st_error_code = e1;
    return r;
}

std::vector<std::string> TraceLines(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

TEST(DispatchDecision, ActionAndSendFlagByResultCodeAndActions) {
    const struct {
        int32_t rc;
        uint8_t a1, a2;
        int32_t e1;
        uint16_t event_type;
        int action; // kUnchanged: the action given in stays
        int send;
        int level;
        const char *line;
    } rows[] = {
        {0, 0, 0, 0, 1, kNoVerdict, 0, 6, "unknown: 0"},
        // Deny, 1, quarantine and delete deny, unless the first failed and
        // the second is pass.
        {2, 2, 0, 0, 1, kDeny, 1, 4, "virus found: 2, act_1st=2, act_2nd=0, act_1st_error_code=0"},
        {2, 2, 25, -1, 1, kAllow, 1, 4,
         "virus found: 2, act_1st=2, act_2nd=25, act_1st_error_code=-1"},
        {2, 2, 4, -1, 1, kDeny, 1, 4,
         "virus found: 2, act_1st=2, act_2nd=4, act_1st_error_code=-1"},
        {2, 0, 25, 0, 1, kDeny, 1, 4,
         "virus found: 2, act_1st=0, act_2nd=25, act_1st_error_code=0"},
        {2, 1, 25, -5, 1, kAllow, 1, 4,
         "virus found: 2, act_1st=1, act_2nd=25, act_1st_error_code=-5"},
        {2, 4, 25, -95, 1, kAllow, 1, 4,
         "virus found: 2, act_1st=4, act_2nd=25, act_1st_error_code=-95"},
        // Clean: allowed when it worked; else the second decides.
        {2, 3, 0, 0, 1, kAllow, 1, 4, "virus found: 2, act_1st=3, act_2nd=0, act_1st_error_code=0"},
        {2, 3, 4, -1, 1, kDeny, 1, 4,
         "virus found: 2, act_1st=3, act_2nd=4, act_1st_error_code=-1"},
        {2, 3, 1, -1, 1, kDeny, 1, 4,
         "virus found: 2, act_1st=3, act_2nd=1, act_1st_error_code=-1"},
        {2, 3, 2, -44, 1, kDeny, 1, 4,
         "virus found: 2, act_1st=3, act_2nd=2, act_1st_error_code=-44"},
        {2, 3, 25, -1, 1, kAllow, 1, 4,
         "virus found: 2, act_1st=3, act_2nd=25, act_1st_error_code=-1"},
        {2, 3, 255, -1, 1, kAllow, 1, 4,
         "virus found: 2, act_1st=3, act_2nd=255, act_1st_error_code=-1"},
        // Pass and anything else: allowed and reported.
        {2, 25, 0, 0, 1, kAllow, 1, 4,
         "virus found: 2, act_1st=25, act_2nd=0, act_1st_error_code=0"},
        {2, 255, 0, 0, 1, kAllow, 1, 4,
         "virus found: 2, act_1st=255, act_2nd=0, act_1st_error_code=0"},
        {3, 0, 0, 0, 1, kNoVerdict, 0, 4, " failed: 3"},
        // Unscannable: denied and reported only under deny or quarantine.
        {4, 0, 0, 0, 1, kDeny, 1, 5, "unscanable: 4"},
        {4, 2, 0, 0, 1, kDeny, 1, 5, "unscanable: 4"},
        {4, 1, 0, 0, 1, kUnchanged, 0, 5, "unscanable: 4"},
        {4, 3, 0, 0, 1, kUnchanged, 0, 5, "unscanable: 4"},
        {4, 25, 0, 0, 1, kUnchanged, 0, 5, "unscanable: 4"},
        {5, 0, 0, 0, 1, kUnchanged, 0, 6, "extension excluded: 5"},
        {6, 0, 0, 0, 1, kUnchanged, 0, 6, "directory excluded: 6"},
        {7, 0, 0, 0, 1, kUnchanged, 0, 6, "file name excluded: 7"},
        // Skipped by event type: no verdict on a close-after-write.
        {14, 0, 0, 0, 2, kNoVerdict, 0, 6, "event type skipped: 14"},
        {14, 0, 0, 0, 1, kUnchanged, 0, 6, "event type skipped: 14"},
        {14, 0, 0, 0, 4, kUnchanged, 0, 6, "event type skipped: 14"},
        {1, 0, 0, 0, 1, kUnchanged, 0, 6, "not found: 1"},
        {8, 0, 0, 0, 1, kUnchanged, 0, 6, "not found: 8"},
        {9, 0, 0, 0, 1, kUnchanged, 0, 6, "not found: 9"},
        {10, 0, 0, 0, 1, kUnchanged, 0, 6, "not found: 10"},
        {11, 0, 0, 0, 1, kUnchanged, 0, 6, "not found: 11"},
        // Active content keeps the verdict and is reported.
        {12, 0, 0, 0, 1, kUnchanged, 1, 6, "not found: 12"},
        {15, 0, 0, 0, 1, kUnchanged, 0, 6, "not found: 15"},
    };
    for (const auto &row : rows) {
        // Twice: from the writer's starting action 1 and from another value,
        // so that "unchanged" is told apart from "set to allow".
        for (uint32_t in : {kAllow, 99u}) {
            LogCapture log;
            vesk_scan_result *r = NewResult("/data/f.bin", row.rc, row.a1, row.a2, row.e1);
            r->event_type = row.event_type;
            r->send_flag = 1; // a stale flag never survives
            uint32_t action = in;
            scanctrl_determine_send_dispatch_result(r, &action);
            SCOPED_TRACE(testing::Message()
                         << "rc=" << row.rc << " a1=" << (int)row.a1 << " a2=" << (int)row.a2
                         << " e1=" << row.e1 << " event=" << row.event_type << " in=" << in);
            EXPECT_EQ(action, row.action == kUnchanged ? in : (uint32_t)row.action);
            EXPECT_EQ(r->send_flag, row.send);
            const std::string head = "[kv_am/" + std::to_string(row.level) + "] | [SCTRL] ";
            const std::string who = "(0000-0000-0000, /data/f.bin) ";
            // The failure line carries two blanks after its tag.
            std::string want = row.rc == 3 ? head + " " + who.substr(0, who.size() - 1) + row.line
                                           : head + who + row.line;
            EXPECT_TRUE(log.Has(want)) << want << "\n" << log.All();
            vesk_event_free_scan_result(r);
        }
    }
}

TEST(DispatchDecision, NullArgumentsChangeNothing) {
    uint32_t action = 77;
    scanctrl_determine_send_dispatch_result(nullptr, &action);
    EXPECT_EQ(action, 77u);
    vesk_scan_result *r = NewResult("/x", 2, 2);
    scanctrl_determine_send_dispatch_result(r, nullptr);
    EXPECT_EQ(r->send_flag, 0);
    vesk_event_free_scan_result(r);
}

// A recording command handler at 0x132000, loaded by the real module manager.
class ReportTest : public ModuleMgrTest {
  protected:
    void SetUp() override {
        ModuleMgrTest::SetUp();
        if (HasFatalFailure())
            return;
        m_saved_max_event = vesk_max_event;
        Describe(Module("libscanctrl_report_recorder.so", "0x132000"));
        ASSERT_TRUE(Mm()->InitAllModules());
        ASSERT_TRUE(Mm()->StartAllModules());
    }
    void TearDown() override {
        WaitIdle();
        vesk_max_event = m_saved_max_event;
        final_xdr_wave_fields_enabled = 0;
        final_process_chain_info_size_threshold_kb = 128;
        process_chain_standin_set(0, 0);
        ModuleMgrTest::TearDown();
    }
    static void WaitIdle() {
        while (__atomic_load_n(&get_vesk_ctx()->in_flight, __ATOMIC_SEQ_CST) > 0)
            g_usleep(1000);
    }
    // The recorded reports so far, once every event is handled.
    static std::vector<std::string> Reports() {
        WaitIdle();
        std::string text = ReadText("reports.trace");
        return text == "<missing>" ? std::vector<std::string>{} : TraceLines(text);
    }
    static std::string Line(const char *target, int rc, size_t chain = 0) {
        return std::string("dst=0x00132000 src=0x00232000 type=0x00132006 flags=6 sync=0 size=0 "
                           "target=") +
               target + " rc=" + std::to_string(rc) + " chain=" + std::to_string(chain);
    }

    int m_saved_max_event = 0;
};

using Lines = std::vector<std::string>;

// Addressed from the on-demand scan module to the command handler, droppable
// and ordered, sent asynchronously with the result as payload (size 0);
// one thread delivers them in the order they were sent.
TEST_F(ReportTest, ReportEventFieldsAndOrder) {
    Lines want;
    for (int i = 0; i < 20; ++i) {
        std::string target = "/data/f" + std::to_string(i);
        sctrl_send_scan_result_event(NewResult(target.c_str(), 2, 2));
        want.push_back(Line(target.c_str(), 2));
    }
    sctrl_send_scan_result_event(nullptr);
    EXPECT_EQ(Reports(), want);
}

// The verdict lands only in a type-1 record that the sender placed with its
// size; with none, or another record, nothing is written and the result is
// still reported, whatever its code.
TEST_F(ReportTest, VerdictWrittenOnlyIntoPlacedTypeOneResult) {
    enum Placement { kTypeOne, kNone, kTypeFive, kTypeOneWrongSlotSize };
    const struct {
        Placement placed;
        const char *target;
        int32_t rc;
        uint8_t a1;
        int32_t e1;
        int8_t cpu_limit;
        int status; // kUnchanged: the record was not written
        bool reported;
    } rows[] = {
        {kTypeOne, "/d/quarantined", 2, 2, 0, -1, (int)kDeny, true},
        {kTypeOne, "/d/cleaned", 2, 3, 0, 5, (int)kAllow, true},
        {kTypeOne, "/d/clean", 1, 0, 0, 0, (int)kAllow, false},
        {kTypeOne, "/d/noconfig", 0, 0, 0, 0, (int)kNoVerdict, false},
        {kTypeOne, "/d/unscannable", 4, 0, 0, 0, (int)kDeny, true},
        {kNone, "/d/none-clean", 1, 0, 0, 0, kUnchanged, true},
        {kTypeFive, "/d/type5", 2, 2, 0, 0, kUnchanged, true},
        {kTypeOneWrongSlotSize, "/d/slot", 1, 0, 0, 0, kUnchanged, true},
    };
    Lines want;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.target);
        LogCapture log;
        vesk_event *ev = vesk_event_alloc(0);
        ASSERT_NE(ev, nullptr);
        EventDispatchResult *dr = nullptr;
        if (row.placed != kNone) {
            dr = EventDispatchResultCreate(row.placed == kTypeFive
                                               ? VESK_DISPATCH_RESULT_TYPE_QUERY_VM
                                               : VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION);
            ASSERT_NE(dr, nullptr);
            dr->status = 42;
            ev->result = dr;
            ev->result_free = EventDispatchResultFree;
            ev->result_size = row.placed == kTypeOneWrongSlotSize ? 4 : sizeof *dr;
        }
        vesk_scan_result *r = NewResult(row.target, row.rc, row.a1, 0, row.e1);
        r->cpu_limit = row.cpu_limit;
        r->engine_scanned = 1;
        sctrl_send_dispatch_result(ev, r);
        if (row.status == kUnchanged) {
            EXPECT_TRUE(
                log.Has(std::string("[kv_am/3] | Invalid EventDispatchResult, file=") + row.target))
                << log.All();
            if (dr != nullptr) {
                EXPECT_EQ(dr->status, 42u);
                const auto *bytes = static_cast<const uint8_t *>(dr->data);
                EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + dr->size),
                          std::vector<uint8_t>(dr->size, 0));
            }
        } else {
            EXPECT_EQ(dr->status, (uint32_t)row.status);
            const auto *v = static_cast<const EventDispatchResultScanAction *>(dr->data);
            EXPECT_EQ(v->scan_result, row.rc);
            EXPECT_EQ(v->cpu_limit, (int32_t)row.cpu_limit); // sign-extended
            EXPECT_EQ(v->scanned, 1u);
            std::string line =
                "[kv_am/7] | [SCTRL] Send dispatch result: action=" + std::to_string(row.status) +
                ", scan_rc=" + std::to_string(row.rc) +
                ", cpu_limit=" + std::to_string(row.cpu_limit) + ", target=" + row.target;
            EXPECT_TRUE(log.Has(line)) << line << "\n" << log.All();
        }
        if (row.reported)
            want.push_back(Line(row.target, row.rc));
        vesk_event_release(ev);
    }
    EXPECT_EQ(Reports(), want);
}

// The chain from GetProcessChain, printed compactly, is kept up to exactly
// the threshold in bytes; longer, missing or unwanted chains are left out
// and the detection is reported all the same.
TEST_F(ReportTest, ProcessChainWithinThreshold) {
    // The stand-in's mode 3 makes a chain of at least the asked size: find
    // the asks whose printed chain is exactly 1024 and 1025 bytes long.
    auto printed_len = [](size_t ask) {
        process_chain_standin_set(3, ask);
        cJSON *tree = GetProcessChain(1, 0, 0);
        char *text = cJSON_PrintUnformatted(cJSON_GetObjectItem(tree, "process_chain_info"));
        size_t n = strlen(text);
        cJSON_free(text);
        cJSON_Delete(tree);
        return n;
    };
    size_t exact = 0, over = 0;
    for (size_t ask = 900; ask <= 1100 && (exact == 0 || over == 0); ++ask) {
        size_t n = printed_len(ask);
        if (n == 1024 && exact == 0)
            exact = ask;
        if (n == 1025 && over == 0)
            over = ask;
    }
    ASSERT_NE(exact, 0u);
    ASSERT_NE(over, 0u);

    const struct {
        const char *target;
        int xdr;
        int32_t pid;
        int mode;
        size_t ask;
        uint32_t threshold_kb;
        size_t kept;
        const char *line; // expected log line, or NULL
    } rows[] = {
        {"/c/exact", 1, 4242, 3, exact, 1, 1024, nullptr},
        {"/c/over", 1, 4242, 3, over, 1, 0,
         "[kv_am/4] | [CmdHdlr] Process chain size exceeds threshold, dropping it"},
        // 4194304 KiB is 2^32 bytes: a 32-bit product would make it 0.
        {"/c/huge-threshold", 1, 4242, 3, over, 4194304, 1025, nullptr},
        {"/c/null-tree", 1, 4242, 1, 0, 128, 0,
         "[kv_am/3] | [CmdHdlr] Failed to get process chain"},
        {"/c/no-item", 1, 4242, 2, 0, 128, 0, "[kv_am/3] | [CmdHdlr] Failed to get process chain"},
        {"/c/off", 0, 4242, 3, exact, 1, 0, nullptr},
        {"/c/no-pid", 1, 0, 3, exact, 1, 0, nullptr},
    };
    Lines want;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.target);
        LogCapture log;
        final_xdr_wave_fields_enabled = row.xdr;
        final_process_chain_info_size_threshold_kb = row.threshold_kb;
        process_chain_standin_set(row.mode, row.ask);
        vesk_scan_result *r = NewResult(row.target, 2, 2);
        r->process_id = row.pid;
        sctrl_send_scan_result_event(r);
        WaitIdle();
        want.push_back(Line(row.target, 2, row.kept));
        if (row.line != nullptr)
            EXPECT_TRUE(log.Has(row.line)) << log.All();
        else
            EXPECT_FALSE(log.Has("[CmdHdlr]")) << log.All();
    }
    EXPECT_EQ(Reports(), want);
}

// Over the in-flight limit a report is dropped and freed with its event, and
// the event core says so: a dropped detection is never silent.
TEST_F(ReportTest, DroppedReportIsCountedAndLogged) {
    LogCapture log;
    vesk_max_event = 1;
    const int32_t dropped_before = __atomic_load_n(&get_vesk_ctx()->dropped, __ATOMIC_SEQ_CST);
    sctrl_send_scan_result_event(NewResult("/hold", 2, 2)); // waits in its delivery
    sctrl_send_scan_result_event(NewResult("/dropped", 2, 2));
    EXPECT_EQ(__atomic_load_n(&get_vesk_ctx()->dropped, __ATOMIC_SEQ_CST), dropped_before + 1);
    WriteText("go", "");
    EXPECT_EQ(Reports(), (Lines{Line("/hold", 2)}));
    EXPECT_TRUE(log.Has("[kv_am/4] | Dropped event 0x00132006 from 0x00232000 to 0x00132000: 2 "
                        "in flight, limit 1, " +
                        std::to_string(dropped_before + 1) + " dropped"))
        << log.All();
}

TEST(SuspiciousAndFeedback, AcknowledgedButNotSupported) {
    {
        LogCapture log;
        EXPECT_EQ(sctrl_process_suspicious_event(nullptr), -1);
        EXPECT_TRUE(log.Has("[kv_am/3] | [SCANCTRL] Invalid input: sresult is NULL"));
        EXPECT_FALSE(log.Has("Function not supported"));
    }
    {
        LogCapture log;
        vesk_scan_result *r = NewResult("/s", 2);
        EXPECT_EQ(sctrl_process_suspicious_event(r), 0);
        EXPECT_EQ(r->result_code, 2); // still the caller's, untouched
        vesk_event_free_scan_result(r);
        EXPECT_TRUE(log.Has("[kv_am/7] | [SCANCTRL] Entering sctrl_process_suspicious_event"));
        EXPECT_TRUE(log.Has("[kv_am/4] | [SCANCTRL] Function not supported on this platform"));
        EXPECT_TRUE(log.Has("[kv_am/7] | [SCANCTRL] Exiting sctrl_process_suspicious_event"));
    }
    {
        LogCapture log;
        EXPECT_EQ(sctrl_convert_scan_result_to_feedback_metadata(nullptr), nullptr);
        EXPECT_TRUE(log.Has("[kv_am/3] | [SCANCTRL] Invalid input: scan result is NULL"));
    }
    {
        LogCapture log;
        vesk_scan_result *r = NewResult("/s", 2);
        vesk_feedback_metadata *m = sctrl_convert_scan_result_to_feedback_metadata(r);
        vesk_event_free_scan_result(r);
        ASSERT_NE(m, nullptr);
        const auto *bytes = reinterpret_cast<const uint8_t *>(m);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof *m),
                  std::vector<uint8_t>(sizeof *m, 0));
        free(m);
        EXPECT_TRUE(log.Has("[kv_am/4] | [SCANCTRL] Conversion not supported on this platform"));
    }
}

TEST(ScanReport, LogsByReportType) {
    const struct {
        int type;
        const char *line;
    } rows[] = {
        {1, "[kv_am/7] | [Scan Report][VIRUS] some text"},
        {2, "[kv_am/7] | [Scan Report][ERROR] some text"},
        {0, "[kv_am/7] | [Scan Report][UNKNOWN] some text"},
        {3, "[kv_am/7] | [Scan Report][UNKNOWN] some text"},
        {-1, "[kv_am/7] | [Scan Report][UNKNOWN] some text"},
    };
    for (const auto &row : rows) {
        LogCapture log;
        EXPECT_EQ(sctrl_scan_report(row.type, "some text"), row.type);
        EXPECT_TRUE(log.Has(row.line)) << row.type << "\n" << log.All();
    }
}

} // namespace
