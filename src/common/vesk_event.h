/* Framework events and the process-wide event context: the record that the
 * daemon, the framework and every module share, its reference-counted
 * ownership, the two send functions and the thread pools that deliver. */
#ifndef VESK_EVENT_H
#define VESK_EVENT_H

#include <glib.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vesk_defs.h"
#include "vesk_tunables.h"

VESK_C_BEGIN

typedef uint32_t VESK_MODULE_ID;
typedef uint32_t VESK_EVENT_ID;

typedef void (*vesk_free_func)(void *);

/* Delivery flags, set by the sender. */
#define VESK_EVENT_FLAG_DROPPABLE 0x02u /* async: may drop when too many are in flight */
#define VESK_EVENT_FLAG_ORDERED 0x04u   /* mode 1: the single-thread ordered pool */
#define VESK_EVENT_FLAG_COMMON 0x08u    /* mode 1: secondary pool; mode 2: common pool */
#define VESK_EVENT_FLAG_PROCESS 0x10u   /* mode 2: process pool */
#define VESK_EVENT_FLAG_FILE 0x20u      /* mode 2: file pool */
#define VESK_EVENT_POOL_MASK 0x3cu      /* mode 2 compares flags & mask for equality */

/* Shared with the daemon and outside modules: members, order and widths are
 * fixed. */
struct _vesk_event {
    uint32_t dst_id; /* VESK_MODULE_ID */
    uint32_t src_id;
    uint32_t type;            /* VESK_EVENT_ID */
    vesk_free_func data_free; /* NULL: free */
    void *data;
    uint64_t data_size;
    vesk_free_func result_free; /* NULL: free */
    void *result;
    uint64_t result_size;
    uint16_t seq;
    sem_t sem_a; /* initialised at allocation, destroyed at the last release */
    sem_t sem_b;
    int32_t ref_count; /* atomic */
    uint32_t sync;
    uint32_t reserved; /* 100 */
    uint32_t flags;
    uint64_t spare;
    uint64_t send_time_ns;
    uint64_t handle_time_ns;
};
typedef struct _vesk_event vesk_event;
typedef struct _vesk_event vesk_event_t;

#if defined(__x86_64__)
#ifdef __cplusplus
#define VESK_STATIC_ASSERT static_assert
#else
#define VESK_STATIC_ASSERT _Static_assert
#endif
VESK_STATIC_ASSERT(offsetof(struct _vesk_event, src_id) == 4, "event layout");
VESK_STATIC_ASSERT(offsetof(struct _vesk_event, type) == 8, "event layout");
VESK_STATIC_ASSERT(offsetof(struct _vesk_event, data_free) == 16, "event layout");
VESK_STATIC_ASSERT(offsetof(struct _vesk_event, data) == 24, "event layout");
VESK_STATIC_ASSERT(offsetof(struct _vesk_event, data_size) == 32, "event layout");
VESK_STATIC_ASSERT(offsetof(struct _vesk_event, result_free) == 40, "event layout");
VESK_STATIC_ASSERT(offsetof(struct _vesk_event, result) == 48, "event layout");
VESK_STATIC_ASSERT(offsetof(struct _vesk_event, result_size) == 56, "event layout");
VESK_STATIC_ASSERT(offsetof(struct _vesk_event, seq) == 64, "event layout");
VESK_STATIC_ASSERT(offsetof(struct _vesk_event, sem_a) == 72, "event layout");
VESK_STATIC_ASSERT(offsetof(struct _vesk_event, sem_b) == 104, "event layout");
VESK_STATIC_ASSERT(offsetof(struct _vesk_event, ref_count) == 136, "event layout");
VESK_STATIC_ASSERT(offsetof(struct _vesk_event, sync) == 140, "event layout");
VESK_STATIC_ASSERT(offsetof(struct _vesk_event, reserved) == 144, "event layout");
VESK_STATIC_ASSERT(offsetof(struct _vesk_event, flags) == 148, "event layout");
VESK_STATIC_ASSERT(offsetof(struct _vesk_event, spare) == 152, "event layout");
VESK_STATIC_ASSERT(offsetof(struct _vesk_event, send_time_ns) == 160, "event layout");
VESK_STATIC_ASSERT(offsetof(struct _vesk_event, handle_time_ns) == 168, "event layout");
VESK_STATIC_ASSERT(sizeof(struct _vesk_event) == 176, "event layout");
#endif

