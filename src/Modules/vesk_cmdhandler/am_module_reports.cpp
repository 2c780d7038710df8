// Module reports: the handlers of the event switch for scan progress, the
// application-control and integrity events, the inventory report, the
// behaviour-monitoring report and the suspicious-object event.
#include "am_module_reports.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <wx/log.h>

#include "cmd_handler.h"
#include "kvam_evt_ipc.h"
#include "module_events.h"
#include "vesk_cmdhandler.h"
#include "vesk_feedback_json.h"
#include "vesk_ids.h"
#include "vesk_log.h"
#include "vesk_scan_vm_event.h"
#include "vesk_time.h"

using KvaPluginAm::CSqlVantorEvent;

namespace {

// Takes reports that other modules send as events and passes them on through the kvam_ calls. The
// handlers first check the payload with Covers or PassThroughBytes, then either convert the record
// to text, JSON or a CSqlVantorEvent, or pass the raw bytes on. Scan progress also has a routing
// step: handle_agent_event gets the text from convert_agent_event, then picks the integrity
// completion call, a forward to another module, or the agent. No state is kept between calls. The
// payload stays with the incoming event except in a forward, which moves it into a new one.
constexpr uint32_t kScanTypeIntegrity = 3, kScanTypeUnreported = 4;
constexpr uint32_t kProfileManual = 2, kProfileScheduled = 3, kProfileIntegrityIncremental = 5;
constexpr uint32_t kProfileAc = 6, kProfileIm = 7;
// Base of the first text field, to which each state adds its offset: a paused kCodeAm scan reports
// 9004, a paused integrity scan 9204.
constexpr int kCodeAm = 9000, kCodeIm = 9200;
// Room for three 64-bit numbers of at most 20 characters each, two separators and the NUL: 63
// bytes.
constexpr size_t kInvTextLen = 100;
constexpr size_t kAggressivenessChars = 4;

// For %s arguments, where a null pointer would be undefined behaviour.
const char *OrEmpty(const char *text) {
    return text != nullptr ? text : "";
}

// The attribute lets the compiler check the arguments against the format. It sits on a separate
// declaration because GCC does not accept it there on a definition.
std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a stack buffer first and allocates only for longer text. vsnprintf returns the full
// length even when it truncates, so the second pass knows its exact size. A formatting error gives
// an empty string.
std::string Format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char small[256];
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0)
        return std::string();
    // n leaves out the NUL, so 255 characters still fit the 256-byte buffer and 256 do not.
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf used up the argument list, so it has to be started again before the
    // second pass.
    va_start(ap, fmt);
    vsnprintf(&out[0], out.size(), fmt, ap);
    va_end(ap);
    // Drops the extra byte that was there for the NUL.
    out.resize(static_cast<size_t>(n));
    return out;
}

// A record is read only when present and, when the sender gave a size,
// when that size covers it; scan control and others leave the size at 0.
bool Covers(const vesk_event *event, size_t record, const char *what) {
    if (event == nullptr || event->data == nullptr)
        return false;
    if (event->data_size != 0 && event->data_size < record) {
        VESK_LOG(3, "%s: payload of %llu bytes is shorter than its %zu-byte record, dropped", what,
                 static_cast<unsigned long long>(event->data_size), record);
        return false;
    }
    return true;
}

// The payload bytes of a pass-through event; false when they cannot travel
// in one frame.
bool PassThroughBytes(const vesk_event *event, const void **bytes, uint32_t *len) {
    *bytes = nullptr;
    *len = 0;
    // A missing payload is no failure: the handler still makes its call, with a null pointer and
    // length 0.
    if (event == nullptr || event->data == nullptr)
        return true;
    // The frame length is 32 bits wide. Without this check the cast below would turn 4294967297
    // bytes into a length of 1.
    if (event->data_size > UINT32_MAX) {
        VESK_LOG(3, "event 0x%X: payload of %llu bytes is too large for one frame, dropped",
                 event->type, static_cast<unsigned long long>(event->data_size));
        return false;
    }
    *bytes = event->data;
    *len = static_cast<uint32_t>(event->data_size);
    return true;
}

