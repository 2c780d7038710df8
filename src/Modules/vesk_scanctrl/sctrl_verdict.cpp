/*
 * Turns a finished scan result into the allow or deny answer its requester waits for, then passes
 * the result on or frees it. The decision step picks the action and sets send_flag; the reply step
 * copies the verdict into the event's dispatch record and reads that flag to choose between
 * reporting and freeing. Reporting attaches the process chain and moves the result into a new
 * event, whose data_free releases it. Since ownership leaves with the report, whatever is needed
 * from the result has to be read before that call.
 */
#include "sctrl_verdict.h"

#include <stdlib.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "EventDispatch.h"
#include "process_chain.h"
#include "vesk_cmdhandler.h"
#include "vesk_ids.h"
#include "vesk_log.h"

std::atomic<int32_t> final_xdr_wave_fields_enabled{0};
std::atomic<uint32_t> final_process_chain_info_size_threshold_kb{128};

namespace {

constexpr uint8_t kActionClean = 3;
constexpr uint8_t kActionPass = 25;

const char *text_of(const char *text) {
    return text != nullptr ? text : "";
}

// Deny access, 1, quarantine and delete all keep the file from its user.
bool keeps_file_away(uint8_t action) {
    return action == 0 || action == 1 || action == 2 || action == 4;
}

// Decides from what the actions achieved. Quarantine (2) that failed with pass (25) as second
// action gives allow; the same failure with any other second action still denies. Clean (3) that
// worked allows, and a failed clean follows the second action, so 3 then 4 denies. Any other first
// action, such as 25, allows whatever its error code.
uint32_t detection_action(const vesk_scan_result *r) {
    if (keeps_file_away(r->act_1st))
        return r->act_1st_error_code != 0 && r->act_2nd == kActionPass ? VESK_DISPATCH_ACTION_ALLOW
                                                                       : VESK_DISPATCH_ACTION_DENY;
    if (r->act_1st == kActionClean) {
        if (r->act_1st_error_code == 0)
            return VESK_DISPATCH_ACTION_ALLOW;
        return keeps_file_away(r->act_2nd) ? VESK_DISPATCH_ACTION_DENY : VESK_DISPATCH_ACTION_ALLOW;
    }
    return VESK_DISPATCH_ACTION_ALLOW;
}

// Gives the result's free function the void pointer signature that an event's data_free needs.
void free_result_payload(void *payload) {
    vesk_event_free_scan_result(static_cast<vesk_scan_result *>(payload));
}

// The chain travels as printed text; a missing or oversized one is left out
// and the detection is reported without it.
void attach_process_chain(vesk_scan_result *r) {
    if (final_xdr_wave_fields_enabled == 0 || r->process_id == 0)
        return;
    cJSON *tree = GetProcessChain(r->process_id, r->process_value_b, r->process_value_a);
    if (tree == nullptr) {
        VESK_LOG(3, "[CmdHdlr] Failed to get process chain");
        return;
    }
    // The item belongs to the tree, so deleting the tree is enough; the printed text is a separate
    // allocation and survives it.
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(tree, "process_chain_info");
    if (item == nullptr) {
        VESK_LOG(3, "[CmdHdlr] Failed to get process chain");
    } else if (char *text = cJSON_PrintUnformatted(item)) {
        // 64 bits: a threshold above 4 GiB / 1024 must not wrap to a small limit.
        uint64_t limit = (uint64_t)final_process_chain_info_size_threshold_kb * 1024u;
        // The limit is inclusive and leaves out the terminator: at 128 KiB a text of 131072 bytes
        // is kept and one of 131073 is dropped.
        if ((uint64_t)strlen(text) <= limit) {
            // A chain already on the result is released first, and the result then owns the new
            // text.
            free(r->process_chain);
            r->process_chain = text;
        } else {
            cJSON_free(text);
            VESK_LOG(4, "[CmdHdlr] Process chain size exceeds threshold, dropping it");
        }
    } else {
        VESK_LOG(3, "[CmdHdlr] Failed to print process chain");
    }
    cJSON_Delete(tree);
}

} // namespace

