// The receive operation's routing through the real module: the refusal
// before the first global configuration, unknown ids, metrics into the
// type-6 block only, machine deletion without regard to case, the machine
// queries, the top-N dump, a restart while a scan holds the old engine
// object, the engine clone for a sender and the quarantine answers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../ombra/test_string.h"

#include "fault_ioplugin.h"
#include "pipeline_fixture.h"
#include "scanctrl_am_vm.h"
#include "zr_engine.h"
#include "zr_standin.h"

namespace {

// The payload of the machine queries, as senders lay it out.
struct VmQuery {
    // The text lies inside the struct, so one calloc and one free cover the whole payload. Its 48
    // bytes put profile_type at offset 48; another size or order would move what the receiver
    // reads.
    char uuid[48];
    int32_t profile_type;
};

// The defaults let a test tell an answer of 0 from no answer at all: has_int turns true only when
// four bytes came back.
struct Answer {
    int rc = -1;
    bool has_int = false;
    int32_t value = 0;
};

// A synchronous event whose 4-byte answer comes through the receive
// outputs. The event frees data with data_free.
Answer Ask(uint32_t type, void *data, vesk_free_func data_free = free) {
    // The event takes over data and releases it with data_free, so the default suits blocks from
    // calloc and strdup, and a null payload too.
    vesk_event *ev = vesk_event_alloc(0);
    ev->dst_id = 0x47d000;
    ev->src_id = 0x119000;
    ev->type = type;
    ev->data = data;
    ev->data_free = data_free;
    ev->sync = 1;
    void *out = nullptr;
    uint64_t size = 0;
    Answer a;
    a.rc = ModuleMgr::GetInstance()->HandleEvent(ev, &out, &size);
    // The buffer is read as an int32_t only if its size is exactly 4. It belongs to the caller, so
    // the value is copied out before the free below, which also runs when nothing came back.
    if (out != nullptr && size == sizeof(int32_t)) {
        a.has_int = true;
        a.value = *static_cast<int32_t *>(out);
    }
    free(out);
    vesk_event_release(ev);
    return a;
}

// The zeroed block goes to the event, which frees it. A uuid longer than 47 characters is cut,
// still with its terminator.
VmQuery *Query(const char *uuid, int profile) {
    auto *q = static_cast<VmQuery *>(calloc(1, sizeof(VmQuery)));
    snprintf(q->uuid, sizeof q->uuid, "%s", uuid);
    q->profile_type = profile;
    return q;
}

// Tests that call Start send the first global configuration themselves, while StartConfigured
// leaves the module ready for scans with one machine in its list.
class ScanctrlRouting : public PipelineTest {};

// The machine, the scan and the query all get 3, and the machine list stays empty, so the refusal
// comes before any state changes.
TEST_F(ScanctrlRouting, EventsBeforeTheFirstGlobalConfigurationAreRefused) {
    Start();
    EXPECT_EQ(SendVm(Machine(kLocalUuid, nullptr)), 3);
    std::string path = MakeFile("clean.txt", "plain words\n");
    EXPECT_EQ(Scan(kScanResult, Request(path, VESK_PROFILE_MANUAL, 0)).rc, 3);
    EXPECT_EQ(Ask(0x47d008, Query(kLocalUuid, 2)).rc, 3);
    EXPECT_TRUE(m_context()->vm_manager->m_vmlist.empty());
    EXPECT_NE(m_log.All().find("SCTRL object has NOT been initialized."), std::string::npos);

    // Once a configuration is there, ids the module doesn't know are answered with 0, so 3 tells
    // of the missing configuration and not of the id.
    SetMaxSize(0);
    EXPECT_EQ(Send(0x47d0ff), 0);
    EXPECT_EQ(Send(0x0ffffcee), 0);
}

TEST_F(ScanctrlRouting, HandlersLogTheirNamesOnEntryAndExit) {
    StartConfigured();
    // StartConfigured has already sent the global and machine configurations, so only the deletion
    // and the query are still needed. No machine is called "nobody", yet the handler must log both
    // its lines.
    Send(0x11900a, strdup("nobody"), free);
    Send(0x119009);
    std::string all = m_log.All();
    for (const char *name :
         {"VESK_EVENT_DISPATCHER_GLOBAL_CONFIG", "VESK_EVENT_DISPATCHER_VM_CONFIG",
          "VESK_EVENT_COMMON_DELETE_VM", "VESK_EVENT_SCANENGINE_QUERY_VM"}) {
        EXPECT_NE(all.find(std::string(">>Receive Event: ") + name), std::string::npos) << name;
        EXPECT_NE(all.find(std::string("<<Receive Event: ") + name), std::string::npos) << name;
    }
}

TEST_F(ScanctrlRouting, GlobalConfigurationDumpNeverShowsTheProxyPassword) {
    Start();
    vesk_global_config *g = NewGlobal();
    g->proxy_auth_user = strdup("proxy-user");
    g->proxy_auth_pass = strdup("pw-not-for-logs");
    ASSERT_EQ(SendGlobal(g), 0);
    std::string all = m_log.All();
    // The user name proves that the dump was written; without this check an empty log would pass
    // the password check below.
    EXPECT_NE(all.find("proxy_auth_user = proxy-user"), std::string::npos);
    EXPECT_EQ(all.find("pw-not-for-logs"), std::string::npos);
}

// Sends the metrics event with `placed` in the result slot.
int SendMetrics(EventDispatchResult *placed) {
    vesk_event *ev = vesk_event_alloc(0);
    ev->dst_id = 0x47d000;
    ev->src_id = 0x119000;
    ev->type = 0x119010;
    ev->sync = 1;
    ev->result = placed;
    ev->result_size = sizeof *placed;
    ev->result_free = EventDispatchResultFree; // taken back before the release
    int rc = ModuleMgr::GetInstance()->HandleEvent(ev, nullptr, nullptr);
    // The caller still reads the block after this call and frees it itself. Left in the event, it
    // would be freed by the release and then a second time.
    ev->result = nullptr;
    vesk_event_release(ev);
    return rc;
}

TEST_F(ScanctrlRouting, MetricsOnlyIntoATypeSixBlockAtItsOffsets) {
    StartConfigured();
    // This real-time scan gives the top-N text the file name that is looked for below.
    std::string path = MakeFile("seen.txt", "plain words\n");
    ASSERT_EQ(Scan(kScanResult, Request(path, VESK_PROFILE_REALTIME, 1)).result_code,
              VESK_RESULT_CLEAN);

    EventDispatchResult *one = EventDispatchResultCreate(VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION);
    // A block of the wrong type is refused with 15. The copy taken here shows that the refusal
    // leaves its bytes alone, as it does its status.
    std::string before(static_cast<char *>(one->data), VESK_DISPATCH_SCAN_ACTION_SIZE);
    EXPECT_EQ(SendMetrics(one), 15);
    EXPECT_EQ(std::string(static_cast<char *>(one->data), VESK_DISPATCH_SCAN_ACTION_SIZE), before);
    EXPECT_EQ(one->status, 0u);
    EventDispatchResultFree(one);

    EventDispatchResult *six = EventDispatchResultCreate(VESK_DISPATCH_RESULT_TYPE_METRICS);
    ASSERT_EQ(SendMetrics(six), 0);
    const char *block = static_cast<const char *>(six->data);
    // The three texts are reached by raw byte offset, so a field that moves within the block fails
    // here. They go with the block when it is freed.
    char *top10 = *reinterpret_cast<char *const *>(block + 16760);
    char *metrics = *reinterpret_cast<char *const *>(block + 16808);
    char *telemetry = *reinterpret_cast<char *const *>(block + 16816);
    ASSERT_NE(top10, nullptr);
    EXPECT_NE(std::string(top10).find("seen.txt"), std::string::npos) << top10;
    EXPECT_NE(metrics, nullptr);
    EXPECT_NE(telemetry, nullptr);
    // Nothing outside scan control's fields is written.
    for (size_t off = 0; off < 16760; ++off)
        ASSERT_EQ(block[off], 0) << "byte " << off;
    EventDispatchResultFree(six);
}

TEST_F(ScanctrlRouting, DeleteMachineIgnoresLetterCase) {
    StartConfigured(nullptr, "Host-A");
    ASSERT_EQ(m_context()->vm_manager->m_vmlist.size(), 1u);
    // Deleting a machine that isn't there also answers 0, so only the size of the list tells
    // whether something was removed. The second deletion uses another id for the same work.
    EXPECT_EQ(Send(0x11900a, strdup("host-b"), free), 0);
    EXPECT_EQ(m_context()->vm_manager->m_vmlist.size(), 1u);
    EXPECT_EQ(Send(0x0ffffc05, strdup("HOST-a"), free), 0);
    EXPECT_TRUE(m_context()->vm_manager->m_vmlist.empty());
    EXPECT_NE(m_log.All().find("vm found, and delete"), std::string::npos);
}

TEST_F(ScanctrlRouting, ConfigurationQueryAnswersTheIdOrMinusTwo) {
    Start();
    SetMaxSize(0);
    vesk_vm_config *vm = Machine(kLocalUuid, nullptr);
    vm->am_assignment.ms_idx = -1; // real time only
    ASSERT_EQ(SendVm(vm), 0);
    // Only the first row finds a configuration, with id 7. The known machine has none for profiles
    // 2, 3 and 9, and the unknown uuid has no machine; all of these give -2 in the answer while
    // the event itself returns 0.
    struct Row {
        const char *uuid;
        int profile;
        int32_t answer;
    } rows[] = {{kLocalUuid, 1, 7},
                {kLocalUuid, 2, -2},
                {kLocalUuid, 3, -2},
                {"unknown", 1, -2},
                {kLocalUuid, 9, -2}};
    for (const Row &r : rows) {
        Answer a = Ask(0x47d008, Query(r.uuid, r.profile));
        EXPECT_EQ(a.rc, 0);
        ASSERT_TRUE(a.has_int) << r.uuid << " " << r.profile;
        EXPECT_EQ(a.value, r.answer) << r.uuid << " " << r.profile;
    }
    Answer none = Ask(0x47d008, nullptr);
    ASSERT_TRUE(none.has_int);
    EXPECT_EQ(none.value, -2);
}

TEST_F(ScanctrlRouting, ManualConfigurationCopyAndOnDemandFilter) {
    StartConfigured([](vesk_am_config *c) { c->extlist_Process = strdup("exe,com"); });
    // Both ids leave their object in ev->result together with its free function, so the release
    // below disposes of it. Only 0x47d00f is known here to give a vesk_am_config, hence the check
    // before the cast.
    for (uint32_t type : {0x47d00fu, 0x0ffffc09u}) {
        SCOPED_TRACE(type);
        vesk_event *ev = vesk_event_alloc(0);
        ev->dst_id = 0x47d000;
        ev->type = type;
        ev->data = Query(kLocalUuid, 2);
        ev->sync = 1;
        int rc = Mm()->HandleEvent(ev, nullptr, nullptr);
        EXPECT_EQ(rc, 0);
        ASSERT_NE(ev->result, nullptr);
        EXPECT_NE(ev->result_free, nullptr);
        if (type == 0x47d00fu) {
            EXPECT_EQ(static_cast<vesk_am_config *>(ev->result)->config_id, 7);
        }
        vesk_event_release(ev);
    }
    vesk_event *ev = vesk_event_alloc(0);
    ev->dst_id = 0x47d000;
    ev->type = 0x47d00f;
    // Unlike query 0x47d008, this one reports an unknown machine through the return code, and no
    // result is placed.
    ev->data = Query("nobody", 2);
    ev->sync = 1;
    EXPECT_EQ(Mm()->HandleEvent(ev, nullptr, nullptr), -2);
    EXPECT_EQ(ev->result, nullptr);
    vesk_event_release(ev);
}

TEST_F(ScanctrlRouting, TopNDumpWritesOnlyWithAPath) {
    StartConfigured();
    std::string path = MakeFile("seen.txt", "plain words\n");
    ASSERT_EQ(Scan(kScanResult, Request(path, VESK_PROFILE_REALTIME, 2)).result_code,
              VESK_RESULT_CLEAN);
    // Without a path the event still answers 0, but no file may appear in the working folder.
    EXPECT_EQ(Send(0x47d00e), 0);
    EXPECT_FALSE(g_file_test("topn.txt", G_FILE_TEST_EXISTS));
    std::string out = m_dir.File("topn.txt");
    EXPECT_EQ(Send(0x47d00e, strdup(out.c_str()), free), 0);
    std::string text = ReadText(out);
    EXPECT_NE(text.find("seen.txt"), std::string::npos) << text;
    EXPECT_NE(text.find("CloseCount           = 1"), std::string::npos) << text;
}

TEST_F(ScanctrlRouting, QuarantineRestoreAndDeleteOfUnknownItemsAnswer404) {
    StartConfigured();
    // The outcome travels in the four-byte answer: 404 for an item that isn't found, -1 for a null
    // payload. The event's own return code stays 0 for the unknown items.
    Answer restore = Ask(0x47d009, strdup("no-such-item"));
    EXPECT_EQ(restore.rc, 0);
    ASSERT_TRUE(restore.has_int);
    EXPECT_EQ(restore.value, 404);
    Answer del = Ask(0x47d011, strdup("../guests/0000-0000-0000/quarantined/no-such-item"));
    EXPECT_EQ(del.rc, 0);
    ASSERT_TRUE(del.has_int);
    EXPECT_EQ(del.value, 404);
    Answer empty = Ask(0x47d009, nullptr);
    ASSERT_TRUE(empty.has_int);
    EXPECT_EQ(empty.value, -1);
}

TEST_F(ScanctrlRouting, CloneOnlyIntoAPlacedHandleBuffer) {
    StartConfigured();
    // Taken after the start, so the module's own handles are part of the base and only a clone
    // made for the sender can raise the count.
    const int live = ZRStandin_LiveHandles();
    char uuid[] = "0000-0000-0000";
    struct Row {
        const char *name;
        bool buffer;
        uint64_t size;
        int rc;
    } rows[] = {{"HandleBuffer", true, sizeof(ZRHANDLE), 0},
                {"NoBuffer", false, 0, 14},
                {"BufferTooSmall", true, 4, 14}};
    // A size of 4 is less than a 64-bit handle needs, so it is refused with 14 just like a missing
    // buffer. In both cases no clone may be left alive.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ZRHANDLE h = nullptr;
        vesk_event *ev = vesk_event_alloc(0);
        ev->dst_id = 0x47d000;
        ev->type = 0x47d014;
        ev->data = uuid; // the sender keeps it
        ev->sync = 1;
        if (r.buffer) {
            ev->result = &h;
            ev->result_size = r.size;
        }
        EXPECT_EQ(Mm()->HandleEvent(ev, nullptr, nullptr), r.rc);
        // The uuid is an array on this stack. The module must have cleared the pointer, so that
        // the release finds nothing to free.
        EXPECT_EQ(ev->data, nullptr);
        // The result points at the local h, so it is taken out before the event is released.
        ev->result = nullptr;
        vesk_event_release(ev);
        EXPECT_EQ(h != nullptr, r.rc == 0);
        EXPECT_EQ(ZRStandin_LiveHandles(), live + (h != nullptr ? 1 : 0));
        if (h != nullptr)
            ZRQuit(h);
    }
    EXPECT_EQ(ZRStandin_LiveHandles(), live);
}

