/*
 * Holds the two tables the result cache consults: machine configurations by uuid and kind, and
 * policies by tenant and policy number. Entries are reference counted: the table owns one
 * reference, each successful get adds one, and a matching put must return it. Setting an entry
 * swaps in a new object, so a holder of the old one keeps reading unchanged data until its put. A
 * policy compiles its include and exclude lists once, when it is built, and matches lower-cased
 * file names against them.
 */
#include "scancache_policy.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "vesk_log.h"

namespace {

// Orders by tenant first, then by policy, so (1, 9) comes before (2, 3) and two tenants can use
// the same policy number independently.
struct PolicyKey {
    uint32_t tenant;
    uint32_t policy;
    bool operator<(const PolicyKey &o) const {
        return tenant != o.tenant ? tenant < o.tenant : policy < o.policy;
    }
};

// Neither lock is ever taken while the other, or a cache lock, is held.
std::mutex g_vm_lock;
std::map<std::string, scancache_vmconfig_s *> g_vm_table;
std::mutex g_policy_lock;
// A slot may hold null after a failed allocation in scancache_policy_set; readers treat that as no
// policy.
std::map<PolicyKey, scancache_policy_s *> g_policy_table;

// A fixed byte order keeps the digest independent of the host's own.
void put_be32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The two numbers always fill the first 8 bytes, so they cannot run into the text that follows. On
// false, out must not be used.
bool vm_digest(uint32_t policy, uint32_t tenant, const char *text, unsigned char out[32]) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx)
        return false;
    unsigned char be[8];
    put_be32(be, policy);
    put_be32(be + 4, tenant);
    unsigned int len = 0;
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, be, sizeof be) == 1 &&
              EVP_DigestUpdate(ctx, text, std::strlen(text)) == 1 &&
              EVP_DigestFinal_ex(ctx, out, &len) == 1 && len == 32;
    EVP_MD_CTX_free(ctx);
    return ok;
}

void free_vm(scancache_vmconfig_s *cfg) {
    free(cfg->key);
    free(cfg);
}

// Drops one reference; the caller holds g_vm_lock.
void unref_vm_locked(scancache_vmconfig_s *cfg) {
    if (cfg && --cfg->refcount == 0)
        free_vm(cfg);
}

// The caller holds g_policy_lock, since the count is a plain integer. Null is accepted because a
// table slot may be empty.
void unref_policy_locked(scancache_policy_s *p) {
    if (p && --p->refcount == 0)
        delete p;
}

} // namespace

// The kind is padded to two places, so uuid "abc" with kind 1 gives "abc/ 1". Set and get both use
// this form and must go on agreeing.
std::string scancache_vm_key(const char *uuid, int kind) {
    char suffix[16];
    snprintf(suffix, sizeof suffix, "/%2d", kind);
    return std::string(uuid ? uuid : "") + suffix;
}

// Copies both lists, so the caller's strings need not outlive the call. The copies also serve the
// log line in scancache_policy_match.
PolicyWrapper::PolicyWrapper(uint32_t tenant, uint32_t policy, uint32_t expiry_secs, bool usn,
                             const char *inc, const char *exc) {
    tenant_id = tenant;
    policy_id = policy;
    expiry = expiry_secs;
    use_usn = usn ? 1 : 0;
    includes = inc ? inc : "";
    excludes = exc ? exc : "";
    BuildSpecMap(includes.c_str(), m_include);
    BuildSpecMap(excludes.c_str(), m_exclude);
}

PolicyWrapper::~PolicyWrapper() {
    FreeSpecs(m_include);
    FreeSpecs(m_exclude);
}

