#include "scancache_slots.h"

#include <cstddef>

namespace {
// Never destroyed: the caches live until the process is gone, and a late
// caller on another thread must not find a destroyed mutex.
ScanCacheSlot *slots() {
    static ScanCacheSlot *s = new ScanCacheSlot[SCANCACHE_KINDS];
    return s;
}
} // namespace

ScanCacheSlot *scancache_slot(int kind) {
    if (kind < 0 || kind >= SCANCACHE_KINDS)
        return nullptr;
    return &slots()[kind];
}

extern "C" void scancache_cfgstats(scancache_type_t kind, scancache_stats *area) {
    ScanCacheSlot *slot = scancache_slot(static_cast<int>(kind));
    if (!slot)
        return;
    std::lock_guard<std::mutex> hold(slot->lock);
    slot->stats = area;
    if (area)
        area->max = slot->capacity;
}
