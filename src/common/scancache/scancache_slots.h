// The table of the four scan-result cache slots, inside the framework only.
// A slot's lock guards everything of that cache, its statistics pointer
// included: whoever writes counts holds it, so detaching an area under the
// same lock is all it takes before the state block is unmapped.
#ifndef SCANCACHE_SLOTS_H
#define SCANCACHE_SLOTS_H

#include <mutex>

#include "scancache_stats.h"

struct ScanCacheSlot {
    std::mutex lock;
    scancache_stats *stats = nullptr; // in the state block, or none
    uint32_t capacity = SCANCACHE_DEFAULT_CAPACITY;
};

// Slot of a kind, or nullptr for a kind outside 0 to 3.
ScanCacheSlot *scancache_slot(int kind);

#endif
