// Crash-safe replacement of the module's stored files.
#include "am_file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <KvaCore/Crypt.h>

namespace KvaPluginAm {

// "a.cfg" gives ".", "/a.cfg" gives "/" and "/etc/a.cfg" gives "/etc".
std::string dir_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

int write_file_synced(const std::string &path, const void *data, size_t len, const char **what) {
    const char *step = "open";
    FILE *f = KvaCore::kvFopen(path.c_str(), "wb");
    if (f == nullptr) {
        // EIO stands in when errno is 0, since -0 would read as success.
        const int err = errno != 0 ? errno : EIO;
        if (what != nullptr)
            *what = step;
        return -err;
    }
    int err = 0;
    // The order matters: fflush moves stdio's buffer to the kernel, and fsync covers only what the
    // kernel already has. The first failure skips the rest.
    if (len > 0 && fwrite(data, 1, len, f) != len) {
        err = errno != 0 ? errno : EIO;
        step = "write";
    } else if (fflush(f) != 0) {
        err = errno != 0 ? errno : EIO;
        step = "write";
    } else if (fsync(fileno(f)) != 0) {
        err = errno != 0 ? errno : EIO;
        step = "sync";
    }
    // Runs on failure too, to release the file, but an earlier error keeps its code and step.
    if (fclose(f) != 0 && err == 0) {
        err = errno != 0 ? errno : EIO;
        step = "close";
    }
    if (err != 0 && what != nullptr)
        *what = step;
    return -err;
}

int rename_synced(const std::string &tmp, const std::string &final_path) {
    if (rename(tmp.c_str(), final_path.c_str()) != 0)
        return -(errno != 0 ? errno : EIO);
    // Syncing the folder makes the new name itself last through a crash.
    const int dfd = open(dir_of(final_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        // The rename is done; a folder that cannot be synced is not a reason
        // to report the new content as lost.
        (void)fsync(dfd);
        close(dfd);
    }
    return 0;
}

int replace_file(const std::string &tmp, const std::string &final_path, const void *data,
                 size_t len, const char **what) {
    int rc = write_file_synced(tmp, data, len, what);
    if (rc == 0) {
        rc = rename_synced(tmp, final_path);
        if (rc != 0 && what != nullptr)
            *what = "rename";
    }
    // A non-zero rc means the rename did not happen, so the final file is untouched and only the
    // temporary one has to go.
    if (rc != 0)
        unlink(tmp.c_str());
    return rc;
}

} // namespace KvaPluginAm
