/*
 * Takes each event the module receives, finds its row in a fixed table and runs the handler under
 * the locking its group asks for. Configuration and restart events can run before any engine
 * object exists; the rest need a current one. Events served by an engine object raise its thread
 * count for the duration, which lets a restart replace the object while the handler works
 * unlocked. Each event also gives retired objects a chance to be freed and a new one to have its
 * cache purge sent. Answers travel in the receive outputs or the event's result slot, apart from
 * the handler's return code.
 */
#include "scanctrl_routing.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "EventDispatch.h"
#include "am_engine_manager.h"
#include "am_engine_telemetry.h"
#include "quarantine.h"
#include "scanctrl_am_vm.h"
#include "scanctrl_config_events.h"
#include "scanctrl_module.h"
#include "scanctrl_rtscan_gen.h"
#include "sctrl_ids.h"
#include "sctrl_scan_pipeline.h"
#include "sctrl_verdict.h"
#include "vesk_am_config.h"
#include "vesk_ids.h"
#include "vesk_log.h"
#include "vesk_rtscan.h"

namespace {

// A: with or without an engine object, the handler unlocks. B: the lock is
// held throughout. C: unlocked work. D: the current engine object serves it.
enum class Group { A, B, C, D };

// Lives on the stack of scanctrl_route_event for one event; its pointers are borrowed and must not
// be kept by a handler.
struct Call {
    sctrl_manager *sm;
    sctrl_obj *obj; // group D only
    vesk_event *event;
    void **result;
    uint64_t *result_size;
};

typedef int (*Handler)(Call &c);

const char *kNotInitialized = "[SCAN] SCTRL object has NOT been initialized.";

// Returns early when level 7 is off, which spares the whole walk. Missing strings are printed as
// empty, since a null for %s is undefined.
void dump_global_config(const vesk_global_config *g) {
    if (!VESK_LOG_ON(7))
        return;
    VESK_LOG(7, "[SCAN] conf_from_agent: %d", g->conf_from_agent);
    VESK_LOG(7, "[SCAN] [TESSEL Setting]");
    VESK_LOG(7, "[SCAN] tessel_enable = %d", g->tessel_enable);
    VESK_LOG(7, "[SCAN] global_server_enable = %d", g->global_server_enable);
    VESK_LOG(7, "[SCAN] tessel_global_server = [%s]",
             g->tessel_global_server != nullptr ? g->tessel_global_server : "");
    VESK_LOG(7, "[SCAN] n_tessel_server = %d", g->n_tessel_server);
    // The list is tested as well as the count, so a count without a list prints nothing.
    for (int i = 0; g->tessel_servers != nullptr && i < g->n_tessel_server; ++i)
        VESK_LOG(7, "[SCAN] tessel_servers[%d] = %s", i,
                 g->tessel_servers[i] != nullptr ? g->tessel_servers[i] : "");
    VESK_LOG(7, "[SCAN] proxy_enable = %d", g->proxy_enable);
    VESK_LOG(7, "[SCAN] proxy_addr = %s", g->proxy_addr != nullptr ? g->proxy_addr : "");
    VESK_LOG(7, "[SCAN] proxy_port = %d", g->proxy_port);
    VESK_LOG(7, "[SCAN] proxy_auth_enable = %d", g->proxy_auth_enable);
    // The proxy password stays out of the log.
    VESK_LOG(7, "[SCAN] proxy_auth_user = %s",
             g->proxy_auth_user != nullptr ? g->proxy_auth_user : "");
    VESK_LOG(7, "[SCAN] [Quarantine Setting]");
    VESK_LOG(7, "[SCAN] max_quarantined_space_mb = %d", g->max_quarantined_space_mb);
    VESK_LOG(7, "[SCAN] max_guest_quarantined_space_mb = %d", g->max_guest_quarantined_space_mb);
    VESK_LOG(7, "[SCAN] max_quarantined_file_size_b = %d", g->max_quarantined_file_size_b);
    VESK_LOG(7, "[SCAN] enable_auto_purge_quarantined_folder = %d",
             g->enable_auto_purge_quarantined_folder);
    VESK_LOG(7, "[SCAN] [Scan Setting]");
    VESK_LOG(7, "[SCAN] max_file_scan_size_mb = %d", (int)g->max_file_scan_size_mb);
    const unsigned f = g->features;
    // Each !! below turns a masked bit into 0 or 1: a masked value of 64 prints as 1.
    VESK_LOG(7,
             "[SCAN] [Enabled Features]: ac=%d, am=%d, dpi=%d, fw=%d, icap=%d, im=%d, li=%d, "
             "relay=%d, sap=%d, qlt=%d, sensor=%d",
             !!(f & VESK_FEATURE_AC), !!(f & VESK_FEATURE_AM), !!(f & VESK_FEATURE_DPI),
             !!(f & VESK_FEATURE_FW), !!(f & VESK_FEATURE_ICAP), !!(f & VESK_FEATURE_IM),
             !!(f & VESK_FEATURE_LI), !!(f & VESK_FEATURE_RELAY), !!(f & VESK_FEATURE_SAP),
             !!(f & VESK_FEATURE_QLT), !!(f & VESK_FEATURE_SENSOR));
}

// Call with sctrl_mutex held. A single working object is the normal state, so the table is walked
// only while a replaced one may be waiting to be freed.
void clean_if_several(sctrl_manager *sm) {
    if (sm->working_objs > 1) {
        VESK_LOG(5, "[SCAN] %s%u", "We found that there are more than 1 working objects: ",
                 (unsigned)sm->working_objs);
        sctrl_manager_clean(sm);
    }
}

// A 4-byte answer through the receive outputs; without memory none.
void answer_int(Call &c, int32_t value) {
    if (c.result == nullptr || c.result_size == nullptr)
        return;
    // Allocated with malloc and not kept here: after the return it belongs to whoever passed the
    // outputs.
    auto *p = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    if (p == nullptr)
        return;
    *p = value;
    *c.result = p;
    *c.result_size = sizeof(int32_t);
}

// Replaces whatever the event's result slot held.
void put_result(vesk_event *event, void *result, vesk_free_func result_free, uint64_t size) {
    if (event->result != nullptr) {
        if (event->result_free != nullptr)
            event->result_free(event->result);
        else
            free(event->result);
    }
    event->result = result;
    event->result_free = result_free;
    event->result_size = size;
}

const vesk_vm_query *vm_query(const Call &c) {
    return static_cast<const vesk_vm_query *>(c.event->data);
}

// Group A.

int on_global_config(Call &c) {
    if (c.event->data != nullptr)
        dump_global_config(static_cast<const vesk_global_config *>(c.event->data));
    // Flushed before the new settings are applied, so the counts gathered under the old ones do
    // not mix with the new.
    scanctrl_topn_flush();
    int rc =
        scanctrl_vesk_module_handle_global_config_event(c.sm, c.event, c.result, c.result_size);
    pthread_mutex_unlock(&sctrl_mutex);
    return rc;
}

// Without a current object there is nothing to replace, so the module announces itself to the
// dispatcher again instead of restarting.
int on_restart(Call &c) {
    int rc = 0;
    if (c.sm->current_index >= SCTRL_MAX_OBJS)
        scanctrl_loaded();
    else
        rc = scanctrl_restart_sctrl(c.sm);
    // The order matters: if the replaced object is idle, the clean brings working_objs from 2 to
    // 1, and the state check can then send the new object's purge within this same event.
    clean_if_several(c.sm);
    sctrl_manager_check_state(c.sm);
    pthread_mutex_unlock(&sctrl_mutex);
    return rc;
}

// Does not restart here but posts a restart event to this module, which comes back through the
// routing and takes the lock afresh. Returns 15 if that event cannot be allocated, and then no
// restart follows.
int on_pattern_update(Call &) {
    pthread_mutex_unlock(&sctrl_mutex);
    scanctrl_topn_flush();
    vesk_event *ev = vesk_event_alloc(0);
    if (ev == nullptr)
        return 15;
    ev->dst_id = VESK_MODULE_SCANENGINE;
    ev->src_id = VESK_MODULE_SCANENGINE;
    ev->type = VESK_EVENT_SCANENGINE_RESTART;
    send_vesk_event_async(ev);
    vesk_event_release(ev);
    return 0;
}

// Group B.

int on_vm_config(Call &c) {
    scanctrl_topn_flush();
    return scanctrl_vesk_module_handle_am_assignment_event(c.sm, c.event, c.result, c.result_size);
}

// Removes the first machine whose uuid matches, ignoring case, over at most VESK_UUID_LEN
// characters. An unknown uuid is logged and still answers 0, so a repeated delete is no error.
int on_delete_vm(Call &c) {
    const char *uuid = static_cast<const char *>(c.event->data);
    if (c.sm->vm_manager == nullptr) {
        VESK_LOG(3, "NULL == sctrl_M->m_pvm_manager");
        VESK_LOG(3, "scanctrl_vesk_module_handle_delete_vm_config_event");
        return 0;
    }
    if (uuid == nullptr)
        return 0;
    auto &list = c.sm->vm_manager->m_vmlist;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (strncasecmp((*it)->uuid, uuid, VESK_UUID_LEN) != 0)
            continue;
        VESK_LOG(7, "[SCAN] %s[%.48s]", "vm found, and delete", uuid);
        // The pointer is saved first because erase invalidates the iterator; the entry leaves the
        // list before its memory goes, and the loop ends here for the same reason.
        scanctrl_am_vm_t *vm = *it;
        list.erase(it);
        scanctrl_am_vm_delete(vm);
        return 0;
    }
    VESK_LOG(3, "[SCAN] %s[%.48s]", "vm not found ", uuid);
    return 0;
}