// Reads a fixed-size field that has no NUL when its text fills it; strnlen stops at the array's
// end.
template <size_t N> std::string Bounded(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// The result is always terminated: at most KVAM_VM_ID_LEN - 1 characters are copied over a zeroed
// id, so nothing of an earlier id remains. fieldLen bounds the read, since the source may lack a
// NUL.
void CopyVmId(KvAm_VmId vmId, const char *field, size_t fieldLen) {
    size_t n = strnlen(field, fieldLen < KVAM_VM_ID_LEN ? fieldLen : KVAM_VM_ID_LEN);
    if (n > KVAM_VM_ID_LEN - 1)
        n = KVAM_VM_ID_LEN - 1;
    memset(vmId, 0, KVAM_VM_ID_LEN);
    memcpy(vmId, field, n);
}

// Sets the value and clears its null mark together, so that one is not done without the other. The
// member must be a field of rec, because the mark is addressed through the member's own address.
template <class T, class V> void Store(CSqlVantorEvent &rec, T &member, V value) {
    member = static_cast<T>(value);
    rec.SetAttributeNull(&member, false);
}

// The same code has a different meaning under each base: 1 is an incremental scan for integrity
// and a manual one otherwise. Profile 5 gives 1 only with scan type 3; with another scan type it
// gives 0.
int ScanTypeCode(const vesk_scan_vm_event *p) {
    if (p->scan_type == kScanTypeIntegrity)
        return p->profile_type == kProfileIntegrityIncremental ? 1 : 0;
    if (p->profile_type == kProfileManual)
        return 1;
    if (p->profile_type == kProfileScheduled)
        return 2;
    return 0;
}

// The counters go out as c1, c3, c2, c4, not in numeric order. With t 9000, s 1, c1 10, c2 1, c3
// 2, c4 0 and c5 5, a completed scan reads "9002|1|10|2|1|0|5".
std::string StoppedText(const vesk_scan_vm_event *p, int t, int s) {
    switch (p->reason) {
    case VESK_SCAN_VM_RC_COMPLETED:
        return Format("%d|%d|%u|%u|%u|%u|%u", t + 2, s, p->c1, p->c3, p->c2, p->c4, p->c5);
    case VESK_SCAN_VM_RC_CANCELLED:
        // rc tells whether the cancelling itself worked: 0 reports offset 6 with the counters,
        // another value offset 7 with the error.
        if (p->rc == 0)
            return Format("%d|%d|%u|%u|%u|%u", t + 6, s, p->c1, p->c3, p->c2, p->c4);
        return Format("%d|%d|cancelling vm scan failed(rc=%d,task_alive=%d)", t + 7, s, p->rc,
                      p->task_alive);
    case VESK_SCAN_VM_RC_START_FAILED:
        return Format("%d|%d|%u|starting vm scan failed(rc=%d,task_alive=%d)", t + 8, s, p->c1,
                      p->rc, p->task_alive);
    // Leaves the switch for the text below, which also serves reasons without a case; the reason
    // number in it tells them apart.
    case VESK_SCAN_VM_RC_TERMINATED:
        break;
    }
    return Format("%d|%d|%u|%u|%u|%u|vm scan terminated(reason=%d,rc=%d,task_alive=%d)", t + 3, s,
                  p->c1, p->c3, p->c2, p->c4, static_cast<int>(p->reason), p->rc, p->task_alive);
}

// Scan-control action codes in the agent's codes; deny is 5 in every scan.
struct ActionRow {
    uint32_t action;
    int32_t agent;
};
constexpr ActionRow kBmActions[] = {{0, 5}, {2, 3}, {3, 4}, {4, 2}, {5, 6}, {25, 1}};
static_assert(sizeof kBmActions / sizeof kBmActions[0] == 6, "six mapped actions");

// Action 2 becomes 3 and 25 becomes 1; an action without a row, such as 1, becomes 0.
int32_t BmScanAction(uint32_t action) {
    for (const ActionRow &r : kBmActions)
        if (r.action == action)
            return r.agent;
    return 0;
}

} // namespace

