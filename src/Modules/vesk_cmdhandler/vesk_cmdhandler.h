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

/* The rest of the module's own events, addressed to it directly (the reload
 * ids and state-ready also reach it through the dispatcher). */
VESK_CMDHANDLER_ENUM(vesk_cmdhandler_more_event_ids){
    VESK_EVENT_CMDHANDLER_SCAN_VM_STARTED = 0x132001u,
    VESK_EVENT_CMDHANDLER_SCAN_VM_PAUSED = 0x132002u,
    VESK_EVENT_CMDHANDLER_SCAN_VM_RESUMED = 0x132003u,
    VESK_EVENT_CMDHANDLER_SCAN_VM_STOPPED = 0x132004u,
    VESK_EVENT_CMDHANDLER_SCAN_VM_STALLED = 0x132005u,
    VESK_EVENT_CMDHANDLER_SCAN_DIRECTORY_DEPTH_EXCEEDED = 0x132009u,
    VESK_EVENT_CMDHANDLER_HC_CAT_COMMON = 0x13200bu,
    VESK_EVENT_CMDHANDLER_TESSEL_CONNECTION = 0x13200cu,
    VESK_EVENT_CMDHANDLER_GET_NOTIFICATIONS = 0x13200du,
    VESK_EVENT_CMDHANDLER_RELOAD_CONFIG = 0x13200eu,
    VESK_EVENT_CMDHANDLER_GET_AC_NOTIFICATIONS = 0x13200fu,
    VESK_EVENT_CMDHANDLER_AC_INV_REPORT = 0x132010u,
    VESK_EVENT_CMDHANDLER_RTIM_REPORT = 0x132011u,
    VESK_EVENT_CMDHANDLER_BM_REPORT = 0x132012u,
    VESK_EVENT_CMDHANDLER_CHECK_CMD_THREAD_STATUS = 0x132013u,
    VESK_EVENT_CMDHANDLER_IM_BASELINE_SCAN_COMPLETED = 0x132014u,
    VESK_EVENT_CMDHANDLER_IM_SCAN_FOR_CHANGES_COMPLETE = 0x132015u,
    VESK_EVENT_CMDHANDLER_IM_EVENT_FQ = 0x132016u,
    VESK_EVENT_CMDHANDLER_IM_PARTIAL_BASELINE_SCAN_COMPLETED = 0x132017u,
    VESK_EVENT_CMDHANDLER_SUSPICIOUS_EVENT = 0x132018u,
};

/* Events the command handler sends to modules outside the system. */
VESK_CMDHANDLER_ENUM(vesk_cmdhandler_peer_event_ids){
    VESK_EVENT_CORE_STOP_PROCESS = 0x100401u,
    VESK_EVENT_CORE_UPDATE_ENGINE = 0x100402u,
    VESK_EVENT_CORE_THREAD_POOL_MODE_CHANGED = 0x100403u,
    VESK_EVENT_ODSCAN_START_SCAN = 0x232001u,
    VESK_EVENT_ODSCAN_STOP_SCAN = 0x232002u,
    VESK_EVENT_ODSCAN_SET_NUM_WORKERS = 0x232005u,
    VESK_EVENT_RTSCAN_SKIP_ODS_FILE_SYSTEM = 0x319005u,
    VESK_EVENT_HOOK_GET_TOPN_BUSY_PROCESS = 0x33200au,
    VESK_EVENT_HOOK_GET_TOPN_DIR_PATH = 0x33200bu,
    VESK_EVENT_HOOK_SET_SELF_PROTECTION = 0x33200fu,
    VESK_EVENT_SAP_SET_SAPSCAN_ABILITY = 0x564002u,
    VESK_EVENT_SAP_SET_VM_CONFIG = 0x564003u,
    VESK_EVENT_IPC_HANG_TEST = 0x600401u,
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

/* Payload of the SAP module's machine settings (0x564003), 24 bytes; the
 * text is lent for the synchronous send. */
typedef struct vesk_sap_vm_config {
    uint8_t hash_flags; /* bits 7..4: hashing on, MD5, SHA-1, SHA-256 */
    uint8_t reserved1[3];
    uint32_t max_hash_file_size_mb;
    uint32_t rule_exclusion_enabled;
    uint8_t reserved2[4];
    const char *rule_exclusion;
} vesk_sap_vm_config;

#if VESK_LAYOUT_LP64
VESK_LAYOUT_ASSERT(offsetof(vesk_sap_vm_config, max_hash_file_size_mb) == 4, "sap size limit");
VESK_LAYOUT_ASSERT(offsetof(vesk_sap_vm_config, rule_exclusion_enabled) == 8, "sap rule switch");
VESK_LAYOUT_ASSERT(offsetof(vesk_sap_vm_config, rule_exclusion) == 16, "sap rule text");
VESK_LAYOUT_ASSERT(sizeof(vesk_sap_vm_config) == 24, "sap payload size");
#endif

#define VESK_SCAN_VM_ID_LEN 48

/* Payload of the on-demand scan start (0x232001), 64 bytes, zero-filled,
 * freed with the event. */
typedef struct vesk_scan_vm_request {
    char vm_id[VESK_SCAN_VM_ID_LEN]; /* byte 47 is always 0 */
    uint32_t profile_type;           /* 2 manual, 3 scheduled, 4/5 integrity */
    uint32_t scan_kind;              /* 2 anti-malware, 3 integrity */
    uint8_t reserved[8];
} vesk_scan_vm_request;

VESK_LAYOUT_ASSERT(offsetof(vesk_scan_vm_request, profile_type) == 48, "scan request profile");
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_vm_request, scan_kind) == 52, "scan request kind");
VESK_LAYOUT_ASSERT(sizeof(vesk_scan_vm_request) == 64, "scan request size");

/* Payload of the on-demand scan cancel (0x232002), 52 bytes. */
typedef struct vesk_scan_vm_cancel {
    char vm_id[VESK_SCAN_VM_ID_LEN];
    uint32_t scan_kind; /* 2 */
} vesk_scan_vm_cancel;

VESK_LAYOUT_ASSERT(offsetof(vesk_scan_vm_cancel, scan_kind) == 48, "scan cancel kind");
VESK_LAYOUT_ASSERT(sizeof(vesk_scan_vm_cancel) == 52, "scan cancel size");

#endif