// Compiles each non-empty item in lower case, so "*.TMP,,*.tmp" yields the single pattern "*.tmp".
// Blanks next to a comma are not trimmed and remain part of the pattern.
void PolicyWrapper::BuildSpecMap(const char *list, SpecMap &map) {
    if (!list || !*list)
        return;
    gchar **items = g_strsplit(list, ",", -1);
    for (gchar **it = items; *it; ++it) {
        if (!**it)
            continue;
        // g_utf8_strdown needs valid UTF-8, so the item is checked first. An item that fails is
        // skipped and the rest of the list still counts.
        gchar *lower = g_utf8_validate(*it, -1, nullptr) ? g_utf8_strdown(*it, -1) : nullptr;
        if (!lower) {
            VESK_LOG(2, "Can't convert utf8 string to lower cases.");
            continue;
        }
        std::string key(lower);
        g_free(lower);
        // Duplicates are skipped before compiling, because emplace would not take a second spec
        // for the same key and nobody would free it.
        if (map.count(key))
            continue;
        GPatternSpec *spec = g_pattern_spec_new(key.c_str());
        if (!spec) {
            VESK_LOG(2, "Can't allocate pattern spec.");
            continue;
        }
        map.emplace(std::move(key), spec);
    }
    g_strfreev(items);
}

// The map holds raw pointers, so each spec is freed by hand before the entries are cleared.
void PolicyWrapper::FreeSpecs(SpecMap &map) {
    for (auto &kv : map)
        g_pattern_spec_free(kv.second);
    map.clear();
}

// Looks at the compiled patterns, not at the text: a list of only commas counts as empty.
bool PolicyWrapper::EmptyListsCheck() const {
    return m_include.empty() && m_exclude.empty();
}

// Expects a name already in lower case, as the patterns are.
bool PolicyWrapper::MatchInclusion(const char *lower) const {
    for (const auto &kv : m_include) {
        if (g_pattern_spec_match_string(kv.second, lower)) {
            VESK_LOG(7, "filename %s matches inclusion item %s", lower, kv.first.c_str());
            return true;
        }
    }
    return false;
}

bool PolicyWrapper::MatchExclusion(const char *lower) const {
    for (const auto &kv : m_exclude) {
        if (g_pattern_spec_match_string(kv.second, lower)) {
            VESK_LOG(7, "filename %s matches exclusion item %s", lower, kv.first.c_str());
            return true;
        }
    }
    return false;
}

// An exclusion wins over an inclusion, and an empty include list admits every name. With includes
// "*.exe" and excludes "*tmp*", "/a/Setup.EXE" passes, while "/tmp/x.exe" and "/a/b.txt" do not.
bool PolicyWrapper::match(const char *fn) {
    // This comes before the name is examined, so without patterns even a null or unreadable name
    // matches.
    if (EmptyListsCheck())
        return true;
    // A name we cannot read is not cached: it would skip every exclusion.
    if (!fn || !g_utf8_validate(fn, -1, nullptr))
        return false;
    gchar *lower = g_utf8_strdown(fn, -1);
    if (!lower)
        return false;
    bool ok = true;
    if (!m_include.empty() && !MatchInclusion(lower))
        ok = false;
    else if (MatchExclusion(lower))
        ok = false;
    g_free(lower);
    return ok;
}

// The digest becomes part of every cache key, so results stored under a different policy, tenant
// or text are no longer found after the change. If the digest or an allocation fails, the previous
// configuration stays in place.
extern "C" void scancache_vm_cfg_set(const char *uuid, scancache_type_t kind, uint32_t policy_id,
                                     uint32_t tenant_id, const char *config) {
    if (!uuid)
        return;
    const char *text = config ? config : "";
    std::string key = scancache_vm_key(uuid, static_cast<int>(kind));
    unsigned char digest[32];
    if (!vm_digest(policy_id, tenant_id, text, digest))
        return;
    auto *cfg = static_cast<scancache_vmconfig_s *>(calloc(1, sizeof(scancache_vmconfig_s)));
    char *k = cfg ? strdup(key.c_str()) : nullptr;
    if (!cfg || !k) {
        free(cfg);
        VESK_LOG(2, "can't alloc vmconfig");
        return;
    }
    cfg->refcount = 1;
    cfg->key = k;
    cfg->policy_id = policy_id;
    cfg->tenant_id = tenant_id;
    memcpy(cfg->digest, digest, sizeof digest);
    VESK_LOG(5, "set config for <%s> type %d policy=%d tenant=%d id=%s->%s\n", uuid,
             static_cast<int>(kind), static_cast<int>(policy_id), static_cast<int>(tenant_id),
             key.c_str() + strlen(uuid), text);
    std::lock_guard<std::mutex> hold(g_vm_lock);
    // The first use of a key creates a null slot, which unref_vm_locked ignores. Dropping the
    // table's reference frees the old object only if no one else holds it.
    scancache_vmconfig_s *&slot = g_vm_table[key];
    unref_vm_locked(slot);
    slot = cfg;
}

