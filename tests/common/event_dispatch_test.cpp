// The dispatch client and the dispatch results: what the dispatcher receives
// from each send (an in-process receiver stands in for it here), and the
// result records' creation, checks and release.
#include "EventDispatch.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "vesk_delivery.h"
#include "vesk_event.h"
#include "vesk_log.h"

// Defined in tests/common/dispatch_c_layout.c, which is compiled as C, so the declaration needs C
// linkage to link. The argument picks a case of the switch there and an unknown one returns 0; a
// new check needs a case on that side too.
extern "C" size_t vesk_dispatch_c_layout(int which);

namespace {

// What one event to the dispatcher carried, copied during its delivery.
struct Seen {
    uint32_t dst, src, type, sync;
    uint64_t data_size;
    bool has_free;
    std::vector<uint8_t> payload;
    std::vector<vesk_dispatch_entry> entries;
    std::vector<uint32_t> ids;
    // Tells a null id list from an empty one, since ids is empty for both.
    bool ids_null = false;
    std::thread::id thread;
};

// Registers itself as the receiver for VESK_MODULE_DISPATCHER and keeps a copy of what arrives.
// Receive may run on another thread than the test, so m_seen is touched under m_mutex alone.
class FakeDispatcher {
  public:
    FakeDispatcher() {
        // "this" comes back as the self argument of Receive. A constructor cannot use the ASSERT
        // macros, so the outcome is kept for SetUp to check through ok().
        m_ok = vesk_delivery_register(VESK_MODULE_DISPATCHER, &FakeDispatcher::Receive, this) == 0;
    }
    bool ok() const { return m_ok; }
    // Returns a copy taken under the lock, so a test can walk it while another delivery adds to
    // m_seen.
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_seen;
    }
    // Polls for events that are delivered asynchronously: up to 2000 rounds with a sleep of 1000
    // microseconds, so it gives up after roughly two seconds or a little more.
    bool WaitFor(size_t n) {
        for (int i = 0; i < 2000; ++i) {
            if (seen().size() >= n)
                return true;
            g_usleep(1000);
        }
        return false;
    }

  private:
    // Copies whatever the tests look at before returning, because the payload and the arrays it
    // points to belong to the sender and may be gone after the delivery.
    static int Receive(void *self, vesk_event *ev, void **, uint64_t *) {
        Seen s{ev->dst_id,
               ev->src_id,
               ev->type,
               ev->sync,
               ev->data_size,
               ev->data_free != nullptr,
               {},
               {},
               {},
               false,
               std::this_thread::get_id()};
        if (ev->data != nullptr) {
            const uint8_t *p = static_cast<const uint8_t *>(ev->data);
            s.payload.assign(p, p + ev->data_size);
        }
        // Both the type and the exact size must match before the data is read as a list. The
        // payload bytes hold just the pointer to the entries, so the entries are copied here,
        // while the pointer is still good.
        if (ev->type == VESK_EVENT_DISPATCHER_REGISTER_LIST &&
            ev->data_size == sizeof(vesk_dispatch_register_list)) {
            auto *l = static_cast<const vesk_dispatch_register_list *>(ev->data);
            s.entries.assign(l->entries, l->entries + l->count);
        }
        if (ev->type == VESK_EVENT_DISPATCHER_UNREGISTER_LIST &&
            ev->data_size == sizeof(vesk_dispatch_unregister_list)) {
            auto *l = static_cast<const vesk_dispatch_unregister_list *>(ev->data);
            s.ids_null = l->ids == nullptr;
            // With a null list there is nothing to read, whatever the count says.
            if (l->ids != nullptr)
                s.ids.assign(l->ids, l->ids + l->count);
        }
        auto *d = static_cast<FakeDispatcher *>(self);
        // The record is built before the lock is taken, so the lock covers just the append.
        std::lock_guard<std::mutex> g(d->m_mutex);
        d->m_seen.push_back(std::move(s));
        return 0;
    }
    bool m_ok = false;
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
};

