// The on-demand scan stand-in loaded by the module manager beside the real
// dispatcher stand-in, a scan control that answers (the probe at 0x47d000,
// slowed down where a scan must still run) and a command handler that
// records what it is sent (the probe at 0x132000), over real folders.
#include <gtest/gtest.h>

#include <glib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "module_fixture.h"
#include "odscan_lists.h"
#include "scanctrl_am_config.h"
#include "vesk_am_config.h"
#include "vesk_cmdhandler.h"
#include "vesk_ids.h"
#include "vesk_scan_vm_event.h"

namespace {

constexpr uint32_t kOdscan = VESK_MODULE_ODSCAN;

// The name is relative, so it is looked up in the current directory. A trace that does not exist
// yet reads as empty text, which lets the polling helpers call this before a module has written
// anything.
std::string TraceOf(uint32_t id, const char *kind = "trace") {
    char name[64];
    snprintf(name, sizeof name, "probe-%08x.%s", id, kind);
    return g_file_test(name, G_FILE_TEST_EXISTS) ? ReadText(name) : std::string();
}

// Counts matches that do not overlap, since the search resumes after the whole match. The part
// must not be empty, or the position would never advance.
size_t Count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        n++;
    return n;
}

// Waits, bounded, until the stand-in's trace holds part n times.
bool WaitTrace(const std::string &part, size_t n = 1) {
    // At most 300 rounds of 50 ms, about 15 seconds. The whole trace is counted again each round,
    // so n is a total since the trace began: to wait for a second scan's end, pass 2 and not 1.
    for (int i = 0; i < 300; ++i) {
        if (Count(TraceOf(kOdscan), part) >= n)
            return true;
        g_usleep(50000);
    }
    return false;
}

// Gives the typed release function the void pointer signature that an event's data_free needs.
void FreeVm(void *p) {
    vesk_event_free_vm_config(static_cast<vesk_vm_config *>(p));
}

// The progress records the command handler was sent, decoded from the
// probe's payload trace.
struct Progress {
    uint32_t type;
    // The payload size the probe logged, kept apart from the decoded record so that a test can
    // compare it with the size of the structure.
    uint64_t size;
    vesk_scan_vm_event rec;
};

std::vector<Progress> ProgressSent() {
    std::vector<Progress> out;
    const std::string text = TraceOf(VESK_MODULE_CMD_HANDLER, "payload.trace");
    gchar **lines = g_strsplit(text.c_str(), "\n", -1);
    for (gchar **l = lines; *l != nullptr; ++l) {
        unsigned type = 0, src = 0;
        unsigned long long size = 0;
        // The scan width of 599 leaves room for the terminating zero. A 96-byte record needs 192
        // digits, so it fits whole.
        char hex[600] = {};
        // Lines that do not yield all four fields are skipped, among them the empty piece that
        // g_strsplit leaves after the last newline.
        if (sscanf(*l, "type=0x%x src=0x%x size=%llu hex=%599s", &type, &src, &size, hex) != 4)
            continue;
        Progress p = {type, size, {}};
        // Starts as zeros, so a payload shorter than the record leaves its tail zero; a longer one
        // is cut at the record's size.
        unsigned char bytes[sizeof p.rec] = {};
        for (size_t i = 0; i < sizeof bytes && hex[2 * i] != '\0'; ++i)
            sscanf(hex + 2 * i, "%2hhx", &bytes[i]);
        // Pointers in the record, such as directory, are only copied bit patterns from the logged
        // bytes. They may be compared with null but not followed.
        memcpy(&p.rec, bytes, sizeof bytes);
        out.push_back(p);
    }
    g_strfreev(lines);
    return out;
}

class OdscanTest : public ModuleMgrTest {
  protected:
    // Call this first in a test, since the other helpers send to the modules it starts. The
    // argument goes to the scan control probe and sets its verdict and, where wanted, a delay.
    void Load(const std::string &scanctrl_args = "verdict=1") {
        Describe(Module("libvesk_dispatcher.so", "0x119000") +
                 Module("libprobe_cmdhandler.so", "0x132000") +
                 Module("libvesk_odscan_standin.so", "0x232000") +
                 Module("libprobe_scanctrl.so", "0x47d000", scanctrl_args));
        ASSERT_TRUE(Mm()->InitAllModules());
        ASSERT_TRUE(Mm()->StartAllModules());
    }

