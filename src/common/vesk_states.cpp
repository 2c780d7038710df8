/*
 * Maps a fixed-size file shared between a monitor and a worker process, and keeps restart reasons,
 * restart counts and scan-cache statistics in it. SetProcessType has to come before InitStates,
 * because the type decides who may grow the file, who clears it and who hooks the caches up to it.
 * InitStates opens and maps through InitSharedMem; the restart and print methods then work on
 * m_block and give up early while it is null. Every teardown path ends in Unmap, which puts the
 * object back to its unmapped state and may be called repeatedly.
 */
#include "vesk_states.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vesk_log.h"
#include "vesk_prefix.h"

extern "C" {
// Indexed by reason number, so the order must follow VESK_RESTART_REASON; SetRestartReason looks
// names up here without a further check.
const char *const vesk_restart_reason_string[VESK_RESTART_REASONS] = {
    "None", "OOM", "IPC hang", "Change Thread Pool", "FD leaks"};
}

namespace {

// Indexed by cache kind, in the order of the stats array in the block. The assertion catches a
// missing name but not a swapped one.
constexpr const char *kCacheNames[] = {"AM", "AM-S", "AM-RT", "IM"};
static_assert(sizeof kCacheNames / sizeof kCacheNames[0] == SCANCACHE_KINDS,
              "one name per cache kind");

// Asked for at each InitSharedMem. It does not use m_workingFolder, so SetWorkingFolder does not
// move the state file.
std::string state_file_path() {
    return VESKPrefix::GetInstance()->GetUnixSHMPath();
}
std::string work_dir() {
    return VESKPrefix::GetInstance()->GetWorkDir();
}

} // namespace

