/*
 * Runs the scan module's life cycle and owns the table of engine objects that serve scans. Init
 * builds the context without an engine object, start registers for dispatcher events and launches
 * a thread that periodically posts a quarantine recount, stop retires the objects and waits for
 * their scans, and destroy frees what is idle. A restart puts a fresh object into a free slot and
 * marks the old one for shutdown; the old one is freed once its thread count is zero. The table,
 * the counts and the stopping mark are shared with the event routing under sctrl_mutex, which the
 * restart, clean-up and state functions expect their caller to hold.
 */
#include "scanctrl_module.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "EventDispatch.h"
#include "am_engine_manager.h"
#include "am_engine_settings.h"
#include "am_engine_telemetry.h"
#include "qjdt.h"
#include "quarantine.h"
#include "scanctrl_am_config.h"
#include "scanctrl_am_vm.h"
#include "scanctrl_config_events.h"
#include "scanctrl_routing.h"
#include "sctrl_args.h"
#include "sctrl_ids.h"
#include "vesk_ids.h"
#include "vesk_log.h"
#include "vesk_module.h"

pthread_mutex_t sctrl_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t sctrl_cond = PTHREAD_COND_INITIALIZER;
int sctrl_is_going_to_stop = 0;
sctrl_topn_cache_t topNScannedFiles(1000);

