// The real-time result cache: key order, lookup and add.
#include "amscan_cache.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "EventDispatch.h"
#include "vesk_log.h"
#include "vesk_tunables.h"

bool AMScanCacheKey::GenerateCacheKey(const char *p, uint64_t s, uint64_t m) {
    if (p == nullptr)
        return false;
    path = p;
    size = s;
    mtime = m;
    return true;
}

bool AMScanCacheKey::operator<(const AMScanCacheKey &other) const {
    // The two numbers decide first, so path bytes are compared only for keys equal in both: size
    // 10 sorts before size 20 whatever their paths.
    if (size != other.size)
        return size < other.size;
    if (mtime != other.mtime)
        return mtime < other.mtime;
    // memcmp may read no further than the shorter path. "/a" and "/a/b" agree over 2 bytes, so c
    // is 0 and the lengths, 2 against 4, put "/a" first.
    size_t n = std::min(path.size(), other.path.size());
    int c = memcmp(path.data(), other.path.data(), n);
    if (c != 0)
        return c < 0;
    return path.size() < other.path.size();
}

// Must agree with operator<: two keys are equal exactly when neither sorts before the other.
bool AMScanCacheKey::operator==(const AMScanCacheKey &other) const {
    return size == other.size && mtime == other.mtime && path == other.path;
}

void AMScanCacheKey::DumpAMScanCacheNode(AMScanCacheKey &, std::string &value, std::string &out) {
    char buffer[4096];
    snprintf(buffer, sizeof(buffer), "%s", value.c_str());
    out = buffer;
}

AMScanCache AmscanScanCache::AMScanCacheMap(AmscanScanCache::kCapacity);

bool AmscanScanCache::IsEventInScanCache(const vesk_event *event, const char *path, uint64_t size,
                                         uint64_t mtime) {
    if (vesk_running_on_kvva != 0 || event == nullptr || path == nullptr)
        return false;
    AMScanCacheKey key;
    // The return value can be ignored, since a NULL path was turned away above.
    key.GenerateCacheKey(path, size, mtime);
    bool hit = AMScanCacheMap.IsCacheExist(std::move(key));
    if (hit)
        VESK_LOG(7, "[AMSCAN] Hit AMRT cache, skip scanning, target=%s", path);
    return hit;
}

void AmscanScanCache::UpdateScanCacheByEvent(const vesk_event *event,
                                             const vesk_scan_request *request) {
    if (vesk_running_on_kvva != 0 || event == nullptr || request == nullptr ||
        request->profile_type != VESK_PROFILE_REALTIME)
        return;
    // Only a result placed as the sender's dispatch result is read: any
    // other record in the slot may be smaller than one.
    const EventDispatchResult *result =
        EventDispatchResultOf(event, VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION);
    // A file let through without a verdict carries another status and is not cached, so a later
    // access still asks for a scan.
    if (result == nullptr || result->status != VESK_DISPATCH_ACTION_ALLOW ||
        request->path == nullptr)
        return;
    AMScanCacheKey key;
    key.GenerateCacheKey(request->path, request->size, request->mtime_ns);
    // The path is stored a second time as the value, because the dump callback prints the value
    // and ignores the key.
    AMScanCacheMap.AddCacheNode(std::move(key), std::string(request->path),
                                AMScanCacheKey::DumpAMScanCacheNode, nullptr, 0);
    VESK_LOG(7, "[AMSCAN] Add AMRT cache, target=%s", request->path);
}
