/* The engine scan of one target: a short-lived clone of the target's
 * configuration engine, the target opened on its I/O plug-in, the content
 * step, the engine scan with its callbacks, and the outcome (result code,
 * counters, lists, final actions) written into the scan result before the
 * action step. The callbacks run on the scanning thread inside
 * ZRScanResource and touch only the result that their scan context names. */
#ifndef AM_ENGINE_SCAN_H
#define AM_ENGINE_SCAN_H

#include <stdint.h>

#include "am_engine_manager.h"
#include "vesk_defs.h"
#include "vesk_ioplugin.h"
#include "vesk_scan_result.h"
#include "zr_engine.h"

/* What ZRScanResource carries back into every callback. */
typedef struct sctrl_scan_context {
    vesk_scan_result *result;
    vesk_ioplugin *ioplugin; /* NULL: the engine scans by path */
} sctrl_scan_context;

/* Layer texts are cut to this many characters. */
#define SCTRL_LAYER_TEXT_MAX 4095

VESK_C_BEGIN

/* 0 for a clean target; the engine's code for a failed scan or a skipped
 * archive action step; 14 when the scan cannot run or the result code needs
 * no action. The outcome itself travels in result. target is not read. */
VESK_EXPORT int am_engine_scanfile_local(vesk_ioplugin *ioplugin, scanctrl_am_engine_t *engine,
                                         const char *target, vesk_scan_result *result);

/* The content checks of the target before the engine scan
 * (am_engine_content.cpp): data type, object info and MIME type, the MIME
 * lists, unsuitable extensions and active content. A result_code left 0
 * lets the engine scan. */
VESK_EXPORT void am_engine_scan_content(ZRHANDLE clone, vesk_ioplugin *ioplugin,
                                        vesk_scan_result *result);

/* Time-1 handlers of sctrl_process_file (declared with the others in
 * sctrl_callbacks.h). */
VESK_EXPORT int sctrl_scan_callback(ZRHANDLE h, ZRPFCB *pfcb, int *action);
VESK_EXPORT int sctrl_scan_error_callback(ZRHANDLE h, ZRPFCB *pfcb, int *action);

/* Handler of the engine's advanced-file-information records; exported, not
 * registered by the module. list is an array ended by a record of id 0. */
VESK_EXPORT int sctrl_adv_file_info_callback(ZRHANDLE h, const ZRAFIREC *list, void *ctx);

/* Appends an object info (name in parentheses, type name from the data-type
 * table, extension); with an extension and mismatch, *mismatch tells whether
 * the extension fits the type. NULL at the object_info_count cap or when
 * memory is short. */
VESK_EXPORT vesk_scan_object_info *
sctrl_scan_add_object_info(vesk_scan_result *result, const char *object_name, const char *extension,
                           int32_t data_type, int32_t subtype, int *mismatch);

/* The inner name of a detection or error record at the block's layer, at
 * most SCTRL_LAYER_TEXT_MAX characters, into buf of size bytes; "" at layer
 * 0. Returns buf. */
VESK_EXPORT char *sctrl_layer_text(const vesk_scan_result *result, const ZRPFCB *pfcb, char *buf,
                                   size_t size);

VESK_C_END

#endif
