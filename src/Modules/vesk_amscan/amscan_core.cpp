// The real-time scan module: its operations table, its core's configuration
// handlers and subscriptions, and the scan road of each request.
#include "amscan_core.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "EventDispatch.h"
#include "amscan_config.h"
#include "vesk_ids.h"
#include "vesk_log.h"
#include "vesk_module.h"
#include "vesk_object_event.h"
#include "vesk_tunables.h"

namespace {

constexpr uint32_t kModule = VESK_MODULE_AMSCAN;
constexpr uint32_t kPlatformAgent = 1;
constexpr uint32_t kPlatformAppliance = 2;
constexpr int32_t kCpuLabelEL = 3;
// Set on the copied request in ScanRequest before it goes into the deferred queue.
constexpr uint32_t kOptionDeferredQueued = 0x1000;

// Registered by amscan_start and independent of the schedule, since the configuration events that
// switch the file events on arrive through these subscriptions.
constexpr vesk_dispatch_entry kControlTable[] = {
    {VESK_EVENT_DISPATCHER_GLOBAL_CONFIG, 2, 0, 0},
    {VESK_EVENT_DISPATCHER_VM_CONFIG, 2, 0, 0},
    {VESK_EVENT_DISPATCHER_GET_METRICS, 2, 0, 0},
    {VESK_EVENT_DISPATCHER_SCAN_SYNC, 2, 0, 0},
    {VESK_EVENT_DISPATCHER_PATTERN_UPDATE, 2, 0, 0},
    {VESK_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK, 2, 0, 0},
};
static_assert(sizeof kControlTable / sizeof kControlTable[0] == 6, "six control events");

// The file events for an agent whose CPU level is not kCpuLabelEL. RegisterEvents subscribes to
// them while real-time scan is on for the current hour.
constexpr vesk_dispatch_entry kAgentTable[] = {
    {VESK_EVENT_DISPATCHER_RT_FILE_8D, 2, 0, 0},  {VESK_EVENT_DISPATCHER_RT_FILE_8C, 2, 0, 0},
    {VESK_EVENT_DISPATCHER_RT_FILE_8F, 2, 0, 0},  {VESK_EVENT_DISPATCHER_RT_FILE_101, 2, 0, 0},
    {VESK_EVENT_DISPATCHER_RT_FILE_1C0, 2, 0, 0}, {VESK_EVENT_DISPATCHER_RT_FILE_1C1, 2, 1, 0},
    {VESK_EVENT_DISPATCHER_RT_FILE_1C2, 2, 1, 0}, {VESK_EVENT_DISPATCHER_RT_FILE_1C3, 2, 1, 0},
};
static_assert(sizeof kAgentTable / sizeof kAgentTable[0] == 8, "eight agent events");

// A smaller set for kCpuLabelEL. It lacks 8D, 101, 1C2 and 1C3, and its 1C0 entry differs from the
// agent table's in the third value.
constexpr vesk_dispatch_entry kELTable[] = {
    {VESK_EVENT_DISPATCHER_RT_FILE_8C, 2, 0, 0},
    {VESK_EVENT_DISPATCHER_RT_FILE_8F, 2, 0, 0},
    {VESK_EVENT_DISPATCHER_RT_FILE_1C0, 2, 1, 0},
    {VESK_EVENT_DISPATCHER_RT_FILE_1C1, 2, 1, 0},
};
static_assert(sizeof kELTable / sizeof kELTable[0] == 4, "four EL events");

constexpr vesk_dispatch_entry kApplianceTable[] = {
    {VESK_EVENT_DISPATCHER_RT_FILE_80, 2, 0, 0},
    {VESK_EVENT_DISPATCHER_RT_FILE_83, 2, 0, 0},
};

// Must name the same events as kAgentTable; an event missing here would stay subscribed after
// real-time scan is switched off.
constexpr uint32_t kAgentIds[] = {
    VESK_EVENT_DISPATCHER_RT_FILE_8D,  VESK_EVENT_DISPATCHER_RT_FILE_8C,
    VESK_EVENT_DISPATCHER_RT_FILE_8F,  VESK_EVENT_DISPATCHER_RT_FILE_101,
    VESK_EVENT_DISPATCHER_RT_FILE_1C0, VESK_EVENT_DISPATCHER_RT_FILE_1C1,
    VESK_EVENT_DISPATCHER_RT_FILE_1C2, VESK_EVENT_DISPATCHER_RT_FILE_1C3,
};
// Must be kept in step with kELTable in the same way.
constexpr uint32_t kELIds[] = {
    VESK_EVENT_DISPATCHER_RT_FILE_8C,
    VESK_EVENT_DISPATCHER_RT_FILE_8F,
    VESK_EVENT_DISPATCHER_RT_FILE_1C0,
    VESK_EVENT_DISPATCHER_RT_FILE_1C1,
};

// Takes the array by reference so its length is deduced; a plain pointer does not compile, where a
// sizeof division would give a wrong count.
template <typename T, size_t N> constexpr uint32_t Count(const T (&)[N]) {
    return (uint32_t)N;
}

// Process-wide, as the appliance registers its events once per process.
bool g_appliance_registered = false;

// NULL selects the real clock. It is shared by the whole process, not held per core.
time_t (*g_clock)(void) = nullptr;

time_t Now() {
    return g_clock != nullptr ? g_clock() : time(nullptr);
}

// Passing NULL to a %s conversion is undefined, so log calls go through this.
const char *Text(const char *s) {
    return s != nullptr ? s : "";
}

// Writes the answer into the result record the sender attached to the event. Without a record, or
// with one of another type, nothing is written and the failure is only logged.
void SetAction(vesk_event *event, uint32_t status) {
    if (event->result == nullptr) {
        VESK_LOG(3, "[AMSCAN] SetAction to a NULL recv_data");
        return;
    }
    EventDispatchResult *r = static_cast<EventDispatchResult *>(event->result);
    if (!IsValidEventDispatchResult(r, VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION)) {
        VESK_LOG(3, "[AMSCAN]  SetAction to an invalid event dispatch result");
        return;
    }
    r->status = status;
}

// Adapts the typed free function to the void pointer signature of data_free.
void FreeRequest(void *data) {
    vesk_event_free_scan_request(static_cast<vesk_scan_request *>(data));
}

// File events that may be answered before their scan has run. The others, such as 8D and 1C0, wait
// for the scan's result.
bool IsDeferrable(uint32_t type) {
    switch (type) {
    case VESK_EVENT_DISPATCHER_RT_FILE_83:
    case VESK_EVENT_DISPATCHER_RT_FILE_8C:
    case VESK_EVENT_DISPATCHER_RT_FILE_8F:
    case VESK_EVENT_DISPATCHER_RT_FILE_1C1:
    case VESK_EVENT_DISPATCHER_RT_FILE_1C2:
    case VESK_EVENT_DISPATCHER_RT_FILE_1C3:
        return true;
    default:
        return false;
    }
}

} // namespace

