// On-demand sync and large-file actions: the manual-scan configuration copy
// from scan control, the conversion of a finished scan result into the
// on-demand sync response, and the actions forced on a configuration for
// files too large to scan.
#include "amscan_ods.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "amscan_core.h"
#include "vesk_event.h"
#include "vesk_ids.h"
#include "vesk_log.h"
#include "vesk_vm_query.h"

namespace {

// Prepares manual-scan configurations and converts finished scans. A synchronous request to the
// scan engine module brings back a configuration copy that the caller then owns, optionally with
// its lists removed. Scan results are appended to a response's linked list, one entry per reported
// detection, with running counters beside it. The exported functions rewrite a configuration in
// place: SetODSActionForLargeFile picks a forced action or the policy-based path, then runs
// AdjustLargeFileAction last to settle what the first step left undefined. Their writes go through
// Change, so a field that already holds the value is neither written nor logged.
constexpr uint32_t kGetDupMsConfig = 0x47d00fu;
constexpr int32_t kProfileManual = 2;
// One byte is held back so that an id of full length still ends in the zero byte that calloc left
// there.
constexpr size_t kMachineIdMax = sizeof(vesk_vm_query::uuid) - 1;

// NULL stays NULL, so a caller that must tell an absent string from a failed strdup has to look at
// the source pointer too.
char *DupOrNull(const char *s) {
    return s != nullptr ? strdup(s) : nullptr;
}

// Codes 0 and 25 are accepted as they stand for a large file. Undefined (255) fails this test as
// well.
bool DenyOrPass(int v) {
    return v == AMSCAN_ACT_DENY || v == AMSCAN_ACT_PASS;
}

// Compares after converting to the field's own type, so the check matches what would be stored. A
// negative index marks a plain field; 0 and up is printed as an array position.
template <typename T> void Change(T &field, int value, const char *name, int index) {
    if (field == static_cast<T>(value))
        return;
    field = static_cast<T>(value);
    if (index < 0)
        VESK_LOG(7, "[AMSCAN] change am_config->%s to %d", name, value);
    else
        VESK_LOG(7, "[AMSCAN] change am_config->%s[%d] to %d", name, index, value);
}

// The detection's own action when the deepest layer's action went through,
// or -1 to keep the action chosen from the error codes.
int LayerAction(const vesk_scan_virus_info *v, bool *from_detection) {
    *from_detection = false;
    // An error code of 0 means that the action succeeded. The second action matters only when the
    // first one failed.
    bool first_ok = v->act_1st_error_code == 0;
    bool second_ok = v->act_2nd_error_code == 0;
    if (first_ok) {
        if (v->act_1st == AMSCAN_ACT_CLEAN || v->act_1st == AMSCAN_ACT_DELETE) {
            *from_detection = true;
            return v->act_1st;
        }
        return -1;
    }
    // Both actions failed: report 0 (deny) and leave the flag false, so the caller still copies
    // the quarantine id.
    if (!second_ok)
        return 0;
    // Example: act_1st 2 with a nonzero error, then act_2nd 4 with error 0, returns 4 and sets the
    // flag. With act_2nd 25 instead, the result is -1 and the caller keeps its own choice.
    if (v->act_2nd == AMSCAN_ACT_CLEAN || v->act_2nd == AMSCAN_ACT_DELETE) {
        *from_detection = true;
        return v->act_2nd;
    }
    return -1;
}

// The target from the mount prefix on, only when that offset lies inside it.
const char *TargetPart(const vesk_scan_result *r) {
    const char *target = r->target != nullptr ? r->target : "";
    // The test for at least 1 comes before the cast, since a negative length would turn into a
    // huge size_t. Example: "/mnt/v1/a.txt" with length 7 gives "/a.txt"; a length equal to the
    // whole target gives an empty string.
    if (r->volume_resolved == 1 && r->volume_type == 0 && r->mount_prefix_len >= 1 &&
        static_cast<size_t>(r->mount_prefix_len) <= strlen(target))
        return target + r->mount_prefix_len;
    return target;
}

// Joins the parts with no separator between them. None may be NULL; the caller owns the malloc'ed
// result, and NULL means out of memory.
char *JoinPath(const char *a, const char *b, const char *c) {
    size_t la = strlen(a), lb = strlen(b), lc = strlen(c);
    char *out = static_cast<char *>(malloc(la + lb + lc + 1));
    if (out == nullptr)
        return nullptr;
    memcpy(out, a, la);
    memcpy(out + la, b, lb);
    memcpy(out + la + lb, c, lc);
    out[la + lb + lc] = '\0';
    return out;
}

} // namespace

