// The test plug-ins: one implementation over a buffer or a descriptor, the
// faults checked at the start of each operation so that a failing call
// changes nothing.
#include "fault_ioplugin.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "zr_engine.h"

namespace {

// The 32-bit size query can't express more than this: a reported size of 3 GiB comes back from
// OpGetSize as 2147483647, while OpGetSizeEx returns it whole.
constexpr uint32_t kClamp = 2147483647u;
constexpr int64_t kMaxPosition = 2147483647; // positions are signed 32-bit
constexpr int kErrArg = -99;
constexpr int kErrNoSupport = -91;
constexpr int kErrBlock = -54;
constexpr int kErrReplace = -72;
constexpr int kErrRead = -96;

// The layouts the real plug-in writes (host order).
namespace stat_block {
// Byte offsets inside the block. data_size takes four bytes at 8 and dev starts at 16, so bytes 12
// to 15 belong to no field; they are not written and keep whatever the caller's buffer held.
constexpr size_t id = 0, data_size = 8, dev = 16, ino = 24, mode = 32, nlink = 36, uid = 40,
                 gid = 44, rdev = 48, size = 56, blksize = 64, blocks = 72, ctime = 80, mtime = 88,
                 atime = 96;
static_assert(atime + 8 == VESK_IOPLUGIN_ATTREX_STAT_LEN, "block 0x1000 is 104 bytes");
} // namespace stat_block
namespace basic_block {
// Same idea as the stat block, but here bytes 12 to 15 are an explicit zero field, and the
// untouched gap is bytes 20 to 23, between mode and ctime.
constexpr size_t id = 0, data_size = 8, zero = 12, mode = 16, ctime = 24, mtime = 32, atime = 40,
                 size = 48, uid = 64, gid = 68;
static_assert(gid + 4 == VESK_IOPLUGIN_ATTREX_BASIC_LEN, "block 1 is 72 bytes");
} // namespace basic_block

// T is spelled out at each call because it sets how many bytes are stored; letting it be deduced
// could overwrite the neighbouring field. memcpy is used since the caller's buffer need not be
// aligned for T.
template <typename T> void put(unsigned char *block, size_t offset, T value) {
    memcpy(block + offset, &value, sizeof value);
}

// The fields of a stat block, gathered once.
struct StatFields {
    // The initial values are what a buffer-backed plug-in reports; StatBlockFields replaces them
    // from fstat when there is a descriptor.
    uint64_t dev = 0, ino = 0, rdev = 0, size = 0, blksize = 4096, blocks = 0;
    uint32_t mode = S_IFREG | 0644, nlink = 1, uid = 0, gid = 0;
    uint64_t ctime_ns = 0, mtime_ns = 0, atime_ns = 0;
};

// Valid because InitRecord stores a TestIoPlugin pointer, not one to a derived class, as the
// context. Both places must keep using the same type.
TestIoPlugin *self(void *context) {
    return static_cast<TestIoPlugin *>(context);
}

} // namespace

// Plain static functions, so that their addresses fit the record's function pointers; each
// forwards to the member operation of the object found in the context. TestIoPlugin declares this
// struct a friend, which is what gives it access to the private Op methods.
struct TestIoPluginOps {
    static int GetSize(void *c, uint32_t *s) { return self(c)->OpGetSize(s); }
    static int GetSizeEx(void *c, uint64_t *s) { return self(c)->OpGetSizeEx(s); }
    static int Seek(void *c, int64_t o, uint32_t *p, int w) { return self(c)->OpSeek(o, p, w); }
    static int Read(void *c, void *b, uint32_t n, uint32_t *d) { return self(c)->OpRead(b, n, d); }
    static int Write(void *c, const void *b, uint32_t n, uint32_t *d) {
        return self(c)->OpWrite(b, n, d);
    }
    static int SetSize(void *c, uint32_t l) { return self(c)->OpSetSize(l); }
    static int Replace(void *c, void *r) { return self(c)->OpReplace(r); }
    static int GetAttr(void *c, int k, FILETIMEDATA *b) { return self(c)->OpGetAttr(k, b); }
    static int GetAttrEx(void *c, uint32_t m, void *b, uint32_t *l) {
        return self(c)->OpGetAttrEx(m, b, l);
    }
    // Unlike the other entries this one receives the record itself, so the context has to be taken
    // from it. A null record or context is ignored.
    static void Free(vesk_ioplugin *r) {
        if (r && r->context)
            self(r->context)->OpFree();
    }
    static int Ioctl(void *c, uint32_t q, void *a) { return self(c)->OpIoctl(q, a); }
};