// m_log and m_dispatcher are members, so capturing and registering happen when the fixture is
// constructed, before SetUp runs init_vesk_ctx. SetUp then checks that the registration worked.
class DispatchClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_mask = vesk_log_mask;
        // The tests match lines tagged /3 and /7, so the mask is widened for them. It is a global,
        // so TearDown puts the saved value back.
        vesk_log_mask = 0xff;
        ASSERT_NE(init_vesk_ctx(), nullptr);
        ASSERT_TRUE(m_dispatcher.ok());
    }
    void TearDown() override { vesk_log_mask = m_mask; }

    int m_mask = 0;
    LogCapture m_log;
    FakeDispatcher m_dispatcher;
};

// The table has static storage, so its address stays valid and can itself be compared with what
// the dispatcher received.
constexpr vesk_dispatch_entry kTable[] = {
    {VESK_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, 0, 0},
    {VESK_EVENT_DISPATCHER_GET_METRICS, 2, 1, 7},
};

// Each row breaks one argument: a zero count, a zero module, a null table. The refusal must come
// before anything is sent, which the empty seen() at the end confirms.
TEST_F(DispatchClientTest, RegisterListArgumentErrorsSendNothing) {
    struct Case {
        uint32_t module, count;
        const vesk_dispatch_entry *table;
        const char *line;
    } cases[] = {
        {VESK_MODULE_SCANENGINE, 0, kTable, "Invalid parameter, moduleID=0x0047d000"},
        {0, 2, kTable, "Invalid parameter, moduleID=0x00000000"},
        {VESK_MODULE_AMSCAN, 2, nullptr, "Invalid parameter, moduleID=0x00500400"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(VESKDispatchEventRegister(c.module, c.count, c.table), -1) << c.line;
        EXPECT_TRUE(m_log.Has(std::string("[kv_am/3] | ") + c.line + " | ")) << c.line;
    }
    // The zero module is the cause here: UnregisterListPassesCountAndIdsOn shows that a zero count
    // with null ids is accepted for a real module.
    EXPECT_EQ(VESKDispatchEventUnregister(0, 0, nullptr), -1);
    EXPECT_TRUE(m_log.Has("Invalid parameter, moduleID=0x00000000"));
    EXPECT_TRUE(m_dispatcher.seen().empty());
}

TEST_F(DispatchClientTest, RegisterListReachesTheDispatcherAsAStackRecord) {
    ASSERT_EQ(VESKDispatchEventRegister(VESK_MODULE_SCANENGINE, 2, kTable), 0);
    auto seen = m_dispatcher.seen();
    ASSERT_EQ(seen.size(), 1u);
    const Seen &s = seen[0];
    EXPECT_EQ(s.dst, VESK_MODULE_DISPATCHER);
    EXPECT_EQ(s.src, VESK_MODULE_SCANENGINE);
    EXPECT_EQ(s.type, VESK_EVENT_DISPATCHER_REGISTER_LIST);
    EXPECT_EQ(s.sync, 1u);
    // The 16 bytes are the module, the count and the pointer to the table; the two entries
    // themselves are not part of the payload.
    EXPECT_EQ(s.data_size, 16u);
    EXPECT_FALSE(s.has_free);
    vesk_dispatch_register_list l;
    ASSERT_EQ(s.payload.size(), sizeof l);
    // The payload is a plain byte vector, so it is copied into a real record to read the fields by
    // name.
    memcpy(&l, s.payload.data(), sizeof l);
    EXPECT_EQ(l.module, VESK_MODULE_SCANENGINE);
    EXPECT_EQ(l.count, 2u);
    // The pointer is the caller's own: the client passes the table on without copying it, so the
    // table must stay valid during the call.
    EXPECT_EQ(l.entries, kTable);
    ASSERT_EQ(s.entries.size(), 2u);
    EXPECT_EQ(memcmp(s.entries.data(), kTable, sizeof kTable), 0);
    EXPECT_TRUE(m_log.Has("[kv_am/7] | Send register event to Event Dispatcher successfully: "
                          "moduleID=0x0047d000 | "));
}

TEST_F(DispatchClientTest, UnregisterListPassesCountAndIdsOn) {
    const uint32_t ids[] = {VESK_EVENT_DISPATCHER_RT_FILE_8C, VESK_EVENT_DISPATCHER_RT_FILE_8F};
    ASSERT_EQ(VESKDispatchEventUnregister(VESK_MODULE_AMSCAN, 2, ids), 0);
    // Zero and null are legal here and travel unchanged; the client leaves their meaning to the
    // dispatcher.
    ASSERT_EQ(VESKDispatchEventUnregister(VESK_MODULE_AMSCAN, 0, nullptr), 0);
    auto seen = m_dispatcher.seen();
    ASSERT_EQ(seen.size(), 2u);
    for (const Seen &s : seen) {
        EXPECT_EQ(s.type, VESK_EVENT_DISPATCHER_UNREGISTER_LIST);
        EXPECT_EQ(s.src, VESK_MODULE_AMSCAN);
        EXPECT_EQ(s.data_size, 16u);
        EXPECT_FALSE(s.has_free);
    }
    EXPECT_EQ(seen[0].ids, std::vector<uint32_t>(ids, ids + 2));
    // The null must arrive as null and not be replaced by a pointer to an empty list.
    EXPECT_TRUE(seen[1].ids_null);
    EXPECT_TRUE(seen[1].ids.empty());
    EXPECT_TRUE(m_log.Has("[kv_am/7] | Send unregister event to Event Dispatcher successfully: "
                          "moduleID=0x00500400 | "));
}

TEST_F(DispatchClientTest, SingleFormsCarryOwnedPayloads) {
    ASSERT_EQ(
        EventDispatchRegister(VESK_MODULE_CMD_HANDLER, VESK_EVENT_DISPATCHER_STATE_READY, 1, 1, 0),
        0);
    ASSERT_EQ(EventDispatchUnregister(VESK_MODULE_CMD_HANDLER), 0);
    auto seen = m_dispatcher.seen();
    ASSERT_EQ(seen.size(), 2u);

    EXPECT_EQ(seen[0].type, VESK_EVENT_DISPATCHER_REGISTER);
    EXPECT_EQ(seen[0].src, VESK_MODULE_CMD_HANDLER);
    EXPECT_FALSE(seen[0].has_free); // released with free
    // Unlike the list form, the payload holds the values themselves and no pointer into the
    // caller's memory. The module and event ids differ, so a mix-up of the two would show.
    vesk_dispatch_register r;
    ASSERT_EQ(seen[0].payload.size(), sizeof r);
    memcpy(&r, seen[0].payload.data(), sizeof r);
    EXPECT_EQ(r.event, VESK_EVENT_DISPATCHER_STATE_READY);
    EXPECT_EQ(r.module, VESK_MODULE_CMD_HANDLER);
    EXPECT_EQ(r.priority, 1u);
    EXPECT_EQ(r.mode, 1u);
    EXPECT_EQ(r.flag, 0u);

    EXPECT_EQ(seen[1].type, VESK_EVENT_DISPATCHER_UNREGISTER);
    // The payload is the bare module id, four bytes with no record around it.
    uint32_t module = 0;
    ASSERT_EQ(seen[1].payload.size(), sizeof module);
    memcpy(&module, seen[1].payload.data(), sizeof module);
    EXPECT_EQ(module, VESK_MODULE_CMD_HANDLER);
    EXPECT_TRUE(
        m_log.Has("Send register event to Event Dispatcher successfully: moduleID=0x00132000, "
                  "eventID=0x00119016, priority=1, mode=1, flag=0"));
    EXPECT_TRUE(
        m_log.Has("Send unregister event to Event Dispatcher successfully: moduleID=0x00132000"));
}

TEST_F(DispatchClientTest, DumpGoesFromTheCoreOnAPoolThread) {
    int rc = EventDispatchDump();
    // Either return value counts as sent; the test relies on the arrival below and not on which of
    // the two came back.
    EXPECT_TRUE(rc == 0 || rc == 1) << rc;
    // The event is not synchronous, so it may still be under way when the call returns. The
    // assertion also keeps seen()[0] from indexing an empty vector.
    ASSERT_TRUE(m_dispatcher.WaitFor(1));
    // Held by value: seen() returns a temporary vector, and a reference to its element would
    // dangle after this statement.
    const Seen s = m_dispatcher.seen()[0];
    EXPECT_EQ(s.type, VESK_EVENT_DISPATCHER_DUMP);
    EXPECT_EQ(s.src, VESK_MODULE_CORE);
    EXPECT_EQ(s.sync, 0u);
    EXPECT_TRUE(s.payload.empty());
    EXPECT_NE(s.thread, std::this_thread::get_id());
}

// create type, its size, whether it has data, validated as, expected.
struct ResultCase {
    uint32_t type, size;
    bool data;
    uint32_t expect_type;
    bool valid;
};

TEST(DispatchResultTest, CreateAndValidate) {
    // Types 1, 5 and 6 come with data of a fixed size; 0, 2, 3 and 4 have none and are still valid
    // as themselves. Type 7 can be created but is not valid even as 7, and a record asked for as
    // another type is refused, such as 1 as 5.
    const ResultCase cases[] = {
        {1, 12, true, 1, true},  {5, 36, true, 5, true},     {6, 16824, true, 6, true},
        {2, 0, false, 2, true},  {2, 0, false, 1, false},    {1, 12, true, 5, false},
        {0, 0, false, 0, true},  {3, 0, false, 3, true},     {4, 0, false, 4, true},
        {7, 0, false, 7, false}, {6, 16824, true, 1, false},
    };
    for (const ResultCase &c : cases) {
        EventDispatchResult *r = EventDispatchResultCreate(c.type);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->type, c.type);
        EXPECT_EQ(r->status, 0u);
        EXPECT_EQ(r->size, c.size) << c.type;
        EXPECT_EQ(r->data != nullptr, c.data) << c.type;
        if (c.data) {
            const uint8_t *p = static_cast<const uint8_t *>(r->data);
            // Counts the zero bytes: for type 1 all 12 must be zero, so a reader of an unfilled
            // result sees zeros and not leftover heap content.
            EXPECT_EQ(std::count(p, p + c.size, 0), (long)c.size) << "zeroed data, type " << c.type;
        }
        EXPECT_EQ(IsValidEventDispatchResult(r, c.expect_type), c.valid)
            << c.type << " as " << c.expect_type;
        EventDispatchResultFree(r);
    }
    EXPECT_FALSE(IsValidEventDispatchResult(nullptr, 1));
    EventDispatchResultFree(nullptr);
}