vesk_am_config *AmscanCore::GetDupManualScanConfig(const char *machine_id) {
    if (machine_id == nullptr)
        return nullptr;
    vesk_vm_query *query = static_cast<vesk_vm_query *>(calloc(1, sizeof(vesk_vm_query)));
    if (query == nullptr)
        return nullptr;
    strncpy(query->uuid, machine_id, kMachineIdMax);
    query->profile_type = kProfileManual;
    vesk_event *ev = vesk_event_alloc(0);
    if (ev == nullptr) {
        // No event has taken over the query yet, so it has to be freed by hand here.
        free(query);
        VESK_LOG(2, "[AMSCAN] vesk_event_alloc() failed");
        return nullptr;
    }
    ev->src_id = VESK_MODULE_AMSCAN;
    ev->dst_id = VESK_MODULE_SCANENGINE;
    ev->type = kGetDupMsConfig;
    ev->data = query;
    ev->data_size = sizeof *query;
    // From here on the event owns the query and its release frees it; freeing it separately would
    // be a double free.
    ev->data_free = free;
    // The send is synchronous, so the result slot can be read as soon as it returns.
    send_vesk_event_sync(ev);
    vesk_am_config *copy = nullptr;
    // Anything but a whole configuration stays in the slot for the release.
    if (ev->result != nullptr && ev->result_size >= sizeof(vesk_am_config)) {
        // Ownership moves to the caller by emptying the slot. If result stayed set, the release
        // below would free the memory that copy points to.
        copy = static_cast<vesk_am_config *>(ev->result);
        ev->result = nullptr;
        ev->result_size = 0;
        ev->result_free = nullptr;
    }
    vesk_event_release(ev);
    VESK_LOG(5, "[AMSCAN] vesk_event_release(GET_DUP_MS_CONFIG) done: %p", (void *)copy);
    return copy;
}

vesk_am_config *AmscanCore::GetDupManualScanConfigEx(const char *machine_id, bool strip) {
    vesk_am_config *copy = GetDupManualScanConfig(machine_id);
    if (copy == nullptr || !strip)
        return copy;
    // With strip set, these seven strings are freed and set to NULL, so a later cleanup of the
    // copy can't free them twice.
    char **lists[] = {&copy->scan_dir_list,          &copy->exception_file_list,
                      &copy->exception_dir_list,     &copy->exception_proc_list,
                      &copy->extlist_ProcessExclude, &copy->extlist_ProcessBlock,
                      &copy->extlist_Process};
    for (char **list : lists) {
        free(*list);
        *list = nullptr;
    }
    copy->scan_network_directory = 1;
    copy->config_id = -2;
    return copy;
}

int AmscanCore::ConvertScanResult(const vesk_scan_result *result,
                                  vesk_ods_sync_response *response) {
    if (result == nullptr || response == nullptr)
        return -2;
    // Counted once per call, before the detections are looked at, so a result without detections
    // also counts as scanned.
    response->numOfFileScanned++;
    bool entries = result->result_code == VESK_RESULT_DETECTION ||
                   result->result_code == VESK_RESULT_FAILED ||
                   result->result_code == VESK_RESULT_UNSCANNABLE;
    // Walks to the end of the existing list, so results converted one after another into the same
    // response keep their order.
    vesk_ods_sync_infected_file **tail = &response->infectedFiles;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    uint32_t converted = 0;
    for (const vesk_scan_virus_info *v = result->virus_info_head; v != nullptr; v = v->next) {
        if (strncmp(v->name, "PACP_", 5) == 0)
            continue;
        // Counts detection records, not files, and does so even when the result code yields no
        // entries. Three records, one of them named "PACP_x", add 2.
        converted++;
        if (!entries)
            continue;
        vesk_ods_sync_infected_file *entry = vesk_event_new_ods_sync_infected_file();
        if (entry == nullptr)
            return -12;
        // Takes the first action that succeeded; when both failed, 0 (deny) is reported.
        int32_t action = v->act_1st_error_code == 0   ? v->act_1st
                         : v->act_2nd_error_code == 0 ? v->act_2nd
                                                      : 0;
        bool from_detection = false;
        // LayerAction confirms the code chosen above or keeps it; what it adds is from_detection,
        // which decides whether the entry gets a quarantine id.
        if (result->max_layer != 0 && result->last_action_status == 0) {
            int layer = LayerAction(v, &from_detection);
            if (layer >= 0)
                action = layer;
        }
        char name[VESK_VIRUS_NAME_LEN + 1];
        // The name field may fill its array without a terminator, so the copy has one extra byte
        // and strdup reads from the copy.
        memcpy(name, v->name, VESK_VIRUS_NAME_LEN);
        name[VESK_VIRUS_NAME_LEN] = '\0';
        entry->path = JoinPath(result->volume_name[0] != '\0' ? result->volume_name : "",
                               TargetPart(result), v->inner_name != nullptr ? v->inner_name : "");
        entry->virusName = strdup(name);
        entry->virusMajorType = static_cast<int32_t>(v->malware_type);
        entry->errorCode = static_cast<int32_t>(v->result_code);
        entry->action = action;
        entry->quarantineID = from_detection ? nullptr : DupOrNull(result->quarantine_info);
        // A missing quarantineID is an error only if there was text to copy; otherwise NULL is a
        // valid value. The entry isn't linked yet, so freeing it leaves the response's list
        // intact.
        if (entry->path == nullptr || entry->virusName == nullptr ||
            (!from_detection && result->quarantine_info != nullptr &&
             entry->quarantineID == nullptr)) {
            vesk_event_free_ods_sync_infected_files(entry);
            return -12;
        }
        *tail = entry;
        // The tail moves to the new entry's next pointer, so appending needs no second walk
        // through the list.
        tail = &entry->next;
        VESK_LOG(6, "[AMSCAN] convert new am event (%s/%s/%d/%d)", entry->path, entry->virusName,
                 entry->virusMajorType, entry->action);
    }
    response->numOfFileInfected += converted;
    return 0;
}

