// The compiled file replaces its output path only when it is whole: written
// to an unnamed file in the same folder, synced, given its name, renamed.
#include "cfg_output.h"

#include "kvc.h"
#include "kvx_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The stop signals wait while a named temporary file exists, so that a
// compile stopped at any point leaves nothing but the old output behind.
struct StopSignalsHeld {
    sigset_t old;
    StopSignalsHeld() {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGINT);
        sigaddset(&s, SIGTERM);
        sigaddset(&s, SIGHUP);
        sigaddset(&s, SIGQUIT);
        sigprocmask(SIG_BLOCK, &s, &old);
    }
    ~StopSignalsHeld() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

mode_t creation_mode(void) {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// An unnamed file in the folder, or none where the file system has no
// unnamed files.
int open_unnamed(const std::string &dir) {
    return open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// Gives the unnamed file fd a temporary name beside outpath.
bool name_unnamed(int fd, std::string *tmp) {
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    for (int tries = 0; tries < 100; tries++) {
        char suffix[32];
        snprintf(suffix, sizeof suffix, ".%ld.%d", (long)getpid(), tries);
        std::string name = *tmp + suffix;
        if (linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            *tmp = name;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}

} // namespace

int kvx_write_output(kvx_topcfg *top, const char *outpath) {
    // Only a regular file is ever replaced: a device, a FIFO or a link
    // standing at the path is left as it is.
    struct stat st;
    if (lstat(outpath, &st) == 0 && !S_ISREG(st.st_mode)) {
        fprintf(stderr, "can't open %s for writing: %s\n", outpath, "not a regular file");
        kvx_config_free(top);
        return -1;
    }
    std::string dir = folder_of(outpath);
    std::string tmp = outpath;
    bool unnamed = true;
    int fd = open_unnamed(dir);
    int err = errno;
    if (fd < 0 && (err == EOPNOTSUPP || err == EISDIR || err == EINVAL)) {
        unnamed = false;
        tmp += ".XXXXXX";
    }
    std::optional<StopSignalsHeld> held;
    if (!unnamed) {
        held.emplace();                    // the named temporary file exists from here on
        fd = mkostemp(&tmp[0], O_CLOEXEC); // mode 0600
        err = errno;
    }
    FILE *fp = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
    if (fp == nullptr) {
        if (fd >= 0) {
            err = errno;
            close(fd);
            if (!unnamed)
                unlink(tmp.c_str());
        }
        fprintf(stderr, "can't open %s for writing: %s\n", outpath, strerror(err));
        kvx_config_free(top);
        return -1;
    }
    bool named = !unnamed;
    int rc = kvx_write_filters(top, fp);
    if (rc != 0) {
        fprintf(stderr, "kvx_write_filters failed, deleting %s\n", outpath);
    } else if (fflush(fp) != 0 || fsync(fileno(fp)) != 0 ||
               fchmod(fileno(fp), creation_mode()) != 0) {
        fprintf(stderr, "can't write %s: %s\n", outpath, strerror(errno));
        rc = -1;
    } else if (unnamed && (held.emplace(), !name_unnamed(fileno(fp), &tmp))) {
        fprintf(stderr, "can't write %s: %s\n", outpath, strerror(errno));
        rc = -1;
    } else {
        named = true;
    }
    if (fclose(fp) != 0 && rc == 0) {
        fprintf(stderr, "can't write %s: %s\n", outpath, strerror(errno));
        rc = -1;
    }
    if (rc == 0 && rename(tmp.c_str(), outpath) != 0) {
        fprintf(stderr, "can't rename %s to %s: %s\n", tmp.c_str(), outpath, strerror(errno));
        rc = -1;
    }
    if (rc != 0) {
        if (named)
            unlink(tmp.c_str());
        return -1;
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}
