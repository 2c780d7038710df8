// kvc-encrypt: turns a plain rule document into the compiler's encrypted
// input ("Salted__", a 16-byte salt, AES-256-CBC with key and IV derived
// from the input pass phrase and the salt).
//   kvc-encrypt [-p <passfile>] [-S <32 hex digits of salt>] <in> <out>
// The input is a regular file.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "kvc_secret.h"
#include "kvx_hex.h"

namespace {

int usage(const char *prog) {
    fprintf(stderr, "usage: %s [-p <passfile>] [-S <salt hex>] <infile> <outfile>\n", prog);
    return 1;
}

bool parse_salt(const char *hex, unsigned char salt[KVC_SALT_LEN]) {
    if (strlen(hex) != 2 * KVC_SALT_LEN)
        return false;
    for (int i = 0; i < KVC_SALT_LEN; i++) {
        int hi = kvx_hexdigit(hex[2 * i]), lo = kvx_hexdigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        salt[i] = (unsigned char)(hi << 4 | lo);
    }
    return true;
}

// The whole document, in one buffer sized up front so that no copy of it is
// left behind in freed memory; the cipher takes at most INT_MAX bytes.
bool read_all(const char *path, std::vector<unsigned char> *out) {
    FILE *fp = fopen(path, "rb");
    if (!fp)
        return false;
    setvbuf(fp, nullptr, _IONBF, 0); // no stdio buffer holding the text
    struct stat st;
    bool ok = fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < INT_MAX - 64;
    if (ok) {
        out->resize((size_t)st.st_size);
        ok = fread(out->data(), 1, out->size(), fp) == out->size() && fgetc(fp) == EOF &&
             !ferror(fp);
    }
    fclose(fp);
    if (!ok && !out->empty())
        OPENSSL_cleanse(out->data(), out->size());
    return ok;
}

// Written beside the target and renamed over it, so a failure never
// leaves a half-written document.
bool write_replace(const char *path, const std::vector<unsigned char> &data) {
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkstemp(&tmp[0]);
    if (fd < 0)
        return false;
    size_t off = 0;
    while (off < data.size()) {
        ssize_t w = write(fd, data.data() + off, data.size() - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        off += (size_t)w;
    }
    bool ok = off == data.size() && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok)
        ok = rename(tmp.c_str(), path) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    std::string dir = tmp.substr(0, tmp.rfind('/') == std::string::npos ? 0 : tmp.rfind('/') + 1);
    int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dfd >= 0 && fsync(dfd) == 0;
    if (dfd >= 0)
        close(dfd);
    return ok;
}

} // namespace

int main(int argc, char **argv) {
#ifdef KVC_BUILD_TREE_PASSPHRASE_FILE
    // The build tree's copy of the setting, as the build tree has run paths
    // of its own; the installed program reads the installed one.
    kvc_set_passphrase_file(KVC_BUILD_TREE_PASSPHRASE_FILE);
#endif
    const char *prog = argv[0];
    std::string passfile = kvc_passphrase_path();
    unsigned char salt[KVC_SALT_LEN];
    bool have_salt = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (strcmp(argv[i], "-p") == 0 && i + 1 < argc) {
            passfile = argv[++i];
        } else if (strcmp(argv[i], "-S") == 0 && i + 1 < argc) {
            if (!parse_salt(argv[++i], salt))
                return usage(prog);
            have_salt = true;
        } else {
            return usage(prog);
        }
    }
    if (argc - i != 2)
        return usage(prog);
    const char *in = argv[i], *out = argv[i + 1];

    unsigned char pass[KVC_PASS_LEN], key[KVC_KEY_LEN], iv[KVC_IV_LEN];
    char why[128];
    if (kvc_read_passphrase(passfile.c_str(), pass, why, sizeof why) != 0) {
        fprintf(stderr, "%s: pass phrase file %s: %s\n", prog, passfile.c_str(), why);
        return 1;
    }
    if (!have_salt && RAND_bytes(salt, sizeof salt) != 1) {
        fprintf(stderr, "%s: no random salt\n", prog);
        OPENSSL_cleanse(pass, sizeof pass);
        return 1;
    }
    int rc = kvc_derive(pass, salt, key, iv);
    OPENSSL_cleanse(pass, sizeof pass);
    std::vector<unsigned char> plain;
    if (rc != 0 || !read_all(in, &plain)) {
        fprintf(stderr, "%s: can't read %s\n", prog, in);
        OPENSSL_cleanse(key, sizeof key);
        OPENSSL_cleanse(iv, sizeof iv);
        return 1;
    }

    std::vector<unsigned char> enc(8 + KVC_SALT_LEN + plain.size() + 16);
    memcpy(enc.data(), "Salted__", 8);
    memcpy(enc.data() + 8, salt, KVC_SALT_LEN);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
              EVP_EncryptUpdate(ctx, enc.data() + 24, &n1, plain.data(), (int)plain.size()) == 1 &&
              EVP_EncryptFinal_ex(ctx, enc.data() + 24 + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    if (!plain.empty())
        OPENSSL_cleanse(plain.data(), plain.size());
    if (!ok) {
        fprintf(stderr, "%s: encryption failed\n", prog);
        return 1;
    }
    enc.resize(24 + (size_t)n1 + (size_t)n2);
    if (!write_replace(out, enc)) {
        fprintf(stderr, "%s: can't write %s: %s\n", prog, out, strerror(errno));
        return 1;
    }
    return 0;
}