// These are the built-in engine programs and storage prefixes; ParseArg can append one more of
// each.
AmscanCore::AmscanCore()
    : containerImages{"/usr/bin/dockerd", "/usr/bin/dockerd-current", "/usr/bin/podman"},
      containerStorage{"/var/lib/docker/overlay/", "/var/lib/docker/overlay2/",
                       "/var/tmp/container_images_storage"} {
    pthread_mutex_init(&ods_lock_, nullptr);
    pthread_cond_init(&ods_cond_, nullptr);
}

AmscanCore::~AmscanCore() {
    // The core's reference to the deferred scanner goes first, while the cache, the configuration
    // and the lock still exist.
    deferred_.reset();
    AMScanCacheMap.FlushCache();
    AmscanConfigFree(rt_config_);
    pthread_cond_destroy(&ods_cond_);
    pthread_mutex_destroy(&ods_lock_);
}

void AmscanCore::SetClock(time_t (*now)(void)) {
    g_clock = now;
}

// Reads comma-separated key=value pairs, for example
// "deferred_scan_enable=1,deferred_scan_workers=4". Unknown keys are passed over, and a repeated
// key takes its last value.
void AmscanCore::ParseArg(const char *args) {
    if (args == nullptr)
        return;
    char buffer[512];
    // strtok_r and the split at '=' write into the text, so they work on a copy. Arguments beyond
    // 511 characters are cut off.
    snprintf(buffer, sizeof buffer, "%s", args);
    std::string image, storage;
    char *save = nullptr;
    for (char *pair = strtok_r(buffer, ",", &save); pair != nullptr;
         pair = strtok_r(nullptr, ",", &save)) {
        char *eq = strchr(pair, '=');
        // A pair without '=', with an empty key or with an empty value ends the parsing. Pairs
        // before it keep their effect, those after it are not read:
        // "deferred_scan_workers=4,x,containerImg=/a" sets only the workers.
        if (eq == nullptr || eq == pair || eq[1] == '\0')
            break;
        *eq = '\0';
        const char *key = pair, *value = eq + 1;
        // Converted for text keys too, where the number is simply not used. A value that does not
        // start with a number gives 0.
        uint64_t number = strtoul(value, nullptr, 10);
        if (strcmp(key, "deferred_scan_enable") == 0)
            deferred_scan_enable = (int64_t)number;
        else if (strcmp(key, "deferred_scan_workers") == 0)
            deferred_scan_workers = number;
        else if (strcmp(key, "deferred_scan_queue_size") == 0)
            deferred_scan_queue_size = number;
        else if (strcmp(key, "_deferred_scan_pause_interval") == 0)
            _deferred_scan_pause_interval = number;
        else if (strcmp(key, "_deferred_scan_rest_interval") == 0)
            _deferred_scan_rest_interval = number;
        else if (strcmp(key, "isContainerCheckEnabled") == 0)
            isContainerCheckEnabled = (int64_t)number;
        else if (strcmp(key, "containerImg") == 0)
            image = value;
        else if (strcmp(key, "containerStorage") == 0)
            storage = value;
    }
    // The count is read unsigned: "-1" would ask for 2^64 - 1 workers.
    if (deferred_scan_workers > kMaxWorkers) {
        VESK_LOG(4, "[AMSCAN] deferred_scan_workers=%lu is more than %lu, using %lu",
                 (unsigned long)deferred_scan_workers, (unsigned long)kMaxWorkers,
                 (unsigned long)kMaxWorkers);
        deferred_scan_workers = kMaxWorkers;
    }
    // Added to the built-in list rather than replacing it.
    if (!image.empty())
        containerImages.push_back(image);
    if (!storage.empty())
        containerStorage.push_back(storage);
    VESK_LOG(5, "deferred_scan_enable=%ld", (long)deferred_scan_enable);
    VESK_LOG(5, "deferred_scan_workers=%lu", (unsigned long)deferred_scan_workers);
    VESK_LOG(5, "deferred_scan_queue_size=%lu", (unsigned long)deferred_scan_queue_size);
    VESK_LOG(5, "_deferred_scan_pause_interval=%lu", (unsigned long)_deferred_scan_pause_interval);
    VESK_LOG(5, "_deferred_scan_rest_interval=%lu", (unsigned long)_deferred_scan_rest_interval);
    VESK_LOG(5, "isContainerCheckEnabled=%ld", (long)isContainerCheckEnabled);
    VESK_LOG(5, "containerImg=%s", image.c_str());
    VESK_LOG(5, "containerStorage=%s", storage.c_str());
}

