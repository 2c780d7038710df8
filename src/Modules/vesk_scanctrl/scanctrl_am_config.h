/* Scan control's configuration infos (one per distinct scan configuration,
 * reference counted, lists split once) and the exclusion check. */
#ifndef SCANCTRL_AM_CONFIG_H
#define SCANCTRL_AM_CONFIG_H

#include <stdint.h>

#include <list>

#include "vesk_am_config.h"
#include "vesk_defs.h"
#include "vesk_scan_result.h"
#include "zr_engine.h"

struct _sctrl_manager;
struct _am_engine;

/* Type marks: a record is accepted only when its mark is this very text. */
extern const char *const SCANCTRL_AM_CONFIG_INFO_T;
extern const char *const SCANCTRL_AM_CONFIG_MANAGER_T;

typedef struct scanctrl_am_config_info_t {
    const char *type;
    vesk_am_config *config; /* owned */
    int32_t ref;            /* atomic */
    struct _am_engine *engine;
    char **scan_dir_array;
    char **exception_file_list;
    char **exception_dir_list;
    char **exception_proc_list; /* never filled */
    char **extlist_ProcessExclude;
    char **extlist_ProcessBlock;
    char **extlist_Process;
    char **mime_typelist_ProcessExclude;
    char **mime_typelist_ProcessBlock;
    char **mime_typelist_Process;
    uint32_t ext_match; /* VESK_LIST_FLAG_WILDCARD: extension entries are patterns */
} scanctrl_am_config_info_t;

typedef struct scanctrl_am_config_manager_t {
    const char *type;
    std::list<scanctrl_am_config_info_t *> m_configlist; /* newest first */
    int32_t id_counter;
    struct _sctrl_manager *sctrl_M;
} scanctrl_am_config_manager_t;

/* Exclusion results (scan result codes). */
#define SCTRL_EXCL_NONE 0
#define SCTRL_EXCL_EXTENSION 5
#define SCTRL_EXCL_DIRECTORY 6
#define SCTRL_EXCL_FILE 7
#define SCTRL_EXCL_BLOCKED_EXT 9
#define SCTRL_EXCL_PROCESS 15

VESK_EXPORT scanctrl_am_config_manager_t *scanctrl_am_config_manager_new(void);
VESK_EXPORT bool scanctrl_am_config_manager_check(const scanctrl_am_config_manager_t *m);
VESK_EXPORT void scanctrl_am_config_manager_delete(scanctrl_am_config_manager_t *m);
/* The info for config: an equal one shared, or a new one around a copy. No
 * reference is taken for the caller; NULL on failure. */
VESK_EXPORT scanctrl_am_config_info_t *scanctrl_am_config_add(scanctrl_am_config_manager_t *m,
                                                              const vesk_am_config *config);
VESK_EXPORT int32_t vesk_am_config_get_new_id(scanctrl_am_config_manager_t *m);

/* Takes config over. */
VESK_EXPORT scanctrl_am_config_info_t *am_config_info_new(vesk_am_config *config);
VESK_EXPORT void am_config_info_delete(scanctrl_am_config_info_t *info);
VESK_EXPORT int32_t am_config_info_ref_inc(scanctrl_am_config_info_t *info);
VESK_EXPORT int32_t am_config_info_ref_dec(scanctrl_am_config_info_t *info);
VESK_EXPORT bool am_config_info_check(const scanctrl_am_config_info_t *info);
/* A NULL-terminated array of owned texts, or NULL (no items, or an item over
 * 1023 characters). */
VESK_EXPORT char **am_config_strsplit(const char *list, int keep_empty);
VESK_EXPORT void am_config_strfreev(char **array);

/* 0, 5, 6, 7, 9 or 15; context goes to the result's volume_resolver. */
VESK_EXPORT int file_in_exclude_table(void *context, const scanctrl_am_config_info_t *info,
                                      vesk_scan_result *result);
VESK_EXPORT int exclusion_matching(const char *text, char *const *patterns);
VESK_EXPORT int scanctrl_mime_type_matching(const char *mime_type, char *const *patterns);
/* Offsets count from 1; an output stays untouched when its character is
 * absent. Returns path. */
VESK_EXPORT const char *scanctrl_get_fname_offset(const char *path, int *sep_off, int *dot_off,
                                                  int *colon_off);

/* Prints the engine's settings to standard output and releases h, on every
 * return: hand it a clone. 0, or -1 when a query failed. */
VESK_EXPORT int scanctrl_dump_zrc(ZRHANDLE h);

int wildcard_folder_matching(void *context, const char *dir, const scanctrl_am_config_info_t *info,
                             vesk_scan_result *result);
int wildcard_filename_matching(const char *path, const scanctrl_am_config_info_t *info);
int wildcard_process_matching(const char *image_path, const scanctrl_am_config_info_t *info);
int wildcard_matching(void *context, const char *target, const char *dir,
                      const scanctrl_am_config_info_t *info, vesk_scan_result *result);

#endif
