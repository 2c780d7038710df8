/* Test-only preload library standing in for the filter driver's "/dev/kva".
 * It works in the current directory of the process it is loaded into:
 *   kva_stub.ctl  what to answer, lines of "open fail <errno>",
 *                 "set <rc> [<errno>]" and "clr <rc> [<errno>]"
 *                 (rc -1 returns -1 with that errno);
 *   kva_stub.log  one line per open and per request, as received;
 *   kva_stub.cap  the bytes a set request hands over, copied during the call.
 * Every other path and descriptor passes through to the C library. */
#define _GNU_SOURCE
#include "kva_dev.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);
typedef int (*open2_fn)(const char *, int);
typedef int (*ioctl_fn)(int, unsigned long, ...);

/* The descriptor given out by the latest device open; ioctl compares against it to tell requests
   for the device from all others. */
static int stub_fd = -1;

struct answer {
    int rc;
    int err;
};

/* Refreshed at each device open and then kept, so an edit to the control file takes effect at the
   next open, not at the next request. */
static struct {
    int open_errno; /* non-zero: the open fails with it */
    struct answer set, clr;
} control;

/* RTLD_NEXT searches the libraries loaded after this one, so the wrappers reach the real functions
   instead of finding themselves. */
static void *next_symbol(const char *name) {
    return dlsym(RTLD_NEXT, name);
}

static int real_open(const char *path, int flags, mode_t mode) {
    static open_fn fn;
    if (!fn)
        fn = (open_fn)next_symbol("open");
    return fn(path, flags, mode);
}

/* Opens, appends and closes for each line, so nothing stays buffered if the process dies. A line
   of 255 characters is written; one of 256 or more is dropped rather than cut. These calls can
   change errno, so callers set theirs afterwards. */
static void stub_log(const char *fmt, ...) {
    int fd = real_open("kva_stub.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n > 0 && (size_t)n < sizeof line && write(fd, line, (size_t)n) < 0) {
        /* nothing to do: the test sees the missing line */
    }
    close(fd);
}

/* Clearing first means that a missing file or an absent line leaves the default: the open succeeds
   and both requests return 0. When a word is repeated, its last line wins. */
static void read_control(void) {
    memset(&control, 0, sizeof control);
    FILE *f = fopen("kva_stub.ctl", "re");
    if (!f)
        return;
    char word[16], what[16];
    int rc, err;
    char line[128];
    while (fgets(line, sizeof line, f)) {
        err = 0;
        /* Tried first because the second word here is text, not a number. "open fail 13" stores
           13, while a bare "open fail" matches two fields, leaves err at 0 and falls back to
           ENOENT. */
        if (sscanf(line, "%15s %15s %d", word, what, &err) >= 2 && !strcmp(word, "open") &&
            !strcmp(what, "fail")) {
            control.open_errno = err ? err : ENOENT;
            continue;
        }
        err = 0;
        /* "set -1 22" fills three fields and gives rc -1 with errno 22; "clr 0" fills two and
           keeps err at 0. Fewer than two means a blank or malformed line, which is passed over. */
        int got = sscanf(line, "%15s %d %d", word, &rc, &err);
        if (got < 2)
            continue;
        struct answer a = {rc, err};
        if (!strcmp(word, "set"))
            control.set = a;
        else if (!strcmp(word, "clr"))
            control.clr = a;
    }
    fclose(f);
}

static int is_device(const char *path) {
    return path && !strcmp(path, KVA_DEVICE_PATH);
}

static int open_device(int flags) {
    read_control();
    stub_log("open flags=%d\n", flags & O_ACCMODE);
    if (control.open_errno) {
        errno = control.open_errno;
        return -1;
    }
    /* A real descriptor on /dev/null lets the caller close it through the C library as usual, and
       its number cannot clash with another open file. The caller's own flags are logged but not
       used here. */
    stub_fd = real_open("/dev/null", O_RDWR | O_CLOEXEC, 0);
    return stub_fd;
}

static mode_t mode_arg(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

/* The optional mode argument of the open calls. */
#define TAKE_MODE(flags, mode)                                                                     \
    mode_t mode;                                                                                   \
    do {                                                                                           \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        mode = mode_arg(flags, ap);                                                                \
        va_end(ap);                                                                                \
    } while (0)

/* The C library's own function of that name, looked up once. */
#define NEXT(type, name)                                                                           \
    static type fn;                                                                                \
    if (!fn)                                                                                       \
    fn = (type)next_symbol(name)

int open(const char *path, int flags, ...) {
    TAKE_MODE(flags, mode);
    return is_device(path) ? open_device(flags) : real_open(path, flags, mode);
}

/* Programs built with 64-bit file offsets call this name instead of open, so the device path must
   be caught here as well. */
int open64(const char *path, int flags, ...) {
    TAKE_MODE(flags, mode);
    if (is_device(path))
        return open_device(flags);
    NEXT(open_fn, "open64");
    return fn(path, flags, mode);
}

/* The device path is absolute, so dirfd has no bearing on it and is dropped. */
int openat(int dirfd, const char *path, int flags, ...) {
    TAKE_MODE(flags, mode);
    if (is_device(path))
        return open_device(flags);
    NEXT(openat_fn, "openat");
    return fn(dirfd, path, flags, mode);
}

/* Fortified builds can call this entry point when open is given no mode, so it needs the same
   check. */
int __open_2(const char *path, int flags) {
    if (is_device(path))
        return open_device(flags);
    NEXT(open2_fn, "__open_2");
    return fn(path, flags);
}

/* Truncation leaves only the latest image in the file. The loop continues after a short write, and
   a zero length produces an empty file. */
static void capture(const kva_filter_config *cfg) {
    int fd = real_open("kva_stub.cap", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const char *p = (const char *)(uintptr_t)cfg->address;
    size_t left = cfg->length;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n <= 0)
            break;
        p += n;
        left -= (size_t)n;
    }
    close(fd);
}

/* Runs after logging and capturing, so the errno chosen by the test is the one the caller sees.
   Other negative values, such as -10017, are returned as they are with errno untouched. */
static int answer(struct answer a) {
    if (a.rc == -1) {
        errno = a.err;
        return -1;
    }
    return a.rc;
}

int ioctl(int fd, unsigned long code, ...) {
    va_list ap;
    va_start(ap, code);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    /* The test for a negative fd matters before the first device open: stub_fd is then -1, and a
       request on descriptor -1 would otherwise match it. */
    if (fd < 0 || fd != stub_fd) {
        NEXT(ioctl_fn, "ioctl");
        return fn(fd, code, arg);
    }
    const kva_filter_config *cfg = (const kva_filter_config *)arg;
    /* Logged before the code is examined, so refused and unknown requests leave a line too. The
       address appears only as set or zero, because its value can differ between runs. */
    stub_log("ioctl 0x%08lx address=%s reserved0=%llu length=%u reserved1=%u\n", code,
             cfg->address ? "set" : "zero", (unsigned long long)cfg->reserved0, cfg->length,
             cfg->reserved1);
    if (code == KVA_IOCTL_SET_FILTER_CONFIG) {
        capture(cfg);
        return answer(control.set);
    }
    if (code == KVA_IOCTL_CLR_FILTER_CONFIG) {
        /* A clear must carry an all-zero record; one stray field gives EINVAL whatever answer the
           control file holds. */
        if (cfg->address || cfg->reserved0 || cfg->length || cfg->reserved1) {
            errno = EINVAL;
            return -1;
        }
        return answer(control.clr);
    }
    /* ENOTTY is the usual errno for a request code that a device does not support. */
    errno = ENOTTY;
    return -1;
}
