// Module reports end to end: the real command-handler module and the
// application-control and integrity probes loaded by the module manager in
// this process, events with payloads from the framework's allocators sent
// through the framework's delivery, and kv_agent listen recording frames.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_record.h"
#include "am_module_reports.h"
#include "module_fixture.h"
#include "vesk_cmdhandler.h"
#include "vesk_object_event.h"
#include "vesk_scan_vm_event.h"

namespace {

// Writes two lower-case digits a byte, high half first, so the byte 0x4a becomes "4a" and a
// 96-byte record becomes 192 characters, ready to be searched for after "hex=" in a probe's trace.
std::string Hex(const void *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<const unsigned char *>(p)[i];
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class ReportsE2E : public ModuleMgrTest {
  protected:
    // The order matters. The working directory is changed first because the probes' traces are
    // read back from "work", and the agent must report that it is listening before the modules are
    // started and can send to it.
    void SetUp() override {
        ModuleMgrTest::SetUp();
        ASSERT_EQ(mkdir(m_dir.File("work").c_str(), 0755), 0);
        ASSERT_EQ(chdir(m_dir.File("work").c_str()), 0);
        m_agent = fork();
        if (m_agent == 0) {
            // The child's standard output goes to listen.out, the file the parent polls below for
            // the word "listening".
            int out = open(m_dir.File("listen.out").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            dup2(out, 1);
            execl(KV_AGENT_BIN, KV_AGENT_BIN, "listen", "--dir", m_dir.Path().c_str(), "--record",
                  m_dir.File("record").c_str(), (char *)nullptr);
            // Reached only if execl fails. _exit ends the child without running the exit handlers
            // or flushing the stdio buffers it copied from the test process.
            _exit(127);
        }
        // Polls for at most about ten seconds (2000 rounds of 5 ms). The loop also ends quietly on
        // a timeout, so the assertion after it is what turns a silent agent into a failure.
        for (int i = 0;
             i < 2000 && ReadText(m_dir.File("listen.out")).find("listening") == std::string::npos;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_NE(ReadText(m_dir.File("listen.out")).find("listening"), std::string::npos);
        Describe(Module("libvesk_cmdhandler.so", "0x132000") +
                 Module("libprobe_ac.so", "0x525800", "answer=3") +
                 Module("libprobe_im.so", "0x596000", "answer=4"));
        ASSERT_TRUE(Mm()->InitAllModules());
        ASSERT_TRUE(Mm()->StartAllModules());
    }
    // The modules are stopped while the agent still runs, and only then is the agent killed and
    // reaped. The check on m_agent matters because it is -1 when nothing was forked, and kill(-1)
    // would signal all the processes this user may signal.
    void TearDown() override {
        Mm()->StopAllModules();
        ModuleMgrTest::TearDown();
        if (m_agent > 0) {
            kill(m_agent, SIGKILL);
            waitpid(m_agent, nullptr, 0);
        }
    }
    // Sent as a peer module sends it; the delivery's release frees the
    // payload with its destructor.
    static void Send(uint32_t type, void *payload, uint64_t size, vesk_free_func destructor) {
        // Takes over the payload: it must come from the allocator that matches the destructor, and
        // the caller must not touch it after the call. The source is the on-demand scan id for all
        // reports, also those that stand for another module's.
        vesk_event *ev = vesk_event_alloc(0);
        ev->dst_id = VESK_MODULE_CMD_HANDLER;
        ev->src_id = VESK_MODULE_ODSCAN;
        ev->type = type;
        ev->data = payload;
        ev->data_size = size;
        ev->data_free = destructor;
        send_vesk_event_sync(ev);
        vesk_event_release(ev);
    }
    // The counters get five different values so that two of them exchanged on the way would show
    // in the frame body.
    static vesk_scan_vm_event *Progress(const char *vm, uint32_t profile, uint32_t reason) {
        auto *p = static_cast<vesk_scan_vm_event *>(calloc(1, sizeof(vesk_scan_vm_event)));
        snprintf(p->vm_id, sizeof p->vm_id, "%s", vm);
        p->profile_type = profile;
        p->scan_type = 2;
        p->reason = reason;
        p->c1 = 10;
        p->c2 = 20;
        p->c3 = 30;
        p->c4 = 40;
        p->c5 = 50;
        return p;
    }
    // Every frame sent before the sentinel, in sending order.
    std::vector<RecordedFrame> FramesBeforeSentinel(size_t n) {
        // The paused event is sent last and for a machine no test uses, so its frame marks the end
        // of the recording. A test can then check the exact number of frames without a fixed
        // sleep.
        Send(VESK_EVENT_CMDHANDLER_SCAN_VM_PAUSED, Progress("sentinel", 2, 0),
             sizeof(vesk_scan_vm_event), free);
        return RecordedFramesBeforeSentinel(m_dir.File("record"), m_dir.File("listen.out"), n);
    }
    // The id is padded to eight digits: 0x525800 reads work/probe-00525800.payload.trace.
    std::string PayloadTrace(uint32_t id) const {
        char name[64];
        snprintf(name, sizeof name, "probe-%08x.payload.trace", id);
        return ReadText(m_dir.File("work/") + name);
    }
    pid_t m_agent = -1;
};

} // namespace

// The profile type picks the receiver: 2 goes to the agent as a frame, 6 to the probe at 0x525800
// and 7 to the probe at 0x596000.
TEST_F(ReportsE2E, ScanProgressReachesTheAgentOrTheModuleTheScanBelongsTo) {
    Send(VESK_EVENT_CMDHANDLER_SCAN_VM_STARTED, Progress("vm-am", 2, 0), sizeof(vesk_scan_vm_event),
         free);
    Send(VESK_EVENT_CMDHANDLER_SCAN_VM_STOPPED, Progress("vm-am", 2, 0), sizeof(vesk_scan_vm_event),
         free);
    vesk_scan_vm_event *ac = Progress("vm-ac", 6, 0);
    // The hex text is taken before Send, because the record is freed by the time Send returns.
    const std::string acHex = Hex(ac, sizeof *ac);
    Send(VESK_EVENT_CMDHANDLER_SCAN_VM_STOPPED, ac, sizeof *ac, free);
    vesk_scan_vm_event *im = Progress("vm-im", 7, 1);
    const std::string imHex = Hex(im, sizeof *im);
    Send(VESK_EVENT_CMDHANDLER_SCAN_VM_STARTED, im, sizeof *im, free);

    // Four events were sent but two frames are expected: those for vm-ac and vm-im must not reach
    // the agent as well.
    std::vector<RecordedFrame> f = FramesBeforeSentinel(2);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].type, 1);
    EXPECT_EQ(f[0].vm, "vm-am");
    EXPECT_EQ(f[0].body, "9001|1|0");
    // The counters travel as c1, c3, c2, c4, c5, which is why 30 stands before 20.
    EXPECT_EQ(f[1].body, "9002|1|10|30|20|40|50");
    // The probe must get the record byte for byte, with the command handler as its source instead
    // of the scan module that Send named.
    EXPECT_NE(PayloadTrace(0x525800).find("type=0x00132004 src=0x00132000 size=96 hex=" + acHex),
              std::string::npos)
        << PayloadTrace(0x525800);
    EXPECT_NE(PayloadTrace(0x596000).find("type=0x00132001 src=0x00132000 size=96 hex=" + imHex),
              std::string::npos)
        << PayloadTrace(0x596000);
}

TEST_F(ReportsE2E, ReportsOfTheOtherModulesArriveAsTheirFrames) {
    auto *inv = static_cast<vesk_ac_inv_report *>(calloc(1, sizeof(vesk_ac_inv_report)));
    inv->code = 12;
    inv->first = 5;
    inv->second = 6;
    inv->third = 7;
    Send(VESK_EVENT_CMDHANDLER_AC_INV_REPORT, inv, sizeof *inv, free);
    char *bytes = strdup("<ac/>");
    // The size is 5, the text without its terminating zero, so the frame body must be built from
    // the size given.
    Send(VESK_EVENT_CMDHANDLER_GET_AC_NOTIFICATIONS, bytes, 5, free);
    bytes = strdup("rtim");
    Send(VESK_EVENT_CMDHANDLER_RTIM_REPORT, bytes, 4, free);
    // This record points to a separately allocated path, so it is released by its own function; a
    // plain free would leave the path behind. The lambda captures nothing, which lets it convert
    // to the plain function pointer Send takes.
    vesk_bm_report_event_t *bm = vesk_event_bm_report_new();
    snprintf(bm->uuid, sizeof bm->uuid, "%s", "vm-bm");
    bm->infected_file_path = strdup("/bin/sh");
    Send(VESK_EVENT_CMDHANDLER_BM_REPORT, bm, sizeof *bm,
         [](void *p) { vesk_event_bm_report_free(static_cast<vesk_bm_report_event_t *>(p)); });

    std::vector<RecordedFrame> f = FramesBeforeSentinel(4);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].type, 12);
    EXPECT_EQ(f[0].vm, "");
    // The body holds second, first, third: 6, 5, 7.
    EXPECT_EQ(f[0].body, "6|5|7");
    EXPECT_EQ(f[1].type, 7);
    EXPECT_EQ(f[1].vm, "0");
    EXPECT_EQ(f[1].body, "<ac/>");
    EXPECT_EQ(f[2].type, 15);
    EXPECT_EQ(f[2].body, "rtim");
    EXPECT_EQ(f[3].type, 17);
    EXPECT_EQ(f[3].vm, "vm-bm");
    // rfind with position 0 tests for a prefix. The match stops at the opening quote because the
    // record time differs from run to run.
    EXPECT_EQ(f[3].body.rfind("<AntiMalwareVantorEvent recordTime=\"", 0), 0u) << f[3].body;
    EXPECT_NE(f[3].body.find(" malwareName=\"QJ_MALWARE_BEHAVIOR\" infectedFilePath=\"/bin/sh\" "
                             "scanType=\"0\" scanAction=\"5\""),
              std::string::npos)
        << f[3].body;
}