// The size must match exactly. Type 1 has 12 bytes, so 16 and 56 are refused although larger, and
// 16823 for type 6 is one byte short. The data stays in place, so the size field is the sole
// cause.
TEST(DispatchResultTest, WrongSizeOrMissingDataIsInvalid) {
    struct Case {
        uint32_t type, size;
    } cases[] = {{1, 16}, {1, 56}, {5, 12}, {6, 16823}};
    for (const Case &c : cases) {
        EventDispatchResult *r = EventDispatchResultCreate(c.type);
        ASSERT_NE(r, nullptr);
        r->size = c.size;
        EXPECT_FALSE(IsValidEventDispatchResult(r, c.type)) << c.type << "/" << c.size;
        EventDispatchResultFree(r);
    }
    EventDispatchResult *r = EventDispatchResultCreate(1);
    free(r->data);
    // Cleared because EventDispatchResultFree below would otherwise free the same block again. The
    // size still says 12, so the missing data is what makes the record invalid.
    r->data = nullptr;
    EXPECT_FALSE(IsValidEventDispatchResult(r, 1));
    EventDispatchResultFree(r);
}

// A subscriber writes only through a placed record of the type it expects:
// a 12-byte verdict is never taken for a 56-byte one, nor a stray pointer
// for a record.
TEST(DispatchResultTest, PlacedResultIsFoundOnlyWhenItIsOne) {
    vesk_event *ev = vesk_event_alloc(0);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(EventDispatchResultOf(ev, 1), nullptr);
    // A placed result is three fields set together: the record, its release function and its size.
    // result_size is that of the outer EventDispatchResult, not of the 12 bytes of data it points
    // to.
    ev->result = EventDispatchResultCreate(1);
    ev->result_free = EventDispatchResultFree;
    ev->result_size = sizeof(EventDispatchResult);
    EXPECT_EQ(EventDispatchResultOf(ev, 1), ev->result);
    EXPECT_EQ(EventDispatchResultOf(ev, 6), nullptr);
    // From here one field is spoiled at a time and put back before the next, so each null answer
    // has one cause.
    ev->result_size = 4;
    EXPECT_EQ(EventDispatchResultOf(ev, 1), nullptr);
    ev->result_size = sizeof(EventDispatchResult);
    // The release function serves as the mark of the record's kind: with plain free in its place
    // the same pointer is no longer accepted.
    ev->result_free = free;
    EXPECT_EQ(EventDispatchResultOf(ev, 1), nullptr);
    // Must be back before the event is released, since plain free would drop the outer record and
    // leak its separately allocated data.
    ev->result_free = EventDispatchResultFree;
    EXPECT_EQ(EventDispatchResultOf(nullptr, 1), nullptr);
    vesk_event_release(ev);
}

