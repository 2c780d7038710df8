// The quarantine store. Its first rule: a file leaves its place only when a
// complete backup of it is on disk, and no failure loses the file, leaves a
// half-written item or overwrites another item. Hence the order of a
// quarantine: reserve a name no item uses, write the ".inf" and the ".qtn",
// flush them and their folder, and only then remove the scanned file.
//
// Restore runs as root and writes where the backup says the file was. The
// target's folder is reached from "/" one component at a time, each opened
// with O_DIRECTORY|O_NOFOLLOW. A symbolic link on the way is followed only
// when root owns it (the system's own links, as /bin -> usr/bin on merged
// systems); a link owned by anyone else refuses the restore and keeps the
// item, because the quarantined file's owner may have planted it after the
// quarantine to make root write elsewhere. The file is then created through
// the pinned folder ("/proc/self/fd/N/NAME"), so that the folder checked and
// the folder written are the same even if a path component is swapped in
// between, and its owner is set through a descriptor opened without
// following a link.
#include "quarantine.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "sctrl_hash.h"
#include "siftstore.h"
#include "vesk_cmdhandler.h"
#include "vesk_event.h"
#include "vesk_log.h"
#include "zr_engine.h"

// Handed to query_copy_file with each back-up request. It has external linkage, unlike the
// settings below.
uint64_t dedup_cache_ttl = 43200;