// Sends each event to its handler by type. A type that is not known is logged and answered with 0,
// so it does not count as a failure.
int AmscanCore::RecvEvent(vesk_event *event) {
    if (event == nullptr) {
        VESK_LOG(3, "[AMSCAN] Receive null event");
        return -1;
    }
    switch (event->type) {
    case VESK_EVENT_DISPATCHER_GLOBAL_CONFIG:
        return HandleGlobalConfig(event);
    case VESK_EVENT_DISPATCHER_VM_CONFIG:
        return HandleVMConfig(event);
    case VESK_EVENT_DISPATCHER_PATTERN_UPDATE:
        // A file found clean with the old patterns may be detected with the new ones, so earlier
        // results must not be reused.
        AMScanCacheMap.FlushCache();
        SendKernelCachePurgeEvent();
        VESK_LOG(7, "[AMSCAN] Flush AMRT cache due to pattern update");
        return 0;
    case VESK_EVENT_DISPATCHER_GET_METRICS:
        return HandleMetrics(event);
    case VESK_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK:
    case VESK_EVENT_DISPATCHER_RT_FILE_101:
    case AMSCAN_MS_SYNC:
        return 0;
    case VESK_EVENT_DISPATCHER_SCAN_SYNC:
    case VESK_EVENT_DISPATCHER_RT_FILE_80:
    case VESK_EVENT_DISPATCHER_RT_FILE_83:
    case VESK_EVENT_DISPATCHER_RT_FILE_8C:
    case VESK_EVENT_DISPATCHER_RT_FILE_8D:
    case VESK_EVENT_DISPATCHER_RT_FILE_8F:
    case VESK_EVENT_DISPATCHER_RT_FILE_1C0:
    case VESK_EVENT_DISPATCHER_RT_FILE_1C1:
    case VESK_EVENT_DISPATCHER_RT_FILE_1C2:
    case VESK_EVENT_DISPATCHER_RT_FILE_1C3:
        return HandleScanRequest(event);
    default:
        VESK_LOG(6, "[AMSCAN] Unsupported event type");
        return 0;
    }
}

