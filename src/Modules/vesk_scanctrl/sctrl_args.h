/* Scan control's module arguments, with their defaults; the argument parser
 * fills them at init. */
#ifndef SCTRL_ARGS_H
#define SCTRL_ARGS_H

#include <stdint.h>

#include "vesk_defs.h"

VESK_C_BEGIN

extern int sctrl_extract_file_count;           /* -1 */
extern int sctrl_extract_file_ratio;           /* -1 */
extern int sctrl_extract_file_size;            /* -1 */
extern int sctrl_virus_info_count;             /* 2147483647 */
extern int sctrl_error_info_count;             /* 2147483647 */
extern int sctrl_ombra_paging_enable;          /* 1 */
extern int sctrl_scorrax_enable;               /* -1: follow the global configuration */
extern int sctrl_tessel_try_update;            /* 1 */
extern int sctrl_tessel_ipresolve_mode;        /* 0 */
extern int sctrl_hypersensitive_mode_enabled;  /* -1: keep the mode in force */
extern uint32_t sctrl_suspicious_trigger_type; /* 0: follow the global configuration */
extern int sctrl_object_info_count;            /* 2147483647 */
extern int sctrl_filetype_cache_enable;        /* 0 */

VESK_C_END

#endif
