/*
 * Defines thirteen of the module arguments with the values in force before any parsing; the header
 * notes which defaults defer to another configuration.
 */
#include "sctrl_args.h"

int sctrl_extract_file_count = -1;
int sctrl_extract_file_ratio = -1;
int sctrl_extract_file_size = -1;
int sctrl_virus_info_count = 2147483647;
int sctrl_error_info_count = 2147483647;
int sctrl_ombra_paging_enable = 1;
int sctrl_scorrax_enable = -1;
int sctrl_tessel_try_update = 1;
int sctrl_tessel_ipresolve_mode = 0;
int sctrl_hypersensitive_mode_enabled = -1;
uint32_t sctrl_suspicious_trigger_type = 0;
int sctrl_object_info_count = 2147483647;
int sctrl_filetype_cache_enable = 0;
