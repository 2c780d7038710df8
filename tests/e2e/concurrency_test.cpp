// Scan control under load, in process: eight threads send real-time scan
// requests for real files while another sends global and machine
// configurations, restarts and pattern updates. Every request must come back
// with a verdict, and every engine handle the module made must be quit by
// the time it has stopped. Run under the sanitizers by scripts/test.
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

class ScanUnderLoad : public ScanctrlModuleTest {
  protected:
    // One real-time request for path, as the host sends it; the placed
    // verdict's status (0: none was placed).
    static uint32_t ScanOnce(const std::string &path) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            return 0;
        vesk_scan_request *req = vesk_event_new_scan_request();
        vesk_event *ev = vesk_event_alloc(0);
        EventDispatchResult *placed =
            EventDispatchResultCreate(VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION);
        if (req == nullptr || ev == nullptr || placed == nullptr) {
            vesk_event_free_scan_request(req);
            if (ev != nullptr)
                vesk_event_release(ev);
            EventDispatchResultFree(placed);
            return 0;
        }
        snprintf(req->vm_uuid, sizeof req->vm_uuid, "%s", "0000-0000-0000");
        req->profile_type = VESK_PROFILE_REALTIME;
        req->event_type = 1;
        req->path = strdup(path.c_str());
        req->size = (uint64_t)st.st_size;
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
        const uint32_t status = placed->status;
        vesk_event_release(ev);
        return status;
    }
};

TEST_F(ScanUnderLoad, EveryScanAnsweredAndEveryHandleQuitOnce) {
    const int live_before = ZRStandin_LiveHandles();
    CopyPatterns();
    Start("max_objs=8");
    Configure();
    ASSERT_EQ(SendVm(NewVm("0000-0000-0000", 1)), 0);
    WriteText("clean.txt", "nothing to see here\n");

    const int kThreads = 8, kRounds = 40;
    std::atomic<int> unanswered{0}, scans{0};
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
                    if (ScanOnce(path) == 0)
                        unanswered++;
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
                SendVm(NewVm("0000-0000-0000", 1));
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
}

} // namespace