int convert_agent_event(const vesk_event *event, KvAm_VmId vmId, std::string &text) {
    if (!Covers(event, sizeof(vesk_scan_vm_event), "convert_agent_event"))
        return 0;
    const auto *p = static_cast<const vesk_scan_vm_event *>(event->data);
    CopyVmId(vmId, p->vm_id, sizeof p->vm_id);
    const int t = p->scan_type == kScanTypeIntegrity ? kCodeIm : kCodeAm;
    const int s = ScanTypeCode(p);
    switch (event->type) {
    case VESK_EVENT_CMDHANDLER_SCAN_VM_STARTED:
        // The counter field is a fixed 0 here, so a manual scan starts with "9001|1|0".
        text = Format("%d|%d|%u", t + 1, s, 0u);
        break;
    case VESK_EVENT_CMDHANDLER_SCAN_VM_STOPPED:
        text = StoppedText(p, t, s);
        break;
    case VESK_EVENT_CMDHANDLER_SCAN_VM_PAUSED:
        text = Format("%d|%d|vm scan paused", t + 4, s);
        break;
    case VESK_EVENT_CMDHANDLER_SCAN_VM_RESUMED:
        text = Format("%d|%d|vm scan resumed", t + 5, s);
        break;
    case VESK_EVENT_CMDHANDLER_SCAN_VM_STALLED:
        text = Format("%d|%d|vm scan stalled", t + 9, s);
        break;
    // A null directory leaves its field empty but keeps the separators, so the field count stays
    // the same.
    case VESK_EVENT_CMDHANDLER_SCAN_DIRECTORY_DEPTH_EXCEEDED:
        text = Format("%d|%d|%s|A directory was not scanned because the directory depth exceeded "
                      "the maximum directory depth limit.",
                      t + 19, s, OrEmpty(p->directory));
        break;
    default:
        break;
    }
    VESK_LOG(6, "convert_agent_event = '%s'", text.c_str());
    return 0;
}

int forward_agent_event(uint32_t dst, uint32_t type, void *payload, uint64_t size,
                        vesk_free_func destructor) {
    vesk_event *ev = vesk_event_alloc(0);
    if (ev == nullptr) {
        // The caller has already given the payload away, so it must be freed here or it would
        // leak. A null destructor means free().
        if (payload != nullptr)
            (destructor != nullptr ? destructor : free)(payload);
        return -1;
    }
    ev->dst_id = dst;
    ev->src_id = VESK_MODULE_CMD_HANDLER;
    ev->type = type;
    ev->data = payload;
    ev->data_size = size;
    ev->data_free = destructor;
    // The result can be read only between this call and the release below, which ends this
    // function's hold on the event.
    send_vesk_event_sync(ev);
    int rc = 0;
    // memcpy needs no alignment of the result buffer. A result shorter than four bytes counts as
    // none and leaves rc at 0.
    if (ev->result != nullptr && ev->result_size >= sizeof(int32_t))
        memcpy(&rc, ev->result, sizeof rc);
    vesk_event_release(ev);
    return rc;
}

