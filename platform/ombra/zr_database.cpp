// The streaming database of a store's signatures and its scratch space. The
// database is compiled once per set of signatures and kept, serialized, in
// "ombra.hsdb" beside the pattern files, under the digest of the signatures
// it was made from; a cache that is damaged, stale or not ours is rebuilt.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zr_internal.h"

namespace zr {

namespace {

constexpr char kCacheName[] = "ombra.hsdb";
// magic, key, body length, body, CRC-32 of the body. The CRC finds damage;
// trust comes from the file's owner and mode.
constexpr char kMagic[8] = {'Z', 'R', 'H', 'S', 'D', 'B', '\x02', '\0'};
constexpr size_t kKeyLen = 32, kDigestLen = 4;
constexpr size_t kHeaderLen = sizeof kMagic + kKeyLen + 8;
constexpr uint64_t kMaxCache = 4ull << 30;

std::atomic<uint64_t> g_compiled{0}, g_loaded{0};

using Digest = std::array<uint8_t, 32>;

bool sha256(const void *data, size_t n, Digest &out) {
    unsigned len = 0;
    return EVP_Digest(data, n, out.data(), &len, EVP_sha256(), nullptr) == 1 && len == 32;
}

std::vector<std::string> expressions(const Store &s) {
    std::vector<std::string> out;
    out.reserve(s.sigs.size());
    for (const Entry *e : s.sigs) {
        std::string x;
        x.reserve(e->bytes.size() * 4);
        for (int b : e->bytes) {
            if (b < 0) {
                x += '.';
                continue;
            }
            static const char hex[] = "0123456789abcdef";
            x += "\\x";
            x += hex[(b >> 4) & 15];
            x += hex[b & 15];
        }
        out.push_back(std::move(x));
    }
    return out;
}

// What the database depends on: the library, and every signature in order
// (each byte as two: 0 and the byte, or 1 0 for a wildcard; then 2 0).
bool cache_key(const Store &s, Digest &key) {
    std::string all = "ZRHSDB 1\n";
    all += hs_version();
    all += '\n';
    size_t n = all.size();
    for (const Entry *e : s.sigs)
        n += 2 * e->bytes.size() + 2;
    all.reserve(n);
    for (const Entry *e : s.sigs) {
        for (int b : e->bytes) {
            all += static_cast<char>(b < 0 ? 1 : 0);
            all += static_cast<char>(b < 0 ? 0 : b);
        }
        all += '\2';
        all += '\0';
    }
    return sha256(all.data(), all.size(), key);
}

void put_be64(uint8_t *p, uint64_t v) {
    for (int i = 7; i >= 0; i--, v >>= 8)
        p[i] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t *p, uint32_t v) {
    for (int i = 3; i >= 0; i--, v >>= 8)
        p[i] = static_cast<uint8_t>(v);
}

uint64_t get_be64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v;
}

// The cached database when the file is whole, ours and made for key.
hs_database_t *load_cache(const std::string &path, const Digest &key) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    // Deserialized code is trusted: only a file of ours (or root's) that no
    // one else may write is read.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              (st.st_uid == geteuid() || st.st_uid == 0) && !(st.st_mode & 022) &&
              static_cast<uint64_t>(st.st_size) >= kHeaderLen + kDigestLen &&
              static_cast<uint64_t>(st.st_size) <= kMaxCache;
    std::vector<uint8_t> data;
    if (ok) {
        data.resize(static_cast<size_t>(st.st_size));
        ok = read_all(fd, data.data(), data.size());
    }
    close(fd);
    if (!ok || memcmp(data.data(), kMagic, sizeof kMagic) != 0 ||
        memcmp(data.data() + sizeof kMagic, key.data(), kKeyLen) != 0)
        return nullptr;
    const uint64_t body = get_be64(data.data() + sizeof kMagic + kKeyLen);
    if (body != data.size() - kHeaderLen - kDigestLen)
        return nullptr;
    uint8_t crc[4];
    put_be32(crc, crc32(data.data() + kHeaderLen, body));
    if (memcmp(crc, data.data() + kHeaderLen + body, kDigestLen) != 0)
        return nullptr;
    hs_database_t *db = nullptr;
    if (hs_deserialize_database(reinterpret_cast<const char *>(data.data() + kHeaderLen), body,
                                &db) != HS_SUCCESS)
        return nullptr;
    return db;
}

