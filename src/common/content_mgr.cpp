/*
 * Encrypts and decrypts buffers or whole files with one process-wide key and IV. A key must be
 * installed first, from bytes, hex text or a key file; all three ways end in SetContentKey. File
 * calls run through ReadWholeFile and Transform inside ReadAndTransform; TransformFile then writes
 * the result out, while DecryptFileToBuffer hands the buffer to its caller, who frees it. A
 * failing stage frees its own buffers, so its caller has nothing to release.
 */
#include "content_mgr.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "vesk_buffer.h"
#include "vesk_file.h"
#include "vesk_log.h"

namespace {

// The decrypted buffer carries this much slack beyond the plain length.
constexpr int kOutputSlack = 32;
// Lengths are signed 32-bit; a file must fit with its slack.
constexpr long long kMaxContentSize = INT_MAX - kOutputSlack;
// The cipher is fed in pieces of at most one block.
constexpr int kPiece = 16;
// A key file holds two short lines; anything larger is not one.
constexpr size_t kMaxKeyFileSize = 4096;

// Takes the oldest queued OpenSSL error and drops the rest, so that a later failure does not
// report a leftover. Returning buf lets the call sit directly in a log argument.
const char *LastCryptoError(char *buf, size_t size) {
    unsigned long e = ERR_get_error();
    if (e == 0) {
        g_strlcpy(buf, "unknown error", size);
    } else {
        ERR_error_string_n(e, buf, size);
    }
    ERR_clear_error();
    return buf;
}

// Exactly outLen bytes as 2 * outLen hexadecimal digits.
bool ParseHex(const char *text, size_t textLen, unsigned char *out, size_t outLen) {
    // The length test comes first, so the converter only sees a text of the exact size: 64 digits
    // for the key, 32 for the IV.
    return text != nullptr && textLen == outLen * 2 &&
           hash_string_to_binary(text, out, outLen) == 0;
}

} // namespace

// Built on first use and destroyed at process exit, when the destructor wipes the key. Key changes
// and transforms share its fields without a lock, so callers must not run them at the same time.
ContentMgr *ContentMgr::GetInstance() {
    static ContentMgr instance;
    return &instance;
}

ContentMgr::~ContentMgr() {
    ClearContentKey();
}

// The language does not enforce the array sizes in the signature; the pointers must reach 32 and
// 16 readable bytes.
void ContentMgr::SetContentKey(const unsigned char key[KEY_SIZE], const unsigned char iv[IV_SIZE]) {
    memcpy(m_key, key, KEY_SIZE);
    memcpy(m_iv, iv, IV_SIZE);
    m_keySet = true;
}

bool ContentMgr::SetContentKeyHex(const char *keyHex, const char *ivHex) {
    unsigned char key[KEY_SIZE], iv[IV_SIZE];
    // Both texts must parse before either is installed; on failure an earlier key stays in force.
    bool ok = keyHex != nullptr && ivHex != nullptr &&
              ParseHex(keyHex, strlen(keyHex), key, KEY_SIZE) &&
              ParseHex(ivHex, strlen(ivHex), iv, IV_SIZE);
    if (ok)
        SetContentKey(key, iv);
    // Unlike a memset on arrays about to go out of scope, OPENSSL_cleanse is not optimised away.
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    return ok;
}

void ContentMgr::ClearContentKey() {
    OPENSSL_cleanse(m_key, sizeof m_key);
    OPENSSL_cleanse(m_iv, sizeof m_iv);
    m_keySet = false;
}