// The order of the checks decides the route. Scan type 4 is dropped first; a completed integrity
// scan then goes to the completion call even if its profile is 6 or 7; only after that do those
// profiles go to their modules. What remains goes to the agent, and only that path returns the
// callee's result.
int handle_agent_event(vesk_event *event) {
    if (!Covers(event, sizeof(vesk_scan_vm_event), "handle_agent_event"))
        return 0;
    const auto *p = static_cast<const vesk_scan_vm_event *>(event->data);
    if (p->scan_type == kScanTypeUnreported)
        return 0;
    KvAm_VmId vmId = {};
    std::string text;
    convert_agent_event(event, vmId, text);
    VESK_LOG(2, "kvam_agentEvent (%s, %s), profile_type:%d, scan_type:%d, reason:%d type:0x%X",
             vmId, text.c_str(), static_cast<int>(p->profile_type), static_cast<int>(p->scan_type),
             static_cast<int>(p->reason), event->type);
    if (p->scan_type == kScanTypeIntegrity &&
        event->type == VESK_EVENT_CMDHANDLER_SCAN_VM_STOPPED &&
        p->reason == VESK_SCAN_VM_RC_COMPLETED) {
        wxLogVerbose("calling kvam_im_scan_complete");
        // Only the machine id goes out here; the converted text has served the log line alone.
        kvam_im_scan_complete(vmId);
        return 0;
    }
    if (p->profile_type == kProfileAc || p->profile_type == kProfileIm) {
        const uint32_t dst = p->profile_type == kProfileAc ? VESK_MODULE_AC : VESK_MODULE_IM;
        // Pointer, size and destructor are saved before the event is cleared, because the forward
        // needs all three.
        void *payload = event->data;
        const uint64_t size = event->data_size;
        vesk_free_func destructor = event->data_free;
        // The new event owns the payload now: the release of this one frees
        // nothing (NULL data under the default destructor).
        event->data = nullptr;
        event->data_size = 0;
        event->data_free = nullptr;
        // The new event keeps the original type, and the receiver's result is not passed back.
        forward_agent_event(dst, event->type, payload, size, destructor);
        return 0;
    }
    wxLogVerbose("calling kvam_agentEvent");
    return kvam_agentEvent(vmId, text.c_str(), "am");
}

// The bytes are not interpreted, and the result of the call does not reach the sender.
int handle_ac_event(vesk_event *event) {
    const void *bytes;
    uint32_t len;
    if (!PassThroughBytes(event, &bytes, &len))
        return 0;
    VESK_LOG(7, "calling kvam_acEvent");
    kvam_acEvent(KVAM_PASS_THROUGH_VM_ID, bytes, len);
    return 0;
}

// agentEventType comes from the caller and is passed on unchanged beside the raw bytes.
int handle_im_event(vesk_event *event, int agentEventType) {
    const void *bytes;
    uint32_t len;
    if (!PassThroughBytes(event, &bytes, &len))
        return 0;
    VESK_LOG(7, "calling kvam_imEvent2");
    kvam_imEvent2(KVAM_PASS_THROUGH_VM_ID, agentEventType, bytes, len);
    return 0;
}

int handle_rtim_report(vesk_event *event) {
    const void *bytes;
    uint32_t len;
    if (!PassThroughBytes(event, &bytes, &len))
        return 0;
    wxLogVerbose("calling kvam_rtimEvent");
    kvam_rtimEvent(KVAM_PASS_THROUGH_VM_ID, bytes, len);
    return 0;
}

int handle_ac_inv_report(vesk_event *event) {
    if (!Covers(event, sizeof(vesk_ac_inv_report), "handle_ac_inv_report"))
        return 0;
    vesk_ac_inv_report r;
    // Works on a local copy, so the payload needs no particular alignment.
    memcpy(&r, event->data, sizeof r);
    const int code = static_cast<int>(r.code);
    wxLogVerbose("calling kvam_ac_inv_report with code(%d)", code);
    // Codes other than kAcInvReportText go out alone, with no text and length 0.
    if (r.code != kAcInvReportText) {
        kvam_ac_inv_report(nullptr, code, nullptr, 0);
        return 0;
    }
    char text[kInvTextLen];
    // The second number comes first: first 1, second 2 and third 3 give "2|1|3".
    int n = snprintf(text, sizeof text, "%ld|%ld|%ld", static_cast<long>(r.second),
                     static_cast<long>(r.first), static_cast<long>(r.third));
    if (n < 0)
        n = 0;
    // snprintf returns the length it wanted, not what it wrote, so the value is capped at 99, the
    // most the buffer holds before its NUL.
    const size_t len =
        static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    kvam_ac_inv_report(nullptr, code, text, static_cast<uint32_t>(len));
    wxLogVerbose("calling kvam_ac_inv_report with code(%d) and (%d)%ld|%ld|%ld", code,
                 static_cast<int>(len), static_cast<long>(r.second), static_cast<long>(r.first),
                 static_cast<long>(r.third));
    return 0;
}