// Group C.

int on_restore(Call &c) {
    const char *qid = static_cast<const char *>(c.event->data);
    int32_t answer = -1;
    if (c.sm->vm_manager == nullptr || qid == nullptr) {
        VESK_LOG(3, "%s",
                 c.sm->vm_manager == nullptr ? "NULL == sctrl_M->m_pvm_manager" : "NULL == qid");
        VESK_LOG(3, "scanctrl_vesk_module_handle_quarantine_file_restore_event");
    } else {
        answer = restore_file(qid);
    }
    answer_int(c, answer);
    return 0;
}

// Answers in the same way as the restore: the return code is 0, and the result of delete_file, or
// -1, is in the 4-byte answer.
int on_quarantine_delete(Call &c) {
    const char *path = static_cast<const char *>(c.event->data);
    int32_t answer = -1;
    if (c.sm->vm_manager == nullptr || path == nullptr) {
        VESK_LOG(3, "%s",
                 c.sm->vm_manager == nullptr ? "NULL == sctrl_M->m_pvm_manager"
                                             : "NULL == file_path");
        VESK_LOG(3, "scanctrl_vesk_module_handle_quarantine_file_delete_event");
    } else {
        answer = delete_file(path);
    }
    answer_int(c, answer);
    return 0;
}

// Serves the recount that the scheduler thread posts. It runs unlocked, so a long count does not
// hold up scans.
int on_size_calc(Call &) {
    quarantine_check_usage(nullptr);
    return 0;
}

