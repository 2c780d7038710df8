// The command entry points that act on the anti-malware side: the readiness
// gate, scans, status, updates, machine notices, quarantine, the switches,
// the top-N dumps, the IPC-hang test and the process stop. Each one sends one
// framework event and reads its reply from the event's result slot.
#include "cmd_handler.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "EventDispatch.h"
#include "module_mgr.h"
#include "status.h"
#include "vesk_cmdhandler.h"
#include "vesk_ids.h"
#include "vesk_log.h"

using namespace KvaPluginAm;

namespace {

// Guards the test and the setting of am_cmd_handler_stop. should_execute_ipc_command reads the
// flag under it, and am_stop_process sets the flag under it.
std::mutex cmdHandlerStopMutex;

// Scan control's events (its own header stays private to it).
constexpr uint32_t kScanctrlRestore = 0x47d009u;
constexpr uint32_t kScanctrlTopnFiles = 0x47d00eu;
constexpr uint32_t kScanctrlDelete = 0x47d011u;

// Size of the path buffer given to scan control by am_quarantine_file_delete; the whole buffer is
// sent, not just the text.
constexpr size_t kQuarantinePathSize = 1024;
// Longest machine id or quarantine name that OneComponent accepts, in bytes without the NUL.
constexpr size_t kMaxPathComponent = 63;

// clang-format off
constexpr int32_t kStatusTable[] = {0, 1, 2, 3, 4, 5};
// Indexed by the internal reason code: 0 and 1 stay, 2 becomes 7, 3 becomes 8 and so on up to 10,
// which becomes 15.
constexpr int32_t kOfflineReasonTable[] = {0, 1, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// clang-format on
static_assert(sizeof kStatusTable / sizeof kStatusTable[0] == 6, "status codes 0 to 5");
// Ties the table to the bound 11 in am_offline_reason_map, so a changed table can't be indexed
// past its end unnoticed.
static_assert(sizeof kOfflineReasonTable / sizeof kOfflineReasonTable[0] == 11,
              "offline reasons 0 to 10");

// The preset words of a machine-status query, for a machine no one answers.
constexpr uint32_t kQueryVmPresets[9] = {3, 4, 3, 4, 5, 0, 0, 0, 0};

// Returns null when no event can be allocated. Otherwise the caller holds the event and must end
// each path with vesk_event_release.
vesk_event *NewEvent(uint32_t dst, uint32_t src, uint32_t type) {
    vesk_event *ev = vesk_event_alloc(0);
    if (ev == nullptr)
        return nullptr;
    ev->dst_id = dst;
    ev->src_id = src;
    ev->type = type;
    return ev;
}

// The event owns the payload and frees it with free().
void GivePayload(vesk_event *ev, void *payload, size_t len) {
    // Marks the change of ownership: before this call a failure path must free the payload itself,
    // afterwards releasing the event does it and a separate free would be a double free. The
    // payload must come from malloc, calloc or strdup.
    ev->data = payload;
    ev->data_size = len;
    ev->data_free = free;
}

// An int reply: the receiver's int when it left one and it is not 0.
int IntReply(const vesk_event *ev) {
    // A missing or too short reply reads as 0, which the callers treat as success.
    // send_module_request_sync differs: there a missing reply gives -1.
    if (ev->result == nullptr || ev->result_size < sizeof(int32_t))
        return 0;
    int32_t v;
    // Copied bytewise because the result is an untyped buffer; this asks nothing of its alignment.
    memcpy(&v, ev->result, sizeof v);
    return v;
}

// At most 47 bytes of the machine id; the zeroed field keeps byte 47 at 0.
void CopyVmId(char (&field)[VESK_SCAN_VM_ID_LEN], const char *vmId) {
    // Relies on the field being zeroed beforehand, as calloc does in the callers. The id must not
    // be null.
    memcpy(field, vmId, strnlen(vmId, sizeof field - 1));
}

// One path component by scan control's rule.
bool OneComponent(const char *s) {
    if (s == nullptr)
        return false;
    // Looks at 64 bytes at most, so a result of 64 means "too long" without walking the rest of
    // the string.
    size_t n = strnlen(s, kMaxPathComponent + 1);
    if (n == 0 || n > kMaxPathComponent || strcmp(s, ".") == 0 || strcmp(s, "..") == 0)
        return false;
    // The backslash is refused along with the slash, so neither kind of separator gets into a
    // name.
    return strpbrk(s, "/\\") == nullptr;
}

bool SafeOutputPath(const char *path) {
    // Accepts absolute paths only. The leading slash also guarantees that a ".." found below is
    // never at index 0, so reading p[-1] stays inside the string.
    if (path[0] != '/' || strlen(path) >= PATH_MAX)
        return false;
    // Refuses ".." only as a complete component: "/a/../b" and "/a/.." fail, while "/a/..b" and
    // "/a../b" pass.
    for (const char *p = path; (p = strstr(p, "..")) != nullptr; p += 2) {
        bool starts = p[-1] == '/';
        bool ends = p[2] == '/' || p[2] == '\0';
        if (starts && ends)
            return false;
    }
    return true;
}

// Machine notices and the hang test: one synchronous event, no reply read.
int Notice(const char *name, const char *vmId, uint32_t dst, uint32_t type) {
    // Refused with -1 once the stop flag is set, before anything is logged or allocated for the
    // command.
    if (!should_execute_ipc_command(name))
        return -1;
    if (vmId != nullptr) {
        vesk_log_set_uuid(vmId);
        VESK_LOG(5, "cmd_handler - %s(%s) doing", name, vmId);
    } else {
        VESK_LOG(5, "cmd_handler - %s() doing", name);
    }
    vesk_event *ev = NewEvent(dst, VESK_MODULE_CORE, type);
    if (ev == nullptr)
        return -1;
    // The hang test passes no machine id, and its event then travels without a payload.
    if (vmId != nullptr) {
        char *copy = strdup(vmId);
        if (copy == nullptr) {
            vesk_event_release(ev);
            return -1;
        }
        // The length includes the NUL, so the receiver gets a complete C string.
        GivePayload(ev, copy, strlen(copy) + 1);
    }
    // The send's result is ignored: the 0 returned below means that the event was handed over, not
    // that the receiver succeeded.
    send_vesk_event_sync(ev);
    vesk_event_release(ev);
    if (vmId != nullptr)
        VESK_LOG(5, "cmd_handler - %s(%s) done", name, vmId);
    else
        VESK_LOG(5, "cmd_handler - %s() done", name);
    return 0;
}

// Sends the value as a 32-bit integer and returns the send's own result, not a number from the
// reply slot. Failures before the send give -1, or -14 when the payload can't be allocated.
int Switch(const char *name, const char *what, uint32_t dst, uint32_t type, int enable) {
    if (!should_execute_ipc_command(name))
        return -1;
    vesk_event *ev = NewEvent(dst, VESK_MODULE_CMD_HANDLER, type);
    if (ev == nullptr)
        return -1;
    VESK_LOG(6, "cmd_handler - %s() sending %s (%d) to module", name, what, enable);
    int32_t *payload = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    if (payload == nullptr) {
        VESK_LOG(2, "cmd_handler - %s() send data failed: %d", name, -14);
        vesk_event_release(ev);
        return -14;
    }
    *payload = enable;
    GivePayload(ev, payload, sizeof *payload);
    int rc = send_vesk_event_sync(ev);
    vesk_event_release(ev);
    return rc;
}

int TopN(const char *name, const char *path, int len, uint32_t dst, uint32_t type) {
    if (!should_execute_ipc_command(name))
        return -1;
    // A negative length becomes 0, which the callee refuses. Converted directly, -1 would turn
    // into 4294967295 and be taken as a huge length.
    int rc = am_get_topn_info_internal(path, len < 0 ? 0 : (uint32_t)len, dst, type);
    VESK_LOG(5, "cmd_handler - %s() done (rc=%d)", name, rc);
    return rc;
}

} // namespace

// Known codes 0 to 5 keep their value; any other code is reported as 4.
int32_t am_status_map(uint32_t code) {
    return code < 6 ? kStatusTable[code] : 4;
}

// 2 gives 1, 3 gives 2 and every other code gives 0.
int32_t am_type_map(uint32_t code) {
    return code == 2 ? 1 : code == 3 ? 2 : 0;
}

// Codes of 11 and above are reported as 1. The parameter is unsigned, so a negative number passed
// in also lands there instead of indexing before the table.
int32_t am_offline_reason_map(uint32_t code) {
    return code < 11 ? kOfflineReasonTable[code] : 1;
}

// The gate the command entry points call first. It judges the moment of the call: a command that
// has passed it goes on even if a stop request sets the flag right afterwards.
bool should_execute_ipc_command(const char *name) {
    int stop;
    {
        std::lock_guard<std::mutex> lock(cmdHandlerStopMutex);
        stop = am_cmd_handler_stop.load();
    }
    // The flag was copied under the lock, so the log call doesn't hold up other commands.
    if (stop != 0) {
        VESK_LOG(4, "cmd_handler - Ingore %s() since VESK is not at ready state", name);
        return false;
    }
    return true;
}

// Takes over the payload on every path, including failure, so the caller must not touch or free it
// after the call. It must come from malloc, because it is released with free.
int send_module_request_sync(uint32_t dst, uint32_t type, void *payload, int64_t len) {
    vesk_event *ev = NewEvent(dst, VESK_MODULE_CMD_HANDLER, type);
    if (ev == nullptr) {
        free(payload);
        return -1;
    }
    ev->data = payload;
    ev->data_size = (uint64_t)len;
    ev->data_free = free; // owned, unlike a lent body (no destructor)
    send_vesk_event_sync(ev);
    // Stays -1 unless the receiver leaves at least four bytes of result, so a request nobody
    // answered counts as failed.
    int rc = -1;
    if (ev->result != nullptr && ev->result_size >= sizeof(int32_t))
        memcpy(&rc, ev->result, sizeof rc);
    vesk_event_release(ev);
    return rc;
}

// Shared by the four enqueue functions, which check the stop gate before calling; there is no
// check here. Returns the receiver's number, 0 when it left none, and -1 when memory for the
// request or event is lacking.
int start_am_scan(const char *vmId, uint32_t profileType, uint32_t scanKind) {
    const char *label = profileType == 1 || profileType == 2 ? "manual" : "scheduled";
    vesk_log_set_uuid(vmId);
    VESK_LOG(6, "cmd_handler - %s(%s(%d)) doing", "start_am_scan", label, (int)profileType);
    // Zeroed memory is needed, since CopyVmId doesn't write the closing NUL itself.
    auto *req = static_cast<vesk_scan_vm_request *>(calloc(1, sizeof(vesk_scan_vm_request)));
    if (req == nullptr)
        return -1;
    CopyVmId(req->vm_id, vmId);
    req->profile_type = profileType;
    req->scan_kind = scanKind;
    vesk_event *ev =
        NewEvent(VESK_MODULE_ODSCAN, VESK_MODULE_CMD_HANDLER, VESK_EVENT_ODSCAN_START_SCAN);
    if (ev == nullptr) {
        // The event doesn't own the request yet, so it has to be freed by hand here.
        free(req);
        return -1;
    }
    GivePayload(ev, req, sizeof *req);
    send_vesk_event_sync(ev);
    int rc = IntReply(ev);
    vesk_event_release(ev);
    const char *kind = profileType == 2 ? "manual" : "scheduled";
    if (rc != 0) {
        VESK_LOG(5, "cmd_handler - %s(%s) failed: %d", "start_am_scan", kind, rc);
        return rc;
    }
    VESK_LOG(6, "cmd_handler - %s(%s) done", "start_am_scan", kind);
    return 0;
}

// Passes profile 3 with scan kind 2; the manual variant uses the same kind with profile 2.
int am_scan_enqueue_scheduled(const char *vmId) {
    if (!should_execute_ipc_command(__func__))
        return -1;
    VESK_LOG(5, "%s('%s') - %d", __func__, vmId, 3);
    return start_am_scan(vmId, 3, 2);
}

int am_scan_enqueue_manual(const char *vmId) {
    if (!should_execute_ipc_command(__func__))
        return -1;
    VESK_LOG(5, "%s('%s') - %d", __func__, vmId, 2);
    return start_am_scan(vmId, 2, 2);
}

// Passes profile 4 with scan kind 3, where the am_ starters use kind 2. The incremental variant
// differs from this one only in its profile, 5.
int im_scan_enqueue_baseline(const char *vmId) {
    if (!should_execute_ipc_command(__func__))
        return -1;
    VESK_LOG(5, "%s('%s') - %d\n", __func__, vmId, 3);
    return start_am_scan(vmId, 4, 3);
}

int im_scan_enqueue_incremental(const char *vmId) {
    if (!should_execute_ipc_command(__func__))
        return -1;
    VESK_LOG(5, "%s('%s') - %d\n", __func__, vmId, 3);
    return start_am_scan(vmId, 5, 3);
}

int am_scan_cancel(const char *vmId) {
    if (!should_execute_ipc_command(__func__))
        return -1;
    vesk_log_set_uuid(vmId);
    VESK_LOG(5, "cmd_handler - %s(%s) doing", __func__, vmId);
    auto *req = static_cast<vesk_scan_vm_cancel *>(calloc(1, sizeof(vesk_scan_vm_cancel)));
    if (req == nullptr)
        return -1;
    CopyVmId(req->vm_id, vmId);
    // Names kind 2, the kind used by the scheduled and manual starters, and not the kind 3 of the
    // two im_ starters.
    req->scan_kind = 2;
    vesk_event *ev =
        NewEvent(VESK_MODULE_ODSCAN, VESK_MODULE_CMD_HANDLER, VESK_EVENT_ODSCAN_STOP_SCAN);
    if (ev == nullptr) {
        free(req);
        return -1;
    }
    GivePayload(ev, req, sizeof *req);
    send_vesk_event_sync(ev);
    // 0 also when the receiver left no number, so an unanswered cancel is logged as done.
    int rc = IntReply(ev);
    vesk_event_release(ev);
    if (rc != 0) {
        VESK_LOG(5, "cmd_handler - %s(%s) [%s] failed: %d", __func__, vmId, "cancel", rc);
        return rc;
    }
    VESK_LOG(6, "cmd_handler - %s(%s) done", __func__, vmId);
    return 0;
}

// The reply storage is created here and filled with presets; the receiver overwrites what it
// knows, and the nine words are then mapped into status. If nobody changes them, the result is
// scan type 2, both scan states 4, im scan type 0, rc state 5, offline reason 0 and the flags
// false. On -1 status is left untouched.
int am_scan_get_status(const char *vmId, CAmStatus &status) {
    if (!should_execute_ipc_command(__func__))
        return -1;
    vesk_log_set_uuid(vmId);
    VESK_LOG(5, "%s('%s') doing", __func__, vmId);
    vesk_event *ev =
        NewEvent(VESK_MODULE_DISPATCHER, VESK_MODULE_CMD_HANDLER, VESK_EVENT_DISPATCHER_QUERY_VM);
    if (ev == nullptr)
        return -1;
    char *copy = strdup(vmId);
    if (copy == nullptr) {
        vesk_event_release(ev);
        return -1;
    }
    GivePayload(ev, copy, strlen(copy) + 1);
    EventDispatchResult *r = EventDispatchResultCreate(VESK_DISPATCH_RESULT_TYPE_QUERY_VM);
    if (r == nullptr) {
        VESK_LOG(3,
                 "Can not allocate event dispatch result for VESK_DISPATCH_RESULT_TYPE_QUERY_VM");
        vesk_event_release(ev);
        return -1;
    }
    // Must happen before the send, so that a machine without an answer yields defined values.
    memcpy(r->data, kQueryVmPresets, sizeof kQueryVmPresets);
    ev->result = r;
    // The event now owns the result too, so the single release on each later path frees the
    // payload and the result.
    ev->result_free = EventDispatchResultFree;
    ev->result_size = sizeof *r;
    send_vesk_event_sync(ev);
    // Read again from the event instead of using r, because the receiver could have put another
    // result in the slot; the check below also covers that case.
    const auto *res = static_cast<const EventDispatchResult *>(ev->result);
    if (!IsValidEventDispatchResult(res, VESK_DISPATCH_RESULT_TYPE_QUERY_VM)) {
        vesk_event_release(ev);
        return -1;
    }
    uint32_t w[9];
    memcpy(w, res->data, sizeof w);
    status.m_scanning = w[5] != 0;
    status.SetAttributeNull(&status.m_scanning, false);
    // The words come in pairs of type and state: w[0] and w[1] for the first scan, w[2] and w[3]
    // for the im scan. w[4] is a state alone.
    status.m_scanStatus = am_status_map(w[1]);
    status.SetAttributeNull(&status.m_scanStatus, false);
    status.m_scanType = am_type_map(w[0]);
    status.SetAttributeNull(&status.m_scanType, false);
    status.m_imScanStatus = am_status_map(w[3]);
    status.SetAttributeNull(&status.m_imScanStatus, false);
    // Only 5 is reported as 1; the preset 4 and all other codes give 0.
    status.m_imScanType = w[2] == 5 ? 1 : 0;
    status.SetAttributeNull(&status.m_imScanType, false);
    status.m_rcScanStatus = am_status_map(w[4]);
    status.SetAttributeNull(&status.m_rcScanStatus, false);
    status.m_sapAdapterOutOfDate = w[6] != 0;
    status.SetAttributeNull(&status.m_sapAdapterOutOfDate, false);
    status.m_driverOfflineReason = am_offline_reason_map(w[7]);
    status.SetAttributeNull(&status.m_driverOfflineReason, false);
    status.m_driverFallback = w[8] != 0;
    status.SetAttributeNull(&status.m_driverFallback, false);
    VESK_LOG(5, "%s('%s') done: %d,%d,%d,%d,%jd,%d\n", __func__, vmId, (int)w[1], (int)w[0],
             (int)w[5], (int)w[6], (intmax_t)status.m_driverOfflineReason, (int)w[8]);
    VESK_LOG(5, "%s('%s') RCScan status was %d converted %d", __func__, vmId, (int)w[4],
             (int)status.m_rcScanStatus);
    vesk_event_release(ev);
    return 0;
}

int am_get_kvva_status(CKvvaStatus &status) {
    if (!should_execute_ipc_command(__func__))
        return -1;
    VESK_LOG(5, "%s(master agent) doing", __func__);
    // No event is needed: the answer comes straight from the module manager in this process.
    status.m_kvamModulesReady = ModuleMgr::GetInstance()->ActiveModulesReady();
    status.SetAttributeNull(&status.m_kvamModulesReady, false);
    VESK_LOG(5, "%s(master agent) done", __func__);
    return 0;
}

// Sent asynchronously, so 0 means that the request was issued and says nothing about the outcome
// of the update. The payload is the id of the module concerned.
int am_update_engine() {
    if (!should_execute_ipc_command(__func__))
        return -1;
    VESK_LOG(5, "cmd_handler - %s() doing", __func__);
    vesk_event *ev = NewEvent(VESK_MODULE_CORE, VESK_MODULE_CORE, VESK_EVENT_CORE_UPDATE_ENGINE);
    if (ev == nullptr)
        return -1;
    uint32_t *payload = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    if (payload == nullptr) {
        vesk_event_release(ev);
        return -1;
    }
    *payload = VESK_MODULE_SCANENGINE;
    GivePayload(ev, payload, sizeof *payload);
    send_vesk_event_async(ev);
    vesk_event_release(ev);
    VESK_LOG(5, "cmd_handler - %s() done", __func__);
    return 0;
}

int am_update_pattern() {
    if (!should_execute_ipc_command(__func__))
        return -1;
    VESK_LOG(5, "cmd_handler - %s() doing", __func__);
    // Comes before the event so that the links match the pattern folder by the time modules react
    // to the update. Its result isn't examined; the event goes out even if a link could not be
    // made.
    build_pattern_softlinks();
    vesk_event *ev =
        NewEvent(VESK_MODULE_DISPATCHER, VESK_MODULE_CORE, VESK_EVENT_DISPATCHER_PATTERN_UPDATE);
    if (ev == nullptr)
        return -1;
    send_vesk_event_sync(ev);
    vesk_event_release(ev);
    VESK_LOG(5, "cmd_handler - %s() done", __func__);
    return 0;
}

// The three machine notices and the hang test differ only in destination and event type. Notice
// does the rest, and __func__ supplies the command name for the gate and the log.
int am_stop_vm(const char *vmId) {
    return Notice(__func__, vmId, VESK_MODULE_ODSCAN, VESK_EVENT_COMMON_STOP_VM);
}

int am_vmotion_save(const char *vmId) {
    return Notice(__func__, vmId, VESK_MODULE_DISPATCHER, VESK_EVENT_DISPATCHER_VMOTION_SAVE);
}

int am_vmotion_restore(const char *vmId) {
    return Notice(__func__, vmId, VESK_MODULE_RTSCAN, VESK_EVENT_COMMON_VMOTION_RESTORE);
}

int am_ipc_hang_test() {
    return Notice(__func__, nullptr, VESK_MODULE_IPC_HANG_TEST, VESK_EVENT_IPC_HANG_TEST);
}

int am_quarantine_file_restore(const char *vmId, const char *quarantineId) {
    if (!should_execute_ipc_command(__func__))
        return -1;
    vesk_log_set_uuid(vmId);
    VESK_LOG(5, "%s('%s') -restore file [%s]\n", __func__, vmId,
             quarantineId != nullptr ? quarantineId : "");
    // Scan control takes the id as a file name under the machine's folder.
    if (!OneComponent(vmId) || !OneComponent(quarantineId)) {
        VESK_LOG(3, "cmd_handler - %s(%s) [%s] failed: %d", __func__, vmId, "invalid id", -1);
        return -1;
    }
    vesk_event *ev = NewEvent(VESK_MODULE_SCANENGINE, VESK_MODULE_CORE, kScanctrlRestore);
    if (ev == nullptr)
        return -1;
    char *copy = strdup(quarantineId);
    if (copy == nullptr) {
        vesk_event_release(ev);
        return -1;
    }
    // The payload is the bare id, not a path; am_quarantine_file_delete, by contrast, builds the
    // full path itself.
    GivePayload(ev, copy, strlen(copy) + 1);
    send_vesk_event_sync(ev);
    // 0 when the receiver left no number; otherwise its number is returned unchanged.
    int rc = IntReply(ev);
    vesk_event_release(ev);
    if (rc != 0)
        VESK_LOG(5, "cmd_handler - %s(%s) [%s] failed: %d", __func__, vmId, quarantineId, rc);
    return rc;
}

int am_quarantine_file_delete(const char *vmId, const char *name) {
    if (!should_execute_ipc_command(__func__))
        return -1;
    // Both parts go into a path that is to be deleted, so separators and ".." must be ruled out
    // before it is built.
    if (!OneComponent(vmId) || !OneComponent(name)) {
        VESK_LOG(3, "cmd_handler - %s [%s] failed: %d", __func__, "invalid machine id or name", -1);
        return -1;
    }
    // Zeroed because all 1024 bytes are sent, including those after the text.
    char *path = static_cast<char *>(calloc(1, kQuarantinePathSize));
    if (path == nullptr) {
        VESK_LOG(3, "%s There is no enough memory to allocate file path\n", __func__);
        return -1;
    }
    VESK_LOG(5, "%s -delete file [%s]\n", __func__, name);
    vesk_event *ev = NewEvent(VESK_MODULE_SCANENGINE, VESK_MODULE_CORE, kScanctrlDelete);
    if (ev == nullptr) {
        VESK_LOG(3, "%s There is no enough memory to allocate event\n", __func__);
        free(path);
        return -1;
    }
    // Two components of 63 bytes give at most 10 + 63 + 13 + 63 = 149 characters, so the path is
    // never cut. It is relative to the current folder.
    snprintf(path, kQuarantinePathSize, "../guests/%s/quarantined/%s", vmId, name);
    GivePayload(ev, path, kQuarantinePathSize);
    send_vesk_event_sync(ev);
    int rc = IntReply(ev);
    vesk_event_release(ev);
    if (rc != 0)
        VESK_LOG(5, "cmd_handler - %s [%s] failed: %d", __func__, name, rc);
    return rc;
}

// Any int is passed on as it is; neither this function nor Switch reduces it to 0 or 1.
int am_set_sapscan_ability(int enable) {
    return Switch(__func__, "enableSapscan", VESK_MODULE_SAP, VESK_EVENT_SAP_SET_SAPSCAN_ABILITY,
                  enable);
}

int am_set_self_protection(int enable) {
    return Switch(__func__, "enableSelfprotection", VESK_MODULE_HOOK,
                  VESK_EVENT_HOOK_SET_SELF_PROTECTION, enable);
}

int am_rts_schedule_check() {
    if (!should_execute_ipc_command(__func__))
        return -1;
    VESK_LOG(6, "am_rts_schedule_check");
    vesk_event *ev = NewEvent(VESK_MODULE_DISPATCHER, VESK_MODULE_CMD_HANDLER,
                              VESK_EVENT_DISPATCHER_RTS_SCHEDULE_CHECK);
    if (ev == nullptr) {
        VESK_LOG(3, "am_rts_schedule_check vesk_event_alloc() failed");
        return -1;
    }
    // Carries no payload, and the send's result isn't examined: once the event could be allocated,
    // the function returns 0.
    send_vesk_event_sync(ev);
    vesk_event_release(ev);
    return 0;
}

// Copies the path, checks the copy and sends it. The return value is the send's result, or -1 when
// the path is refused or memory is lacking. len counts bytes without a NUL, and that many bytes
// must be readable at path.
int am_get_topn_info_internal(const char *path, uint32_t len, uint32_t dst, uint32_t type) {
    if (path == nullptr || len == 0) {
        VESK_LOG(3, "Invalid parameter: outputPath=%s, outputPathLen=%d", path ? path : "(null)",
                 (int)len);
        return -1;
    }
    char *copy = static_cast<char *>(malloc((size_t)len + 1));
    if (copy == nullptr)
        return -1;
    // The caller's text need not be terminated, so exactly len bytes are copied and the NUL is
    // added here.
    memcpy(copy, path, len);
    copy[len] = '\0';
    // The receiving module opens this path for writing.
    if (!SafeOutputPath(copy)) {
        VESK_LOG(3, "Invalid parameter: outputPath=%s, outputPathLen=%d", copy, (int)len);
        free(copy);
        return -1;
    }
    vesk_event *ev = NewEvent(dst, VESK_MODULE_CMD_HANDLER, type);
    if (ev == nullptr) {
        VESK_LOG(3, "Failed to allocate event to get topn info, event_type=0x%.08x", type);
        free(copy);
        return -1;
    }
    // Sized by strlen rather than len: if the caller's buffer held a NUL earlier, the path ends
    // there, and this is also the text that was checked.
    GivePayload(ev, copy, strlen(copy) + 1);
    int rc = send_vesk_event_sync(ev);
    vesk_event_release(ev);
    return rc;
}

int am_get_rts_topn_scanned_files(const char *path, int len) {
    // This dump goes to scan control, while the other two go to the hook module and differ only in
    // event type.
    return TopN(__func__, path, len, VESK_MODULE_SCANENGINE, kScanctrlTopnFiles);
}

int am_get_rts_topn_busy_process(const char *path, int len) {
    return TopN(__func__, path, len, VESK_MODULE_HOOK, VESK_EVENT_HOOK_GET_TOPN_BUSY_PROCESS);
}

int am_get_rts_topn_dir_path(const char *path, int len) {
    return TopN(__func__, path, len, VESK_MODULE_HOOK, VESK_EVENT_HOOK_GET_TOPN_DIR_PATH);
}

int am_stop_process() {
    // A first, cheap refusal. The deciding test is the exchange further down, because two requests
    // can both get past this point.
    if (!should_execute_ipc_command(__func__))
        return -1;
    VESK_LOG(7, "Receive shutdown notifitcation from agent");
    // Allocated before the flag is set, so that running out of memory leaves the handler still
    // accepting commands.
    vesk_event *ev =
        NewEvent(VESK_MODULE_CORE, VESK_MODULE_CMD_HANDLER, VESK_EVENT_CORE_STOP_PROCESS);
    if (ev == nullptr) {
        VESK_LOG(3, "Failed to allocate event to shutdown process");
        return -1;
    }
    {
        // Tested and set together: two stop requests send one stop event.
        std::lock_guard<std::mutex> lock(cmdHandlerStopMutex);
        // exchange returns the old value: the first request sees 0 and goes on, a second one sees
        // 1, drops its event and returns -1. From here on should_execute_ipc_command refuses
        // commands.
        if (am_cmd_handler_stop.exchange(1) != 0) {
            vesk_event_release(ev);
            VESK_LOG(4, "cmd_handler - Ingore %s() since VESK is not at ready state", __func__);
            return -1;
        }
    }
    // Sent after the lock is released and without waiting, so this command can return its result
    // while the stop is still being handled.
    int rc = send_vesk_event_async(ev);
    vesk_event_release(ev);
    VESK_LOG(2, "[CmdHandler] Stop IPC channel, VESK is going to shutdown");
    VESK_LOG(5, "cmd_handler - %s() done (rc=%d)", __func__, rc);
    return rc;
}
