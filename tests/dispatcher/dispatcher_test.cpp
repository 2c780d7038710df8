// The Event Dispatcher stand-in in-process, through the real module manager
// and the real libraries: the dispatcher and probe modules subscribed with
// the real client. Each case reads the probes' shared trace.
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "EventDispatch.h"
#include "module_fixture.h"
#include "vesk_delivery.h"
#include "vesk_ids.h"

namespace {

constexpr const char *kDispatcher = "libvesk_dispatcher.so";

class DispatcherTest : public ModuleMgrTest {
  protected:
    // Loads and starts the dispatcher and the given probes (all under CORE).
    void Start(const std::string &probes) {
        Describe(Module(kDispatcher, "0x119000") + probes);
        ASSERT_TRUE(Mm()->InitAllModules());
        ASSERT_TRUE(Mm()->StartAllModules());
    }

    // A synchronous query to the dispatcher with a placed result; returns
    // the data of the result after the send (empty when none came back).
    static std::vector<uint8_t> Query(uint32_t type, uint32_t result_type,
                                      uint32_t *status = nullptr) {
        vesk_event *ev = vesk_event_alloc(0);
        EventDispatchResult *r = EventDispatchResultCreate(result_type);
        if (ev == nullptr || r == nullptr)
            abort();
        ev->dst_id = VESK_MODULE_DISPATCHER;
        ev->src_id = VESK_MODULE_CMD_HANDLER;
        ev->type = type;
        ev->result = r;
        ev->result_free = EventDispatchResultFree;
        ev->result_size = sizeof *r;
        send_vesk_event_sync(ev);
        std::vector<uint8_t> data;
        if (ev->result == r && IsValidEventDispatchResult(r, result_type)) {
            const uint8_t *p = static_cast<const uint8_t *>(r->data);
            data.assign(p, p + r->size);
            if (status != nullptr)
                *status = r->status;
        }
        vesk_event_release(ev);
        return data;
    }

    static uint32_t WordAt(const std::vector<uint8_t> &data, size_t at) {
        uint32_t w = 0;
        if (at + sizeof w <= data.size())
            memcpy(&w, data.data() + at, sizeof w);
        return w;
    }

    // How often `id` received events of `type`, from the shared trace.
    static int Receives(const char *id, uint32_t type) {
        char needle[64];
        snprintf(needle, sizeof needle, "%s receive type=0x%08x", id, type);
        std::string trace = ReadText("probes.trace");
        int n = 0;
        for (size_t at = trace.find(needle); at != std::string::npos;
             at = trace.find(needle, at + 1))
            ++n;
        return n;
    }

