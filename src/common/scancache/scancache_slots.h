// The table of the four scan-result cache slots, inside the framework only.
// A slot's lock guards everything of that cache, its statistics pointer
// included: whoever writes counts holds it, so detaching an area under the
// same lock is all it takes before the state block is unmapped.
#ifndef SCANCACHE_SLOTS_H
#define SCANCACHE_SLOTS_H

#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "scancache_stats.h"

// One cached verdict. H is 64-bit: cost plus L, and L only grows.
struct ScanCacheNode {
    std::array<unsigned char, 32> key;
    uint64_t expire = 0; // absolute, seconds
    uint32_t cost = 0;   // ms, as given at add
    uint64_t H = 0;
    uint32_t seq = 0;
    void *blob = nullptr;
    uint32_t blob_size = 0;
};

struct ScanCacheSlot {
    std::mutex lock;
    scancache_stats *stats = nullptr; // in the state block, or none
    uint32_t capacity = SCANCACHE_DEFAULT_CAPACITY;
    // Priority order (H, seq): the first is the eviction victim.
    std::map<std::pair<uint64_t, uint32_t>, ScanCacheNode *> by_prio;
    std::map<std::array<unsigned char, 32>, ScanCacheNode *> by_key;
    uint64_t L = 0; // priority of the last evicted entry
    uint32_t N = 0;
    uint32_t seq = 0;
};

// Slot of a kind, or nullptr for a kind outside 0 to 3.
ScanCacheSlot *scancache_slot(int kind);

#endif