// Applies the settings under the core lock, then does the slow or re-entrant work after releasing
// it. When the settings cannot be applied, the error is returned and neither cache is touched.
int AmscanCore::HandleGlobalConfig(vesk_event *event) {
    // Declared outside the locked block so that the scanner handed over by ApplyGlobalConfig
    // outlives the lock.
    std::shared_ptr<DeferredScan> old;
    {
        ScopeLock hold(&core_lock_);
        int rc = ApplyGlobalConfig(static_cast<const vesk_global_config *>(event->data), old);
        if (rc != 0)
            return rc;
    }
    // Ended outside the core lock: its workers' scans in progress may reach
    // this module again. A request that still holds it ends it instead.
    old.reset();
    AMScanCacheMap.FlushCache();
    SendKernelCachePurgeEvent();
    return 0;
}

// The caller holds core_lock_. A scanner that is no longer wanted is moved into old instead of
// being destroyed here, because ending it under the lock could deadlock with its workers. Returns
// -1 without a configuration or when the scanner cannot be allocated.
int AmscanCore::ApplyGlobalConfig(const vesk_global_config *g, std::shared_ptr<DeferredScan> &old) {
    if (g == nullptr)
        return -1;
    cpu_usage_level_ = g->cpu_usage_level;
    am_feature_ = (g->features & VESK_FEATURE_AM) != 0;
    VESK_LOG(7, "HandleGlobalConfig, gCpuUsage = %d", cpu_usage_level_);
    VESK_LOG(7, "HandleGlobalConfig, AM feature = %d", am_feature_ ? 1 : 0);
    // The module argument wins when it is 0 or more; a negative value leaves the choice to the
    // configuration. With deferred_scan_enable=0 deferral is off even if write_deferred_scan is 1.
    int64_t deferred = deferred_scan_enable >= 0 ? deferred_scan_enable
                                                 : (int64_t)(uint32_t)g->write_deferred_scan;
    VESK_LOG(7, "HandleGlobalConfig, Deferred Scan = %ld", (long)deferred);
    if (!am_feature_) {
        configured_ = false;
        // old arrives empty, so the swap both hands the scanner over and leaves deferred_ empty.
        old.swap(deferred_);
        deferred_active_ = false;
        return 0;
    }
    // The virtual appliance does not get a deferred scanner, whatever the settings say.
    if (vesk_running_on_kvva == 0 && deferred != 0) {
        // A scanner that already exists is kept, so a repeated configuration does not disturb its
        // queued work.
        if (!deferred_) {
            try {
                deferred_ = std::make_shared<DeferredScan>(
                    deferred_scan_workers, deferred_scan_queue_size, _deferred_scan_pause_interval,
                    _deferred_scan_rest_interval);
            } catch (const std::bad_alloc &) {
                VESK_LOG(3, "[AMSCAN] Failed to init Deferred Scan");
                return -1;
            }
        }
        deferred_active_ = true;
    } else {
        old.swap(deferred_);
        deferred_active_ = false;
    }
    configured_ = true;
    return 0;
}

// Replaces the schedule and filters, then brings the subscriptions and the announced status in
// line with them. The order counts: both RegisterEvents and SendRealtimeStatus read the new
// rt_config_ through RealtimeOn.
int AmscanCore::HandleVMConfig(vesk_event *event) {
    const vesk_vm_config *vm = static_cast<const vesk_vm_config *>(event->data);
    // Nothing to apply: the cache and the subscriptions stay as they are.
    if (vm == nullptr)
        return -1;
    // Results found under the previous configuration are dropped. The purge is a synchronous send
    // and is made before the core lock is taken, so its receiver does not run under that lock.
    AMScanCacheMap.FlushCache();
    SendKernelCachePurgeEvent();
    ScopeLock hold(&core_lock_);
    AmscanConfigFree(rt_config_);
    // Assigned even on failure: rt_config_ then becomes NULL instead of pointing at the freed
    // record, and RealtimeOn reports false.
    rt_config_ = AmscanConfigGenerateFromVMConfig(vm);
    if (rt_config_ == nullptr) {
        VESK_LOG(3, "[AMSCAN] Failed to parse am config from VM config");
        return -1;
    }
    AmscanConfigDump(rt_config_);
    RegisterEvents();
    SendRealtimeStatus();
    return 0;
}

