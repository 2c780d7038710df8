// The input pass phrase lives in a file the build installs, never in the
// program; every copy is wiped once used.
#include "kvc_secret.h"
#include "kvx_hex.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string>

#ifndef KVC_PASSPHRASE_FILE
#error "KVC_PASSPHRASE_FILE is a build setting"
#endif

namespace {
// Kept without trailing slashes, because KVC_PASSPHRASE_FILE is appended to it directly.
std::string g_root;
std::string g_pass_path;
bool g_pass_fixed = false; // named by kvc_set_passphrase_file

} // namespace

// A root of "/srv/t//" becomes "/srv/t", and "/" or NULL becomes empty. The pass-phrase path is
// rebuilt from it unless kvc_set_passphrase_file has fixed one, so the two setters may run in
// either order.
extern "C" void kvc_set_install_root(const char *root) {
    g_root = root ? root : "";
    while (!g_root.empty() && g_root.back() == '/')
        g_root.pop_back();
    if (!g_pass_fixed)
        g_pass_path = g_root + KVC_PASSPHRASE_FILE;
}

void kvc_set_passphrase_file(const char *path) {
    g_pass_path = path;
    g_pass_fixed = true;
}

const char *kvc_install_root(void) {
    return g_root.c_str();
}

const char *kvc_passphrase_path(void) {
    // Built on first use when neither setter has run. The returned pointer belongs to g_pass_path
    // and is good only until a setter changes it.
    if (g_pass_path.empty())
        g_pass_path = g_root + KVC_PASSPHRASE_FILE;
    return g_pass_path.c_str();
}

int kvc_read_passphrase(const char *path, unsigned char out[KVC_PASS_LEN], char *err,
                        size_t errlen) {
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
    // waiting on a FIFO before fstat can reject it.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        snprintf(err, errlen, "%s", strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        snprintf(err, errlen, "not a regular file");
        close(fd);
        return -1;
    }
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        snprintf(err, errlen, "must be owned by the running user and readable by nobody else");
        close(fd);
        return -1;
    }
    // Room for 64 digits, two line-end bytes and one more: a longer file fills all 67 bytes and
    // fails the length test below.
    unsigned char text[2 * KVC_PASS_LEN + 3];
    ssize_t n = read(fd, text, sizeof text);
    close(fd);
    int rc = 0;
    if (n < 2 * KVC_PASS_LEN || n > 2 * KVC_PASS_LEN + 2)
        rc = -1;
    for (ssize_t i = 2 * KVC_PASS_LEN; rc == 0 && i < n; i++)
        if (text[i] != '\n' && text[i] != '\r')
            rc = -1;
    for (int i = 0; rc == 0 && i < KVC_PASS_LEN; i++) {
        int hi = kvx_hexdigit(text[2 * i]), lo = kvx_hexdigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            rc = -1;
        else
            out[i] = (unsigned char)(hi << 4 | lo);
    }
    OPENSSL_cleanse(text, sizeof text);
    if (rc != 0) {
        // A bad digit can leave earlier bytes already decoded, so the caller's buffer is wiped on
        // failure.
        OPENSSL_cleanse(out, KVC_PASS_LEN);
        snprintf(err, errlen, "expected 64 hexadecimal digits");
    }
    return rc;
}

int kvc_derive(const unsigned char pass[KVC_PASS_LEN], const unsigned char salt[KVC_SALT_LEN],
               unsigned char key[KVC_KEY_LEN], unsigned char iv[KVC_IV_LEN]) {
    const EVP_MD *md = EVP_get_digestbyname("sha512");
    if (!md)
        return -1;
    // Of the 48 bytes derived into it, the first 32 become the key and the next 16 the IV.
    unsigned char buf[64];
    int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(pass), KVC_PASS_LEN, salt,
                               KVC_SALT_LEN, 1000, md, KVC_KEY_LEN + KVC_IV_LEN, buf);
    if (ok == 1) {
        memcpy(key, buf, KVC_KEY_LEN);
        memcpy(iv, buf + KVC_KEY_LEN, KVC_IV_LEN);
    }
    OPENSSL_cleanse(buf, sizeof buf);
    return ok == 1 ? 0 : -1;
}
