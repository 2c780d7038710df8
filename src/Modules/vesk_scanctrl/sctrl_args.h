/* Scan control's module arguments, with their defaults; the argument parser
 * fills them at init. */
#ifndef SCTRL_ARGS_H
#define SCTRL_ARGS_H

#include <stdint.h>

#include "vesk_defs.h"

VESK_C_BEGIN

extern int sctrl_mmap_threshold;       /* 4096, no effect */
extern int sctrl_audit_performance;    /* 0 */
extern int sctrl_extract_file_count;   /* -1 */
extern int sctrl_extract_file_ratio;   /* -1 */
extern int sctrl_extract_file_size;    /* -1 */
extern int sctrl_active_content_quick; /* 0, no effect */
extern int sctrl_debug_qjdt;           /* 0 */
extern int sctrl_virus_info_count;     /* 2147483647 */
extern int sctrl_object_info_count;    /* 2147483647 */
extern int sctrl_error_info_count;     /* 2147483647 */
/* Caps each read of the content analyser; defined where it reads it. */
extern int sctrl_debug_read_unit;                /* 2147483647 */
extern int sctrl_ombra_paging_enable;            /* 1 */
extern int sctrl_scorrax_enable;                 /* -1: follow the global configuration */
extern int sctrl_scorrax_telemetry_enable;       /* 1 */
extern int sctrl_scorrax_telemetry_thread_count; /* 3 */
extern int sctrl_scorrax_telemetry_stop_timeout; /* 3 */
extern int sctrl_filetype_cache_enable;          /* 0 */
extern int sctrl_tessel_try_update;              /* 1 */
extern int sctrl_tessel_ipresolve_mode;          /* 0 */
extern int sctrl_deep_scan_enable;               /* 1, no effect */
extern int sctrl_hypersensitive_mode_enabled;    /* -1: keep the mode in force */
extern uint32_t sctrl_suspicious_trigger_type;   /* 0: follow the global configuration */
extern int sctrl_xdr_wave_fields_enabled;        /* -1: follow the machine configuration */
extern uint32_t
    sctrl_process_chain_info_size_threshold_kb; /* 0: follow the machine configuration */

/* Puts every argument back to its default; max_objs is the caller's (8). */
void sctrl_args_reset(void);
/* Parses "key=value,key=value..." (NULL parses nothing), at most 511
 * characters, stopping at the first token without both parts; logs every
 * value at level 5. Returns max_objs (1..8, else 8). */
int sctrl_args_parse(const char *args);

VESK_C_END

#endif
