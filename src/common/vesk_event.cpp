#include "vesk_event.h"

#include <stdlib.h>
#include <string.h>

#include "module_mgr.h"
#include "vesk_ids.h"
#include "vesk_log.h"
#include "vesk_time.h"

/* GLib hands events between threads through its own futex-based locks, which
 * ThreadSanitizer cannot see; tell it where the hand-over happens. */
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#define VESK_HANDOVER_RELEASE(p) __tsan_release(p)
#define VESK_HANDOVER_ACQUIRE(p) __tsan_acquire(p)
#else
#define VESK_HANDOVER_RELEASE(p) ((void)(p))
#define VESK_HANDOVER_ACQUIRE(p) ((void)(p))
#endif

namespace {

constexpr uint32_t kCoreModule = VESK_MODULE_CORE;
constexpr int kPoolStep = 8;

vesk_ctx *g_ctx = nullptr; /* published once, read with acquire */
pthread_mutex_t g_ctx_create_mutex = PTHREAD_MUTEX_INITIALIZER;

vesk_ctx *ctx_or_abort() {
    vesk_ctx *ctx = get_vesk_ctx();
    if (!ctx)
        abort();
    return ctx;
}

/* The layout follows the pools that exist, never a later value of
 * vesk_thread_pool_mode: the other layout's pools were not created. */
bool ctx_is_mode1(const vesk_ctx *ctx) {
    return ctx->pool_general != nullptr;
}

/* An exclusive pool without threads would keep its events queued for ever,
 * so a count below 1 fails the context instead. */
GThreadPool *new_pool(const char *name, int threads) {
    if (threads < 1) {
        VESK_LOG(3, "Thread count %d of the %s pool is below 1", threads, name);
        return nullptr;
    }
    return g_thread_pool_new(vesk_event_handler, nullptr, threads, TRUE, nullptr);
}

void free_pool(GThreadPool *pool) {
    if (pool)
        g_thread_pool_free(pool, TRUE, FALSE);
}

void free_ctx(vesk_ctx *ctx) {
    free_pool(ctx->pool_general);
    free_pool(ctx->pool_secondary);
    free_pool(ctx->pool_ordered);
    free_pool(ctx->pool_process);
    free_pool(ctx->pool_file);
    free_pool(ctx->pool_common);
    if (ctx->core_queue)
        g_async_queue_unref(ctx->core_queue);
    if (ctx->destructors)
        g_hash_table_destroy(ctx->destructors);
    if (ctx->spare_list)
        g_ptr_array_free(ctx->spare_list, TRUE);
    pthread_mutex_destroy(&ctx->count_mutex);
    pthread_mutex_destroy(&ctx->destructors_mutex);
    pthread_mutex_destroy(&ctx->pause_mutex);
    pthread_cond_destroy(&ctx->pause_cond);
    free(ctx);
}

/* Initialises the context's locks; on a failure none is left initialised. */
bool init_locks(vesk_ctx *ctx) {
    if (pthread_mutex_init(&ctx->count_mutex, nullptr) != 0)
        return false;
    if (pthread_mutex_init(&ctx->destructors_mutex, nullptr) != 0)
        goto count;
    if (pthread_mutex_init(&ctx->pause_mutex, nullptr) != 0)
        goto destructors;
    if (pthread_cond_init(&ctx->pause_cond, nullptr) != 0)
        goto pause;
    return true;
pause:
    pthread_mutex_destroy(&ctx->pause_mutex);
destructors:
    pthread_mutex_destroy(&ctx->destructors_mutex);
count:
    pthread_mutex_destroy(&ctx->count_mutex);
    return false;
}

vesk_ctx *create_ctx() {
    vesk_ctx *ctx = (vesk_ctx *)calloc(1, sizeof(*ctx));
    if (!ctx)
        return nullptr;
    if (!init_locks(ctx)) {
        free(ctx);
        return nullptr;
    }
    ctx->running = 1;
    ctx->spare_list = g_ptr_array_new();
    bool pools;
    if (vesk_thread_pool_mode == 1) {
        ctx->pool_general = new_pool("general", kPoolStep);
        ctx->pool_secondary = new_pool("secondary", kPoolStep);
        pools = ctx->pool_general && ctx->pool_secondary;
    } else {
        ctx->pool_process = new_pool("process", vesk_sync_process_tp_cnt);
        ctx->pool_file = new_pool("file", vesk_sync_file_tp_cnt);
        ctx->pool_common = new_pool("common", vesk_async_common_tp_cnt);
        pools = ctx->pool_process && ctx->pool_file && ctx->pool_common;
    }
    ctx->pool_ordered = new_pool("ordered", 1);
    ctx->core_queue = g_async_queue_new();
    ctx->seq = 0;
    ctx->destructors = g_hash_table_new_full(g_int_hash, g_int_equal, free, free);
    if (!pools || !ctx->pool_ordered || !ctx->core_queue) {
        free_ctx(ctx);
        return nullptr;
    }
    return ctx;
}

/* seq and in_flight are each one atomic read-modify-write: every send gets
 * its own sequence number (16 bits, wrapping) and the droppable rule sees
 * the count including its own event, with no lock on the hot path. Nothing
 * needs the two changed together. count_mutex stays in the record for its
 * readers and is no longer taken here. */
void count_done(vesk_ctx *ctx) {
    __atomic_sub_fetch(&ctx->in_flight, 1, __ATOMIC_RELEASE);
}

/* Stamps the send, takes the delivery's reference and the next sequence
 * number; gives the in-flight count including this event. */
int32_t begin_send(vesk_ctx *ctx, vesk_event *event) {
    event->send_time_ns = VESKTimeGetTimeStampNS();
    vesk_event_retain(event);
    int32_t in_flight = __atomic_add_fetch(&ctx->in_flight, 1, __ATOMIC_RELAXED);
    event->seq = __atomic_add_fetch(&ctx->seq, (uint16_t)1, __ATOMIC_RELAXED);
    return in_flight;
}

void handle(vesk_event *event, vesk_ctx *ctx, uint64_t now_ns);

// Where an asynchronous event goes and where its queue wait is counted: the
// first row whose bits (flags AND mask) equal `value`. One table for both,
// so the two cannot drift apart. Mode 1 picks the pool by the ordered bit
// first but counts by the common bit first: flags 0x0c run on the ordered
// pool and count as secondary. Rows with an upper limit adjust their pool
// before the push.
struct Route {
    uint32_t mask;
    uint32_t value;
    GThreadPool *vesk_ctx::*pool;
    vesk_pool_stat vesk_ctx::*stat;
    int lower, upper; // pool adjustment; 0, 0: none
};

constexpr uint32_t kOrderedCommon = VESK_EVENT_FLAG_ORDERED | VESK_EVENT_FLAG_COMMON;

constexpr Route kMode1Routes[] = {
    {kOrderedCommon, kOrderedCommon, &vesk_ctx::pool_ordered, &vesk_ctx::stat_secondary, 0, 0},
    {VESK_EVENT_FLAG_ORDERED, VESK_EVENT_FLAG_ORDERED, &vesk_ctx::pool_ordered,
     &vesk_ctx::stat_ordered, 0, 0},
    {VESK_EVENT_FLAG_COMMON, VESK_EVENT_FLAG_COMMON, &vesk_ctx::pool_secondary,
     &vesk_ctx::stat_secondary, 8, 32},
    {0, 0, &vesk_ctx::pool_general, &vesk_ctx::stat_general, 8, 64},
};
static_assert(sizeof kMode1Routes / sizeof kMode1Routes[0] == 4, "mode-1 routes");

constexpr Route kMode2Routes[] = {
    {VESK_EVENT_POOL_MASK, VESK_EVENT_FLAG_PROCESS, &vesk_ctx::pool_process,
     &vesk_ctx::stat_process, 0, 0},
    {VESK_EVENT_POOL_MASK, VESK_EVENT_FLAG_FILE, &vesk_ctx::pool_file, &vesk_ctx::stat_file, 0, 0},
    {VESK_EVENT_POOL_MASK, VESK_EVENT_FLAG_COMMON, &vesk_ctx::pool_common, &vesk_ctx::stat_common,
     0, 0},
    {0, 0, &vesk_ctx::pool_ordered, &vesk_ctx::stat_ordered, 0, 0},
};
static_assert(sizeof kMode2Routes / sizeof kMode2Routes[0] == 4, "mode-2 routes");

// The last row of each table matches every value of flags.
template <size_t N> const Route &first_match(const Route (&routes)[N], uint32_t flags) {
    for (const Route &r : routes)
        if ((flags & r.mask) == r.value)
            return r;
    return routes[N - 1];
}

const Route &route_of(const vesk_ctx *ctx, uint32_t flags) {
    return ctx_is_mode1(ctx) ? first_match(kMode1Routes, flags) : first_match(kMode2Routes, flags);
}

} // namespace

