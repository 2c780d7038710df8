/*
 * Keeps scan results as opaque blobs and finds them again by a SHA-256 key over file name,
 * attributes, extra bytes and configuration digest. An add or a lookup first takes references to
 * the machine's configuration and its policy, then builds the key, and only then locks the slot.
 * Each slot holds its nodes in two indexes, by key and by priority, which must change together
 * under the slot's lock. Priority is the scan's cost plus the slot's rising floor L, so cheap and
 * long unused results go first when the slot is full.
 */
#include "scancache.h"

#include <openssl/evp.h>
#include <sys/time.h>

#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "scancache_policy.h"
#include "scancache_slots.h"
#include "vesk_log.h"

namespace {

// A negative value selects the real clock. Relaxed access is enough because the number guards no
// other data.
std::atomic<int64_t> g_fixed_now{-1};

uint64_t now_sec() {
    int64_t fixed = g_fixed_now.load(std::memory_order_relaxed);
    return fixed >= 0 ? static_cast<uint64_t>(fixed) : static_cast<uint64_t>(time(nullptr));
}

// Kind 1 keeps its own configurations but stores its entries in cache 0.
ScanCacheSlot *store_slot(int kind) {
    return scancache_slot(kind == SCANCACHE_AM_S ? SCANCACHE_AM : kind);
}

// The node owns its blob, which came from the caller as malloc memory, hence free for one and
// delete for the other.
void free_node(ScanCacheNode *n) {
    free(n->blob);
    delete n;
}

// Used for log text only. Each byte takes three characters including a trailing blank, so the
// bytes 10 and 255 give "0a ff ".
std::string hex_pairs(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 3);
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
        out += ' ';
    }
    return out;
}

// Writes from the last byte backwards, so the most significant byte comes first: 258 in 4 bytes
// becomes 0, 0, 1, 2. Higher bits that do not fit are dropped.
void put_be(unsigned char *p, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(v);
        v >>= 8;
    }
}

// Both add and get build their key here, so a change to the fields or their order makes stored
// entries unreachable. Neither uuid nor kind is hashed: machines whose policy, tenant and
// configuration text agree have the same digest and therefore share results. On false the key must
// not be used.
bool compute_key(const char *fn, const _vesk_file_attr_basic *attr, const void *extra,
                 uint32_t extra_len, const scancache_vmconfig_s *cfg,
                 const scancache_policy_s *policy, std::array<unsigned char, 32> &key) {
    static const _vesk_file_attr_basic zero = {};
    if (!attr)
        attr = &zero;
    // A null pointer forces the length to 0, so neither the log line nor the digest reads through
    // it.
    if (!extra)
        extra_len = 0;
    uint32_t policy_id = policy ? policy->policy_id : 0;
    bool use_usn = policy && policy->use_usn;
    // The hex strings are built only when this level is logged, since every add and lookup passes
    // here.
    if (VESK_LOG_ON(7)) {
        std::string dg = cfg ? hex_pairs(cfg->digest, sizeof cfg->digest) : std::string();
        std::string ex = hex_pairs(static_cast<const unsigned char *>(extra), extra_len);
        VESK_LOG(7,
                 "hashing key policy_id=%d use_usn=%d ctime=%lu mtime=%lu size=%lu usn=%d "
                 "digest=%s extra=%s",
                 static_cast<int>(policy_id), use_usn ? 1 : 0,
                 static_cast<unsigned long>(attr->ctime), static_cast<unsigned long>(attr->mtime),
                 static_cast<unsigned long>(attr->size),
                 use_usn ? static_cast<int>(static_cast<uint32_t>(attr->usn)) : 0, dg.c_str(),
                 ex.c_str());
    }
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx)
        return false;
    unsigned char be[28];
    put_be(be, policy_id, 4);
    put_be(be + 4, attr->ctime, 8);
    put_be(be + 12, attr->mtime, 8);
    put_be(be + 20, attr->size, 8);
    unsigned char usn[8];
    // The usn enters the digest only if the policy asks for it. Otherwise a file whose usn alone
    // changed still finds its entry.
    put_be(usn, attr->usn, 8);
    unsigned int len = 0;
    // The chain stops at the first failing step, and the context is freed below in either case.
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, fn, strlen(fn)) == 1 &&
              EVP_DigestUpdate(ctx, be, sizeof be) == 1 &&
              (extra_len == 0 || EVP_DigestUpdate(ctx, extra, extra_len) == 1) &&
              (!cfg || EVP_DigestUpdate(ctx, cfg->digest, sizeof cfg->digest) == 1) &&
              (!use_usn || EVP_DigestUpdate(ctx, usn, sizeof usn) == 1) &&
              EVP_DigestFinal_ex(ctx, key.data(), &len) == 1 && len == 32;
    EVP_MD_CTX_free(ctx);
    if (ok && VESK_LOG_ON(7))
        VESK_LOG(7, "hashkey -> %s", hex_pairs(key.data(), key.size()).c_str());
    return ok;
}