    // A machine configuration through the dispatcher, as the command handler
    // publishes it; an empty list leaves that profile without configuration.
    static void Machine(const char *uuid, const char *manual, const char *scheduled = nullptr) {
        // Two slots: 0 holds the manual configuration and 1 the scheduled one. The assignment
        // indices below point into them, and -1 means none. A machine with only a scheduled list
        // thus gets ms_idx -1, ss_idx 1 and config_id 11.
        vesk_vm_config *vm = vesk_event_new_vm_config(uuid, 2);
        ASSERT_NE(vm, nullptr);
        const char *lists[2] = {manual, scheduled};
        for (int i = 0; i < 2; ++i) {
            if (lists[i] == nullptr)
                continue;
            vm->am_config[i] = vesk_event_new_am_config();
            vm->am_config[i]->config_id = 10 + i;
            // The list is duplicated because the configuration is released with the event, while
            // the caller keeps its own string.
            vm->am_config[i]->scan_dir_list = strdup(lists[i]);
        }
        vm->am_assignment.ms_idx = manual != nullptr ? 0 : -1;
        vm->am_assignment.ss_idx = scheduled != nullptr ? 1 : -1;
        vesk_event *ev = vesk_event_alloc(0);
        ev->dst_id = VESK_MODULE_DISPATCHER;
        ev->src_id = VESK_MODULE_CMD_HANDLER;
        ev->type = VESK_EVENT_DISPATCHER_VM_CONFIG;
        ev->data = vm;
        ev->data_size = sizeof *vm;
        // From here the event owns the machine, and the release below frees it through FreeVm.
        ev->data_free = FreeVm;
        send_vesk_event_sync(ev);
        vesk_event_release(ev);
    }

    // The int reply of a request with a payload copied from bytes.
    static int32_t Ask(uint32_t type, const void *bytes, size_t size) {
        vesk_event *ev = vesk_event_alloc(0);
        ev->dst_id = kOdscan;
        ev->src_id = VESK_MODULE_CMD_HANDLER;
        ev->type = type;
        // Copied to the heap because data_free is free, while the callers pass local variables.
        ev->data = malloc(size);
        memcpy(ev->data, bytes, size);
        ev->data_size = size;
        ev->data_free = free;
        send_vesk_event_sync(ev);
        // Stays INT32_MIN when there is no result or it has another size, so a test can tell a
        // missing reply from a refusal. The answer is copied out before the release because the
        // result hangs on the event.
        int32_t answer = INT32_MIN;
        if (ev->result != nullptr && ev->result_size == sizeof answer)
            memcpy(&answer, ev->result, sizeof answer);
        vesk_event_release(ev);
        return answer;
    }

    // The defaults ask for the manual profile. The tests expect 0 for a started scan, 2 when that
    // machine is already being scanned, and another non-zero value for a refusal.
    static int32_t Start(const char *uuid, uint32_t profile = 2, uint32_t kind = 2) {
        vesk_scan_vm_request r = {};
        snprintf(r.vm_id, sizeof r.vm_id, "%s", uuid);
        r.profile_type = profile;
        r.scan_kind = kind;
        return Ask(VESK_EVENT_ODSCAN_START_SCAN, &r, sizeof r);
    }

    // Answers 0 when a running scan was told to end and 1 when there was none. The scan itself
    // ends later, so a test that needs the end must wait for its trace line.
    static int32_t Cancel(const char *uuid) {
        vesk_scan_vm_cancel r = {};
        snprintf(r.vm_id, sizeof r.vm_id, "%s", uuid);
        r.scan_kind = 2;
        return Ask(VESK_EVENT_ODSCAN_STOP_SCAN, &r, sizeof r);
    }