namespace {

constexpr uint32_t kModuleScanEngine = 0x47d000;
constexpr uint32_t kModuleCmdHandler = 0x132000;
constexpr size_t kCopyChunk = 16384;
// A path of 1023 characters takes 1024 bytes with its NUL and gets no ".inf" for its length; one
// of 1024 characters does.
constexpr size_t kInfoThreshold = 1024; // path bytes with the NUL above which ".inf" is written
constexpr size_t kInfoReadMax = 1 << 20;
constexpr int kTickSeconds = 10;
// Bounds the links followed for one target, so that links pointing at each other end with ELOOP.
constexpr int kMaxLinks = 40;
constexpr int kErrArgument = -99;
constexpr int kErrRefused = -3; // what the engine gives when it cannot create the target
constexpr uint32_t kHashSha1 = 2;

// Guards qtn_info and also the changes to items: a quarantine holds it from the reserved name to
// the updated usage, and restore, delete and the recount hold it while they work. A recount
// therefore does not meet a half-made item.
std::mutex qtn_info_lock;
qtn_info_t qtn_info{0, 0, 0};

// Written by the configuration event, read by scans.
std::atomic<int64_t> g_max_file_b{100000};
// Until the first configuration arrives, this and the other initial values are the limits in
// force.
std::atomic<int64_t> g_max_space_mb{10};
std::atomic<int64_t> g_max_guest_space_mb{10}; // taken, not applied
std::atomic<bool> g_auto_purge{false};

// NULL means mkstemp. A replacement must behave like it: fill in the template, create the file and
// give its descriptor, or a negative value with errno.
std::atomic<qtn_name_generator_fn> g_generator{nullptr};
std::atomic<qtn_step_hook_fn> g_hook{nullptr};

// 0 to go on, else the errno the hooked operation fails with.
int step(qtn_step s) {
    qtn_step_hook_fn h = g_hook.load();
    return h != nullptr ? h(s) : 0;
}

// Rounds up to whole 4096-byte blocks and counts 4 kB for each: 0 gives 0, 1 and 4096 give 4, 4097
// gives 8. Dividing before adding avoids an overflow near the top of the range.
uint64_t kb_of(uint64_t bytes) {
    return (bytes / 4096 + (bytes % 4096 != 0 ? 1 : 0)) * 4;
}

uint64_t add_sat(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Usage is raised by the size of the scanned file but lowered by the size of its ".qtn". The two
// can differ, so the subtraction stops at 0 and does not wrap round to a huge usage.
uint64_t sub_sat(uint64_t a, uint64_t b) {
    return a > b ? a - b : 0;
}

// A negative setting counts as 0. A space limit of 0 refuses every file while auto-purge is off; a
// file size limit of 0 still lets an empty file through.
uint64_t limit_of(int64_t v) {
    return v > 0 ? static_cast<uint64_t>(v) : 0;
}

// One path component as ids and uuids from outside must be.
bool plain_component(const char *s, size_t max) {
    if (s == nullptr || *s == '\0' || strcmp(s, ".") == 0 || strcmp(s, "..") == 0)
        return false;
    size_t n = strnlen(s, max + 1);
    // The length test must come first: strpbrk needs a terminated text, and a fixed array filled
    // to its last byte has no NUL.
    return n <= max && strpbrk(s, "/\\") == nullptr;
}

// lstat and not stat, so that a link with a missing target also counts as an entry of that name.
bool entry_exists(const std::string &path) {
    struct stat st;
    // Anything but a clear "no such entry" counts as taken.
    return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// write may take fewer bytes than asked, so the rest is offered again. A write of 0 bytes sets
// errno to EIO, because callers report errno after a false result.
bool write_all(int fd, const void *p, size_t n) {
    const auto *c = static_cast<const uint8_t *>(p);
    while (n > 0) {
        ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = EIO;
            return false;
        }
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// A store folder: made 0700 when missing; a link, a non-folder or one that
// group or others may write is refused.
int ensure_store_dir(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        // EEXIST is accepted because another process may have made the folder since the first
        // lstat. The second lstat then fetches the type and mode of what is really there for the
        // test below.
        if (errno != ENOENT || (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) ||
            lstat(path.c_str(), &st) != 0) {
            VESK_LOG(3, "quarantine failed - store folder %s: %s(%d)", path.c_str(),
                     strerror(errno), errno);
            return QTN_ERR_CREATE;
        }
    }
    // As st comes from lstat, a symbolic link fails S_ISDIR even when it points to a folder.
    if (!S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        VESK_LOG(3, "quarantine failed - unsafe store folder %s (mode 0%o)", path.c_str(),
                 (unsigned)st.st_mode);
        return QTN_ERR_CREATE;
    }
    return 0;
}

// Prefers the 64-bit call. The older one has 32 bits, and a value of 2147483647 or more is marked
// as clamped because the true size may be larger; quarantine_file then refuses the file, whatever
// the configured limit.
int file_size(vesk_ioplugin *plugin, uint64_t *size, bool *clamped) {
    *clamped = false;
    if (plugin->GetSizeEx != nullptr)
        return plugin->GetSizeEx(plugin->context, size);
    if (plugin->cf_GetSize == nullptr)
        return kErrArgument;
    uint32_t s = 0;
    int rc = plugin->cf_GetSize(plugin->context, &s);
    *size = s;
    *clamped = s >= 2147483647u;
    return rc;
}

// Copies exactly size bytes through the plug-in into fd; a file that is now
// shorter or longer than its size fails, so that no short copy stands in
// for the file.
int copy_file(vesk_ioplugin *plugin, int fd, uint64_t size) {
    uint32_t pos = 0;
    int rc = plugin->cf_Seek(plugin->context, 0, &pos, SEEK_SET);
    if (rc != 0) {
        VESK_LOG(3, "quarantine failed - cf_Seek() = %d", rc);
        return rc;
    }
    std::vector<uint8_t> buf(kCopyChunk);
    // A size of 40000 is read in pieces of 16384, 16384 and 7232 bytes. For an empty file the loop
    // is skipped and only the check for growth runs.
    uint64_t left = size;
    while (left > 0) {
        uint32_t want = static_cast<uint32_t>(left < kCopyChunk ? left : kCopyChunk);
        uint32_t got = 0;
        rc = plugin->cf_Read(plugin->context, buf.data(), want, &got);
        if (rc != 0) {
            VESK_LOG(3, "quarantine, cf_Read() failed %d", rc);
            break;
        }
        // Zero bytes with data still due means the file shrank; more than asked for would be a
        // count that buf cannot hold.
        if (got == 0 || got > want) {
            VESK_LOG(3, "cf_Read() 0 Bytes (sz = %" PRIu64 "). ", left);
            break;
        }
        if (!write_all(fd, buf.data(), got)) {
            VESK_LOG(3, "quarantine, write() failed: %s(%d)", strerror(errno), errno);
            break;
        }
        left -= got;
    }
    if (left == 0) {
        // One more byte is asked for after the last: only a successful read of 0 bytes proves that
        // the file ends here.
        uint8_t extra;
        uint32_t got = 0;
        if (plugin->cf_Read(plugin->context, &extra, 1, &got) == 0 && got == 0)
            return 0;
        VESK_LOG(3, "quarantine, the file grew beyond %" PRIu64 " bytes", size);
    }
    VESK_LOG(3, "quarantine failed %" PRIu64, left);
    return QTN_ERR_COPY;
}

struct FileAttr {
    uint64_t dev = 0, ino = 0;
    uint32_t mode = 0, uid = 0, gid = 0;
};

// Fills a only from a complete reply: the block must come back at full length and begin with the
// id of the requested attribute. The fields are taken by memcpy from fixed offsets, which avoids
// unaligned access.
int query_attr(vesk_ioplugin *plugin, FileAttr *a) {
    if (plugin->GetAttrEx == nullptr)
        return -1;
    uint8_t block[VESK_IOPLUGIN_ATTREX_STAT_LEN] = {};
    uint32_t len = sizeof block;
    int rc = plugin->GetAttrEx(plugin->context, VESK_IOPLUGIN_ATTREX_STAT, block, &len);
    if (rc != 0)
        return rc;
    uint64_t id = 0;
    memcpy(&id, block, 8);
    if (len < sizeof block || id != VESK_IOPLUGIN_ATTREX_STAT)
        return -1;
    memcpy(&a->dev, block + 16, 8);
    memcpy(&a->ino, block + 24, 8);
    memcpy(&a->mode, block + 32, 4);
    memcpy(&a->uid, block + 40, 4);
    memcpy(&a->gid, block + 44, 4);
    return 0;
}

// Gives the backup the owner of its source. restore_file later reads the owner from the ".qtn"
// itself, so this is where the owner of a restored file is recorded. The source is examined before
// the encoding. Failing to read or set the owner is logged and does not fail the backup.
int do_ZREncBackupFile(const char *src, const char *dst) {
    struct stat st;
    bool have_owner = stat(src, &st) == 0;
    if (!have_owner)
        VESK_LOG(3, "stat() error %d", errno);
    int rc = ZREncBackupFile(src, dst);
    if (rc == 0 && have_owner) {
        int fd = open(dst, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || fchown(fd, st.st_uid, st.st_gid) != 0)
            VESK_LOG(3, "chown() error %d", errno);
        if (fd >= 0)
            close(fd);
    }
    return rc;
}

// Shared by exec_ZREncBackupFile and its thread. It is on the starter's stack and src and dst are
// borrowed, so the starter must join the thread before it returns. mu guards result and done.
struct Worker {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    const char *src;
    const char *dst;
    int result = 0;
    bool done = false;
};

void *worker_main(void *arg) {
    auto *w = static_cast<Worker *>(arg);
    int rc = do_ZREncBackupFile(w->src, w->dst);
    // The lock is taken after the encoding, so that the waiting thread can run its ticks in the
    // meantime.
    pthread_mutex_lock(&w->mu);
    w->result = rc;
    w->done = true;
    pthread_cond_signal(&w->cond);
    pthread_mutex_unlock(&w->mu);
    return nullptr;
}

// Encodes on a worker while this thread keeps the plug-in's file alive.
int exec_ZREncBackupFile(vesk_ioplugin *plugin, const char *src, const char *dst) {
    Worker w;
    w.src = src;
    w.dst = dst;
    pthread_t tid;
    int err = step(QTN_STEP_WORKER_START);
    // An error is returned as the positive number pthread_create gives, and map_encode_code passes
    // it on unchanged.
    if (err == 0)
        err = pthread_create(&tid, nullptr, worker_main, &w);
    if (err != 0) {
        VESK_LOG(3, "quarantine failed - pthread_create() = %d", err);
        return err;
    }
    pthread_mutex_lock(&w.mu);
    // done and not the wake-up decides: a condition variable may wake without a signal, and the
    // thread may have finished before this wait began.
    while (!w.done) {
        struct timespec until;
        // pthread_cond_timedwait takes an absolute time, measured on CLOCK_REALTIME for a
        // condition variable with default attributes.
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += kTickSeconds;
        pthread_cond_timedwait(&w.cond, &w.mu, &until);
        if (w.done)
            break;
        // The tick reads the last four bytes of the scanned file and drops them; the access is the
        // purpose, so errors are ignored. It runs with mu held, so a worker that finishes now
        // waits until the tick is over.
        uint32_t pos = 0, got = 0;
        uint8_t tail[4];
        if (plugin->cf_Seek(plugin->context, -4, &pos, SEEK_END) == 0)
            plugin->cf_Read(plugin->context, tail, sizeof tail, &got);
        VESK_LOG(6, "quarantine_file(): force tick");
    }
    int rc = w.result;
    pthread_mutex_unlock(&w.mu);
    pthread_join(tid, nullptr);
    return rc;
}

// -1 and -2 become QTN_ERR_ENCODE and -3 becomes QTN_ERR_ENCODE_SPACE. Other values, such as a
// thread start error, go to the caller as they are.
int map_encode_code(int rc) {
    if (rc == -1 || rc == -2)
        return QTN_ERR_ENCODE;
    if (rc == -3)
        return QTN_ERR_ENCODE_SPACE;
    return rc;
}

// False when the notice could not be made.
bool send_qtn_full_event(const char *uuid, uint64_t used_kb, uint64_t limit_mb,
                         uint64_t file_size) {
    // Belongs to this function until it is attached to the event; from then on data_free releases
    // it, so the paths after that must not free it.
    auto *q = static_cast<vesk_qtn_full_t *>(calloc(1, sizeof(vesk_qtn_full_t)));
    if (q == nullptr) {
        VESK_LOG(2, "calloc(vesk_qtn_full_t) failed");
        return false;
    }
    snprintf(q->vm_uuid, sizeof q->vm_uuid, "%s", uuid);
    q->flag = 0;
    q->used_kb = used_kb;
    q->limit_mb = limit_mb;
    q->file_size = file_size;
    vesk_event *ev = vesk_event_alloc(0);
    if (ev == nullptr) {
        VESK_LOG(2, "vesk_event_alloc() failed");
        free(q);
        return false;
    }
    ev->dst_id = kModuleCmdHandler;
    ev->src_id = kModuleScanEngine;
    ev->type = VESK_EVENT_CMDHANDLER_SCAN_QUARANTINE_FULL;
    ev->data = q;
    ev->data_size = sizeof *q;
    ev->data_free = free;
    send_vesk_event_async(ev);
    vesk_event_release(ev);
    return true;
}

// A fresh item name in dir: drawn again while an item of that name exists,
// since the reserving file alone does not keep "<id>.qtn" and "<id>.inf" free.
int reserve_item(const std::string &dir, std::string *item) {
    qtn_name_generator_fn gen = g_generator.load();
    for (int tries = 0; tries < 1000; tries++) {
        // The template is built anew in each round, because the previous draw replaced its X
        // characters.
        std::string t = dir + "XXXXXX";
        int fd = gen != nullptr ? gen(&t[0]) : mkstemp(&t[0]);
        if (fd < 0)
            return -1;
        if (!entry_exists(t + ".qtn") && !entry_exists(t + ".inf")) {
            *item = t;
            return fd;
        }
        VESK_LOG(6, "quarantine: %s is taken, drawing again", t.c_str());
        close(fd);
        unlink(t.c_str());
    }
    // Set after the last unlink, as the caller logs errno.
    errno = EEXIST;
    return -1;
}

// Writes the path file: created exclusively, 0600, the path with its NUL.
// 0, QTN_ERR_CREATE (open) or QTN_ERR_INFO (write); *fd stays open on success.
int save_qnt_info(const std::string &info, const char *path, int *fd) {
    int err = step(QTN_STEP_INFO_OPEN);
    *fd = -1;
    if (err == 0) {
        *fd = open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        err = *fd < 0 ? errno : 0;
    }
    if (err != 0) {
        VESK_LOG(3, "quarantine failed - save_qnt_info(%s,%s): %s(%d)", info.c_str(), path,
                 strerror(err), err);
        return QTN_ERR_CREATE;
    }
    err = step(QTN_STEP_INFO_WRITE);
    // The NUL is stored as an end mark, which read_info looks for.
    if (err == 0 && !write_all(*fd, path, strlen(path) + 1))
        err = errno;
    if (err != 0) {
        VESK_LOG(3, "quarantine failed - save_qnt_info(%s,%s): %s(%d)", info.c_str(), path,
                 strerror(err), err);
        close(*fd);
        *fd = -1;
        unlink(info.c_str());
        return QTN_ERR_INFO;
    }
    return 0;
}

// Puts the new ".qtn" (and ".inf") on disk with their folder. 0 or -95.
int flush_item(const std::string &qtn, int info_fd, const std::string &dir, uint64_t *qtn_size) {
    // A descriptor opened for reading is enough for fsync. The size reported to the caller comes
    // from this same descriptor, so it is the size of the file that was flushed.
    int fd = open(qtn.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    int err = fd < 0 ? errno : 0;
    if (err == 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)))
        err = errno != 0 ? errno : EINVAL;
    if (err == 0)
        err = step(QTN_STEP_FLUSH);
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    if (err == 0 && info_fd >= 0 && fsync(info_fd) != 0)
        err = errno;
    if (err == 0) {
        // The folder is flushed as well: fsync on a file does not ensure that its name survives a
        // crash, and the original is removed on the strength of this.
        int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0 || fsync(dfd) != 0)
            err = errno;
        if (dfd >= 0)
            close(dfd);
    }
    if (fd >= 0)
        close(fd);
    if (err != 0) {
        VESK_LOG(3, "quarantine failed - fsync(%s): %s(%d)", qtn.c_str(), strerror(err), err);
        return QTN_ERR_CREATE;
    }
    *qtn_size = static_cast<uint64_t>(st.st_size);
    return 0;
}

// item is the file that reserves the name and may hold the copy to encode, qtn the encoded backup,
// info the path file.
struct ItemPaths {
    std::string item, qtn, info;
};

// Removes what a failed quarantine made; the reserving file goes last, so
// that its name stays taken while a ".qtn" of that name may exist.
void remove_item(const ItemPaths &p, bool qtn_made, bool info_made) {
    if (qtn_made)
        unlink(p.qtn.c_str());
    if (info_made)
        unlink(p.info.c_str());
    unlink(p.item.c_str());
}

// Reads up to the first NUL and stops once more than kInfoReadMax bytes have come in. A missing or
// unreadable file gives an empty text, for which restore_file uses the name stored in the backup.
std::string read_info(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kInfoReadMax || memchr(buf, '\0', static_cast<size_t>(n)) != nullptr)
            break;
    }
    close(fd);
    size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
    return text;
}