// The priority index is searched with the node's present H and seq, so they must still be the
// values it was filed under. The node is freed last because both erase calls read their keys from
// it.
void remove_locked(ScanCacheSlot &s, ScanCacheNode *n) {
    s.by_prio.erase({n->H, n->seq});
    s.by_key.erase(n->key);
    --s.N;
    free_node(n);
}

// Counters are written under the slot's lock and only into an attached area.
#define SLOT_COUNT(s, field, expr)                                                                 \
    do {                                                                                           \
        if ((s).stats)                                                                             \
            (s).stats->field expr;                                                                 \
    } while (0)

// Takes over the node and frees it, blob included, when it is not stored. The add counter rises
// before the duplicate check, so it counts collisions too.
void insert_locked(ScanCacheSlot &s, ScanCacheNode *n, uint64_t now) {
    n->seq = s.seq++;
    SLOT_COUNT(s, add, += 1);
    // A key already cached keeps its entry: look before choosing a victim.
    if (s.by_key.count(n->key)) {
        free_node(n);
        SLOT_COUNT(s, collision, += 1);
        return;
    }
    if (s.N >= s.capacity) {
        // With nothing to evict, a full slot can only mean a capacity of 0, so the new node is
        // dropped.
        if (s.by_prio.empty()) {
            free_node(n);
            return;
        }
        ScanCacheNode *victim = s.by_prio.begin()->second;
        // The number is copied for the log line because the victim is freed before it is written.
        uint32_t vseq = victim->seq;
        // Raising L to the victim's H ages the remaining entries without touching them. With
        // capacity 2 and H values 5 and 20, adding cost 3 evicts the 5, sets L to 5 and files the
        // new entry at 8. An old entry that is never asked for is thus overtaken by newer, cheaper
        // ones.
        s.L = victim->H;
        remove_locked(s, victim);
        VESK_LOG(7, "evict entry seq=%d N->%d L->%" PRIu64, static_cast<int>(vseq),
                 static_cast<int>(s.N), s.L);
        SLOT_COUNT(s, evict, += 1);
    }
    n->H = static_cast<uint64_t>(n->cost) + s.L;
    s.by_prio.emplace(std::make_pair(n->H, n->seq), n);
    s.by_key.emplace(n->key, n);
    ++s.N;
    SLOT_COUNT(s, size, = s.N);
    VESK_LOG(7,
             "added entry seq=%d cost=%d expire=%" PRIu64 "(%" PRId64 ") H=%" PRIu64
             " N->%d, L=%" PRIu64,
             static_cast<int>(n->seq), static_cast<int>(n->cost), n->expire,
             static_cast<int64_t>(n->expire - now), n->H, static_cast<int>(s.N), s.L);
}

// The returned node belongs to the slot and is valid only while the lock is held. A hit also files
// the entry anew, so a lookup changes the priority index.
ScanCacheNode *find_locked(ScanCacheSlot &s, const std::array<unsigned char, 32> &key,
                           uint64_t now) {
    SLOT_COUNT(s, query, += 1);
    auto it = s.by_key.find(key);
    if (it == s.by_key.end()) {
        VESK_LOG(7, "not found in cache");
        SLOT_COUNT(s, miss, += 1);
        return nullptr;
    }
    ScanCacheNode *n = it->second;
    // The entry still counts as valid in the second that equals its expiry. An expired one is
    // counted under expire, not under miss.
    if (n->expire < now) {
        VESK_LOG(7, "remove expired entry from cache");
        remove_locked(s, n);
        SLOT_COUNT(s, expire, += 1);
        return nullptr;
    }
    uint64_t cost = n->cost;
    // Expiry is in seconds and cost in milliseconds. An entry soon to expire can save no more than
    // its remaining time: cost 5000 with 2 seconds left is filed as L + 2000. The stored cost
    // itself stays 5000.
    uint64_t left_ms = (n->expire - now) * 1000u;
    if (left_ms < cost) {
        cost = left_ms;
        VESK_LOG(7, "truncate cost to remaining expiry %" PRIu64 " ms", left_ms);
    }
    // H and seq form the index key, so the old pair must be erased before either is changed. The
    // new seq places the entry behind others of equal H.
    s.by_prio.erase({n->H, n->seq});
    n->seq = s.seq++;
    n->H = cost + s.L;
    VESK_LOG(7, "refresh entry H -> L(%" PRIu64 ") + cost %" PRIu64 " = %" PRIu64, s.L, cost, n->H);
    s.by_prio.emplace(std::make_pair(n->H, n->seq), n);
    SLOT_COUNT(s, hit, += 1);
    return n;
}