int on_engine_version(Call &c) {
    return sctrl_get_engine_version(c.event);
}

// Writes the ten leading entries to the path given in the event; without a path it does nothing
// and still returns 0.
int on_topn_dump(Call &c) {
    const char *path = static_cast<const char *>(c.event->data);
    if (path == nullptr)
        return 0;
    VESK_LOG(7, "[SCAN] top-N scanned files: type=%d, size=%u",
             (int)topNScannedFiles.GetCacheType(), (unsigned)topNScannedFiles.Size());
    topNScannedFiles.DumpTopNToFile(path, 10, "Scanned File");
    return 0;
}

// A text already in a field belongs to the block: it is replaced, not lost.
void set_owned(char *&field, char *text) {
    free(field);
    field = text;
}

// Fills the metrics block of a dispatch result. An event that carries no such block gets 15,
// before any telemetry is collected.
int on_metrics(Call &c) {
    EventDispatchResult *r = EventDispatchResultOf(c.event, VESK_DISPATCH_RESULT_TYPE_METRICS);
    if (r == nullptr) {
        VESK_LOG(3, "Invalide dispatch result pointer");
        return 15;
    }
    auto *m = static_cast<EventDispatchResultMetrics *>(r->data);
    uint32_t flag = 0, reason = 0;
    bool enabled = false;
    // Start as null, so that a text the telemetry does not supply clears its field rather than
    // leaving a stray pointer in it.
    char *metrics = nullptr, *telemetry = nullptr;
    sctrl_get_telemetry(&flag, &reason, &enabled, &metrics, &telemetry);
    m->engine_scan_flag = flag;
    m->engine_disable_reason = reason;
    m->telemetry_enabled = enabled ? 1 : 0;
    // The block owns the text from here; metrics and telemetry stay readable for the log lines
    // below because only the previous text is freed.
    set_owned(m->engine_metrics, metrics);
    set_owned(m->engine_telemetry, telemetry);
    VESK_LOG(7, "scanctrl_vesk_module_receive_event(): scorrax ScanFlag: %d", (int)flag);
    VESK_LOG(7, "scanctrl_vesk_module_receive_event(): scorrax DisableReason: %d", (int)reason);
    VESK_LOG(7, "scanctrl_vesk_module_receive_event(): scorrax TelemetryEnabled: %d",
             enabled ? 1 : 0);
    VESK_LOG(7, "scanctrl_vesk_module_receive_event(): scorrax metrics: %s",
             metrics != nullptr ? metrics : "");
    VESK_LOG(7, "scanctrl_vesk_module_receive_event(): scorrax telemetry: %s",
             telemetry != nullptr ? telemetry : "");
    char *top = nullptr;
    topNScannedFiles.GetTopNMetrics(top, 10, true);
    set_owned(m->top10_files, top);
    return 0;
}