// Run under LeakSanitizer: every owned text goes with the event.
TEST(DispatchResultTest, MetricsOwnedTextsAreReleasedWithTheEvent) {
    using M = EventDispatchResultMetrics;
    // Pointers to the members that own heap text, so the full pass can fill them in a loop. A
    // newly owned text has to be added here to be covered.
    char *M::*all[] = {&M::im_engine,           &M::sensor_report,   &M::ac_engine,
                       &M::owned_16528,         &M::owned_16552,     &M::top10_files,
                       &M::topn_busy_processes, &M::topn_dirs,       &M::owned_16784,
                       &M::engine_metrics,      &M::engine_telemetry};
    // The first pass sets two texts and leaves the other nine null, the second sets all eleven, so
    // the release is tried with both null and filled members.
    for (int full = 0; full < 2; ++full) {
        vesk_event *ev = vesk_event_alloc(0);
        ASSERT_NE(ev, nullptr);
        EventDispatchResult *r = EventDispatchResultCreate(VESK_DISPATCH_RESULT_TYPE_METRICS);
        ASSERT_NE(r, nullptr);
        ev->result = r;
        ev->result_free = EventDispatchResultFree;
        ev->result_size = sizeof *r;
        M *m = static_cast<M *>(r->data);
        if (full) {
            // The texts come from strdup because the release frees them; a string literal would
            // not do.
            for (char *M::*text : all)
                m->*text = strdup("owned text");
        } else {
            m->top10_files = strdup("[{\"file\":\"a\"}]");
            m->sensor_report = strdup("sensor");
        }
        // The expectation covers just the return value. A text that was not released shows up in
        // the LeakSanitizer report instead.
        EXPECT_EQ(vesk_event_release(ev), 0);
    }
}