// Shrinking drops the entries with the lowest priority first, but leaves L and the evict counter
// as they are.
void resize(int kind, uint32_t capacity) {
    ScanCacheSlot *s = scancache_slot(kind);
    if (!capacity)
        capacity = SCANCACHE_DEFAULT_CAPACITY;
    std::lock_guard<std::mutex> hold(s->lock);
    while (s->N > capacity && !s->by_prio.empty())
        remove_locked(*s, s->by_prio.begin()->second);
    s->capacity = capacity;
    SLOT_COUNT(*s, max, = capacity);
    SLOT_COUNT(*s, size, = s->N);
}

} // namespace

// Every path out must free the blob or hand it to a node, and release the references taken so far.
// Without both a configuration and a policy for the machine nothing is stored.
extern "C" void scancache_add(const char *uuid, scancache_type_t kind, const char *fn,
                              uint32_t cost, const _vesk_file_attr_basic *attr, const void *extra,
                              uint32_t extra_len, void *blob, uint32_t blob_size) {
    ScanCacheSlot *slot = store_slot(static_cast<int>(kind));
    if (!slot || !uuid || !fn) {
        free(blob);
        return;
    }
    scancache_vmconfig_s *cfg = scancache_vm_cfg_get(uuid, kind);
    if (!cfg) {
        free(blob);
        return;
    }
    scancache_policy_s *policy = scancache_policy_get(cfg->tenant_id, cfg->policy_id);
    if (!policy) {
        free(blob);
        scancache_vm_cfg_put(cfg);
        return;
    }
    if (!scancache_policy_match(policy, fn)) {
        VESK_LOG(6, "scancache policy match(%s) -> false not adding", fn);
        free(blob);
        scancache_policy_put(policy);
        scancache_vm_cfg_put(cfg);
        return;
    }
    uint64_t now = now_sec();
    ScanCacheNode *n = new (std::nothrow) ScanCacheNode;
    if (!n) {
        VESK_LOG(3, "alloc node failed");
    } else if (!compute_key(fn, attr, extra, extra_len, cfg, policy, n->key)) {
        VESK_LOG(3, "hash node failed");
        // The blob is not attached to the node yet, so free_node would be wrong here; the common
        // exit below frees the blob.
        delete n;
        n = nullptr;
    }
    if (!n) {
        free(blob);
        scancache_policy_put(policy);
        scancache_vm_cfg_put(cfg);
        return;
    }
    // The expiry is fixed now, and a later policy change does not move it. Added at 1000 with 60
    // seconds, the entry is served up to 1060 and removed by a lookup at 1061.
    n->expire = now + policy->expiry;
    n->cost = cost;
    n->blob = blob;
    n->blob_size = blob_size;
    uint32_t policy_id = policy->policy_id;
    int count;
    {
        std::lock_guard<std::mutex> hold(slot->lock);
        // The node may be freed inside this call, or by another thread once the lock is dropped,
        // so the log line below uses only locals and the caller's arguments.
        insert_locked(*slot, n, now);
        count = static_cast<int>(slot->N);
    }
    VESK_LOG(6,
             "added uuid=%s fn=%s to cache=%d policy=%d cost=%d file-size=%u extra-sz=%d blob %p "
             "#%d",
             uuid, fn, static_cast<int>(kind), static_cast<int>(policy_id), static_cast<int>(cost),
             attr ? static_cast<unsigned>(attr->size) : 0u, static_cast<int>(extra ? extra_len : 0),
             blob, count);
    scancache_policy_put(policy);
    scancache_vm_cfg_put(cfg);
}

