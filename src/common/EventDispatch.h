/* The Event Dispatcher's client: the records by which a module subscribes to
 * dispatcher events and unsubscribes, the send functions, and the typed reply
 * record EventDispatchResult that a sender places in an event before a
 * synchronous query, with its three data records. */
#ifndef VESK_EVENT_DISPATCH_H
#define VESK_EVENT_DISPATCH_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vesk_defs.h"
#include "vesk_event.h"
#include "vesk_ids.h"

VESK_C_BEGIN

typedef uint32_t VESK_DISPATCH_PRIORITY;
typedef uint32_t VESK_DISPATCH_MODE;
typedef uint32_t VESK_DISPATCH_FLAG;

/* One element of a module's subscription table. */
typedef struct vesk_dispatch_entry {
    uint32_t event;    /* VESK_EVENT_ID */
    uint32_t priority; /* VESK_DISPATCH_PRIORITY */
    uint32_t mode;     /* VESK_DISPATCH_MODE */
    uint32_t flag;     /* VESK_DISPATCH_FLAG */
} vesk_dispatch_entry;

/* Payload of VESK_EVENT_DISPATCHER_REGISTER, owned by the event. */
typedef struct vesk_dispatch_register {
    uint32_t event;
    uint32_t module;
    uint32_t priority;
    uint32_t mode;
    uint32_t flag;
} vesk_dispatch_register;

/* Payload of VESK_EVENT_DISPATCHER_REGISTER_LIST. The record and its table
 * belong to the sender and live only for the synchronous send. */
typedef struct vesk_dispatch_register_list {
    uint32_t module;
    uint32_t count;
    const vesk_dispatch_entry *entries;
} vesk_dispatch_register_list;

/* Payload of VESK_EVENT_DISPATCHER_UNREGISTER_LIST, lifetime as above; a
 * count of 0 with no ids removes all of the module's subscriptions. */
typedef struct vesk_dispatch_unregister_list {
    uint32_t module;
    uint32_t count;
    const uint32_t *ids;
} vesk_dispatch_unregister_list;

/* Result types, and the sizes of their data. */
#define VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION 1u /* real-time verdict */
#define VESK_DISPATCH_RESULT_TYPE_QUERY_VM 5u    /* a machine's scan status */
#define VESK_DISPATCH_RESULT_TYPE_METRICS 6u     /* the metrics block */
#define VESK_DISPATCH_RESULT_TYPE_MAX 6u

/* Status of a type-1 result. */
#define VESK_DISPATCH_ACTION_ALLOW 1u            /* clean, cleaned or excluded; may be cached */
#define VESK_DISPATCH_ACTION_ALLOW_NO_VERDICT 2u /* not scanned now */
#define VESK_DISPATCH_ACTION_DENY 3u

/* The reply record: the sender places it in the event's result slot with
 * EventDispatchResultFree as result_free and its size as result_size.
 * Subscribers write only into the data of the type they expect, after
 * IsValidEventDispatchResult, and never free or replace it. */
typedef struct EventDispatchResult {
    uint32_t status;
    uint32_t type;
    uint32_t size;
    uint32_t pad;
    void *data;
    void (*data_free)(void *data); /* NULL: free */
} EventDispatchResult;

/* Type 1 data. */
typedef struct EventDispatchResultScanAction {
    int32_t scan_result; /* the scan's result code */
    int32_t cpu_limit;
    uint32_t scanned; /* set when the engine scanned the file */
} EventDispatchResultScanAction;

/* Type 5 data: nine values whose meanings belong to the status report. */
typedef struct EventDispatchResultQueryVm {
    uint32_t values[9];
} EventDispatchResultQueryVm;

/* Type 6 data. Modules built apart write into it, so every listed field sits
 * at a fixed byte position (asserted below); bytes not named here are
 * reserved for outside modules and stay zero. Owned texts are allocated by
 * their writer with malloc and freed with the block. */
