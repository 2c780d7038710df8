/*
 * Applies two kinds of configuration event to the scan-control manager. An assignment event turns
 * a machine's configurations into shared infos, builds a record whose slots reference them, stores
 * it and then sweeps out infos no longer in use. A global event updates the process-wide settings
 * and restarts scan control when a change calls for it. In both, settings that came from the agent
 * take precedence over later ones that did not. The handlers change the manager's lists and fields
 * without locking here.
 */
#include "scanctrl_config_events.h"

#include <string.h>
#include <strings.h>

#include "am_engine_manager.h"
#include "am_engine_settings.h"
#include "quarantine.h"
#include "scanctrl_am_config.h"
#include "scanctrl_am_vm.h"
#include "scanctrl_module.h"
#include "sctrl_args.h"
#include "sctrl_ids.h"
#include "vesk_am_config.h"
#include "vesk_ids.h"
#include "vesk_log.h"

namespace {

// Bounds the infos array that handle_am_assignment keeps on the stack, so raising it costs one
// pointer of stack per entry.
constexpr int kMaxAmConfigs = 1024;

// Compares pointers, which is enough because equal configurations share one info.
bool held_by_a_machine(const scanctrl_am_vm_manager_t *vms, const scanctrl_am_config_info_t *info) {
    if (vms == nullptr)
        return false;
    for (const scanctrl_am_vm_t *vm : vms->m_vmlist) {
        if (vm->ms_config_info == info || vm->ss_config_info == info)
            return true;
        for (const scanctrl_am_config_info_t *slot : vm->rts_config_info)
            if (slot == info)
                return true;
    }
    return false;
}

am_eng_info *current_engine_manager(sctrl_manager *sm) {
    if (sm->current_index >= SCTRL_MAX_OBJS || sm->objs[sm->current_index] == nullptr)
        return nullptr;
    return sm->objs[sm->current_index]->engine_manager;
}

// Infos that no machine holds leave the manager together with their
// configuration engine. A slot is the proof of use: an info whose engine
// could not be made has the count 1 from one machine slot alone.
void sweep_unused_infos(sctrl_manager *sm) {
    scanctrl_am_config_manager_t *cm = sm->config_manager;
    for (auto it = cm->m_configlist.begin(); it != cm->m_configlist.end();) {
        scanctrl_am_config_info_t *info = *it;
        int32_t ref = __atomic_load_n(&info->ref, __ATOMIC_ACQUIRE);
        // Example: count 1, no slot and an engine present means unused, so the info goes. Count 1
        // without an engine is kept, as is an info with count 2 or more. At count 0 or below the
        // engine does not matter, but a slot that still points to the info keeps it alive.
        bool unused = ref <= 1 && !held_by_a_machine(sm->vm_manager, info) &&
                      (ref <= 0 || info->engine != nullptr);
        if (!unused) {
            ++it;
            continue;
        }
        if (ref < 1)
            VESK_LOG(3, "[SCAN] scanctrl_am_config_info_t(%p) ref = %d.", (void *)info, ref);
        VESK_LOG(5, "[SCAN] delete am_config_info [%p]", (void *)info);
        scanctrl_am_engine_t *engine = info->engine;
        if (engine != nullptr) {
            am_eng_info *em = current_engine_manager(sm);
            if (em != nullptr) {
                VESK_LOG(5, "[SCAN] do remove engine(%d) [%p]", (int)g_list_length(em->engine_list),
                         (void *)engine);
                // The engine leaves the current manager's list before it is deleted, so the list
                // never holds a dangling pointer. g_list_remove may return a new head, hence the
                // assignment.
                em->engine_list = g_list_remove(em->engine_list, engine);
                VESK_LOG(5, "[SCAN] done remove engine(%d) [%p]",
                         (int)g_list_length(em->engine_list), (void *)engine);
            }
            info->engine = nullptr;
            am_engine_delete(engine);
        }
        am_config_info_delete(info);
        // The list holds bare pointers, so the info is deleted separately above; erase returns the
        // next position, which is why this path does not advance the iterator itself.
        it = cm->m_configlist.erase(it);
    }
}

// An index of -1 leaves the slot empty; any other must name a configuration.
bool fill_slot(scanctrl_am_config_info_t **slot, int idx, int n, scanctrl_am_config_info_t **infos,
               const char *what) {
    if (idx == -1)
        return true;
    // With n = 2, the indices 0 and 1 are accepted, while 2 and -2 are refused and make the caller
    // drop the whole record.
    if (idx < 0 || idx >= n) {
        VESK_LOG(3, "[SCAN] %sindex[%d] [%d]", what, idx, n);
        return false;
    }
    *slot = infos[idx];
    // This reference belongs to the slot; clear_vm_config gives it back.
    am_config_info_ref_inc(infos[idx]);
    return true;
}

// Builds a complete new record before touching the stored one, so a bad index leaves the machine's
// previous assignment in force. Returns 0 when applied or deliberately skipped, and -1 on failure.
int handle_am_assignment(sctrl_manager *sm, const vesk_vm_config *vm) {
    VESK_LOG(6, "[SCAN] vm [%s] conf_from_agent:%d.", vm->uuid, vm->conf_from_agent);
    // Only an assignment that does not come from the agent can be skipped. If the stored record
    // has conf_from_agent 1 and this one has 0, the stored one stays and the result is 0. An
    // unknown machine passes through.
    if (vm->conf_from_agent == 0) {
        for (const scanctrl_am_vm_t *known : sm->vm_manager->m_vmlist) {
            if (strncasecmp(known->uuid, vm->uuid, VESK_UUID_LEN) != 0)
                continue;
            if (known->conf_from_agent != 0) {
                VESK_LOG(2, "[SCAN] vm [%s] is configured by agent, so skip the configuration",
                         vm->uuid);
                return 0;
            }
            VESK_LOG(6, "[SCAN] vm [%s] is not configured by agent.", vm->uuid);
            break;
        }
    } else {
        VESK_LOG(6, "[SCAN] vm [%s] is configuring by agent.", vm->uuid);
    }
    // Must precede the loop below, which writes n entries into the fixed array.
    if (vm->n_am_config < 0 || vm->n_am_config > kMaxAmConfigs)
        return -1;
    scanctrl_am_config_info_t *infos[kMaxAmConfigs];
    const int n = vm->n_am_config;
    for (int i = 0; i < n; ++i) {
        // Equal configurations yield the same info, so several entries of infos may be one
        // pointer. No reference is held yet; the slots take theirs in fill_slot.
        infos[i] = vm->am_config != nullptr
                       ? scanctrl_am_config_add(sm->config_manager, vm->am_config[i])
                       : nullptr;
        if (infos[i] == nullptr) {
            VESK_LOG(3, "vesk_am_config_t_add() ERROR.");
            return -1;
        }
    }
    scanctrl_am_vm_t *rec = scanctrl_am_vm_new();
    if (rec == nullptr)
        return -1;
    memcpy(rec->uuid, vm->uuid, sizeof rec->uuid);
    // Ends the text even if the source fills the whole field, as the %s and comparison uses of
    // uuid expect.
    rec->uuid[sizeof rec->uuid - 1] = '\0';
    rec->conf_from_agent = vm->conf_from_agent;
    const vesk_am_assignment &a = vm->am_assignment;
    // The && chain and the loop condition stop at the first bad index, leaving the remaining slots
    // null.
    bool ok = fill_slot(&rec->ms_config_info, a.ms_idx, n, infos,
                        "ERROR manual_scan_index >= pset_am_vm_config->n_am_config ") &&
              fill_slot(&rec->ss_config_info, a.ss_idx, n, infos,
                        "ERROR schedule_scan_index >= pset_am_vm_config->n_am_config ");
    for (int h = 0; ok && h < VESK_HOURS_PER_WEEK; ++h)
        ok = fill_slot(&rec->rts_config_info[h], a.rts_idx[h], n, infos,
                       "ERROR realtime_scan_index >= pset_am_vm_config->n_am_config");
    if (!ok) {
        // Gives back the references of the slots filled before the bad index.
        scanctrl_am_vm_delete(rec);
        return -1;
    }
    scanctrl_am_vm_t *stored = scanctrl_am_vm_add(sm->vm_manager, rec);
    if (stored == nullptr) {
        VESK_LOG(3, "[SCAN] scanctrl_am_vm_add() failed (%d)", __LINE__);
        scanctrl_am_vm_delete(rec);
        return -1;
    }
    // For a known machine the stored record has taken references of its own, so rec and its
    // references are surplus. For a new machine, rec is the stored record and must survive.
    if (stored != rec)
        scanctrl_am_vm_delete(rec);
    // Runs after rec is gone, since its references would still raise the counts and hide infos
    // that just fell out of use.
    sweep_unused_infos(sm);

    // A local value other than -1 overrides the one in the event, so a local 0 still counts as a
    // setting.
    if (sctrl_xdr_wave_fields_enabled != -1) {
        final_xdr_wave_fields_enabled = sctrl_xdr_wave_fields_enabled;
        VESK_LOG(5, "[SCAN] sctrl_xdr_wave_fields_enabled %d", sctrl_xdr_wave_fields_enabled);
    } else {
        final_xdr_wave_fields_enabled = vm->xdrWaveFieldsEnabled;
        VESK_LOG(5, "[SCAN] pset_am_vm_config->xdrWaveFieldsEnabled %d", vm->xdrWaveFieldsEnabled);
    }
    // Here 0 means unset: the local value wins, then the event's, and if both are 0 the final
    // threshold keeps its previous value.
    if (sctrl_process_chain_info_size_threshold_kb != 0) {
        final_process_chain_info_size_threshold_kb = sctrl_process_chain_info_size_threshold_kb;
        VESK_LOG(5, "[SCAN] sctrl_process_chain_info_size_threshold_kb %u",
                 sctrl_process_chain_info_size_threshold_kb);
    } else if (vm->processChainInfoSizeThresholdKB != 0) {
        final_process_chain_info_size_threshold_kb = vm->processChainInfoSizeThresholdKB;
        VESK_LOG(5, "[SCAN] pset_am_vm_config->processChainInfoSizeThresholdKB %u",
                 vm->processChainInfoSizeThresholdKB);
    }
    VESK_LOG(5, "[SCAN] final_xdr_wave_fields_enabled %d", final_xdr_wave_fields_enabled.load());
    VESK_LOG(5, "[SCAN] final_process_chain_info_size_threshold_kb %u",
             final_process_chain_info_size_threshold_kb.load());
    return 0;
}

} // namespace