// Empty components are dropped: "/usr//lib/" gives "usr" and "lib". "." and ".." are kept for
// pin_target_folder to handle.
std::vector<std::string> split_path(const std::string &s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find('/', i);
        if (j == std::string::npos)
            j = s.size();
        if (j > i)
            out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Opens the folder that will hold target by the rule at the top of this
// file. The folder's descriptor, or -1 with errno; *name gets the last
// component.
int pin_target_folder(const std::string &target, std::string *name) {
    size_t slash = target.rfind('/');
    if (target.empty() || target[0] != '/' || slash == std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    *name = target.substr(slash + 1);
    if (name->empty() || *name == "." || *name == "..") {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> parts = split_path(target.substr(0, slash));
    std::deque<std::string> todo(parts.begin(), parts.end());
    std::vector<int> stack;
    auto close_all = [&stack] {
        for (int fd : stack)
            close(fd);
        stack.clear();
    };
    auto fail = [&close_all](int err) {
        close_all();
        // Set after close_all, because close may change errno.
        errno = err;
        return -1;
    };
    int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return -1;
    stack.push_back(root);
    int links = 0;
    while (!todo.empty()) {
        std::string c = todo.front();
        todo.pop_front();
        if (c == ".")
            continue;
        if (c == "..") {
            // Going up takes the parent from the stack instead of opening "..", and at "/" it
            // stays there.
            if (stack.size() > 1) {
                close(stack.back());
                stack.pop_back();
            }
            continue;
        }
        int fd = openat(stack.back(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            stack.push_back(fd);
            continue;
        }
        int err = errno;
        // A link opened with O_DIRECTORY and O_NOFOLLOW fails with one of these two codes. A plain
        // file also gives ENOTDIR and is sorted out by the S_ISLNK test below.
        if (err != ELOOP && err != ENOTDIR)
            return fail(err);
        // Looked at through its own descriptor, so that the owner checked
        // and the text read belong to one link.
        int lfd = openat(stack.back(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (lfd < 0 || fstat(lfd, &st) != 0 || !S_ISLNK(st.st_mode)) {
            if (lfd >= 0)
                close(lfd);
            return fail(err);
        }
        if (st.st_uid != 0) {
            close(lfd);
            VESK_LOG(3, "restore_file: %s of %s is a link of user %u, not followed", c.c_str(),
                     target.c_str(), (unsigned)st.st_uid);
            return fail(EPERM);
        }
        char buf[4096];
        ssize_t n = readlinkat(lfd, "", buf, sizeof buf);
        close(lfd);
        // A text that fills the buffer may have been cut, so it is refused. The 41st link is
        // refused as well.
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || ++links > kMaxLinks)
            return fail(ELOOP);
        std::string text(buf, static_cast<size_t>(n));
        std::vector<std::string> more = split_path(text);
        // The link's text is walked before what is left of the target, by the same rules, so links
        // inside it are checked too. With /bin -> usr/bin, the folder of "/bin/tool" is reached by
        // queueing "usr", "bin" from "/".
        todo.insert(todo.begin(), more.begin(), more.end());
        // An absolute link starts again at "/", so all folders but the root are closed; a relative
        // one goes on from the folder that holds the link.
        if (text[0] == '/') {
            while (stack.size() > 1) {
                close(stack.back());
                stack.pop_back();
            }
        }
    }
    int dir = stack.back();
    // Taken off the stack so that close_all spares it. For a target directly under "/" this is the
    // root folder itself.
    stack.pop_back();
    close_all();
    return dir;
}

// Removes a whole item under qtn_info_lock: the ".qtn" first, then the
// ".inf" and ".meta" beside it (missing ones are fine).
int remove_qtn(const std::string &base, const struct stat &qst) {
    std::string qtn = base + ".qtn";
    if (unlink(qtn.c_str()) != 0) {
        VESK_LOG(3, "ERROR unlink() %d", errno);
        return -1;
    }
    qtn_info.usage_kb = sub_sat(qtn_info.usage_kb, kb_of(static_cast<uint64_t>(qst.st_size)));
    qtn_info.last_update = time(nullptr);
    unlink((base + ".inf").c_str());
    unlink((base + ".meta").c_str());
    return 0;
}

// Adds up the regular files directly in dir, each rounded up to 4 kB, so an ".inf" or a reserving
// file counts too. Subfolders and links are skipped. A folder that cannot be read counts as 0, so
// that the other machines are still added.
uint64_t get_usage(const std::string &dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        VESK_LOG(3, "get usage of %s failed: get stat failed: %s(%d)\n", dir.c_str(),
                 strerror(errno), errno);
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        VESK_LOG(7, "get usage of %s failed: not a dir\n", dir.c_str());
        return 0;
    }
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        VESK_LOG(3, "get usage of %s failed: opendir failed: %s(%d)\n", dir.c_str(),
                 strerror(errno), errno);
        return 0;
    }
    uint64_t kb = 0;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        struct stat fst;
        if (fstatat(dirfd(d), e->d_name, &fst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(fst.st_mode))
            kb = add_sat(kb, kb_of(static_cast<uint64_t>(fst.st_size)));
        else
            VESK_LOG(7, "%s is not a regular file\n", e->d_name);
    }
    closedir(d);
    return kb;
}

} // namespace

// Each value is stored on its own, so a scan running meanwhile may see a new file limit with the
// old space limit. A NULL configuration changes nothing.
void quarantine_set_config(const vesk_global_config *config) {
    if (config == nullptr)
        return;
    g_max_file_b.store(config->max_quarantined_file_size_b, std::memory_order_relaxed);
    g_max_space_mb.store(config->max_quarantined_space_mb, std::memory_order_relaxed);
    g_max_guest_space_mb.store(config->max_guest_quarantined_space_mb, std::memory_order_relaxed);
    g_auto_purge.store(config->enable_auto_purge_quarantined_folder != 0,
                       std::memory_order_relaxed);
}

// Makes copy_file callable from outside, with the pointer checks that quarantine_file does for
// itself.
int quarantine_copy_file(vesk_ioplugin *plugin, int fd, uint64_t size) {
    if (plugin == nullptr || plugin->cf_Seek == nullptr || plugin->cf_Read == nullptr)
        return kErrArgument;
    return copy_file(plugin, fd, size);
}

void quarantine_set_name_generator(qtn_name_generator_fn generator) {
    g_generator.store(generator);
}

void quarantine_set_step_hook(qtn_step_hook_fn hook) {
    g_hook.store(hook);
}

// Gives a copy taken under the lock, so the fields belong together. It waits while a quarantine is
// being written.
qtn_info_t quarantine_get_info(void) {
    std::lock_guard<std::mutex> g(qtn_info_lock);
    return qtn_info;
}

// Checks the room and the digests, reserves a name, puts the backup on disk and, for
// QTN_TYPE_QUARANTINE, then empties or removes the scanned file. A back-up leaves the file in
// place and takes its name from the de-duplication store. A result of 0 does not prove that a new
// item exists: for a back-up it also covers a hit, an expired entry and store errors.
int quarantine_file(vesk_ioplugin *plugin, vesk_scan_result *result, char *id, uint64_t *qtn_size,
                    int type) {
    if (plugin == nullptr || result == nullptr || id == nullptr || qtn_size == nullptr ||
        plugin->cf_Seek == nullptr || plugin->cf_Read == nullptr)
        return kErrArgument;
    const char *src = result->real_path != nullptr && *result->real_path != '\0'
                          ? result->real_path
                          : (result->target != nullptr ? result->target : "");
    const char *uuid = result->vm_uuid;
    // The uuid becomes a folder name below. The log line limits its length because the field may
    // lack a NUL.
    if (!plain_component(uuid, sizeof result->vm_uuid - 1)) {
        VESK_LOG(3, "quarantine failed - unsafe vm_uuid %.*s", (int)sizeof result->vm_uuid, uuid);
        return QTN_ERR_CREATE;
    }
    // For the local machine the engine may read the file by its path, encodes on this thread and
    // may need an ".inf". Other machines' files are copied through the plug-in first.
    const bool local = strcmp(uuid, QTN_LOCAL_UUID) == 0;

    uint64_t size = 0;
    bool clamped = false;
    int rc = file_size(plugin, &size, &clamped);
    if (rc != 0)
        return rc;
    const uint64_t max_file = limit_of(g_max_file_b.load(std::memory_order_relaxed));
    VESK_LOG(7, "quarantine: file size %" PRIu64 ", largest %" PRIu64, size, max_file);

    bool room = !clamped && size <= max_file;
    if (room) {
        // Auto-purge lifts the limit on the total alone; the limit per file has been applied
        // already.
        if (g_auto_purge.load(std::memory_order_relaxed)) {
            VESK_LOG(7, "skip check global usage since auto-purge quarantine folder is enabled");
        } else {
            const uint64_t limit_mb = limit_of(g_max_space_mb.load(std::memory_order_relaxed));
            const uint64_t limit_kb = limit_mb * 1024;
            bool notify = false;
            uint64_t used;
            {
                std::lock_guard<std::mutex> g(qtn_info_lock);
                used = qtn_info.usage_kb;
                VESK_LOG(7, "check used %" PRIu64 " + sz kB %" PRIu64 " > %" PRIu64, used,
                         kb_of(size), limit_kb);
                // Reaching the limit counts as full. With 10 MB = 10240 kB and 10232 kB used, a
                // file of 5000 bytes counts 8 kB and is refused, while one of 4096 bytes gives
                // 10236 and fits.
                if (add_sat(used, kb_of(size)) >= limit_kb) {
                    room = false;
                    // 0 means that a notice may go out. It goes to 1 here, and two calls of
                    // quarantine_reset_status bring it back to 0, so repeated failures do not each
                    // send an event.
                    if (qtn_info.full_state == 0) {
                        qtn_info.full_state = 1;
                        notify = true;
                    }
                }
            }
            // The state moved to "sent" with the decision; a notice that
            // could not be made leaves it armed for the next failure.
            if (notify && !send_qtn_full_event(uuid, used, limit_mb, size)) {
                std::lock_guard<std::mutex> g(qtn_info_lock);
                if (qtn_info.full_state == 1)
                    qtn_info.full_state = 0;
            }
        }
    }
    if (!room) {
        // Tells the caller that there is no item, as id may hold an earlier value.
        id[0] = '\0';
        VESK_LOG(6, "qtn space check failed");
        return QTN_ERR_NO_ROOM;
    }

    // Digests count only once calculated: zeroed fields after a failure
    // would make unrelated files match in the de-duplication cache.
    if ((result->hash_types_done & kHashSha1) == 0) {
        rc = SctrlCalculateFileSHA1Hash(plugin, result);
        if (rc != 0) {
            VESK_LOG(3, "Calculate quarantine SHA1 failed: ret=%d, target=%s", rc, src);
            // The quarantine action needs no digest; the back-up cannot do without.
            if (type != QTN_TYPE_QUARANTINE)
                return rc;
        } else {
            VESK_LOG(6, "[SCAN/%X] fileSHA1=%s, pathSHA1=%s, target=%s", result->scan_id,
                     result->file_sha1 != nullptr ? result->file_sha1 : "",
                     result->path_sha1 != nullptr ? result->path_sha1 : "", src);
        }
    }

    const std::string guests = QTN_GUESTS_DIR;
    const std::string machine = guests + "/" + uuid;
    const std::string dir = machine + "/" QTN_ITEMS_DIR "/";
    // From the outside in, since mkdir makes one level at a time. Each level must pass the check,
    // or a link higher up could lead the whole store elsewhere.
    rc = ensure_store_dir(guests);
    if (rc == 0)
        rc = ensure_store_dir(machine);
    if (rc == 0)
        rc = ensure_store_dir(machine + "/" QTN_ITEMS_DIR);
    if (rc != 0)
        return rc;

    ItemPaths p;
    int item_fd = -1;
    if (type == QTN_TYPE_BACKUP) {
        const vesk_scan_virus_info *v = result->virus_info_head;
        // The store is asked by digests, detection level and detection name, so without a
        // detection there is nothing to ask with.
        if (v == nullptr) {
            VESK_LOG(3, "No virus_info for querying dedup cache");
            return QTN_ERR_NO_DETECTION;
        }
        char name[QTN_ID_LEN] = {};
        uint64_t name_size = sizeof name;
        uint32_t status = query_copy_file(dir.c_str(), result->file_sha1_bin, result->path_sha1_bin,
                                          result->ombra_detection_level, v->name, dedup_cache_ttl,
                                          &name_size, name);
        // Ends the text whatever the store wrote, before it is logged and checked.
        name[sizeof name - 1] = '\0';
        VESK_LOG(7,
                 "SiftStore Query: ombra_detection_level=%d, virus_name=%s, "
                 "dedup_cache_ttl=%" PRIu64 ", status=0x%08X, copyFileName=%s, target=%s",
                 result->ombra_detection_level, v->name, dedup_cache_ttl, status, name, src);
        // The content is held already: 0 is returned, and id and *qtn_size keep what the caller
        // put there.
        if (status == SIFTSTORE_HIT) {
            VESK_LOG(6, "SiftStore HIT: give up copying file %s", src);
            return 0;
        }
        const bool named = plain_component(name, QTN_ID_MAX);
        // Nothing is copied; the caller gets the id and the present size of the existing item and
        // can report it again. The size is 0 when its ".qtn" is gone.
        if (status == SIFTSTORE_EXPIRED && named) {
            struct stat st;
            snprintf(id, QTN_ID_LEN, "%s", name);
            *qtn_size = stat((dir + name + ".qtn").c_str(), &st) == 0
                            ? static_cast<uint64_t>(st.st_size)
                            : 0;
            VESK_LOG(6,
                     "SiftStore TTL EXPIRED: send event again (qid=%s, qsz=%" PRIu64 ", target=%s)",
                     id, *qtn_size, src);
            return 0;
        }
        // From here on the name is joined into a path, so a miss with a name that is not a plain
        // component is treated like a store error.
        if (status != SIFTSTORE_MISS || !named) {
            VESK_LOG(3, "SiftStore Error: status=0x%.08X, give up copying file %s", status, src);
            return 0;
        }
        p.item = dir + name;
        p.qtn = p.item + ".qtn";
        p.info = p.item + ".inf";
        if (entry_exists(p.qtn)) {
            // Never written over: the store error is only logged, as the others.
            VESK_LOG(3, "SiftStore Error: %s exists, give up copying file %s", p.qtn.c_str(), src);
            return 0;
        }
        // O_EXCL turns the store's name into a reservation, as mkstemp does in the other branch.
        item_fd = open(p.item.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (item_fd < 0) {
            VESK_LOG(3, "quarantine failed - open(%s): %s(%d)", p.item.c_str(), strerror(errno),
                     errno);
            return QTN_ERR_CREATE;
        }
        VESK_LOG(6, "SiftStore MISS: copy %s to %s", src, p.item.c_str());
    } else {
        item_fd = reserve_item(dir, &p.item);
        if (item_fd < 0) {
            VESK_LOG(3, "quarantine failed - mkstemp(%sXXXXXX): %s(%d)", dir.c_str(),
                     strerror(errno), errno);
            return QTN_ERR_CREATE;
        }
        p.qtn = p.item + ".qtn";
        p.info = p.item + ".inf";
    }
    step(QTN_STEP_RESERVED);

    *qtn_size = 0;
    const time_t now = time(nullptr);
    // Held through the copy, the encoding and the flush, so other quarantines, restores and
    // recounts wait for this item. It is released before the scanned file is touched.
    std::unique_lock<std::mutex> lock(qtn_info_lock);

    // Fails the quarantine before the encoding: nothing of the item stays.
    auto give_up = [&](int code, bool info_made) {
        if (item_fd >= 0)
            close(item_fd);
        remove_item(p, false, info_made);
        return code;
    };

    std::string encode_src;
    bool copied = false;
    if (!local) {
        rc = copy_file(plugin, item_fd, size);
        if (rc != 0)
            return give_up(rc, false);
        copied = true;
    } else {
        // The engine reads by path only while that path still names the
        // scanned file; else the plug-in's content is what is kept.
        FileAttr a;
        // Device and inode together identify the open file. If the path now leads to another file,
        // encoding by path would back up the wrong content while the scanned file is removed.
        int arc = query_attr(plugin, &a);
        struct stat st;
        if (arc == 0 && *src != '\0' && stat(src, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<uint64_t>(st.st_dev) == a.dev &&
            static_cast<uint64_t>(st.st_ino) == a.ino) {
            encode_src = src;
        } else {
            rc = copy_file(plugin, item_fd, size);
            if (rc != 0)
                return give_up(rc, false);
            copied = true;
            // The owner set here goes on to the ".qtn" through do_ZREncBackupFile. 07777 keeps the
            // permission, set-id and sticky bits and drops the file type.
            if (arc == 0 &&
                (fchown(item_fd, a.uid, a.gid) != 0 || fchmod(item_fd, a.mode & 07777) != 0))
                arc = -1;
            // Also reached when the attributes could not be read at all: a copy whose owner is
            // unknown is given up, and the scanned file stays where it is.
            if (arc != 0) {
                VESK_LOG(3, "quarantine failed - copy_filte_attr() = %d", arc);
                return give_up(arc, false);
            }
        }
    }
    if (copied) {
        encode_src = p.item;
        step(QTN_STEP_COPIED);
    }

    // The path file: for long paths, and for a local copy, whose backup
    // names the item file instead of the place the file came from.
    int info_fd = -1;
    // Only local items get one, as restore_file works on local items only. A copy without a known
    // path has nothing to write.
    const bool want_info = local && (strlen(src) + 1 > kInfoThreshold || (copied && *src != '\0'));
    if (want_info) {
        rc = save_qnt_info(p.info, src, &info_fd);
        if (rc != 0)
            return give_up(rc, false);
    }
    close(item_fd);
    item_fd = -1;

    // Other machines' files are encoded on a worker, because reading them goes through a plug-in
    // that needs regular access during a long encoding.
    rc = local ? do_ZREncBackupFile(encode_src.c_str(), p.qtn.c_str())
               : exec_ZREncBackupFile(plugin, encode_src.c_str(), p.qtn.c_str());
    uint64_t backup_size = 0;
    int flush_rc = 0;
    if (rc == 0) {
        step(QTN_STEP_ENCODED);
        flush_rc = flush_item(p.qtn, info_fd, dir, &backup_size);
    }
    if (info_fd >= 0)
        close(info_fd);
    // want_info is enough as the mark for an existing ".inf", since a failed save_qnt_info has
    // returned above. The encoding error takes precedence over the flush error, which is not even
    // tried after it.
    if (rc != 0 || flush_rc != 0) {
        // A failed engine may leave a partial ".qtn": ours, as the name was free.
        remove_item(p, true, want_info);
        lock.unlock();
        if (rc != 0) {
            VESK_LOG(3, "[SCAN] %s quarantine_file(): ZREncBackupFile() failed.: %d", src, rc);
            return map_encode_code(rc);
        }
        return flush_rc;
    }
    step(QTN_STEP_FLUSHED);
    // Once the ".qtn" exists it keeps the name taken, as reserve_item looks for it. For a copied
    // file this also removes the unencoded content.
    unlink(p.item.c_str());
    step(QTN_STEP_ITEM_REMOVED);

    // Counts the scanned file's size, as the room check did. The next quarantine_check_usage
    // replaces the sum by what is really on disk.
    qtn_info.usage_kb = add_sat(qtn_info.usage_kb, kb_of(size));
    qtn_info.last_update = now;
    lock.unlock();
    // The id is the last path component without a suffix, such as "aB3xYz", which is the form
    // restore_file takes.
    snprintf(id, QTN_ID_LEN, "%s", p.item.c_str() + p.item.rfind('/') + 1);
    *qtn_size = backup_size;

    if (type == QTN_TYPE_QUARANTINE) {
        // Cutting the file to 0 bytes is the fallback when cf_Replace is missing or fails. If both
        // fail, the code is returned but the backup stays, is counted in the usage, and id and
        // *qtn_size are already filled in.
        rc = plugin->cf_Replace != nullptr ? plugin->cf_Replace(plugin->context, nullptr) : -1;
        if (rc != 0) {
            rc = plugin->cf_SetSize != nullptr ? plugin->cf_SetSize(plugin->context, 0) : -1;
            if (rc != 0) {
                VESK_LOG(3, "[SCAN] %s quarantine_file() - cf_Replace()/cf_SetSize() failed: %d",
                         src, rc);
                return rc;
            }
        }
        step(QTN_STEP_ORIGINAL_GONE);
    }
    return 0;
}

// Brings back items of the local machine only. The target's folder is pinned, the file is written
// through it and gets its owner, and only then is the item removed, so a failure before that
// leaves the item for another try. An error from the final removal can come back although the file
// is already in its place.
int restore_file(const char *id) {
    if (!plain_component(id, QTN_ID_MAX)) {
        VESK_LOG(3, "ERROR restore_file: refused id");
        return QTN_NOT_FOUND;
    }
    std::lock_guard<std::mutex> g(qtn_info_lock);
    const std::string base =
        std::string(QTN_GUESTS_DIR "/" QTN_LOCAL_UUID "/" QTN_ITEMS_DIR "/") + id;
    const std::string qtn = base + ".qtn";
    VESK_LOG(6, "-->%s() %s (%s)", __func__, qtn.c_str(), id);
    struct stat qst;
    // This state is used again at the end: its owner goes to the restored file and its size is
    // taken off the usage.
    if (lstat(qtn.c_str(), &qst) != 0 || !S_ISREG(qst.st_mode)) {
        VESK_LOG(3, "ERROR stat (%s) = %d", qtn.c_str(), errno);
        return QTN_NOT_FOUND;
    }
    ZRBKINFO info;
    int rc = ZRGetBackupFileInfo(qtn.c_str(), &info);
    if (rc != 0) {
        VESK_LOG(3, "ERROR ZRGetBackupFileInfo() %d", rc);
        return rc;
    }
    info.file_name[sizeof info.file_name - 1] = '\0';
    info.platform[sizeof info.platform - 1] = '\0';
    // The ".inf" wins over the name in the backup, because that one may be the item file's own
    // name for a copied file.
    std::string target = read_info(base + ".inf");
    if (target.empty())
        target = info.file_name;
    VESK_LOG(6, "file_name=%s platform=%s attributes=0%o uid=%u gid=%u unicode=%d time=%lld",
             info.file_name, info.platform, info.attributes, info.uid, info.gid, info.unicode,
             (long long)info.backup_time);
    VESK_LOG(6, "src [%s] --> target [%s]\n", qtn.c_str(), target.c_str());

    std::string name;
    int dfd = pin_target_folder(target, &name);
    if (dfd < 0) {
        VESK_LOG(3, "ERROR ZRReStoreFile() %d: target folder of %s refused: %s(%d)", kErrRefused,
                 target.c_str(), strerror(errno), errno);
        return kErrRefused;
    }
    step(QTN_STEP_RESTORE_CREATE);
    char pinned[64];
    // Room for the text, the digits of any int and the slash; the file name is added in a
    // std::string, so its length does not matter here.
    snprintf(pinned, sizeof pinned, "/proc/self/fd/%d/", dfd);
    rc = ZRRestoreFile(qtn.c_str(), (pinned + name).c_str());
    if (rc != 0) {
        close(dfd);
        VESK_LOG(3, "ERROR ZRReStoreFile() %d", rc);
        return rc;
    }
    // O_NONBLOCK keeps the open from hanging if a FIFO stands under that name by now, and the
    // S_ISREG test then refuses it.
    int fd = openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    rc = 0;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        fchown(fd, qst.st_uid, qst.st_gid) != 0) {
        VESK_LOG(3, "ERROR chown() %d", errno);
        // Taken back, so that the item can be restored again.
        unlinkat(dfd, name.c_str(), 0);
        rc = -1;
    }
    if (fd >= 0)
        close(fd);
    close(dfd);
    return rc != 0 ? rc : remove_qtn(base, qst);
}

// Takes a whole item path without suffix, for any machine's folder. The path is taken apart, both
// variable parts are checked as plain components, and the path used is put together again from
// them, so the caller's text is not used for file access.
int delete_file(const char *item_path) {
    static const char kPrefix[] = QTN_GUESTS_DIR "/";
    static const char kMiddle[] = "/" QTN_ITEMS_DIR "/";
    // sizeof counts the NUL, hence the -1 here and below.
    if (item_path == nullptr || strncmp(item_path, kPrefix, sizeof kPrefix - 1) != 0) {
        VESK_LOG(3, "ERROR delete_file: refused path");
        return QTN_NOT_FOUND;
    }
    const std::string rest = item_path + sizeof kPrefix - 1;
    size_t slash = rest.find('/');
    std::string uuid = rest.substr(0, slash);
    // A path that ends after the uuid gives an empty tail and so an empty id, which
    // plain_component refuses. An id with a further slash in it is refused there as well.
    std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
    std::string id;
    if (tail.compare(0, sizeof kMiddle - 1, kMiddle) == 0)
        id = tail.substr(sizeof kMiddle - 1);
    if (!plain_component(uuid.c_str(), QTN_ID_MAX) || !plain_component(id.c_str(), QTN_ID_MAX)) {
        VESK_LOG(3, "ERROR delete_file: refused path %s", item_path);
        return QTN_NOT_FOUND;
    }
    std::lock_guard<std::mutex> g(qtn_info_lock);
    const std::string base = std::string(kPrefix) + uuid + kMiddle + id;
    const std::string qtn = base + ".qtn";
    VESK_LOG(6, "-->%s() %s (%s)", __func__, qtn.c_str(), item_path);
    struct stat qst;
    if (lstat(qtn.c_str(), &qst) != 0) {
        VESK_LOG(3, "ERROR stat (%s) = %d", qtn.c_str(), errno);
        return QTN_NOT_FOUND;
    }
    return remove_qtn(base, qst);
}

// One call moves 1 to 2 and the next moves 2 to 0, so after a notice a full pass between two calls
// must go by before another can be sent. State 0 stays 0.
void quarantine_reset_status(void) {
    std::lock_guard<std::mutex> g(qtn_info_lock);
    if (qtn_info.full_state == 1)
        qtn_info.full_state = 2;
    else if (qtn_info.full_state == 2)
        qtn_info.full_state = 0;
}

// Recounts the usage from the disk and replaces the running sum, which drifts as sizes are added
// and subtracted. With auto-purge on, or without a readable store folder, the old sum stays. The
// argument is handed back unchanged in each case, and the signature fits pthread_create.
void *quarantine_check_usage(void *arg) {
    if (g_auto_purge.load(std::memory_order_relaxed)) {
        VESK_LOG(7, "skip check quarantine usage since auto-purge quarantine is enabled");
        return arg;
    }
    DIR *d = opendir(QTN_GUESTS_DIR);
    if (d == nullptr) {
        VESK_LOG(3, "open ../guests dir failed\n");
        return arg;
    }
    const time_t now = time(nullptr);
    // Held for the whole count, so that no item is added or removed between the counting and the
    // assignment; quarantines wait meanwhile.
    std::lock_guard<std::mutex> g(qtn_info_lock);
    uint64_t total = 0;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        // An entry that is not a machine folder has no items folder below it, and get_usage gives
        // 0 for it.
        total = add_sat(total,
                        get_usage(std::string(QTN_GUESTS_DIR "/") + e->d_name + "/" QTN_ITEMS_DIR));
    }
    closedir(d);
    qtn_info.usage_kb = total;
    qtn_info.last_update = now;
    VESK_LOG(7, "after global usage=%" PRIu64 " kb last update=%ld\n", total, (long)now);
    return arg;
}