typedef struct EventDispatchResultMetrics {
    uint64_t deferred_scan[5]; /* 0: real-time scan front, deferred-scan counters */
    uint64_t amscan_words[2];  /* 40: real-time scan front */
    uint8_t reserved_56[256];
    uint8_t outside_byte; /* 312 */
    uint8_t reserved_313[3];
    uint32_t outside_words[3];         /* 316, 320, 324 */
    uint64_t im_counters[15];          /* 328: integrity monitoring */
    char *im_engine;                   /* 448: owned */
    char inventory_engine_version[32]; /* 456 */
    uint64_t counters_488[11];
    char process_table_version[32]; /* 576 */
    uint64_t counters_608[13];
    char *sensor_report;              /* 712: owned, activity sensor */
    uint8_t provider_counters[15040]; /* 720: six sub-blocks, offsets below */
    uint8_t ac_counters[744];         /* 15760: application control */
    char *ac_engine;                  /* 16504: owned */
    uint8_t reserved_16512[16];
    char *owned_16528;
    uint8_t reserved_16536[16];
    char *owned_16552;
    uint8_t reserved_16560[24];
    uint8_t rts_config[4];     /* 16584: real-time scan configuration */
    char rts_schedule[172];    /* 16588: inline text */
    char *top10_files;         /* 16760: owned JSON, scan control */
    char *topn_busy_processes; /* 16768: owned */
    char *topn_dirs;           /* 16776: owned */
    char *owned_16784;
    uint32_t engine_scan_flag;      /* 16792: scan control */
    uint32_t engine_disable_reason; /* 16796: scan control */
    uint8_t telemetry_enabled;      /* 16800: scan control */
    uint8_t reserved_16801[7];
    char *engine_metrics;   /* 16808: owned JSON, scan control */
    char *engine_telemetry; /* 16816: owned JSON, scan control */
} EventDispatchResultMetrics;

/* Provider sub-blocks inside the metrics block, by byte position. */
#define VESK_METRICS_PROVIDER_0 720u
#define VESK_METRICS_PROVIDER_1 3824u
#define VESK_METRICS_PROVIDER_2 7184u
#define VESK_METRICS_PROVIDER_3 8240u
#define VESK_METRICS_PROVIDER_4 11344u
#define VESK_METRICS_PROVIDER_5 14704u
#define VESK_METRICS_AC_BYTE 16480u /* an 8-bit value among the application-control counters */

#define VESK_DISPATCH_SCAN_ACTION_SIZE 12u
#define VESK_DISPATCH_QUERY_VM_SIZE 36u
#define VESK_DISPATCH_METRICS_SIZE 16824u

/* Unused by the system's modules; kept for outside ones. */
typedef struct EventDispatchNotifyData {
    uint64_t word;
    void *data; /* owned */
} EventDispatchNotifyData;

/* Subscribe and unsubscribe a whole table (synchronous sends to the
 * dispatcher from `module`). 0, or -1 for module 0, an empty or missing
 * table (register only) or no event. Count and ids of an unregistration go
 * on unchanged: 0 and NULL remove all of the module's subscriptions. */
VESK_EXPORT int VESKDispatchEventRegister(uint32_t module, uint32_t count,
                                          const vesk_dispatch_entry *entries);
VESK_EXPORT int VESKDispatchEventUnregister(uint32_t module, uint32_t count, const uint32_t *ids);

/* Asks the dispatcher, asynchronously and from the core module, to dump its
 * table. Returns what releasing the sender's reference returned (0 when the
 * event was already gone, 1 otherwise); 0 without an event. */
VESK_EXPORT int EventDispatchDump(void);

/* A zeroed record; types 1, 5 and 6 with their zeroed data. NULL when
 * anything cannot be allocated (nothing stays allocated). */
VESK_EXPORT EventDispatchResult *EventDispatchResultCreate(uint32_t type);
/* Frees the data through its destructor (or free), then the record; NULL is
 * ignored. Takes void * so that it serves as an event's result_free. */
VESK_EXPORT void EventDispatchResultFree(void *result);
/* False for NULL, another type or a type above 6; types 1, 5 and 6 need
 * their data and exactly their size. */
VESK_EXPORT bool IsValidEventDispatchResult(const EventDispatchResult *result, uint32_t type);
/* The dispatch result the sender placed in `event` (its size and destructor
 * in the slot), when it is valid for `type`; else NULL. What a subscriber
 * writes through. */