namespace {

std::atomic<uint32_t> g_max_file_scan_size_mb{0};
// Typed right after its construction, in the same pass of the library's
// static initialisers.
const bool g_topn_typed = (topNScannedFiles.SetCacheType(1), true);

// The scheduler's pacing: the stop predicate lives under m_timer, so that a
// spurious wake-up does not end the recounts and a stop signalled before the
// wait is not lost.
struct SchedulerTimer {
    // Guards stop alone; it is separate from sctrl_mutex, so the timer can wait without holding up
    // events.
    std::mutex mutex;
    std::condition_variable cond;
    bool stop = false;
};
SchedulerTimer m_timer;
// Zero means that no scheduler runs. stop_scheduler and the state snapshot test for it, so it must
// be put back after a join or a failed create.
pthread_t m_threadScheduler = 0;
// Read at the top of each round: a new period applies from the next wait, while a wait in progress
// keeps its deadline. 600000 ms is ten minutes.
std::atomic<uint32_t> g_scheduler_period_ms{600000};
std::atomic<int> g_stop_passes{60};
std::atomic<int> g_recounts_sent{0};
int g_loads = 0;
// One-shot request for a failing init; init swaps it back to 0 as it reads it, so the init after
// that runs normally.
std::atomic<int> g_fail_init_step{0};

// Set at the very end of init, so the state and hold functions do not see a half-built context.
sctrl_manager *g_context = nullptr;

// The values a fresh load has; init puts them back, so that a module the
// framework loads again (or that the loader keeps mapped) starts clean.
void reset_load_time_globals() {
    // The flag is a plain int in a header shared with C, hence the atomic builtins instead of
    // std::atomic.
    __atomic_store_n(&sctrl_is_going_to_stop, 0, __ATOMIC_SEQ_CST);
    final_xdr_wave_fields_enabled = 0;
    final_process_chain_info_size_threshold_kb = 128;
    final_hypersensitive_mode_enabled = 1;
    final_suspicious_trigger_type = 0;
    scorrax_scan_config.store(1, std::memory_order_relaxed);
    white_parent_process = 1;
    g_max_file_scan_size_mb.store(0, std::memory_order_seq_cst);
    g_recounts_sent.store(0);
    sctrl_args_reset();
}

// Holds m_timer.mutex except while it posts an event. It ends with rc 0 when told to stop, or with
// ETIMEDOUT when a timeout finds the module already going down.
void *schedulerFunc(void *) {
    VESK_LOG(7, ">>> check quarantine dir scheduler func");
    int rc = 0;
    std::unique_lock<std::mutex> lock(m_timer.mutex);
    for (;;) {
        // The steady clock keeps the period right when the wall clock is changed.
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(g_scheduler_period_ms.load());
        // With a predicate, wait_until returns the predicate's value: true means stop was set,
        // false means the whole period passed.
        if (m_timer.cond.wait_until(lock, deadline, [] { return m_timer.stop; })) {
            rc = 0;
            break;
        }
        rc = ETIMEDOUT;
        // The stop announcement sets this flag without waking the timer, so it is looked at after
        // each timeout, before another recount is posted.
        if (__atomic_load_n(&sctrl_is_going_to_stop, __ATOMIC_SEQ_CST) != 0)
            break;
        // Released while sending, so that stop_scheduler can set stop without waiting for the
        // send.
        lock.unlock();
        VESK_LOG(7, "schedule check quarantine dir size...");
        vesk_event *ev = vesk_event_alloc(0);
        if (ev == nullptr) {
            VESK_LOG(4, "schedule alloc for vesk_event_t failed");
        } else {
            ev->dst_id = VESK_MODULE_SCANENGINE;
            ev->src_id = VESK_MODULE_SCANENGINE;
            ev->type = VESK_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC;
            send_vesk_event_async(ev);
            vesk_event_release(ev);
            g_recounts_sent.fetch_add(1);
        }
        // A stop set during the send is not lost: the next wait checks the predicate before it
        // sleeps.
        lock.lock();
    }
    VESK_LOG(7, "<<<check quarantine dir scheduler func rc=%d", rc);
    return nullptr;
}

// Does nothing without a thread, so it may follow a start that failed or never happened.
void stop_scheduler() {
    if (m_threadScheduler == 0)
        return;
    {
        std::lock_guard<std::mutex> g(m_timer.mutex);
        m_timer.stop = true;
    }
    // The join must come after the mutex is released, because the thread needs it to return from
    // its wait.
    m_timer.cond.notify_all();
    pthread_join(m_threadScheduler, nullptr);
    m_threadScheduler = 0;
}

// Everything init started before it found it could not go on.
void undo_init_start() {
    am_engine_stop_telemetry_service(sctrl_scorrax_telemetry_stop_timeout);
    am_engine_sap_fini();
    ResetDataTypeTable();
}

// Call with sctrl_mutex held: the routing changes the thread counts under it.
bool any_busy_object(const sctrl_manager *sm) {
    for (int i = 0; i < SCTRL_MAX_OBJS; ++i)
        if (sm->objs[i] != nullptr && sm->objs[i]->threads != 0)
            return true;
    return false;
}

const vesk_dispatch_entry kRegistrations[] = {
    {VESK_EVENT_DISPATCHER_QUERY_VM, 2, 0, 0},       {VESK_EVENT_DISPATCHER_DELETE_VM, 2, 0, 0},
    {VESK_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, 0, 0},  {VESK_EVENT_DISPATCHER_VM_CONFIG, 2, 0, 0},
    {VESK_EVENT_DISPATCHER_PATTERN_UPDATE, 2, 0, 0}, {VESK_EVENT_DISPATCHER_GET_METRICS, 2, 0, 0},
};
// Fails the build when a row is added or dropped without this count being revisited.
static_assert(sizeof(kRegistrations) / sizeof(kRegistrations[0]) == 6, "six subscriptions");

// Runs on each load of the library. g_loads has a constant initialiser, so it holds its 0 before
// any constructor runs, whatever their order.
__attribute__((constructor)) void scanctrl_so_loaded() {
    ++g_loads;
    VESK_LOG(4, "[SCAN] *** scanctrl_so_loaded() ***\n");
}

__attribute__((destructor)) void scanctrl_so_unloading() {
    VESK_LOG(4, "[SCAN] *** scanctrl_so_unloading() ***\n");
}

} // namespace

void scanctrl_topn_flush(void) {
    topNScannedFiles.FlushCache();
}

uint32_t sctrl_get_max_file_scan_size(void) {
    return g_max_file_scan_size_mb.load(std::memory_order_seq_cst);
}

// Gives back the previous limit in the same atomic step, so two concurrent setters cannot both see
// the same old value as replaced by them.
uint32_t sctrl_set_max_file_scan_size(uint32_t mb) {
    return g_max_file_scan_size_mb.exchange(mb, std::memory_order_seq_cst);
}

int sctrl_do_start_telemetry(int threads, int enable) {
    return am_engine_start_telemetry_service(threads, enable);
}

int sctrl_do_stop_telemetry(int timeout) {
    return am_engine_stop_telemetry_service(timeout);
}

uint32_t sctrl_get_telemetry(uint32_t *scan_flag, uint32_t *disable_reason, bool *telemetry_enabled,
                             char **metrics, char **telemetry) {
    return am_engine_get_telemetry(scan_flag, disable_reason, telemetry_enabled, metrics,
                                   telemetry);
}