// Looks up the current local hour in the weekly schedule. It reads rt_config_ without locking; its
// callers run under the core lock taken in HandleVMConfig.
bool AmscanCore::RealtimeOn() {
    time_t now = Now();
    struct tm local;
    if (localtime_r(&now, &local) == nullptr)
        return false;
    // The week starts on Sunday at 00:00, slot 0. Wednesday at 14:00 is 3 * 24 + 14 = slot 86, and
    // Saturday at 23:00 is slot 167.
    int slot = local.tm_wday * 24 + local.tm_hour;
    return rt_config_ != nullptr && slot >= 0 && slot < VESK_HOURS_PER_WEEK &&
           rt_config_->rts_idx[slot] >= 0;
}

// Matches the file event subscriptions to the platform, the CPU level and the schedule. It runs on
// each machine configuration, so it has to cope with events that are already registered.
void AmscanCore::RegisterEvents() {
    // The appliance subscribes once, without looking at the feature flag or the schedule, and its
    // events are not withdrawn here.
    if ((uint32_t)vesk_running_platform == kPlatformAppliance) {
        if (!g_appliance_registered) {
            g_appliance_registered = true;
            VESKDispatchEventRegister(kModule, Count(kApplianceTable), kApplianceTable);
            VESK_LOG(4, "[AMSCAN] Register realtime events for KVVA %d", 1);
        } else {
            VESK_LOG(6, "[AMSCAN] KVVA AmscanCore::RegisterEvents() (done)");
        }
        return;
    }
    if (!am_feature_)
        return;
    VESK_LOG(7, "[AMSCAN] Am is enabled");
    bool agent = (uint32_t)vesk_running_platform == kPlatformAgent;
    // No configuration for this hour: withdraw the set that belongs to the current CPU level and
    // register nothing.
    if (!RealtimeOn()) {
        if (agent && cpu_usage_level_ == kCpuLabelEL)
            VESKDispatchEventUnregister(kModule, Count(kELIds), kELIds);
        else if (agent)
            VESKDispatchEventUnregister(kModule, Count(kAgentIds), kAgentIds);
        return;
    }
    VESK_LOG(7, "[AMSCAN] Register realtime events");
    if (agent && cpu_usage_level_ == kCpuLabelEL) {
        VESK_LOG(7, "[AMSCAN] Register realtime events for Cpu Label EL");
        // The full set may still be registered from an earlier CPU level. Without this step,
        // events such as 8D and 1C2, which kELTable lacks, would keep arriving.
        VESKDispatchEventUnregister(kModule, Count(kAgentIds), kAgentIds);
        VESKDispatchEventRegister(kModule, Count(kELTable), kELTable);
    } else if (agent) {
        VESKDispatchEventRegister(kModule, Count(kAgentTable), kAgentTable);
    }
}

// Tells the dispatcher whether real-time scan is on for the current hour. Only the agent platform
// reports this; if the event cannot be allocated, no report is sent.
void AmscanCore::SendRealtimeStatus() {
    if ((uint32_t)vesk_running_platform != kPlatformAgent) {
        VESK_LOG(6,
                 "[AMSCAN] vesk_running_platform (%d) != KVA_RUNNING_PLATFORM_LINUX and skip  "
                 "AmscanCore::SendRealtimeStatus()",
                 vesk_running_platform);
        return;
    }
    vesk_event *ev = vesk_event_alloc(0);
    if (ev == nullptr)
        return;
    if (RealtimeOn()) {
        ev->type = VESK_EVENT_DISPATCHER_AM_REALTIME_ENABLED;
        VESK_LOG(6, "[AMSCAN] AM Realtime Enabled.");
    } else {
        ev->type = VESK_EVENT_DISPATCHER_AM_REALTIME_DISABLED;
        VESK_LOG(6, "[AMSCAN] AM Realtime Disabled.");
    }
    ev->dst_id = VESK_MODULE_DISPATCHER;
    ev->src_id = kModule;
    send_vesk_event_async(ev);
    vesk_event_release(ev);
}

// Goes with each flush of AMScanCacheMap, so that the kernel side does not keep answering from
// results this module has just dropped. If no event can be allocated, the purge is skipped without
// an error.
void AmscanCore::SendKernelCachePurgeEvent() {
    vesk_event *ev = vesk_event_alloc(0);
    if (ev == nullptr)
        return;
    ev->dst_id = VESK_MODULE_HOOK;
    ev->src_id = kModule;
    ev->type = VESK_EVENT_HOOK_PURGE_KERNEL_CACHE;
    send_vesk_event_sync(ev);
    vesk_event_release(ev);
}

