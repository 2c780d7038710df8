/* The scan result: the outcome of one scan of one file, with its detection,
 * object and error lists and three detection blocks. Scan control writes it;
 * the command handler, real-time scan and outside modules read it, all from
 * this one declaration. */
#ifndef VESK_SCAN_RESULT_H
#define VESK_SCAN_RESULT_H

#include <stddef.h>
#include <stdint.h>

#include "vesk_defs.h"
#include "vesk_layout.h"
#include "vesk_scan_request.h"

VESK_C_BEGIN

/* result_code values. */
#define VESK_RESULT_NONE 0
#define VESK_RESULT_CLEAN 1
#define VESK_RESULT_DETECTION 2
#define VESK_RESULT_FAILED 3
#define VESK_RESULT_UNSCANNABLE 4
#define VESK_RESULT_EXCLUDED_EXT 5
#define VESK_RESULT_EXCLUDED_DIR 6
#define VESK_RESULT_EXCLUDED_FILE 7
#define VESK_RESULT_SKIPPED 8
#define VESK_RESULT_BLOCKED_EXT 9
#define VESK_RESULT_EXCLUDED_MIME 10
#define VESK_RESULT_BLOCKED_MIME 11
#define VESK_RESULT_ACTIVE_CONTENT 12
#define VESK_RESULT_BLOCKED_UNSUITABLE_EXT 13
#define VESK_RESULT_EVENT_SKIPPED 14
#define VESK_RESULT_EXCLUDED_PROCESS 15

#define VESK_SHA1_LEN 20
#define VESK_SHA1_HEX_LEN 40
#define VESK_VIRUS_NAME_LEN 64
#define VESK_VERSION_TEXT_LEN 64

/* Index of the detection blocks. */
#define VESK_DETECTION_UDF 0
#define VESK_DETECTION_CDF 1
#define VESK_DETECTION_GLOBAL 2
#define VESK_DETECTION_BLOCKS 3

typedef struct vesk_scan_virus_info {
    char name[VESK_VIRUS_NAME_LEN]; /* NUL at the last byte at the latest */
    char *inner_name;               /* owned, may be NULL */
    uint32_t result_code;
    uint32_t malware_type;
    uint8_t act_1st;
    uint8_t act_2nd;
    int32_t act_1st_error_code;
    int32_t act_2nd_error_code;
    uint64_t ctime_ns;
    uint64_t mtime_ns;
    char *detected_sha1; /* owned copy, or NULL */
    struct vesk_scan_virus_info *next;
} vesk_scan_virus_info;

typedef struct vesk_scan_object_info {
    char *object_name; /* owned */
    int32_t data_type_major;
    int32_t data_type_minor;
    char *type_name; /* owned */
    char *extension; /* owned */
    int32_t reserved;
    struct vesk_scan_object_info *next;
} vesk_scan_object_info;

typedef struct vesk_scan_error_info {
    char *text; /* owned */
    int32_t error_code;
    struct vesk_scan_error_info *next;
} vesk_scan_error_info;

typedef struct vesk_scan_detection {
    char *name;        /* owned */
    char *second_name; /* owned */
    char *kind_name;   /* owned: "CDF_DETECTION", "UDF_DETECTION", ... */
    uint16_t act_1st;
    uint16_t act_2nd;
    int32_t malware_type;
    int32_t level;       /* -1: none */
    char *detected_sha1; /* owned: 40 upper-case hex digits */
} vesk_scan_detection;

typedef struct vesk_scan_hash_config {
    uint32_t hashValueCalEnabled;
    uint32_t maxHashFileSizeBytes;
    uint32_t hash_types; /* 1 MD5, 2 SHA-1 (file and path), 4 SHA-256 */
} vesk_scan_hash_config;

typedef void (*vesk_config_info_release_fn)(void *config_info);