// A plug-in over a clean buffer whose first read waits until released.
class HeldPlugin : public MemIoPlugin {
  public:
    HeldPlugin() : MemIoPlugin("plain words, held\n") {
        // The hook runs on the scanning thread. Waiting gives up the mutex, so the test thread can
        // get in to call Release; since m_released then stays true, later reads pass without
        // stopping.
        hook = [this](IoOp op, int) {
            if (op != IoOp::Read)
                return;
            std::unique_lock<std::mutex> l(m_mu);
            m_reading = true;
            m_cv.notify_all();
            m_cv.wait(l, [this] { return m_released; });
        };
    }
    void WaitForRead() {
        std::unique_lock<std::mutex> l(m_mu);
        // m_reading stays set, so this returns at once if the read came first.
        m_cv.wait(l, [this] { return m_reading; });
    }
    void Release() {
        std::lock_guard<std::mutex> l(m_mu);
        m_released = true;
        m_cv.notify_all();
    }

  private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_reading = false, m_released = false;
};

TEST_F(ScanctrlRouting, RestartWhileAScanHoldsTheOldObject) {
    StartConfigured();
    sctrl_obj *old = Current();
    HeldPlugin plugin;
    Reply held;
    std::thread scan(
        [&] { held = Scan(kScanResult, Request("held.txt", VESK_PROFILE_MANUAL, 0, plugin)); });
    // Without this wait the restart could arrive before the scan has taken its engine object, and
    // there would be no old object in use to look at.
    plugin.WaitForRead();
    EXPECT_EQ(old->threads, 1);
    EXPECT_EQ(Send(0x47d005), 0);
    EXPECT_EQ(WorkingObjects(), 2);
    EXPECT_NE(Current(), old);

    // Even this unknown id makes the module look through its working objects. The old one has
    // threads at 1 and stays; the same event after the join finds it idle and brings the count
    // from 2 to 1.
    EXPECT_EQ(Send(0x47d0ff), 0);
    EXPECT_NE(m_log.All().find("We found that there are more than 1 working objects: 2"),
              std::string::npos);
    EXPECT_EQ(WorkingObjects(), 2) << "the old object stays while its scan runs";

    // The scan must be let go before the join, which would otherwise never return. The scan thread
    // writes held, so it is read only after the join.
    plugin.Release();
    scan.join();
    EXPECT_EQ(held.rc, 0);
    EXPECT_EQ(held.result_code, VESK_RESULT_CLEAN);
    EXPECT_EQ(Send(0x47d0ff), 0);
    EXPECT_EQ(WorkingObjects(), 1);
}

} // namespace

