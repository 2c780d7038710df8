/* Behaviour events: the payload records hook and behaviour-monitoring
 * modules send about what happened on the machine, each a common header
 * followed by behaviour objects (vesk_object.h); also the behaviour-monitor
 * report and the behaviour-monitor engine configuration. Shared layout. */
#ifndef VESK_OBJECT_EVENT_H
#define VESK_OBJECT_EVENT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vesk_am_config.h"
#include "vesk_defs.h"
#include "vesk_ioplugin.h"
#include "vesk_layout.h"
#include "vesk_object.h"
#include "vesk_scan_request.h"

VESK_C_BEGIN

#define VESK_OBJECT_COMMON_VERSION 1u

/* ext_flags of a file event: the real-time container exclusion is off. */
#define VESK_FILE_EXT_NO_CONTAINER_CHECK 0x100u

typedef struct vesk_object_common {
    uint32_t version;
    uint32_t opType;
    uint64_t opTime;
    char uuid[VESK_UUID_LEN]; /* may fill all 48 bytes without a NUL */
    void *data;
    void (*data_free)(void *data); /* NULL: plain free */
    uint32_t flags;
    vesk_ioplugin *ioplugin; /* owned: freed through its own Free, else plainly */
    uint32_t ext_flags;
} vesk_object_common;
typedef vesk_object_common vesk_object_common_t;

/* The request's ioplugin only borrows common.ioplugin while a module works
 * on it; the event's free releases the plug-in once, with the header. */
typedef struct vesk_file_common_t {
    vesk_object_common common;
    vesk_object_process_t *subject;
    vesk_scan_request *scan_request;
} vesk_file_common_t;

typedef struct vesk_process_exec_pre_t {
    vesk_object_common common;
    vesk_object_process_t *subject;
    vesk_object_file_t *object;
    vesk_object_file_t *targetFile;
    vesk_object_tag *tag;
} vesk_process_exec_pre_t;

typedef struct vesk_process_exec_post_t {
    vesk_object_common common;
    vesk_object_process_t *subject;
    vesk_object_process_t *object;
    vesk_object_file_t *targetFile;
    vesk_object_tag *tag;
} vesk_process_exec_post_t;

typedef struct vesk_process_clone_t {
    vesk_object_common common;
    vesk_object_process_t *subject;
    vesk_object_process_t *object;
    vesk_object_tag *tag;
} vesk_process_clone_t;

typedef struct vesk_process_mmap_t {
    vesk_object_common common;
    vesk_object_process_t *subject;
    vesk_object_file_t *object;
    vesk_object_tag *tag;
} vesk_process_mmap_t;

typedef struct vesk_process_terminate_t {
    vesk_object_common common;
    vesk_object_process_t *subject;
    vesk_object_process_t *object;
    vesk_object_tag *tag;
} vesk_process_terminate_t;

typedef struct vesk_process_common_t {
    vesk_object_common common;
    vesk_object_tag *tag;
} vesk_process_common_t;

/* The two objects are of the kinds (vesk_object_kind) their type says. */
typedef struct vesk_process_suspicious_t {
    vesk_object_common common;
    int32_t evtType;
    int32_t accessType;
    vesk_object_process_t *owner;
    int32_t targetType;
    int32_t srcType;
    void *targetObject;
    void *sourceObject;
    vesk_object_tag *tag;
} vesk_process_suspicious_t;

typedef struct vesk_network_event_t {
    vesk_object_common common;
    vesk_object_process_t *subject;
    vesk_object_netconn_t *object;
    vesk_object_tag *tag;
} vesk_network_event_t;

typedef struct vesk_dnsquery_event_t {
    vesk_object_common common;
    vesk_object_process_t *subject;
    vesk_object_dnsquery_t *object;
    vesk_object_tag *tag;
} vesk_dnsquery_event_t;

#define VESK_BM_VERSION_LEN 16
#define VESK_BM_PATTERN_LEN 20
#define VESK_BM_NAME_LEN 16
#define VESK_BM_REPORT_TEXTS 22

/* target_type 1: the target is a file and the target_* details are used. */
#define VESK_BM_TARGET_FILE 1u

/* The behaviour-monitor report; every pointer member is an owned text. */
typedef struct vesk_bm_report_event_t {
    uint32_t config_id;
    char uuid[VESK_UUID_LEN];
    char *policy_id;
    uint32_t spare;
    char engine_version[VESK_BM_VERSION_LEN];
    char pattern_version[VESK_BM_PATTERN_LEN];
    char *section_id;
    char process_name[VESK_BM_NAME_LEN];
    char *infected_file_path;
    char *command_line;
    char *target;
    uint32_t target_type;
    uint32_t action;
    uint32_t result_action;
    uint32_t error_code;
    int32_t user_id;
    int32_t group_id;
    char *user_name;
    char *group_name;
    char *file_md5;
    char *file_sha1;
    char *file_sha256;
    char *cve;
    char *mitre;
    char *malware_name; /* NULL: the agent is told "QJ_MALWARE_BEHAVIOR" */
    char *extra_text[3];
    int32_t aggressiveness_level;
    uint32_t target_true_type;
    uint32_t target_sub_true_type;
    uint64_t modification_time;
    uint32_t obj_process_pid;
    char *obj_command_line;
    char *obj_process_user_name;
    int32_t obj_process_launch_time;
    char *target_md5;
    char *target_sha1;
    char *target_sha256;
    char *process_chain;
} vesk_bm_report_event_t;

