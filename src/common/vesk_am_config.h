/* Configuration payload records: one anti-malware scan configuration, a
 * protected machine's configuration with its hourly assignments, and the
 * global settings. Their member order and widths are shared with modules
 * and callers outside the framework. */
#ifndef VESK_AM_CONFIG_H
#define VESK_AM_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#include "vesk_defs.h"
#include "vesk_layout.h"

VESK_C_BEGIN

/* Scan flags (vesk_am_config.flags); names are those of the engine switches. */
#define SFLAG_ACTIVE_SCAN (1u << 0)
#define SFLAG_BACKUP_ENCODE (1u << 1)
#define SFLAG_CLEAN_BACKUP (1u << 2)
#define SFLAG_CLEAN_ZIP (1u << 3)
#define SFLAG_DECODE (1u << 4)
#define SFLAG_ENCRYPT_TEMP_FILE (1u << 5)
#define SFLAG_EXPAND_LITE (1u << 6)
#define SFLAG_EXTRACT_AMG (1u << 7)
#define SFLAG_EXTRACT_ARCHIVE (1u << 8)
#define SFLAG_KEEP_DECOMPRESS_FILE (1u << 9)
#define SFLAG_LOG (1u << 10)
#define SFLAG_PROCESS_ALL_FILE (1u << 11)
#define SFLAG_RED_ALERT (1u << 14)
#define SFLAG_SCAN_BP (1u << 15)
#define SFLAG_SCAN_MEMORY (1u << 16)
#define SFLAG_SMART_DECOMPRESS (1u << 17)
#define SFLAG_SOFTMICE (1u << 18)
#define VESK_AM_CONFIG_DEFAULT_FLAGS 0x6215bu

/* list_flags bits. */
#define VESK_LIST_FLAG_ARCHIVE_EXTS 0x1
#define VESK_LIST_FLAG_WILDCARD 0x2

/* Default working paths: constant texts, never owned by a record. */
#define VESK_AM_PATH_HOSPITAL "./scorra/hospital"
#define VESK_AM_PATH_TMP "./scorra/tmp"
#define VESK_AM_PATH_EXTRACT "./scorra/extract"
#define VESK_AM_PATH_LOG "./scorra/log"

#define VESK_ACTION_DENY 0
#define VESK_ACTION_QUARANTINE 2
#define VESK_ACTION_CLEAN 3
#define VESK_ACTION_DELETE 4
#define VESK_ACTION_PASS 25
#define VESK_ACTION_UNDEFINED 255

#define VESK_MALWARE_TYPES 17
#define VESK_OMBRA_LEVELS 4

typedef struct vesk_action_table {
    uint8_t act_1st[VESK_MALWARE_TYPES]; /* by the engine's virus major type */
    /* Indexed like act_1st, so one malware type selects a pair of actions. */
    uint8_t act_2nd[VESK_MALWARE_TYPES];
} vesk_action_table;

typedef struct vesk_ombra_action_table {
    /* Level n is entry n - 1: level 4 is act_1st[3]. */
    uint8_t act_1st[VESK_OMBRA_LEVELS]; /* by aggressive level 1 to 4 */
    uint8_t act_2nd[VESK_OMBRA_LEVELS];
    uint8_t overwrite_cdf_act; /* 255: the custom defence list keeps its own */
    /* Same convention as the member above: VESK_ACTION_UNDEFINED means that no overriding action
       is set. */
    uint8_t overwrite_udf_act;
} vesk_ombra_action_table;

/* Embedded in the scan configuration, which owns both texts here; there is no separate free
   function. With 64-bit pointers it takes 48 bytes, including 4 of padding before path_exclusion. */
typedef struct vesk_bm_config {
    int32_t enabled;
    int32_t report_enabled;
    int32_t action; /* 255: none */
    int32_t action_set;
    int32_t path_exclusion_enabled;
    char *path_exclusion;
    int32_t detection_level;
    int32_t prevention_level;
    char *rule_exclusion;
} vesk_bm_config;