VESK_EXPORT EventDispatchResult *EventDispatchResultOf(const vesk_event *event, uint32_t type);

VESK_EXPORT EventDispatchNotifyData *EventDispatchNotifyDataAlloc(void);
VESK_EXPORT void EventDispatchNotifyDataFree(EventDispatchNotifyData *data);

VESK_C_END

#ifdef __cplusplus
/* The single forms, for the host: typed signatures, C++ linkage. */
VESK_EXPORT int EventDispatchRegister(VESK_MODULE_ID module, VESK_EVENT_ID event,
                                      VESK_DISPATCH_PRIORITY priority, VESK_DISPATCH_MODE mode,
                                      VESK_DISPATCH_FLAG flag);
VESK_EXPORT int EventDispatchUnregister(VESK_MODULE_ID module);

static_assert(sizeof(vesk_dispatch_entry) == 16, "registration entry");
static_assert(sizeof(vesk_dispatch_register) == 20, "registration record");
static_assert(sizeof(vesk_dispatch_register_list) == 16, "list record");
static_assert(offsetof(vesk_dispatch_register_list, entries) == 8, "list record");
static_assert(sizeof(vesk_dispatch_unregister_list) == 16, "list record");
static_assert(offsetof(vesk_dispatch_unregister_list, ids) == 8, "list record");
static_assert(sizeof(EventDispatchResult) == 32, "dispatch result");
static_assert(offsetof(EventDispatchResult, size) == 8, "dispatch result");
static_assert(offsetof(EventDispatchResult, data) == 16, "dispatch result");
static_assert(offsetof(EventDispatchResult, data_free) == 24, "dispatch result");
static_assert(sizeof(EventDispatchResultScanAction) == VESK_DISPATCH_SCAN_ACTION_SIZE, "type 1");
static_assert(sizeof(EventDispatchResultQueryVm) == VESK_DISPATCH_QUERY_VM_SIZE, "type 5");
static_assert(sizeof(EventDispatchResultMetrics) == VESK_DISPATCH_METRICS_SIZE, "type 6");
static_assert(sizeof(EventDispatchNotifyData) == 16, "notify data");

#define VESK_METRICS_AT(member, pos)                                                               \
    static_assert(offsetof(EventDispatchResultMetrics, member) == (pos), "metrics: " #member)
VESK_METRICS_AT(deferred_scan, 0);
VESK_METRICS_AT(amscan_words, 40);
VESK_METRICS_AT(outside_byte, 312);
VESK_METRICS_AT(outside_words, 316);
VESK_METRICS_AT(im_counters, 328);
VESK_METRICS_AT(im_engine, 448);
VESK_METRICS_AT(inventory_engine_version, 456);
VESK_METRICS_AT(counters_488, 488);
VESK_METRICS_AT(process_table_version, 576);
VESK_METRICS_AT(counters_608, 608);
VESK_METRICS_AT(sensor_report, 712);
VESK_METRICS_AT(provider_counters, VESK_METRICS_PROVIDER_0);
VESK_METRICS_AT(ac_counters, 15760);
VESK_METRICS_AT(ac_engine, 16504);
VESK_METRICS_AT(owned_16528, 16528);
VESK_METRICS_AT(owned_16552, 16552);
VESK_METRICS_AT(rts_config, 16584);
VESK_METRICS_AT(rts_schedule, 16588);
VESK_METRICS_AT(top10_files, 16760);
VESK_METRICS_AT(topn_busy_processes, 16768);
VESK_METRICS_AT(topn_dirs, 16776);
VESK_METRICS_AT(owned_16784, 16784);
VESK_METRICS_AT(engine_scan_flag, 16792);
VESK_METRICS_AT(engine_disable_reason, 16796);
VESK_METRICS_AT(telemetry_enabled, 16800);
VESK_METRICS_AT(engine_metrics, 16808);
VESK_METRICS_AT(engine_telemetry, 16816);
#undef VESK_METRICS_AT
static_assert(VESK_METRICS_AC_BYTE > 15760 && VESK_METRICS_AC_BYTE < 16504, "inside the counters");
#endif

#endif
