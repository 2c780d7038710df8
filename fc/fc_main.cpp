/*
 * Loads a filter file into the driver or clears the driver's configuration, as one command-line
 * option asks, and reaches the device through the function table in KvaDeviceOps. fc_run picks the
 * action; clear_config and load_config each open the device, send one request and close it. Fatal
 * failures go through bail, which ends the process, so the actions have no unwinding code and
 * leave open descriptors and mappings to process exit. errno is shared state: it is zeroed around
 * calls so that bail can tell a system error from a plain message.
 */
#include "fc_main.h"

#include "kvx_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *prog_name = "kvfc";

[[noreturn]] void bail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// errno is cleared before every call whose failure is reported, so the second
// line names the failing call and never a stale value.
void bail(const char *fmt, ...) {
    // Saved first, because the flushes and prints below may change errno.
    int err = errno;
    fflush(stdout);
    fflush(stderr);
    fputs("ERROR: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    // Zero means no system call is to blame, as with a file that is too small, and the second line
    // is left out.
    if (err != 0)
        fprintf(stderr, "\nERROR: %s", strerror(err));
    fputc('\n', stderr);
    fflush(stderr);
    exit(255);
}

[[noreturn]] void help(int status) {
    // Help that was asked for (status 0) is normal output; after a usage error the same text goes
    // to stderr.
    FILE *out = status == 0 ? stdout : stderr;
    fprintf(out,
            "%s - Korvane Filter Control\n\n%s [-h | -c | -l <file.bin>]\n\n"
            "  -h               print this help\n"
            "  -c               clear configuration\n"
            "  -l               load configuration file\n\n"
            "Example:\n  %s -l  /var/opt/kv_agent/config.bin\n",
            prog_name, prog_name, prog_name);
    fflush(out);
    exit(status);
}

// Never returns a negative descriptor, since a failed open ends the process. The caller closes the
// result with close_device.
int open_device(const KvaDeviceOps &dev) {
    errno = 0;
    int fd = dev.open_device(dev.ctx);
    if (fd < 0)
        bail("open /dev/kva failed");
    errno = 0;
    return fd;
}

// The request's result: its return value, or errno when it returned -1.
// errno stays set only in the latter case.
int send_request(const KvaDeviceOps &dev, int fd, unsigned long code, kva_filter_config *cfg) {
    errno = 0;
    int rc = dev.request(dev.ctx, fd, code, cfg);
    if (rc == -1)
        return errno;
    errno = 0;
    return rc;
}

int clear_config(const KvaDeviceOps &dev) {
    int fd = open_device(dev);
    kva_filter_config cfg;
    // memset also covers any padding, so no leftover stack bytes go along with the request.
    memset(&cfg, 0, sizeof cfg);
    int rc = send_request(dev, fd, KVA_IOCTL_CLR_FILTER_CONFIG, &cfg);
    // This one nonzero result counts as success too: the tool still prints "success." and returns
    // 0.
    if (rc != 0 && rc != KVA_CLR_NOTHING_LOADED)
        bail("ioctl KVA_IOCTL_CLR_FILTER_CONFIG, rc=%d", rc);
    dev.close_device(dev.ctx, fd);
    printf("success.\n");
    fflush(stdout);
    return 0;
}

constexpr uint32_t expected_version[4] = {KVX_VERSION_0, KVX_VERSION_1, KVX_VERSION_2,
                                          KVX_VERSION_3};
constexpr size_t kTopSize = sizeof(kvx_topcfg);

// The revision and all four version words must match. load_config uses the answer to choose its
// messages and how to treat a refusal, not whether to send the file.
bool header_matches(const kvx_file_header &h) {
    return h.revision == KVX_REVISION && memcmp(h.version, expected_version, sizeof h.version) == 0;
}

int load_config(const KvaDeviceOps &dev, const char *path) {
    if (path == nullptr)
        bail("need to specify a file to load");
    errno = 0;
    int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        bail("open %s failed", path);
    struct stat st;
    errno = 0;
    if (fstat(file, &st) != 0)
        bail("fstat on %s failed", path);
    errno = 0;
    // Checked before mapping: this rules out an empty file, for which mmap would fail, and any
    // file shorter than the top structure.
    if (st.st_size < (off_t)kTopSize)
        bail("%s seems too small, %d bytes", path, (int)st.st_size);
    // The driver takes a 32-bit length; a larger file would be cut short.
    if ((uint64_t)st.st_size > UINT32_MAX)
        bail("%s seems too large, %lld bytes", path, (long long)st.st_size);
    size_t size = (size_t)st.st_size;
    errno = 0;
    void *map = mmap(nullptr, size, PROT_READ, MAP_SHARED, file, 0);
    if (map == MAP_FAILED)
        bail("mmap of %s (%d) failed", path, (int)size);
    errno = 0;

    kvx_file_header h = kvx_read_header(map);
    bool match = header_matches(h);
    if (match)
        printf("R%u.%u.%u.%u (%d)\n", h.version[0], h.version[1], h.version[2], h.version[3],
               (int)KVX_REVISION);
    else
        printf("config revision %d (expected %u)\n", (int)h.revision, (unsigned)KVX_REVISION);
    fflush(stdout);

    int fd = open_device(dev);
    kva_filter_config cfg;
    memset(&cfg, 0, sizeof cfg);
    // The request carries the mapping's address, not a copy of the file, so the mapping must stay
    // in place until the request has returned.
    cfg.address = (uint64_t)(uintptr_t)map;
    cfg.length = (uint32_t)size;
    int rc = send_request(dev, fd, KVA_IOCTL_SET_FILTER_CONFIG, &cfg);
    if (rc != 0 && match)
        bail("ioctl(KVA_IOCTL_SET_FILTER_CONFIG) returned error %d.\n"
             "ERROR: driver R%u.%u.%u.%u didn't accept configuration.\n"
             "       The file %s could be corrupt.\n"
             "       Please reactivate your VA Ridav.\n",
             rc, expected_version[0], expected_version[1], expected_version[2], expected_version[3],
             path);
    // Only a version mismatch gets here with an error. It is a warning, and the function still
    // returns 0, so an upgrade is not stopped by it.
    if (rc != 0) {
        fprintf(stderr,
                "WARNING: driver R%u.%u.%u.%u didn't accept R%u.%u.%u.%u configuration.\n"
                "         It's normal to see this when upgrading KVA.  The VA Ridav will\n"
                "         start shortly and configure the driver.\n",
                expected_version[0], expected_version[1], expected_version[2], expected_version[3],
                h.version[0], h.version[1], h.version[2], h.version[3]);
        fflush(stderr);
    }
    dev.close_device(dev.ctx, fd);
    munmap(map, size);
    close(file);
    return 0;
}

} // namespace

int fc_run(int argc, char **argv, const KvaDeviceOps &device) {
    errno = 0;
    if (argc > 0 && argv[0] != nullptr) {
        const char *slash = strrchr(argv[0], '/');
        prog_name = slash ? slash + 1 : argv[0];
    }
    if (argc < 2)
        help(1);
    const char *opt = argv[1];
    // Accepts exactly a dash and one character: "-c" passes, while "-", "c" and "-cl" print the
    // help. The tests run left to right, so none reads past the terminator.
    if (opt[0] != '-' || opt[1] == '\0' || opt[2] != '\0')
        help(1);
    switch (opt[1]) {
    // help does not return, so this case cannot fall through into the clear.
    case 'h':
        help(0);
    case 'c':
        return clear_config(device);
    case 'l':
        // A missing file name becomes null, which load_config reports.
        return load_config(device, argc > 2 ? argv[2] : nullptr);
    default:
        bail("unknown option %s; try -h", opt);
    }
}
