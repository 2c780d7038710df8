// kvc: command line, the guest lock, the statistics file, output naming and
// the decrypting input chain.
#include "kvc.h"
#include "cfg_output.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <mutex>
#include <new>
#include <string>

#include "cfg_assemble.h"
#include "cfg_util.h"
#include "kvc_internal.h"
#include "kvc_secret.h"
#include "kvx_format_options.h"

int kvc_use_bio = 1;
extern "C" {
int kvc_is_guest = 0;
FILE *kvc_statsfp = nullptr;
int kvc_stdout = 1;
unsigned char trlower[256];
unsigned char trupper[256];
}

namespace {

const char kUsage[] = "%s: [-g] [-h] [-r] [-s] [-o <outfile>] -c <infile>\n";
const char kHelp[] = "\nOptions:\n"
                     "  -h               print this help\n"
                     "  -v               print version\n"
                     "  -r               raw mode, no BIO (compression or encryption)\n"
                     "  -s               dump statistics to kvc.stats\n"
                     "  -g               guest mode\n"
                     "  -o <outfile>     specify output file\n"
                     "  -c <infile>      specify input file\n"
                     "\nversion: %s\n";

const char kLockPath[] = "/tmp/kvc.lck";

int g_lockfd = -1;

// Guest compiles run one at a time. The lock file sits in a shared folder,
// so it is never reached through a link, and only a regular file of ours
// that nobody else may write counts as the lock.
void take_guest_lock(const char *prog) {
    if (g_lockfd >= 0)
        return;
    std::string path = std::string(kvc_install_root()) + kLockPath;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0660);
    const char *why = nullptr;
    struct stat st;
    if (fd < 0) {
        why = strerror(errno);
    } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (st.st_uid != geteuid() || (st.st_mode & S_IWOTH) != 0) {
        why = "not owned by the running user or writable by others";
    } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
               lockf(fd, F_LOCK, 0) != 0) {
        why = strerror(errno);
    }
    if (why) {
        fprintf(stderr, "%s: can't take the guest lock %s (%s), compiling without it\n", prog,
                path.c_str(), why);
        if (fd >= 0)
            close(fd);
        return;
    }
    g_lockfd = fd; // held until the process ends
}

// The statistics hold the decrypted patterns: ours alone, never through a
// link. An existing file is emptied only once it is known to be our own
// and to have no other name, so a planted hard link loses nothing.
void open_stats(const char *prog) {
    if (kvc_statsfp)
        return;
    int fd = open("kvc.stats", O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    const char *why = nullptr;
    struct stat st;
    if (fd < 0)
        why = strerror(errno);
    else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_uid != geteuid() || st.st_nlink != 1)
        why = "not owned by the running user or has other names";
    else if (fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0)
        why = strerror(errno);
    else if ((kvc_statsfp = fdopen(fd, "w")) == nullptr)
        why = strerror(errno);
    if (why) {
        fprintf(stderr, "%s: can't open kvc.stats (%s), compiling without statistics\n", prog, why);
        if (fd >= 0)
            close(fd);
    }
}

void fill_case_tables_once(void) {
    for (int i = 0; i < 256; i++) {
        trlower[i] = (unsigned char)(i >= 'A' && i <= 'Z' ? i + 32 : i);
        trupper[i] = (unsigned char)(i >= 'a' && i <= 'z' ? i - 32 : i);
    }
}

} // namespace

// The exported searches use the tables outside kvc too.
extern "C" void kvc_case_tables(void) {
    static std::once_flag once;
    std::call_once(once, fill_case_tables_once);
}