// Replaces the cache file: temporary file, fsync, rename, fsync of the
// folder. A folder we may not write just gets no cache.
void save_cache(const std::string &dir, const Digest &key, const hs_database_t *db) {
    char *bytes = nullptr;
    size_t len = 0;
    if (hs_serialize_database(db, &bytes, &len) != HS_SUCCESS)
        return;
    std::vector<uint8_t> out(kHeaderLen + len + kDigestLen);
    memcpy(out.data(), kMagic, sizeof kMagic);
    memcpy(out.data() + sizeof kMagic, key.data(), kKeyLen);
    put_be64(out.data() + sizeof kMagic + kKeyLen, len);
    memcpy(out.data() + kHeaderLen, bytes, len);
    free(bytes);
    put_be32(out.data() + kHeaderLen + len, crc32(out.data() + kHeaderLen, len));

    std::string tmpl = dir + "/" + kCacheName + ".XXXXXX";
    int fd = mkostemp(&tmpl[0], O_CLOEXEC);
    if (fd < 0)
        return;
    int werr = 0;
    bool ok = write_all(fd, out.data(), out.size(), &werr) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmpl.c_str(), (dir + "/" + kCacheName).c_str()) != 0) {
        unlink(tmpl.c_str());
        return;
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

} // namespace

bool load_or_compile(const Store &s, hs_database_t *&db, hs_scratch_t *&proto) {
    Digest key{};
    const bool keyed = !s.cache_dir.empty() && cache_key(s, key);
    if (keyed && (db = load_cache(s.cache_dir + "/" + kCacheName, key)))
        g_loaded.fetch_add(1);
    if (!db) {
        std::vector<std::string> exprs = expressions(s);
        std::vector<const char *> ptrs;
        std::vector<unsigned> flags(exprs.size(), HS_FLAG_DOTALL), ids;
        for (size_t i = 0; i < exprs.size(); i++) {
            ptrs.push_back(exprs[i].c_str());
            ids.push_back(static_cast<unsigned>(i));
        }
        hs_compile_error_t *err = nullptr;
        if (hs_compile_multi(ptrs.data(), flags.data(), ids.data(),
                             static_cast<unsigned>(ptrs.size()), HS_MODE_STREAM, nullptr, &db,
                             &err) != HS_SUCCESS) {
            if (err)
                hs_free_compile_error(err);
            db = nullptr;
            return false;
        }
        g_compiled.fetch_add(1);
        if (keyed)
            save_cache(s.cache_dir, key, db);
    }
    return hs_alloc_scratch(db, &proto) == HS_SUCCESS;
}

namespace {

// A few stores per thread: old and new engine objects scan side by side
// while a pattern update settles.
struct ThreadScratch {
    struct Slot {
        uint64_t store = 0;
        hs_scratch_t *scratch = nullptr;
    };
    std::array<Slot, 4> slots{};
    size_t next = 0;
    ~ThreadScratch() {
        for (auto &s : slots)
            if (s.scratch)
                hs_free_scratch(s.scratch);
    }
};
thread_local ThreadScratch t_scratch;

} // namespace

hs_scratch_t *thread_scratch(const Store &s, const hs_scratch_t *proto) {
    for (auto &slot : t_scratch.slots)
        if (slot.store == s.id)
            return slot.scratch;
    auto &slot = t_scratch.slots[t_scratch.next++ % t_scratch.slots.size()];
    if (slot.scratch)
        hs_free_scratch(slot.scratch);
    slot = {};
    hs_scratch_t *x = nullptr;
    if (hs_clone_scratch(proto, &x) != HS_SUCCESS)
        return nullptr;
    slot = {s.id, x};
    return x;
}

} // namespace zr

extern "C" void ZRStandin_DatabaseCounts(uint64_t *compiled, uint64_t *loaded) {
    if (compiled)
        *compiled = zr::g_compiled.load();
    if (loaded)
        *loaded = zr::g_loaded.load();
}