TestIoPlugin::TestIoPlugin(std::string data, bool with_getsize_ex, bool with_getattr_ex)
    : m_data(std::move(data)) {
    InitRecord(with_getsize_ex, with_getattr_ex);
}

TestIoPlugin::TestIoPlugin(const std::string &path, bool writable, bool with_getsize_ex,
                           bool with_getattr_ex)
    : m_path(path) {
    // O_CLOEXEC keeps the descriptor from leaking into a program that a test starts while the
    // plug-in is open.
    m_fd = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (m_fd < 0) {
        fprintf(stderr, "FaultyIoPlugin: cannot open %s: %s\n", path.c_str(), strerror(errno));
        abort();
    }
    InitRecord(with_getsize_ex, with_getattr_ex);
}

// OpReplace sets m_fd to -1 after closing a removed file, so the descriptor is not closed twice.
TestIoPlugin::~TestIoPlugin() {
    if (m_fd >= 0)
        close(m_fd);
}

std::unique_ptr<FaultyIoPlugin> FaultyIoPlugin::OverFile(const std::string &path, bool writable,
                                                         Options o) {
    // The path constructor is private, which std::make_unique could not reach.
    return std::unique_ptr<FaultyIoPlugin>(new FaultyIoPlugin(path, writable, o));
}

void TestIoPlugin::InitRecord(bool with_getsize_ex, bool with_getattr_ex) {
    m_rec.size = VESK_IOPLUGIN_SIZE;
    // The record points back at this object, so the object must stay at its address while the
    // record is in use; copying is deleted for the class.
    m_rec.context = this;
    m_rec.cf_GetSize = TestIoPluginOps::GetSize;
    m_rec.cf_Seek = TestIoPluginOps::Seek;
    m_rec.cf_Read = TestIoPluginOps::Read;
    m_rec.cf_Write = TestIoPluginOps::Write;
    m_rec.cf_SetSize = TestIoPluginOps::SetSize;
    m_rec.cf_Replace = TestIoPluginOps::Replace;
    m_rec.cf_GetAttr = TestIoPluginOps::GetAttr;
    // A null entry is how a record says it lacks the operation. The other optional one is
    // GetSizeEx below; the size field stays the same in both cases.
    m_rec.GetAttrEx = with_getattr_ex ? TestIoPluginOps::GetAttrEx : nullptr;
    m_rec.Free = TestIoPluginOps::Free;
    m_rec.Ioctl = TestIoPluginOps::Ioctl;
    m_rec.GetSizeEx = with_getsize_ex ? TestIoPluginOps::GetSizeEx : nullptr;
}

