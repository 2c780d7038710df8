/* The query of the process-exclusion matcher (module 0x24b000): the payload
 * of its match event, which belongs to the sender (the event never frees
 * it), and the answer, a result of one byte, non-zero when the process is
 * excluded. */
#ifndef VESK_PROCEXCL_QUERY_H
#define VESK_PROCEXCL_QUERY_H

#include <stddef.h>
#include <stdint.h>

#include "vesk_layout.h"

typedef struct vesk_procexcl_query {
    uint32_t kind; /* 1: match an image path */
    uint32_t reserved;
    const char *image_path;
    uint64_t reserved2[2];
} vesk_procexcl_query;

#if VESK_LAYOUT_LP64
VESK_LAYOUT_ASSERT(offsetof(vesk_procexcl_query, image_path) == 8, "procexcl path");
VESK_LAYOUT_ASSERT(sizeof(vesk_procexcl_query) == 32, "procexcl query size");
#endif

#endif