int scanctrl_vesk_module_handle_global_config_event(sctrl_manager *sm, vesk_event *event, void **,
                                                    uint64_t *) {
    auto *g = static_cast<const vesk_global_config *>(event->data);
    if (g == nullptr) {
        VESK_LOG(3, "NULL == pglobal_config");
        VESK_LOG(3, "scanctrl_vesk_module_handle_global_config_event");
        return 0;
    }
    // A skipped configuration reports success and changes nothing, not even last_conf_from_agent.
    if (g->conf_from_agent == 0 && sm->last_conf_from_agent == 1) {
        VESK_LOG(2,
                 "[SCAN] global conf (%d -> %d) is configured by agent, so skip the configuration",
                 1, 0);
        return 0;
    }
    VESK_LOG(4, "[SCAN] working_objs:%d - global conf (%d -> %d) is configuring...",
             sm->working_objs, sm->last_conf_from_agent, g->conf_from_agent);
    // Read before the new configuration is applied, because the restart decision below compares
    // the switch before and after.
    const int32_t old_tessel = sm->tessel_enable;
    int rc = sctrl_tessel_apply_config(sm, g);
    if (rc != 0) {
        VESK_LOG(3, "scanctrl_vesk_module_handle_global_config_event");
        return rc;
    }
    quarantine_set_config(g);
    // Both results are stored first so that both functions run; called inside the || condition,
    // the second could be skipped.
    bool scorrax_changed = on_scorrax_config_change(g);
    bool suspicious_changed = on_suspicious_event_config_change(g);
    VESK_LOG(5, "[SCAN] final_hypersensitive_mode_enabled %d", final_hypersensitive_mode_enabled);
    VESK_LOG(5, "[SCAN] final_suspicious_trigger_type %u", final_suspicious_trigger_type);
    uint32_t old_size = sctrl_set_max_file_scan_size(g->max_file_scan_size_mb);
    VESK_LOG(6, "[SCAN] max file scan size: old[%d] MB -> now[%d] MB", (int)old_size,
             (int)g->max_file_scan_size_mb);
    VESK_LOG(7, "[SCAN] %s[%d] now[%d]", "last", old_tessel, sm->tessel_enable);
    // Also restarts when current_index names no object, even if no setting changed.
    if (sm->current_index >= SCTRL_MAX_OBJS || sm->tessel_enable != old_tessel || scorrax_changed ||
        suspicious_changed)
        rc = scanctrl_restart_sctrl(sm);
    // Recorded only on success, so a failed restart does not alter which later configurations are
    // skipped.
    if (rc == 0)
        sm->last_conf_from_agent = g->conf_from_agent;
    if (sm->tessel_enable != 0)
        VESK_LOG(6, "Need to check server, start it!");
    else
        VESK_LOG(6, "Do not need to check server, stop it!");
    // Reached even after a failed restart, whose error code is still what the handler returns.
    sctrl_tessel_follow_switch(sm);
    VESK_LOG(5, "[SCAN] %sold[%d] new[%d].", "TESSEL enable change ", old_tessel,
             sm->tessel_enable);
    return rc;
}

int scanctrl_vesk_module_handle_am_assignment_event(sctrl_manager *sm, vesk_event *event, void **,
                                                    uint64_t *) {
    auto *vm = static_cast<const vesk_vm_config *>(event->data);
    // Both managers must exist, because handle_am_assignment uses them unchecked.
    int rc = vm != nullptr && sm->config_manager != nullptr && sm->vm_manager != nullptr
                 ? handle_am_assignment(sm, vm)
                 : -1;
    if (rc != 0)
        VESK_LOG(3, "ERROR scanctrl_vesk_module_handle_am_assignment_event()");
    return rc;
}
