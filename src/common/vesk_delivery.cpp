/*
 * Keeps a fixed table of in-process receivers and passes an event to the one whose id matches its
 * destination, appending under a mutex but scanning without one.
 */
#include "vesk_delivery.h"

#include <mutex>

#include "vesk_log.h"

namespace {

struct Receiver {
    uint32_t id;
    vesk_receive_func receive;
    void *context;
};

/* Written once per entry before its count is published, so delivery reads
 * without a lock. */
constexpr int kMaxReceivers = 32;
Receiver g_receivers[kMaxReceivers];
int g_count = 0;
std::mutex g_register_mutex;

} // namespace

int vesk_delivery_register(uint32_t id, vesk_receive_func receive, void *context) {
    std::lock_guard<std::mutex> lock(g_register_mutex);
    // Relaxed is enough because the mutex already orders registrations.
    int n = __atomic_load_n(&g_count, __ATOMIC_RELAXED);
    if (!receive || n == kMaxReceivers)
        return -1;
    for (int i = 0; i < n; i++)
        if (g_receivers[i].id == id)
            return -1;
    g_receivers[n] = {id, receive, context};
    // Pairs with the acquire load in vesk_deliver_event: a reader that sees the new count also
    // sees the filled entry, so this store must come last.
    __atomic_store_n(&g_count, n + 1, __ATOMIC_RELEASE);
    return 0;
}

int vesk_deliver_event(vesk_event *event, void **result, uint64_t *result_size) {
    int n = __atomic_load_n(&g_count, __ATOMIC_ACQUIRE);
    for (int i = 0; i < n; i++)
        if (g_receivers[i].id == event->dst_id)
            return g_receivers[i].receive(g_receivers[i].context, event, result, result_size);
    VESK_LOG(4, "Event to module ID 0x%.08x is not found, skipped", event->dst_id);
    return -1;
}