/* The type of a text tells who owns it: each char * member, those of bmConfig included, belongs to
   the record and is freed with it, while each const char * is borrowed. Adding, moving or widening
   a member shifts the offsets checked further down. */
typedef struct vesk_am_config {
    int32_t config_id;
    /* The only byte before an array of pointers; on a 64-bit platform 3 bytes of padding follow
       it. */
    int8_t list_allow_blank_item;
    char *extlist_ArchProcessExclude;
    char *extlist_ArchProcessBlock;
    char *extlist_ArchProcess;
    char *extlist_ProcessExclude;
    char *extlist_ProcessBlock;
    char *extlist_Process;
    char *scan_dir_list;
    char *exception_file_list;
    char *exception_dir_list;
    char *exception_proc_list;
    int32_t exception_proc_wildcard_enabled;
    /* A union of SFLAG_ bits, tested with &. */
    uint32_t flags;
    int32_t scanlayer_decompress;
    int32_t scanlayer_msg;
    int32_t scanlayer_ole;
    int32_t scanlayer_rtf;
    int32_t extract_file_count;
    int32_t extract_file_ratio;
    int32_t extract_file_size;
    int32_t cfg_spyware;
    int32_t cfg_greyarea;
    int32_t cfg_product_id;
    int32_t cfg_PETrapSensitivity;
    int8_t cfg_ScriptPatternOption;
    int8_t cfg_MailTrap;
    int8_t cfg_aggressive;
    int8_t strip_macro;
    /* Working paths: not owned; whoever sets one keeps its text alive. */
    const char *path_hospital;
    /* Equality compares these paths by address, so records that are to be shared must point at the
       same text, not at equal ones. */
    const char *path_tmp;
    const char *path_extract;
    const char *path_log;
    uint16_t heuristic_level;
    uint32_t memory_decompress_size;
    int32_t verbose_level;
    int16_t active_action_enable;
    /* Holds one of the VESK_ACTION_ values; a new record has 25 here, while action_other and
       action_generic start as 0, which is VESK_ACTION_DENY. */
    int16_t action_1st;
    int16_t action_2nd;
    int16_t action_other;
    int16_t action_generic;
    /* Starts at the odd multiple of 2, offset 198, which works because it consists of bytes and
       needs no alignment. */
    vesk_action_table action_table;
    uint8_t cfg_scanole;
    uint8_t cfg_scanole_exploit;
    int8_t scan_network_directory;
    uint8_t cpu_limit;
    int32_t cpu_usage_level;
    int32_t list_flags;
    int32_t scan_mode;
    /* Owned, copied and freed like the other lists, though reserved_text2 is left out of the
       equality test. */
    char *reserved_text1;
    char *reserved_text2;
    char *reserved_text3;
    char *mime_typelist_ProcessExclude;
    char *mime_typelist_ProcessBlock;
    char *mime_typelist_Process;
    int32_t cfg_ombra_aggressive_level;
    vesk_ombra_action_table ombra_action_table;
    int32_t cfg_ombra_detection_level;
    int32_t cfg_ombra_prevention_level;
    int32_t ombra_rule_exclusion_enabled;
    char *ombra_rule_exclusion;
    int32_t soDetectionEnabled;
    int32_t soSubmissionEnabled;
    uint8_t hash_flags;
    uint32_t max_hash_file_size_mb;
    vesk_bm_config bmConfig;
} vesk_am_config;

/* 7 days of 24 hours. */
#define VESK_HOURS_PER_WEEK 168

/* Indexes into vesk_vm_config.am_config; -1 means no configuration. */
typedef struct vesk_am_assignment {
    /* Signed bytes, so an index can reach 127 at most, and every value must be below n_am_config
       or be -1. */
    int8_t ss_idx;
    int8_t ms_idx;
    /* One index for each hour of the week, so the same scan configuration can serve many hours
       without being stored again. */
    int8_t rts_idx[VESK_HOURS_PER_WEEK];
} vesk_am_assignment;