// Reads by absolute offset, so the plug-in's position and counters are not disturbed. After a
// removal m_fd is -1 and m_data is empty, so the result is an empty string for either backing.
std::string TestIoPlugin::Data() {
    std::lock_guard<std::mutex> g(m_mu);
    if (m_fd < 0)
        return m_data;
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
        ssize_t n = pread(m_fd, buf, sizeof buf, at);
        // A read error ends the loop just as the end of the file does, and what was gathered so
        // far is returned.
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

bool TestIoPlugin::Removed() {
    std::lock_guard<std::mutex> g(m_mu);
    return m_removed;
}

IoCounters TestIoPlugin::Counters() {
    std::lock_guard<std::mutex> g(m_mu);
    return m_counters;
}

void TestIoPlugin::ResetCounters() {
    std::lock_guard<std::mutex> g(m_mu);
    // Call numbers start again at 1, so fault settings such as read_fail_at then count from the
    // reset.
    m_counters = IoCounters{};
}

// Each operation calls this before it takes the lock itself, since m_mu is not recursive. The
// number is taken while locked, so two threads in the same operation get different values.
int TestIoPlugin::Count(IoOp op) {
    int k;
    {
        std::lock_guard<std::mutex> g(m_mu);
        k = ++m_counters.calls[static_cast<int>(op)];
    }
    // With the mutex released here, a hook may call Counters or Data without deadlock. It runs
    // before the operation looks at the faults, so a fault set in the hook already applies to this
    // call.
    if (hook)
        hook(op, k);
    return k;
}

bool TestIoPlugin::FailNow(int count, int at, bool after) const {
    // With at = 2, call 2 fails, and calls 3, 4 and so on fail as well if after is set. An at of 0
    // turns the fault off.
    return at > 0 && (count == at || (after && count > at));
}

// Under the lock.
int TestIoPlugin::RealSize(uint64_t *size) {
    // Has to come before the look at the backing: a removed file has no descriptor and an empty
    // buffer, which would otherwise pass for a valid file of length 0.
    if (m_removed)
        return -1;
    if (m_fd < 0) {
        *size = m_data.size();
        return 0;
    }
    struct stat st;
    if (fstat(m_fd, &st) != 0)
        return -1;
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

int TestIoPlugin::OpGetSize(uint32_t *size) {
    Count(IoOp::GetSize);
    std::lock_guard<std::mutex> g(m_mu);
    // The chosen fault wins over the argument checks, so its code is returned even for a null
    // pointer. The call has been counted by then.
    if (m_faults.getsize_rc)
        return m_faults.getsize_rc;
    uint64_t s;
    if (!size || RealSize(&s) != 0)
        return -1;
    // The real size was still queried first, so a reported size doesn't hide that the file was
    // removed.
    s = m_faults.reported_size.value_or(s);
    *size = s > kClamp ? kClamp : static_cast<uint32_t>(s);
    return 0;
}

int TestIoPlugin::OpGetSizeEx(uint64_t *size) {
    Count(IoOp::GetSizeEx);
    std::lock_guard<std::mutex> g(m_mu);
    if (m_faults.getsize_ex_rc)
        return m_faults.getsize_ex_rc;
    uint64_t s;
    if (!size || RealSize(&s) != 0)
        return -1;
    *size = m_faults.reported_size.value_or(s);
    return 0;
}

// Any refusal leaves both m_pos and the caller's position as they were.
int TestIoPlugin::OpSeek(int64_t offset, uint32_t *position, int whence) {
    int k = Count(IoOp::Seek);
    std::lock_guard<std::mutex> g(m_mu);
    if (FailNow(k, m_faults.seek_fail_at, m_faults.seek_fail_after))
        return m_faults.seek_rc;
    // Needed even for SEEK_SET, because it makes seeks on a removed file fail. SEEK_END works from
    // this real size, not from reported_size.
    uint64_t size;
    if (!position || RealSize(&size) != 0)
        return -1;
    // An unknown whence yields -1, which the next check refuses together with out-of-range
    // targets.
    int64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<int64_t>(m_pos)
                   : whence == SEEK_END ? static_cast<int64_t>(size)
                                        : -1;
    // With 10 bytes, -3 from the end gives position 7 and -11 is refused. Targets beyond the end
    // are accepted up to kMaxPosition.
    if (base < 0 || base + offset < 0 || base + offset > kMaxPosition)
        return -1;
    m_pos = static_cast<uint64_t>(base + offset);
    *position = static_cast<uint32_t>(m_pos);
    return 0;
}

int TestIoPlugin::OpRead(void *buffer, uint32_t count, uint32_t *done) {
    int k = Count(IoOp::Read);
    std::lock_guard<std::mutex> g(m_mu);
    if (FailNow(k, m_faults.read_fail_at, m_faults.read_fail_after))
        return m_faults.read_rc;
    uint64_t size;
    // A null buffer is allowed when no bytes are asked for.
    if (!done || (!buffer && count) || RealSize(&size) != 0)
        return -1;
    // Calls are numbered from 1, so the default 0 never matches. The position does not move, and a
    // further read would continue with the data that remain.
    if (k == m_faults.zero_read_at) {
        *done = 0;
        return 0;
    }
    // Guards the unsigned subtraction: a seek or a set-size can leave the position past the end,
    // where nothing is left to read.
    uint64_t left = m_pos < size ? size - m_pos : 0;
    // The smallest limit wins: a request for 16384 with max_read 1000 and 40000 bytes left
    // transfers 1000.
    size_t n = static_cast<size_t>(std::min<uint64_t>({count, m_faults.max_read, left}));
    if (m_fd < 0) {
        memcpy(buffer, m_data.data() + m_pos, n);
    } else if (n) {
        ssize_t got = pread(m_fd, buffer, n, static_cast<off_t>(m_pos));
        if (got < 0)
            return -1;
        // pread may deliver less than asked, so position, counter and result all follow what
        // actually arrived.
        n = static_cast<size_t>(got);
    }
    m_pos += n;
    m_counters.bytes_read += n;
    *done = static_cast<uint32_t>(n);
    return 0;
}

int TestIoPlugin::OpWrite(const void *buffer, uint32_t count, uint32_t *done) {
    Count(IoOp::Write);
    std::lock_guard<std::mutex> g(m_mu);
    if (m_faults.write_rc)
        return m_faults.write_rc;
    // Tests m_removed directly since, unlike a read, a write does not depend on the current size.
    if (!done || (!buffer && count) || m_removed)
        return -1;
    size_t n = count;
    if (m_fd < 0) {
        // Grows the buffer but never shrinks it. A write past the end fills the gap with zero
        // bytes, as a file would: 2 bytes at position 5 of a 3-byte buffer make it 7 long, with
        // bytes 3 and 4 zero.
        if (m_data.size() < m_pos + n)
            m_data.resize(m_pos + n);
        memcpy(&m_data[m_pos], buffer, n);
    } else {
        ssize_t put_n = pwrite(m_fd, buffer, n, static_cast<off_t>(m_pos));
        if (put_n < 0)
            return -1;
        n = static_cast<size_t>(put_n);
    }
    m_pos += n;
    m_counters.bytes_written += n;
    *done = static_cast<uint32_t>(n);
    return 0;
}

// The position is not touched. After a cut below it, the next read finds nothing left and stores 0
// bytes. Growing adds zero bytes in either backing.
int TestIoPlugin::OpSetSize(uint32_t length) {
    Count(IoOp::SetSize);
    std::lock_guard<std::mutex> g(m_mu);
    if (m_faults.setsize_rc)
        return m_faults.setsize_rc;
    if (m_removed)
        return -1;
    if (m_fd < 0) {
        m_data.resize(length);
        return 0;
    }
    return ftruncate(m_fd, static_cast<off_t>(length)) == 0 ? 0 : -1;
}

// Does one of two jobs: without a resource it removes the file, with one it replaces the whole
// content by the resource's bytes and rewinds.
int TestIoPlugin::OpReplace(void *resource) {
    Count(IoOp::Replace);
    std::lock_guard<std::mutex> g(m_mu);
    if (m_faults.replace_rc)
        return m_faults.replace_rc;
    // The same answer as for a name that no longer exists, so a second removal returns -2.
    if (m_removed)
        return -2;
    if (!resource) {
        if (m_fd >= 0) {
            // Only while the name is still the opened file, as the real one.
            struct stat a, b;
            if (stat(m_path.c_str(), &a) != 0)
                return errno == ENOENT ? -2 : -1;
            // Device and inode together identify a file. If the path was renamed away and created
            // anew, they differ, and the call returns before the unlink.
            if (fstat(m_fd, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino)
                return -1;
            if (unlink(m_path.c_str()) != 0)
                return errno == ENOENT ? -2 : -1;
            // From here the object counts as buffer-backed; m_removed makes the later size, read,
            // write and seek calls fail.
            close(m_fd);
            m_fd = -1;
        }
        m_data.clear();
        m_removed = true;
        return 0;
    }
    // The record's interface passes a void pointer, so a non-null resource has to be a ZRRESOURCE.
    auto *res = static_cast<ZRRESOURCE *>(resource);
    if (ZRLseekResource(res, 0, SEEK_SET) < 0)
        return kErrReplace;
    // Collected completely before the backing is touched, so a failed seek or read of the resource
    // leaves the old content in place.
    std::string content;
    std::vector<char> buf(1024);
    for (;;) {
        // The engine reports the count in 16 bits, so the chunk size has to stay below 65536.
        uint16_t n = 0;
        if (ZRReadResource(res, buf.data(), static_cast<uint32_t>(buf.size()), &n) < 0)
            return kErrRead;
        if (n == 0)
            break;
        content.append(buf.data(), n);
    }
    if (m_fd < 0) {
        // Cutting the file to 0 first keeps a shorter replacement from leaving the old tail
        // behind. A short write counts as a failure.
        m_data = std::move(content);
    } else if (ftruncate(m_fd, 0) != 0 || pwrite(m_fd, content.data(), content.size(), 0) !=
                                              static_cast<ssize_t>(content.size())) {
        return -97;
    }
    // The old position could lie past the end of the new content.
    m_pos = 0;
    return 0;
}

// Under the lock.
int TestIoPlugin::StatBlockFields(uint64_t v[15]) {
    // Builds the values in layers, each overriding the one before: defaults, then fstat for a
    // descriptor, then the test's faults and attributes. The order of v is relied on by the
    // indices in OpGetAttr and the enum in OpGetAttrEx.
    StatFields f;
    f.uid = getuid();
    f.gid = getgid();
    uint64_t size;
    if (RealSize(&size) != 0)
        return -1;
    f.size = size;
    // Rounds up to 512-byte units: 3 bytes give 1, 5000 give 10, and 0 gives 0.
    f.blocks = (size + 511) / 512;
    if (m_fd >= 0) {
        struct stat st;
        if (fstat(m_fd, &st) != 0)
            return -1;
        f.dev = st.st_dev;
        f.ino = st.st_ino;
        f.mode = st.st_mode;
        f.nlink = static_cast<uint32_t>(st.st_nlink);
        f.uid = st.st_uid;
        f.gid = st.st_gid;
        f.rdev = st.st_rdev;
        f.blksize = static_cast<uint64_t>(st.st_blksize);
        f.blocks = static_cast<uint64_t>(st.st_blocks);
        // Whole seconds are scaled to nanoseconds; the file's sub-second part is not carried over.
        f.ctime_ns = static_cast<uint64_t>(st.st_ctime) * 1000000000u;
        f.mtime_ns = static_cast<uint64_t>(st.st_mtime) * 1000000000u;
        f.atime_ns = static_cast<uint64_t>(st.st_atime) * 1000000000u;
    }
    // Applied after the block count was settled, so a faked size leaves blocks at the real value.
    f.size = m_faults.reported_size.value_or(f.size);
    const IoAttrs &a = m_attrs;
    f.dev = a.dev.value_or(f.dev);
    f.ino = a.ino.value_or(f.ino);
    f.mode = a.mode.value_or(f.mode);
    f.nlink = a.nlink.value_or(f.nlink);
    f.uid = a.uid.value_or(f.uid);
    f.gid = a.gid.value_or(f.gid);
    f.ctime_ns = a.ctime_ns.value_or(f.ctime_ns);
    f.mtime_ns = a.mtime_ns.value_or(f.mtime_ns);
    f.atime_ns = a.atime_ns.value_or(f.atime_ns);
    const uint64_t out[15] = {f.dev,      f.ino,      f.mode,     f.nlink,   f.uid,
                              f.gid,      f.rdev,     f.size,     f.blksize, f.blocks,
                              f.ctime_ns, f.mtime_ns, f.atime_ns, 0,         0};
    memcpy(v, out, sizeof out);
    return 0;
}

int TestIoPlugin::OpGetAttr(int kind, FILETIMEDATA *block) {
    Count(IoOp::GetAttr);
    std::lock_guard<std::mutex> g(m_mu);
    if (m_faults.getattr_rc)
        return m_faults.getattr_rc;
    if (!block)
        return kErrArg;
    if (kind != VESK_IOPLUGIN_ATTR_FILETIME)
        return kErrNoSupport;
    uint64_t v[15];
    if (StatBlockFields(v) != 0)
        return -1;
    // The caller must set size beforehand; a smaller value means the structure could not hold the
    // fields written below.
    if (block->size < sizeof(FILETIMEDATA))
        return kErrArg;
    block->valid_mask = 7;
    // Back to whole seconds, rounding down: a chosen ctime_ns of 1999999999 becomes 1. The
    // creation time is filled from the ctime value.
    block->create_time = static_cast<int64_t>(v[10] / 1000000000u);
    block->last_write_time = static_cast<int64_t>(v[11] / 1000000000u);
    block->last_access_time = static_cast<int64_t>(v[12] / 1000000000u);
    return 0;
}

// Packs the requested blocks one after the other, the stat block first. On entry length is the
// room in the buffer, on success the bytes used: both blocks take 104 + 72 = 176. A failing call
// leaves length alone.
int TestIoPlugin::OpGetAttrEx(uint32_t mask, void *buffer, uint32_t *length) {
    Count(IoOp::GetAttrEx);
    std::lock_guard<std::mutex> g(m_mu);
    if (m_faults.getattr_ex_rc)
        return m_faults.getattr_ex_rc;
    if (!buffer || !length)
        return kErrArg;
    auto *out = static_cast<unsigned char *>(buffer);
    const uint32_t total = *length;
    uint32_t used = 0;
    uint64_t v[15];
    // Names the slots of v and must keep the order in which StatBlockFields fills them.
    enum { dev, ino, mode, nlink, uid, gid, rdev, size, blksize, blocks, ct, mt, at };
    if (mask & VESK_IOPLUGIN_ATTREX_STAT) {
        if (total - used < VESK_IOPLUGIN_ATTREX_STAT_LEN || StatBlockFields(v) != 0)
            return -1;
        unsigned char *b = out + used;
        put<uint64_t>(b, stat_block::id, VESK_IOPLUGIN_ATTREX_STAT);
        // The length stored excludes the 16 bytes ahead of the first value: 104 - 16 = 88.
        put<uint32_t>(b, stat_block::data_size, VESK_IOPLUGIN_ATTREX_STAT_LEN - 16);
        put<uint64_t>(b, stat_block::dev, v[dev]);
        put<uint64_t>(b, stat_block::ino, v[ino]);
        put<uint32_t>(b, stat_block::mode, static_cast<uint32_t>(v[mode]));
        put<uint32_t>(b, stat_block::nlink, static_cast<uint32_t>(v[nlink]));
        put<uint32_t>(b, stat_block::uid, static_cast<uint32_t>(v[uid]));
        put<uint32_t>(b, stat_block::gid, static_cast<uint32_t>(v[gid]));
        put<uint64_t>(b, stat_block::rdev, v[rdev]);
        put<uint64_t>(b, stat_block::size, v[size]);
        put<uint64_t>(b, stat_block::blksize, v[blksize]);
        put<uint64_t>(b, stat_block::blocks, v[blocks]);
        put<uint64_t>(b, stat_block::ctime, v[ct]);
        put<uint64_t>(b, stat_block::mtime, v[mt]);
        put<uint64_t>(b, stat_block::atime, v[at]);
        used += VESK_IOPLUGIN_ATTREX_STAT_LEN;
    }
    if (mask & VESK_IOPLUGIN_ATTREX_BASIC) {
        // The subtraction can't wrap, as used grows only after the room was checked. With 150
        // bytes and both blocks asked for, 46 remain, fewer than 72, so the call fails. v is
        // filled again because the stat branch may not have run.
        if (total - used < VESK_IOPLUGIN_ATTREX_BASIC_LEN || StatBlockFields(v) != 0)
            return -1;
        unsigned char *b = out + used;
        put<uint64_t>(b, basic_block::id, VESK_IOPLUGIN_ATTREX_BASIC);
        put<uint32_t>(b, basic_block::data_size, VESK_IOPLUGIN_ATTREX_BASIC_LEN - 16);
        put<uint32_t>(b, basic_block::zero, 0);
        put<uint32_t>(b, basic_block::mode, static_cast<uint32_t>(v[mode]));
        put<uint64_t>(b, basic_block::ctime, v[ct]);
        put<uint64_t>(b, basic_block::mtime, v[mt]);
        put<uint64_t>(b, basic_block::atime, v[at]);
        put<uint64_t>(b, basic_block::size, v[size]);
        put<uint32_t>(b, basic_block::uid, static_cast<uint32_t>(v[uid]));
        put<uint32_t>(b, basic_block::gid, static_cast<uint32_t>(v[gid]));
        used += VESK_IOPLUGIN_ATTREX_BASIC_LEN;
    }
    // Checked last, so a buffer that is too small reports -1 before this code is reached. The
    // blocks requested alongside have already been written to the buffer.
    if (mask & VESK_IOPLUGIN_ATTREX_UNSUPPORTED)
        return kErrBlock;
    *length = used;
    return 0;
}

void TestIoPlugin::OpFree() {
    Count(IoOp::Free);
}

// No request is supported, but the call still counts and reaches the hook.
int TestIoPlugin::OpIoctl(uint32_t, void *) {
    Count(IoOp::Ioctl);
    return -1;
}
