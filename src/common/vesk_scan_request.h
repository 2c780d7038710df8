/* The file scan request: one file to scan with the data the requester knows
 * of it and the engine I/O plug-in over it. Shared layout. */
#ifndef VESK_SCAN_REQUEST_H
#define VESK_SCAN_REQUEST_H

#include <stddef.h>
#include <stdint.h>

#include "vesk_am_config.h"
#include "vesk_defs.h"
#include "vesk_ioplugin.h"
#include "vesk_layout.h"

VESK_C_BEGIN

#define VESK_PROFILE_REALTIME 1
#define VESK_PROFILE_MANUAL 2
#define VESK_PROFILE_SCHEDULED 3

#define VESK_VOLUME_NETWORK 2

/* Fills volume_name (at most length bytes with its NUL) through the file's
 * plug-in context and writes the volume type and, in the next byte, the
 * resolved flag; 0 when it filled the name. */
typedef int (*vesk_volume_resolver_fn)(void *context, char *volume_name, int length,
                                       uint8_t *volume_type_then_resolved);

typedef struct vesk_scan_request {
    char vm_uuid[VESK_UUID_LEN];
    uint16_t profile_type;
    uint16_t scan_kind;
    uint16_t event_type;
    uint16_t request_word; /* carried into the result unchanged */
    uint8_t volume_type;
    uint8_t volume_resolved;
    uint8_t request_byte; /* carried into the result unchanged */
    int32_t mount_prefix_len;
    uint32_t scan_id;
    vesk_ioplugin *ioplugin; /* owned: freed through its own Free */
    vesk_volume_resolver_fn volume_resolver;
    vesk_am_config *config; /* borrowed: the sender keeps it alive */
    uint32_t option;
    char *path;
    char *request_text1;
    char *real_path;
    uint64_t size;
    uint8_t is_scanLargeFile;
    int32_t process_id;
    uint32_t process_number2;
    uint64_t process_value_a;
    uint64_t process_value_b;
    char *container_id; /* moved into the scan result by scan control */
    uint64_t mtime_ns;
    uint64_t request_value1;
    uint64_t request_value2;
    char *process_image_path;
    uint32_t open_flags;
    char *request_text2;
    char *request_text3;
} vesk_scan_request;

#if VESK_LAYOUT_LP64
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_request, profile_type) == 48, "request profile");
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_request, mount_prefix_len) == 60, "request mount prefix");
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_request, ioplugin) == 72, "request plug-in");
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_request, path) == 104, "request path");
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_request, size) == 128, "request size");
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_request, container_id) == 168, "request container");
VESK_LAYOUT_ASSERT(sizeof(vesk_scan_request) == 232, "request size of record");
#endif

VESK_EXPORT vesk_scan_request *vesk_event_new_scan_request(void);
/* Frees the owned texts and the plug-in (through its Free, else plainly);
 * config is borrowed and never freed. */
VESK_EXPORT void vesk_event_free_scan_request(vesk_scan_request *request);

VESK_C_END

#endif
