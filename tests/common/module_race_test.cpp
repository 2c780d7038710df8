// Deliveries racing with unloading: run plain, under ASan and under TSan.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "EventDispatch.h"
#include "module_fixture.h"

namespace {

// Trace order: receive lines only between an init and the next destroy.
void ExpectReceivesOnlyWhileLive(const std::string &trace, int &inits, int &receives) {
    bool live = false;
    size_t pos = 0;
    while (pos < trace.size()) {
        size_t nl = trace.find('\n', pos);
        std::string line = trace.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.find(" init ") != std::string::npos) {
            live = true;
            ++inits;
        } else if (line.find(" destroy") != std::string::npos) {
            live = false;
        } else if (line.find(" receive ") != std::string::npos) {
            ++receives;
            ASSERT_TRUE(live) << "receive outside a live module at byte " << pos;
        }
    }
}

// Turns the AV feature on, off, on... `times` times in all.
void ToggleAv(int times) {
    for (int i = 0; i < times; ++i) {
        std::vector<std::string> features;
        if (i % 2 == 0)
            features.push_back("AV");
        ASSERT_TRUE(ModuleMgr::GetInstance()->ReactToActiveFeatures(features));
    }
}

// Four senders deliver (mostly synchronously) to a probe while a fifth thread turns
// its feature off and on 200 times. Nothing may reach the module between its
// destroy and its next init; under the sanitizers no access may touch a
// freed context or a closed library.
TEST_F(ModuleMgrTest, DeliveriesRaceWithFeatureToggling) {
    Describe(Module("libprobe_dispatcher.so", "0x119000"),
             Module("libprobe_scanctrl.so", "0x47d000", "delay_us=20"));
    ASSERT_TRUE(Mm()->InitAllModules());
    ASSERT_TRUE(Mm()->StartAllModules());

    std::atomic<bool> done{false};
    std::atomic<long> answered{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&] {
            for (unsigned n = 0; !done.load(); ++n) {
                if (n % 4 == 3) {
                    // Some go through the pools, so pool threads race too.
                    vesk_event *ev = vesk_event_alloc(0);
                    ev->dst_id = 0x47d000;
                    ev->src_id = 0x100400;
                    ev->type = 0x47d002;
                    send_vesk_event_async(ev);
                    vesk_event_release(ev);
                    continue;
                }
                SendSync(0x47d000, 0x47d001);
                answered.fetch_add(1);
            }
        });
    }
    ToggleAv(200);
    done.store(true);
    for (std::thread &t : senders)
        t.join();
    EXPECT_GT(answered.load(), 0);
    while (__atomic_load_n(&get_vesk_ctx()->in_flight, __ATOMIC_SEQ_CST) > 0)
        g_usleep(1000);

    int inits = 0, receives = 0;
    ExpectReceivesOnlyWhileLive(ReadText("probe-0047d000.trace"), inits, receives);
    EXPECT_EQ(inits, 100);
    EXPECT_GT(receives, 0);
}

// The real road of a query: senders query the dispatcher while the feature
// of its subscriber goes off and on; the probe subscribes at start and
// unsubscribes at notify-stop, so fan-outs race with unloads and with the
// new instance's subscription.
TEST_F(ModuleMgrTest, DispatcherFanOutsRaceWithFeatureToggling) {
    Describe(Module("libvesk_dispatcher.so", "0x119000"),
             Module("libprobe_scanctrl.so", "0x47d000",
                    "subscribe=119010,metrics_at=16792,delay_us=20"));
    ASSERT_TRUE(Mm()->InitAllModules());
    ASSERT_TRUE(Mm()->StartAllModules());

    std::atomic<bool> done{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&] {
            while (!done.load()) {
                vesk_event *ev = vesk_event_alloc(0);
                EventDispatchResult *r =
                    EventDispatchResultCreate(VESK_DISPATCH_RESULT_TYPE_METRICS);
                ev->dst_id = 0x119000;
                ev->src_id = 0x132000;
                ev->type = 0x119010;
                ev->result = r;
                ev->result_free = EventDispatchResultFree;
                ev->result_size = sizeof *r;
                send_vesk_event_sync(ev);
                vesk_event_release(ev);
            }
        });
    }
    ToggleAv(100);
    done.store(true);
    for (std::thread &t : senders)
        t.join();

    int inits = 0, receives = 0;
    ExpectReceivesOnlyWhileLive(ReadText("probe-0047d000.trace"), inits, receives);
    EXPECT_EQ(inits, 50);
    EXPECT_GT(receives, 0);
}

} // namespace