    // Creates missing parents too, so "scan/sub/deeper" works in one call. Files are numbered from
    // 100: three files are f100.txt, f101.txt and f102.txt. It returns a value, so it uses EXPECT,
    // as a fatal ASSERT needs a void function.
    std::string Dir(const std::string &name, int files) {
        std::string dir = m_dir.Path() + "/" + name;
        EXPECT_EQ(g_mkdir_with_parents(dir.c_str(), 0755), 0);
        for (int i = 0; i < files; ++i)
            WriteText(dir + "/f" + std::to_string(100 + i) + ".txt", "clean " + std::to_string(i));
        return dir;
    }
};

TEST_F(OdscanTest, StartIsAnsweredByTheMachinesConfiguration) {
    Load();
    std::string dir = Dir("scan", 1);
    Machine("vm-a", dir.c_str());
    Machine("vm-b", nullptr, dir.c_str());
    // Each row asks one question of the two machines configured above: vm-a has a manual list
    // only, vm-b a scheduled one only.
    struct Case {
        const char *vm;
        uint32_t profile, kind;
        bool started;
    } cases[] = {
        {"vm-a", 2, 2, true},  // manual configuration present
        {"vm-a", 3, 2, false}, // no scheduled configuration
        {"vm-b", 3, 2, true},  // scheduled configuration present
        {"vm-b", 2, 2, false}, // no manual one
        {"vm-c", 2, 2, false}, // a machine never configured
        {"vm-a", 4, 3, false}, // an integrity scan is not ours
        {"VM-A", 2, 2, false}, // machine ids are exact
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.vm) + " profile " + std::to_string(c.profile));
        int32_t rc = Start(c.vm, c.profile, c.kind);
        if (c.started) {
            EXPECT_EQ(rc, 0);
            // The scan must be over before the next row. Otherwise vm-a's scheduled request could
            // be refused merely because a scan was running, and a wrong answer about its
            // configuration would go unseen.
            ASSERT_TRUE(WaitTrace(std::string("scan end vm=") + c.vm));
        } else {
            EXPECT_NE(rc, 0);
            // A refusal has to be an answer; the value Ask keeps for no reply does not count as
            // one.
            EXPECT_NE(rc, INT32_MIN) << "no int reply";
        }
    }
    // Two rows of the table expect a start, so none of the refused requests may have begun a scan.
    EXPECT_EQ(Count(TraceOf(kOdscan), "scan start"), 2u);
    // A later configuration replaces the machine's earlier one.
    Machine("vm-a", nullptr);
    EXPECT_NE(Start("vm-a"), 0);
    // A short payload is refused, not read past its end.
    char shortPayload[8] = {};
    EXPECT_EQ(Ask(VESK_EVENT_ODSCAN_START_SCAN, shortPayload, sizeof shortPayload), -1);
}

TEST_F(OdscanTest, WalksEveryRegularFileWithoutFollowingSymbolicLinks) {
    Load();
    std::string dir = Dir("scan", 2);
    Dir("scan/sub/deeper", 1);
    std::string outside = Dir("outside", 1);
    ASSERT_EQ(symlink((outside + "/f100.txt").c_str(), (dir + "/link-to-a-text").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/link-to-folder").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/a-fifo").c_str(), 0600), 0);
    // A listed folder that is itself a link is not entered either.
    std::string linked = m_dir.Path() + "/linked-top";
    ASSERT_EQ(symlink(outside.c_str(), linked.c_str()), 0);
    // The linked folder comes first in the list, so the test also shows that passing over it does
    // not stop the walk of the folder after it.
    Machine("vm-a", (linked + "," + dir).c_str());
    ASSERT_EQ(Start("vm-a"), 0);
    ASSERT_TRUE(WaitTrace("scan end vm=vm-a reason=0"));
    const std::string trace = TraceOf(kOdscan);
    for (const char *f : {"/scan/f100.txt status=1", "/scan/f101.txt status=1",
                          "/scan/sub/deeper/f100.txt status=1"})
        EXPECT_EQ(Count(trace, f), 1u) << f << "\n" << trace;
    EXPECT_EQ(trace.find("/outside/"), std::string::npos) << trace;
    // The total matters beside the check for "/outside/": a file reached through link-to-folder
    // would be listed under the link's name, without that text, and only the count would reveal
    // it.
    EXPECT_EQ(Count(trace, "file "), 3u) << trace;
    // Scan control was asked once for each of the three files and not for anything that was passed
    // over.
    EXPECT_EQ(Count(TraceOf(VESK_MODULE_SCANENGINE), "receive type=0x0047d00d"), 3u);
    // Three asked; two links, the fifo and the linked top folder passed over.
    EXPECT_NE(trace.find("counts=3/0/0/0/4"), std::string::npos) << trace;
}

