/* The scan-result cache, its policies and its machine configurations, for
 * callers outside the system: a component stores the verdict of a scanned
 * file as an opaque blob and asks for it again while the file, the machine's
 * scan configuration and the policy stay the same. The command handler sizes
 * the caches and fills the two tables. */
#ifndef SCANCACHE_H
#define SCANCACHE_H

#include <stddef.h>
#include <stdint.h>

#include "scancache_stats.h"
#include "vesk_defs.h"

VESK_C_BEGIN

/* Capacities of the caches, in this order; 0 means 100000. */
typedef struct scancache_config_s {
    uint32_t im;
    uint32_t am;
    uint32_t am_rt;
} scancache_config_s;

typedef struct scancache_time_s {
    uint32_t sec;
    uint32_t usec;
} scancache_time_s;

/* File attributes handed in by the caller. The cache reads ctime, mtime,
 * size and usn only; the caller's own members sit ahead of ctime (attrib,
 * mode) and between mtime and size (atime). Pinned below. */
typedef struct _vesk_file_attr_basic {
    uint32_t attrib; /* the caller's attribute bits */
    uint32_t mode;   /* the caller's file mode */
    uint64_t ctime;
    uint64_t mtime;
    uint64_t atime; /* not part of the key */
    uint64_t size;
    uint64_t usn;
} _vesk_file_attr_basic;

#ifdef __cplusplus
static_assert(offsetof(_vesk_file_attr_basic, ctime) == 8, "attr ctime");
static_assert(offsetof(_vesk_file_attr_basic, mtime) == 16, "attr mtime");
static_assert(offsetof(_vesk_file_attr_basic, atime) == 24, "attr atime");
static_assert(offsetof(_vesk_file_attr_basic, size) == 32, "attr size");
static_assert(offsetof(_vesk_file_attr_basic, usn) == 40, "attr usn");
static_assert(sizeof(_vesk_file_attr_basic) == 48, "attr size of record");
#else
_Static_assert(offsetof(_vesk_file_attr_basic, ctime) == 8, "attr ctime");
_Static_assert(offsetof(_vesk_file_attr_basic, mtime) == 16, "attr mtime");
_Static_assert(offsetof(_vesk_file_attr_basic, atime) == 24, "attr atime");
_Static_assert(offsetof(_vesk_file_attr_basic, size) == 32, "attr size");
_Static_assert(offsetof(_vesk_file_attr_basic, usn) == 40, "attr usn");
_Static_assert(sizeof(_vesk_file_attr_basic) == 48, "attr size of record");
#endif

/* One machine configuration of (uuid, kind); reference counted, read only
 * for whoever holds a reference from scancache_vm_cfg_get. */
typedef struct scancache_vmconfig_s {
    int32_t refcount;
    char *key; /* uuid followed by "/%2d" of the kind */
    uint32_t policy_id;
    unsigned char digest[32]; /* SHA-256 of BE32 policy, BE32 tenant, text */
    uint32_t tenant_id;
} scancache_vmconfig_s;

/* A policy; its members are the framework's own (opaque here). */
typedef struct scancache_policy_s scancache_policy_s;

/* Result cache. scancache_add owns blob from the call on (freed with free),
 * kept or not. On a hit scancache_get returns 1 and a copy of the cached
 * blob that the caller frees with free; else 0 with *blob NULL, *blob_size 0. */
VESK_EXPORT void scancache_add(const char *uuid, scancache_type_t kind, const char *fn,
                               uint32_t cost, const _vesk_file_attr_basic *attr, const void *extra,
                               uint32_t extra_len, void *blob, uint32_t blob_size);
VESK_EXPORT int scancache_get(const char *uuid, scancache_type_t kind, const char *fn,
                              const _vesk_file_attr_basic *attr, const void *extra,
                              uint32_t extra_len, void **blob, uint32_t *blob_size);
/* Resizes IM, AM and AM-RT; NULL resizes all three to 100000. */
VESK_EXPORT void scancache_cfg(const scancache_config_s *cfg);
VESK_EXPORT void scancache_flush(scancache_type_t kind);
VESK_EXPORT void scancache_flush_all(void);
VESK_EXPORT scancache_time_s scancache_stamp(void);
/* Milliseconds from earlier to later. */
VESK_EXPORT uint64_t scancache_cost(scancache_time_s earlier, scancache_time_s later);

/* Machine configurations. */
VESK_EXPORT void scancache_vm_cfg_set(const char *uuid, scancache_type_t kind, uint32_t policy_id,
                                      uint32_t tenant_id, const char *config);
VESK_EXPORT scancache_vmconfig_s *scancache_vm_cfg_get(const char *uuid, scancache_type_t kind);
VESK_EXPORT void scancache_vm_cfg_put(scancache_vmconfig_s *cfg);

/* Policies. Lists are comma-separated GLib patterns, matched case-blind. */
VESK_EXPORT void scancache_policy_set(uint32_t tenant_id, uint32_t policy_id, uint32_t expiry_secs,
                                      int use_usn, const char *includes, const char *excludes);
VESK_EXPORT scancache_policy_s *scancache_policy_get(uint32_t tenant_id, uint32_t policy_id);
VESK_EXPORT void scancache_policy_put(scancache_policy_s *policy);
/* 1 when the file may be cached under the policy. */
VESK_EXPORT int scancache_policy_match(scancache_policy_s *policy, const char *fn);

/* Seams for tests: a fixed wall clock in seconds (negative: the real one),
 * and an empty policy table. */
VESK_EXPORT void internal_scancache_set_clock_for_test(int64_t now_sec);
VESK_EXPORT void internal_scancache_policy_reset_for_test(void);

VESK_C_END

#endif