/* Lives inside vesk_vm_config by value. filtering_rules_override is its one owned text, released
   by vesk_event_free_sensor_config. */
typedef struct vesk_sensor_config {
    int32_t sensor_indicator_enabled;
    int32_t sensor_activity_enabled;
    int32_t calculate_all_file_hashes_enabled;
    int32_t activity_data_format;
    int32_t activity_debug_mode;
    char *filtering_rules_override;
    int32_t udso_enabled;
    int32_t ioc_enabled;
    int32_t file_chmod_event_enabled;
    int32_t file_delete_event_enabled;
    int32_t file_types_all_supported;
} vesk_sensor_config;

/* Leaves 47 characters beside the terminator, enough for the usual 36-character text form of a
   UUID. */
#define VESK_UUID_LEN 48

/* Owns its scan configurations, the array that lists them and the six kernel_exclude texts. The
   assignment only refers to entries of that array by index, so reordering or removing entries
   means adjusting the indexes too. */
typedef struct vesk_vm_config {
    char uuid[VESK_UUID_LEN]; /* the last byte is always 0 */
    int32_t conf_from_agent;
    /* The number of slots in am_config, counted from the allocation and not from how many have
       been filled. */
    int32_t n_am_config;
    /* A slot may be NULL. Each record may stand in one slot only, since every slot is freed on its
       own. */
    vesk_am_config **am_config;
    vesk_am_assignment am_assignment;
    vesk_sensor_config sensor;
    char *kernel_exclude_folder;
    char *kernel_exclude_file;
    char *kernel_exclude_process;
    char *kernel_exclude_folder_all;
    char *kernel_exclude_file_all;
    char *kernel_exclude_process_all;
    int32_t xdrWaveFieldsEnabled;
    uint32_t processChainInfoSizeThresholdKB;
} vesk_vm_config;

/* Embedded by value twice in the global record. It owns its three texts, and its free function
   leaves the struct itself in place. */
typedef struct vesk_proxy_config {
    int32_t enable;
    int32_t proxy_word; /* carried unchanged */
    int32_t port;
    int32_t auth_enable;
    char *addr;
    char *user;
    char *pass; /* secret: never logged, wiped before it is freed */
} vesk_proxy_config;

/* Active features (vesk_global_config.features), from the top bit down. */
#define VESK_FEATURE_AC 0x8000u
/* Each feature is one bit, so they combine with |: AM and IM together are 0x4400. */
#define VESK_FEATURE_AM 0x4000u
#define VESK_FEATURE_DPI 0x2000u
#define VESK_FEATURE_FW 0x1000u
#define VESK_FEATURE_ICAP 0x0800u
#define VESK_FEATURE_IM 0x0400u
#define VESK_FEATURE_LI 0x0200u
#define VESK_FEATURE_RELAY 0x0100u
#define VESK_FEATURE_SAP 0x0080u
#define VESK_FEATURE_QLT 0x0040u
/* The lowest named bit; bits 0 to 4 have no name here. */
#define VESK_FEATURE_SENSOR 0x0020u

/* Owns every text it points to, so whoever fills it must store allocated copies and not literals.
   Texts marked secret are released through another function than the rest, so a new one has to
   join the matching list in vesk_event_free_global_config. */
