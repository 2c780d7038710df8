// The engine I/O plug-in of real-time scan: thin wrappers around the file
// calls on one descriptor. Replace and delete act only on the file that was
// opened: a name that now points elsewhere is never written or removed.
#include "amscan_ioplugin.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "vesk_log.h"
#include "vesk_time.h"
#include "zr_engine.h"

// The engine reads this record through its own declaration of it.
static_assert(offsetof(vesk_ioplugin, cf_GetAttr) == offsetof(ZRIOPLUGIN, cf_GetAttr),
              "plug-in layout");
static_assert(offsetof(vesk_ioplugin, GetSizeEx) == offsetof(ZRIOPLUGIN, GetSizeEx),
              "plug-in layout");
static_assert(sizeof(vesk_ioplugin) == sizeof(ZRIOPLUGIN), "plug-in layout");

namespace {

// The largest signed 32-bit value, 2^31 - 1, reported for files too big for the 32-bit size call.
constexpr uint32_t kClamp = 2147483647u;
constexpr int kErrArg = -99;
constexpr int kErrNoSupport = -91;
constexpr int kErrBlock = -54;
constexpr int kErrReplace = -72;
constexpr int kErrCreate = -95;
constexpr int kErrRead = -96;
constexpr int kErrWrite = -97;
constexpr size_t kLinkMax = 1024;
// Linux appends this text to the /proc/self/fd link of a file whose name has been removed.
constexpr char kDeleted[] = " (deleted)";

// Attribute block layouts (host order); gaps are left as the caller had them.
namespace stat_block {
// Each block starts with a 16-byte header: an 8-byte id, a 4-byte data size and 4 bytes that are a
// gap here. The offsets are a binary contract with the reader of the buffer, so moving one changes
// the format.
constexpr size_t id = 0, data_size = 8, dev = 16, ino = 24, mode = 32, nlink = 36, uid = 40,
                 gid = 44, rdev = 48, size = 56, blksize = 64, blocks = 72, ctime = 80, mtime = 88,
                 atime = 96;
constexpr uint32_t length = VESK_IOPLUGIN_ATTREX_STAT_LEN;
static_assert(atime + 8 == length, "block 0x1000 is 104 bytes");
} // namespace stat_block
namespace basic_block {
// Same header as the other block, but bytes 12 to 15 are written as zero. The gap is at 56 to 63,
// between size and uid.
constexpr size_t id = 0, data_size = 8, zero = 12, mode = 16, ctime = 24, mtime = 32, atime = 40,
                 size = 48, uid = 64, gid = 68;
constexpr uint32_t length = VESK_IOPLUGIN_ATTREX_BASIC_LEN;
static_assert(gid + 4 == length, "block 1 is 72 bytes");
} // namespace basic_block

// Copies bytes because the caller's buffer may not be aligned. Callers name T explicitly since it
// sets the width written: nlink sits at 36 and uid at 40, so an 8-byte nlink would run into uid.
template <typename T> void put(unsigned char *block, size_t offset, T value) {
    memcpy(block + offset, &value, sizeof value);
}

amscan_ioplugin_ctx *ctx_of(void *c) {
    return static_cast<amscan_ioplugin_ctx *>(c);
}

// Inode numbers are unique only within one device, so both fields must match. Names and contents
// play no part.
bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder of a path, opened once, so that the check of the entry and the
// change that follows it meet the same folder even when a link on the way
// is swapped in between.
class PinnedEntry {
  public:
    explicit PinnedEntry(const std::string &path) {
        size_t slash = path.rfind('/');
        std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
        base_ = slash == std::string::npos ? path : path.substr(slash + 1);
        // A trailing slash leaves an empty base, and the dot names are folders, so none can be a
        // file entry. The descriptor stays -1 and ok() reports the failure, with errno set as a
        // failed open would set it.
        if (base_.empty() || base_ == "." || base_ == "..") {
            errno = EINVAL;
            return;
        }
        dir_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~PinnedEntry() {
        if (dir_ >= 0)
            close(dir_);
    }
    // Two copies would close the same descriptor twice.
    PinnedEntry(const PinnedEntry &) = delete;
    PinnedEntry &operator=(const PinnedEntry &) = delete;
    // Must be checked before dir() or stat() is used; after a failure errno still tells the
    // reason.
    bool ok() const { return dir_ >= 0; }
    int dir() const { return dir_; }
    const char *base() const { return base_.c_str(); }
    // The entry's own status (a link is not followed): 0, or -1 with errno.
    int stat(struct stat &st) const {
        return fstatat(dir_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    }

  private:
    int dir_ = -1;
    std::string base_;
};

int ioplugin_getsize(void *c, uint32_t *size) {
    auto *ctx = ctx_of(c);
    struct stat st;
    int rc = fstat(ctx->fd, &st);
    if (rc != 0 || !size) {
        VESK_LOG(3, "ioplugin_getsize error: fstat(%d) = %d", ctx->fd, rc);
        return -1;
    }
    // A file of 2147483647 bytes is reported exactly and one of 2147483648 bytes is clamped to the
    // same number, so that answer means "at least this much". ioplugin_getsize_ex gives the full
    // value.
    if (static_cast<uint64_t>(st.st_size) < (1ull << 31)) {
        *size = static_cast<uint32_t>(st.st_size);
        VESK_LOG(7, "ioplugin_getsize:fstat size(%d)", static_cast<int>(*size));
    } else {
        *size = kClamp;
        VESK_LOG(7, "ioplugin_getsize: fstat file size(%llu), reset to 2G-1(%d bytes)",
                 static_cast<unsigned long long>(st.st_size), static_cast<int>(kClamp));
    }
    return 0;
}

int ioplugin_getsize_ex(void *c, uint64_t *size) {
    auto *ctx = ctx_of(c);
    struct stat st;
    int rc = fstat(ctx->fd, &st);
    if (rc != 0 || !size) {
        VESK_LOG(3, "ioplugin_getsize_ex fstat(%d) = %d", ctx->fd, rc);
        return -1;
    }
    *size = static_cast<uint64_t>(st.st_size);
    VESK_LOG(7, "ioplugin_getsize_ex: fstat size(%llu)", static_cast<unsigned long long>(*size));
    return 0;
}

// Results are signed 32-bit numbers, as the engine sees them: a negative
// one is logged and fails, anything else is stored. A result that does not
// fit (a position past 2^31) fails as well rather than wrapping into a
// position that looks valid.
int store32(int64_t r, const char *call, uint32_t *out) {
    // A seek to 2147483648 succeeds in lseek but fails here, so the engine gets -1 although the
    // descriptor has moved; an absolute seek sets the position anew.
    if (r < 0 || r > INT32_MAX) {
        VESK_LOG(3, "%s() = %d", call, static_cast<int32_t>(r));
        return -1;
    }
    if (out)
        *out = static_cast<uint32_t>(r);
    return 0;
}

int ioplugin_seek(void *c, int64_t offset, uint32_t *pos, int whence) {
    return store32(lseek(ctx_of(c)->fd, static_cast<off_t>(offset), whence), "lseek", pos);
}

// A short read is a success with the smaller count in done, and zero marks the end of the file.
// Linux transfers at most 2147479552 bytes in one call, so the result fits store32's range.
int ioplugin_read(void *c, void *buf, uint32_t count, uint32_t *done) {
    return store32(read(ctx_of(c)->fd, buf, count), "read", done);
}

// A partial write also returns 0, so the caller must compare done with count. Descriptors opened
// by open_checked are read-only and make this fail; writing needs a writable descriptor handed to
// CreateAmscanIOPlugin.
int ioplugin_write(void *c, const void *buf, uint32_t count, uint32_t *done) {
    return store32(write(ctx_of(c)->fd, buf, count), "write", done);
}

// Cuts the file or extends it with zero bytes; the file position does not move, so a caller that
// writes next must seek first if it was past the new end.
int ioplugin_setsize(void *c, uint32_t length) {
    int r = ftruncate(ctx_of(c)->fd, static_cast<off_t>(length));
    if (r < 0) {
        printf("ftruncate() = %d\n", r);
        return -1;
    }
    return 0;
}

int ioplugin_ioctl(void *c, uint32_t request, void *arg) {
    auto *ctx = ctx_of(c);
    VESK_LOG(7, "ioplugin_ioctl() - request = 0x%x, argp = 0x%x", request,
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg)));
    // The result goes back unchanged, as some requests answer with a positive number rather than
    // zero.
    int rc = ioctl(ctx->fd, static_cast<unsigned long>(request), arg);
    VESK_LOG(7, "ioplugin_ioctl() - rc = %d", rc);
    return rc;
}

int ioplugin_getattr(void *c, int kind, FILETIMEDATA *block) {
    VESK_LOG(7, "[AMSCAN] >> ioplugin_getattr()");
    auto *ctx = ctx_of(c);
    // A negative descriptor is expected after amscan_unlink, which closes it while the record
    // lives on.
    if (!ctx || !block || ctx->fd < 0)
        return kErrArg;
    if (kind != VESK_IOPLUGIN_ATTR_FILETIME) {
        VESK_LOG(3, "ZRIOPlugInGetAttrFunc(%d) failed: NO_SUPP_ERR(%d)", ctx->fd, kind);
        VESK_LOG(7, "[AMSCAN] << ioplugin_getattr()");
        return kErrNoSupport;
    }
    struct stat st;
    if (fstat(ctx->fd, &st) != 0) {
        int e = errno;
        VESK_LOG(5, "fstat(%d) failed: %s(%d)\n", ctx->fd, strerror(e), e);
        return -1;
    }
    // The caller fills in size before the call. It is checked before the first write, so a block
    // that is too small stays untouched.
    if (block->size < sizeof(FILETIMEDATA)) {
        VESK_LOG(3, "pfd->size (%ju) < sizeof(FILETIMEDATA) (%ju)",
                 static_cast<uintmax_t>(block->size), static_cast<uintmax_t>(sizeof(FILETIMEDATA)));
        return kErrArg;
    }
    block->valid_mask = 7;
    // st_ctime is the last status change, not the creation, so a chmod or rename can move this
    // value. All three times are whole seconds, unlike the nanoseconds of ioplugin_getattr_ex.
    block->create_time = st.st_ctime;
    block->last_access_time = st.st_atime;
    block->last_write_time = st.st_mtime;
    VESK_LOG(7, "LastAccessTime:%jd LastWriteTime:%jd CreateTime:%jd",
             static_cast<intmax_t>(st.st_atime), static_cast<intmax_t>(st.st_mtime),
             static_cast<intmax_t>(st.st_ctime));
    VESK_LOG(7, "[AMSCAN] << ioplugin_getattr()");
    return 0;
}

int stat_or_log(int fd, struct stat &st) {
    if (fstat(fd, &st) == 0)
        return 0;
    // Saved at once because the calls that follow may change errno.
    int e = errno;
    VESK_LOG(5, "fstat(%d) failed: %s(%d)\n", fd, strerror(e), e);
    return -1;
}

// Room for a block of len bytes after used, and the file's status; the
// block's start, or NULL.
unsigned char *begin_block(amscan_ioplugin_ctx *ctx, unsigned char *out, uint32_t total,
                           uint32_t used, uint32_t len, struct stat &st, uint64_t &at, uint64_t &mt,
                           uint64_t &ct) {
    // The subtraction cannot wrap, since used grows only after a block has fitted. With 150 bytes
    // and both blocks asked for, the first takes 104 and the second fails, as 46 is less than 72.
    if (total - used < len) {
        VESK_LOG(5, "ioplugin_getattr_ex(%d) failed: buffer too small(%d<%d)\n", ctx->fd,
                 static_cast<int>(total - used), static_cast<int>(len));
        return nullptr;
    }
    // The status is read afresh for each block, so two blocks of one call can differ if the file
    // changes in between.
    if (stat_or_log(ctx->fd, st) != 0)
        return nullptr;
    VESKTimeStatToNs(&st, &at, &mt, &ct);
    return out + used;
}

int ioplugin_getattr_ex(void *c, uint32_t mask, void *buffer, uint32_t *length) {
    auto *ctx = ctx_of(c);
    if (!ctx || !buffer || !length)
        return kErrArg;
    auto *out = static_cast<unsigned char *>(buffer);
    // On entry length is the room in the buffer, on success the bytes filled. Error returns leave
    // it alone, even when a block has already been written.
    const uint32_t total = *length;
    uint32_t used = 0;
    struct stat st;
    uint64_t at, mt, ct;
    if (mask & VESK_IOPLUGIN_ATTREX_STAT) {
        unsigned char *b = begin_block(ctx, out, total, used, stat_block::length, st, at, mt, ct);
        if (!b)
            return -1;
        put<uint64_t>(b, stat_block::id, VESK_IOPLUGIN_ATTREX_STAT);
        // The data size leaves out the 16-byte header: 104 - 16 = 88.
        put<uint32_t>(b, stat_block::data_size, stat_block::length - 16);
        put<uint64_t>(b, stat_block::dev, st.st_dev);
        put<uint64_t>(b, stat_block::ino, st.st_ino);
        put<uint32_t>(b, stat_block::mode, st.st_mode);
        put<uint32_t>(b, stat_block::nlink, static_cast<uint32_t>(st.st_nlink));
        put<uint32_t>(b, stat_block::uid, st.st_uid);
        put<uint32_t>(b, stat_block::gid, st.st_gid);
        put<uint64_t>(b, stat_block::rdev, st.st_rdev);
        put<uint64_t>(b, stat_block::size, static_cast<uint64_t>(st.st_size));
        put<uint64_t>(b, stat_block::blksize, static_cast<uint64_t>(st.st_blksize));
        put<uint64_t>(b, stat_block::blocks, static_cast<uint64_t>(st.st_blocks));
        put<uint64_t>(b, stat_block::ctime, ct);
        put<uint64_t>(b, stat_block::mtime, mt);
        put<uint64_t>(b, stat_block::atime, at);
        used += stat_block::length;
    }
    // Follows directly on the first block when both are asked for, so it starts at byte 104 and
    // the total is 176; alone it starts at 0.
    if (mask & VESK_IOPLUGIN_ATTREX_BASIC) {
        unsigned char *b = begin_block(ctx, out, total, used, basic_block::length, st, at, mt, ct);
        if (!b)
            return -1;
        put<uint64_t>(b, basic_block::id, VESK_IOPLUGIN_ATTREX_BASIC);
        put<uint32_t>(b, basic_block::data_size, basic_block::length - 16);
        put<uint32_t>(b, basic_block::zero, 0);
        put<uint32_t>(b, basic_block::mode, st.st_mode);
        put<uint64_t>(b, basic_block::ctime, ct);
        put<uint64_t>(b, basic_block::mtime, mt);
        put<uint64_t>(b, basic_block::atime, at);
        put<uint64_t>(b, basic_block::size, static_cast<uint64_t>(st.st_size));
        put<uint32_t>(b, basic_block::uid, st.st_uid);
        put<uint32_t>(b, basic_block::gid, st.st_gid);
        used += basic_block::length;
    }
    // Tested last, so supported blocks may already be in the buffer when this fails.
    if (mask & VESK_IOPLUGIN_ATTREX_UNSUPPORTED)
        return kErrBlock;
    *length = used;
    return 0;
}

// The name the descriptor resolves to, or "" when it is cut or deleted.
std::string resolved_name(int fd) {
    char link[32];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[kLinkMax];
    ssize_t n = readlink(link, buf, sizeof buf - 1);
    // readlink neither terminates the text nor reports a cut. It is given 1023 bytes, so a result
    // of 1023 may be incomplete and is refused; the longest name accepted has 1022.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf - 1)
        return "";
    std::string name(buf, static_cast<size_t>(n));
    // Ten characters without the terminating zero. A file whose real name ends in this text is
    // treated as deleted too, and so is left alone.
    size_t dl = sizeof kDeleted - 1;
    if (name.size() >= dl && name.compare(name.size() - dl, dl, kDeleted) == 0)
        return "";
    return name;
}

// Removes the entry only while it is the opened file: 0, or -1 with errno
// (EEXIST: the name now holds something else).
int unlink_if_opened(const char *name, const struct stat &opened) {
    PinnedEntry e(name);
    struct stat st;
    if (!e.ok() || e.stat(st) != 0)
        return -1;
    // The entry is examined without following links, so a symbolic link is refused even when it
    // leads to the opened file. EEXIST lets amscan_unlink go on to try the name the descriptor
    // resolves to.
    if (!S_ISREG(st.st_mode) || !same_file(st, opened)) {
        errno = EEXIST;
        return -1;
    }
    return unlinkat(e.dir(), e.base(), 0);
}

int amscan_unlink(amscan_ioplugin_ctx *ctx) {
    struct stat opened;
    // Status and resolved name both come from the descriptor, so they must be taken before it is
    // closed below.
    bool known = ctx->fd >= 0 && fstat(ctx->fd, &opened) == 0;
    std::string resolved = ctx->fd >= 0 ? resolved_name(ctx->fd) : "";
    if (ctx->fd >= 0) {
        close(ctx->fd);
        // Marks the descriptor as gone, so FreeAmscanIOPlugin does not close a number that may
        // belong to another file by then.
        ctx->fd = -1;
    }
    if (!known) {
        VESK_LOG(5, "unlink(%s) failed: %s(%d)", ctx->path, "no opened file to compare", EBADF);
        return -1;
    }
    // Only the file that was scanned is removed, never what a name now
    // points to. A record made with an extra text leaves its stored path.
    const char *last = ctx->path;
    int err = ctx->extra ? EPERM : ENOENT;
    if (!ctx->extra) {
        if (unlink_if_opened(ctx->path, opened) == 0)
            return 0;
        err = errno;
    }
    // The second name is tried only when the stored path is gone, holds something else or was
    // skipped because of the extra text. If /a/x was renamed to /a/y after opening, the first try
    // gives ENOENT and the second removes /a/y. An error such as EACCES on the stored path is
    // final.
    if ((err == ENOENT || err == EEXIST || ctx->extra) && !resolved.empty() &&
        resolved != ctx->path) {
        // Moved to another name after it was opened.
        if (unlink_if_opened(resolved.c_str(), opened) == 0)
            return 0;
        last = resolved.c_str();
        err = errno;
    }
    // Compares pointers, not text: last still points at the stored path unless the resolved name
    // was tried.
    if (last == ctx->path)
        VESK_LOG(5, "unlink(%s) failed: %s(%d)", ctx->path, strerror(err), err);
    else
        VESK_LOG(5, "unlink(%s(org_path=%s)) failed: %s(%d)", last, ctx->path, strerror(err), err);
    // A caller can tell a file that is already gone (-2) from one that could not be removed (-1).
    return err == ENOENT ? -2 : -1;
}

// A new file, created exclusively in the pinned folder under a random name.
int create_temp(const PinnedEntry &e, std::string &name) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device rd;
    for (int attempt = 0; attempt < 100; attempt++) {
        name = ".amscan_replace.";
        for (int i = 0; i < 8; i++)
            name += kLetters[rd() % (sizeof kLetters - 1)];
        // O_EXCL makes the call fail on an existing name, links included, so nothing already there
        // is opened. Mode 0600 keeps others out until amscan_replace copies the owner and mode.
        int fd = openat(e.dir(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
        // Only a name collision is worth another random name; other errors go back at once with
        // errno set.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

int amscan_replace(amscan_ioplugin_ctx *ctx, ZRRESOURCE *res) {
    // The resource may have been read before, so it is rewound; otherwise only its remainder would
    // be copied.
    int64_t r = ZRLseekResource(res, 0, SEEK_SET);
    if (r < 0) {
        VESK_LOG(6, "ZRLseekResource() failed: %d", static_cast<int>(r));
        return kErrReplace;
    }
    // This status serves twice: to check that the path still names the scanned file, and as the
    // source of the new file's owner and mode.
    struct stat opened;
    if (ctx->fd < 0 || fstat(ctx->fd, &opened) != 0) {
        VESK_LOG(6, " fstat() failed: %d", -errno);
        return kErrReplace;
    }
    PinnedEntry entry(ctx->path);
    if (!entry.ok()) {
        VESK_LOG(3, "open(%s) failed: %s", ctx->path, strerror(errno));
        return kErrCreate;
    }
    // The path must still name the scanned file (or nothing at all).
    struct stat now;
    if (entry.stat(now) == 0 && !(S_ISREG(now.st_mode) && same_file(now, opened))) {
        VESK_LOG(3, "open(%s) failed: %s", ctx->path, "the path no longer names the scanned file");
        return kErrReplace;
    }
    // A new file beside the old one; the old stays until the rename.
    std::string tmp;
    int out = create_temp(entry, tmp);
    if (out < 0) {
        VESK_LOG(3, "open(%s) failed: %s", ctx->path, strerror(errno));
        return kErrCreate;
    }
    int rc = 0;
    unsigned char buf[1024];
    for (;;) {
        uint16_t count = 0;
        int rr = ZRReadResource(res, buf, sizeof buf, &count);
        if (rr < 0) {
            VESK_LOG(3, "ZRReadResource() failed: %d", rr);
            rc = kErrRead;
            break;
        }
        if (count == 0)
            break;
        ssize_t w = write(out, buf, count);
        // A short write, as on a full disk, counts as a failure, since a cut file must not take
        // the original's place.
        if (w != static_cast<ssize_t>(count)) {
            VESK_LOG(3, "write(%d) = %d failed: %s", static_cast<int>(count), -1, strerror(errno));
            rc = kErrWrite;
            break;
        }
    }
    // The owner comes first because changing it can clear the set-user-ID and set-group-ID bits;
    // the mode, masked with 07777 to include them, then restores them.
    if (rc == 0 && (fchown(out, opened.st_uid, opened.st_gid) != 0 ||
                    fchmod(out, opened.st_mode & 07777) != 0)) {
        VESK_LOG(3, "write(%d) = %d failed: %s", 0, -1, strerror(errno));
        rc = kErrWrite;
    }
    // The data must reach the disk before the rename, or a crash could leave the name on an
    // incomplete file.
    if (rc == 0 && fsync(out) != 0)
        rc = kErrWrite;
    // Keep a read-only descriptor on the new file, as on the old one.
    char self[32];
    // Opening through /proc reaches the new file itself, whatever its name now holds. It must
    // happen before out is closed, because the link disappears with the descriptor.
    snprintf(self, sizeof self, "/proc/self/fd/%d", out);
    int reopened = rc == 0 ? open(self, O_RDONLY | O_CLOEXEC) : -1;
    // close can report a late write error; checked before the rename, it still leaves the original
    // in place.
    if (close(out) != 0 && rc == 0)
        rc = kErrWrite;
    // The rename swaps the entry in one step, so other processes see either the old file or the
    // complete new one.
    if (rc == 0 && renameat(entry.dir(), tmp.c_str(), entry.dir(), entry.base()) != 0) {
        VESK_LOG(3, "write(%d) = %d failed: %s", 0, -1, strerror(errno));
        rc = kErrWrite;
    }
    // After a failure the original file and the context's descriptor are as before; only the
    // temporary file and the new descriptor are given up.
    if (rc != 0) {
        unlinkat(entry.dir(), tmp.c_str(), 0);
        if (reopened >= 0)
            close(reopened);
        return rc;
    }
    // Makes the rename itself durable, as the entry belongs to the folder and not to the file.
    fsync(entry.dir());
    close(ctx->fd);
    // From here on reads see the new content, and a later delete compares against the new file
    // instead of the replaced one.
    ctx->fd = reopened;
    return 0;
}

// One engine call serves two purposes: a resource replaces the file's content, and NULL deletes
// the file. After a delete attempt the descriptor is closed whatever the result.
int ioplugin_replace(void *c, void *res) {
    auto *ctx = ctx_of(c);
    int rc;
    if (res) {
        VESK_LOG(5, "ioplugin_replace() - amscan_replace(): doing");
        rc = amscan_replace(ctx, static_cast<ZRRESOURCE *>(res));
        VESK_LOG(5, "ioplugin_replace() - amscan_replace(): done = %d", rc);
    } else {
        VESK_LOG(5, "ioplugin_replace() - amscan_delete(): doing");
        rc = amscan_unlink(ctx);
        VESK_LOG(5, "ioplugin_replace() - amscan_delete(): done = %d", rc);
    }
    return rc;
}

// The flag is set but not cleared, so one variable collects the outcome of several copies. A NULL
// source is a valid absent text, not a failure.
char *dup_or_null(const char *s, bool &failed) {
    if (!s)
        return nullptr;
    char *d = strdup(s);
    if (!d)
        failed = true;
    return d;
}

// Opens a regular file without waiting on a FIFO or device swapped in
// after the check: non-blocking, no controlling terminal, then checked.
int open_checked(const char *path) {
    struct stat st;
    // Follows links, so a link to a regular file is accepted. This first check avoids opening
    // devices and FIFOs, where the open itself can have effects.
    if (stat(path, &st) != 0) {
        int e = errno;
        VESK_LOG(7, "stat(%s) failed: %d(%s)", path, e, strerror(e));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        VESK_LOG(7, "%s is not a regular file, skip", path);
        return -1;
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        VESK_LOG(7, "open(%s) failed", path);
        return -1;
    }
    int fl;
    // Repeated on the descriptor because the name may have changed since the first check; this one
    // holds for the file that is read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        VESK_LOG(7, "%s is not a regular file, skip", path);
        close(fd);
        return -1;
    }
    // Non-blocking mode was needed only for the open. Clearing that one bit keeps the other flags.
    if ((fl = fcntl(fd, F_GETFL)) < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
        VESK_LOG(7, "open(%s) failed", path);
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

extern "C" {

vesk_ioplugin *CreateAmscanIOPlugin(const char *path, const char *process_image_path,
                                    uint32_t process_id, uint32_t process_number2, int fd,
                                    const char *extra) {
    if (!path) {
        VESK_LOG(3, "Invalid parameter");
        return nullptr;
    }
    // With -1 the file is opened here. A descriptor passed in is taken over on success, and
    // FreeAmscanIOPlugin closes it later; on failure it stays with the caller.
    bool opened_here = fd == -1;
    if (opened_here && (fd = open_checked(path)) < 0)
        return nullptr;
    bool failed = false;
    auto *ctx = static_cast<amscan_ioplugin_ctx *>(calloc(1, sizeof(amscan_ioplugin_ctx)));
    auto *rec = static_cast<vesk_ioplugin *>(calloc(1, sizeof(vesk_ioplugin)));
    if (ctx) {
        ctx->fd = fd;
        ctx->path = dup_or_null(path, failed);
        ctx->process_id = process_id;
        ctx->process_number2 = process_number2;
        ctx->process_image_path = dup_or_null(process_image_path, failed);
        ctx->extra = dup_or_null(extra, failed);
    }
    // One exit for every failed allocation. The zeroed context makes freeing texts that were not
    // copied harmless.
    if (!ctx || !rec || failed) {
        if (ctx) {
            free(ctx->path);
            free(ctx->process_image_path);
            free(ctx->extra);
        }
        free(ctx);
        free(rec);
        if (opened_here)
            close(fd);
        return nullptr;
    }
    rec->size = VESK_IOPLUGIN_SIZE;
    rec->context = ctx;
    rec->cf_GetSize = ioplugin_getsize;
    rec->cf_Seek = ioplugin_seek;
    rec->cf_Read = ioplugin_read;
    rec->cf_Write = ioplugin_write;
    rec->cf_SetSize = ioplugin_setsize;
    rec->cf_Replace = ioplugin_replace;
    rec->cf_GetAttr = ioplugin_getattr;
    rec->GetAttrEx = ioplugin_getattr_ex;
    // The release function travels with the record, so a holder such as FreePlugin can free it
    // without knowing its context type.
    rec->Free = FreeAmscanIOPlugin;
    rec->Ioctl = ioplugin_ioctl;
    rec->GetSizeEx = ioplugin_getsize_ex;
    return rec;
}

// Accepts NULL and a context whose descriptor amscan_unlink has already closed. The record and its
// context are gone afterwards, so each record may be passed once.
void FreeAmscanIOPlugin(vesk_ioplugin *record) {
    if (!record)
        return;
    auto *ctx = ctx_of(record->context);
    if (ctx) {
        if (ctx->fd >= 0)
            close(ctx->fd);
        free(ctx->path);
        free(ctx->process_image_path);
        free(ctx->extra);
        free(ctx);
    }
    free(record);
}

} // extern "C"
