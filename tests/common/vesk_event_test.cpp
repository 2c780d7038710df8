// Event core: ownership, sequence numbers, the core queue, the droppable
// rule, the pause gate, results, the destructor registry and the context.
// Each case runs in its own process, so each gets a fresh context.
#include "vesk_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "event_test_support.h"
#include "log_capture.h"
#include "vesk_time.h"

namespace {

// Atomic because the last reference to a delivered event may be dropped on a pool thread.
std::atomic<int> g_data_frees{0};
std::atomic<int> g_result_frees{0};
// Counts the call and still frees the block, so a skipped destructor shows as a wrong count and as
// a leak. The result has its own counter to reveal a call to the wrong half.
void count_data_free(void *p) {
    g_data_frees++;
    free(p);
}
void count_result_free(void *p) {
    g_result_frees++;
    free(p);
}

class EventCore : public ::testing::Test {
  protected:
    void SetUp() override {
        g_data_frees = 0;
        g_result_frees = 0;
        ASSERT_TRUE(m_receiver.registered());
        m_ctx = init_vesk_ctx();
        ASSERT_NE(nullptr, m_ctx);
    }
    // The pause and the gate are both lifted before the wait, since an event held at either would
    // never leave the in-flight count. This also covers a test that stopped early at a failed
    // assertion.
    void TearDown() override {
        vesk_event_thread_resume();
        m_receiver.Open();
        EXPECT_TRUE(WaitInFlight(m_ctx, 0));
        vesk_max_event = 5000;
    }
    // The caller owns the one reference of the returned event and must release it, whatever send
    // it makes in between.
    vesk_event *NewEvent(uint32_t dst, size_t size = 0) {
        vesk_event *e = vesk_event_alloc(size);
        EXPECT_NE(nullptr, e);
        e->dst_id = dst;
        e->src_id = kTestModule;
        return e;
    }

