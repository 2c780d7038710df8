/* What the command handler shares with its peers: the ids of the events that
 * scan control sends it, the quarantine-full payload, and the entry of the
 * bulwark list files it writes and scan control reads. One declaration for
 * the writer, the readers and the stand-in. */
#ifndef VESK_CMDHANDLER_H
#define VESK_CMDHANDLER_H

#include <stddef.h>
#include <stdint.h>

#include "vesk_ids.h"
#include "vesk_layout.h"

#ifdef __cplusplus
#define VESK_CMDHANDLER_ENUM(tag) enum tag : uint32_t
#else
#define VESK_CMDHANDLER_ENUM(tag) enum tag
#endif

VESK_CMDHANDLER_ENUM(vesk_cmdhandler_event_ids){
    /* async from scan control, payload a vesk_scan_result freed with the event */
    VESK_EVENT_CMDHANDLER_SCAN_VM_RESULT = 0x132006u,
    /* async from scan control, payload a vesk_qtn_full_t (plain free) */
    VESK_EVENT_CMDHANDLER_SCAN_QUARANTINE_FULL = 0x13200au,
};

#undef VESK_CMDHANDLER_ENUM

#ifdef __cplusplus
static_assert((VESK_EVENT_CMDHANDLER_SCAN_VM_RESULT & 0xfff000u) == VESK_MODULE_CMD_HANDLER,
              "scan result event");
static_assert((VESK_EVENT_CMDHANDLER_SCAN_QUARANTINE_FULL & 0xfff000u) == VESK_MODULE_CMD_HANDLER,
              "quarantine full event");
#endif

#define VESK_QTN_UUID_LEN 48

/* Payload of the quarantine-full event, allocated zeroed. */
typedef struct vesk_qtn_full_t {
    char vm_uuid[VESK_QTN_UUID_LEN]; /* NUL-terminated */
    int32_t flag;                    /* 0: the global space limit was hit */
    int32_t reserved;                /* 0 */
    uint64_t used_kb;                /* space in use */
    uint64_t limit_mb;               /* quarantine space limit */
    uint64_t file_size;              /* bytes of the file that did not fit */
} vesk_qtn_full_t;

VESK_LAYOUT_ASSERT(offsetof(vesk_qtn_full_t, vm_uuid) == 0, "qtn full uuid");
VESK_LAYOUT_ASSERT(offsetof(vesk_qtn_full_t, flag) == 48, "qtn full flag");
VESK_LAYOUT_ASSERT(offsetof(vesk_qtn_full_t, reserved) == 52, "qtn full reserved");
VESK_LAYOUT_ASSERT(offsetof(vesk_qtn_full_t, used_kb) == 56, "qtn full used");
VESK_LAYOUT_ASSERT(offsetof(vesk_qtn_full_t, limit_mb) == 64, "qtn full limit");
VESK_LAYOUT_ASSERT(offsetof(vesk_qtn_full_t, file_size) == 72, "qtn full file size");
VESK_LAYOUT_ASSERT(sizeof(vesk_qtn_full_t) == 80, "qtn full size");

/* The bulwark list files: a 32-bit signed count in the host's byte order,
 * then that many 64-byte entries (a memory image, zero padding). */
#define VESK_BULWARK_CDF_FILE "BulwarkListCDF.dat"
#define VESK_BULWARK_UDF_FILE "BulwarkListUDF.dat"
#define VESK_BULWARK_SHA1_LEN 20
#define VESK_BULWARK_NAME_LEN 17 /* at most 16 characters and the NUL */

typedef struct vesk_bulwark_entry {
    uint32_t filter_crc;
    uint32_t source_type; /* 0 in the CDF list; not read by scan control */
    uint32_t action;
    uint8_t reserved1[4];
    int64_t expire_time; /* not read by scan control */
    uint8_t sha1[VESK_BULWARK_SHA1_LEN];
    char rule_name[VESK_BULWARK_NAME_LEN];
    uint8_t reserved2[3];
} vesk_bulwark_entry;

VESK_LAYOUT_ASSERT(offsetof(vesk_bulwark_entry, filter_crc) == 0, "bulwark crc");
VESK_LAYOUT_ASSERT(offsetof(vesk_bulwark_entry, source_type) == 4, "bulwark source");
VESK_LAYOUT_ASSERT(offsetof(vesk_bulwark_entry, action) == 8, "bulwark action");
VESK_LAYOUT_ASSERT(offsetof(vesk_bulwark_entry, expire_time) == 16, "bulwark expiry");
VESK_LAYOUT_ASSERT(offsetof(vesk_bulwark_entry, sha1) == 24, "bulwark sha1");
VESK_LAYOUT_ASSERT(offsetof(vesk_bulwark_entry, rule_name) == 44, "bulwark name");
VESK_LAYOUT_ASSERT(offsetof(vesk_bulwark_entry, reserved2) == 61, "bulwark tail");
VESK_LAYOUT_ASSERT(sizeof(vesk_bulwark_entry) == 64, "bulwark entry size");

#endif
