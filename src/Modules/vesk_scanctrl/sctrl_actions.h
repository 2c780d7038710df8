/* The actions after an engine scan: the first action that the detection's
 * configuration asks for and, only when it failed, the second; deny,
 * quarantine, clean through a temporary copy (written back through the
 * plug-in, or replaced by it), delete, and pass with the back-up of
 * suspicious files. Inside archives the engine acts on members, and the
 * action callbacks follow up. */
#ifndef SCTRL_ACTIONS_H
#define SCTRL_ACTIONS_H

#include <stddef.h>
#include <stdint.h>

#include <mutex>

#include "vesk_defs.h"
#include "vesk_ioplugin.h"
#include "vesk_scan_result.h"
#include "zr_engine.h"

/* Template of the temporary copy of a clean, relative to the working
 * directory. */
#define SCTRL_CLEAN_TEMPLATE "./scorra/tmp/clean_virus.XXXXXX"

/* Results of the clean steps besides the engine's and the plug-in's codes. */
#define SCTRL_CLEAN_ERR_CREATE (-95) /* also: quarantine or delete without a plug-in */
#define SCTRL_CLEAN_ERR_COPY_WRITE (-97)
#define SCTRL_CLEAN_ERR_STAT (-72)
#define SCTRL_CLEAN_ERR_REOPEN (-94)
#define SCTRL_CLEAN_ERR_READ_BACK (-96)
#define SCTRL_CLEAN_ERR_ENGINE (-81)

/* Serialises ZRCleanVirus of the replace method. */
extern std::mutex sctrl_clean_mutex;

VESK_C_BEGIN

/* The action step of a detection (result code 2): acts on a plain file, or,
 * after a scan inside an archive, decides from the counters whether the whole
 * file is quarantined, acted on or skipped (a skip records act_1st and
 * act_1st_error_code 0). 1 when actions were taken, 0 when skipped. */
VESK_EXPORT int sctrl_engine_action_step(vesk_ioplugin *ioplugin, ZRHANDLE clone,
                                         vesk_scan_result *result);

/* Takes act_1st and, only when its result is not 0, act_2nd; the results go
 * to act_1st_error_code and act_2nd_error_code. */
VESK_EXPORT void sctrl_engine_take_action_local(vesk_ioplugin *ioplugin, ZRHANDLE clone,
                                                vesk_scan_result *result);

/* Time-2 and time-3 handlers of sctrl_process_file. */
VESK_EXPORT int sctrl_action_callback(ZRHANDLE h, ZRPFCB *pfcb, int *action);
VESK_EXPORT int sctrl_action2_callback(ZRHANDLE h, ZRPFCB *pfcb, int *action);

/* Writes the action and its status into the last detection, as first (type
 * 2) or second (type 3) action. 0, or -1 without a detection. */
VESK_EXPORT int sctrl_scan_set_action_result(vesk_scan_result *result, int type, int action,
                                             int status);

/* A new file from the template (mkstemp) holding a copy of the source file,
 * respectively of the buffer. 0 or -1; a failed copy removes the new file.
 * The template receives the name. */
VESK_EXPORT int backup_file(const char *source, char *name_template);
VESK_EXPORT int save_file(const void *buffer, size_t length, char *name_template);

/* Result of a clean or delete from the engine's or plug-in's status: 0 only
 * for 0, else the status's low byte as a signed value, or -1 when that byte
 * is 0. */
VESK_EXPORT int32_t sctrl_action_status_result(int32_t status);

/* Seam for tests: local steps of the clean methods that may fail. A non-zero
 * answer of the hook (an errno value) makes that step fail as if its system
 * call had. NULL removes the hook. */
typedef enum sctrl_clean_step {
    SCTRL_CLEAN_STEP_CREATE,   /* mkstemp of the temporary copy */
    SCTRL_CLEAN_STEP_COPY,     /* a write into the copy */
    SCTRL_CLEAN_STEP_TRUNCATE, /* ftruncate of the copy */
    SCTRL_CLEAN_STEP_STAT,     /* stat of the cleaned copy */
    SCTRL_CLEAN_STEP_REOPEN,   /* open of the cleaned copy for the write-back */
    SCTRL_CLEAN_STEP_READ_BACK /* a read of the cleaned copy */
} sctrl_clean_step;
typedef int (*sctrl_clean_step_hook_fn)(sctrl_clean_step step);
VESK_EXPORT void sctrl_clean_set_step_hook(sctrl_clean_step_hook_fn hook);

VESK_C_END

#endif