// Optional strings are set only when their pointer is present; otherwise the record's field is not
// touched. Fixed arrays go through Bounded, as they may lack a NUL.
int convert_bm_event(const vesk_bm_report_event_t *b, KvAm_VmId vmId, CSqlVantorEvent &rec) {
    CopyVmId(vmId, b->uuid, sizeof b->uuid);
    Store(rec, rec.m_amConfigId, b->config_id);
    // Milliseconds in whole seconds. The cast comes before the multiplication so that a 32-bit
    // time_t cannot overflow.
    Store(rec, rec.m_recordTime, static_cast<int64_t>(time(nullptr)) * 1000);
    rec.SetMalwareName(b->malware_name != nullptr ? b->malware_name : "QJ_MALWARE_BEHAVIOR");
    Store(rec, rec.m_scanType, 0);
    if (b->section_id != nullptr)
        rec.SetSectionId(b->section_id);
    if (b->policy_id != nullptr)
        rec.SetPolicyId(b->policy_id);
    rec.SetPatternVersion(Bounded(b->pattern_version).c_str());
    rec.SetEngineVersion(Bounded(b->engine_version).c_str());
    // Only the configured action is translated; the result action below is stored as the module
    // sent it.
    Store(rec, rec.m_scanAction, BmScanAction(b->action));
    Store(rec, rec.m_scanResultAction, b->result_action);
    Store(rec, rec.m_errorCode, b->error_code);
    if (b->file_md5 != nullptr)
        rec.SetFileMD5(b->file_md5);
    if (b->file_sha1 != nullptr)
        rec.SetFileSHA1(b->file_sha1);
    if (b->file_sha256 != nullptr)
        rec.SetFileSHA256(b->file_sha256);
    rec.SetProcessName(Bounded(b->process_name).c_str());
    if (b->infected_file_path != nullptr)
        rec.SetInfectedFilePath(b->infected_file_path);
    if (b->command_line != nullptr)
        rec.SetCommandLine(b->command_line);
    if (b->target != nullptr)
        rec.SetTarget(b->target);
    Store(rec, rec.m_targetType, b->target_type);
    // Hashes, file name, size, types and the obj_ process fields are filled for file targets only.
    if (b->target_type == VESK_BM_TARGET_FILE) {
        if (b->target_md5 != nullptr)
            rec.SetTargetMD5(b->target_md5);
        if (b->target_sha1 != nullptr)
            rec.SetTargetSHA1(b->target_sha1);
        if (b->target_sha256 != nullptr)
            rec.SetTargetSHA256(b->target_sha256);
        if (b->target != nullptr) {
            // "/usr/bin/x" gives "x"; a target without a slash is used whole.
            const char *slash = strrchr(b->target, '/');
            rec.SetTargetFileBaseName(slash != nullptr ? slash + 1 : b->target);
            struct stat st;
            // The size is read when the report is handled, not at detection. If the file is gone
            // by then, the size is not set and the rest of the record still goes out.
            if (stat(b->target, &st) == 0)
                Store(rec, rec.m_targetFileSize, st.st_size);
            else
                VESK_LOG(3, "[CmdHdlr] stat(%s) failed: %d", b->target, errno);
        }
        Store(rec, rec.m_targetFileTrueType, b->target_true_type);
        Store(rec, rec.m_targetFileSubTrueType, b->target_sub_true_type);
        Store(rec, rec.m_modificationTime, b->modification_time);
        Store(rec, rec.m_objProcessPid, b->obj_process_pid);
        if (b->obj_command_line != nullptr)
            rec.SetObjCommandLine(b->obj_command_line);
        if (b->obj_process_user_name != nullptr)
            rec.SetObjProcessUserName(b->obj_process_user_name);
        Store(rec, rec.m_objProcessLaunchTime, static_cast<int64_t>(b->obj_process_launch_time));
    }
    if (b->cve != nullptr)
        rec.SetCVE(b->cve);
    if (b->mitre != nullptr)
        rec.SetMITRE(b->mitre);
    // The level travels as text of at most four characters, so 12345 would be sent as "1234".
    std::string level = std::to_string(b->aggressiveness_level);
    if (level.size() > kAggressivenessChars)
        level.resize(kAggressivenessChars);
    rec.SetDetectionAggressivenessLevel(level.c_str());
    rec.SetUserSid(std::to_string(b->user_id).c_str());
    rec.SetGroupID(std::to_string(b->group_id).c_str());
    if (b->user_name != nullptr)
        rec.SetUserName(b->user_name);
    if (b->group_name != nullptr)
        rec.SetGroupName(b->group_name);
    if (b->process_chain != nullptr)
        rec.SetProcessChainInfo(b->process_chain);
    // Taken from the nanosecond clock when the record is converted, so it is finer than the record
    // time above.
    Store(rec, rec.m_detectionTime, VESKTimeNsToMs(VESKTimeGetTimeStampNS()));
    return 0;
}