namespace {

// Scans on 8 threads while configurations, restarts and pattern updates
// arrive: every scan is answered, and once the module is gone every engine
// handle it made has been quit.
TEST_F(ScanctrlRouting, ScansOnEightThreadsBesideConfigurationChanges) {
    const int before = ZRStandin_LiveHandles();
    StartConfigured();
    std::string bad = MakeFile("sample.com", standard_test_string());
    std::string good = MakeFile("good.txt", "plain words\n");
    std::atomic<int> answered{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 12; ++i) {
                // The parity of i + t makes neighbouring threads start with opposite files, so
                // infected and clean scans run side by side and a mixed-up result shows in wrong.
                const bool infected = (i + t) % 2 == 0;
                Reply r =
                    Scan(kScanResult,
                         Request(infected ? bad : good,
                                 i % 3 == 0 ? VESK_PROFILE_REALTIME : VESK_PROFILE_MANUAL, 1));
                if (r.rc == 0 && r.has_result)
                    ++answered;
                if (r.has_result &&
                    r.result_code != (infected ? VESK_RESULT_DETECTION : VESK_RESULT_CLEAN))
                    ++wrong;
            }
        });
    // The size limit switches between 0 and 1 and the CPU limit changes with each round, while the
    // restart replaces the engine object under running scans. The return codes are not looked at;
    // the scans' answers decide.
    for (int round = 0; round < 6; ++round) {
        vesk_global_config *g = NewGlobal();
        g->max_file_scan_size_mb = (uint32_t)(round % 2);
        SendGlobal(g);
        SendVm(Machine(kLocalUuid, [round](vesk_am_config *c) { c->cpu_limit = (uint8_t)round; }));
        Send(0x47d005);
        Send(0x11900f);
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(answered.load(), 8 * 12);
    EXPECT_EQ(wrong.load(), 0);
    // The threads are joined first, so no scan still holds a handle. The count was taken before
    // the start and can match only after the module has been released.
    Stop();
    Mm()->ReleaseAllModules();
    EXPECT_EQ(ZRStandin_LiveHandles(), before);
}

} // namespace