// Fills the metrics block supplied by the sender. Failing to read the deferred scanner's metrics
// is logged but does not fail the request.
int AmscanCore::HandleMetrics(vesk_event *event) {
    VESK_LOG(7, "[AMSCAN] Received VESK_EVENT_DISPATCHER_GET_METRICS event");
    // Only a metrics block has room for the words: anything else is refused
    // untouched.
    EventDispatchResult *r = EventDispatchResultOf(event, VESK_DISPATCH_RESULT_TYPE_METRICS);
    if (r == nullptr || r->data == nullptr) {
        VESK_LOG(3, "[AMSCAN] Invalid result_data of VESK_EVENT_DISPATCHER_GET_METRICS event");
        return -1;
    }
    EventDispatchResultMetrics *m = static_cast<EventDispatchResultMetrics *>(r->data);
    // The counters are independent and guard no other data, so relaxed reads are enough; the two
    // numbers need not be from the same instant.
    VESK_LOG(5,
             "[AMSCAN] file events: %llu scans asked of scan control, %llu answered from the cache",
             (unsigned long long)scans_asked_.load(std::memory_order_relaxed),
             (unsigned long long)cache_hits_.load(std::memory_order_relaxed));
    // The local reference keeps the scanner alive during the call, even if a new global
    // configuration drops it meanwhile.
    if (std::shared_ptr<DeferredScan> scanner = Scanner()) {
        int rc = scanner->GetMetrics(m);
        if (rc != 0)
            VESK_LOG(3, "[AMSCAN] Get Deferred Scan Metrics failed: rc=%d", rc);
    }
    m->amscan_words[0] = 0;
    m->amscan_words[1] = 0;
    return 0;
}

// Returns a counted reference taken under the core lock. Callers use the scanner after the lock is
// released, and ApplyGlobalConfig may swap deferred_ out at that time; the last holder then ends
// it.
std::shared_ptr<DeferredScan> AmscanCore::Scanner() {
    ScopeLock hold(&core_lock_);
    return deferred_;
}

// The stop is called without the core lock, which the scanner's workers may need to finish their
// scans.
void AmscanCore::StopDeferScan() {
    if (std::shared_ptr<DeferredScan> scanner = Scanner())
        scanner->StopDeferScan();
}

// Blocks until the worker count is 0 and returns at once if it already is. The loop rechecks the
// count because a condition wait can wake without cause.
void AmscanCore::StopODSSyncWorkers() {
    pthread_mutex_lock(&ods_lock_);
    while (ods_workers_ > 0)
        pthread_cond_wait(&ods_cond_, &ods_lock_);
    pthread_mutex_unlock(&ods_lock_);
}

// True when a known container engine opens a file in known container storage. The program must
// match exactly, the target only by prefix: "/usr/bin/podman" with
// "/var/tmp/container_images_storage/a" qualifies, while the same target opened by "/usr/bin/cat"
// does not.
bool AmscanCore::IsContainerFile(const vesk_scan_request *request) const {
    VESK_LOG(7, "proc_img_path:\"%s\", target:\"%s\"", Text(request->process_image_path),
             Text(request->path));
    if (request->process_image_path == nullptr || request->path == nullptr)
        return false;
    // The engine test comes first, so for other programs the storage prefixes are not compared at
    // all.
    bool engine = false;
    for (const std::string &image : containerImages)
        engine = engine || image == request->process_image_path;
    if (!engine)
        return false;
    for (const std::string &prefix : containerStorage) {
        if (strncmp(request->path, prefix.c_str(), prefix.size()) == 0) {
            VESK_LOG(7, "Exclude container file path:\"%s\"", request->path);
            return true;
        }
    }
    return false;
}

// Finds the scan request in the event and tries the answers that need no scan: container file,
// cached result, network volume. What is left goes to ScanRequest. An event without a request
// returns 0 with its result untouched.
int AmscanCore::HandleScanRequest(vesk_event *event) {
    if (event->data == nullptr)
        return 0;
    // These three types carry the scan request itself as data. The remaining ones carry a file
    // event that points to its request, so the cast depends on this split.
    switch (event->type) {
    case VESK_EVENT_DISPATCHER_SCAN_SYNC:
    case VESK_EVENT_DISPATCHER_RT_FILE_80:
    case VESK_EVENT_DISPATCHER_RT_FILE_83:
        return ScanRequest(event, static_cast<vesk_scan_request *>(event->data));
    default:
        break;
    }
    vesk_file_common_t *fe = static_cast<vesk_file_common_t *>(event->data);
    vesk_scan_request *request = fe->scan_request;
    if (request == nullptr)
        return 0;
    // Applies to 8D alone, and the file event can opt out through its flag. It runs before the
    // cache lookup, and the answer carries no verdict, so nothing is cached for the file.
    if (event->type == VESK_EVENT_DISPATCHER_RT_FILE_8D && isContainerCheckEnabled != 0 &&
        (fe->common.ext_flags & VESK_FILE_EXT_NO_CONTAINER_CHECK) == 0 &&
        IsContainerFile(request)) {
        SetAction(event, VESK_DISPATCH_ACTION_ALLOW_NO_VERDICT);
        return 0;
    }
    request->ioplugin = fe->common.ioplugin; // borrowed: the file event owns it
    if (vesk_running_on_kvva == 0 &&
        IsEventInScanCache(event, request->path, request->size, request->mtime_ns)) {
        cache_hits_.fetch_add(1, std::memory_order_relaxed);
        SetAction(event, VESK_DISPATCH_ACTION_ALLOW);
        return 0;
    }
    // Files on network volumes are allowed without a scan and do not enter the cache.
    if (request->volume_type == VESK_VOLUME_NETWORK) {
        SetAction(event, VESK_DISPATCH_ACTION_ALLOW);
        return 0;
    }
    return ScanRequest(event, request);
}

