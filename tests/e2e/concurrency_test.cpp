// Scan control under load, in process: eight threads send real-time scan
// requests for real files while another sends global and machine
// configurations, restarts and pattern updates. Every request must come back
// with a verdict, and every engine handle the module made must be quit by
// the time it has stopped. Run under the sanitizers by scripts/test. Also
// the network-volume rule, which the host's scan command cannot reach.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "EventDispatch.h"
#include "amscan_ioplugin.h"
#include "module_test_fixture.h"
#include "test_string.h"
#include "vesk_scan_request.h"
#include "zr_standin.h"

namespace {

struct Verdict {
    uint32_t status; // 0: none was placed
    int32_t scan_result;
    uint32_t scanned;
};

class ScanUnderLoad : public ScanctrlModuleTest {
  protected:
    // The local host with one configuration for every real-time hour.
    static vesk_vm_config *LocalHost(int8_t scan_network_directory = 0) {
        vesk_vm_config *vm = NewVm("0000-0000-0000", 1);
        for (int8_t &i : vm->am_assignment.rts_idx)
            i = 0;
        vm->am_config[0]->scan_network_directory = scan_network_directory;
        return vm;
    }

    // One real-time request for path, as the host sends it, from a volume
    // of the given type; the placed verdict.
    static Verdict ScanOnce(const std::string &path, uint8_t volume_type = 0) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            return {};
        vesk_scan_request *req = vesk_event_new_scan_request();
        vesk_event *ev = vesk_event_alloc(0);
        EventDispatchResult *placed =
            EventDispatchResultCreate(VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION);
        if (req == nullptr || ev == nullptr || placed == nullptr) {
            vesk_event_free_scan_request(req);
            if (ev != nullptr)
                vesk_event_release(ev);
            EventDispatchResultFree(placed);
            return {};
        }
        snprintf(req->vm_uuid, sizeof req->vm_uuid, "%s", "0000-0000-0000");
        req->profile_type = VESK_PROFILE_REALTIME;
        req->event_type = 1;
        req->path = strdup(path.c_str());
        req->size = (uint64_t)st.st_size;
        req->volume_type = volume_type;
        req->ioplugin = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
        ev->dst_id = 0x47d000;
        ev->src_id = 0x100400;
        ev->type = 0x47d00c;
        ev->sync = 1;
        ev->data = req;
        ev->data_free = [](void *p) {
            vesk_event_free_scan_request(static_cast<vesk_scan_request *>(p));
        };
        ev->data_size = sizeof *req;
        ev->result = placed;
        ev->result_free = EventDispatchResultFree;
        ev->result_size = sizeof *placed;
        void *out = nullptr;
        uint64_t out_size = 0;
        Mm()->HandleEvent(ev, &out, &out_size);
        free(out);
        const auto *v = static_cast<const EventDispatchResultScanAction *>(placed->data);
        const Verdict verdict{placed->status, v->scan_result, v->scanned};
        vesk_event_release(ev);
        return verdict;
    }
};

TEST_F(ScanUnderLoad, EveryScanAnsweredAndEveryHandleQuitOnce) {
    const int live_before = ZRStandin_LiveHandles();
    CopyPatterns();
    Start("max_objs=8");
    Configure();
    ASSERT_EQ(SendVm(LocalHost()), 0);
    WriteText("clean.txt", "nothing to see here\n");

    const int kThreads = 8, kRounds = 40;
    std::atomic<int> unanswered{0}, scans{0}, scanned{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> scanners;
    for (int t = 0; t < kThreads; ++t) {
        scanners.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // A fresh copy of the test file each time: an action may move
                // it away.
                const std::string bad =
                    "bad-" + std::to_string(t) + "-" + std::to_string(i) + ".com";
                WriteText(bad, standard_test_string());
                for (const std::string &path : {std::string("clean.txt"), bad}) {
                    scans++;
                    const Verdict v = ScanOnce(path);
                    unanswered += v.status == 0;
                    scanned += v.scanned != 0;
                }
            }
        });
    }
    std::thread control([&] {
        for (int i = 0; !done.load(); ++i) {
            switch (i % 4) {
            case 0:
                SendGlobal(NewGlobal());
                break;
            case 1:
                SendVm(LocalHost());
                break;
            case 2:
                Send(0x47d005); // restart
                break;
            case 3:
                Send(0x11900f); // new patterns
                break;
            }
            g_usleep(2000);
        }
    });
    for (std::thread &t : scanners)
        t.join();
    done = true;
    control.join();

    EXPECT_EQ(scans.load(), kThreads * kRounds * 2);
    Stop();
    // Every clone and every engine object's handle is gone, none twice (a
    // second quit of a handle would take the count below where it began).
    EXPECT_EQ(ZRStandin_LiveHandles(), live_before);
    EXPECT_EQ(unanswered.load(), 0) << "of " << scans.load() << " scans";
    // The engine itself ran under the load, not only the roads around it.
    EXPECT_GT(scanned.load(), 0);
}

// A request from a network volume is scanned only where the machine's
// configuration says so; otherwise it ends before the engine, skipped.
TEST_F(ScanUnderLoad, NetworkDirectoryRequestFollowsTheSwitch) {
    struct Case {
        uint8_t volume_type;
        int8_t scan_network_directory;
        int32_t scan_result;
        uint32_t scanned;
    };
    const Case cases[] = {
        {0, 0, 1, 1},
        {VESK_VOLUME_NETWORK, 0, 8, 0},
        {VESK_VOLUME_NETWORK, 1, 1, 1},
    };
    CopyPatterns();
    Start();
    Configure();
    WriteText("clean.txt", "nothing to see here\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "volume " << (int)c.volume_type << " switch "
                                        << (int)c.scan_network_directory);
        ASSERT_EQ(SendVm(LocalHost(c.scan_network_directory)), 0);
        const Verdict v = ScanOnce("clean.txt", c.volume_type);
        EXPECT_EQ(v.status, VESK_DISPATCH_ACTION_ALLOW);
        EXPECT_EQ(v.scan_result, c.scan_result);
        EXPECT_EQ(v.scanned, c.scanned);
    }
}

} // namespace