// Tells the dispatcher that scan control is present. Start sends it, and so does a restart request
// that finds no current engine object. 0 means the event was handed over, not that it was handled.
int scanctrl_loaded(void) {
    vesk_event *ev = vesk_event_alloc(0);
    if (ev == nullptr)
        return -1;
    ev->dst_id = VESK_MODULE_DISPATCHER;
    ev->src_id = VESK_MODULE_SCANENGINE;
    ev->type = VESK_EVENT_DISPATCHER_SCANCTRL_LOADED;
    send_vesk_event_async(ev);
    vesk_event_release(ev);
    VESK_LOG(5, "scanctrl - scanctrl_loaded() ok");
    return 0;
}

// Sends and waits. sctrl_manager_check_state calls this with sctrl_mutex held, so a receiver must
// not need that mutex before it replies. -1 means no event could be allocated; the outcome of the
// send itself is not reported.
int scanctrl_send_purge_cache_event(void) {
    VESK_LOG(7, "--> purge_cache_event_new_and_send()");
    vesk_event *ev = vesk_event_alloc(0);
    if (ev == nullptr)
        return -1;
    ev->dst_id = VESK_MODULE_RTSCAN;
    ev->src_id = VESK_MODULE_SCANENGINE;
    ev->type = VESK_EVENT_RTSCAN_PURGE_ALL_CACHE;
    VESK_LOG(6, "send_vesk_event_sync(VESK_EVENT_RTSCAN_PURGE_ALL_CACHE) start");
    send_vesk_event_sync(ev);
    VESK_LOG(6, "send_vesk_event_sync(VESK_EVENT_RTSCAN_PURGE_ALL_CACHE) finished");
    vesk_event_release(ev);
    VESK_LOG(7, "<-- purge_cache_event_new_and_send()");
    return 0;
}

// Returns the context, or nullptr after undoing whatever was started. No engine object exists yet
// when it succeeds.
void *scanctrl_vesk_module_init(const char *args) {
    // Must come before the parse, since it also resets the arguments; the telemetry start below
    // then uses the parsed values.
    reset_load_time_globals();
    int max_objs = sctrl_args_parse(args);
    am_engine_start_telemetry_service(sctrl_scorrax_telemetry_thread_count,
                                      sctrl_scorrax_telemetry_enable);
    InitDataTypeTable("./dt.ini");
    if (sctrl_debug_qjdt != 0)
        DumpDataTypeTable("./dt_qjdt.dbg");
    am_engine_sap_init();

    const int fail_step = g_fail_init_step.exchange(0);
    // The zeroed block gives empty slots, no working objects and stopping at 0.
    auto *sm =
        fail_step == 1 ? nullptr : static_cast<sctrl_manager *>(calloc(1, sizeof(sctrl_manager)));
    if (sm == nullptr) {
        VESK_LOG(3, "SCTRL initialization failed.");
        undo_init_start();
        return nullptr;
    }
    // Limits the slots a restart may fill; the loops also stop at SCTRL_MAX_OBJS, so a larger
    // argument does not run past the table.
    sm->obj_count = (uint16_t)max_objs;
    // One past the last slot means "no current object". Until a restart sets a real slot, the
    // routing answers 3 to all but the group A events.
    sm->current_index = SCTRL_MAX_OBJS;
    sm->config_manager = scanctrl_am_config_manager_new();
    sm->vm_manager = scanctrl_am_vm_manager_new();
    // Done before the managers are checked, which is why the failure path below unbinds as well.
    sctrl_tessel_bind(sm, scanctrl_send_purge_cache_event);
    if (fail_step == 2 && sm->vm_manager != nullptr) {
        scanctrl_am_vm_manager_delete(sm->vm_manager);
        sm->vm_manager = nullptr;
    }
    // Either manager may be the missing one, so each is tested by itself before its deletion.
    if (sm->config_manager == nullptr || sm->vm_manager == nullptr) {
        VESK_LOG(3, "[SCAN] %s", "scanctrl_vesk_module_init");
        if (sm->vm_manager != nullptr)
            scanctrl_am_vm_manager_delete(sm->vm_manager);
        if (sm->config_manager != nullptr)
            scanctrl_am_config_manager_delete(sm->config_manager);
        sctrl_tessel_unbind(sm);
        free(sm);
        undo_init_start();
        return nullptr;
    }
    // A first count at once; the scheduler's first recount comes a full period after start.
    quarantine_check_usage(nullptr);
    sm->config_manager->sctrl_M = sm;
    sm->tessel_enable = 0;
    g_context = sm;
    VESK_LOG(7, "SCTRL module has initialized.");
    return sm;
}

