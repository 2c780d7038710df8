/* Scan control's quarantine store: encoded backups of infected (type 0) and
 * suspicious (type 1) files under "../guests/<uuid>/quarantined/", their
 * restore and deletion, and the space they use against the limits of the
 * global configuration. */
#ifndef SCTRL_QUARANTINE_H
#define SCTRL_QUARANTINE_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "vesk_am_config.h"
#include "vesk_defs.h"
#include "vesk_ioplugin.h"
#include "vesk_scan_result.h"

VESK_C_BEGIN

#define QTN_GUESTS_DIR "../guests"
#define QTN_LOCAL_UUID "0000-0000-0000"
#define QTN_ITEMS_DIR "quarantined"
/* Size of the id buffer of quarantine_file; ids from outside are one path
 * component of at most QTN_ID_MAX bytes. */
#define QTN_ID_LEN 64
#define QTN_ID_MAX 63

#define QTN_TYPE_QUARANTINE 0
#define QTN_TYPE_BACKUP 1

/* Results besides 0 and the codes passed on as they came. */
#define QTN_ERR_NO_ROOM (-77)
#define QTN_ERR_NO_DETECTION (-1)
#define QTN_ERR_CREATE (-95)
#define QTN_ERR_COPY (-96)
#define QTN_ERR_INFO (-97)
#define QTN_ERR_ENCODE (-72)
#define QTN_ERR_ENCODE_SPACE 1976
#define QTN_NOT_FOUND 404

/* Time-to-live in seconds handed to the de-duplication cache. */
VESK_EXPORT extern uint64_t dedup_cache_ttl;

typedef struct qtn_info_t {
    time_t last_update;
    int32_t full_state; /* 0 armed, 1 notice sent, 2 sent and one status query seen */
    uint64_t usage_kb;
} qtn_info_t;

/* Takes the four quarantine limits of a global configuration. */
void quarantine_set_config(const vesk_global_config *config);

/* Quarantines the scanned file behind plugin. id receives the item id
 * (QTN_ID_LEN bytes), qtn_size the size of its ".qtn". 0 or an error code. */
int quarantine_file(vesk_ioplugin *plugin, vesk_scan_result *result, char *id, uint64_t *qtn_size,
                    int type);
/* Local-host item by id: 0, QTN_NOT_FOUND or the failing call's code. */
int restore_file(const char *id);
/* Item by "../guests/<uuid>/quarantined/<id>": 0, QTN_NOT_FOUND or a code. */
int delete_file(const char *item_path);
/* One machine-status query: a sent notice re-arms after two of them. */
void quarantine_reset_status(void);
/* Recounts the space of every machine's items; returns arg. */
void *quarantine_check_usage(void *arg);
/* A copy of qtn_info, read under its lock. */
qtn_info_t quarantine_get_info(void);

/* The copy of a quarantine: exactly size bytes through the plug-in into fd
 * in 16-KiB chunks; 0, the seek's code or QTN_ERR_COPY. */
int quarantine_copy_file(vesk_ioplugin *plugin, int fd, uint64_t size);

/* Seams for tests and tools. The name generator draws an item name like
 * mkstemp (template ending in "XXXXXX", exclusive create, descriptor or -1);
 * NULL restores mkstemp. */
typedef int (*qtn_name_generator_fn)(char *name_template);
void quarantine_set_name_generator(qtn_name_generator_fn generator);

/* Points a quarantine or restore passes. At the ones marked "may fail" a
 * non-zero answer of the hook (an errno value) makes that operation fail as
 * if the system call had; the others only let a test stop the process. */
typedef enum qtn_step {
    QTN_STEP_RESERVED,      /* the item name is reserved */
    QTN_STEP_COPIED,        /* the content is copied into the item file */
    QTN_STEP_INFO_OPEN,     /* may fail: create of the ".inf" */
    QTN_STEP_INFO_WRITE,    /* may fail: write of the ".inf" */
    QTN_STEP_WORKER_START,  /* may fail: start of the encoding thread */
    QTN_STEP_ENCODED,       /* the engine wrote the ".qtn" */
    QTN_STEP_FLUSH,         /* may fail: fsync of the ".qtn" and its folder */
    QTN_STEP_FLUSHED,       /* the ".qtn" and its folder are on disk */
    QTN_STEP_ITEM_REMOVED,  /* the reserving item file is gone */
    QTN_STEP_ORIGINAL_GONE, /* the scanned file was removed */
    QTN_STEP_RESTORE_CREATE /* the target folder is pinned, the file not made */
} qtn_step;
typedef int (*qtn_step_hook_fn)(qtn_step step);
void quarantine_set_step_hook(qtn_step_hook_fn hook);

VESK_C_END

#endif
