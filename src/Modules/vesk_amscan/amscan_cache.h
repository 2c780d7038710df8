// The real-time result cache: files that scan control found clean for a
// real-time request, keyed by path, size and modification time, so that a
// repeated access to an unchanged file is allowed without a scan.
#ifndef AMSCAN_CACHE_H
#define AMSCAN_CACHE_H

#include <stdint.h>

#include <string>

#include "vesk_event.h"
#include "vesk_lrucache.h"
#include "vesk_scan_request.h"

struct AMScanCacheKey {
    std::string path;
    uint64_t size = 0;
    uint64_t mtime = 0; // the request's mtime_ns

    // False only for a NULL path (then the key is left as it was).
    bool GenerateCacheKey(const char *path, uint64_t size, uint64_t mtime);

    // By size, then modification time, then the path's bytes (unsigned),
    // the shorter path first on equal bytes.
    bool operator<(const AMScanCacheKey &other) const;
    bool operator==(const AMScanCacheKey &other) const;

    // The template's dump callback: the value (the path), at most 4095
    // characters; the key is not used.
    static void DumpAMScanCacheNode(AMScanCacheKey &key, std::string &value, std::string &out);
};

typedef VESKLruCache<AMScanCacheKey, std::string> AMScanCache;

// The cache and its two operations, as static members the real-time scan
// core inherits. Every operation holds the cache's own lock; nothing is
// cached or found on the virtual appliance.
class AmscanScanCache {
  public:
    static constexpr uint32_t kCapacity = 10000;

    // One object of the library, built when it is loaded (capacity 10000,
    // plain least-recently-used eviction).
    static AMScanCache AMScanCacheMap;

    // True when the unchanged file was found clean before; a hit becomes
    // the most recently used entry.
    static bool IsEventInScanCache(const vesk_event *event, const char *path, uint64_t size,
                                   uint64_t mtime);
    // After a scan: caches the request's file when the event carries a
    // valid type-1 result of status 1 (allow) for a real-time request.
    static void UpdateScanCacheByEvent(const vesk_event *event, const vesk_scan_request *request);
};

#endif
