// AES-256-GCM secret values under a key file of the owner's only.
#include "KvaCore/Crypt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <wx/log.h>

namespace KvaCore {
namespace {

// Encrypts and decrypts byte blobs under one process-wide key. Crypt_SymmKeyOp checks the
// selector, has GetKey copy the key into a local KeyCopy and hands it to Encrypt or Decrypt, which
// write to the stream only after every cipher step has succeeded. The key is cached in KeyState,
// filled on first use by LoadKey or CreateKey and dropped by Crypt_SetKeyFile. The mutex guards
// that state, while the cipher work runs outside it on the copy.
constexpr unsigned char kBlobVersion = 0x01;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr size_t kKeyLen = 32;

// key is meaningful only while loaded is true; path, key and loaded are read and changed under
// lock.
struct KeyState {
    std::mutex lock;
    std::string path = kDefaultKeyFile;
    unsigned char key[kKeyLen] = {};
    bool loaded = false;
};

KeyState &State() {
    // Built on the first call, which C++ makes thread-safe.
    static KeyState s;
    return s;
}

bool ReadAll(int fd, unsigned char *buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before len bytes, which is a failure here.
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    // One more read must find the end of the file, so a file that is too long fails as well.
    unsigned char extra;
    return read(fd, &extra, 1) == 0;
}

bool WriteAll(int fd, const unsigned char *buf, size_t len) {
    size_t put = 0;
    while (put < len) {
        ssize_t n = write(fd, buf + put, len - put);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        put += static_cast<size_t>(n);
    }
    return true;
}

// Opens an existing key file and checks that only its owner can read it.
// Returns 1 on success, 0 when it does not exist, -1 on any other failure.
int LoadKey(const std::string &path, unsigned char *key) {
    // With O_NOFOLLOW a symbolic link as the last path component fails to open, which ends in -1
    // and not in a new key.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file may lead to CreateKey; on other errors a key may exist that earlier
        // blobs depend on.
        if (errno == ENOENT)
            return 0;
        wxLogWarning("kva_core: key file %s cannot be opened (%s)", path, std::strerror(errno));
        return -1;
    }
    struct stat st;
    // The checks use the open descriptor, so they apply to the very file that is read. Mode 0600 &
    // 077 is 0 and passes; 0640 & 077 is 040 and fails.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(kKeyLen) &&
              ReadAll(fd, key, kKeyLen);
    close(fd);
    if (!ok) {
        // ReadAll may have stored part of the key before it failed.
        OPENSSL_cleanse(key, kKeyLen);
        wxLogWarning("kva_core: key file %s is not usable (it must be a 32-byte file readable only "
                     "by its owner)",
                     path);
    }
    return ok ? 1 : -1;
}

// Writes a fresh key beside the final name and links it into place, so the
// key file appears whole or not at all, and never over an existing one.
int CreateKey(const std::string &path, unsigned char *key) {
    if (RAND_bytes(key, static_cast<int>(kKeyLen)) != 1)
        return -1;
    // The temporary file shares the key's directory because a hard link cannot cross file systems.
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The data is synced before the link is made, so the final name does not appear ahead of its
    // content.
    bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, key, kKeyLen) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    int rc = -1;
    if (ok) {
        // link fails with EEXIST when the name is taken, where rename would replace the other
        // process's key.
        if (link(tmp.c_str(), path.c_str()) == 0)
            rc = 1;
        else if (errno == EEXIST)
            rc = 0; // another process won the race: use its key
    }
    // Removes just the temporary name; after a successful link the key file keeps the same data.
    unlink(tmp.c_str());
    // This also covers a lost race: the key made here is not the one in use, and GetKey loads the
    // winner's.
    if (rc != 1)
        OPENSSL_cleanse(key, kKeyLen);
    return rc;
}

// Copies the key for selector 2 into out; loads or creates it on first use.
bool GetKey(unsigned char *out) {
    KeyState &s = State();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.loaded) {
        int rc = LoadKey(s.path, s.key);
        if (rc == 0) {
            rc = CreateKey(s.path, s.key);
            if (rc == 0)
                rc = LoadKey(s.path, s.key);
        }
        // loaded stays false on failure, so the next call tries again.
        if (rc != 1)
            return false;
        s.loaded = true;
    }
    std::memcpy(out, s.key, kKeyLen);
    return true;
}

class KeyCopy {
  public:
    // Wipes the copy on every way out of the scope, including an exception.
    ~KeyCopy() { OPENSSL_cleanse(bytes, sizeof bytes); }
    unsigned char bytes[kKeyLen];
};

struct CtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