bool ContentMgr::LoadContentKeyFile(const char *path) {
    if (path == nullptr) {
        VESK_LOG(3, "Content key file not given");
        return false;
    }
    struct stat st;
    int fd = vesk_open_regular(path, O_NOFOLLOW, &st);
    if (fd < 0 && errno == EINVAL) {
        VESK_LOG(3, "Content key file %s is not a regular file", path);
        return false;
    }
    if (fd < 0) {
        VESK_LOG(3, "Open content key file %s failed: %s", path, g_strerror(errno));
        return false;
    }
    // The mask covers all group and other bits: mode 0600 passes, 0640 leaves 040 and is refused.
    if ((st.st_mode & 077) != 0 || st.st_uid != geteuid()) {
        VESK_LOG(
            3,
            "Content key file %s must be owned by the process user and closed to group and others",
            path);
        close(fd);
        return false;
    }
    // One byte beyond the limit is requested so that an oversized file shows itself: a count of
    // 4097 is refused, while 4096 is accepted and its terminator still fits at index 4096.
    char text[kMaxKeyFileSize + 1];
    ssize_t n = read(fd, text, kMaxKeyFileSize + 1);
    close(fd);
    if (n < 0 || (size_t)n > kMaxKeyFileSize) {
        VESK_LOG(3, "Read content key file %s failed", path);
        OPENSSL_cleanse(text, sizeof text);
        return false;
    }
    text[n] = '\0';

    unsigned char key[KEY_SIZE], iv[IV_SIZE];
    bool haveKey = false, haveIv = false, bad = false;
    for (char *line = text, *next; line != nullptr && *line != '\0'; line = next) {
        next = strchr(line, '\n');
        if (next != nullptr)
            *next++ = '\0';
        size_t len = strlen(line);
        // Trailing white space goes, including the carriage return of a CRLF file; leading white
        // space stays and makes the line unknown.
        while (len > 0 && g_ascii_isspace(line[len - 1]))
            line[--len] = '\0';
        if (len == 0 || line[0] == '#')
            continue;
        if (strncmp(line, "key=", 4) == 0) {
            // A repeated line replaces the earlier value, but bad stays set once a line was
            // malformed, so a good line cannot make up for a broken one.
            haveKey = ParseHex(line + 4, len - 4, key, KEY_SIZE);
            bad |= !haveKey;
        } else if (strncmp(line, "iv=", 3) == 0) {
            haveIv = ParseHex(line + 3, len - 3, iv, IV_SIZE);
            bad |= !haveIv;
        } else {
            bad = true;
        }
    }
    OPENSSL_cleanse(text, sizeof text);
    bool ok = haveKey && haveIv && !bad;
    if (ok) {
        SetContentKey(key, iv);
    } else {
        VESK_LOG(3,
                 "Content key file %s needs exactly the lines key=<64 hex digits> and iv=<32 hex "
                 "digits>",
                 path);
    }
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    return ok;
}

// GCM works as a stream cipher, so both directions produce exactly as many bytes as they take in.
// Once the parameters are accepted, a failure leaves *outLen at 0 even if out already holds some
// output.
bool ContentMgr::Transform(bool encrypt, const unsigned char *in, int inLen, unsigned char *out,
                           int *outLen) {
    char err[256];
    if (outLen == nullptr || inLen < 0 || (inLen > 0 && (in == nullptr || out == nullptr))) {
        VESK_LOG(3, "Invalid content transform parameters");
        return false;
    }
    *outLen = 0;
    if (!m_keySet) {
        VESK_LOG(3, "Content key is not set");
        return false;
    }

    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        VESK_LOG(3, "EVP_CIPHER_CTX_new() failed: %s", LastCryptoError(err, sizeof err));
        return false;
    }
    // No IV length is set, so OpenSSL's GCM default of 12 bytes applies and the last four bytes of
    // m_iv have no effect. Setting another length would make files already stored unreadable.
    int rc = encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, m_key, m_iv)
                     : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, m_key, m_iv);
    if (rc != 1) {
        if (encrypt)
            VESK_LOG(3, "EVP_EncryptInit_ex() failed: %s", LastCryptoError(err, sizeof err));
        else
            VESK_LOG(3, "EVP_DecryptInit_ex() failed: %s", LastCryptoError(err, sizeof err));
        EVP_CIPHER_CTX_free(ctx);
        return false;
    }

    int produced = 0;
    // An input of 40 bytes goes in as 16, 16 and 8. File lengths stop 32 short of INT_MAX, so for
    // them pos cannot overflow when it steps past the end.
    for (int pos = 0; pos < inLen; pos += kPiece) {
        int piece = inLen - pos < kPiece ? inLen - pos : kPiece;
        int step = 0;
        rc = encrypt ? EVP_EncryptUpdate(ctx, out + produced, &step, in + pos, piece)
                     : EVP_DecryptUpdate(ctx, out + produced, &step, in + pos, piece);
        if (rc != 1) {
            if (encrypt)
                VESK_LOG(3, "EVP_EncryptUpdate() failed: %s", LastCryptoError(err, sizeof err));
            else
                VESK_LOG(3, "EVP_DecryptUpdate() failed: %s", LastCryptoError(err, sizeof err));
            EVP_CIPHER_CTX_free(ctx);
            return false;
        }
        produced += step;
    }

    // The stored form has no tag: the final step produces nothing for GCM
    // and its verdict (no tag to check) is deliberately not used.
    int step = 0;
    rc = encrypt ? EVP_EncryptFinal_ex(ctx, out + produced, &step)
                 : EVP_DecryptFinal_ex(ctx, out + produced, &step);
    if (rc == 1 && step > 0)
        produced += step;
    // Anything the final step left in the error queue must go, or the next LastCryptoError would
    // report it.
    ERR_clear_error();
    EVP_CIPHER_CTX_free(ctx);
    *outLen = produced;
    return true;
}

