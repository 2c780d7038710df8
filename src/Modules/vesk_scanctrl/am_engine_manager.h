/* Scan control's engine manager: a base engine instance holding the pattern
 * files of the working directory and the custom defence lists, and one
 * configuration engine per configuration info that shares its patterns. */
#ifndef AM_ENGINE_MANAGER_H
#define AM_ENGINE_MANAGER_H

#include <glib.h>
#include <stdint.h>

#include <mutex>

#include "scanctrl_am_config.h"
#include "vesk_defs.h"
#include "zr_engine.h"

/* Type marks: checked by address, never by text. */
extern const char *const SCANCTRL_AM_ENGINE_MANAGER_T;
extern const char *const SCANCTRL_AM_ENGINE_T;

typedef struct _am_eng_info {
    const char *type;
    ZRHANDLE base_handle; /* owns the loaded patterns */
    ZRPTNSLOT pattern_slot;
    GList *engine_list;  /* of scanctrl_am_engine_t, newest first */
    void *tessel_handle; /* set only when cloud scanning is on */
} am_eng_info;

typedef struct _am_engine {
    const char *type;
    scanctrl_am_config_info_t *config_info; /* one counted reference */
    ZRHANDLE handle;
    int32_t scan_mode;
} scanctrl_am_engine_t;

/* Serialises ZRInit, pattern sharing and ZRQuit of configuration engines and
 * clones, so that clones made by parallel scans never race with a
 * configuration engine's creation or deletion. */
extern std::mutex am_engine_mutex;

#define SCTRL_BULWARK_CDF 1
#define SCTRL_BULWARK_UDF 2

VESK_EXPORT am_eng_info *am_engine_manager_new(int tessel_enable, void *tessel_handle);
VESK_EXPORT am_eng_info *am_engine_manager_check(am_eng_info *m);
VESK_EXPORT void am_engine_manager_delete(am_eng_info *m);
VESK_EXPORT scanctrl_am_engine_t *am_engine_new(am_eng_info *m, scanctrl_am_config_info_t *info);
VESK_EXPORT scanctrl_am_engine_t *am_engine_check(scanctrl_am_engine_t *engine);
VESK_EXPORT void am_engine_delete(scanctrl_am_engine_t *engine);
VESK_EXPORT int am_vm_engine_manager_start(scanctrl_am_config_manager_t *cm, am_eng_info *m);
/* 0 with the clone in *out, left to the caller; 14 with *out cleared. */
VESK_EXPORT int am_engine_clone_zrc(ZRHANDLE *out, scanctrl_am_engine_t *engine);
/* 0 when loaded or when the file does not exist; else the failing code. */
VESK_EXPORT int load_bulwark_list(ZRHANDLE h, const char *path, int source_type);

/* Per-configuration settings of one configuration engine. */
VESK_EXPORT void am_engine_set_config(scanctrl_am_config_info_t *info,
                                      scanctrl_am_engine_t *engine);

#endif