int on_suspicious(Call &c) {
    return sctrl_process_suspicious_event(static_cast<const vesk_scan_result *>(c.event->data));
}

// Group D.

int on_scan(Call &c) {
    return scanctrl_handle_scan_request(c.sm, c.obj, c.event);
}

// Answers with the config_id for a machine and profile, or -2 when the query, its entry or the
// configuration is missing. The return code is 0 either way.
int on_query_vm_config(Call &c) {
    const vesk_vm_query *q = vm_query(c);
    int32_t answer = -2;
    scanctrl_am_config_info_t *info =
        q != nullptr ? sctrl_am_get_config_info_by_uuid(c.obj, q->uuid, q->profile_type) : nullptr;
    if (info != nullptr) {
        if (info->config != nullptr)
            answer = info->config->config_id;
        // Dropped after config_id has been read, since the entry may go away with this reference.
        // Each successful lookup in this group needs one such call.
        am_config_info_ref_dec(info);
    }
    answer_int(c, answer);
    return 0;
}

// Hands the sender a copy of the configuration, which outlives the reference dropped below. All
// failures return -2 and leave the result slot untouched.
int on_dup_ms_config(Call &c) {
    const vesk_vm_query *q = vm_query(c);
    if (q == nullptr)
        return -2;
    scanctrl_am_config_info_t *info =
        sctrl_am_get_config_info_by_uuid(c.obj, q->uuid, q->profile_type);
    if (info == nullptr)
        return -2;
    vesk_am_config *copy = info->config != nullptr ? vesk_am_config_copy(info->config) : nullptr;
    am_config_info_ref_dec(info);
    if (copy == nullptr) {
        VESK_LOG(3, "[SCAN] %s %s", "scanctrl_vesk_module_handle_get_dup_ms_config",
                 "vesk_am_config_t_copy() ERROR.");
        return -2;
    }
    put_result(c.event, copy, reinterpret_cast<vesk_free_func>(vesk_event_free_am_config),
               sizeof *copy);
    return 0;
}