vesk_event *vesk_event_alloc(size_t size) {
    vesk_event *event = (vesk_event *)calloc(1, sizeof(*event));
    if (!event)
        return nullptr;
    if (sem_init(&event->sem_a, 0, 0) != 0) {
        free(event);
        return nullptr;
    }
    if (sem_init(&event->sem_b, 0, 0) != 0) {
        sem_destroy(&event->sem_a);
        free(event);
        return nullptr;
    }
    if (size > 0) {
        event->data = calloc(1, size);
        if (!event->data) {
            sem_destroy(&event->sem_b);
            sem_destroy(&event->sem_a);
            free(event);
            return nullptr;
        }
        event->data_size = size;
    }
    event->ref_count = 1;
    event->reserved = 100;
    return event;
}

void vesk_event_retain(vesk_event *event) {
    __atomic_add_fetch(&event->ref_count, 1, __ATOMIC_RELAXED);
}

int vesk_event_release(vesk_event *event) {
    if (!event)
        return 0;
    /* The holder may have taken it off the core queue, a GLib hand-over. */
    VESK_HANDOVER_ACQUIRE(event);
    if (__atomic_sub_fetch(&event->ref_count, 1, __ATOMIC_ACQ_REL) > 0)
        return 1;
    if (event->data)
        (event->data_free ? event->data_free : free)(event->data);
    if (event->result)
        (event->result_free ? event->result_free : free)(event->result);
    sem_destroy(&event->sem_a);
    sem_destroy(&event->sem_b);
    free(event);
    return 0;
}

