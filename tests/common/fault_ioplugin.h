// I/O plug-in records for tests: MemIoPlugin over a buffer, FaultyIoPlugin
// over a buffer or a real file with faults chosen per case (failing size
// query or seek, a read error or a 0-byte read at call k, short reads,
// failing replace or set-size, a chosen owner and mode in the attribute
// blocks, no GetSizeEx or GetAttrEx), and counters of what was called.
// Each object owns its record; the record's Free only counts, so a record
// freed through a scan request stays the test's.
#ifndef VESK_TESTS_COMMON_FAULT_IOPLUGIN_H
#define VESK_TESTS_COMMON_FAULT_IOPLUGIN_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vesk_ioplugin.h"

// The operations, for the call hook and the counters.
enum class IoOp {
    GetSize,
    GetSizeEx,
    Seek,
    Read,
    Write,
    SetSize,
    Replace,
    GetAttr,
    GetAttrEx,
    Free,
    Ioctl
};

struct IoFaults {
    // Size queries: a non-zero result fails the call.
    int getsize_rc = 0;
    int getsize_ex_rc = 0;
    // The size the queries report instead of the real one (cf_GetSize
    // clamps it to 2147483647), e.g. to stand for a file of 3 GiB.
    std::optional<uint64_t> reported_size;
    // cf_Seek call number k (1-based; 0 never) fails with seek_rc; with
    // seek_fail_after every later call fails too.
    int seek_fail_at = 0;
    bool seek_fail_after = false;
    int seek_rc = -1;
    // cf_Read call number k fails with read_rc (sticky as for seeks).
    int read_fail_at = 0;
    bool read_fail_after = false;
    int read_rc = -1;
    // cf_Read call number k stores 0 bytes although data remain.
    int zero_read_at = 0;
    // Every read stores at most this many bytes (short reads).
    uint32_t max_read = UINT32_MAX;
    // Non-zero: the call fails with this result and changes nothing.
    int write_rc = 0;
    int setsize_rc = 0;
    int replace_rc = 0;
    int getattr_rc = 0;
    int getattr_ex_rc = 0;
};

// What the attribute blocks report; unset fields come from the backing
// (fstat of the file; for a buffer: a regular file 0644 of the caller's
// user and group, device and inode 0, times 0).
struct IoAttrs {
    std::optional<uint64_t> dev, ino;
    std::optional<uint32_t> mode, uid, gid, nlink;
    std::optional<uint64_t> mtime_ns, atime_ns, ctime_ns;
};

struct IoCounters {
    int calls[static_cast<int>(IoOp::Ioctl) + 1] = {};
    uint64_t bytes_read = 0;
    uint64_t bytes_written = 0;
    int of(IoOp op) const { return calls[static_cast<int>(op)]; }
};

class TestIoPlugin {
  public:
    TestIoPlugin(const TestIoPlugin &) = delete;
    TestIoPlugin &operator=(const TestIoPlugin &) = delete;
    virtual ~TestIoPlugin();

    vesk_ioplugin *Record() { return &m_rec; }
    operator vesk_ioplugin *() { return &m_rec; }

    // The content now (for a file: read back from the descriptor).
    std::string Data();
    // True once cf_Replace without a resource removed the file.
    bool Removed();
    IoCounters Counters();
    void ResetCounters();

    // Called before each operation with its number of calls so far
    // (1-based), outside the plug-in's lock; e.g. to stop a child process
    // at a chosen step.
    std::function<void(IoOp, int)> hook;

  protected:
    TestIoPlugin(std::string data, bool with_getsize_ex, bool with_getattr_ex);
    TestIoPlugin(const std::string &path, bool writable, bool with_getsize_ex,
                 bool with_getattr_ex);
    IoFaults m_faults;
    IoAttrs m_attrs;

  private:
    friend struct TestIoPluginOps;
    void InitRecord(bool with_getsize_ex, bool with_getattr_ex);
    int Count(IoOp op); // increments under the lock, returns the count
    bool FailNow(int count, int at, bool after) const;
    int RealSize(uint64_t *size);
    int StatBlockFields(uint64_t v[15]);

    vesk_ioplugin m_rec{};
    std::mutex m_mu;
    IoCounters m_counters;
    // Backing: a buffer, or a descriptor with its path.
    std::string m_data;
    int m_fd = -1;
    std::string m_path;
    uint64_t m_pos = 0;
    bool m_removed = false;

    // The operations, reached from the record's function pointers.
    int OpGetSize(uint32_t *size);
    int OpGetSizeEx(uint64_t *size);
    int OpSeek(int64_t offset, uint32_t *position, int whence);
    int OpRead(void *buffer, uint32_t count, uint32_t *done);
    int OpWrite(const void *buffer, uint32_t count, uint32_t *done);
    int OpSetSize(uint32_t length);
    int OpReplace(void *resource);
    int OpGetAttr(int kind, FILETIMEDATA *block);
    int OpGetAttrEx(uint32_t mask, void *buffer, uint32_t *length);
    void OpFree();
    int OpIoctl(uint32_t request, void *argument);
};

// A buffer as a file, without faults: every operation, GetSizeEx and the
// attribute blocks included.
class MemIoPlugin : public TestIoPlugin {
  public:
    explicit MemIoPlugin(std::string data = std::string())
        : TestIoPlugin(std::move(data), true, true) {}
};

// Which optional operations the record carries.
struct FaultyIoOptions {
    bool with_getsize_ex = true;
    bool with_getattr_ex = true;
};

// A buffer or a file with the faults of `faults` and the attributes of
// `attrs`, both set before use.
class FaultyIoPlugin : public TestIoPlugin {
  public:
    using Options = FaultyIoOptions;
    explicit FaultyIoPlugin(std::string data = std::string())
        : FaultyIoPlugin(std::move(data), Options{}) {}
    FaultyIoPlugin(std::string data, Options o)
        : TestIoPlugin(std::move(data), o.with_getsize_ex, o.with_getattr_ex) {}
    // Over a file opened by path (read-write when writable, else read-only,
    // as the real plug-in opens it); aborts when it cannot be opened.
    static std::unique_ptr<FaultyIoPlugin> OverFile(const std::string &path, bool writable = true,
                                                    Options o = Options{});

    IoFaults &faults = m_faults;
    IoAttrs &attrs = m_attrs;

  private:
    FaultyIoPlugin(const std::string &path, bool writable, Options o)
        : TestIoPlugin(path, writable, o.with_getsize_ex, o.with_getattr_ex) {}
};

#endif