int on_patterns_version(Call &c) {
    return sctrl_get_patterns_version(c.obj->engine_manager, c.event);
}

// Puts a real-time filter built from the machine's configuration into the event's result. It
// returns 0 even when no filter could be made, so a sender has to look at the result itself.
int on_start_ods(Call &c) {
    const vesk_vm_query *q = vm_query(c);
    if (q == nullptr)
        return 0;
    scanctrl_am_config_info_t *info =
        sctrl_am_get_config_info_by_uuid(c.obj, q->uuid, q->profile_type);
    if (info == nullptr)
        return 0;
    // Built while the reference is still held, because it reads the entry.
    vesk_rtscan_filter *filter = generate_rtscan_filter(info);
    am_config_info_ref_dec(info);
    if (filter != nullptr)
        put_result(c.event, filter, reinterpret_cast<vesk_free_func>(vesk_event_free_rtscan_filter),
                   sizeof *filter);
    return 0;
}

// Accepted with nothing to do; the row keeps the event among the handled ones, with its log lines.
int on_stop_ods(Call &) {
    return 0;
}

int on_query_vm(Call &) {
    quarantine_reset_status();
    return 0;
}

int on_clone_zrc(Call &c) {
    // The sender keeps the uuid: releasing the event must not free it.
    const char *uuid = static_cast<const char *>(c.event->data);
    // Cleared before the first return, so the sender's string is kept on the failure paths too.
    c.event->data = nullptr;
    if (uuid == nullptr)
        return 14;
    scanctrl_am_config_info_t *info =
        sctrl_am_get_config_info_by_uuid(c.obj, uuid, VESK_PROFILE_REALTIME);
    if (info == nullptr)
        return 14;
    // 14 stands for all refusals: no uuid, no configuration, no engine or an unsuitable buffer.
    // Otherwise the code of the clone call is returned.
    int rc = 14;
    // Only into a buffer the sender placed and sized for a handle: anything
    // else would leave a live engine instance that nobody quits.
    if (info->engine != nullptr && c.event->result != nullptr &&
        c.event->result_size >= sizeof(ZRHANDLE))
        rc = am_engine_clone_zrc(static_cast<ZRHANDLE *>(c.event->result), info->engine);
    am_config_info_ref_dec(info);
    return rc;
}

// One handled event id, with the locking group that the routing must apply before it calls the
// handler.
struct Route {
    uint32_t id;
    const char *name; // in the ">>" and "<<" lines
    Group group;
    Handler handler;
    // Log level of the two lines around the handler.
    int level;
};