int send_vesk_event_sync(vesk_event *event) {
    vesk_ctx *ctx = ctx_or_abort();
    event->sync = 1;
    begin_send(ctx, event);
    // Handling starts in this thread as the send is stamped: no queue lies
    // between them, so the one clock reading serves both stamps.
    handle(event, ctx, event->send_time_ns);
    return 0;
}

int send_vesk_event_async(vesk_event *event) {
    vesk_ctx *ctx = ctx_or_abort();
    event->sync = 0;
    int32_t in_flight = begin_send(ctx, event);
    int max_event = vesk_max_event;
    if (max_event != 0 && in_flight > max_event && (event->flags & VESK_EVENT_FLAG_DROPPABLE)) {
        uint32_t dst = event->dst_id, src = event->src_id, type = event->type;
        vesk_event_release(event);
        count_done(ctx);
        int32_t dropped = __atomic_add_fetch(&ctx->dropped, 1, __ATOMIC_RELAXED);
        /* A drop loses a report: say so, but a burst must not flood the log. */
        if (dropped == 1 || dropped % 1000 == 0)
            VESK_LOG(4,
                     "Dropped event 0x%08x from 0x%08x to 0x%08x: %d in flight, limit %d, "
                     "%d dropped",
                     type, src, dst, in_flight, max_event, dropped);
        return 0;
    }
    const Route &route = route_of(ctx, event->flags);
    GThreadPool *pool = ctx->*route.pool;
    if (route.upper != 0)
        vesk_thread_pool_adjust(pool, route.lower, route.upper);
    VESK_HANDOVER_RELEASE(event);
    /* An exclusive pool keeps the task queued even when the push reports an
     * error, so there is nothing to undo. */
    g_thread_pool_push(pool, event, nullptr);
    return 0;
}

void vesk_event_handler(gpointer data, gpointer) {
    vesk_event *event = (vesk_event *)data;
    VESK_HANDOVER_ACQUIRE(event);
    vesk_ctx *ctx = ctx_or_abort();
    handle(event, ctx, VESKTimeGetTimeStampNS());
}

namespace {

void handle(vesk_event *event, vesk_ctx *ctx, uint64_t now_ns) {
    event->handle_time_ns = now_ns;

    if (!event->sync) {
        vesk_pool_stat *stat = &(ctx->*route_of(ctx, event->flags).stat);
        /* A wall clock stepped back gives no wait rather than ~584 years. */
        uint64_t wait_ns = event->handle_time_ns > event->send_time_ns
                               ? event->handle_time_ns - event->send_time_ns
                               : 0;
        __atomic_add_fetch(&stat->total_us, (int64_t)(wait_ns / 1000), __ATOMIC_RELAXED);
        __atomic_add_fetch(&stat->count, 1, __ATOMIC_RELAXED);
    }

    /* The gate is open nearly always: check it without the lock first, so
     * concurrent senders do not queue on pause_mutex. A stop that lands just
     * after this check is no different from one just after the locked
     * check. */
    if (__atomic_load_n(&ctx->running, __ATOMIC_ACQUIRE) == 0) {
        pthread_mutex_lock(&ctx->pause_mutex);
        while (__atomic_load_n(&ctx->running, __ATOMIC_RELAXED) == 0)
            pthread_cond_wait(&ctx->pause_cond, &ctx->pause_mutex);
        pthread_mutex_unlock(&ctx->pause_mutex);
    }

    if (event->dst_id == kCoreModule) {
        vesk_event_retain(event);
        VESK_HANDOVER_RELEASE(event);
        g_async_queue_push(ctx->core_queue, event);
    }

    void *reply = nullptr;
    uint64_t reply_size = 0;
    ModuleMgr::GetInstance()->HandleEvent(event, &reply, &reply_size);
    if (!event->result) {
        event->result = reply;
        event->result_size = reply_size;
    } else if (reply && reply != event->result) {
        /* The sender's placed result holds the answer; a reply handed back
         * as well would otherwise leak. Such replies are flat buffers. */
        free(reply);
    }

    vesk_event_release(event);
    count_done(ctx);
}

} // namespace