// Records the caller's line, function and file. It calls Logger unqualified, so it works only
// inside member functions.
#define STATES_LOG(level, fmt, ...)                                                                \
    Logger((level), __LINE__, __func__, __FILE_NAME__, fmt, ##__VA_ARGS__)

// The instance is built on the first call and destroyed at process exit, where the destructor
// detaches the caches and unmaps the block.
VESKStates *VESKStates::GetInstance() {
    static VESKStates instance;
    return &instance;
}

VESKStates::VESKStates() : m_workingFolder(work_dir()) {}

VESKStates::~VESKStates() {
    Unmap();
}

void VESKStates::SetProcessType(int type) {
    m_processType = type;
}

void VESKStates::SetWorkingFolder(const char *folder) {
    if (folder)
        m_workingFolder = folder;
}

// Takes the statistics areas away from the caches before the memory goes,
// so a cache never counts into an unmapped page.
void VESKStates::Unmap() {
    // Set only by a worker's InitStates, so other process types leave the cache statistics
    // settings alone here.
    if (m_statsAttached) {
        for (int kind = 0; kind < SCANCACHE_KINDS; ++kind)
            scancache_cfgstats(static_cast<scancache_type_t>(kind), nullptr);
        m_statsAttached = false;
    }
    if (m_block) {
        munmap(m_block, VESK_STATES_SIZE);
        m_block = nullptr;
    }
    // Descriptor 0 is valid, hence -1 as the mark for none.
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

// Starts from the unmapped state, so a second call replaces the mapping instead of leaking it. On
// failure m_block stays null, which is what the other methods test.
bool VESKStates::InitSharedMem() {
    Unmap();
    std::string path = state_file_path();
    // Root maps this file: never through a link, never anything but a file,
    // and nobody else may write the counters.
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (m_fd < 0) {
        // Saved at once, since later calls may overwrite errno.
        int err = errno;
        STATES_LOG(3, "Open %s failed: %s(%d)", path.c_str(), strerror(err), err);
        DeinitSharedMem();
        return false;
    }
    struct stat st;
    // Checks the descriptor already open, not the path, so the file tested is the one that gets
    // mapped.
    if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        STATES_LOG(3, "Open %s failed: %s(%d)", path.c_str(), "not a regular file", EINVAL);
        DeinitSharedMem();
        return false;
    }
    if (st.st_size < VESK_STATES_SIZE) {
        // Only the monitor may grow the file. A worker that comes first creates an empty file,
        // finds 0 < 164 and fails, so the monitor has to initialise before it. Growing fills the
        // new bytes with zeros and keeps the old ones.
        if (m_processType == PROCESS_TYPE_MONITOR) {
            if (ftruncate(m_fd, VESK_STATES_SIZE) != 0) {
                int err = errno;
                STATES_LOG(3, "Resize %s failed: %s(%d)", path.c_str(), strerror(err), err);
                DeinitSharedMem();
                return false;
            }
        } else {
            // Mapping past the end would kill the process at the first count.
            STATES_LOG(3, "mmap %s failed: fd=%d, %s(%d)", path.c_str(), m_fd,
                       "file shorter than the state block", EINVAL);
            DeinitSharedMem();
            return false;
        }
    }
    // MAP_SHARED makes each store visible to the other process; a private mapping would keep the
    // counts local.
    void *addr = mmap(nullptr, VESK_STATES_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
    if (addr == MAP_FAILED) {
        int err = errno;
        STATES_LOG(3, "mmap %s failed: fd=%d, %s(%d)", path.c_str(), m_fd, strerror(err), err);
        DeinitSharedMem();
        return false;
    }
    m_block = static_cast<vesk_states_block *>(addr);
    STATES_LOG(2, "Init shared memory successfully");
    return true;
}

void VESKStates::DeinitSharedMem() {
    Unmap();
    STATES_LOG(2, "Deinit shared memory successfully");
}

bool VESKStates::InitStates() {
    if (!InitSharedMem()) {
        STATES_LOG(3, "Init VESK states failed");
        return false;
    }
    // The monitor wipes statistics, reason and counts at its start, so nothing carries over from
    // an earlier run. A worker must not clear them, as it would lose the reason for its own
    // restart; it only points each cache at its area. A plain process does neither.
    if (m_processType == PROCESS_TYPE_MONITOR) {
        memset(m_block, 0, VESK_STATES_SIZE);
    } else if (m_processType == PROCESS_TYPE_WORKER) {
        for (int kind = 0; kind < SCANCACHE_KINDS; ++kind)
            scancache_cfgstats(static_cast<scancache_type_t>(kind), &m_block->stats[kind]);
        m_statsAttached = true;
    }
    STATES_LOG(3, "Init VESK states successfully");
    return true;
}

void VESKStates::DeinitStates() {
    DeinitSharedMem();
    STATES_LOG(2, "Deinit VESK states successfully");
}

bool VESKStates::SetRestartReason(int reason) {
    if (!m_block) {
        STATES_LOG(3, "Invalid shared memory address");
        return false;
    }
    // Reasons 1 to 4 are counted at index reason - 1: an IPC hang, reason 2, raises
    // restart_count[1]. Zero or an out-of-range number clears the current reason, leaves the
    // counts alone and still returns true.
    if (reason > VESK_RESTART_REASON_NONE && reason < VESK_RESTART_REASONS) {
        m_block->restart_reason = static_cast<uint32_t>(reason);
        uint32_t count = ++m_block->restart_count[reason - 1];
        STATES_LOG(2, "Update restart count for %s, count=%d", vesk_restart_reason_string[reason],
                   static_cast<int>(count));
    } else {
        m_block->restart_reason = VESK_RESTART_REASON_NONE;
    }
    return true;
}

int VESKStates::GetAndClearRestartReason() {
    if (!m_block) {
        STATES_LOG(3, "Invalid shared memory address");
        return VESK_RESTART_REASON_NONE;
    }
    // The reason is handed out once: a second call returns none until SetRestartReason stores
    // another. The counts are untouched.
    int reason = static_cast<int>(m_block->restart_reason);
    m_block->restart_reason = VESK_RESTART_REASON_NONE;
    return reason;
}

bool VESKStates::GetRestartReasonCount(vesk_restart_reason_count_t &count) {
    if (!m_block) {
        STATES_LOG(3, "Invalid shared memory address");
        return false;
    }
    // Index 0 belongs to reason 1, because none has no counter.
    count.oom = m_block->restart_count[0];
    count.ipc_hang = m_block->restart_count[1];
    count.change_thread_pool = m_block->restart_count[2];
    count.fd_leaks = m_block->restart_count[3];
    return true;
}

void VESKStates::PrintStates() {
    if (!m_block) {
        STATES_LOG(3, "Can not access shared memory");
        return;
    }
    for (int kind = 0; kind < SCANCACHE_KINDS; ++kind) {
        const scancache_stats &s = m_block->stats[kind];
        STATES_LOG(7, "%s:\t max=%d \tsize=%d \tadd=%d \texpire=%d \tevict=%d \tcollision=%d",
                   kCacheNames[kind], static_cast<int>(s.max), static_cast<int>(s.size),
                   static_cast<int>(s.add), static_cast<int>(s.expire), static_cast<int>(s.evict),
                   static_cast<int>(s.collision));
        STATES_LOG(7, "  \t query=%d \thit=%d \tmiss=%d", static_cast<int>(s.query),
                   static_cast<int>(s.hit), static_cast<int>(s.miss));
    }
    // Shows the pending reason without clearing it.
    STATES_LOG(7, "Restart reason (%d) count:", static_cast<int>(m_block->restart_reason));
    STATES_LOG(7, "\tOut of memory: %d", static_cast<int>(m_block->restart_count[0]));
    STATES_LOG(7, "\tIPC command hang: %d", static_cast<int>(m_block->restart_count[1]));
    STATES_LOG(7, "\tChange thread pool mode: %d", static_cast<int>(m_block->restart_count[2]));
}

void VESKStates::Logger(int level, int line, const char *function, const char *file,
                        const char *fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    // Longer messages are cut to 1023 characters plus the NUL.
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    // The range is tested first, so VESK_LOG_ON sees only levels 0 to 31.
    bool on = level >= 0 && level < 32 && VESK_LOG_ON(level);
    if (m_processType == PROCESS_TYPE_MONITOR) {
        const char *path = vesk_watchdog_log_path;
        if (!path || !on)
            return;
        // Opened and closed for each message, so the monitor holds no log descriptor in between.
        FILE *out = fopen(path, "a+");
        if (!out)
            return;
        vesk_log_log(out, "[kv_am-M/%d] | [DAEMON] %s [%s:%d:%s] | %s:%d:%s", level, text, file,
                     line, function, __FILE_NAME__, __LINE__, __func__);
        fclose(out);
    } else if (m_processType == PROCESS_TYPE_WORKER) {
        if (on)
            g_log(NULL, G_LOG_LEVEL_MESSAGE, "[kv_am/%d] | %s [%s:%d:%s] | %s:%d:%s", level, text,
                  file, line, function, __FILE_NAME__, __LINE__, __func__);
    } else {
        // This branch ignores the level, so a plain process prints every message.
        fputs(text, stdout);
        fputc('\n', stdout);
    }
}
