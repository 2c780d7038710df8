#include "scancache_slots.h"

#include <cstddef>

namespace {
ScanCacheSlot g_slots[SCANCACHE_KINDS];
}

ScanCacheSlot *scancache_slot(int kind) {
    if (kind < 0 || kind >= SCANCACHE_KINDS)
        return nullptr;
    return &g_slots[kind];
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