/* Header. Init sets the version and returns true (false for NULL). Uninit
 * frees data and the plug-in and clears both, so a second call frees
 * nothing. */
VESK_EXPORT bool VESKObjectCommonInit(vesk_object_common *common, uint32_t version);
VESK_EXPORT void VESKObjectCommonUninit(vesk_object_common *common);

/* Allocators give a zeroed record with the header's version 1, or NULL; the
 * file event also gets its scan request. Frees accept NULL and release the
 * header, then the owned members, then the record. Dumps log at level 7. */
VESK_EXPORT vesk_file_common_t *VESKFileCommonAlloc(void);
VESK_EXPORT void VESKFileCommonFree(vesk_file_common_t *event);
VESK_EXPORT void VESKFileCommonDump(const vesk_file_common_t *event);

VESK_EXPORT vesk_process_exec_pre_t *VESKProcessExecPreAlloc(void);
VESK_EXPORT void VESKProcessExecPreFree(vesk_process_exec_pre_t *event);
VESK_EXPORT void VESKProcessExecPreDump(const vesk_process_exec_pre_t *event);

VESK_EXPORT vesk_process_exec_post_t *VESKProcessExecPostAlloc(void);
VESK_EXPORT void VESKProcessExecPostFree(vesk_process_exec_post_t *event);
VESK_EXPORT void VESKProcessExecPostDump(const vesk_process_exec_post_t *event);

VESK_EXPORT vesk_process_clone_t *VESKProcessCloneAlloc(void);
VESK_EXPORT void VESKProcessCloneFree(vesk_process_clone_t *event);
VESK_EXPORT void VESKProcessCloneDump(const vesk_process_clone_t *event);

VESK_EXPORT vesk_process_mmap_t *VESKProcessMmapAlloc(void);
VESK_EXPORT void VESKProcessMmapFree(vesk_process_mmap_t *event);
VESK_EXPORT void VESKProcessMmapDump(const vesk_process_mmap_t *event);

VESK_EXPORT vesk_process_terminate_t *VESKProcessTerminateAlloc(void);
VESK_EXPORT void VESKProcessTerminateFree(vesk_process_terminate_t *event);
VESK_EXPORT void VESKProcessTerminateDump(const vesk_process_terminate_t *event);

VESK_EXPORT vesk_process_common_t *VESKProcessCommonAlloc(void);
VESK_EXPORT void VESKProcessCommonFree(vesk_process_common_t *event);

/* Objects of an unknown kind are logged ("Unknown object type %d") and left
 * unfreed: what they are is not known. */
VESK_EXPORT vesk_process_suspicious_t *VESKProcessSuspiciousAlloc(void);
VESK_EXPORT void VESKProcessSuspiciousFree(vesk_process_suspicious_t *event);
VESK_EXPORT void VESKProcessSuspiciousDump(const vesk_process_suspicious_t *event);

VESK_EXPORT vesk_network_event_t *VESKNetworkEventAlloc(void);
VESK_EXPORT void VESKNetworkEventFree(vesk_network_event_t *event);
VESK_EXPORT void VESKNetworkEventDump(const vesk_network_event_t *event);

VESK_EXPORT vesk_dnsquery_event_t *VESKDNSQueryEventAlloc(void);
VESK_EXPORT void VESKDNSQueryEventFree(vesk_dnsquery_event_t *event);
VESK_EXPORT void VESKDNSQueryEventDump(const vesk_dnsquery_event_t *event);

VESK_EXPORT vesk_bm_report_event_t *vesk_event_bm_report_new(void);
VESK_EXPORT void vesk_event_bm_report_free(vesk_bm_report_event_t *report);

#if VESK_LAYOUT_LP64
VESK_LAYOUT_ASSERT(offsetof(vesk_object_common, uuid) == 16, "header uuid");
VESK_LAYOUT_ASSERT(offsetof(vesk_object_common, data) == 64, "header data");
VESK_LAYOUT_ASSERT(offsetof(vesk_object_common, ioplugin) == 88, "header plug-in");
VESK_LAYOUT_ASSERT(sizeof(vesk_object_common) == 104, "header size");
VESK_LAYOUT_ASSERT(offsetof(vesk_file_common_t, scan_request) == 112, "file event request");
VESK_LAYOUT_ASSERT(offsetof(vesk_process_suspicious_t, targetObject) == 128, "suspicious objects");
VESK_LAYOUT_ASSERT(offsetof(vesk_bm_report_event_t, process_chain) == 344, "report chain");
#endif

VESK_C_END

#ifdef __cplusplus
#include <map>
#include <string>

/* The behaviour-monitor engine configuration; its members mean what the
 * behaviour monitor says, nothing inside reads them. */
struct vesk_bmengine_config {
    uint8_t switch1;
    uint8_t switch2;
    uint8_t switch3;
    uint32_t word1;
    uint32_t word2;
    std::map<std::string, std::string> items;
};

/* False for NULL; else switches and words cleared, the map emptied. */
VESK_EXPORT bool vesk_bm_config_init(vesk_bmengine_config *config);
/* False when either is NULL; a copy onto itself keeps its map. */
VESK_EXPORT bool vesk_bm_config_copy(const vesk_bmengine_config *from, vesk_bmengine_config *to);
#endif

#endif
