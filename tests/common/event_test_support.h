/* A receiver that stands in for a destination module in event tests: counts
 * deliveries, can hold them at a gate, and can hand back a reply. */
#ifndef VESK_TEST_EVENT_SUPPORT_H
#define VESK_TEST_EVENT_SUPPORT_H

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "vesk_delivery.h"
#include "vesk_event.h"

constexpr uint32_t kTestModule = 0x200000;
constexpr uint32_t kCoreModule = 0x100400;

class TestReceiver {
  public:
    /* Registers itself as kTestModule (once per process). */
    TestReceiver() {
        m_registered = vesk_delivery_register(kTestModule, &TestReceiver::Receive, this) == 0;
    }

    bool registered() const { return m_registered; }

    void Close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }
    int received() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    std::thread::id last_thread() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_last_thread;
    }
    /* Waits until n deliveries arrived (held or not). */
    bool WaitReceived(int n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::seconds(20), [&] { return m_received >= n; });
    }
    /* A reply of this value is handed back through the out-parameters. */
    void ReplyWith(int value) {
        m_reply = value;
        m_reply_on = true;
    }
    /* Run on each delivery, before the gate. */
    std::function<void(vesk_event *)> on_event;

  private:
    static int Receive(void *self, vesk_event *event, void **result, uint64_t *size) {
        auto *r = static_cast<TestReceiver *>(self);
        if (r->on_event)
            r->on_event(event);
        std::unique_lock<std::mutex> lock(r->m_mutex);
        r->m_received++;
        r->m_last_thread = std::this_thread::get_id();
        r->m_cond.notify_all();
        r->m_cond.wait(lock, [&] { return r->m_open; });
        if (r->m_reply_on) {
            int *reply = (int *)malloc(sizeof(int));
            *reply = r->m_reply;
            *result = reply;
            *size = sizeof(int);
        }
        return 0;
    }

    bool m_registered = false;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open = true;
    int m_received = 0;
    std::thread::id m_last_thread;
    bool m_reply_on = false;
    int m_reply = 0;
};

inline int32_t in_flight(vesk_ctx *ctx) {
    return __atomic_load_n(&ctx->in_flight, __ATOMIC_RELAXED);
}
inline int32_t dropped(vesk_ctx *ctx) {
    return __atomic_load_n(&ctx->dropped, __ATOMIC_RELAXED);
}
inline int64_t stat_count(const vesk_pool_stat &s) {
    return __atomic_load_n(&s.count, __ATOMIC_RELAXED);
}

/* Polls until in_flight drops to n. */
inline bool WaitInFlight(vesk_ctx *ctx, int32_t n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (in_flight(ctx) != n) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/* Allocates, flags, sends asynchronously and drops the sender's reference. */
inline void FireAsync(uint32_t dst, uint32_t flags) {
    vesk_event *e = vesk_event_alloc(0);
    e->dst_id = dst;
    e->flags = flags;
    send_vesk_event_async(e);
    vesk_event_release(e);
}

#endif
