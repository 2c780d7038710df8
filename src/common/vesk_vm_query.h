/* Payload of the machine queries sent to scan control (configuration id,
 * configuration copy, start of an on-demand scan): a machine uuid and the
 * profile asked for. */
#ifndef VESK_VM_QUERY_H
#define VESK_VM_QUERY_H

#include <stddef.h>
#include <stdint.h>

#include "vesk_defs.h"
#include "vesk_layout.h"

VESK_C_BEGIN

typedef struct vesk_vm_query {
    char uuid[48];        /* NUL-terminated */
    int32_t profile_type; /* 1 real-time, 2 manual, 3 scheduled */
} vesk_vm_query;

VESK_LAYOUT_ASSERT(offsetof(vesk_vm_query, profile_type) == 48, "vm query profile");
VESK_LAYOUT_ASSERT(sizeof(vesk_vm_query) == 52, "vm query size");

VESK_C_END

#endif