/* Queue waits of the events one pool handled; both updated atomically. */
typedef struct vesk_pool_stat {
    int64_t count;
    int64_t total_us;
} vesk_pool_stat;

/* One entry of the destructor registry (owned by the registry). */
typedef struct vesk_event_destructor {
    uint32_t type;
    vesk_free_func data_free;
    vesk_free_func result_free;
} vesk_event_destructor;

/* The event context: one per process, never freed. The command handler reads
 * its counters, statistics and pools, so the members and their order are
 * fixed. Only the pools of the layout chosen at creation exist. */
typedef struct vesk_ctx {
    GPtrArray *spare_list;
    uint32_t running; /* pause gate: 1 delivering, 0 paused; set under pause_mutex */
    pthread_mutex_t pause_mutex;
    pthread_cond_t pause_cond;
    GThreadPool *pool_general;   /* mode 1: 8 threads, grows to 64 */
    GThreadPool *pool_secondary; /* mode 1: 8 threads, grows to 32 */
    GThreadPool *pool_ordered;   /* both modes: one thread */
    GAsyncQueue *core_queue;     /* events to the core module, taken by the host */
    uint16_t seq;
    pthread_mutex_t count_mutex; /* kept for the layout; seq and in_flight are atomic */
    GHashTable *destructors;
    pthread_mutex_t destructors_mutex;
    int32_t in_flight; /* changed with atomic operations, read freely */
    uint32_t spare_word;
    int32_t dropped; /* atomic */
    vesk_pool_stat stat_secondary;
    vesk_pool_stat stat_general;
    vesk_pool_stat stat_ordered;
    vesk_pool_stat stat_common;
    vesk_pool_stat stat_process;
    vesk_pool_stat stat_file;
    GThreadPool *pool_process; /* mode 2: vesk_sync_process_tp_cnt threads */
    GThreadPool *pool_file;    /* mode 2: vesk_sync_file_tp_cnt threads */
    GThreadPool *pool_common;  /* mode 2: vesk_async_common_tp_cnt threads */
} vesk_ctx;

/* Events. */
VESK_EXPORT vesk_event *vesk_event_alloc(size_t size);
VESK_EXPORT void vesk_event_retain(vesk_event *event);
/* 1 while references remain; 0 when this was the last (payload and result
 * freed with their destructors). */
VESK_EXPORT int vesk_event_release(vesk_event *event);
/* Both return 0 in every case; outcomes travel in the result slot. The
 * sender keeps its reference and releases it when done. */
VESK_EXPORT int send_vesk_event_sync(vesk_event *event);
VESK_EXPORT int send_vesk_event_async(vesk_event *event);
/* The pool function; the synchronous send runs it in the caller's thread. */
VESK_EXPORT void vesk_event_handler(gpointer event, gpointer user_data);

/* Context. Made once, under a lock, in the layout of vesk_thread_pool_mode
 * (1, else the mode-2 layout); later calls give the same context. NULL when
 * creation failed (the next call tries again). */
VESK_EXPORT vesk_ctx *init_vesk_ctx(void);
VESK_EXPORT vesk_ctx *get_vesk_ctx(void);
/* 1 grown, 3 queued at the upper limit, 2 shrunk, 0 idle at the lower limit. */
VESK_EXPORT int vesk_thread_pool_adjust(GThreadPool *pool, int lower, int upper);
VESK_EXPORT int vesk_event_thread_stop(void);
VESK_EXPORT int vesk_event_thread_resume(void);

/* Destructor registry: a lookup service for the host and outside modules;
 * releasing an event does not consult it. */
VESK_EXPORT int set_vesk_event_destructor(uint32_t type, vesk_free_func data_free,
                                          vesk_free_func result_free);
VESK_EXPORT vesk_event_destructor *get_vesk_event_destructor(uint32_t type);
VESK_EXPORT int clear_vesk_event_destructor(uint32_t type);

/* Thread-pool mode. */
VESK_EXPORT bool vesk_thread_pool_mode_valid(int mode);
VESK_EXPORT bool vesk_thread_pool_mode_set(int mode);
VESK_EXPORT bool vesk_thread_pool_mode_changed(int mode);
VESK_EXPORT bool vesk_event_source_mode_valid(int value);
/* threadPoolMode of "./amgblcfg.xml" when valid, else 0. */
VESK_EXPORT int vesk_thread_pool_mode_get_from_config(void);
VESK_EXPORT void vesk_thread_pool_mode_set_default(void);

VESK_C_END

#endif
