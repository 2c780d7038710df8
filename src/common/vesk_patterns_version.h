/* Pattern version record: one pattern family's display name, version parts
 * and file time, linked into the reply of the pattern-version request. Its
 * first 88 bytes also form the engine version reply. */
#ifndef VESK_PATTERNS_VERSION_H
#define VESK_PATTERNS_VERSION_H

#include <stddef.h>
#include <stdint.h>

#include "vesk_defs.h"
#include "vesk_layout.h"

VESK_C_BEGIN

#define VESK_PATTERNS_NAME_LEN 64
/* The engine version reply is the record without its link. */
#define VESK_ENGINE_VERSION_SIZE 88u

typedef struct vesk_patterns_version {
    char name[VESK_PATTERNS_NAME_LEN]; /* NUL-terminated display name */
    uint32_t major;                    /* n / 100000 */
    uint32_t minor;                    /* (n / 100) % 1000 */
    uint32_t build;                    /* n % 100 */
    uint32_t reserved;                 /* zero */
    int64_t time;                      /* pattern (or engine) file time, seconds */
    struct vesk_patterns_version *next;
} vesk_patterns_version;

VESK_LAYOUT_ASSERT(offsetof(vesk_patterns_version, major) == 64, "patterns version major");
VESK_LAYOUT_ASSERT(offsetof(vesk_patterns_version, build) == 72, "patterns version build");
VESK_LAYOUT_ASSERT(offsetof(vesk_patterns_version, time) == 80, "patterns version time");
#if VESK_LAYOUT_LP64
VESK_LAYOUT_ASSERT(offsetof(vesk_patterns_version, next) == VESK_ENGINE_VERSION_SIZE,
                   "patterns version link follows the engine version block");
VESK_LAYOUT_ASSERT(sizeof(vesk_patterns_version) == 96, "patterns version is 96 bytes");
#endif

/* Frees every record of the list (each one block); returns NULL, so that
 * "head = vesk_event_free_patterns_version(head)" leaves nothing dangling. */
VESK_EXPORT vesk_patterns_version *vesk_event_free_patterns_version(vesk_patterns_version *head);

VESK_C_END

#endif