typedef struct vesk_global_config {
    int32_t tessel_enable;
    /* Must match the length of tessel_servers, since the free function takes it as the number of
       entries. */
    int32_t n_tessel_server;
    char **tessel_servers;
    int32_t global_server_enable;
    int32_t disable_verify_peer;
    char *tessel_global_server;
    int32_t proxy_enable;
    char *proxy_addr;
    int32_t proxy_port;
    int32_t proxy_auth_enable;
    char *proxy_auth_user;
    char *proxy_auth_pass; /* secret */
    char *kvn_guid;
    char *agent_guid;
    int32_t max_quarantined_space_mb;
    int32_t max_guest_quarantined_space_mb;
    int32_t max_quarantined_file_size_b;
    uint32_t max_file_scan_size_mb;
    int32_t max_concurrent_scans;
    int32_t conf_from_agent;
    int32_t host_id;
    char *host_guid;
    char *host_name;
    int32_t tenant_id;
    char *tenant_guid;
    char *tenant_name;
    char *company_id;
    uint8_t sap_feature_on;
    int64_t sap_license_expiry;
    int32_t scorrax_scan_enabled;
    int32_t scorrax_assessment_mode;
    int32_t white_parent_process_enabled;
    int32_t fetch_pattern_with_new_auid;
    char *tally_server;
    /* Held by value, so it needs no allocation and is there even when no proxy is set. */
    vesk_proxy_config tally_proxy;
    /* 16 bits wide, just enough for the highest feature bit, 0x8000. */
    uint16_t features;
    char *database_key; /* secret */
    char *agent_version;
    int32_t write_deferred_scan;
    uint8_t im_realtime;
    uint8_t container_file_on_access_scan;
    int32_t thread_pool_mode;
    int32_t driver_fallback;
    uint8_t multi_thread_scan;
    int32_t multi_thread_scan_count;
    int32_t agent_hardening;
    char *agent_harden_password; /* secret */
    int32_t pattern_ring_paused;
    int32_t event_source_mode;
    char *pyn_host_guid;
    char *pyn_tenant_guid;
    char *pyn_inv_url;
    char *pyn_hardcode_device_key; /* secret */
    char *pyn_device_key;          /* secret */
    char *pyn_backend_url;
    char *pyn_device_id;
    char *pyn_server_key; /* secret */
    uint8_t pyn_is_spc;
    char *fast_track_status;
    int64_t fast_track_duration_second;
    int64_t fast_track_upload_interval_second;
    int64_t fast_track_start_time;
    char *skip_fs_types_rts;
    vesk_proxy_config kvn_proxy;
    char *cpu_usage;
    int32_t cpu_usage_level;
    int32_t wildcard_exclusion;
    char *sys_root_ca;
    int32_t enable_auto_purge_quarantined_folder;
    int32_t hyper_sensitive_mode_enabled;
    int32_t suspicious_trigger_type;
    char *filter_driver_ver;
    char *vfs_filter_driver_ver;
} vesk_global_config;

#if VESK_LAYOUT_LP64
/* These checks turn a changed member order or width into a build error on LP64 platforms, where
   modules built against the same layout would otherwise read wrong members. This one is 17 + 17
   bytes. */
VESK_LAYOUT_ASSERT(sizeof(vesk_action_table) == 34, "action table");
VESK_LAYOUT_ASSERT(sizeof(vesk_ombra_action_table) == 10, "ombra action table");
/* Two single indexes and 168 hourly ones: 2 + 168. */
VESK_LAYOUT_ASSERT(sizeof(vesk_am_assignment) == 170, "assignment");
VESK_LAYOUT_ASSERT(offsetof(vesk_am_config, extlist_ArchProcessExclude) == 8, "am config lists");
/* Ten list pointers fill offsets 8 to 87, and the wildcard switch takes 88 to 91. */
VESK_LAYOUT_ASSERT(offsetof(vesk_am_config, flags) == 92, "am config flags");
VESK_LAYOUT_ASSERT(offsetof(vesk_am_config, path_hospital) == 144, "am config paths");
VESK_LAYOUT_ASSERT(offsetof(vesk_am_config, heuristic_level) == 176, "am config heuristic");
/* heuristic_level ends at 178, 2 bytes of padding follow, then two 4-byte members up to 188 and
   five 2-byte ones up to 198. */