typedef struct vesk_scan_result {
    char vm_uuid[VESK_UUID_LEN];
    uint16_t profile_type;
    uint16_t scan_kind;
    uint16_t event_type;
    uint16_t request_word;
    uint8_t volume_type;
    uint8_t volume_resolved;
    uint8_t request_byte;
    char volume_name[5];
    int32_t mount_prefix_len;
    char *target;    /* owned */
    char *real_path; /* owned */
    uint64_t target_size;
    uint8_t is_scanLargeFile;
    uint32_t scan_id;
    char *quarantine_info; /* owned */
    int64_t quarantine_size;
    int32_t quarantine_type;
    int32_t nr_virus_info;
    vesk_scan_virus_info *virus_info_head; /* owned list */
    vesk_scan_virus_info *virus_info_tail;
    uint8_t active_action_enable;
    uint8_t act_1st;
    uint8_t act_2nd;
    uint8_t action_other;
    uint8_t action_generic;
    int8_t cpu_limit;
    uint8_t engine_scanned;
    uint8_t action_table[2 * VESK_MALWARE_TYPES];
    int32_t result_code;
    int32_t error_code;
    int32_t act_1st_error_code;
    int32_t act_2nd_error_code;
    void *time_info; /* borrowed timing record, or NULL */
    uint32_t max_layer;
    int32_t nr_unscannable;
    int32_t skipped;
    int32_t nr_plain_detection;
    uint32_t nr_virus;
    uint32_t nr_error;
    uint32_t nr_action_error;
    uint32_t nr_virus_cleaned;
    uint32_t nr_action_deny;
    uint32_t nr_action_quarantine;
    uint32_t nr_virus_in_compressed_file;
    int32_t config_id;
    vesk_volume_resolver_fn volume_resolver;
    uint8_t tessel_enabled;
    uint32_t AuEngineType;
    char engine_version[VESK_VERSION_TEXT_LEN];
    char pattern_version[VESK_VERSION_TEXT_LEN];
    uint8_t reserved[128];
    uint32_t option;
    int32_t data_type_major;
    int32_t data_type_minor;
    char *mime_type;      /* owned */
    char *file_extension; /* owned */
    void *config_info;    /* released through config_info_release, else freed */
    vesk_config_info_release_fn config_info_release;
    int32_t nr_object_info;
    vesk_scan_object_info *object_info_head; /* owned list */
    vesk_scan_object_info *object_info_tail;
    int32_t nr_error_info;
    vesk_scan_error_info *error_info_head; /* owned list */
    vesk_scan_error_info *error_info_tail;
    int32_t parent_layer_count;
    char **parent_layer_names; /* borrowed */
    uint64_t ctime_ns;
    uint64_t mtime_ns;
    char *detected_sha1; /* borrowed, often from a detection block */
    int32_t process_id;
    uint32_t process_number2;
    uint64_t process_value_a;
    uint64_t process_value_b;
    char *process_image_path; /* owned */
    uint8_t *object_sha1;     /* owned, 20 bytes */
    int32_t aggressiveness_level;
    int32_t detection_word;
    int32_t prevention_level;
    uint32_t soSubmissionEnabled;
    int32_t ombra_detection_level;
    uint8_t ombra_action_table[10];
    vesk_scan_detection detections[VESK_DETECTION_BLOCKS];
    vesk_scan_hash_config hash_config;
    uint32_t hash_types_done;
    char *file_md5;         /* owned */
    char *file_sha1;        /* owned */
    char *file_sha256;      /* owned */
    char *path_sha1;        /* owned */
    uint8_t *file_sha1_bin; /* owned, 20 bytes */
    uint8_t *path_sha1_bin; /* owned, 20 bytes */
    char *container_id;     /* owned */
    int32_t corrupted_pe;
    int32_t nr_pacp;
    int32_t virus_in_scan;
    int32_t last_action_status;
    uint64_t request_value1;
    uint64_t request_value2;
    uint8_t send_flag;
    char *spare_text;    /* owned */
    char *process_chain; /* owned */
} vesk_scan_result;

#if VESK_LAYOUT_LP64
VESK_LAYOUT_ASSERT(sizeof(vesk_scan_virus_info) == 128, "virus info size");
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_virus_info, detected_sha1) == 112, "virus info sha1");
VESK_LAYOUT_ASSERT(sizeof(vesk_scan_object_info) == 48, "object info size");
VESK_LAYOUT_ASSERT(sizeof(vesk_scan_error_info) == 24, "error info size");
VESK_LAYOUT_ASSERT(sizeof(vesk_scan_detection) == 48, "detection size");
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_result, volume_name) == 59, "result volume name");
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_result, target) == 72, "result target");
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_result, virus_info_head) == 128, "result virus list");
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_result, action_table) == 151, "result action table");
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_result, volume_resolver) == 264, "result resolver");
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_result, engine_version) == 280, "result engine version");
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_result, option) == 536, "result option");
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_result, config_info) == 568, "result config info");
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_result, detected_sha1) == 664, "result detected sha1");
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_result, detections) == 744, "result detection blocks");
VESK_LAYOUT_ASSERT(offsetof(vesk_scan_result, container_id) == 952, "result container");
VESK_LAYOUT_ASSERT(sizeof(vesk_scan_result) == 1016, "result size");
#endif

VESK_EXPORT vesk_scan_result *vesk_event_new_scan_result(void);
/* Removes the first detection node; nothing happens on an empty list. */
VESK_EXPORT vesk_scan_result *vesk_event_free_top_virus_info(vesk_scan_result *result);
VESK_EXPORT vesk_scan_result *vesk_event_free_virus_info(vesk_scan_result *result);
/* Frees everything the result owns; borrowed members are left alone. */
VESK_EXPORT void vesk_event_free_scan_result(vesk_scan_result *result);
/* A deep copy that shares nothing owned with its source and holds no
 * configuration reference. */
VESK_EXPORT vesk_scan_result *vesk_event_duplicate_scan_result(const vesk_scan_result *result);

VESK_C_END

#endif
