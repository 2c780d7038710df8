/* The shared state block: a small file that the daemon's monitor and worker
 * processes both map. It holds the scan-cache statistics, why the worker was
 * last restarted and how often for each reason. */
#ifndef VESK_STATES_H
#define VESK_STATES_H

#include <assert.h>
#include <glib.h>
#include <stddef.h>
#include <stdint.h>

#include "scancache_stats.h"
#include "vesk_defs.h"

VESK_C_BEGIN

typedef enum VESK_RESTART_REASON {
    VESK_RESTART_REASON_NONE = 0,
    VESK_RESTART_REASON_OOM = 1,
    VESK_RESTART_REASON_IPC_HANG = 2,
    VESK_RESTART_REASON_CHANGE_THREAD_POOL = 3,
    VESK_RESTART_REASON_FD_LEAKS = 4,
} VESK_RESTART_REASON;

enum { VESK_RESTART_REASONS = 5 };

/* Names by reason number. */
extern const char *const vesk_restart_reason_string[VESK_RESTART_REASONS];

/* Restarts by reason, in the order of the state file. */
typedef struct vesk_restart_reason_count_t {
    uint32_t oom;
    uint32_t ipc_hang;
    uint32_t change_thread_pool;
    uint32_t fd_leaks;
} vesk_restart_reason_count_t;

/* The state file, native byte order. */
typedef struct vesk_states_block {
    scancache_stats stats[SCANCACHE_KINDS];           /* AM, AM-S, AM-RT, IM */
    uint32_t restart_reason;                          /* current reason, 0 none */
    uint32_t restart_count[VESK_RESTART_REASONS - 1]; /* for reasons 1 to 4 */
} vesk_states_block;

VESK_C_END

enum { VESK_STATES_SIZE = 164 };
static_assert(sizeof(scancache_stats) == 36, "statistics area is 36 bytes");
static_assert(sizeof(vesk_states_block) == VESK_STATES_SIZE, "state file is 164 bytes");
static_assert(offsetof(vesk_states_block, stats[1]) == 36, "AM-S area");
static_assert(offsetof(vesk_states_block, stats[3]) == 108, "IM area");
static_assert(offsetof(vesk_states_block, restart_reason) == 144, "current reason");
static_assert(offsetof(vesk_states_block, restart_count) == 148, "restart counters");
static_assert(sizeof(vesk_restart_reason_count_t) == sizeof(uint32_t) * 4, "four counters");

#ifdef __cplusplus
#include <string>

class VESK_EXPORT VESKStates {
  public:
    enum PROCESS_TYPE {
        PROCESS_TYPE_PLAIN = 0,
        PROCESS_TYPE_MONITOR = 1,
        PROCESS_TYPE_WORKER = 2,
    };

    static VESKStates *GetInstance();
    virtual ~VESKStates();
    VESKStates(const VESKStates &) = delete;
    VESKStates &operator=(const VESKStates &) = delete;

    void SetProcessType(int type);
    int GetProcessType() const { return m_processType; }
    void SetWorkingFolder(const char *folder);
    const std::string &GetWorkingFolder() const { return m_workingFolder; }

    bool InitStates();
    void DeinitStates();
    bool InitSharedMem();
    void DeinitSharedMem();

    bool SetRestartReason(int reason);
    int GetAndClearRestartReason();
    bool GetRestartReasonCount(vesk_restart_reason_count_t &count);
    void PrintStates();

    /* Writes by process type: the monitor into vesk_watchdog_log_path, the
     * worker through the log queue, any other process to standard output. */
    void Logger(int level, int line, const char *function, const char *file, const char *fmt, ...)
        G_GNUC_PRINTF(6, 7);

  private:
    VESKStates();
    void Unmap();

    std::string m_workingFolder;
    vesk_states_block *m_block = nullptr;
    int m_fd = -1;
    int m_processType = PROCESS_TYPE_PLAIN;
    bool m_statsAttached = false;
};
#endif

#endif
