// Meta-inventory utility stand-in: one pass over the object through the
// plug-in, OpenSSL digests, the engine's data typing.
#include "CatalogUtil.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "zr_engine.h"

namespace {

// Types and digests an object read through an I/O plug-in, then hands out the stored results. A
// caller makes both Set calls in either order, then QueryMeta, and only then the getters, which
// read nothing from the object themselves. Either Set call lowers queried_, which closes the
// getters until QueryMeta succeeds again. Each public method first looks in the table below,
// shared by the whole process under the mutex, for a planted code to return instead of doing its
// work.
std::mutex g_mu;
std::map<std::string, std::pair<int, int>> g_fail;

bool failing(const char *op, int *code) {
    std::lock_guard<std::mutex> g(g_mu);
    auto it = g_fail.find(op);
    if (it == g_fail.end())
        return false;
    *code = it->second.first;
    // A positive count runs down and the entry goes at zero: with count 2, two calls fail and the
    // third runs normally. A negative count is never lowered, so it lasts until a reset.
    if (it->second.second > 0 && --it->second.second == 0)
        g_fail.erase(it);
    return true;
}

// Returns from the enclosing method, so it has to stand before any work that a planted failure
// must not do.
#define CATALOG_FAIL_POINT(op)                                                                     \
    do {                                                                                           \
        int c_;                                                                                    \
        if (failing(op, &c_))                                                                      \
            return c_;                                                                             \
    } while (0)

std::string hex(const std::string &raw) {
    std::string s;
    char b[3];
    // The unsigned type keeps bytes above 0x7f from being sign-extended: 0xff prints as "ff",
    // which fits b with its terminator.
    for (unsigned char c : raw) {
        snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s;
}

// The buffer must also hold the terminator, so 32 hex digits need 33 bytes; a null or short buffer
// is left unwritten.
int copy_text(const std::string &s, char *buf, size_t size) {
    if (!buf || size < s.size() + 1)
        return CATALOG_ERR_BUFFER;
    memcpy(buf, s.c_str(), s.size() + 1);
    return 0;
}

// Raw bytes get no terminator, so a 20-byte SHA-1 fits a buffer of exactly 20.
int copy_raw(const std::string &s, unsigned char *buf, size_t size) {
    if (!buf || size < s.size())
        return CATALOG_ERR_BUFFER;
    memcpy(buf, s.data(), s.size());
    return 0;
}

// Owns one OpenSSL digest context. A failed set-up leaves ctx null, which update and final report
// as false, so callers need no check after construction.
struct Digest {
    EVP_MD_CTX *ctx = nullptr;
    explicit Digest(const EVP_MD *md) : ctx(EVP_MD_CTX_new()) {
        if (ctx && EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
            EVP_MD_CTX_free(ctx);
            ctx = nullptr;
        }
    }
    ~Digest() { EVP_MD_CTX_free(ctx); }
    bool update(const void *p, size_t n) { return ctx && EVP_DigestUpdate(ctx, p, n) == 1; }
    bool final(std::string &out) {
        unsigned char b[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        if (!ctx || EVP_DigestFinal_ex(ctx, b, &n) != 1)
            return false;
        out.assign(reinterpret_cast<char *>(b), n);
        return true;
    }
};

} // namespace

extern "C" void catalog_standin_fail(const char *op, int code, int count) {
    // A stored count of 0 would never run down in failing and so would fail for good; it is
    // dropped here instead.
    if (!op || count == 0)
        return;
    std::lock_guard<std::mutex> g(g_mu);
    g_fail[op] = {code, count};
}

extern "C" void catalog_standin_reset(void) {
    std::lock_guard<std::mutex> g(g_mu);
    g_fail.clear();
}

int CatalogUtil::SetQueryOption(const MetaUtilQueryOption_t *option) {
    CATALOG_FAIL_POINT("SetQueryOption");
    if (!option)
        return CATALOG_ERR_ARGUMENT;
    // Only the struct is copied: the name it points to must stay valid until QueryMeta has hashed
    // it.
    option_ = *option;
    have_option_ = true;
    queried_ = false;
    return 0;
}

int CatalogUtil::SetPrivateUserData(const MetaUtilUserData_t *data) {
    CATALOG_FAIL_POINT("SetPrivateUserData");
    if (!data || !data->ioplugin)
        return CATALOG_ERR_ARGUMENT;
    // The plug-in and the engine handle stay the caller's; both must outlive the QueryMeta call
    // that uses them.
    data_ = *data;
    have_data_ = true;
    queried_ = false;
    return 0;
}

int CatalogUtil::QueryMeta() {
    CATALOG_FAIL_POINT("QueryMeta");
    if (!have_option_ || !have_data_)
        return CATALOG_ERR_ARGUMENT;
    vesk_ioplugin *io = data_.ioplugin;
    if (option_.kinds & CATALOG_KIND_FILE_TYPE) {
        ZRHANDLE h = data_.engine_handle, own = nullptr;
        // A private engine is started only when the caller gave no handle.
        if (!h && ZRInit(0, "VEK", nullptr, &own) != 0)
            return CATALOG_ERR_TYPE;
        ZRDT dt{-2, -2};
        int rc = ZRResourceDataType(h ? h : own, io, ZR_RTYPE_IOPLUGIN, 0, 0, &dt);
        // Released before rc is checked, so a failed typing does not leak the private engine; the
        // caller's handle is never closed here.
        if (own)
            ZRQuit(own);
        if (rc != 0)
            return CATALOG_ERR_TYPE;
        type_ = dt.type;
        subtype_ = dt.sub;
    }
    const uint32_t digests =
        option_.kinds & (CATALOG_KIND_MD5 | CATALOG_KIND_SHA1 | CATALOG_KIND_SHA256);
    if (digests) {
        Digest md5(EVP_md5()), sha1(EVP_sha1()), sha256(EVP_sha256());
        uint32_t pos = 0;
        // Rewinds first, so that the digests start at byte 0 wherever earlier reads left the
        // position.
        if (!io->cf_Seek || !io->cf_Read || io->cf_Seek(io->context, 0, &pos, SEEK_SET) != 0)
            return CATALOG_ERR_READ;
        std::vector<unsigned char> buf(64 * 1024);
        for (;;) {
            uint32_t n = 0;
            if (io->cf_Read(io->context, buf.data(), static_cast<uint32_t>(buf.size()), &n) != 0)
                return CATALOG_ERR_READ;
            // Only a read of zero bytes ends the object; a short read is hashed and the loop goes
            // on.
            if (n == 0)
                break;
            if (((digests & CATALOG_KIND_MD5) && !md5.update(buf.data(), n)) ||
                ((digests & CATALOG_KIND_SHA1) && !sha1.update(buf.data(), n)) ||
                ((digests & CATALOG_KIND_SHA256) && !sha256.update(buf.data(), n)))
                return CATALOG_ERR_READ;
        }
        // Leaves the plug-in at the start for whoever reads next; the result does not affect the
        // digests.
        io->cf_Seek(io->context, 0, &pos, SEEK_SET);
        if ((digests & CATALOG_KIND_MD5) && !md5.final(md5_))
            return CATALOG_ERR_READ;
        if ((digests & CATALOG_KIND_SHA1) && !sha1.final(sha1_))
            return CATALOG_ERR_READ;
        if ((digests & CATALOG_KIND_SHA256) && !sha256.final(sha256_))
            return CATALOG_ERR_READ;
        // The path digest has no kind bit of its own: asking for SHA-1 also hashes the name's
        // bytes, without the terminator.
        if (digests & CATALOG_KIND_SHA1) {
            Digest p(EVP_sha1());
            const char *name = option_.name ? option_.name : "";
            if (!p.update(name, strlen(name)) || !p.final(path_sha1_))
                return CATALOG_ERR_READ;
        }
    }
    // Reached only after the requested steps succeeded, so a failure following a Set call keeps
    // the getters at CATALOG_ERR_NOT_QUERIED.
    queried_ = true;
    return 0;
}

int CatalogUtil::GetFileType(int32_t *type, int32_t *subtype) {
    CATALOG_FAIL_POINT("GetFileType");
    if (!type || !subtype)
        return CATALOG_ERR_ARGUMENT;
    if (!queried_ || !(option_.kinds & CATALOG_KIND_FILE_TYPE))
        return CATALOG_ERR_NOT_QUERIED;
    *type = type_;
    *subtype = subtype_;
    return 0;
}

int CatalogUtil::GetFileMD5String(char *buf, size_t size) {
    CATALOG_FAIL_POINT("GetFileMD5String");
    if (!queried_ || md5_.empty())
        return CATALOG_ERR_NOT_QUERIED;
    // Stored digests are raw, so hex doubles their length: 16 bytes become 32 digits.
    return copy_text(hex(md5_), buf, size);
}

int CatalogUtil::GetFileSHA1(unsigned char *buf, size_t size) {
    CATALOG_FAIL_POINT("GetFileSHA1");
    if (!queried_ || sha1_.empty())
        return CATALOG_ERR_NOT_QUERIED;
    return copy_raw(sha1_, buf, size);
}

int CatalogUtil::GetFilePathSHA1(unsigned char *buf, size_t size) {
    CATALOG_FAIL_POINT("GetFilePathSHA1");
    if (!queried_ || path_sha1_.empty())
        return CATALOG_ERR_NOT_QUERIED;
    return copy_raw(path_sha1_, buf, size);
}

int CatalogUtil::GetFileSHA1String(char *buf, size_t size) {
    CATALOG_FAIL_POINT("GetFileSHA1String");
    if (!queried_ || sha1_.empty())
        return CATALOG_ERR_NOT_QUERIED;
    return copy_text(hex(sha1_), buf, size);
}

int CatalogUtil::GetFilePathSHA1String(char *buf, size_t size) {
    CATALOG_FAIL_POINT("GetFilePathSHA1String");
    if (!queried_ || path_sha1_.empty())
        return CATALOG_ERR_NOT_QUERIED;
    return copy_text(hex(path_sha1_), buf, size);
}

int CatalogUtil::GetFileSHA256String(char *buf, size_t size) {
    CATALOG_FAIL_POINT("GetFileSHA256String");
    if (!queried_ || sha256_.empty())
        return CATALOG_ERR_NOT_QUERIED;
    // The longest text here: 64 digits, so the caller needs 65 bytes.
    return copy_text(hex(sha256_), buf, size);
}