vesk_ctx *init_vesk_ctx(void) {
    pthread_mutex_lock(&g_ctx_create_mutex);
    vesk_ctx *ctx = __atomic_load_n(&g_ctx, __ATOMIC_ACQUIRE);
    if (!ctx) {
        ctx = create_ctx();
        __atomic_store_n(&g_ctx, ctx, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&g_ctx_create_mutex);
    return ctx;
}

vesk_ctx *get_vesk_ctx(void) {
    vesk_ctx *ctx = __atomic_load_n(&g_ctx, __ATOMIC_ACQUIRE);
    return ctx ? ctx : init_vesk_ctx();
}

int vesk_thread_pool_adjust(GThreadPool *pool, int lower, int upper) {
    int max = g_thread_pool_get_max_threads(pool);
    if (g_thread_pool_unprocessed(pool) > 0) {
        if (max >= upper)
            return 3;
        g_thread_pool_set_max_threads(pool, max + kPoolStep < upper ? max + kPoolStep : upper,
                                      nullptr);
        return 1;
    }
    if (max <= lower)
        return 0;
    g_thread_pool_set_max_threads(pool, max - kPoolStep > lower ? max - kPoolStep : lower, nullptr);
    return 2;
}

int vesk_event_thread_stop(void) {
    vesk_ctx *ctx = ctx_or_abort();
    pthread_mutex_lock(&ctx->pause_mutex);
    __atomic_store_n(&ctx->running, 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&ctx->pause_mutex);
    return 0;
}

int vesk_event_thread_resume(void) {
    vesk_ctx *ctx = ctx_or_abort();
    pthread_mutex_lock(&ctx->pause_mutex);
    __atomic_store_n(&ctx->running, 1, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&ctx->pause_cond);
    pthread_mutex_unlock(&ctx->pause_mutex);
    return 0;
}

int set_vesk_event_destructor(uint32_t type, vesk_free_func data_free, vesk_free_func result_free) {
    vesk_ctx *ctx = ctx_or_abort();
    int rc = 0;
    pthread_mutex_lock(&ctx->destructors_mutex);
    guint key_probe = type;
    auto *entry = (vesk_event_destructor *)g_hash_table_lookup(ctx->destructors, &key_probe);
    if (!entry) {
        entry = (vesk_event_destructor *)calloc(1, sizeof(*entry));
        guint *key = (guint *)malloc(sizeof(*key));
        if (!entry || !key) {
            free(entry);
            free(key);
            rc = -1;
        } else {
            entry->type = type;
            *key = type;
            g_hash_table_insert(ctx->destructors, key, entry);
        }
    }
    if (rc == 0) {
        if (data_free)
            entry->data_free = data_free;
        if (result_free)
            entry->result_free = result_free;
    }
    pthread_mutex_unlock(&ctx->destructors_mutex);
    return rc;
}

vesk_event_destructor *get_vesk_event_destructor(uint32_t type) {
    vesk_ctx *ctx = ctx_or_abort();
    guint key = type;
    pthread_mutex_lock(&ctx->destructors_mutex);
    auto *entry = (vesk_event_destructor *)g_hash_table_lookup(ctx->destructors, &key);
    pthread_mutex_unlock(&ctx->destructors_mutex);
    return entry;
}

int clear_vesk_event_destructor(uint32_t type) {
    vesk_ctx *ctx = ctx_or_abort();
    guint key = type;
    pthread_mutex_lock(&ctx->destructors_mutex);
    g_hash_table_remove(ctx->destructors, &key);
    pthread_mutex_unlock(&ctx->destructors_mutex);
    return 0;
}
