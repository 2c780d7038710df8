/* The road of one scan request: the scan result built from the request, the
 * configuration of the machine, profile and hour, the scan-on, size,
 * network-directory and exclusion rules, the engine scan, and the reply by
 * event id. Runs without the module lock while the routing holds the engine
 * object through its thread count. */
#ifndef SCTRL_SCAN_PIPELINE_H
#define SCTRL_SCAN_PIPELINE_H

#include <stdint.h>
#include <time.h>

#include "scanctrl_am_config.h"
#include "sctrl_manager.h"
#include "vesk_defs.h"
#include "vesk_event.h"
#include "vesk_ioplugin.h"
#include "vesk_scan_request.h"
#include "vesk_scan_result.h"

VESK_C_BEGIN

/* The scan ids: 0, or 12 for a missing request or no memory. */
int scanctrl_handle_scan_request(sctrl_manager *sm, sctrl_obj *obj, vesk_event *event);

/* 0 or the engine layer's code; 3 without an engine object, 12 without a
 * configuration. */
int sctrl_do_scan(vesk_ioplugin *ioplugin, sctrl_obj *obj, const vesk_scan_request *request,
                  vesk_scan_result *result);

/* The info serving the machine (uuid compared as text, letter case
 * included) for the profile, and for real-time scans the hour of the week,
 * with one reference taken for the caller; NULL when there is none. Takes
 * sctrl_mutex. */
scanctrl_am_config_info_t *sctrl_am_get_config_info_by_uuid(sctrl_obj *obj, const char *uuid,
                                                            int profile_type);

/* 0 when path lies inside dir (case-insensitive, at a separator), else 1;
 * a path equal to the directory and an empty directory give 1. */
VESK_EXPORT int scanctrl_path_in_dir(const char *path, const char *dir);

/* The clock of the real-time slot; NULL restores time(). For tests. */
VESK_EXPORT void sctrl_pipeline_set_clock(time_t (*clock)(void));

VESK_C_END

#endif
