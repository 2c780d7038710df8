// The compiled file replaces its output path only when it is whole: written
// to a temporary file in the same folder, synced, then renamed.
#include "cfg_preload.h"

#include "cfg_file.h"
#include "kvc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

int kvx_write_output(kvx_topcfg *top, const char *outpath) {
    std::string tmp = std::string(outpath) + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC); // mode 0600
    FILE *fp = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
    if (fp == nullptr) {
        int err = errno;
        if (fd >= 0) {
            close(fd);
            unlink(tmp.c_str());
        }
        fprintf(stderr, "can't open %s for writing: %s\n", outpath, strerror(err));
        kvx_config_free(top);
        return -1;
    }
    int rc = kvx_write_filters(top, fp);
    if (rc != 0) {
        fprintf(stderr, "kvx_write_filters failed, deleting %s\n", tmp.c_str());
    } else if (fflush(fp) != 0 || fsync(fileno(fp)) != 0) {
        fprintf(stderr, "can't write %s: %s\n", tmp.c_str(), strerror(errno));
        rc = -1;
    }
    if (fclose(fp) != 0 && rc == 0) {
        fprintf(stderr, "can't write %s: %s\n", tmp.c_str(), strerror(errno));
        rc = -1;
    }
    if (rc == 0 && rename(tmp.c_str(), outpath) != 0) {
        fprintf(stderr, "can't rename %s to %s: %s\n", tmp.c_str(), outpath, strerror(errno));
        rc = -1;
    }
    if (rc != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    int dfd = open(folder_of(outpath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}