// Takes one of two roads. With an enabled deferred scanner and a deferrable type, the event is
// answered now and a copy of the request is queued. Otherwise the scan runs synchronously on the
// event's own request and result. Both return 0; the outcome travels in the event's result.
int AmscanCore::ScanRequest(vesk_event *event, vesk_scan_request *request) {
    VESK_LOG(7, "[AMSCAN] Get AM scan request");
    vesk_event *scan = vesk_event_alloc(0);
    if (scan == nullptr) {
        VESK_LOG(3, "[AMSCAN] Failed to allocate scan event");
        SetAction(event, VESK_DISPATCH_ACTION_ALLOW_NO_VERDICT);
        return 0;
    }
    scan->dst_id = VESK_MODULE_SCANENGINE;
    scan->type = VESK_EVENT_SCANENGINE_SCAN_SYNC_RT_ID;

    // Stays empty for types that must wait for their verdict, which sends them down the
    // synchronous road.
    std::shared_ptr<DeferredScan> scanner;
    if (IsDeferrable(event->type))
        scanner = Scanner();
    if (scanner && scanner->IsEnable()) {
        // Answered before the copy is attempted, so if copying or queueing fails below, the access
        // is still allowed and only the scan is lost.
        SetAction(event, VESK_DISPATCH_ACTION_ALLOW_NO_VERDICT);
        vesk_event *dup = vesk_event_alloc(0);
        if (dup == nullptr) {
            vesk_event_release(scan);
            VESK_LOG(3, "[AMSCAN] Failed to allocate duplicated scan request data");
            return 0;
        }
        dup->dst_id = VESK_MODULE_RTSCAN;
        dup->src_id = kModule;
        dup->type = VESK_EVENT_RTSCAN_DUP_SCAN_REQUEST;
        // The request is only lent to dup for the synchronous send. It still belongs to the
        // incoming event and is detached again before dup is released.
        dup->data = request;
        dup->data_size = sizeof *request;
        dup->data_free = FreeRequest;
        send_vesk_event_sync(dup);
        // The receiver hands the copy back as the event's result.
        vesk_scan_request *copy = static_cast<vesk_scan_request *>(dup->result);
        if (copy != nullptr && dup->result_size < sizeof *copy)
            copy = nullptr; // not a request record: dup's release frees it
        else
            dup->result = nullptr;
        // Without this, releasing dup would free a request the incoming event still owns.
        dup->data = nullptr;
        dup->data_free = nullptr;
        dup->result_free = nullptr;
        vesk_event_release(dup);
        if (copy == nullptr) {
            vesk_event_release(scan);
            VESK_LOG(3, "[AMSCAN] Failed to allocate duplicated scan request data");
            return 0;
        }
        // The incoming plug-in is only borrowed from the file event, which
        // outlives neither the copy nor its deferred scan.
        if (copy->ioplugin == request->ioplugin)
            copy->ioplugin = nullptr;
        // Marks the copy only; the caller's request keeps its options.
        copy->option |= kOptionDeferredQueued;
        // From here scan owns the copy, and releasing scan frees it through FreeRequest.
        scan->data = copy;
        scan->data_size = sizeof *copy;
        scan->data_free = FreeRequest;
        // The queued scan needs a result record of its own, because the incoming event may be gone
        // by the time a worker scans. If none can be created, the result is NULL with size 0.
        scan->result = EventDispatchResultCreate(VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION);
        scan->result_size = scan->result != nullptr ? sizeof(EventDispatchResult) : 0;
        scan->result_free = EventDispatchResultFree;
        // On 0 the queue has taken scan over, so it must not be released or used here. Any other
        // code leaves it with this function, which releases it, and the copy with it, after the
        // switch.
        int rc = scanner->Enqueue(scan);
        switch (rc) {
        case 0:
            VESK_LOG(7, "[AMSCAN] enqueued: %s", Text(request->path));
            return 0;
        case -1:
            VESK_LOG(5, "[AMSCAN] out of memory, drop a new event");
            break;
        case -2:
            VESK_LOG(6, "[AMSCAN] drop duplicated events");
            break;
        case -3:
            VESK_LOG(5, "[AMSCAN] deferred queue is full, drop a new event");
            break;
        default:
            VESK_LOG(3, "[AMSCAN] Unknown error while pushing in deferred scan queue");
            break;
        }
        vesk_event_release(scan);
        return 0;
    }

    // The scan event borrows the request and the result record, so scan control writes its answer
    // straight into the record the original sender reads.
    scan->data = request;
    scan->data_size = sizeof *request;
    scan->data_free = FreeRequest;
    scan->result = event->result;
    scan->result_size = event->result_size;
    scan->result_free = event->result_free;
    scans_asked_.fetch_add(1, std::memory_order_relaxed);
    send_vesk_event_sync(scan);
    // Has to run before the result is detached below, since it reads the status from scan.
    UpdateScanCacheByEvent(scan, request);
    // Hands the borrowed pointers back: with data and result cleared, the release frees only the
    // scan event and not what the incoming event owns.
    scan->data = nullptr;
    scan->data_size = 0;
    scan->result = nullptr;
    scan->result_size = 0;
    vesk_event_release(scan);
    return 0;
}

