/* Scan control's machine list: per protected machine, which configuration info
 * serves each hour of real-time scanning, manual and scheduled scans. */
#ifndef SCANCTRL_AM_VM_H
#define SCANCTRL_AM_VM_H

#include <stdint.h>

#include <list>

#include "scanctrl_am_config.h"
#include "vesk_am_config.h"
#include "vesk_defs.h"

/* Type marks: a record is accepted only when its mark is this very text. */
extern const char *const SCANCTRL_AM_VM_MANAGER_T;
extern const char *const SCANCTRL_AM_VM_T;

/* Real-time slots, then the manual and the scheduled slot. */
#define SCANCTRL_AM_VM_SLOTS (VESK_HOURS_PER_WEEK + 2)

typedef struct scanctrl_am_vm_t {
    const char *type;
    char uuid[VESK_UUID_LEN];
    int32_t conf_from_agent;
    /* Each non-null pointer holds one reference on its info. */
    scanctrl_am_config_info_t *rts_config_info[VESK_HOURS_PER_WEEK]; /* weekday * 24 + hour */
    scanctrl_am_config_info_t *ms_config_info;
    scanctrl_am_config_info_t *ss_config_info;
} scanctrl_am_vm_t;

typedef struct scanctrl_am_vm_manager_t {
    const char *type;
    std::list<scanctrl_am_vm_t *> m_vmlist; /* newest first */
} scanctrl_am_vm_manager_t;

VESK_EXPORT scanctrl_am_vm_manager_t *scanctrl_am_vm_manager_new(void);
VESK_EXPORT bool scanctrl_am_vm_manager_check(const scanctrl_am_vm_manager_t *m);
VESK_EXPORT void scanctrl_am_vm_manager_delete(scanctrl_am_vm_manager_t *m);

VESK_EXPORT scanctrl_am_vm_t *scanctrl_am_vm_new(void);
VESK_EXPORT bool scanctrl_am_vm_check(const scanctrl_am_vm_t *vm);
/* Releases the record's references and frees it. The (now invalid) pointer,
 * or NULL when vm fails its check. */
VESK_EXPORT scanctrl_am_vm_t *scanctrl_am_vm_delete(scanctrl_am_vm_t *vm);
/* Same machine: uuids equal without regard to case. */
VESK_EXPORT bool scanctrl_am_vm_equal(const scanctrl_am_vm_t *a, const scanctrl_am_vm_t *b);
/* A plain copy, info pointers included; takes no references. */
VESK_EXPORT scanctrl_am_vm_t *scanctrl_am_vm_copy(const scanctrl_am_vm_t *vm);
/* Stores vm, built by the caller with one reference per filled slot. A stored
 * record of the same machine is updated in place and returned: the caller
 * still owns vm and deletes it. Otherwise vm joins the list and is returned.
 * NULL on failure (the caller still owns vm). Callers hold the scan-control
 * mutex. */
VESK_EXPORT scanctrl_am_vm_t *scanctrl_am_vm_add(scanctrl_am_vm_manager_t *m, scanctrl_am_vm_t *vm);
/* Releases one reference per filled slot and empties the slots. */
VESK_EXPORT void clear_vm_config(scanctrl_am_vm_t *vm);

#endif
