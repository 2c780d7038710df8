/* The engine's telemetry service and its read-out for the metrics request,
 * the engine and pattern version replies, the file-type query through the
 * meta-inventory utility, and the timing record of a scan. */
#ifndef AM_ENGINE_TELEMETRY_H
#define AM_ENGINE_TELEMETRY_H

#include <glib.h>
#include <stdint.h>

#include "am_engine_manager.h"
#include "vesk_defs.h"
#include "vesk_event.h"
#include "vesk_ioplugin.h"
#include "vesk_scan_result.h"
#include "zr_engine.h"

/* Capacity of the buffer handed to ZRGetGenericData; a text keeps at most
 * one byte less, for its NUL. */
#define AM_ENGINE_TELEMETRY_TEXT_CAP 6400u

/* Read-out result word: bit 31 with one bit per part that could not be read. */
#define AM_ENGINE_TELEMETRY_ERR_SWITCH 0x80000001u
#define AM_ENGINE_TELEMETRY_ERR_METRICS 0x80000002u
#define AM_ENGINE_TELEMETRY_ERR_TELEMETRY 0x80000004u

/* Timing record of one scan, in seconds. */
typedef struct am_time_info {
    GTimer *timer;
    double total;
    double engine_scan;
    double actions;
} am_time_info;

/* 0, or the failing result: what ZRStartService gave when it started no
 * worker (-1 for 0), else the code of setting the engine's telemetry item. */
VESK_EXPORT int am_engine_start_telemetry_service(int threads, int enable);
/* 0, or the code of ZRStopService. */
VESK_EXPORT int am_engine_stop_telemetry_service(int timeout);
/* Any output may be NULL. The texts are malloc'ed for the caller (NULL when
 * not read), NUL-ended, at most AM_ENGINE_TELEMETRY_TEXT_CAP - 1 characters.
 * Gives 0 or the or-ed AM_ENGINE_TELEMETRY_ERR_* bits. */
VESK_EXPORT uint32_t am_engine_get_telemetry(uint32_t *scan_flag, uint32_t *disable_reason,
                                             bool *telemetry_enabled, char **metrics,
                                             char **telemetry);

/* Both give 0. The engine version reply is VESK_ENGINE_VERSION_SIZE bytes
 * freed by free; the pattern version reply a list (NULL when empty) freed by
 * vesk_event_free_patterns_version. A result already in the slot is
 * released first. */
VESK_EXPORT int sctrl_get_engine_version(vesk_event *event);
VESK_EXPORT int sctrl_get_patterns_version(am_eng_info *manager, vesk_event *event);

/* Data type of an object (target 1: the scanned target; 0: an archive
 * member) read through io. 0, or the utility's error code. */
VESK_EXPORT int am_engine_catalog_filetype_query(ZRHANDLE handle, vesk_ioplugin *io,
                                                 vesk_scan_result *result, const char *name,
                                                 int target, int32_t *type, int32_t *subtype);

VESK_EXPORT am_time_info *am_time_info_new(void);
VESK_EXPORT void am_time_info_show(int scan_id, const am_time_info *info, const char *text);
VESK_EXPORT void am_time_info_delete(am_time_info *info);

#endif