// Frees the idle engine objects, then the context and the shared tables, but the latter two only
// if no object was busy. With a scan still running, the context stays allocated and g_context
// keeps pointing to it.
void scanctrl_vesk_module_destroy(void *ctx) {
    auto *sm = static_cast<sctrl_manager *>(ctx);
    if (sm == nullptr) {
        VESK_LOG(3, "scanctrl_vesk_module_destroy(): sctrl_M is null.");
        return;
    }
    am_engine_stop_telemetry_service(sctrl_scorrax_telemetry_stop_timeout);
    pthread_mutex_lock(&sctrl_mutex);
    // Taken under the same lock as the loop, so it agrees with what the loop leaves in place.
    bool busy = any_busy_object(sm);
    for (int i = 0; i < SCTRL_MAX_OBJS; ++i) {
        sctrl_obj *obj = sm->objs[i];
        if (obj == nullptr)
            continue;
        if (obj->threads != 0) {
            // A scan still runs on it: its engines and the tables it reads stay.
            VESK_LOG(3, "[SCAN] engine object %d still has %u threads, left in place", i,
                     (unsigned)obj->threads);
            continue;
        }
        sctrl_do_end(obj);
        sm->objs[i] = nullptr;
    }
    pthread_mutex_unlock(&sctrl_mutex);
    if (busy) {
        VESK_LOG(3, "[SCAN] scanctrl_vesk_module_destroy(): busy objects, shared tables kept.");
        return;
    }
    if (g_context == sm)
        g_context = nullptr;
    scanctrl_am_vm_manager_delete(sm->vm_manager);
    scanctrl_am_config_manager_delete(sm->config_manager);
    sctrl_tessel_unbind(sm);
    free(sm);
    am_engine_sap_fini();
    ResetDataTypeTable();
    VESK_LOG(7, "SCTRL module has destroyed.");
}

// Returns 0, 3 without a context, or 4 when the scheduler thread could not be created.
int scanctrl_vesk_module_start(void *ctx) {
    m_threadScheduler = 0;
    auto *sm = static_cast<sctrl_manager *>(ctx);
    if (sm == nullptr) {
        VESK_LOG(3, "scanctrl_vesk_module_start(): sctrl_M is null.");
        return 3;
    }
    pthread_mutex_lock(&sctrl_mutex);
    // Cleared before the registration, because the routing refuses events with 3 while it is set.
    sm->stopping = 0;
    pthread_mutex_unlock(&sctrl_mutex);
    VESKDispatchEventRegister(VESK_MODULE_SCANENGINE,
                              sizeof(kRegistrations) / sizeof(kRegistrations[0]), kRegistrations);
    scanctrl_loaded();
    {
        std::lock_guard<std::mutex> g(m_timer.mutex);
        // A previous stop left this true; the new thread would end at its first wait.
        m_timer.stop = false;
    }
    int rc = pthread_create(&m_threadScheduler, nullptr, schedulerFunc, nullptr);
    if (rc != 0) {
        VESK_LOG(3, "[SCAN] pthread_create() schedule failed: rc=%d", rc);
        // POSIX leaves the thread id undefined after a failed create, and a stray value would make
        // stop_scheduler join it.
        m_threadScheduler = 0;
        return 4;
    }
    VESK_LOG(7, "SCTRL module has started.");
    return 0;
}

int scanctrl_vesk_module_notify_stop(void *) {
    __atomic_store_n(&sctrl_is_going_to_stop, 1, __ATOMIC_SEQ_CST);
    return 0;
}

