// Deliveries racing with unloading: run plain, under ASan and under TSan.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "module_fixture.h"

namespace {

// Four senders deliver synchronously to a probe while a fifth thread turns
// its feature off and on 200 times. Nothing may reach the module between its
// destroy and its next init; under the sanitizers no access may touch a
// freed context or a closed library.
TEST_F(ModuleMgrTest, DeliveriesRaceWithFeatureToggling)
{
    Describe(Module("libprobe_dispatcher.so", "0x119000"), Module("libprobe_scanctrl.so", "0x47d000", "delay_us=20"));
    ASSERT_TRUE(Mm()->InitAllModules());
    ASSERT_TRUE(Mm()->StartAllModules());

    std::atomic<bool> done{false};
    std::atomic<long> answered{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&] {
            while (!done.load()) {
                SendSync(0x47d000, 0x47d001);
                answered.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        std::vector<std::string> features;
        if (i % 2 == 0)
            features.push_back("AV");
        ASSERT_TRUE(Mm()->ReactToActiveFeatures(features));
    }
    done.store(true);
    for (std::thread &t : senders)
        t.join();
    EXPECT_GT(answered.load(), 0);

    // Trace order: receive lines only between an init and the next destroy.
    std::string trace = ReadText("probe-0047d000.trace");
    bool live = false;
    int inits = 0, receives = 0;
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
    EXPECT_EQ(inits, 100);
    EXPECT_GT(receives, 0);
}

} // namespace