// The group must fit what the handler does with the lock: a group A handler unlocks, the others do
// not. Ids have to be unique, as the search stops at the first match. Some rows log a name other
// than their id, so the delete from the dispatcher appears as VESK_EVENT_COMMON_DELETE_VM.
constexpr Route kRoutes[] = {
    {VESK_EVENT_DISPATCHER_GLOBAL_CONFIG, "VESK_EVENT_DISPATCHER_GLOBAL_CONFIG", Group::A,
     on_global_config, 6},
    {VESK_EVENT_SCANENGINE_RESTART, "VESK_EVENT_SCANENGINE_RESTART", Group::A, on_restart, 6},
    {VESK_EVENT_DISPATCHER_PATTERN_UPDATE, "VESK_EVENT_DISPATCHER_PATTERN_UPDATE", Group::A,
     on_pattern_update, 6},
    {VESK_EVENT_DISPATCHER_VM_CONFIG, "VESK_EVENT_DISPATCHER_VM_CONFIG", Group::B, on_vm_config, 6},
    {VESK_EVENT_DISPATCHER_DELETE_VM, "VESK_EVENT_COMMON_DELETE_VM", Group::B, on_delete_vm, 6},
    {VESK_EVENT_COMMON_DELETE_VM, "VESK_EVENT_COMMON_DELETE_VM", Group::B, on_delete_vm, 6},
    {VESK_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE, "VESK_EVENT_SCANENGINE_QUARANTINE_FILE_RESTORE",
     Group::C, on_restore, 6},
    {VESK_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE, "VESK_EVENT_SCANENGINE_QUARANTINE_FILE_DELETE",
     Group::C, on_quarantine_delete, 6},
    {VESK_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC, "VESK_EVENT_SCANENGINE_QUARANTINE_SIZE_CALC",
     Group::C, on_size_calc, 6},
    {VESK_EVENT_SCANENGINE_GET_ENGINE_VER, "VESK_EVENT_SCANENGINE_GET_ENGINE_VER", Group::C,
     on_engine_version, 6},
    {VESK_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES, "VESK_EVENT_SCANENGINE_GET_TOPN_SCANNNED_FILES",
     Group::C, on_topn_dump, 6},
    {VESK_EVENT_DISPATCHER_GET_METRICS, "VESK_EVENT_SCANENGINE_GET_METRICS", Group::C, on_metrics,
     6},
    {VESK_EVENT_SCANENGINE_SUSPICIOUS_EVENT, "VESK_EVENT_SCANENGINE_SUSPICIOUS_EVENT", Group::C,
     on_suspicious, 7},
    {VESK_EVENT_SCANENGINE_SCAN_SYNC_RT, "VESK_EVENT_SCANENGINE_SCAN_SYNC_RT", Group::D, on_scan,
     6},
    {VESK_EVENT_SCANENGINE_SCAN_SYNC_ALT, "VESK_EVENT_SCANENGINE_SCAN_SYNC_ALT", Group::D, on_scan,
     6},
    {VESK_EVENT_DISPATCHER_SCAN_SYNC, "VESK_EVENT_DISPATCHER_SCAN_SYNC", Group::D, on_scan, 6},
    {VESK_EVENT_DISPATCHER_RT_FILE_80, "VESK_EVENT_DISPATCHER_RT_FILE_80", Group::D, on_scan, 6},
    {VESK_EVENT_DISPATCHER_RT_FILE_83, "VESK_EVENT_DISPATCHER_RT_FILE_83", Group::D, on_scan, 6},
    {VESK_EVENT_SCANENGINE_SCAN_SYNC_RESULT, "VESK_EVENT_SCANENGINE_SCAN_SYNC_RESULT", Group::D,
     on_scan, 6},
    {VESK_EVENT_COMMON_SCAN_SYNC_RESULT, "VESK_EVENT_COMMON_SCAN_SYNC_RESULT", Group::D, on_scan,
     6},
    {VESK_EVENT_COMMON_SCAN_SYNC_NO_REPLY, "VESK_EVENT_COMMON_SCAN_SYNC_NO_REPLY", Group::D,
     on_scan, 6},
    {VESK_EVENT_SCANENGINE_QUERY_VM_CONFIG, "VESK_EVENT_SCANENGINE_QUERY_VM_CONFIG", Group::D,
     on_query_vm_config, 6},
    {VESK_EVENT_SCANENGINE_GET_DUP_MS_CONFIG, "VESK_EVENT_SCANENGINE_GET_DUP_MS_CONFIG", Group::D,
     on_dup_ms_config, 6},
    {VESK_EVENT_SCANENGINE_GET_PATTERNS_VER, "VESK_EVENT_SCANENGINE_GET_PATTERNS_VER", Group::D,
     on_patterns_version, 6},
    {VESK_EVENT_COMMON_START_ODS, "VESK_EVENT_COMMON_START_ODS", Group::D, on_start_ods, 6},
    {VESK_EVENT_COMMON_STOP_ODS, "VESK_EVENT_COMMON_STOP_ODS", Group::D, on_stop_ods, 6},
    {VESK_EVENT_DISPATCHER_QUERY_VM, "VESK_EVENT_SCANENGINE_QUERY_VM", Group::D, on_query_vm, 6},
    {VESK_EVENT_COMMON_QUERY_VM, "VESK_EVENT_SCANENGINE_QUERY_VM", Group::D, on_query_vm, 6},
    {VESK_EVENT_SCANENGINE_CLONE_ZRC, "VESK_EVENT_SCANENGINE_CLONE_ZRC", Group::D, on_clone_zrc, 6},
};
static_assert(sizeof kRoutes / sizeof kRoutes[0] == 29, "one row per handled event id");