bool Encrypt(const unsigned char *key, const unsigned char *data, size_t len, wxOutputStream &out) {
    // The cipher calls take int lengths; the margin of 64 leaves room for the 29 bytes added
    // around the text.
    if (len > static_cast<size_t>(INT32_MAX) - 64)
        return false;
    // For len 5 the blob has 34 bytes: version at 0, nonce at 1 to 12, cipher text at 13 to 17,
    // tag at 18 to 33.
    std::vector<unsigned char> blob(1 + kNonceLen + len + kTagLen);
    blob[0] = kBlobVersion;
    unsigned char *nonce = &blob[1];
    unsigned char *ct = nonce + kNonceLen;
    // GCM must not use a nonce twice under one key, so each call draws a new one.
    if (RAND_bytes(nonce, static_cast<int>(kNonceLen)) != 1)
        return false;
    Ctx ctx(EVP_CIPHER_CTX_new());
    int n = 0, fin = 0;
    // The order matters: nonce length before key and nonce, and the tag only after the final step.
    // The update with a null output feeds in the version byte as associated data, so the tag
    // covers it too.
    bool ok = ctx &&
              EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &n, blob.data(), 1) == 1 &&
              EVP_EncryptUpdate(ctx.get(), ct, &n, data, static_cast<int>(len)) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), ct + n, &fin) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, ct + len) == 1;
    if (!ok)
        return false;
    out.Write(blob.data(), blob.size());
    return out.LastWrite() == blob.size();
}

bool Decrypt(const unsigned char *key, const unsigned char *blob, size_t len, wxOutputStream &out) {
    // The shortest blob is 1 + 12 + 16 = 29 bytes, an empty text; this check keeps the subtraction
    // for ctLen from wrapping.
    if (len < 1 + kNonceLen + kTagLen || blob[0] != kBlobVersion ||
        len > static_cast<size_t>(INT32_MAX))
        return false;
    const unsigned char *nonce = blob + 1;
    const unsigned char *ct = nonce + kNonceLen;
    size_t ctLen = len - 1 - kNonceLen - kTagLen;
    // The spare byte keeps the buffer non-empty when ctLen is 0, as a null output would mark the
    // input as associated data.
    std::vector<unsigned char> plain(ctLen + 1);
    Ctx ctx(EVP_CIPHER_CTX_new());
    int n = 0, fin = 0;
    // The version byte must be fed in as in Encrypt. The tag is set before the final step, which
    // does the comparison.
    bool ok = ctx &&
              EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &n, blob, 1) == 1 &&
              EVP_DecryptUpdate(ctx.get(), plain.data(), &n, ct, static_cast<int>(ctLen)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen,
                                  const_cast<unsigned char *>(ct + ctLen)) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &fin) == 1;
    if (ok) {
        // Plain text leaves this function only after the tag has matched.
        out.Write(plain.data(), ctLen);
        ok = out.LastWrite() == ctLen;
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    return ok;
}

} // namespace

void Crypt_SetKeyFile(const char *path) {
    KeyState &s = State();
    std::lock_guard<std::mutex> g(s.lock);
    s.path = path ? path : kDefaultKeyFile;
    // Drops the cached key so that the next use reads the new path; a null path restores the
    // default.
    OPENSSL_cleanse(s.key, sizeof s.key);
    s.loaded = false;
}

std::string Crypt_GetKeyFile() {
    KeyState &s = State();
    std::lock_guard<std::mutex> g(s.lock);
    return s.path;
}

bool Crypt_SymmKeyOp(unsigned char *data, size_t len, wxOutputStream &out, bool encrypt, bool f2,
                     int keySel) {
    (void)f2;
    // Null data is accepted only together with length 0.
    if (keySel != kSecretKeySelector || (!data && len != 0))
        return false;
    // Stands in for null data so the cipher gets a valid pointer; both helpers only read their
    // input.
    static const unsigned char empty = 0;
    if (!data)
        data = const_cast<unsigned char *>(&empty);
    try {
        KeyCopy key;
        if (!GetKey(key.bytes))
            return false;
        return encrypt ? Encrypt(key.bytes, data, len, out) : Decrypt(key.bytes, data, len, out);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool Crypt_SymmKeyOp_and_Cleanse(unsigned char *data, size_t len, wxOutputStream &out, bool encrypt,
                                 bool f2, int keySel) {
    bool ok = Crypt_SymmKeyOp(data, len, out, encrypt, f2, keySel);
    // The input is wiped on failure too, so a caller cannot retry with the same buffer.
    if (data && len)
        OPENSSL_cleanse(data, len);
    return ok;
}

} // namespace KvaCore
