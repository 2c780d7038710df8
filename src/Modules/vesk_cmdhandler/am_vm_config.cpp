// A machine's configuration document to the framework's machine record:
// its scan configurations, the hourly real-time assignment by priority,
// compaction, and the publication to the SAP module and the dispatcher.
#include "am_config_convert.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "am_agent_alerts.h"
#include "cmd_handler.h"
#include "scancache.h"
#include "vesk_event.h"
#include "vesk_ids.h"
#include "vesk_log.h"
#include "vitals.h"

// Converts a machine document in stages and sends the result out as synchronous events.
// convert_vm_config converts the scan configurations first, then resolves the assignments to
// indexes into them, passes the scan-cache settings on, and only then compacts the array, since
// the earlier steps use the document's numbering. am_set_vm_config does that work before taking
// amConfigMutex and holds the mutex while it sends to the SAP module and then to the dispatcher.
// Until a record is attached to an event, the function holding it must free it on failure.
// am_delete_vm sends only the machine id.
extern std::mutex amConfigMutex;

namespace KvaPluginAm {

namespace {

// Private to this file, so it is a different type from the one of the same name used by
// convert_am_config, which reports failure to its caller by returning null.
struct CopyFailed {};

// Returns an owned string, because the converted buffer dies with this function.
std::string utf8(const wxString &text) {
    const wxScopedCharBuffer b = text.utf8_str();
    return b.data() != nullptr ? std::string(b.data(), b.length()) : std::string();
}

// The copy is allocated with strdup and must be released with free. Failure is thrown, to be
// caught around fill_machine_fields.
char *dup_text(const wxString &text) {
    char *copy = strdup(utf8(text).c_str());
    if (copy == nullptr)
        throw CopyFailed{};
    return copy;
}

// The event comes back without a payload. The caller sets data, data_size and data_free before
// sending it, or still owns its payload if this returns null.
vesk_event *new_event(uint32_t dst, uint32_t src, uint32_t type) {
    vesk_event *ev = vesk_event_alloc(0);
    if (ev == nullptr)
        return nullptr;
    ev->dst_id = dst;
    ev->src_id = src;
    ev->type = type;
    return ev;
}

// Adapts the typed free function to the void pointer signature that data_free needs.
void free_record(void *record) {
    vesk_event_free_vm_config(static_cast<vesk_vm_config *>(record));
}

// Assigns text pointers without freeing earlier ones, so it is meant to run once on a newly
// created record. It may throw partway, and the caller then frees the record.
void fill_machine_fields(vesk_vm_config *r, const CAmVmConfig &vm) {
    const CSensorDataSetting &s = vm.m_sensorDataSetting;
    vesk_sensor_config &o = r->sensor;
    o.sensor_indicator_enabled = s.m_sensorIndicatorEnabled ? 1 : 0;
    o.sensor_activity_enabled = s.m_sensorActivityEnabled ? 1 : 0;
    o.calculate_all_file_hashes_enabled = s.m_calculateAllFileHashesEnabled ? 1 : 0;
    o.activity_data_format = s.m_activityDataFormat;
    o.activity_debug_mode = s.m_activityDebugMode;
    o.filtering_rules_override = dup_text(s.m_filteringRulesOverride);
    o.udso_enabled = s.m_j2UdsoEnabled ? 1 : 0;
    o.ioc_enabled = s.m_z3qeIocEnabled ? 1 : 0;
    o.file_chmod_event_enabled = s.m_fileChmodEventEnabled ? 1 : 0;
    o.file_delete_event_enabled = s.m_fileDeleteEventEnabled ? 1 : 0;
    o.file_types_all_supported = s.m_fileTypesAllSupported ? 1 : 0;
    const CAmKernelExclusionHiddenSetting &k = vm.m_kernelExclusionHiddenSetting;
    // Each row ties a record field to its document member and log text through member pointers, so
    // the loop below handles all of them alike.
    struct Row {
        char *vesk_vm_config::*field;
        const wxString CAmKernelExclusionHiddenSetting::*member;
        const char *line;
    };
    static const Row rows[] = {
        {&vesk_vm_config::kernel_exclude_folder,
         &CAmKernelExclusionHiddenSetting::m_kenelExcludeFolder, "folder kernel_exclusion: %s"},
        {&vesk_vm_config::kernel_exclude_file, &CAmKernelExclusionHiddenSetting::m_kenelExcludeFile,
         "file kernel_exclusion: %s"},
        {&vesk_vm_config::kernel_exclude_process,
         &CAmKernelExclusionHiddenSetting::m_excludeProcess, "process kernel_exclusion: %s"},
        {&vesk_vm_config::kernel_exclude_folder_all,
         &CAmKernelExclusionHiddenSetting::m_excludeFolderAll,
         "folder kernel_exclusion for all: %s"},
        {&vesk_vm_config::kernel_exclude_file_all,
         &CAmKernelExclusionHiddenSetting::m_excludeFileAll, "file kernel_exclusion for all: %s"},
        {&vesk_vm_config::kernel_exclude_process_all,
         &CAmKernelExclusionHiddenSetting::m_excludeProcessAll,
         "process kernel_exclusion for all: %s"},
    };
    for (const Row &row : rows) {
        // Has to be a reference: the parsed check goes by the member's address, and a copy would
        // have another one. Members absent from the document leave their record field untouched.
        const wxString &member = k.*row.member;
        if (!k.AttributeWasParsed(&member))
            continue;
        r->*row.field = dup_text(member);
        // Drops the trailing "%s" from the row's text and appends the value, then logs the result
        // as an argument, so percent signs in a folder name are not read as format codes.
        VESK_LOG(6, "%s", (std::string(row.line, strlen(row.line) - 2) + (r->*row.field)).c_str());
    }
    r->xdrWaveFieldsEnabled = vm.m_xdrWaveFieldsEnabledLevel;
    r->processChainInfoSizeThresholdKB =
        static_cast<uint32_t>(vm.m_processChainInfoSizeThresholdInKb);
}

// Failures are only logged, so the machine record is still published when this notice cannot be
// sent.
void notify_sap_config(const CAmVmConfig &vm) {
    auto *p = static_cast<vesk_sap_vm_config *>(calloc(1, sizeof(vesk_sap_vm_config)));
    if (p == nullptr) {
        VESK_LOG(2, "cmd_handler - %s() No enough memory", "notify_sap_config");
        return;
    }
    vesk_event *ev =
        new_event(VESK_MODULE_SAP, VESK_MODULE_CMD_HANDLER, VESK_EVENT_SAP_SET_VM_CONFIG);
    if (ev == nullptr) {
        VESK_LOG(2, "cmd_handler - %s() vesk_event_alloc() failed", "notify_sap_config");
        // No event has taken the payload yet, so it is freed by hand here.
        free(p);
        return;
    }
    const CAmFileHashSetting &h = vm.m_fileHashSetting;
    // Built from nothing, as the structure was zeroed: calculation with MD5 gives 0x80 | 0x40,
    // which is 0xC0.
    p->hash_flags = static_cast<uint8_t>(
        (h.m_fileHashCalculationEnabled ? 0x80 : 0) | (h.m_fileHashTypeMD5Enabled ? 0x40 : 0) |
        (h.m_fileHashTypeSHA1Enabled ? 0x20 : 0) | (h.m_fileHashTypeSHA256Enabled ? 0x10 : 0));
    p->max_hash_file_size_mb = static_cast<uint32_t>(h.m_maxFileHashFileSizeMB);
    p->rule_exclusion_enabled = vm.m_ombraRuleSetting.m_ruleExclusionEnabled ? 1 : 0;
    const std::string rules = utf8(vm.m_ombraRuleSetting.m_ruleExclusion); // lent for the send
    p->rule_exclusion = rules.c_str();
    ev->data = p;
    ev->data_size = sizeof *p;
    // Plain free releases the structure alone. The rule text belongs to the local string, which
    // must outlive the send and must not be freed through the payload.
    ev->data_free = free;
    send_vesk_event_sync(ev);
    vesk_event_release(ev);
}

// The machine's scan-cache configuration for the kind this assignment
// serves: keyed by the normalised text, so that configurations that differ
// only in what cannot change a verdict share cached verdicts.
void cache_for_assignment(const char *vm_id, const CAmVmConfig &vm, const CAmAssignment &a,
                          int ix) {
    const CAmScanCachePolicyAssignment &pa = vm.m_scanCachePolicyAssignment;
    scancache_type_t kind;
    int32_t policy = 0;
    switch (a.m_antiMalwareType) {
    case 0:
        kind = SCANCACHE_AM_RT;
        policy = pa.m_amRealTime;
        break;
    case 1:
        kind = SCANCACHE_AM;
        policy = pa.m_amOnDemand;
        break;
    case 2:
        kind = SCANCACHE_AM_S;
        policy = pa.m_amScheduled;
        break;
    default:
        // No scan-cache kind serves it (the kinds are 0 to 3), and none of
        // the scanners would read an entry under another number.
        VESK_LOG(6, "cmd_handler - assignment type %d has no scan-cache kind, not set",
                 static_cast<int>(a.m_antiMalwareType));
        return;
    }
    // The index refers to the document's list, not to the record's array, and convert_vm_config
    // has checked its range before calling.
    const std::string text = normalise_am_config(vm.m_amConfigs.At(static_cast<size_t>(ix)));
    scancache_vm_cfg_set(vm_id, kind, static_cast<uint32_t>(policy),
                         static_cast<uint32_t>(vm.m_tenantId), text.c_str());
}

// Passes on every policy of the tenant first, then the machine's SCANCACHE_IM entry, which depends
// on no assignment and is therefore set once per document.
void cache_policies(const char *vm_id, const CAmVmConfig &vm) {
    const uint32_t tenant = static_cast<uint32_t>(vm.m_tenantId);
    for (size_t i = 0; i < vm.m_scanCachePolicys.Count(); ++i) {
        const CAmScanCachePolicy &p = vm.m_scanCachePolicys.At(i);
        scancache_policy_set(tenant, static_cast<uint32_t>(p.m_id),
                             static_cast<uint32_t>(p.m_expiryTimeSecs), p.m_useUSN ? 1 : 0,
                             utf8(p.m_includes).c_str(), utf8(p.m_excludes).c_str());
    }
    scancache_vm_cfg_set(vm_id, SCANCACHE_IM,
                         static_cast<uint32_t>(vm.m_scanCachePolicyAssignment.m_im), tenant, "");
}

} // namespace

// The pointer refers into the schedule list, so it must not outlive the document. The first
// matching id wins, and null means no schedule has it.
const wxString *get_hour_of_week(int32_t id, const KvaCore::CSchedules &list) {
    for (size_t i = 0; i < list.Count(); ++i)
        if (list.At(i).m_id == id)
            return &list.At(i).m_hours;
    return nullptr;
}

// The best array carries the winning priority of each hour from one assignment to the next, so the
// caller must pass the same array for the whole document.
int convert_am_assignment(const CAmVmConfig &vm, const CAmAssignment &a, vesk_am_assignment &out,
                          int32_t best[VESK_HOURS_PER_WEEK]) {
    // May be negative for an unknown id. It is stored regardless, and convert_vm_config then
    // discards the whole record.
    const int ix = get_idobject_index(a.m_antiMalwareId, vm.m_amConfigs);
    switch (a.m_antiMalwareType) {
    case 2:
        // The two single-index types have no priority: when several assignments share a type, the
        // last one stays.
        out.ss_idx = static_cast<int8_t>(ix);
        return 0;
    case 1:
        out.ms_idx = static_cast<int8_t>(ix);
        return 0;
    case 0: {
        const wxString *hours = get_hour_of_week(a.m_antiMalwareRealTimeScheduleId, vm.m_schedules);
        if (hours == nullptr) {
            VESK_LOG(2, "get_hour_of_week() failed\n");
            return -1;
        }
        // Hours past the end of a short text count as inactive.
        const std::string text = utf8(*hours);
        const int32_t p = a.m_antiMalwareRealTimePriority;
        // One character stands for one hour, and the loop stops at the shorter of the text and the
        // week.
        for (int h = 0; h < VESK_HOURS_PER_WEEK && h < static_cast<int>(text.size()); ++h) {
            // The lower number wins and a tie keeps the earlier assignment. With priorities 5, 3
            // and 3 on the same hour, the second assignment takes it from the first and the third
            // is skipped. Any character other than '0' counts as active.
            if (text[h] == '0' || p >= best[h])
                continue;
            out.rts_idx[h] = static_cast<int8_t>(ix);
            best[h] = p;
        }
        return 0;
    }
    default:
        return 0;
    }
}

// Frees the configurations no assignment uses and closes the gaps. With three configurations of
// which 0 and 2 are used, the renumbering is 0, -1, 1 and the new count is 2.
int compact_vm_config(vesk_vm_config *r) {
    const int n = r->n_am_config;
    std::vector<int> uses(static_cast<size_t>(n), 0), renumber(static_cast<size_t>(n), -1);
    vesk_am_assignment &a = r->am_assignment;
    auto count = [&](int8_t ix) {
        // Indexes outside the array mean no configuration and are left alone, both here and when
        // renumbering.
        if (ix >= 0 && ix < n)
            ++uses[static_cast<size_t>(ix)];
    };
    // Counting has to look at every index in the assignment; one left out could have its
    // configuration freed while still referred to.
    count(a.ss_idx);
    count(a.ms_idx);
    for (int8_t ix : a.rts_idx)
        count(ix);
    int j = 0;
    for (int i = 0; i < n; ++i) {
        if (uses[static_cast<size_t>(i)] == 0) {
            vesk_event_free_am_config(r->am_config[i]);
            r->am_config[i] = nullptr;
            continue;
        }
        r->am_config[j] = r->am_config[i];
        // Clears the old slot after a move, so that no record is held by two slots. When nothing
        // moved, clearing would lose the record.
        if (j != i)
            r->am_config[i] = nullptr;
        renumber[static_cast<size_t>(i)] = j++;
    }
    r->n_am_config = j;
    auto move = [&](int8_t &ix) {
        // Tests against the old count, since the stored indexes still use the old numbering. An
        // index in that range was counted above, so its new number is never -1.
        if (ix >= 0 && ix < n)
            ix = static_cast<int8_t>(renumber[static_cast<size_t>(ix)]);
    };
    move(a.ss_idx);
    move(a.ms_idx);
    for (int8_t &ix : a.rts_idx)
        move(ix);
    return 0;
}

// Returns a record the caller owns, or null with nothing left to free. One bad assignment or
// failed copy fails the whole document.
vesk_vm_config *convert_vm_config(const char *vm_id, const CAmVmConfig &vm, int from_agent) {
    const int n = count_idobject(vm.m_amConfigs);
    // Checked before anything is allocated, which also bounds the indexes that are later stored as
    // int8_t.
    if (n > kMaxScanConfigs) {
        VESK_LOG(2, "convert_vm_config() failed: %d scan configurations, at most %d\n", n,
                 kMaxScanConfigs);
        return nullptr;
    }
    vesk_vm_config *r = vesk_event_new_vm_config(vm_id, n);
    if (r == nullptr) {
        VESK_LOG(2, "vesk_event_new_vm_config() failed\n");
        return nullptr;
    }
    r->conf_from_agent = from_agent;
    for (int i = 0; i < n; ++i) {
        r->am_config[i] = convert_am_config(vm, vm.m_amConfigs.At(static_cast<size_t>(i)));
        if (r->am_config[i] == nullptr) {
            VESK_LOG(2, "convert_am_config() failed\n");
            vesk_event_free_vm_config(r);
            return nullptr;
        }
    }
    int32_t best[VESK_HOURS_PER_WEEK];
    // Priorities must be below 127 to win an hour; an assignment with 127 or more takes none.
    for (int32_t &b : best)
        b = 127;
    for (size_t i = 0; i < vm.m_assignments.Count(); ++i) {
        const CAmAssignment &a = vm.m_assignments.At(i);
        const int rc = convert_am_assignment(vm, a, r->am_assignment, best);
        if (rc != 0) {
            VESK_LOG(2, "convert_am_assignment() failed: %d\n", rc);
            vesk_event_free_vm_config(r);
            return nullptr;
        }
        const int ix = get_idobject_index(a.m_antiMalwareId, vm.m_amConfigs);
        // Needed for every type, because the conversion above stores the index without checking it
        // and the cache step below uses it to reach into the document.
        if (ix < 0 || ix >= n) {
            VESK_LOG(2, "Get object index failed: GetAntiMalwareId=%d, ix=%d, count=%d\n",
                     a.m_antiMalwareId, ix, n);
            vesk_event_free_vm_config(r);
            return nullptr;
        }
        cache_for_assignment(vm_id, vm, a, ix);
    }
    cache_policies(vm_id, vm);
    // Has to follow the assignment loop, which writes indexes in the document's numbering and
    // decides which configurations are in use.
    compact_vm_config(r);
    try {
        fill_machine_fields(r, vm);
    } catch (const CopyFailed &) {
        vesk_event_free_vm_config(r);
        return nullptr;
    } catch (const std::bad_alloc &) {
        vesk_event_free_vm_config(r);
        return nullptr;
    }
    return r;
}

// Returns 0 once the event has been handed to the dispatcher and -1 when the command is refused,
// the conversion fails or no event can be made. The result of the send itself is not examined.
int am_set_vm_config(const char *vm_id, const CAmVmConfig &vm, int from_agent) {
    if (!should_execute_ipc_command("am_set_vm_config"))
        return -1;
    vesk_log_set_uuid(vm_id);
    // Converted before the lock is taken, so a long document does not hold up other users of
    // amConfigMutex.
    vesk_vm_config *r = convert_vm_config(vm_id, vm, from_agent);
    if (r == nullptr)
        return -1;
    {
        // Covers both sends, so two calls for different documents cannot interleave their SAP and
        // dispatcher events.
        std::lock_guard<std::mutex> lock(amConfigMutex);
        notify_sap_config(vm);
        vesk_event *ev = new_event(VESK_MODULE_DISPATCHER, VESK_MODULE_CMD_HANDLER,
                                   VESK_EVENT_DISPATCHER_VM_CONFIG);
        if (ev == nullptr) {
            // The record is not attached to an event yet and is freed here. The SAP notice has
            // already been sent by this point.
            vesk_event_free_vm_config(r);
            return -1;
        }
        ev->data = r;
        ev->data_size = sizeof *r;
        // From here on the event is responsible for the record, so it is not freed directly after
        // the send.
        ev->data_free = free_record;
        send_vesk_event_sync(ev);
        vesk_event_release(ev);
    }
    DoHealthCheck();
    VESK_LOG(6, "cmd_handler - %s('%s')", "am_set_vm_config", vm_id);
    return 0;
}

// Returns -1 when the command is refused or the event cannot be built. The machine's notifications
// are erased before that is known.
int am_delete_vm(const char *vm_id) {
    if (!should_execute_ipc_command("am_delete_vm"))
        return -1;
    am_erase_vm_notifications(vm_id);
    vesk_log_set_uuid(vm_id);
    VESK_LOG(5, "cmd_handler - %s(%s) doing", "am_delete_vm", vm_id);
    char *copy = strdup(vm_id != nullptr ? vm_id : "");
    if (copy == nullptr)
        return -1;
    // The source is given as the core module, unlike the configuration events, which name the
    // command handler.
    vesk_event *ev =
        new_event(VESK_MODULE_DISPATCHER, VESK_MODULE_CORE, VESK_EVENT_DISPATCHER_DELETE_VM);
    if (ev == nullptr) {
        free(copy);
        return -1;
    }
    ev->data = copy;
    // The size includes the terminating zero, so the payload is a complete C string.
    ev->data_size = strlen(copy) + 1;
    ev->data_free = free;
    send_vesk_event_sync(ev);
    vesk_event_release(ev);
    VESK_LOG(5, "cmd_handler - %s(%s) done", "am_delete_vm", vm_id);
    return 0;
}

} // namespace KvaPluginAm