// Several codes, the exclusions among them, leave *action as it came in, so the caller must preset
// it. An unscannable file with first action 1 or 4 also keeps the preset, although a detection
// with those actions can be denied.
void scanctrl_determine_send_dispatch_result(vesk_scan_result *r, uint32_t *action) {
    if (r == nullptr || action == nullptr)
        return;
    // The array size bounds the %.*s in the log lines, so a UUID that fills the array without a
    // terminator is not read past its end.
    const int uuid_len = (int)sizeof r->vm_uuid;
    const char *uuid = r->vm_uuid;
    const char *target = text_of(r->target);
    const int32_t rc = r->result_code;
    // Reset first, so a value left from earlier cannot cause a report; the cases below set it
    // again where one is due.
    r->send_flag = 0;
    switch (rc) {
    case VESK_RESULT_NONE:
        *action = VESK_DISPATCH_ACTION_ALLOW_NO_VERDICT;
        VESK_LOG(6, "[SCTRL] (%.*s, %s) unknown: %d", uuid_len, uuid, target, rc);
        break;
    case VESK_RESULT_DETECTION:
        *action = detection_action(r);
        r->send_flag = 1;
        VESK_LOG(4,
                 "[SCTRL] (%.*s, %s) virus found: %d, act_1st=%d, act_2nd=%d, "
                 "act_1st_error_code=%d",
                 uuid_len, uuid, target, rc, r->act_1st, r->act_2nd, r->act_1st_error_code);
        break;
    case VESK_RESULT_FAILED:
        *action = VESK_DISPATCH_ACTION_ALLOW_NO_VERDICT;
        VESK_LOG(4, "[SCTRL]  (%.*s, %s) failed: %d", uuid_len, uuid, target, rc);
        break;
    case VESK_RESULT_UNSCANNABLE:
        // Only a deny or quarantine first action keeps an unscannable file away.
        if (r->act_1st == 0 || r->act_1st == 2) {
            *action = VESK_DISPATCH_ACTION_DENY;
            r->send_flag = 1;
        }
        VESK_LOG(5, "[SCTRL] (%.*s, %s) unscanable: %d", uuid_len, uuid, target, rc);
        break;
    case VESK_RESULT_EXCLUDED_EXT:
        VESK_LOG(6, "[SCTRL] (%.*s, %s) extension excluded: %d", uuid_len, uuid, target, rc);
        break;
    case VESK_RESULT_EXCLUDED_DIR:
        VESK_LOG(6, "[SCTRL] (%.*s, %s) directory excluded: %d", uuid_len, uuid, target, rc);
        break;
    case VESK_RESULT_EXCLUDED_FILE:
        VESK_LOG(6, "[SCTRL] (%.*s, %s) file name excluded: %d", uuid_len, uuid, target, rc);
        break;
    case VESK_RESULT_EVENT_SKIPPED:
        // A close-after-write that was not scanned has no verdict to cache.
        if (r->event_type == 2)
            *action = VESK_DISPATCH_ACTION_ALLOW_NO_VERDICT;
        VESK_LOG(6, "[SCTRL] (%.*s, %s) event type skipped: %d", uuid_len, uuid, target, rc);
        break;
    case VESK_RESULT_ACTIVE_CONTENT:
        // The file keeps its verdict, but its detection reaches the agent:
        // dropped here, nobody would ever hear of it.
        r->send_flag = 1;
        VESK_LOG(6, "[SCTRL] (%.*s, %s) not found: %d", uuid_len, uuid, target, rc);
        break;
    default:
        VESK_LOG(6, "[SCTRL] (%.*s, %s) not found: %d", uuid_len, uuid, target, rc);
        break;
    }
}