    // The module ids in the order they received `type`, from the trace.
    static std::vector<std::string> Order(uint32_t type) {
        char needle[40];
        snprintf(needle, sizeof needle, " receive type=0x%08x", type);
        std::vector<std::string> out;
        std::string trace = ReadText("probes.trace");
        for (size_t at = trace.find(needle); at != std::string::npos;
             at = trace.find(needle, at + 1))
            if (at >= 10 && trace.compare(at - 10, 10, "0x00119000") != 0)
                out.push_back(trace.substr(at - 10, 10));
        return out;
    }
};

constexpr uint32_t kMetrics = VESK_EVENT_DISPATCHER_GET_METRICS;
constexpr size_t kScanFlagAt = offsetof(EventDispatchResultMetrics, engine_scan_flag);
constexpr size_t kAmscanAt = offsetof(EventDispatchResultMetrics, amscan_words);

// Both probes also answer through the out-parameters: the dispatcher passes
// one on and frees the other, the framework frees the passed one because
// the sender placed a result (LeakSanitizer checks both).
TEST_F(DispatcherTest, TwoSubscribersAnswerOneSynchronousQuery) {
    Start(
        Module("libprobe_scanctrl.so", "0x47d000", "answer=7,subscribe=119010,metrics_at=16792") +
        Module("libprobe_amscan.so", "0x500400", "answer=5,subscribe=11900d/119010,metrics_at=40"));
    std::vector<uint8_t> data = Query(kMetrics, VESK_DISPATCH_RESULT_TYPE_METRICS);
    ASSERT_EQ(data.size(), VESK_DISPATCH_METRICS_SIZE);
    EXPECT_EQ(WordAt(data, kScanFlagAt), 0x47d000u);
    EXPECT_EQ(WordAt(data, kAmscanAt), 0x500400u);
    EXPECT_EQ(Receives("0x0047d000", kMetrics), 1);
    EXPECT_EQ(Receives("0x00500400", kMetrics), 1);
    // Nobody subscribed: nobody receives, the placed result stays zero.
    data = Query(VESK_EVENT_DISPATCHER_PATTERN_UPDATE, VESK_DISPATCH_RESULT_TYPE_METRICS);
    EXPECT_EQ(std::count(data.begin(), data.end(), 0), (long)VESK_DISPATCH_METRICS_SIZE);
    EXPECT_EQ(Receives("0x0047d000", VESK_EVENT_DISPATCHER_PATTERN_UPDATE), 0);
}

// A subscriber writes only into a result of the type it expects: a metrics
// answerer given a 12-byte verdict leaves it alone, a verdict answerer sets
// only the status.
TEST_F(DispatcherTest, ResultsOfAnotherTypeAreNotWrittenInto) {
    Start(Module("libprobe_scanctrl.so", "0x47d000", "subscribe=119005,metrics_at=8") +
          Module("libprobe_amscan.so", "0x500400", "subscribe=119005,verdict=3"));
    uint32_t status = 0;
    std::vector<uint8_t> data =
        Query(VESK_EVENT_DISPATCHER_SCAN_SYNC, VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION, &status);
    ASSERT_EQ(data.size(), VESK_DISPATCH_SCAN_ACTION_SIZE);
    EXPECT_EQ(std::count(data.begin(), data.end(), 0), (long)data.size());
    EXPECT_EQ(status, VESK_DISPATCH_ACTION_DENY);
    EXPECT_EQ(Receives("0x0047d000", VESK_EVENT_DISPATCHER_SCAN_SYNC), 1);
}

struct OrderCase {
    const char *name;
    const char *scanctrl_priority, *amscan_priority;
    std::vector<std::string> order;
};

class DispatcherOrderTest : public DispatcherTest,
                            public ::testing::WithParamInterface<OrderCase> {};

// Priority first (lower first), then registration order: the lower id
// starts, and so registers, first.
TEST_P(DispatcherOrderTest, PriorityThenRegistration) {
    const OrderCase &c = GetParam();
    Start(Module("libprobe_scanctrl.so", "0x47d000",
                 std::string("subscribe=119010,priority=") + c.scanctrl_priority) +
          Module("libprobe_amscan.so", "0x500400",
                 std::string("subscribe=119010,priority=") + c.amscan_priority));
    Query(kMetrics, VESK_DISPATCH_RESULT_TYPE_METRICS);
    Query(kMetrics, VESK_DISPATCH_RESULT_TYPE_METRICS);
    std::vector<std::string> twice = c.order;
    twice.insert(twice.end(), c.order.begin(), c.order.end());
    EXPECT_EQ(Order(kMetrics), twice);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DispatcherOrderTest,
    ::testing::Values(OrderCase{"SamePriority", "2", "2", {"0x0047d000", "0x00500400"}},
                      OrderCase{"LaterFirst", "3", "1", {"0x00500400", "0x0047d000"}},
                      OrderCase{"EarlierFirst", "1", "3", {"0x0047d000", "0x00500400"}}),
    [](const ::testing::TestParamInfo<OrderCase> &info) { return info.param.name; });

TEST_F(DispatcherTest, NoDeliveryAfterUnregisterAllReturns) {
    Start(Module("libprobe_scanctrl.so", "0x47d000", "subscribe=11900d/119010/11900f") +
          Module("libprobe_amscan.so", "0x500400", "subscribe=119010"));
    Query(kMetrics, VESK_DISPATCH_RESULT_TYPE_METRICS);
    ASSERT_EQ(VESKDispatchEventUnregister(VESK_MODULE_SCANENGINE, 0, nullptr), 0);
    Query(kMetrics, VESK_DISPATCH_RESULT_TYPE_METRICS);
    Query(VESK_EVENT_DISPATCHER_PATTERN_UPDATE, VESK_DISPATCH_RESULT_TYPE_METRICS);
    EXPECT_EQ(Receives("0x0047d000", kMetrics), 1);
    EXPECT_EQ(Receives("0x0047d000", VESK_EVENT_DISPATCHER_PATTERN_UPDATE), 0);
    EXPECT_EQ(Receives("0x00500400", kMetrics), 2);
    EXPECT_NE(
        ReadText("probes.trace").find("0x00119000 unregister module=0x0047d000 count=0 all gone=3"),
        std::string::npos);
}

TEST_F(DispatcherTest, UnregisterListRemovesOnlyTheListedIds) {
    Start(Module("libprobe_scanctrl.so", "0x47d000", "subscribe=11900d/119010/11900f"));
    const uint32_t ids[] = {VESK_EVENT_DISPATCHER_GET_METRICS, VESK_EVENT_DISPATCHER_STATE_READY};
    ASSERT_EQ(VESKDispatchEventUnregister(VESK_MODULE_SCANENGINE, 2, ids), 0);
    Query(kMetrics, VESK_DISPATCH_RESULT_TYPE_METRICS);
    Query(VESK_EVENT_DISPATCHER_PATTERN_UPDATE, VESK_DISPATCH_RESULT_TYPE_METRICS);
    EXPECT_EQ(Receives("0x0047d000", kMetrics), 0);
    EXPECT_EQ(Receives("0x0047d000", VESK_EVENT_DISPATCHER_PATTERN_UPDATE), 1);
}

// The first subscriber drops all its subscriptions inside its delivery: no
// deadlock, the second still gets this event, the first gets no later one.
TEST_F(DispatcherTest, SubscriberUnsubscribesInsideItsOwnDelivery) {
    Start(Module("libprobe_scanctrl.so", "0x47d000",
                 "subscribe=119010,drop_on=119010,metrics_at=16792") +
          Module("libprobe_amscan.so", "0x500400", "subscribe=119010,metrics_at=40"));
    std::vector<uint8_t> first = Query(kMetrics, VESK_DISPATCH_RESULT_TYPE_METRICS);
    EXPECT_EQ(WordAt(first, kScanFlagAt), 0x47d000u);
    EXPECT_EQ(WordAt(first, kAmscanAt), 0x500400u);
    std::vector<uint8_t> second = Query(kMetrics, VESK_DISPATCH_RESULT_TYPE_METRICS);
    EXPECT_EQ(WordAt(second, kScanFlagAt), 0u);
    EXPECT_EQ(WordAt(second, kAmscanAt), 0x500400u);
    EXPECT_EQ(Receives("0x0047d000", kMetrics), 1);
    EXPECT_NE(ReadText("probes.trace").find("0x0047d000 dropped subscriptions"), std::string::npos);
}

// An earlier subscriber (in-process, priority 1) changes the amscan probe's
// subscription in the middle of a fan-out. Removed: it is skipped for the
// event under way. Registered again (real-time scan does so with its file
// events on every machine configuration): it never stopped being
// subscribed, so the event still reaches it.
constexpr uint32_t kInProcess = 0x200000;

int DropAmscan(void *, vesk_event *, void **, uint64_t *) {
    EventDispatchUnregister(VESK_MODULE_AMSCAN);
    return 0;
}

int ReRegisterAmscan(void *, vesk_event *, void **, uint64_t *) {
    const vesk_dispatch_entry again[] = {{VESK_EVENT_DISPATCHER_GET_METRICS, 2, 0, 0}};
    VESKDispatchEventRegister(VESK_MODULE_AMSCAN, 1, again);
    return 0;
}

struct MidFanOutCase {
    const char *name;
    vesk_receive_func change;
    int receives;
    uint32_t answer;
    const char *dispatcherLine;
};

void PrintTo(const MidFanOutCase &c, std::ostream *os) {
    *os << c.name;
}

class DispatcherMidFanOutTest : public DispatcherTest,
                                public ::testing::WithParamInterface<MidFanOutCase> {};

TEST_P(DispatcherMidFanOutTest, SubscriptionIsCheckedAgainBeforeEachDelivery) {
    const MidFanOutCase &c = GetParam();
    Start(Module("libprobe_amscan.so", "0x500400", "subscribe=119010,priority=2,metrics_at=40"));
    ASSERT_EQ(vesk_delivery_register(kInProcess, c.change, nullptr), 0);
    const vesk_dispatch_entry first[] = {{kMetrics, 1, 0, 0}};
    ASSERT_EQ(VESKDispatchEventRegister(kInProcess, 1, first), 0);
    std::vector<uint8_t> data = Query(kMetrics, VESK_DISPATCH_RESULT_TYPE_METRICS);
    EXPECT_EQ(Receives("0x00500400", kMetrics), c.receives);
    EXPECT_EQ(WordAt(data, kAmscanAt), c.answer);
    EXPECT_NE(ReadText("probes.trace").find(c.dispatcherLine), std::string::npos)
        << ReadText("probes.trace");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DispatcherMidFanOutTest,
    ::testing::Values(MidFanOutCase{"Unsubscribed", DropAmscan, 0, 0,
                                    "unregister module=0x00500400 all gone=1"},
                      MidFanOutCase{"RegisteredAgain", ReRegisterAmscan, 1, 0x500400,
                                    "register module=0x00500400 count=1 size=16 taken=1"}),
    [](const ::testing::TestParamInfo<MidFanOutCase> &info) { return info.param.name; });

TEST_F(DispatcherTest, SingleFormsAndReRegistration) {
    Start(Module("libprobe_scanctrl.so", "0x47d000"));
    ASSERT_EQ(EventDispatchRegister(VESK_MODULE_SCANENGINE, kMetrics, 2, 0, 0), 0);
    // Registering again replaces the first: one delivery per event.
    ASSERT_EQ(EventDispatchRegister(VESK_MODULE_SCANENGINE, kMetrics, 1, 1, 0), 0);
    Query(kMetrics, VESK_DISPATCH_RESULT_TYPE_METRICS);
    EXPECT_EQ(Receives("0x0047d000", kMetrics), 1);
    ASSERT_EQ(EventDispatchUnregister(VESK_MODULE_SCANENGINE), 0);
    Query(kMetrics, VESK_DISPATCH_RESULT_TYPE_METRICS);
    EXPECT_EQ(Receives("0x0047d000", kMetrics), 1);
}

// Broken control records change nothing and say why; the table stays empty.
TEST_F(DispatcherTest, BrokenControlRecordsAreRefused) {
    LogCapture log;
    Start(Module("libprobe_scanctrl.so", "0x47d000"));
    const vesk_dispatch_entry table[] = {{kMetrics, 2, 0, 0}};
    vesk_dispatch_register_list good = {VESK_MODULE_SCANENGINE, 1, table};
    vesk_dispatch_register_list huge = {VESK_MODULE_SCANENGINE, 0x7fffffff, table};
    vesk_dispatch_register_list none = {VESK_MODULE_SCANENGINE, 1, nullptr};
    vesk_dispatch_register_list self = {VESK_MODULE_DISPATCHER, 1, table};
    vesk_dispatch_unregister_list noids = {VESK_MODULE_SCANENGINE, 3, nullptr};
    const vesk_dispatch_entry control[] = {{VESK_EVENT_DISPATCHER_DUMP, 2, 0, 0}};
    vesk_dispatch_register_list ctl = {VESK_MODULE_SCANENGINE, 1, control};
    const struct {
        uint32_t type;
        void *data;
        uint64_t size;
        const char *line;
    } cases[] = {
        {VESK_EVENT_DISPATCHER_REGISTER_LIST, &good, 8,
         "Refuse register list from 0x0047d000: size=8"},
        {VESK_EVENT_DISPATCHER_REGISTER_LIST, nullptr, 0,
         "Refuse register list from 0x0047d000: size=0"},
        {VESK_EVENT_DISPATCHER_REGISTER_LIST, &huge, 16,
         "Refuse register list from 0x0047d000: size=16"},
        {VESK_EVENT_DISPATCHER_REGISTER_LIST, &none, 16,
         "Refuse register list from 0x0047d000: size=16"},
        {VESK_EVENT_DISPATCHER_REGISTER_LIST, &self, 16,
         "Refuse register list from 0x0047d000: size=16"},
        {VESK_EVENT_DISPATCHER_UNREGISTER_LIST, &noids, 16,
         "Refuse unregister list from 0x0047d000: size=16"},
        {VESK_EVENT_DISPATCHER_REGISTER, &good, 16, "Refuse register from 0x0047d000: size=16"},
        {VESK_EVENT_DISPATCHER_UNREGISTER, &good, 16, "Refuse unregister from 0x0047d000: size=16"},
        {VESK_EVENT_DISPATCHER_REGISTER_LIST, &ctl, 16,
         nullptr}, // taken=0: control ids are not published
    };
    for (const auto &c : cases) {
        vesk_event *ev = vesk_event_alloc(0);
        ASSERT_NE(ev, nullptr);
        ev->dst_id = VESK_MODULE_DISPATCHER;
        ev->src_id = VESK_MODULE_SCANENGINE;
        ev->type = c.type;
        ev->data = c.data;
        ev->data_size = c.size;
        send_vesk_event_sync(ev);
        ev->data = nullptr;
        vesk_event_release(ev);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.Has(std::string("[kv_am/3] | [DISPATCHER] ") + c.line))
                << c.line << "\n"
                << log.All();
        }
    }
    EXPECT_NE(ReadText("probes.trace").find("register module=0x0047d000 count=1 size=16 taken=0"),
              std::string::npos);
    Query(kMetrics, VESK_DISPATCH_RESULT_TYPE_METRICS);
    EXPECT_EQ(Receives("0x0047d000", kMetrics), 0);
}

