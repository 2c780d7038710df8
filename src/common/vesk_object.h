/* Behaviour objects: the plain records that hook and behaviour-monitoring
 * modules fill to say what a behaviour event is about (a file, a process, a
 * connection, a DNS query, a memory region, an API call, a tag chain).
 * Shared layout; each record has an allocator, a free and a dump here. */
#ifndef VESK_OBJECT_H
#define VESK_OBJECT_H

#include <stddef.h>
#include <stdint.h>

#include "vesk_defs.h"

VESK_C_BEGIN

#define VESK_OBJECT_VERSION 1u
#define VESK_OBJECT_TAG_VERSION 2u

#define VESK_OBJECT_NAME_LEN 16
#define VESK_OBJECT_APICALL_ARGS 6

#define VESK_OBJECT_MD5_LEN 16
#define VESK_OBJECT_SHA1_LEN 20
#define VESK_OBJECT_SHA256_LEN 32

/* What a source or target object of a suspicious event is. */
typedef enum vesk_object_kind {
    VESK_OBJECT_KIND_TEXT = 0,
    VESK_OBJECT_KIND_FILE = 1,
    VESK_OBJECT_KIND_PROCESS = 2,
    VESK_OBJECT_KIND_NETCONN = 3,
    VESK_OBJECT_KIND_DNSQUERY = 4,
    VESK_OBJECT_KIND_MEMORY = 5,
    VESK_OBJECT_KIND_APICALL = 6,
    VESK_OBJECT_KIND_TAG = 7,
    VESK_OBJECT_KIND_TEXT_8 = 8,
    VESK_OBJECT_KIND_TEXT_9 = 9,
} vesk_object_kind;

/* Every pointer member is owned: the record's free releases it. */
typedef struct vesk_object_file_t {
    uint32_t version;
    uint64_t size;
    uint32_t flags;
    char *path;
    int32_t uid;
    int32_t gid;
    char *username;
    char *groupname;
    uint64_t ctime;
    uint64_t mtime;
    uint8_t *md5;    /* 16 bytes or NULL */
    uint8_t *sha1;   /* 20 bytes or NULL */
    uint8_t *sha256; /* 32 bytes or NULL */
} vesk_object_file_t;

typedef struct vesk_object_process_t {
    uint32_t version;
    int32_t sid;
    int32_t ppid;
    int32_t pid;
    int32_t tid;
    char *cid;
    char name[VESK_OBJECT_NAME_LEN]; /* may fill all 16 bytes without a NUL */
    char *cmdline;
    uint64_t ctime;
    uint64_t mtime;
    vesk_object_file_t *file; /* the process image */
    int32_t ruid;
    int32_t rgid;
    char *rusername;
    char *rgroupname;
    int32_t euid;
    int32_t egid;
    char *eusername;
    char *egroupname;
} vesk_object_process_t;

typedef struct vesk_object_netconn_t {
    uint32_t version;
    uint16_t family;
    uint16_t protocol;
    uint16_t localPort;
    uint16_t remotePort;
    char *localAddr;
    char *remoteAddr;
} vesk_object_netconn_t;

typedef struct vesk_object_dnsquery_t {
    uint32_t version;
    char *queryPath;
} vesk_object_dnsquery_t;

typedef struct vesk_object_memory_t {
    uint32_t version;
    uint64_t start;
    uint64_t end;
    uint64_t flags;
    uint32_t type;
    uint32_t mode;
    vesk_object_file_t *file; /* or NULL */
} vesk_object_memory_t;

typedef struct vesk_object_apicall_t {
    uint32_t version;
    int32_t apiType;
    int32_t apiId;
    int32_t hookNum;
    char *apiName;
    char *args[VESK_OBJECT_APICALL_ARGS]; /* each may be NULL */
    char *rv;                             /* the return value as text */
} vesk_object_apicall_t;

/* One link of a tag chain; next owns the rest of the chain. */
typedef struct vesk_object_tag {
    uint32_t version;
    uint32_t evtID;
    char *evtName;
    char *provider;
    char *cves;
    char *mitreTactics;
    char *mitreTechniques;
    char *extraData;
    struct vesk_object_tag *next;
    char *behaviorType;
    uint32_t action;
    uint32_t rating;
} vesk_object_tag;

/* Allocators give a zeroed record with its version, or NULL. Frees accept
 * NULL. Dumps log at level 7 and return their record (the tag dump NULL). */
VESK_EXPORT vesk_object_file_t *VESKObjectFileAlloc(void);
VESK_EXPORT void VESKObjectFileFree(vesk_object_file_t *file);
VESK_EXPORT vesk_object_file_t *VESKObjectFileDump(vesk_object_file_t *file);

VESK_EXPORT vesk_object_process_t *VESKObjectProcessAlloc(void);
VESK_EXPORT void VESKObjectProcessFree(vesk_object_process_t *process);
VESK_EXPORT vesk_object_process_t *VESKObjectProcessDump(vesk_object_process_t *process);

VESK_EXPORT vesk_object_netconn_t *VESKObjectNetConnAlloc(void);
VESK_EXPORT void VESKObjectNetConnFree(vesk_object_netconn_t *conn);
VESK_EXPORT vesk_object_netconn_t *VESKObjectNetConnDump(vesk_object_netconn_t *conn);

VESK_EXPORT vesk_object_dnsquery_t *VESKObjectDNSQueryAlloc(void);
VESK_EXPORT void VESKObjectDNSQueryFree(vesk_object_dnsquery_t *query);
VESK_EXPORT vesk_object_dnsquery_t *VESKObjectDNSQueryDump(vesk_object_dnsquery_t *query);

VESK_EXPORT vesk_object_memory_t *VESKObjectMemoryAlloc(void);
VESK_EXPORT void VESKObjectMemoryFree(vesk_object_memory_t *memory);
VESK_EXPORT vesk_object_memory_t *VESKObjectMemoryDump(vesk_object_memory_t *memory);

VESK_EXPORT vesk_object_apicall_t *VESKObjectAPICallAlloc(void);
VESK_EXPORT void VESKObjectAPICallFree(vesk_object_apicall_t *call);
VESK_EXPORT vesk_object_apicall_t *VESKObjectAPICallDump(vesk_object_apicall_t *call);

VESK_EXPORT vesk_object_tag *VESKObjectTagAlloc(void);
/* Frees the whole chain behind the tag too. */
VESK_EXPORT void VESKObjectTagFree(vesk_object_tag *tag);
VESK_EXPORT vesk_object_tag *VESKObjectTagDump(vesk_object_tag *tag);

/* A deep copy of the whole chain, or NULL. A text that cannot be copied
 * stays NULL in the copy. */
VESK_EXPORT vesk_object_tag *VESKObjectTagClone(const vesk_object_tag *tag);
/* One chain: a copy of the first link of each element in order, then a copy
 * of the last element's own rest of chain. NULL for count <= 0, a NULL array
 * or element, or when any copy fails (nothing left allocated). */
VESK_EXPORT vesk_object_tag *VESKObjectTagArrayClone(vesk_object_tag *const *tags, int count);

VESK_C_END

#endif