    TestReceiver m_receiver;
    vesk_ctx *m_ctx = nullptr;
};

TEST(EventRecord, AllocGivesOneReferenceAndZeroedPayload) {
    vesk_event *e = vesk_event_alloc(8);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(1, e->ref_count);
    EXPECT_EQ(100u, e->reserved);
    EXPECT_EQ(8u, e->data_size);
    ASSERT_NE(nullptr, e->data);
    EXPECT_EQ(0, memcmp(e->data, "\0\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(nullptr, e->data_free);
    EXPECT_EQ(nullptr, e->result);
    EXPECT_EQ(0u, e->flags);
    EXPECT_EQ(0u, e->seq);
    EXPECT_EQ(0u, e->spare);
    // The release returns the references that remain, so 0 means the record is gone and must not
    // be read again.
    EXPECT_EQ(0, vesk_event_release(e));

    // A size of zero gives a record with a null payload pointer, not an empty block.
    vesk_event *empty = vesk_event_alloc(0);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(nullptr, empty->data);
    EXPECT_EQ(0u, empty->data_size);
    EXPECT_EQ(0, vesk_event_release(empty));
}

// Each row takes the count to 2 and back to 0. The first release returns 1 and must run no
// destructor; the second returns 0 and runs those that were set, once each.
TEST(EventRecord, LastReleaseRunsEachDestructorOnce) {
    struct Row {
        bool data, data_dtor, result, result_dtor;
    };
    constexpr Row rows[] = {{true, true, true, true},
                            {true, false, true, false}, // NULL means free (LSan checks)
                            {true, true, false, false},
                            {false, false, true, true},
                            {false, false, false, false}};
    for (const Row &row : rows) {
        g_data_frees = 0;
        g_result_frees = 0;
        vesk_event *e = vesk_event_alloc(row.data ? 16 : 0);
        ASSERT_NE(nullptr, e);
        if (row.data_dtor)
            e->data_free = count_data_free;
        if (row.result)
            e->result = malloc(4);
        if (row.result_dtor)
            e->result_free = count_result_free;
        vesk_event_retain(e);
        EXPECT_EQ(1, vesk_event_release(e));
        EXPECT_EQ(0, g_data_frees.load());
        EXPECT_EQ(0, vesk_event_release(e));
        EXPECT_EQ(row.data && row.data_dtor ? 1 : 0, g_data_frees.load());
        EXPECT_EQ(row.result && row.result_dtor ? 1 : 0, g_result_frees.load());
    }
}

// The same event is sent again and again, and each send overwrites its number. The 65536th send
// wraps to 0 and the next gives 1, so 0 is a number an event can carry and not a sign of an unsent
// one.
TEST_F(EventCore, SequenceStartsAtOneAndWraps) {
    vesk_event *e = NewEvent(kTestModule);
    send_vesk_event_sync(e);
    EXPECT_EQ(1u, e->seq);
    for (int i = 2; i <= 65535; i++)
        send_vesk_event_sync(e);
    EXPECT_EQ(65535u, e->seq);
    send_vesk_event_sync(e); // the 65536th
    EXPECT_EQ(0u, e->seq);
    // The number can be read right after the asynchronous send because it is given in the sender's
    // call, and the sender's own reference keeps the record alive.
    send_vesk_event_async(e);
    EXPECT_EQ(1u, e->seq);
    EXPECT_TRUE(WaitInFlight(m_ctx, 0));
    EXPECT_EQ(65537, m_receiver.received());
    EXPECT_EQ(0, vesk_event_release(e));
}

// A synchronous send returns after the handler has run on the calling thread, so the receiver's
// effects and the reference count can be checked at once, without waiting.
TEST_F(EventCore, SyncDeliveryRunsInTheSendersThread) {
    vesk_event *e = NewEvent(kTestModule);
    EXPECT_EQ(0, send_vesk_event_sync(e));
    EXPECT_EQ(1u, e->sync);
    EXPECT_EQ(std::this_thread::get_id(), m_receiver.last_thread());
    EXPECT_EQ(1, e->ref_count); // the delivery's reference is gone
    EXPECT_EQ(0, in_flight(m_ctx));
    EXPECT_GE(e->handle_time_ns, e->send_time_ns);
    vesk_event_release(e);
}

// An event for the core module is put on core_queue with a reference of its own, even though the
// log calls it skipped. Whoever pops it takes over that reference and must release it.
TEST_F(EventCore, CoreEventsAreQueuedForTheHost) {
    LogCapture log;
    vesk_event *e = NewEvent(kCoreModule, 4);
    e->data_free = count_data_free;
    send_vesk_event_sync(e);
    EXPECT_EQ(2, e->ref_count); // the sender's and the queue's
    EXPECT_TRUE(log.Has("Event to module ID 0x00100400 is not found, skipped"));
    vesk_event_thread_stop(); // a pause does not hold back what is queued
    EXPECT_EQ(e, g_async_queue_try_pop(m_ctx->core_queue));
    vesk_event_thread_resume();
    // Gives back the queue's reference; the payload stays until the sender's own release below.
    EXPECT_EQ(1, vesk_event_release(e));
    EXPECT_EQ(0, g_data_frees.load());
    EXPECT_EQ(0, vesk_event_release(e));
    EXPECT_EQ(1, g_data_frees.load());

    vesk_event *a = NewEvent(kCoreModule);
    send_vesk_event_async(a);
    // The sender lets go at once, perhaps before delivery; the references held for delivery and by
    // the queue keep the event alive.
    vesk_event_release(a);
    // The timeout is in microseconds, so this waits up to 20 seconds for the pool thread to queue
    // the event.
    auto *popped = (vesk_event *)g_async_queue_timeout_pop(m_ctx->core_queue, 20000000);
    ASSERT_EQ(a, popped);
    // Delivery has to be over before the last release, or its own reference could still be there
    // and the release would not return 0.
    EXPECT_TRUE(WaitInFlight(m_ctx, 0));
    EXPECT_EQ(0, vesk_event_release(popped));
}

// The sender placed no result, so the receiver's reply becomes the event's result and is freed
// along with the event.
TEST_F(EventCore, ReplyThroughOutParametersIsAdopted) {
    m_receiver.ReplyWith(42);
    vesk_event *e = NewEvent(kTestModule);
    send_vesk_event_sync(e);
    ASSERT_NE(nullptr, e->result);
    EXPECT_EQ(42, *(int *)e->result);
    EXPECT_EQ(sizeof(int), e->result_size);
    vesk_event_release(e); // frees the reply with free (LSan checks)
}

// Here the sender supplies the result buffer and the receiver both writes 99 into it and returns a
// separate reply of 7. The buffer keeps its place, so the sender's pointer stays usable until the
// event's last release.
TEST_F(EventCore, PlacedResultSurvivesAndTheExtraReplyIsFreed) {
    m_receiver.ReplyWith(7);
    m_receiver.on_event = [](vesk_event *e) { *(int *)e->result = 99; };
    vesk_event *e = NewEvent(kTestModule);
    int *placed = (int *)malloc(sizeof(int));
    *placed = 0;
    e->result = placed;
    e->result_size = sizeof(int);
    e->result_free = count_result_free;
    send_vesk_event_sync(e);
    EXPECT_EQ(placed, e->result);
    EXPECT_EQ(99, *placed);
    EXPECT_EQ(sizeof(int), e->result_size);
    EXPECT_EQ(0, g_result_frees.load()); // the extra reply went to free, not here
    vesk_event_release(e);
    EXPECT_EQ(1, g_result_frees.load());
}

// With no receiver the send still returns and logs a line, so a caller has to expect a null
// result.
TEST_F(EventCore, MissingDestinationLeavesTheResultEmpty) {
    LogCapture log;
    vesk_event *e = NewEvent(0x300000);
    send_vesk_event_sync(e);
    EXPECT_EQ(nullptr, e->result);
    EXPECT_TRUE(log.Has("[kv_am/4] | Event to module ID 0x00300000 is not found, skipped | "));
    vesk_event_release(e);
}

struct DropRow {
    int max_event;
    int queued; // non-droppable events held before the probe
    uint32_t flags;
    bool dropped;
};

// The probe counts itself: with 5000 held it would be the 5001st, above the limit of 5000, and is
// dropped if it carries the droppable flag. With 4999 held it makes exactly 5000 and stays. A
// limit of 0 turns the rule off.
TEST_F(EventCore, DroppableRuleAtTheLimit) {
    const DropRow rows[] = {
        {5000, 5000, VESK_EVENT_FLAG_DROPPABLE, true},
        {5000, 5000, 0, false},
        {5000, 5000, VESK_EVENT_FLAG_DROPPABLE | VESK_EVENT_FLAG_ORDERED, true},
        {5000, 4999, VESK_EVENT_FLAG_DROPPABLE, false}, // 5000 in flight is not above
        {0, 200, VESK_EVENT_FLAG_DROPPABLE, false},     // rule off
        {1, 1, VESK_EVENT_FLAG_DROPPABLE, true},
    };
    int delivered = 0;
    for (const DropRow &row : rows) {
        vesk_max_event = row.max_event;
        // Pausing keeps every queued event in flight, so the count stands exactly at the row's
        // number when the probe is sent.
        vesk_event_thread_stop();
        for (int i = 0; i < row.queued; i++)
            FireAsync(kTestModule, 0);
        ASSERT_EQ(row.queued, in_flight(m_ctx));
        int32_t dropped_before = dropped(m_ctx);
        g_data_frees = 0;
        vesk_event *e = NewEvent(kTestModule, 32);
        e->data_free = count_data_free;
        e->flags = row.flags;
        // The send returns 0 for a dropped event too, so the drop has to be read from the counter.
        EXPECT_EQ(0, send_vesk_event_async(e));
        EXPECT_EQ(row.dropped ? 1 : 0, dropped(m_ctx) - dropped_before) << row.max_event;
        EXPECT_EQ(row.queued + (row.dropped ? 0 : 1), in_flight(m_ctx));
        // For a dropped event this is the last reference, so the payload is freed here. Otherwise
        // the delivery still holds one, and the payload goes after the resume.
        vesk_event_release(e);
        // A dropped payload goes at the sender's release; a delivered one waits at the gate.
        EXPECT_EQ(row.dropped ? 1 : 0, g_data_frees.load());
        vesk_event_thread_resume();
        ASSERT_TRUE(WaitInFlight(m_ctx, 0));
        // The receiver's count runs on across the rows, so the expected total does too: 5000 after
        // the first row, 10001 after the second.
        delivered += row.queued + (row.dropped ? 0 : 1);
        EXPECT_EQ(delivered, m_receiver.received());
        EXPECT_EQ(1, g_data_frees.load());
    }
    // A synchronous send is never dropped.
    vesk_max_event = 1;
    vesk_event *s = NewEvent(kTestModule);
    s->flags = VESK_EVENT_FLAG_DROPPABLE;
    send_vesk_event_sync(s);
    EXPECT_EQ(delivered + 1, m_receiver.received());
    vesk_event_release(s);
}

TEST_F(EventCore, PauseHoldsSyncAndAsyncUntilResume) {
    vesk_event_thread_stop();
    std::atomic<bool> returned{false};
    // The synchronous send blocks while paused, so it needs a thread of its own; made from the
    // test thread it would never reach the resume.
    std::thread sender([&] {
        vesk_event *e = NewEvent(kTestModule);
        send_vesk_event_sync(e);
        returned = true;
        vesk_event_release(e);
    });
    FireAsync(kTestModule, 0);
    FireAsync(kTestModule, VESK_EVENT_FLAG_ORDERED);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(0, m_receiver.received());
    // Held events are already counted as in flight, the blocked synchronous one included.
    EXPECT_EQ(3, in_flight(m_ctx));
    vesk_event_thread_resume();
    sender.join();
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(WaitInFlight(m_ctx, 0));
    EXPECT_EQ(3, m_receiver.received());
}

// The two halves of an entry may be set by separate calls: a null argument leaves the stored half
// alone, so the second call keeps the data destructor of the first.
TEST_F(EventCore, DestructorRegistryKeepsBothHalves) {
    EXPECT_EQ(nullptr, get_vesk_event_destructor(0x47d001));
    EXPECT_EQ(0, set_vesk_event_destructor(0x47d001, count_data_free, nullptr));
    EXPECT_EQ(0, set_vesk_event_destructor(0x47d001, nullptr, count_result_free));
    vesk_event_destructor *d = get_vesk_event_destructor(0x47d001);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0x47d001u, d->type);
    EXPECT_EQ(&count_data_free, d->data_free);
    EXPECT_EQ(&count_result_free, d->result_free);
    // An entry with both halves null is still an entry, so the lookup finds it and does not return
    // null.
    EXPECT_EQ(0, set_vesk_event_destructor(0x47d002, nullptr, nullptr));
    EXPECT_NE(nullptr, get_vesk_event_destructor(0x47d002));
    EXPECT_EQ(0, clear_vesk_event_destructor(0x47d001));
    EXPECT_EQ(nullptr, get_vesk_event_destructor(0x47d001));
    EXPECT_EQ(0, clear_vesk_event_destructor(0x47d001)); // no entry is no error
    EXPECT_NE(nullptr, get_vesk_event_destructor(0x47d002));
}

// Eight threads send 500 events each, odd ones synchronously and even ones asynchronously, with
// varying flags.
TEST_F(EventCore, ConcurrentSendersAllDeliver) {
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; t++)
        senders.emplace_back([t] {
            for (int i = 0; i < 500; i++) {
                vesk_event *e = vesk_event_alloc(16);
                e->dst_id = kTestModule;
                e->flags = (uint32_t)((t + i) % 4) * VESK_EVENT_FLAG_ORDERED;
                if (i % 2)
                    send_vesk_event_sync(e);
                else
                    send_vesk_event_async(e);
                // Allowed straight after an asynchronous send because the delivery holds its own
                // reference.
                vesk_event_release(e);
            }
        });
    for (auto &s : senders)
        s.join();
    EXPECT_TRUE(WaitInFlight(m_ctx, 0));
    EXPECT_EQ(4000, m_receiver.received());
    // Each send takes exactly one number, so a lost update between threads would leave this below
    // 4000.
    EXPECT_EQ(4000 % 65536, m_ctx->seq);
    EXPECT_EQ(0, dropped(m_ctx));
}

// A wall clock stepped back between send and handling counts as no wait.
TEST_F(EventCore, NegativeQueueWaitCountsAsZero) {
    // Calls the handler directly, so the test first does the send's bookkeeping by hand: the extra
    // reference and the in-flight count, both of which the handler gives back. Without the
    // increment the count would go below zero.
    vesk_event *e = NewEvent(kTestModule);
    e->sync = 0;
    // One hour ahead of now, so handling time minus send time is negative.
    e->send_time_ns = VESKTimeGetTimeStampNS() + 3600ULL * 1000000000ULL;
    vesk_event_retain(e); // the reference a send would have taken
    pthread_mutex_lock(&m_ctx->count_mutex);
    __atomic_add_fetch(&m_ctx->in_flight, 1, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&m_ctx->count_mutex);
    vesk_event_handler(e, nullptr);
    // The event still counts as one wait, but adds nothing to the total time.
    EXPECT_EQ(1, stat_count(m_ctx->stat_general));
    EXPECT_EQ(0, m_ctx->stat_general.total_us);
    vesk_event_release(e);
}

} // namespace