extern "C" VESK_EXPORT int SetScanSyncCustomAction(vesk_am_config *config, int action) {
    if (config == nullptr)
        return -2;
    // 255 means no custom action: the configuration stays untouched and the call still succeeds.
    if (action == AMSCAN_ACT_UNDEFINED) {
        VESK_LOG(5, "[AMSCAN] custom_action is %d, don't use custom action", action);
        return 0;
    }
    Change(config->active_action_enable, 0, "active_action_enable", -1);
    Change(config->action_1st, action, "action_1st", -1);
    Change(config->action_2nd, AMSCAN_ACT_UNDEFINED, "action_2nd", -1);
    vesk_action_table &t = config->action_table;
    // Both columns are reset first, so no policy value survives at the indexes that the next loop
    // doesn't reach.
    for (int i = 0; i < VESK_MALWARE_TYPES; i++) {
        Change(t.act_1st[i], AMSCAN_ACT_UNDEFINED, "action_table.act_1st", i);
        Change(t.act_2nd[i], AMSCAN_ACT_UNDEFINED, "action_table.act_2nd", i);
    }
    // Only indexes 0 to 7 get the action; later ones stay at 255 until AdjustLargeFileAction turns
    // them into deny.
    for (int i = 0; i < 8; i++)
        Change(t.act_1st[i], action, "action_table.act_1st", i);
    // Clean needs a fallback. With action 3, indexes 0 to 7 end up with first action 3 and second
    // action 2, while the rest keep 255 in both.
    for (int i = 0; i < VESK_MALWARE_TYPES; i++) {
        if (t.act_1st[i] == AMSCAN_ACT_CLEAN)
            Change(t.act_2nd[i], AMSCAN_ACT_QUARANTINE, "action_table.act_2nd", i);
    }
    vesk_ombra_action_table &o = config->ombra_action_table;
    for (int i = 0; i < VESK_OMBRA_LEVELS; i++) {
        Change(o.act_1st[i], action, "ombra_action_table.act_1st", i);
        switch (action) {
        case AMSCAN_ACT_DENY:
        case AMSCAN_ACT_QUARANTINE:
        case AMSCAN_ACT_DELETE:
            Change(o.act_2nd[i], AMSCAN_ACT_UNDEFINED, "ombra_action_table.act_2nd", i);
            break;
        case AMSCAN_ACT_CLEAN:
            Change(o.act_2nd[i], AMSCAN_ACT_QUARANTINE, "ombra_action_table.act_2nd", i);
            break;
        default: // a pass or an unknown code keeps the second actions
            break;
        }
    }
    VESK_LOG(5, "[AMSCAN] set custom_action to %d", action);
    return 0;
}

