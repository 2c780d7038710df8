/* The content step of an engine scan: the target's data type (the engine's,
 * or the file-type query's, refined by the content analyser when asked), its
 * object info and MIME type, the MIME lists and the unsuitable-extension
 * rule, and the active-content scan by data type; and the content analyser's
 * start-up and end for the module. */
#ifndef AM_ENGINE_CONTENT_H
#define AM_ENGINE_CONTENT_H

#include <stdint.h>

#include "vesk_defs.h"
#include "vesk_ioplugin.h"
#include "vesk_scan_result.h"
#include "zr_engine.h"

VESK_C_BEGIN

/* Bits of a scan result's option word that the content step reads. */
#define SCTRL_OPT_OBJECT_INFO 0x01u
#define SCTRL_OPT_MIME_CHECK 0x02u
#define SCTRL_OPT_ACTIVE_CONTENT 0x04u
#define SCTRL_OPT_BLOCK_UNSUITABLE_EXT 0x20u
#define SCTRL_OPT_RECLASSIFY 0x80u

struct scanctrl_am_config_info_t;

/* am_engine_scan_content with the configuration info whose MIME lists
 * apply: the request's own, or else the one whose configuration engine the
 * scan runs on (a machine's configuration). */
VESK_EXPORT void am_engine_scan_content_with(ZRHANDLE clone, vesk_ioplugin *ioplugin,
                                             vesk_scan_result *result,
                                             const struct scanctrl_am_config_info_t *config_info);

/* Sets data_type_major and data_type_minor; the re-classifier's result under
 * option 0x80, else 0. */
VESK_EXPORT int am_engine_check_mime_type(ZRHANDLE clone, vesk_ioplugin *ioplugin,
                                          vesk_scan_result *result);
/* Adds at most one "QJ_ACTIVE_CONTENT_*" detection (result code 12) by the
 * result's data type. Always 0. */
VESK_EXPORT int am_engine_scan_active_content(vesk_ioplugin *ioplugin, vesk_scan_result *result);

/* The detection name of a text scan's finding (above 0). */
VESK_EXPORT const char *am_engine_active_content_html_name(int finding);

/* Test seams: the text and binary scans of the active-content step
 * (sapscan_scan_text and sapscan_scan_bin unless a test puts others here). */
typedef int (*am_engine_content_scan_fn)(vesk_ioplugin *io, const char *name, uint32_t max_length,
                                         uint32_t mode);
VESK_EXPORT extern am_engine_content_scan_fn am_engine_text_scanner;
VESK_EXPORT extern am_engine_content_scan_fn am_engine_bin_scanner;

VESK_C_END

#endif
