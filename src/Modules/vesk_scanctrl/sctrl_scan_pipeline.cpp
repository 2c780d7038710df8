/*
 * Takes a scan request from an event to a finished scan result. The handler copies the request
 * into a new result, pins a configuration by reference count, runs the rules and the engine, then
 * hands the result on according to the event type. A scan that the rules turn down still produces
 * a result, whose code tells why. Configuration lists, engine lists and the cloud switch are
 * shared with other threads and are read under sctrl_mutex; a configuration found there must be
 * referenced before the lock is released and dropped once after use.
 */
#include "sctrl_scan_pipeline.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <string>

#include "am_engine_manager.h"
#include "am_engine_scan.h"
#include "am_engine_settings.h"
#include "am_engine_telemetry.h"
#include "scanctrl_am_vm.h"
#include "scanctrl_module.h"
#include "sctrl_args.h"
#include "sctrl_hash.h"
#include "sctrl_ids.h"
#include "sctrl_scan_result.h"
#include "sctrl_verdict.h"
#include "vesk_ids.h"
#include "vesk_log.h"
#include "vesk_time.h"

namespace {

// Null means the system clock. The pointer is atomic because it may be replaced while scans on
// other threads read it.
std::atomic<time_t (*)(void)> g_clock{nullptr};

time_t now_seconds() {
    // Loaded once into a local, so the null test and the call see the same pointer even if the
    // clock is replaced in between.
    time_t (*clock)(void) = g_clock.load();
    return clock != nullptr ? clock() : time(nullptr);
}

// 2147483647 stands for "no practical limit" below 1 MB and above 2047 MB.
constexpr uint64_t kMaxScanBytes = 2147483647u;
constexpr uint32_t kAuEngineType = 0x48000228u;
constexpr int kPseudoMalwareType = 9;
constexpr int kSkippedErrorCode = -89;

struct PseudoDetection {
    int32_t result_code;
    const char *name;
};
constexpr PseudoDetection kPseudoDetections[] = {
    {VESK_RESULT_EXCLUDED_EXT, "QJ_EXCLUDED_EXTENSION"},
    {VESK_RESULT_BLOCKED_EXT, "QJ_BLOCKED_EXTENSION"},
    {VESK_RESULT_EXCLUDED_MIME, "QJ_EXCLUDED_MIME_TYPE"},
    {VESK_RESULT_BLOCKED_MIME, "QJ_BLOCKED_MIME_TYPE"},
};
static_assert(sizeof kPseudoDetections / sizeof kPseudoDetections[0] == 4, "pseudo detections");

// A null result is ambiguous: the source was null or memory ran out. Callers that care must
// compare with the source, as result_from_request does.
char *dup_or_null(const char *s) {
    return s != nullptr ? strdup(s) : nullptr;
}

void release_config_info(void *info) {
    am_config_info_ref_dec(static_cast<scanctrl_am_config_info_t *>(info));
}

// Replaces whatever the event's result slot held.
void put_result(vesk_event *event, void *result, vesk_free_func result_free, uint64_t size) {
    // The old result goes through the release function stored with it, or plain free when there is
    // none, before the three fields are overwritten. The event then owns the new result.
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

// Whether the scan-on rules of real-time scans let the event through.
bool realtime_scan_on(const vesk_scan_result *r, int32_t scan_mode) {
    // Bit 0 of scan_mode admits event types 1 and 4, bit 1 admits type 2; type 3 and unknown types
    // pass whatever the mode. With scan_mode 1, a type 2 event is ignored while a type 4 event is
    // scanned.
    switch (r->event_type) {
    case 3:
        VESK_LOG(6, "[SCAN/%X] RT scan : VESK_FILE_EVENT_OPEN_DIRTY", r->scan_id);
        if ((scan_mode & 2) == 0)
            VESK_LOG(6, "[SCAN/%X] write mode - scanning on file dirty open event", r->scan_id);
        return true;
    case 1:
    case 4:
        return (scan_mode & 1) != 0;
    case 2:
        return (scan_mode & 2) != 0;
    default:
        return true;
    }
}

// The info's configuration engine in the held object's own manager, whose
// lifetime the thread count guarantees; info->engine may already belong to
// a newer object. Lists and pointers change under sctrl_mutex only.
scanctrl_am_engine_t *engine_for(sctrl_obj *obj, scanctrl_am_config_info_t *info) {
    // The lock covers the search and the fallback read of info->engine, but not the use of the
    // engine returned. The caller must still hold obj at that point.
    pthread_mutex_lock(&sctrl_mutex);
    scanctrl_am_engine_t *found = nullptr;
    if (obj->engine_manager != nullptr)
        for (GList *l = obj->engine_manager->engine_list; l != nullptr && found == nullptr;
             l = l->next) {
            auto *e = static_cast<scanctrl_am_engine_t *>(l->data);
            if (e != nullptr && e->config_info == info)
                found = e;
        }
    // Reached when the object has no manager or none of its engines carries this info. The
    // fallback may itself be null, so the result can be null too.
    if (found == nullptr)
        found = info->engine;
    pthread_mutex_unlock(&sctrl_mutex);
    return found;
}

// Steps 5 to 9 and the engine scan; the result code of a skip is set here.
int scan_with_rules(vesk_ioplugin *io, sctrl_obj *obj, scanctrl_am_config_info_t *info,
                    vesk_scan_result *r) {
    const vesk_am_config *cfg = info->config;
    const uint32_t max_mb = sctrl_get_max_file_scan_size();
    bool no_limit = false;
    uint64_t limit = kMaxScanBytes;
    // Only configuration -2 together with the request's large-file flag lifts the limit; either
    // one alone still gets it.
    if (r->config_id == -2 && r->is_scanLargeFile != 0) {
        no_limit = true;
        VESK_LOG(7, "[SCAN/%X] [%s] ODS by CommandLine Tool, sresult->is_scanLargeFile :%s",
                 r->scan_id, r->target, "true");
    } else {
        // A setting of 100 gives 104857600 bytes. 0 and 2048 fall outside the range and keep
        // kMaxScanBytes.
        if (max_mb >= 1 && max_mb <= 2047)
            limit = (uint64_t)max_mb * 1048576u;
        VESK_LOG(7, "[SCAN/%X] [%s] max_mbytes:%d,max_file_scan_size_bytes:%" PRIu64, r->scan_id,
                 r->target, (int)max_mb, limit);
    }

    // The plug-in is asked only when the request brought no size; a non-zero size is used as it
    // came. Configuration -2 is left out because its empty files are not skipped below.
    if (r->target_size == 0 && r->config_id != -2 && io != nullptr) {
        // Starting at -1 means that a plug-in with neither size function leaves target_size at 0,
        // just as a failed call does.
        int rc = -1;
        uint64_t size = 0;
        if (io->GetSizeEx != nullptr) {
            rc = io->GetSizeEx(io->context, &size);
            if (rc != 0)
                VESK_LOG(3, "[SCAN/%X] [%s] %s (%d) error!", r->scan_id, r->target, "GetSizeEx",
                         rc);
        } else if (io->cf_GetSize != nullptr) {
            // The older function fills only 32 bits, so it gets its own variable and the value is
            // widened afterwards. It is used when GetSizeEx is absent, not as a retry after
            // GetSizeEx failed.
            uint32_t small = 0;
            rc = io->cf_GetSize(io->context, &small);
            size = small;
            if (rc != 0)
                VESK_LOG(3, "[SCAN/%X] [%s] %s (%d) error!", r->scan_id, r->target,
                         "No GetSizeEx function", rc);
        }
        if (rc == 0) {
            r->target_size = size;
            VESK_LOG(7, "[SCAN/%X] [%s], file size(%" PRIu64 ") ", r->scan_id, r->target, size);
        }
    }
    // Covers files that are really empty as well as those whose size could not be found out.
    if (r->target_size == 0 && r->config_id != -2) {
        VESK_LOG(6, "[SCAN/%X] [%s] target_size(%" PRIu64 ") skip SCORRA scan:", r->scan_id,
                 r->target, r->target_size);
        r->result_code = VESK_RESULT_SKIPPED;
        return 0;
    }
    // The comparison is strict, so a file of exactly the limit is scanned.
    if (!no_limit && r->target_size > limit) {
        VESK_LOG(7,
                 "[SCAN/%X] [%s] isEnableLargeFileScan:%s, target_size(%" PRIu64 ") > (%" PRIu64
                 ") skip SCORRA scan:",
                 r->scan_id, r->target, "false", r->target_size, limit);
        r->result_code = VESK_RESULT_SKIPPED;
        return 0;
    }
    VESK_LOG(6, "[SCAN/%X] [%s] target_size(%" PRIu64 ") do SCORRA scan:", r->scan_id, r->target,
             r->target_size);

    if (cfg->scan_network_directory == 0 && r->volume_type == VESK_VOLUME_NETWORK) {
        VESK_LOG(6, "[SCAN/%X] (Network Directory) skip SCORRA scan: [%s]", r->scan_id, r->target);
        r->result_code = VESK_RESULT_SKIPPED;
        return 0;
    }
    // A non-zero return is itself the result code, which lets add_pseudo_detections tell excluded
    // and blocked files apart.
    int excluded = file_in_exclude_table(io != nullptr ? io->context : nullptr, info, r);
    if (excluded != 0) {
        VESK_LOG(6, "[SCAN/%X] (Exclude table) skip SCORRA scan: [%s]", r->scan_id, r->target);
        r->result_code = excluded;
        return 0;
    }

    VESK_LOG(6, "[SCAN/%X] do SCORRA scan: [%s]", r->scan_id, r->target);
    // The settings are copied into the result because the configuration reference may be gone by
    // the time the result is used. Skips returned earlier, so their results keep the zeroed
    // actions and hash settings they were created with.
    r->active_action_enable = (uint8_t)cfg->active_action_enable;
    r->act_1st = (uint8_t)cfg->action_1st;
    r->act_2nd = (uint8_t)cfg->action_2nd;
    r->action_other = (uint8_t)cfg->action_other;
    r->action_generic = (uint8_t)cfg->action_generic;
    static_assert(sizeof r->action_table == sizeof cfg->action_table, "action table");
    memcpy(r->action_table, &cfg->action_table, sizeof r->action_table);
    r->soSubmissionEnabled = (uint32_t)cfg->soSubmissionEnabled;
    static_assert(sizeof r->ombra_action_table == sizeof cfg->ombra_action_table, "ombra table");
    memcpy(r->ombra_action_table, &cfg->ombra_action_table, sizeof r->ombra_action_table);
    // Must precede the engine scan: until it runs, the size limit for hashing is 0 and the hash
    // functions refuse any file that is not empty.
    SctrlHashSetConfig(cfg, &r->hash_config);
    VESK_LOG(6, "[SCAN/%X] active scan %d = %d", r->scan_id, r->config_id,
             (int)r->active_action_enable);
    // The only return here that can be non-zero; each skip above returns 0 and speaks through
    // result_code.
    return am_engine_scanfile_local(io, engine_for(obj, info), r->target, r);
}

void add_pseudo_detections(vesk_scan_result *r) {
    // Runs after skips and engine scans alike and goes by the result code alone; a code without a
    // row adds no detection.
    for (const PseudoDetection &p : kPseudoDetections)
        if (p.result_code == r->result_code)
            sctrl_scan_add_virus_info(r, nullptr, p.name, (uint32_t)r->result_code,
                                      kPseudoMalwareType);
    // A skip is recorded as an error entry and not as a detection. Events refused by
    // realtime_scan_on never come here, so they get neither.
    if (r->result_code == VESK_RESULT_SKIPPED) {
        sctrl_scan_add_error_info(r, nullptr, kSkippedErrorCode);
        r->skipped = 1;
    }
}

void read_versions(sctrl_obj *obj, scanctrl_am_config_info_t *info, vesk_scan_result *r) {
    r->AuEngineType = kAuEngineType;
    VESK_LOG(6, "[SCAN/%X] AuEngineType: %d", r->scan_id, (int)r->AuEngineType);
    // Without a usable engine both version strings stay as they were. Looking the engine up again
    // is valid because the caller still holds obj and its reference on info.
    scanctrl_am_engine_t *engine = engine_for(obj, info);
    if (engine == nullptr || engine->handle == nullptr)
        return;
    const char *prefix = r->tessel_enabled != 0 ? "tessel$oth." : "mxr$vpn.";
    uint32_t n = 0;
    int rc = ZRGetPatternProperty(engine->handle, ZRPP_VERSION, prefix, &n, sizeof n);
    if (rc < 0) {
        VESK_LOG(3, "[SCAN/%X] ZRGetPatternProperty() failed =0X%X", r->scan_id, (unsigned)rc);
    } else {
        // The number packs three parts, the lower two with fixed widths: 1700305 gives 1700305 /
        // 100000 = 17, 17003 % 1000 = 3 and 1700305 % 100 = 5, printed as 17.003.05.
        snprintf(r->pattern_version, sizeof r->pattern_version, "%ld.%03d.%02d", (long)(n / 100000),
                 (int)(n / 100 % 1000), (int)(n % 100));
        if (r->tessel_enabled != 0)
            VESK_LOG(6, "[SCAN/%X] Tessel Pattern Version: %s", r->scan_id, r->pattern_version);
        else
            VESK_LOG(6, "[SCAN/%X] SCORRA Pattern Version: %s", r->scan_id, r->pattern_version);
    }
    // Asked for even when the pattern property failed; the two strings are filled independently.
    ZRVERSION v{};
    if (ZRGetVersion(&v) != 0) {
        VESK_LOG(3, "[SCAN/%X] sctrl_scan_callback(): ZRGetVersion() failed.", r->scan_id);
        return;
    }
    snprintf(r->engine_version, sizeof r->engine_version, "%u.%u.%u.%u", v.major, v.minor, v.build,
             v.patch);
    VESK_LOG(6, "[SCAN/%X] SCORRA Version: %s", r->scan_id, r->engine_version);
}

// The result from the request (step 6); NULL when memory is short.
vesk_scan_result *result_from_request(sctrl_manager *sm, vesk_scan_request *q) {
    // Zeroed memory gives unset members a defined value, and it lets the cleanup further down
    // release a result that is only partly filled.
    auto *r = static_cast<vesk_scan_result *>(calloc(1, sizeof(vesk_scan_result)));
    if (r == nullptr)
        return nullptr;
    memcpy(r->vm_uuid, q->vm_uuid, sizeof r->vm_uuid);
    // Guarantees an end to the text, since the lookup and the log treat vm_uuid as a string.
    r->vm_uuid[sizeof r->vm_uuid - 1] = '\0';
    r->profile_type = q->profile_type;
    r->scan_kind = q->scan_kind;
    r->event_type = q->event_type;
    r->request_word = q->request_word;
    r->volume_type = q->volume_type;
    // The request carries no volume name: a resolved flag taken over from
    // it would splice an empty name into the exclusion directory.
    r->volume_resolved = 0;
    r->request_byte = q->request_byte;
    r->mount_prefix_len = q->mount_prefix_len;
    r->target_size = q->size;
    r->is_scanLargeFile = q->is_scanLargeFile;
    r->scan_id = q->scan_id;
    r->volume_resolver = q->volume_resolver;
    r->process_id = q->process_id;
    r->process_number2 = q->process_number2;
    r->process_value_a = q->process_value_a;
    r->process_value_b = q->process_value_b;
    r->mtime_ns = q->mtime_ns;
    r->request_value1 = q->request_value1;
    r->request_value2 = q->request_value2;
    r->target = dup_or_null(q->path);
    r->real_path = dup_or_null(q->real_path);
    r->process_image_path = dup_or_null(q->process_image_path);
    // A string absent from the request is fine; only a copy that is null although its source was
    // not means memory ran out.
    if ((q->path != nullptr && r->target == nullptr) ||
        (q->real_path != nullptr && r->real_path == nullptr) ||
        (q->process_image_path != nullptr && r->process_image_path == nullptr)) {
        vesk_event_free_scan_result(r);
        return nullptr;
    }
    // Ownership moves to the result, and clearing the request's pointer prevents two owners. It
    // happens after the last failure exit, so a failed call leaves the request with its
    // container_id.
    r->container_id = q->container_id;
    q->container_id = nullptr;
    r->option = q->option | 1u;
    r->ctime_ns = 0;
    r->engine_scanned = 0;
    // A global configuration changes the switch under the lock.
    pthread_mutex_lock(&sctrl_mutex);
    // Taken once per scan, so the pattern prefix chosen later follows the same switch value even
    // if a new configuration changes it meanwhile.
    r->tessel_enabled = sm->tessel_enable != 0 ? 1 : 0;
    pthread_mutex_unlock(&sctrl_mutex);
    r->aggressiveness_level = -100;
    r->detection_word = 2;
    r->prevention_level = 1;
    return r;
}

void add_top_n(const vesk_scan_result *r, uint64_t t0, uint64_t t1) {
    // Files that were skipped or ignored do not count, because the engine never looked at them.
    if (r->profile_type != VESK_PROFILE_REALTIME || r->engine_scanned != 1 || r->target == nullptr)
        return;
    VESKTopNScannedFilesValue value;
    value.name = r->target;
    value.size = r->target_size;
    switch (r->event_type) {
    case 1:
    case 4:
        value.openCount = 1;
        break;
    case 2:
        value.closeCount = 1;
        break;
    // Type 3 passes realtime_scan_on and so arrives here; it is logged and counted as one open.
    default:
        VESK_LOG(3, "Unsupported event type=%08x", (unsigned)r->event_type);
        value.openCount = 1;
        break;
    }
    // The duration falls back to 0 when the clock did not advance, since an unsigned difference
    // below zero would wrap to a huge time. 2500000 ns are recorded as 2500 us.
    topNScannedFiles.AddCacheNode(std::string(r->target), std::move(value),
                                  VESKTopNScannedFilesValue::Dump<std::string>, nullptr,
                                  VESKTimeNsToUs(t1 > t0 ? t1 - t0 : 0));
}

} // namespace

// Passing null returns to the system clock.
void sctrl_pipeline_set_clock(time_t (*clock)(void)) {
    g_clock.store(clock);
}

// Returns 0 for inside and 1 for outside or unusable input, so it must not be read as a boolean.
// Letter case is ignored.
int scanctrl_path_in_dir(const char *path, const char *dir) {
    if (path == nullptr || dir == nullptr)
        return 1;
    const size_t n = strlen(dir);
    if (n == 0 || strncasecmp(path, dir, n) != 0)
        return 1;
    const char last = dir[n - 1];
    if (last == '/' || last == '\\')
        return path[n] != '\0' ? 0 : 1;
    // The separator test stops a match in the middle of a name: for dir /opt/a, /opt/a/x is inside
    // while /opt/ab and /opt/a itself are not. Reading path[n] is in bounds because the first n
    // characters matched.
    return path[n] == '/' || path[n] == '\\' ? 0 : 1;
}

// Returns the configuration with one reference added, which the caller must drop. Null means a bad
// argument, an unknown machine, or a known machine with nothing assigned for this profile or hour.
scanctrl_am_config_info_t *sctrl_am_get_config_info_by_uuid(sctrl_obj *obj, const char *uuid,
                                                            int profile_type) {
    if (obj == nullptr) {
        VESK_LOG(3, "sctrl_am_get_config_info_by_uuid(): sctrlObj is NULL.");
        return nullptr;
    }
    if (uuid == nullptr)
        return nullptr;
    int slot = 0;
    switch (profile_type) {
    case VESK_PROFILE_REALTIME: {
        time_t now = now_seconds();
        struct tm tm {};
        localtime_r(&now, &tm);
        // One slot per hour of the week in local time, counted from Sunday midnight: Wednesday
        // 14:30 gives 3 * 24 + 14 = 86, and the last is 167.
        slot = tm.tm_wday * 24 + tm.tm_hour;
        VESK_LOG(7, "[SCAN] %sweekday:%d, hour:%d", "sctrl_am_get_config_info_by_uuid()",
                 tm.tm_wday + 1, tm.tm_hour + 1);
        break;
    }
    case VESK_PROFILE_MANUAL:
    case VESK_PROFILE_SCHEDULED:
        break;
    default:
        VESK_LOG(3, "sctrl_am_get_config_info_by_uuid(): unknown profile type: %d", profile_type);
        return nullptr;
    }
    pthread_mutex_lock(&sctrl_mutex);
    sctrl_manager *sm = obj->sctrl_M;
    scanctrl_am_vm_manager_t *vms = sm != nullptr ? sm->vm_manager : nullptr;
    if (vms != nullptr) {
        for (scanctrl_am_vm_t *vm : vms->m_vmlist) {
            // As text up to its NUL: what follows the NUL is padding.
            if (strncmp(vm->uuid, uuid, sizeof vm->uuid) != 0)
                continue;
            scanctrl_am_config_info_t *info =
                profile_type == VESK_PROFILE_REALTIME ? vm->rts_config_info[slot]
                : profile_type == VESK_PROFILE_MANUAL ? vm->ms_config_info
                                                      : vm->ss_config_info;
            if (info != nullptr) {
                // The reference is taken while the lock is still held, so the configuration cannot
                // be let go between being found and being pinned.
                int32_t ref = am_config_info_ref_inc(info);
                VESK_LOG(7, "[SCAN] Use config_id=%d ref=%d",
                         info->config != nullptr ? info->config->config_id : -1, ref);
            } else {
                VESK_LOG(7, "[SCAN] Use config_id=NULL");
            }
            // The first matching machine ends the search, even with a null configuration; this is
            // not the error logged below for an unknown machine.
            pthread_mutex_unlock(&sctrl_mutex);
            return info;
        }
    }
    pthread_mutex_unlock(&sctrl_mutex);
    VESK_LOG(3, "[SCAN] %s(%.48s) can not found vm.", "ERROR sctrl_am_get_vm_by_uuid", uuid);
    return nullptr;
}

int sctrl_do_scan(vesk_ioplugin *io, sctrl_obj *obj, const vesk_scan_request *,
                  vesk_scan_result *r) {
    if (obj == nullptr) {
        VESK_LOG(3, "sctrl_do_scan(): sctrlObj is NULL.");
        return 3;
    }
    scanctrl_am_config_info_t *info = nullptr;
    // Both ways end with exactly one reference that belongs to this function: one added to the
    // result's own configuration, or the one the lookup added. The drop at the end is thus the
    // same for both.
    if (r->config_info != nullptr) {
        info = static_cast<scanctrl_am_config_info_t *>(r->config_info);
        am_config_info_ref_inc(info);
    } else {
        info = sctrl_am_get_config_info_by_uuid(obj, r->vm_uuid, r->profile_type);
    }
    if (info == nullptr || info->config == nullptr) {
        // Real-time scans stay silent because a machine may have no configuration for the current
        // hour.
        if (r->profile_type != VESK_PROFILE_REALTIME)
            VESK_LOG(3, "sctrl_do_scan(): sctrl_am_get_config_info_by_uuid() return NULL.");
        if (info != nullptr)
            am_config_info_ref_dec(info);
        return 12;
    }
    const vesk_am_config *cfg = info->config;
    // A real-time scan gets 0 here whatever the configuration says.
    r->cpu_limit = r->profile_type == VESK_PROFILE_REALTIME ? 0 : (int8_t)cfg->cpu_limit;
    r->config_id = cfg->config_id;
    VESK_LOG(6,
             "[SCAN/%X] sctrl_do_scan  target:[%s] config(%d) profile(%d) event(%d) "
             "target_size(%" PRIu64 ")",
             r->scan_id, r->target, r->config_id, (int)r->profile_type, (int)r->event_type,
             r->target_size);

    int rc = 0;
    if (r->profile_type == VESK_PROFILE_REALTIME && !realtime_scan_on(r, cfg->scan_mode)) {
        r->result_code = VESK_RESULT_EVENT_SKIPPED;
        VESK_LOG(6, "[SCAN/%X] scan target: ignored [%s][event_type=%d]", r->scan_id, r->target,
                 (int)r->event_type);
    } else {
        rc = scan_with_rules(io, obj, info, r);
        add_pseudo_detections(r);
    }
    VESK_LOG(7,
             "sctrl_do_scan() handle add_virus_info() & add_error_info() here! -- "
             "virus_found:%d, error_code:%d, nr_virus:%d, nr_error:%d\n",
             r->result_code, r->error_code, (int)r->nr_virus, (int)r->nr_error);
    // Versions are read only for results with detections, and before the reference is dropped,
    // because the engine lookup compares against info.
    if (r->virus_info_head != nullptr)
        read_versions(obj, info, r);
    int32_t left = am_config_info_ref_dec(info);
    VESK_LOG(7, "[SCAN/%X] <--sctrl_do_scan(%p, id:%d, ref:%d) return %d", r->scan_id, (void *)info,
             r->config_id, left, rc);
    return rc;
}

// Returns 12 when the request is missing or memory is short, otherwise 0. The scan's own return
// code is discarded; its outcome travels in the result.
int scanctrl_handle_scan_request(sctrl_manager *sm, sctrl_obj *obj, vesk_event *event) {
    VESK_LOG(7, ">>Receive Event: VESK_EVENT_COMMON_SCAN_SYNC (event->type=0x%.08x)", event->type);
    auto *q = static_cast<vesk_scan_request *>(event->data);
    if (q == nullptr) {
        VESK_LOG(3, "[SCAN] Couldn't load scan request.");
        return 12;
    }
    const char *target = q->path != nullptr ? q->path : "";
    // Both early exits come before a result exists, so there is nothing to free and the event's
    // result slot stays as it was.
    int stop = __atomic_load_n(&sctrl_is_going_to_stop, __ATOMIC_SEQ_CST);
    if (stop != 0) {
        VESK_LOG(6, "Skip scanning sctrl_is_going_to_stop=%d, target=%s", stop, target);
        return 0;
    }
    if ((q->option & 0x4000u) != 0) {
        VESK_LOG(7, "Skip scanning for async file event, target=%s", target);
        return 0;
    }
    vesk_scan_result *r = result_from_request(sm, q);
    if (r == nullptr) {
        VESK_LOG(3, "[SCAN] malloc() failed.");
        return 12;
    }
    // A configuration sent with the request takes precedence over the machine's own. If it cannot
    // be added, config_info stays null and sctrl_do_scan looks one up by vm_uuid.
    if (q->config != nullptr) {
        pthread_mutex_lock(&sctrl_mutex);
        scanctrl_am_config_info_t *info =
            sm->config_manager != nullptr ? scanctrl_am_config_add(sm->config_manager, q->config)
                                          : nullptr;
        if (info != nullptr) {
            am_config_info_ref_inc(info);
            r->config_info = info;
            r->config_info_release = release_config_info;
        }
        pthread_mutex_unlock(&sctrl_mutex);
    }
    am_time_info *ti = nullptr;
    if (sctrl_audit_performance != 0) {
        // Timing is optional: when this allocation fails the scan goes on with a null time_info.
        ti = am_time_info_new();
        if (ti != nullptr)
            g_timer_start(ti->timer);
        r->time_info = ti;
    }

    const uint64_t t0 = VESKTimeGetTimeStampNS();
    (void)sctrl_do_scan(q->ioplugin, obj, q, r);
    const uint64_t t1 = VESKTimeGetTimeStampNS();

    // The result can outlive this call, so its reference is dropped now and both fields are
    // cleared, leaving no later holder anything to release a second time.
    if (r->config_info != nullptr) {
        am_config_info_ref_dec(static_cast<scanctrl_am_config_info_t *>(r->config_info));
        r->config_info = nullptr;
        r->config_info_release = nullptr;
    }
    sctrl_tessel_scan_done(sm, r->error_code);
    if (ti != nullptr) {
        g_timer_stop(ti->timer);
        ti->total = g_timer_elapsed(ti->timer, nullptr);
        am_time_info_show((int)r->scan_id, ti, r->target);
        am_time_info_delete(ti);
        // The timing record was just deleted, so the pointer must not leave with the result.
        r->time_info = nullptr;
    }
    // Has to run before the switch, which gives the result away or frees it.
    add_top_n(r, t0, t1);

    // After this point r is no longer touched. Dispatcher types send it, the two RESULT types
    // store it in the event with its release function, and any other type frees it here.
    switch (event->type) {
    case VESK_EVENT_DISPATCHER_SCAN_SYNC:
    case VESK_EVENT_DISPATCHER_RT_FILE_80:
    case VESK_EVENT_DISPATCHER_RT_FILE_83:
    case VESK_EVENT_SCANENGINE_SCAN_SYNC_RT:
    case VESK_EVENT_SCANENGINE_SCAN_SYNC_ALT:
        sctrl_send_dispatch_result(event, r);
        break;
    case VESK_EVENT_SCANENGINE_SCAN_SYNC_RESULT: {
        uint32_t action = 0;
        scanctrl_determine_send_dispatch_result(r, &action);
        put_result(event, r, reinterpret_cast<vesk_free_func>(vesk_event_free_scan_result),
                   sizeof *r);
        break;
    }
    case VESK_EVENT_COMMON_SCAN_SYNC_RESULT:
        put_result(event, r, reinterpret_cast<vesk_free_func>(vesk_event_free_scan_result),
                   sizeof *r);
        break;
    default:
        vesk_event_free_scan_result(r);
        break;
    }
    return 0;
}