int handle_bm_report(vesk_event *event) {
    if (event == nullptr || event->data == nullptr) {
        VESK_LOG(3, "Receive BM report error: invalid event format");
        return -1;
    }
    if (!Covers(event, sizeof(vesk_bm_report_event_t), "handle_bm_report"))
        return -1;
    const auto *b = static_cast<const vesk_bm_report_event_t *>(event->data);
    CSqlVantorEvent rec;
    const std::string uuid = Bounded(b->uuid);
    VESK_LOG(5, "Receive BM report: (%s, '%s', '%s', %s, %d)", uuid.c_str(),
             OrEmpty(b->infected_file_path), OrEmpty(b->target), OrEmpty(b->section_id),
             static_cast<int>(b->target_type));
    KvAm_VmId vmId = {};
    convert_bm_event(b, vmId, rec);
    int rc = kvam_bmEvent(vmId, rec);
    // Only a negative result is a failure; a positive one is returned as 0.
    if (rc < 0) {
        VESK_LOG(3, "kvam_bmEvent(%s, '%s', '%s', %s, %d) failed: %d", vmId,
                 OrEmpty(b->infected_file_path), OrEmpty(b->target), OrEmpty(b->section_id),
                 static_cast<int>(b->target_type), rc);
        return rc;
    }
    return 0;
}

int handle_suspicious_event(vesk_event *event) {
    if (event == nullptr || event->data == nullptr) {
        VESK_LOG(3, "Invalid event or event data");
        return -1;
    }
    if (!Covers(event, sizeof(vesk_feedback_metadata), "handle_suspicious_event"))
        return -1;
    const std::string json = vesk_event_convert_feedback_metadata_to_json_string(
        static_cast<const vesk_feedback_metadata *>(event->data));
    // An empty string is how a failed conversion shows, so nothing is sent for it.
    if (json.empty()) {
        VESK_LOG(3, "Failed to convert feedback to JSON");
        return -1;
    }
    VESK_LOG(5, "kvam_suspiciousEvent(%s, %s)", KVAM_LOCAL_HOST_VM_ID, json.c_str());
    // The event goes out under the fixed local host id, and the result is returned as it is.
    return kvam_suspiciousEvent(KVAM_LOCAL_HOST_VM_ID, json.c_str());
}