TEST_F(DispatcherTest, DumpWritesTheTableInDeliveryOrder) {
    Start(Module("libprobe_scanctrl.so", "0x47d000", "subscribe=119010/11900d") +
          Module("libprobe_amscan.so", "0x500400", "subscribe=119010,priority=1"));
    EventDispatchDump();
    for (int i = 0; i < 2000 && ReadText("dispatcher.dmp") == "<missing>"; ++i)
        g_usleep(1000);
    EXPECT_EQ(
        ReadText("dispatcher.dmp"),
        "[DISPATCHER] disable_hook=0 at_ns=0\n"
        "0x0011900d VESK_EVENT_DISPATCHER_GLOBAL_CONFIG module=0x0047d000 priority=2 mode=0 "
        "flag=0\n"
        "0x00119010 VESK_EVENT_DISPATCHER_GET_METRICS module=0x00500400 priority=1 mode=0 flag=0\n"
        "0x00119010 VESK_EVENT_DISPATCHER_GET_METRICS module=0x0047d000 priority=2 mode=0 "
        "flag=0\n");
    EXPECT_NE(
        ReadText("probes.trace").find("0x00119000 receive type=0x00119003 src=0x00100400 sync=0"),
        std::string::npos);
}

// At stop the dispatcher takes the disable-hook event before any module is
// told to stop; the modules' unsubscriptions follow at their notify-stop.
TEST_F(DispatcherTest, DisableHookComesBeforeAnyNotifyStop) {
    Start(Module("libprobe_scanctrl.so", "0x47d000", "subscribe=119010") +
          Module("libprobe_amscan.so", "0x500400", "subscribe=119010"));
    Mm()->StopAllModules();
    std::string trace = ReadText("probes.trace");
    size_t hook = trace.find("0x00119000 receive type=0x00119013 src=0x00100400 sync=1");
    ASSERT_NE(hook, std::string::npos) << trace;
    size_t notify = trace.find("notify_stop");
    ASSERT_NE(notify, std::string::npos) << trace;
    EXPECT_LT(hook, notify) << trace;
    EXPECT_NE(trace.find("unregister module=0x00500400 count=0 all gone=1"), std::string::npos)
        << trace;
    EXPECT_NE(trace.find("unregister module=0x0047d000 count=0 all gone=1"), std::string::npos)
        << trace;
}

// Queries from several threads while a module subscribes and unsubscribes
// over and over from inside and outside deliveries (run under TSan too).
TEST_F(DispatcherTest, ConcurrentQueriesAndSubscriptionChanges) {
    Start(Module("libprobe_scanctrl.so", "0x47d000", "subscribe=119010,metrics_at=16792") +
          Module("libprobe_amscan.so", "0x500400", "subscribe=119010,metrics_at=40"));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&] {
            while (!stop.load()) {
                std::vector<uint8_t> d = Query(kMetrics, VESK_DISPATCH_RESULT_TYPE_METRICS);
                if (WordAt(d, kScanFlagAt) != 0x47d000u)
                    bad.fetch_add(1);
            }
        });
    const vesk_dispatch_entry table[] = {{kMetrics, 2, 0, 0}};
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(VESKDispatchEventRegister(VESK_MODULE_AMSCAN, 1, table), 0);
        ASSERT_EQ(VESKDispatchEventUnregister(VESK_MODULE_AMSCAN, 0, nullptr), 0);
    }
    stop.store(true);
    for (std::thread &t : senders)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
