/* Exported tunables of libveskcommon: plain globals that the host sets before
 * start-up; the framework only reads them. Logging's own tunables are in
 * vesk_log.h. */
#ifndef VESK_TUNABLES_H
#define VESK_TUNABLES_H

#include <stdint.h>

#include "vesk_defs.h"

VESK_C_BEGIN

VESK_EXPORT extern int vesk_thread_pool_mode;     /* 1 or 2; chosen at start-up */
VESK_EXPORT extern int vesk_thread_pool_mode_ini; /* 1 or 2: fixed by the host, overrides */
VESK_EXPORT extern int vesk_sync_process_tp_cnt;  /* threads of the process pool (mode 2) */
VESK_EXPORT extern int vesk_sync_file_tp_cnt;     /* threads of the file pool (mode 2) */
VESK_EXPORT extern int vesk_async_common_tp_cnt;  /* threads of the common pool (mode 2) */
VESK_EXPORT extern int vesk_max_event;            /* in-flight limit for droppable events; 0 off */
VESK_EXPORT extern int vesk_mem_limit;            /* reported only */
VESK_EXPORT extern int vesk_fips_mode_on;
VESK_EXPORT extern int vesk_running_on_kvva; /* non-zero on the virtual appliance */
VESK_EXPORT extern uint64_t vesk_started_time_us;

/* Defined by the host executable, not by the library: 1 agent on the host,
 * 2 virtual appliance. */
extern int vesk_running_platform;

VESK_C_END

#endif