TEST_F(OdscanTest, ProgressEventsCarryTheScanVmEventRecord) {
    Load("verdict=3");
    std::string dir = Dir("scan", 3);
    Machine("4c1d8a2e-guest-0001", dir.c_str());
    ASSERT_EQ(Start("4c1d8a2e-guest-0001"), 0);
    ASSERT_TRUE(WaitTrace("progress type=0x00132004"));
    std::vector<Progress> sent;
    // The line awaited above is in the sender's trace, while the records are read from the
    // receiver's, so the second file gets its own bounded wait of about ten seconds. The sleep
    // sits in the loop's step and runs between reads.
    for (int i = 0; i < 200 && sent.size() < 2; ++i, g_usleep(50000))
        sent = ProgressSent();
    ASSERT_EQ(sent.size(), 2u);
    // The start record has a living task and zero counters; the stop record has no task, and with
    // three files and verdict=3 both c1 and c3 have reached 3.
    struct Want {
        uint32_t type, reason, c1, c3;
        int32_t task_alive;
    } want[] = {
        {VESK_EVENT_CMDHANDLER_SCAN_VM_STARTED, 0, 0, 0, 1},
        {VESK_EVENT_CMDHANDLER_SCAN_VM_STOPPED, 0, 3, 3, 0},
    };
    for (size_t i = 0; i < 2; ++i) {
        const Progress &p = sent[i];
        EXPECT_EQ(p.type, want[i].type);
        EXPECT_EQ(p.size, sizeof(vesk_scan_vm_event));
        EXPECT_STREQ(p.rec.vm_id, "4c1d8a2e-guest-0001");
        EXPECT_EQ(p.rec.profile_type, 2u);
        EXPECT_EQ(p.rec.scan_type, 2u);
        EXPECT_EQ(p.rec.reason, want[i].reason);
        EXPECT_EQ(p.rec.rc, 0);
        EXPECT_EQ(p.rec.task_alive, want[i].task_alive);
        EXPECT_EQ(p.rec.c1, want[i].c1);
        EXPECT_EQ(p.rec.c2, 0u); // the probe reports no detection
        EXPECT_EQ(p.rec.c3, want[i].c3);
        EXPECT_EQ(p.rec.c4, 0u);
        EXPECT_EQ(p.rec.c5, 0u);
        EXPECT_EQ(p.rec.directory, nullptr);
    }
}

TEST_F(OdscanTest, OneScanPerMachineAndCancelEndsIt) {
    // The slow answers and 40 files keep both scans running while the second start and the cancels
    // are sent. Without the delay a scan could finish first and the answers would differ.
    Load("verdict=1,delay_us=100000");
    std::string dir = Dir("scan", 40);
    Machine("vm-a", dir.c_str());
    Machine("vm-b", dir.c_str());
    EXPECT_EQ(Cancel("vm-a"), 1) << "no scan to cancel";
    ASSERT_EQ(Start("vm-a"), 0);
    EXPECT_EQ(Start("vm-a"), 2) << "a second scan of the same machine";
    EXPECT_EQ(Start("vm-b"), 0) << "another machine scans alongside";
    // Waits until a file has been handled, so that the cancels arrive in the middle of a walk.
    ASSERT_TRUE(WaitTrace("file "));
    EXPECT_EQ(Cancel("vm-a"), 0);
    EXPECT_EQ(Cancel("vm-b"), 0);
    // Both ends are awaited before vm-a is started again, since a start during the old scan would
    // be answered with 2.
    ASSERT_TRUE(WaitTrace("scan end vm=vm-a reason=1"));
    ASSERT_TRUE(WaitTrace("scan end vm=vm-b reason=1"));
    // Each ended before its next file.
    EXPECT_LT(Count(TraceOf(kOdscan), "file "), 80u);
    // The machine is free again.
    ASSERT_EQ(Start("vm-a"), 0);
    EXPECT_EQ(Cancel("vm-a"), 0);
    // The first cancelled scan already left one such line in the trace, so the restarted scan's
    // end is the second.
    ASSERT_TRUE(WaitTrace("scan end vm=vm-a reason=1", 2));
}