VESK_LAYOUT_ASSERT(offsetof(vesk_am_config, action_table) == 198, "am config action table");
VESK_LAYOUT_ASSERT(offsetof(vesk_am_config, cpu_usage_level) == 236, "am config cpu usage");
VESK_LAYOUT_ASSERT(offsetof(vesk_am_config, reserved_text1) == 248, "am config reserved");
VESK_LAYOUT_ASSERT(offsetof(vesk_am_config, ombra_action_table) == 300, "am config ombra");
/* The table ends at 310 and is padded to 312; three 4-byte members reach 324, and the pointer
   needs a multiple of 8. */
VESK_LAYOUT_ASSERT(offsetof(vesk_am_config, ombra_rule_exclusion) == 328, "am config rules");
VESK_LAYOUT_ASSERT(offsetof(vesk_am_config, bmConfig) == 352, "am config bm");
/* 352 bytes before bmConfig and its own 48. */
VESK_LAYOUT_ASSERT(sizeof(vesk_am_config) == 400, "am config size");
VESK_LAYOUT_ASSERT(offsetof(vesk_vm_config, am_config) == 56, "vm config array");
/* The assignment starts at 64 and ends at 234; 6 bytes of padding align the sensor record, which
   holds a pointer. */
VESK_LAYOUT_ASSERT(offsetof(vesk_vm_config, sensor) == 240, "vm config sensor");
VESK_LAYOUT_ASSERT(sizeof(vesk_vm_config) == 352, "vm config size");
/* Four 4-byte members and three pointers: 16 + 24. */
VESK_LAYOUT_ASSERT(sizeof(vesk_proxy_config) == 40, "proxy size");
VESK_LAYOUT_ASSERT(offsetof(vesk_global_config, tally_proxy) == 208, "global tally proxy");
VESK_LAYOUT_ASSERT(offsetof(vesk_global_config, kvn_proxy) == 432, "global kvn proxy");
VESK_LAYOUT_ASSERT(sizeof(vesk_global_config) == 528, "global config size");
#endif

/* Scan configuration: allocation with every default, release, deep copy,
 * trace dump at level 7 and the equality used to share one copy among
 * machines. The free functions accept NULL. */
VESK_EXPORT vesk_am_config *vesk_event_new_am_config(void);
VESK_EXPORT void vesk_event_free_am_config(vesk_am_config *config);
/* The result belongs to the caller and is released with vesk_event_free_am_config. NULL means a
   null source or no memory. */
VESK_EXPORT vesk_am_config *vesk_am_config_copy(const vesk_am_config *old_config);
/* The return value carries no information; it is 0 whatever was printed. */
VESK_EXPORT int dump_am_config(const vesk_am_config *config);
/* 1 when equal, 0 otherwise, and also 0 when either argument is NULL. */
VESK_EXPORT int vesk_am_config_t_equal(const vesk_am_config *a, const vesk_am_config *b);
VESK_EXPORT int vesk_text_equal(const char *a, const char *b);

/* NULL only when memory runs out; a count of 0 or less gives a record without an array. */
VESK_EXPORT vesk_vm_config *vesk_event_new_vm_config(const char *uuid, int n_am_config);
/* Also frees each scan configuration stored in the record, so those must not be freed or used
   afterwards. */
VESK_EXPORT void vesk_event_free_vm_config(vesk_vm_config *config);
/* Returns its argument, which still has to be released by its owner. */
VESK_EXPORT vesk_sensor_config *vesk_event_free_sensor_config(vesk_sensor_config *sensor);

VESK_EXPORT vesk_global_config *vesk_event_new_global_config(int n_tessel_server);
VESK_EXPORT void vesk_event_free_global_config(vesk_global_config *config);
/* For records embedded elsewhere: it empties the proxy but does not free it. */
VESK_EXPORT void vesk_event_free_proxy_config(vesk_proxy_config *proxy);

VESK_C_END

#endif