// The operations table.
namespace {

// Returns the core as the context passed to the other operations, or NULL when it cannot be
// allocated.
void *amscan_init(const char *args) {
    AmscanCore *core = new (std::nothrow) AmscanCore;
    if (core == nullptr) {
        VESK_LOG(3, "[AMSCAN] Failed to init AMSCAN");
        return nullptr;
    }
    core->ParseArg(args);
    VESK_LOG(3, "[AMSCAN] AMSCAN is inited");
    return core;
}

void amscan_destroy(void *ctx) {
    delete static_cast<AmscanCore *>(ctx);
}

// Subscribes to the control events only. File events follow later, when a machine configuration
// reaches RegisterEvents.
int amscan_start(void *ctx) {
    if (ctx == nullptr) {
        VESK_LOG(3, "[AMSCAN] Cannot find module context");
        return -1;
    }
    VESKDispatchEventRegister(kModule, Count(kControlTable), kControlTable);
    return 0;
}

int amscan_stop(void *) {
    VESK_LOG(7, "[AMSCAN] AMSCAN stopped");
    return 0;
}

uint32_t amscan_interested_event(void *) {
    return kModule;
}

int amscan_receive_event(void *ctx, vesk_event *event, void **, uint64_t *) {
    if (ctx == nullptr)
        return -1;
    return static_cast<AmscanCore *>(ctx)->RecvEvent(event);
}

uint32_t amscan_module_id(void) {
    return kModule;
}

void amscan_crash(void *) {
    VESK_LOG(3, "[AMSCAN] AMSCAN is crashed");
}

// Withdraws the subscriptions first and then ends the background work, so that the scanner is not
// stopped while new file events are still being requested. The core itself stays valid until
// amscan_destroy.
int amscan_notify_stop(void *ctx) {
    VESK_LOG(7, "[AMSCAN] Stopping AMSCAN");
    VESKDispatchEventUnregister(kModule, 0, nullptr);
    if (AmscanCore *core = static_cast<AmscanCore *>(ctx)) {
        core->StopDeferScan();
        core->StopODSSyncWorkers();
    }
    return 0;
}

// Initialised by position, so the entries must stay in the order of the fields of vesk_module_ops.
vesk_module_ops amscan_module_ops = {
    amscan_init,
    amscan_destroy,
    amscan_start,
    amscan_stop,
    amscan_interested_event,
    amscan_receive_event,
    amscan_module_id,
    amscan_crash,
    amscan_notify_stop,
};

} // namespace

// C linkage keeps the symbol name plain, so it can be looked up by name in the library. The table
// is static and must not be freed by the caller.
extern "C" VESK_EXPORT vesk_module_ops *get_vesk_operations(void) {
    return &amscan_module_ops;
}

// Tests set the clock the hour slot is read from (NULL: the real clock).
extern "C" VESK_EXPORT void vesk_amscan_set_clock(time_t (*now)(void)) {
    AmscanCore::SetClock(now);
}
