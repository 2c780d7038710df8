/* The scan-progress record that the on-demand scan module sends the command
 * handler (0x132001 to 0x132005, 0x132009). One declaration for the sender,
 * the command handler and the tests that read its bytes. */
#ifndef VESK_SCAN_VM_EVENT_H
#define VESK_SCAN_VM_EVENT_H

#include <stddef.h>
#include <stdint.h>

#include "vesk_cmdhandler.h"
#include "vesk_layout.h"

/* Why a scan stopped (the reason member); any other value means terminated. */
typedef enum vesk_scan_vm_rc_t {
    VESK_SCAN_VM_RC_COMPLETED = 0,
    VESK_SCAN_VM_RC_CANCELLED = 1,
    VESK_SCAN_VM_RC_START_FAILED = 2,
    VESK_SCAN_VM_RC_TERMINATED = 3,
} vesk_scan_vm_rc_t;

/* What the five counters count is the sender's choice; the stop texts print
 * them in the order c1, c3, c2, c4, c5. */
typedef struct vesk_scan_vm_event {
    char vm_id[VESK_SCAN_VM_ID_LEN]; /* NUL-terminated machine uuid */
    uint32_t profile_type;           /* 2 manual, 3 scheduled, 4/5 integrity, 6/7 other owners */
    uint32_t scan_type;              /* 2 anti-malware, 3 integrity, 4 not reported */
    uint32_t reason;                 /* vesk_scan_vm_rc_t */
    int32_t rc;
    int32_t task_alive;
    uint32_t c1;
    uint32_t c2;
    uint32_t c3;
    uint32_t c4;
    uint32_t c5;
    char *directory; /* 0x132009 only; NULL otherwise */
} vesk_scan_vm_event;

VESK_LAYOUT_ASSERT(offsetof(vesk_scan_vm_event, profile_type) == 48, "scan vm event profile");
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_vm_event, scan_type) == 52, "scan vm event type");
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_vm_event, reason) == 56, "scan vm event reason");
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_vm_event, rc) == 60, "scan vm event rc");
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_vm_event, task_alive) == 64, "scan vm event alive");
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_vm_event, c1) == 68, "scan vm event c1");
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_vm_event, c5) == 84, "scan vm event c5");
#if VESK_LAYOUT_LP64
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_vm_event, directory) == 88, "scan vm event directory");
VESK_LAYOUT_ASSERT(sizeof(vesk_scan_vm_event) == 96, "scan vm event size");
#endif

#endif