extern "C" VESK_EXPORT int SetODSLargerFileActionFromPolicy(vesk_am_config *config) {
    if (config == nullptr)
        return -2;
    // An enabled active action overrides the separate tables, so deny is forced throughout. That
    // call also clears active_action_enable, so this branch isn't taken again for the same
    // configuration.
    if (config->active_action_enable != 0) {
        SetScanSyncCustomAction(config, AMSCAN_ACT_DENY);
        VESK_LOG(5, "[AMSCAN] change active_action to SE_ACT_DENY");
        return 0;
    }
    if (!DenyOrPass(config->action_1st)) {
        Change(config->action_1st, AMSCAN_ACT_DENY, "action_1st", -1);
        Change(config->action_2nd, AMSCAN_ACT_UNDEFINED, "action_2nd", -1);
    }
    vesk_action_table &t = config->action_table;
    for (int i = 0; i < VESK_MALWARE_TYPES; i++) {
        // An entry already at deny or pass keeps its second action too; another code, including
        // 255, becomes deny with no second action.
        if (DenyOrPass(t.act_1st[i]))
            continue;
        Change(t.act_1st[i], AMSCAN_ACT_DENY, "action_table.act_1st", i);
        Change(t.act_2nd[i], AMSCAN_ACT_UNDEFINED, "action_table.act_2nd", i);
    }
    vesk_ombra_action_table &o = config->ombra_action_table;
    for (int i = 0; i < VESK_OMBRA_LEVELS; i++) {
        if (DenyOrPass(o.act_1st[i]))
            continue;
        Change(o.act_1st[i], AMSCAN_ACT_DENY, "ombra_action_table.act_1st", i);
        Change(o.act_2nd[i], AMSCAN_ACT_UNDEFINED, "ombra_action_table.act_2nd", i);
    }
    return 0;
}

extern "C" VESK_EXPORT int AdjustLargeFileAction(vesk_am_config *config) {
    if (config == nullptr)
        return -2;
    VESK_LOG(7, "[AMSCAN] >>AdjustLargeFileAction");
    vesk_action_table &t = config->action_table;
    // Replaces only undefined first actions. A clean or delete code would stay, which is why the
    // steps that settle the tables run before this function.
    for (int i = 0; i < VESK_MALWARE_TYPES; i++) {
        if (t.act_1st[i] == AMSCAN_ACT_UNDEFINED)
            Change(t.act_1st[i], AMSCAN_ACT_DENY, "action_table.act_1st", i);
    }
    vesk_ombra_action_table &o = config->ombra_action_table;
    for (int i = 0; i < VESK_OMBRA_LEVELS; i++) {
        if (o.act_1st[i] == AMSCAN_ACT_UNDEFINED)
            Change(o.act_1st[i], AMSCAN_ACT_DENY, "ombra_action_table.act_1st", i);
    }
    // Undefined becomes pass here, unlike the fields below, where 255 turns into deny. Examples:
    // 255 gives 25, 3 gives 0, and 25 stays.
    if (config->action_other == AMSCAN_ACT_UNDEFINED)
        Change(config->action_other, AMSCAN_ACT_PASS, "action_other", -1);
    else if (!DenyOrPass(config->action_other))
        Change(config->action_other, AMSCAN_ACT_DENY, "action_other", -1);
    if (!DenyOrPass(config->action_generic))
        Change(config->action_generic, AMSCAN_ACT_DENY, "action_generic", -1);
    if (!DenyOrPass(o.overwrite_cdf_act))
        Change(o.overwrite_cdf_act, AMSCAN_ACT_DENY, "ombra_action_table.overwrite_cdf_act", -1);
    if (!DenyOrPass(o.overwrite_udf_act))
        Change(o.overwrite_udf_act, AMSCAN_ACT_DENY, "ombra_action_table.overwrite_udf_act", -1);
    VESK_LOG(7, "[AMSCAN] <<AdjustLargeFileAction");
    return 0;
}

extern "C" VESK_EXPORT int SetODSActionForLargeFile(vesk_am_config *config, int action) {
    if (config == nullptr)
        return -2;
    VESK_LOG(7, "[AMSCAN] >>SetODSActionForLargeFile");
    // Deny and pass are forced as given, and undefined defers to the policy. Another code, such as
    // 4 (delete), is replaced by deny.
    if (action == AMSCAN_ACT_DENY || action == AMSCAN_ACT_PASS) {
        SetScanSyncCustomAction(config, action);
    } else if (action == AMSCAN_ACT_UNDEFINED) {
        SetODSLargerFileActionFromPolicy(config);
    } else {
        VESK_LOG(5, "[AMSCAN] change custom action for large file from %d to %d", action,
                 AMSCAN_ACT_DENY);
        SetScanSyncCustomAction(config, AMSCAN_ACT_DENY);
    }
    // Has to come last: it fills the table entries that SetScanSyncCustomAction leaves at 255 and
    // settles the fields that neither path touches, such as action_other.
    AdjustLargeFileAction(config);
    VESK_LOG(7, "[AMSCAN] <<SetODSActionForLargeFile");
    return 0;
}