// Ends the sources of new work first, the scheduler and the registration, then drains the engine
// objects. It returns 0 even when the passes run out with objects still busy; destroy then leaves
// those in place.
int scanctrl_vesk_module_stop(void *ctx) {
    auto *sm = static_cast<sctrl_manager *>(ctx);
    if (sm == nullptr)
        return 3;
    __atomic_store_n(&sctrl_is_going_to_stop, 1, __ATOMIC_SEQ_CST);
    stop_scheduler();
    VESKDispatchEventUnregister(VESK_MODULE_SCANENGINE, 0, nullptr);
    vesk_event *ev = vesk_event_alloc(0);
    if (ev != nullptr) {
        ev->dst_id = VESK_MODULE_RTSCAN;
        ev->src_id = VESK_MODULE_SCANENGINE;
        ev->type = VESK_EVENT_COMMON_SCANCTRL_UNLOADED;
        send_vesk_event_async(ev);
        VESK_LOG(5, "scanctrl - scanctrl_unloaded() ok");
        vesk_event_release(ev);
    }
    const int passes = g_stop_passes.load();
    // Each pass marks, cleans and waits. Both breaks leave with sctrl_mutex held, and the unlock
    // after the loop matches them. With 60 passes there are at most 59 waits, as the last pass
    // breaks before waiting.
    for (int pass = 1;; ++pass) {
        pthread_mutex_lock(&sctrl_mutex);
        // From here the routing turns new events away, so the thread counts it keeps can only
        // fall.
        sm->stopping = 1;
        for (int i = 0; i < SCTRL_MAX_OBJS; ++i)
            if (sm->objs[i] != nullptr)
                sm->objs[i]->shutdown = 1;
        if (sm->working_objs == 0)
            break;
        sctrl_manager_clean(sm);
        if (pass >= passes)
            break;
        VESK_LOG(7, "SCTRL module stop pending...");
        struct timeval now;
        gettimeofday(&now, nullptr);
        // The wait takes an absolute wall-clock time, which gettimeofday supplies: 250000
        // microseconds become 250000000 nanoseconds, and the added second leaves that part below
        // one billion.
        struct timespec until = {now.tv_sec + 1, now.tv_usec * 1000L};
        // Gives up the mutex while it sleeps, so that a finishing scan can lower its count and
        // signal. The result is ignored, because signal, timeout and spurious wake-up all lead to
        // the same recheck.
        pthread_cond_timedwait(&sctrl_cond, &sctrl_mutex, &until);
        pthread_mutex_unlock(&sctrl_mutex);
    }
    pthread_mutex_unlock(&sctrl_mutex);
    sctrl_tessel_stop(sm);
    scanctrl_topn_flush();
    VESK_LOG(7, "SCTRL module has stopped.");
    return 0;
}

uint32_t scanctrl_vesk_module_id(void) {
    return VESK_MODULE_SCANENGINE;
}

uint32_t scanctrl_vesk_module_interested_event(void *) {
    return VESK_MODULE_SCANENGINE;
}

// Makes an object that is not yet in the table or started. Zeroed memory gives it no threads and
// no shutdown mark; on failure nothing is left allocated.
sctrl_obj *sctrl_do_init(int tessel_enable, void *tessel_engine_handle) {
    auto *obj = static_cast<sctrl_obj *>(calloc(1, sizeof(sctrl_obj)));
    if (obj == nullptr) {
        VESK_LOG(3, "sctrl_do_init(): malloc() failed.");
        return nullptr;
    }
    obj->tessel_enable = tessel_enable;
    obj->state = SCTRL_STATE_INIT;
    obj->engine_manager = am_engine_manager_new(tessel_enable, tessel_engine_handle);
    if (obj->engine_manager == nullptr) {
        VESK_LOG(3, "sctrl_do_init(): am_engine_manager_new() failed.");
        free(obj);
        return nullptr;
    }
    return obj;
}

// A non-zero result makes the restart discard the object. Without a manager the engines are
// started with no configuration manager.
int sctrl_do_start(sctrl_manager *sm, sctrl_obj *obj) {
    if (obj == nullptr) {
        VESK_LOG(3, "sctrl_do_start(): sctrlObj is NULL.");
        return 3;
    }
    obj->sctrl_M = sm;
    return am_vm_engine_manager_start(sm != nullptr ? sm->config_manager : nullptr,
                                      obj->engine_manager);
}

int sctrl_do_stop(sctrl_obj *obj) {
    if (obj == nullptr) {
        VESK_LOG(3, "sctrl_do_stop(): sctrlObj is NULL.");
        return 3;
    }
    return 0;
}