namespace {

// The compiled file replaces outpath only once it is whole.
int emit_output(kvx_topcfg *top, const char *outpath) {
    return kvx_write_output(top, outpath);
}

// The reader takes the document line by line, and a cipher stream has no
// lines: this buffer gives them. Unlike the library's buffer it wipes the
// decrypted text it held when the chain is freed.
struct line_buf {
    int off, len;
    unsigned char data[4096];
};

int lb_create(BIO *b) {
    void *c = OPENSSL_zalloc(sizeof(line_buf));
    if (!c)
        return 0;
    BIO_set_data(b, c);
    BIO_set_init(b, 1);
    return 1;
}

int lb_destroy(BIO *b) {
    OPENSSL_clear_free(BIO_get_data(b), sizeof(line_buf));
    BIO_set_data(b, nullptr);
    BIO_set_init(b, 0);
    return 1;
}

// Refills an empty buffer: the byte count, or 0 / -1 from the next stream.
int lb_fill(BIO *b, line_buf *c) {
    BIO *next = BIO_next(b);
    if (!next)
        return -1;
    BIO_clear_retry_flags(b);
    int n = BIO_read(next, c->data, (int)sizeof c->data);
    BIO_copy_next_retry(b);
    c->off = 0;
    c->len = n > 0 ? n : 0;
    return n;
}

int lb_read(BIO *b, char *out, int size) {
    line_buf *c = static_cast<line_buf *>(BIO_get_data(b));
    int got = 0;
    while (got < size) {
        if (c->off == c->len) {
            int n = lb_fill(b, c);
            if (n <= 0)
                return got > 0 ? got : n;
        }
        int k = c->len - c->off < size - got ? c->len - c->off : size - got;
        memcpy(out + got, c->data + c->off, (size_t)k);
        c->off += k;
        got += k;
    }
    return got;
}

// Up to size - 1 bytes, through the first line end; NULs count as bytes.
int lb_gets(BIO *b, char *out, int size) {
    line_buf *c = static_cast<line_buf *>(BIO_get_data(b));
    if (size <= 0)
        return 0;
    int got = 0;
    while (got < size - 1) {
        if (c->off == c->len) {
            int n = lb_fill(b, c);
            if (n <= 0) {
                if (got == 0)
                    return n;
                break;
            }
        }
        unsigned char ch = c->data[c->off++];
        out[got++] = (char)ch;
        if (ch == '\n')
            break;
    }
    out[got] = '\0';
    return got;
}

long lb_ctrl(BIO *b, int cmd, long num, void *ptr) {
    line_buf *c = static_cast<line_buf *>(BIO_get_data(b));
    BIO *next = BIO_next(b);
    switch (cmd) {
    case BIO_CTRL_PENDING:
        return (c->len - c->off) + (next ? BIO_ctrl(next, cmd, num, ptr) : 0);
    case BIO_CTRL_EOF:
        if (c->len > c->off)
            return 0;
        break;
    case BIO_CTRL_RESET:
        c->off = c->len = 0;
        break;
    }
    return next ? BIO_ctrl(next, cmd, num, ptr) : 0;
}

BIO *new_line_buf(void) {
    static BIO_METHOD *meth = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "kvc line buffer");
        if (m && (BIO_meth_set_create(m, lb_create) != 1 ||
                  BIO_meth_set_destroy(m, lb_destroy) != 1 || BIO_meth_set_read(m, lb_read) != 1 ||
                  BIO_meth_set_gets(m, lb_gets) != 1 || BIO_meth_set_ctrl(m, lb_ctrl) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return meth ? BIO_new(meth) : nullptr;
}

} // namespace

// A document in the root folder has "/" as its folder: cutting it away
// would leave the empty text, which stands for the current folder.
std::string kvc_input_dir(const char *path) {
    const char *cut = strrchr(path, '/');
    if (!cut)
        cut = strrchr(path, '\\');
    if (cut == path && *cut == '/')
        return "/";
    return cut ? std::string(path, (size_t)(cut - path)) : std::string();
}

extern "C" int kvc_output_name(const char *input, char *out, size_t cap) {
    const char *base = strrchr(input, '/');
    const char *bs = strrchr(input, '\\');
    if (bs && (!base || bs > base))
        base = bs;
    base = base ? base + 1 : input;
    const char *dot = strrchr(base, '.');
    size_t keep = dot && dot != base ? (size_t)(dot - input) : strlen(input);
    if (keep + sizeof ".hnf" > cap)
        return -1;
    memcpy(out, input, keep);
    memcpy(out + keep, ".hnf", sizeof ".hnf");
    return 0;
}

extern "C" BIO *kvc_crypto_setup(FILE *fp) {
    BIO *file = BIO_new_fp(fp, BIO_NOCLOSE);
    if (!file)
        return nullptr;
    if (!kvc_use_bio) {
        // A line read straight from the file ends at its first NUL byte, and
        // the rest of that line would vanish unseen; the buffer hands the
        // reader every byte.
        BIO *buf = new_line_buf();
        if (!buf) {
            BIO_free_all(file);
            return nullptr;
        }
        return BIO_push(buf, file);
    }

    unsigned char magic[8], salt[KVC_SALT_LEN];
    if (BIO_read(file, magic, 8) != 8 || BIO_read(file, salt, sizeof salt) != (int)sizeof salt) {
        fputs("Error reading salt from encrypted input file", stderr);
        BIO_free_all(file);
        return nullptr;
    }
    if (memcmp(magic, "Salted__", 8) != 0) {
        fputs("Error reading salt from encrypted input file - invalid magic number", stderr);
        BIO_free_all(file);
        return nullptr;
    }
    const EVP_CIPHER *cipher = EVP_get_cipherbyname("aes-256-cbc");
    if (!cipher || !EVP_get_digestbyname("sha512")) {
        fputs("Error: cipher aes-256-cbc or digest sha512 not available\n", stderr);
        BIO_free_all(file);
        return nullptr;
    }
    unsigned char pass[KVC_PASS_LEN], key[KVC_KEY_LEN], iv[KVC_IV_LEN];
    char why[128];
    if (kvc_read_passphrase(kvc_passphrase_path(), pass, why, sizeof why) != 0) {
        fprintf(stderr, "Error reading pass phrase file %s: %s\n", kvc_passphrase_path(), why);
        BIO_free_all(file);
        return nullptr;
    }
    int rc = kvc_derive(pass, salt, key, iv);
    OPENSSL_cleanse(pass, sizeof pass);
    BIO *dec = rc == 0 ? BIO_new(BIO_f_cipher()) : nullptr;
    if (dec && BIO_set_cipher(dec, cipher, key, iv, 0) != 1) {
        BIO_free(dec);
        dec = nullptr;
    }
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    BIO *buf = dec ? new_line_buf() : nullptr;
    if (!buf) {
        fputs("Error setting up the decryption\n", stderr);
        if (dec)
            BIO_free(dec);
        BIO_free_all(file);
        return nullptr;
    }
    return BIO_push(buf, BIO_push(dec, file));
}

extern "C" void kvc_crypto_cleanup(BIO *bio) {
    BIO_free_all(bio);
}

extern "C" void hn_panic(void) {
    fputs("internal error...exiting", stderr);
    exit(1);
}

extern "C" void hn_warn(const char *fmt, ...) {
    if (!fmt)
        return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

extern "C" void HN_Fingerprint_Debug(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

extern "C" void produce_output(void *ctx, const void *data, size_t n, int *on) {
    (void)ctx;
    if (!on || !*on)
        return;
    fwrite(data, 1, n, stdout);
    fflush(stdout);
}

extern "C" int kvc_main(int argc, char **argv) {
    const char *prog = argc > 0 ? argv[0] : "kvc";
    const char *in = nullptr, *out = nullptr;
    // Memory exhaustion ends the compiler, also inside the reader's maps.
    std::set_new_handler([] { kvx_nomem(); });
    kvc_case_tables();
    kvx_format_messages = kvc_stdout; // the file library prints as the compiler does

    int i = 1;
    while (i < argc) {
        const char *a = argv[i];
        if (strcmp(a, "-h") == 0) {
            fprintf(stderr, kUsage, prog);
            printf(kHelp, KVC_VERSION);
            fflush(stdout);
            exit(0);
        } else if (strcmp(a, "-v") == 0) {
            printf("%s\n", KVC_VERSION);
            fflush(stdout);
            exit(0);
        } else if (strcmp(a, "-g") == 0) {
            kvc_is_guest = 1;
            take_guest_lock(prog);
        } else if (strcmp(a, "-r") == 0) {
            kvc_use_bio = 0;
        } else if (strcmp(a, "-s") == 0) {
            open_stats(prog);
        } else if (strcmp(a, "-c") == 0 || strcmp(a, "-o") == 0) {
            if (i + 1 >= argc)
                break; // the value is missing: usage below
            (a[1] == 'c' ? in : out) = argv[++i];
        } else {
            fprintf(stderr, "%s: invalid option '%s'\n\n", prog, a);
            break;
        }
        i++;
    }
    if (!in || i < argc) {
        fprintf(stderr, kUsage, prog);
        exit(1);
    }

    FILE *fp = fopen(in, "rb");
    if (!fp) {
        fprintf(stderr, "can't open %s\n", in);
        exit(1);
    }
    std::string dir = kvc_input_dir(in);

    static kvx_topcfg top;
    memset(&top, 0, sizeof top);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);
    BIO *bio = kvc_crypto_setup(fp);
    if (!bio) {
        fprintf(stderr, "%s: error setting up bio\n", prog);
        exit(1);
    }
    {
        kvx_pinfo state;
        kvx_compile(&state, dir.c_str(), bio, &top);
        kvx_reader_reset(&state, nullptr);
    }
    kvc_crypto_cleanup(bio);
    fclose(fp);

    char outname[1024];
    if (!out) {
        if (kvc_output_name(in, outname, sizeof outname) != 0) {
            fprintf(stderr, "%s: output name for %s too long\n", prog, in);
            kvx_config_free(&top);
            exit(1);
        }
        out = outname;
    }
    int rc = emit_output(&top, out);
    OPENSSL_thread_stop();
    exit(rc == 0 ? 0 : 1);
}
