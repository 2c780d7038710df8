/* Scan control's appends to a scan result's detection and error lists,
 * capped by the module arguments virus_info_count and error_info_count. */
#ifndef SCTRL_SCAN_RESULT_H
#define SCTRL_SCAN_RESULT_H

#include <stdint.h>

#include "sctrl_args.h"
#include "vesk_scan_result.h"

/* 0 when appended; -1 at the cap or when memory is short. The name is cut
 * at 63 characters; the inner name and the result's current detected_sha1
 * are duplicated into the node. */
int sctrl_scan_add_virus_info(vesk_scan_result *result, const char *inner_name, const char *name,
                              uint32_t result_code, uint32_t malware_type);
/* The new node, or NULL at the cap or when memory is short. */
vesk_scan_error_info *sctrl_scan_add_error_info(vesk_scan_result *result, const char *text,
                                                int32_t code);

#endif