// The object must have no threads left, and the caller clears its table slot, since this function
// does not know it.
void sctrl_do_end(sctrl_obj *obj) {
    if (obj == nullptr)
        return;
    am_engine_manager_delete(obj->engine_manager);
    free(obj);
}

// Swaps in a new engine object without interrupting scans on the old one. With slot 0 current and
// slot 1 free, the new object goes to slot 1, slot 0 gets its shutdown mark, current_index becomes
// 1 and working_objs 2; a later clean frees slot 0 and brings the count back to 1.
int scanctrl_restart_sctrl(sctrl_manager *sm) {
    VESK_LOG(5, "-->scanctrl_restart_sctrl()");
    int rc = 0;
    const char *msg = nullptr;
    int slot = -1;
    for (int i = 0; i < sm->obj_count && i < SCTRL_MAX_OBJS; ++i) {
        if (sm->objs[i] == nullptr) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        rc = 11;
        msg = "SCTRL Object table is full. (Couldn't restart now)";
    } else {
        void *handle = sctrl_tessel_engine_handle(sm);
        sctrl_obj *obj = sctrl_do_init(sm->tessel_enable, handle);
        if (obj == nullptr) {
            rc = 9;
            msg = "Create new SCTRL object failed. (unable to restart)";
        } else {
            sm->objs[slot] = obj;
            if (sctrl_do_start(sm, obj) != 0) {
                sctrl_do_end(obj);
                sm->objs[slot] = nullptr;
                rc = 10;
                msg = "Initialize new SCTRL object failed. (unable to restart)";
            } else {
                // The old object is retired only after the new one has started, so a failed
                // restart leaves it serving. The index test covers the case of no current object.
                if (sm->current_index < SCTRL_MAX_OBJS && sm->objs[sm->current_index] != nullptr)
                    sm->objs[sm->current_index]->shutdown = 1;
                sm->current_index = (uint16_t)slot;
                obj->threads = 0;
                ++sm->working_objs;
            }
        }
    }
    if (rc != 0) {
        VESK_LOG(3, "[SCAN] %s", msg);
        VESK_LOG(3, "ERROR scanctrl_restart_sctrl()");
    }
    VESK_LOG(5, "<--scanctrl_restart_sctrl()");
    return rc;
}

// Frees the objects that are both marked and idle, then stops the cloud module if no remaining
// object uses it. current_index is left alone, so it can name an emptied slot after a stop; users
// of it check for null.
void sctrl_manager_clean(sctrl_manager *sm) {
    for (unsigned i = 0; i < sm->obj_count && i < SCTRL_MAX_OBJS; ++i) {
        sctrl_obj *obj = sm->objs[i];
        if (obj == nullptr)
            continue;
        if (obj->threads == 0 && obj->shutdown == 1) {
            VESK_LOG(5, "[SCAN] %s%u", "sctrl_manager_clean() - Cleaning objects: ", i);
            sctrl_do_stop(obj);
            sctrl_do_end(obj);
            sm->objs[i] = nullptr;
            --sm->working_objs;
        } else {
            VESK_LOG(5, "[SCAN] %s%u(%d,%d)", "sctrl_manager_clean() - don't clean objects: ", i,
                     obj->shutdown, obj->threads);
        }
    }
    int with_cloud = 0;
    for (unsigned i = 0; i < SCTRL_MAX_OBJS; ++i) {
        sctrl_obj *obj = sm->objs[i];
        if (obj == nullptr)
            continue;
        VESK_LOG(6, "[SCAN] %s[%d] tessel_enable=%d", "obj ", (int)i, obj->tessel_enable);
        VESK_LOG(6, "[SCAN] %sshutdown[%d] threads[%d]", "obj ", obj->shutdown, obj->threads);
        if (obj->tessel_enable != 0)
            ++with_cloud;
    }
    VESK_LOG(6, "[SCAN] %s%d", "sctrl_manager_get_tessel_enable() ", with_cloud);
    if (with_cloud == 0) {
        VESK_LOG(6, "Do not need to check server, stop it!");
        sctrl_tessel_stop(sm);
    }
}

// Sends one cache purge for each new engine object, once it is the sole working one. Sent earlier,
// the purge could be followed by results from the old object that still scans.
void sctrl_manager_check_state(sctrl_manager *sm) {
    if (sm->working_objs != 1 || sm->current_index >= SCTRL_MAX_OBJS)
        return;
    sctrl_obj *obj = sm->objs[sm->current_index];
    if (obj == nullptr || obj->state != SCTRL_STATE_INIT)
        return;
    VESK_LOG(5, "SCTRL_STATE_INIT send Purge cache event!");
    scanctrl_send_purge_cache_event();
    obj->state = SCTRL_STATE_PURGED;
}