// The numbers are the cases of the switch in the C file. The last two compare ids instead of
// layouts, so a constant that differed between C and C++ would show as well.
TEST(DispatchResultTest, CSeesTheSameLayout) {
    EXPECT_EQ(vesk_dispatch_c_layout(0), sizeof(EventDispatchResult));
    EXPECT_EQ(vesk_dispatch_c_layout(1), sizeof(EventDispatchResultMetrics));
    EXPECT_EQ(vesk_dispatch_c_layout(2), offsetof(EventDispatchResultMetrics, engine_telemetry));
    EXPECT_EQ(vesk_dispatch_c_layout(3), sizeof(vesk_dispatch_register_list));
    EXPECT_EQ(vesk_dispatch_c_layout(4), (size_t)VESK_EVENT_DISPATCHER_RT_FILE_1C3);
    EXPECT_EQ(vesk_dispatch_c_layout(5), (size_t)VESK_MODULE_IPC_HANG_TEST);
}

TEST(DispatchResultTest, NotifyDataOwnsItsData) {
    EventDispatchNotifyData *n = EventDispatchNotifyDataAlloc();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->word, 0u);
    EXPECT_EQ(n->data, nullptr);
    // The data must be heap memory, because the record takes ownership and the free call below
    // releases it along with the record. Freeing a null record is allowed.
    n->data = strdup("notify");
    EventDispatchNotifyDataFree(n);
    EventDispatchNotifyDataFree(nullptr);
}

} // namespace