bool ContentMgr::EncryptContentAES256GCM(const unsigned char *in, int inLen, unsigned char *out,
                                         int *outLen) {
    return Transform(true, in, inLen, out, outLen);
}

bool ContentMgr::DecryptContentAES256GCM(const unsigned char *in, int inLen, unsigned char *out,
                                         int *outLen) {
    return Transform(false, in, inLen, out, outLen);
}

bool ContentMgr::ReadWholeFile(const char *path, unsigned char **data, int *size) {
    *data = nullptr;
    *size = 0;
    struct stat st;
    int fd = vesk_open_regular(path, 0, &st);
    if (fd < 0 && errno == EINVAL && path != nullptr) {
        VESK_LOG(3, "Open input file %s failed: not a regular file", path);
        return false;
    }
    if (fd < 0) {
        VESK_LOG(3, "Open input file %s failed", path != nullptr ? path : "(null)");
        return false;
    }
    // Compared in 64 bits before the cast to int, which would otherwise cut off a large size.
    if ((long long)st.st_size > kMaxContentSize) {
        VESK_LOG(3, "Input file %s is too large: %lld bytes", path, (long long)st.st_size);
        close(fd);
        return false;
    }
    int total = (int)st.st_size;
    // malloc(0) may return null, which would look like a failure, so an empty file gets one byte.
    unsigned char *buf = (unsigned char *)malloc(total > 0 ? total : 1);
    if (buf == nullptr) {
        VESK_LOG(3, "Can not allocate memory for input file buffer");
        close(fd);
        return false;
    }
    int got = 0;
    // read may return less than asked, and a signal may interrupt it, hence the loop. A file that
    // shrank ends early and fails the count check; bytes beyond the size taken at the open are
    // ignored.
    while (got < total) {
        ssize_t n = read(fd, buf + got, total - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (int)n;
    }
    close(fd);
    if (got != total) {
        VESK_LOG(3, "Read input file incompletely: (%d, %d)", got, total);
        free(buf);
        return false;
    }
    *data = buf;
    *size = total;
    return true;
}

bool ContentMgr::ReadAndTransform(bool encrypt, const char *path, unsigned char **out,
                                  int *outLen) {
    unsigned char *in;
    int inLen;
    if (!ReadWholeFile(path, &in, &inLen))
        return false;
    unsigned char *buf = (unsigned char *)malloc((size_t)inLen + kOutputSlack);
    if (buf == nullptr) {
        VESK_LOG(3, "Can not allocate memory for output file buffer");
        free(in);
        return false;
    }
    int len = 0;
    bool ok = Transform(encrypt, in, inLen, buf, &len);
    free(in);
    if (!ok) {
        if (encrypt)
            VESK_LOG(3, "Encrypt file content failed");
        else
            VESK_LOG(3, "Decrypt file content failed");
        free(buf);
        return false;
    }
    *out = buf;
    *outLen = len;
    return true;
}

bool ContentMgr::DecryptFileToBuffer(const char *path, unsigned char **buf, int *len) {
    if (buf == nullptr || len == nullptr) {
        VESK_LOG(3, "Invalid content transform parameters");
        return false;
    }
    return ReadAndTransform(false, path, buf, len);
}

bool ContentMgr::TransformFile(bool encrypt, const char *inPath, const char *outPath) {
    if (outPath == nullptr || *outPath == '\0') {
        VESK_LOG(3, "Open output file %s failed", outPath != nullptr ? outPath : "(null)");
        return false;
    }
    unsigned char *out;
    int outLen;
    // The input is fully in memory and closed before the output is written, so both paths may name
    // the same file.
    if (!ReadAndTransform(encrypt, inPath, &out, &outLen))
        return false;
    // A temporary file beside the output, synced and renamed: a failure
    // never leaves a half-written file in place of an existing one.
    GError *error = nullptr;
    bool ok = g_file_set_contents_full(
        outPath, (const gchar *)out, outLen,
        (GFileSetContentsFlags)(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE), 0600,
        &error);
    // Decrypted output is plain text, so it is wiped before the memory goes back to the heap,
    // whether or not the write succeeded.
    if (!encrypt)
        OPENSSL_cleanse(out, (size_t)outLen);
    free(out);
    if (!ok) {
        VESK_LOG(3, "Write output file %s faield", outPath);
        g_clear_error(&error);
        return false;
    }
    return true;
}

bool ContentMgr::EncryptFile(const char *inPath, const char *outPath) {
    return TransformFile(true, inPath, outPath);
}

bool ContentMgr::DecryptFile(const char *inPath, const char *outPath) {
    return TransformFile(false, inPath, outPath);
}