void sctrl_set_scheduler_period_ms(uint32_t ms) {
    g_scheduler_period_ms.store(ms);
}

void sctrl_set_stop_passes(int passes) {
    // At least one pass, so that the stop marks and cleans the objects once.
    g_stop_passes.store(passes < 1 ? 1 : passes);
}

void sctrl_module_fail_init(int step) {
    g_fail_init_step.store(step);
}

void sctrl_module_get_state(sctrl_module_state *out) {
    if (out == nullptr)
        return;
    pthread_mutex_lock(&sctrl_mutex);
    out->going_to_stop = __atomic_load_n(&sctrl_is_going_to_stop, __ATOMIC_SEQ_CST);
    out->final_xdr_wave_fields_enabled = final_xdr_wave_fields_enabled;
    out->final_process_chain_info_size_threshold_kb = final_process_chain_info_size_threshold_kb;
    out->final_hypersensitive_mode_enabled = final_hypersensitive_mode_enabled;
    out->final_suspicious_trigger_type = final_suspicious_trigger_type;
    out->max_file_scan_size_mb = sctrl_get_max_file_scan_size();
    out->loads = g_loads;
    out->scheduler_running = m_threadScheduler != 0;
    out->recounts_sent = g_recounts_sent.load();
    out->current_index = g_context != nullptr ? g_context->current_index : SCTRL_MAX_OBJS;
    out->working_objs = g_context != nullptr ? g_context->working_objs : 0;
    out->scheduler_period_ms = g_scheduler_period_ms.load();
    pthread_mutex_unlock(&sctrl_mutex);
}

sctrl_manager *sctrl_module_context(void) {
    return g_context;
}

// A raise by 1 keeps the object from being cleaned until a matching call with -1. Without a
// current object, slot -1 resolves to SCTRL_MAX_OBJS and the answer is -1.
int sctrl_module_hold(int slot, int delta) {
    pthread_mutex_lock(&sctrl_mutex);
    int rc = -1;
    sctrl_manager *sm = g_context;
    if (sm != nullptr) {
        int s = slot < 0 ? (int)sm->current_index : slot;
        if (s < SCTRL_MAX_OBJS && sm->objs[s] != nullptr) {
            sm->objs[s]->threads = (uint8_t)(sm->objs[s]->threads + delta);
            rc = s;
        }
    }
    // Sent for a raise too; the stop loop rechecks the counts after each wake-up, so that costs
    // one extra pass at most.
    pthread_cond_broadcast(&sctrl_cond);
    pthread_mutex_unlock(&sctrl_mutex);
    return rc;
}

// Screens out a missing context (3) and a missing event (8), since the routing dereferences both
// at once.
int scanctrl_vesk_module_receive_event(void *ctx, vesk_event *event, void **result,
                                       uint64_t *result_size) {
    auto *sm = static_cast<sctrl_manager *>(ctx);
    if (sm == nullptr) {
        VESK_LOG(3, "[SCAN] SCTRL object has NOT been initialized.");
        return 3;
    }
    if (event == nullptr) {
        VESK_LOG(3, "[SCAN] Event is empty.");
        return 8;
    }
    return scanctrl_route_event(sm, event, result, result_size);
}

namespace {

// Filled by position, so the order must follow the members of vesk_module_ops; the nullptr is an
// operation this module does not supply.
vesk_module_ops scanctrl_vesk_module_ope = {
    scanctrl_vesk_module_init,
    scanctrl_vesk_module_destroy,
    scanctrl_vesk_module_start,
    scanctrl_vesk_module_stop,
    scanctrl_vesk_module_interested_event,
    scanctrl_vesk_module_receive_event,
    scanctrl_vesk_module_id,
    nullptr,
    scanctrl_vesk_module_notify_stop,
};

} // namespace

// C linkage keeps the name unmangled for a lookup by symbol. The table is static: the caller must
// not free it, and it lasts as long as the library stays mapped.
extern "C" VESK_EXPORT vesk_module_ops *get_vesk_operations(void) {
    return &scanctrl_vesk_module_ope;
}