extern "C" scancache_vmconfig_s *scancache_vm_cfg_get(const char *uuid, scancache_type_t kind) {
    if (!uuid)
        return nullptr;
    std::string key = scancache_vm_key(uuid, static_cast<int>(kind));
    scancache_vmconfig_s *cfg = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_vm_lock);
        auto it = g_vm_table.find(key);
        if (it == g_vm_table.end() || !it->second)
            return nullptr;
        cfg = it->second;
        // The count is raised under the lock, so a concurrent set cannot free the object between
        // finding and returning it. That reference also covers the log line after the lock is
        // dropped.
        ++cfg->refcount;
    }
    VESK_LOG(6, "get config for <%s> type %d -> policy=%d", uuid, static_cast<int>(kind),
             static_cast<int>(cfg->policy_id));
    return cfg;
}

extern "C" void scancache_vm_cfg_put(scancache_vmconfig_s *cfg) {
    if (!cfg)
        return;
    std::lock_guard<std::mutex> hold(g_vm_lock);
    unref_vm_locked(cfg);
}

// Replaces the policy for lookups from now on; cached entries keep the expiry they were given when
// added.
extern "C" void scancache_policy_set(uint32_t tenant_id, uint32_t policy_id, uint32_t expiry_secs,
                                     int use_usn, const char *includes, const char *excludes) {
    VESK_LOG(5, "policy set tenant=%d policy=%d expiry=%d use_usn=%d includes=%s excludes=%s",
             static_cast<int>(tenant_id), static_cast<int>(policy_id),
             static_cast<int>(expiry_secs), use_usn ? 1 : 0, includes ? includes : "",
             excludes ? excludes : "");
    // Patterns are compiled before the lock is taken; the table only swaps.
    PolicyWrapper *fresh = new (std::nothrow)
        PolicyWrapper(tenant_id, policy_id, expiry_secs, use_usn != 0, includes, excludes);
    if (!fresh)
        VESK_LOG(2, "Can't create PolicyWrapper object");
    std::lock_guard<std::mutex> hold(g_policy_lock);
    scancache_policy_s *&slot = g_policy_table[PolicyKey{tenant_id, policy_id}];
    unref_policy_locked(slot);
    // If the allocation failed, this stores null: the old policy is gone too, and nothing is
    // cached for this pair until a later set succeeds.
    slot = fresh;
}

extern "C" scancache_policy_s *scancache_policy_get(uint32_t tenant_id, uint32_t policy_id) {
    scancache_policy_s *p = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_policy_lock);
        auto it = g_policy_table.find(PolicyKey{tenant_id, policy_id});
        if (it != g_policy_table.end() && it->second) {
            p = it->second;
            ++p->refcount;
        }
    }
    VESK_LOG(7, "get policy tenant_id=%d policy_id=%d -> %s", static_cast<int>(tenant_id),
             static_cast<int>(policy_id), p ? "ok" : "none");
    return p;
}

// The last put may delete the policy, so the caller must not use it afterwards.
extern "C" void scancache_policy_put(scancache_policy_s *policy) {
    if (!policy)
        return;
    std::lock_guard<std::mutex> hold(g_policy_lock);
    unref_policy_locked(policy);
}

// Takes no lock: the caller's reference keeps the policy alive, and its pattern maps do not change
// after construction.
extern "C" int scancache_policy_match(scancache_policy_s *policy, const char *fn) {
    if (!policy)
        return 0;
    VESK_LOG(7, "check %s against policy includes %s excludes %s", fn ? fn : "",
             policy->includes.c_str(), policy->excludes.c_str());
    return policy->match(fn) ? 1 : 0;
}

// Only the table's references are dropped, so a policy still held elsewhere lives until its last
// put.
extern "C" void internal_scancache_policy_reset_for_test(void) {
    std::lock_guard<std::mutex> hold(g_policy_lock);
    for (auto &kv : g_policy_table)
        unref_policy_locked(kv.second);
    g_policy_table.clear();
}