TEST_F(OdscanTest, ModuleStopEndsARunningScan) {
    Load("verdict=1,delay_us=100000");
    std::string dir = Dir("scan", 200);
    Machine("vm-a", dir.c_str());
    ASSERT_EQ(Start("vm-a"), 0);
    ASSERT_TRUE(WaitTrace("file "));
    // The trace is read straight after this call with no waiting, so the test fails if the stop
    // returns while the scan is still running.
    Mm()->StopAllModules();
    // The stop returned only after the scan had ended, far from its end.
    const std::string trace = TraceOf(kOdscan);
    // Reason 3 marks an end by module stop, as against 0 for a completed scan and 1 for a
    // cancelled one.
    EXPECT_NE(trace.find("scan end vm=vm-a reason=3"), std::string::npos) << trace;
    // The trace is in time order, so a smaller offset means the scan ended before the module
    // logged its own stop.
    EXPECT_LT(trace.find("scan end"), trace.find("0x00232000 stop\n")) << trace;
    EXPECT_LT(Count(trace, "file "), 200u);
}

TEST_F(OdscanTest, RecordsWorkerCountAndMachineStop) {
    Load();
    uint32_t workers = 4;
    vesk_event *ev = vesk_event_alloc(0);
    ev->dst_id = kOdscan;
    ev->type = VESK_EVENT_ODSCAN_SET_NUM_WORKERS;
    ev->data = malloc(sizeof workers);
    memcpy(ev->data, &workers, sizeof workers);
    ev->data_size = sizeof workers;
    ev->data_free = free;
    send_vesk_event_sync(ev);
    vesk_event_release(ev);
    ev = vesk_event_alloc(0);
    ev->dst_id = kOdscan;
    ev->type = VESK_EVENT_COMMON_STOP_VM;
    ev->data = strdup("vm-a");
    // Five bytes: the four characters of the name and the terminating zero.
    ev->data_size = 5;
    ev->data_free = free;
    send_vesk_event_sync(ev);
    vesk_event_release(ev);
    // No wait is needed, because both events were sent synchronously and have been handled by now.
    const std::string trace = TraceOf(kOdscan);
    EXPECT_NE(trace.find("workers n=4"), std::string::npos) << trace;
    EXPECT_NE(trace.find("machine stop vm=vm-a"), std::string::npos) << trace;
}

// The folder list reads as scan control reads the same configuration.
TEST(OdscanLists, SplitLikeScanControl) {
    // Runs of commas of different lengths, at the start, middle and end, are where two splitters
    // are most likely to disagree.
    const char *lists[] = {
        "/a,/b", "/a,,/b", "/a,,,/b", "/a,,,,/b", ",/a,", "/a,", "", ",,,", "/only", "/a,,,,,,/b",
    };
    for (const char *list : lists) {
        for (int keep : {0, 1}) {
            SCOPED_TRACE(std::string("'") + list + "' keep=" + std::to_string(keep));
            std::vector<std::string> want;
            char **got = am_config_strsplit(list, keep);
            // The expected list comes from scan control's own splitter instead of being written
            // out here, so the test follows any change to it. A null result counts as an empty
            // list.
            for (char **p = got; p != nullptr && *p != nullptr; ++p)
                want.push_back(*p);
            am_config_strfreev(got);
            EXPECT_EQ(OdscanSplitList(list, keep), want);
        }
    }
    // One entry of 1024 characters empties the whole result: the valid "/a" before it is dropped
    // too.
    const std::string tooLong = "/a," + std::string(1024, 'x');
    EXPECT_TRUE(OdscanSplitList(tooLong.c_str(), 0).empty());
    EXPECT_TRUE(OdscanSplitList(nullptr, 0).empty());
}

} // namespace