void sctrl_send_dispatch_result(vesk_event *event, vesk_scan_result *result) {
    if (result == nullptr)
        return;
    // Only a verdict record of the sender's own making is written to; any
    // other record in the slot is not ours to fill.
    EventDispatchResult *dr =
        event != nullptr ? EventDispatchResultOf(event, VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION)
                         : nullptr;
    if (dr == nullptr) {
        VESK_LOG(3, "Invalid EventDispatchResult, file=%s", text_of(result->target));
        // Without a record the decision step is skipped, so send_flag is not consulted and the
        // result is reported whatever its code.
        sctrl_send_scan_result_event(result);
        return;
    }
    auto *verdict = static_cast<EventDispatchResultScanAction *>(dr->data);
    verdict->scan_result = result->result_code;
    verdict->cpu_limit = result->cpu_limit;
    verdict->scanned = result->engine_scanned;
    // The preset that the decision step relies on: for a directory exclusion the action stays
    // allow, send_flag is 0 and the result is freed below.
    uint32_t action = VESK_DISPATCH_ACTION_ALLOW;
    scanctrl_determine_send_dispatch_result(result, &action);
    dr->status = action;
    // Logged before the hand-over, because the result is no longer ours after either branch below.
    VESK_LOG(7, "[SCTRL] Send dispatch result: action=%d, scan_rc=%d, cpu_limit=%d, target=%s",
             (int)action, result->result_code, (int)result->cpu_limit, text_of(result->target));
    if (result->send_flag)
        sctrl_send_scan_result_event(result);
    else
        vesk_event_free_scan_result(result);
}

void sctrl_send_scan_result_event(vesk_scan_result *result) {
    if (result == nullptr)
        return;
    attach_process_chain(result);
    vesk_event *ev = vesk_event_alloc(0);
    // The event does not own the result yet, so it must be freed by hand here, along with any
    // chain just attached. Once data and data_free are set, freeing it here would release it
    // twice.
    if (ev == nullptr) {
        vesk_event_free_scan_result(result);
        VESK_LOG(2, "vesk_event_alloc() failed");
        return;
    }
    ev->dst_id = VESK_MODULE_CMD_HANDLER;
    ev->src_id = VESK_MODULE_ODSCAN;
    ev->type = VESK_EVENT_CMDHANDLER_SCAN_VM_RESULT;
    // The command handler relies on ordered delivery; a drop is counted and
    // logged by the event core, and the result goes with the event.
    ev->flags = VESK_EVENT_FLAG_DROPPABLE | VESK_EVENT_FLAG_ORDERED;
    ev->data = result;
    ev->data_free = free_result_payload;
    ev->data_size = 0;
    send_vesk_event_async(ev);
    // Drops this function's own reference; the result goes when the event does.
    vesk_event_release(ev);
}

int sctrl_process_suspicious_event(const vesk_scan_result *result) {
    VESK_LOG(7, "[SCANCTRL] Entering sctrl_process_suspicious_event");
    if (result == nullptr) {
        VESK_LOG(3, "[SCANCTRL] Invalid input: sresult is NULL");
        return -1;
    }
    VESK_LOG(4, "[SCANCTRL] Function not supported on this platform");
    VESK_LOG(7, "[SCANCTRL] Exiting sctrl_process_suspicious_event");
    return 0;
}

vesk_feedback_metadata *sctrl_convert_scan_result_to_feedback_metadata(const vesk_scan_result *r) {
    if (r == nullptr) {
        VESK_LOG(3, "[SCANCTRL] Invalid input: scan result is NULL");
        return nullptr;
    }
    auto *meta = static_cast<vesk_feedback_metadata *>(calloc(1, sizeof(vesk_feedback_metadata)));
    if (meta == nullptr) {
        VESK_LOG(3, "[SCANCTRL] Memory allocation failed for feedback metadata");
        return nullptr;
    }
    VESK_LOG(4, "[SCANCTRL] Conversion not supported on this platform");
    return meta;
}

// The type comes back unchanged even when it is not a known one: 7 is logged as UNKNOWN and
// returned as 7. A NULL text is logged as empty.
int sctrl_scan_report(int type, const char *text) {
    const char *kind = type == 1 ? "VIRUS" : type == 2 ? "ERROR" : "UNKNOWN";
    VESK_LOG(7, "[Scan Report][%s] %s", kind, text_of(text));
    return type;
}