// A null result means an id without a row; the pointer otherwise refers to the static table and
// stays valid.
const Route *find_route(uint32_t id) {
    for (const Route &r : kRoutes)
        if (r.id == id)
            return &r;
    return nullptr;
}

// An unknown event is accepted silently with 0.
int run(const Route *route, Call &c) {
    if (route == nullptr)
        return 0;
    VESK_LOG(route->level, "[SCAN]>>Receive Event: %s", route->name);
    int rc = route->handler(c);
    VESK_LOG(route->level, "[SCAN]<<Receive Event: %s", route->name);
    return rc;
}

} // namespace

// Returns the handler's code, or 3 when the module is stopping or has no current engine object.
// sctrl_mutex must not be held on entry, and it is released on each way out.
int scanctrl_route_event(sctrl_manager *sm, vesk_event *event, void **result,
                         uint64_t *result_size) {
    pthread_mutex_lock(&sctrl_mutex);
    // Cleaning comes before the state check, so the event that frees the last old object can also
    // trigger the purge for the new one.
    clean_if_several(sm);
    sctrl_manager_check_state(sm);
    // Tested under the lock the stop sets it with: an event is either refused here or, in group D,
    // counted before the stop looks at the objects.
    if (sm->stopping) {
        pthread_mutex_unlock(&sctrl_mutex);
        VESK_LOG(3, "Receiving shutdown. SCTRL object might be destroyed.");
        return 3;
    }
    Call call{sm, nullptr, event, result, result_size};
    const Route *route = find_route(event->type);
    // Comes before the test for a current object, because a configuration must get through while
    // there is none.
    if (route != nullptr && route->group == Group::A)
        return run(route, call);
    if (sm->current_index >= SCTRL_MAX_OBJS) {
        pthread_mutex_unlock(&sctrl_mutex);
        VESK_LOG(3, "%s", kNotInitialized);
        return 3;
    }
    // An id without a row is treated as group D: it gets 3 without an engine object, and 0 with
    // one.
    const Group group = route != nullptr ? route->group : Group::D;
    switch (group) {
    // Not reached, as group A has returned above; it is here to make the switch complete.
    case Group::A:
        break;
    case Group::B: {
        int rc = run(route, call);
        pthread_mutex_unlock(&sctrl_mutex);
        return rc;
    }
    case Group::C:
        // Unlocked before the handler, so quarantine and metrics work does not block scans. These
        // handlers are not counted in any object's threads and must not rely on one.
        pthread_mutex_unlock(&sctrl_mutex);
        return run(route, call);
    case Group::D: {
        sctrl_obj *obj = sm->objs[sm->current_index];
        if (obj == nullptr) {
            pthread_mutex_unlock(&sctrl_mutex);
            VESK_LOG(3, "%s", kNotInitialized);
            return 3;
        }
        // Pins the object. If the count goes from 0 to 1 and a restart then marks the object for
        // shutdown, the clean skips it; after the count is back at 0, the clean in a later event
        // frees it.
        ++obj->threads;
        pthread_mutex_unlock(&sctrl_mutex);
        call.obj = obj;
        int rc = run(route, call);
        pthread_mutex_lock(&sctrl_mutex);
        // Copied while locked: once the mutex is released another thread may free obj, so the log
        // line below must not read it.
        const unsigned left = --obj->threads;
        // Wakes a stop that is waiting for the counts to fall.
        pthread_cond_broadcast(&sctrl_cond);
        pthread_mutex_unlock(&sctrl_mutex);
        VESK_LOG(7, "[SCAN]<<Receive Event: VESK_EVENT_SCANENGINE_SCAN_SYNC (%d)", (int)left);
        return rc;
    }
    }
    pthread_mutex_unlock(&sctrl_mutex);
    return 0;
}