extern "C" int scancache_get(const char *uuid, scancache_type_t kind, const char *fn,
                             const _vesk_file_attr_basic *attr, const void *extra,
                             uint32_t extra_len, void **blob, uint32_t *blob_size) {
    if (blob)
        *blob = nullptr;
    if (blob_size)
        *blob_size = 0;
    VESK_LOG(6, "scancache_get uuid=%s type=%d fn=%s", uuid ? uuid : "", static_cast<int>(kind),
             fn ? fn : "");
    ScanCacheSlot *slot = store_slot(static_cast<int>(kind));
    if (!slot || !uuid || !fn)
        return 0;
    scancache_vmconfig_s *cfg = scancache_vm_cfg_get(uuid, kind);
    // Without a configuration the policy stays null. The lookup still runs and is counted, but the
    // policy check below refuses any hit.
    scancache_policy_s *policy = nullptr;
    if (cfg) {
        VESK_LOG(7, "scancache_get get config policy->%d", static_cast<int>(cfg->policy_id));
        policy = scancache_policy_get(cfg->tenant_id, cfg->policy_id);
    }
    int result = 0;
    std::array<unsigned char, 32> key;
    if (compute_key(fn, attr, extra, extra_len, cfg, policy, key)) {
        void *copy = nullptr;
        uint32_t size = 0;
        bool found = false;
        {
            std::lock_guard<std::mutex> hold(slot->lock);
            ScanCacheNode *n = find_locked(*slot, key, now_sec());
            // The entry's blob may be freed by another thread as soon as the
            // lock is dropped: the caller gets its own copy.
            if (n) {
                found = true;
                size = n->blob_size;
                // At least one byte is requested, so that a null copy always means a failed
                // allocation and not an empty blob.
                copy = malloc(size ? size : 1);
                if (copy && size)
                    memcpy(copy, n->blob, size);
            }
        }
        // The lists are checked again on a hit because the policy may have been replaced since the
        // entry was stored. A refused entry stays in the cache, and the slot has already counted
        // it as a hit.
        if (!found) {
            VESK_LOG(7, "scancache fn=%s not in cache", fn);
        } else if (!policy || !scancache_policy_match(policy, fn)) {
            VESK_LOG(6, "fn=%s scancache hit but excluded by policy", fn);
            free(copy);
        } else if (!copy) {
            VESK_LOG(3, "alloc blob copy failed");
        } else {
            VESK_LOG(7, "scancache fn=%s hit in cache", fn);
            // A caller may pass no blob pointer just to learn whether a result is cached; the copy
            // is then freed here.
            if (blob)
                *blob = copy;
            else
                free(copy);
            if (blob_size)
                *blob_size = size;
            result = 1;
        }
    }
    scancache_policy_put(policy);
    scancache_vm_cfg_put(cfg);
    VESK_LOG(7, "scancache fn=%s cache status -> %d", fn, result);
    return result;
}

extern "C" void scancache_cfg(const scancache_config_s *cfg) {
    // A null configuration becomes three zeros, which resize turns into the default capacity.
    scancache_config_s c = cfg ? *cfg : scancache_config_s{0, 0, 0};
    VESK_LOG(5, "resizing caches to im=%d am=%d am-rt=%d", static_cast<int>(c.im),
             static_cast<int>(c.am), static_cast<int>(c.am_rt));
    resize(SCANCACHE_IM, c.im);
    resize(SCANCACHE_AM, c.am);
    resize(SCANCACHE_AM_RT, c.am_rt);
}

// Kinds that share a store are emptied together. L and the sequence counter keep their values,
// since only the entries are dropped.
extern "C" void scancache_flush(scancache_type_t kind) {
    ScanCacheSlot *s = store_slot(static_cast<int>(kind));
    if (!s)
        return;
    std::lock_guard<std::mutex> hold(s->lock);
    for (auto &kv : s->by_key)
        free_node(kv.second);
    s->by_key.clear();
    s->by_prio.clear();
    s->N = 0;
    SLOT_COUNT(*s, size, = 0);
}

// Each slot is locked on its own, so other threads may add to one cache while the next is being
// emptied.
extern "C" void scancache_flush_all(void) {
    for (int k = 0; k < SCANCACHE_KINDS; ++k)
        scancache_flush(static_cast<scancache_type_t>(k));
}

extern "C" scancache_time_s scancache_stamp(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return scancache_time_s{static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec)};
}

// Borrows a second when the microseconds go negative: from 10 s 900000 us to 12 s 100000 us gives
// 1 s 200000 us, or 1200 ms. If the wall clock was set back in between, the result is 0 and not a
// huge unsigned number.
extern "C" uint64_t scancache_cost(scancache_time_s earlier, scancache_time_s later) {
    int64_t sec = static_cast<int64_t>(later.sec) - earlier.sec;
    int64_t usec = static_cast<int64_t>(later.usec) - earlier.usec;
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    int64_t ms = sec * 1000 + usec / 1000;
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

extern "C" void internal_scancache_set_clock_for_test(int64_t now_sec) {
    g_fixed_now.store(now_sec < 0 ? -1 : now_sec, std::memory_order_relaxed);
}
