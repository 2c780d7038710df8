// Agent alert texts and the notification store. Threads and locks: NOTES.md.
#include "am_agent_alerts.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <mutex>

#include <wx/log.h>
#include <wx/string.h>

#include "am_detection_report.h"
#include "cmd_handler.h"
#include "kvam_evt_ipc.h"
#include "vesk_log.h"
#include "vesk_ondemand.h"

namespace {

// Machine id to its notification texts, oldest first.
std::map<std::string, NotificationList> vmNotifications;
// Guards the map and the lists inside it; a reference to a list may be used only while the lock is
// held. The mutex isn't recursive, so a function holding it must not call another one that locks
// it.
std::mutex vmNotificationsMutex;

// Keeps NULL away from "%s" and from the std::string constructor, neither of which accepts it.
const char *OrEmpty(const char *s) {
    return s != nullptr ? s : "";
}

// The formatted text in the current encoding, as UTF-8 bytes.
std::string ToUtf8(const std::string &text) {
    wxString s(decode_locale_text(text.data(), text.size()));
    const wxScopedCharBuffer utf8 = s.utf8_str();
    // Copies the bytes by length while the wxString and its buffer are still alive.
    return std::string(utf8.data(), utf8.length());
}

// The format attribute lets the compiler check the arguments against the format string at each
// call.
std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char small[256];
    va_list again;
    // The first vsnprintf uses up ap, so a second pass needs its own copy, made beforehand.
    va_copy(again, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    std::string out;
    // A formatting error yields an empty string; the copied argument list still has to be ended on
    // this path.
    if (n < 0) {
        va_end(again);
        return out;
    }
    // n excludes the terminator: 255 characters still fit in the 256-byte buffer, while 256 take
    // the second pass.
    if ((size_t)n < sizeof small) {
        out.assign(small, (size_t)n);
    } else {
        // One extra byte makes room for the terminator that vsnprintf writes; the resize
        // afterwards drops it again.
        out.resize((size_t)n + 1);
        vsnprintf(&out[0], out.size(), fmt, again);
        out.resize((size_t)n);
    }
    va_end(again);
    return out;
}

// Sends an alert that carries no machine id, and returns the result of the call unchanged.
int SendGlobal(const std::string &text) {
    const std::string utf8 = ToUtf8(text);
    VESK_LOG(5, "kvam_agentSysEvent(%s)", utf8.c_str());
    wxLogVerbose("calling kvam_agentSysEvent");
    return kvam_agentSysEvent(utf8.c_str());
}

int SendQtn(const vesk_qtn_full_t *notice, const std::string &text) {
    const std::string utf8 = ToUtf8(text);
    wxLogVerbose("calling kvam_amEvent");
    KvAm_VmId vmId;
    // Zeroing first and copying one byte less than the array keeps the id terminated. The copy has
    // a fixed length and doesn't stop at a terminator; without a notice the id stays zeroed.
    memset(vmId, 0, sizeof vmId);
    if (notice != nullptr)
        memcpy(vmId, notice->vm_uuid, sizeof vmId - 1);
    return kvam_agentEvent(vmId, utf8.c_str(), "am");
}

// The event's payload when present and, with a recorded size, at least
// `need` bytes; NULL (logged) otherwise.
const void *Payload(const vesk_event *event, size_t need, const char *what) {
    // The pointer returned belongs to the event, so handlers use it only while the event is alive.
    if (event == nullptr || event->data == nullptr) {
        VESK_LOG(3, "%s() event without payload dropped", what);
        return nullptr;
    }
    if (event->data_size != 0 && event->data_size < need) {
        VESK_LOG(3,
                 "%s() payload of %" PRIu64 " bytes is shorter than its %zu-byte record, dropped",
                 what, (uint64_t)event->data_size, need);
        return nullptr;
    }
    return event->data;
}

} // namespace

// Fields are separated by "|" and the numbers go out unconverted: used 2048, limit 1 and file size
// 300 give "9010|2048|1|300|vm quarantine limit".
int issue_agent_event_vm_qtn_full(const vesk_qtn_full_t *notice, uint64_t usedKb, uint64_t limitMb,
                                  uint64_t fileSize) {
    return SendQtn(notice, Format("9010|%" PRIu64 "|%" PRIu64 "|%" PRIu64 "|vm quarantine limit",
                                  usedKb, limitMb, fileSize));
}

// Although the limit here is the appliance's, the alert still goes out under the notice's machine
// id.
int issue_agent_event_sys_qtn_full(const vesk_qtn_full_t *notice, uint64_t usedKb, uint64_t limitMb,
                                   uint64_t fileSize) {
    return SendQtn(notice,
                   Format("9011|%" PRIu64 "|%" PRIu64 "|%" PRIu64 "|appliance quarantine limit",
                          usedKb, limitMb, fileSize));
}

// A NULL text leaves the field empty, so code 9302 gives "9302|".
int issue_agent_event_hc_cat_common(int code, const char *text) {
    return SendGlobal(Format("%d|%s", code, OrEmpty(text)));
}

int issue_agent_event_tessel_server_connected(const char *server) {
    return SendGlobal(Format("9013|%s|LumaScan Server Connected", OrEmpty(server)));
}

int issue_agent_event_tessel_server_disconnected(const char *server, const char *reason) {
    return SendGlobal(Format("9012|%s|Error message is %s .", OrEmpty(server), OrEmpty(reason)));
}

int issue_agent_event(const char *vmId, const char *message) {
    if (vmId == nullptr || message == nullptr) {
        VESK_LOG(3, "%s() without %s", "issue_agent_event",
                 vmId == nullptr ? "machine id" : "message");
        return -1;
    }
    KvAm_VmId id;
    memset(id, 0, sizeof id);
    // strnlen bounds the read, so a shorter id is padded with zeros and a longer one is cut to
    // leave the terminator.
    memcpy(id, vmId, strnlen(vmId, sizeof id - 1));
    const std::string utf8 = ToUtf8(message);
    return kvam_agentEvent(id, utf8.c_str(), "am");
}

int handle_qtn_full_event(vesk_event *event) {
    const auto *q = static_cast<const vesk_qtn_full_t *>(
        Payload(event, sizeof(vesk_qtn_full_t), "handle_qtn_full_event"));
    if (q == nullptr)
        return -1;
    // A nonzero flag selects the machine's limit (9010), zero the appliance's (9011).
    if (q->flag != 0)
        return issue_agent_event_vm_qtn_full(q, q->used_kb, q->limit_mb, q->file_size);
    return issue_agent_event_sys_qtn_full(q, q->used_kb, q->limit_mb, q->file_size);
}

int handle_hc_cat_common_event(vesk_event *event) {
    const auto *hc = static_cast<const vesk_event_hc_cat_common *>(
        Payload(event, sizeof(vesk_event_hc_cat_common), "handle_hc_cat_common_event"));
    if (hc == nullptr)
        return -1;
    // State 1 maps to 9303; any other state maps to 9302.
    return issue_agent_event_hc_cat_common(hc->state == 1 ? 9303 : 9302, hc->text);
}

// The delivery holds its own reference and drops it when it ends; the
// handler takes none, so it releases none.
int handle_tessel_connection_event(vesk_event *event) {
    const auto *tc = static_cast<const vesk_event_tessel_connection *>(
        Payload(event, sizeof(vesk_event_tessel_connection), "handle_tessel_connection_event"));
    if (tc == nullptr)
        return -1;
    // Any state other than 1 is reported as a disconnect, with the reason included.
    if (tc->state == 1)
        return issue_agent_event_tessel_server_connected(tc->server);
    return issue_agent_event_tessel_server_disconnected(tc->server, tc->reason);
}

int handle_kvam_get_notification_event(vesk_event *event) {
    const auto *gn = static_cast<const vesk_event_get_notifications *>(
        Payload(event, sizeof(vesk_event_get_notifications), "handle_kvam_get_notification_event"));
    if (gn == nullptr)
        return -1;
    // The payload holds an untyped pointer, so the sender must have stored a NotificationList
    // there. Its notes are moved into that list, and a NULL pointer is refused by the callee.
    return kvam_get_notifications(gn->machine_id,
                                  static_cast<NotificationList *>(gn->notifications));
}

int am_notify(const char *vmId, const char *text, int32_t len) {
    if (!should_execute_ipc_command("am_notify"))
        return -1;
    // A NULL text is accepted only with length 0, which stands for an empty note.
    if (len < 0 || (text == nullptr && len > 0)) {
        VESK_LOG(3, "%s() body of %d bytes refused", "am_notify", (int)len);
        return -1;
    }
    // Both strings are built before the lock is taken, which keeps the copying out of the locked
    // section.
    const std::string vm = OrEmpty(vmId);
    std::string note = len > 0 ? std::string(text, (size_t)len) : std::string();
    size_t before = 0, after = 0;
    bool duplicate = false;
    {
        std::lock_guard<std::mutex> lock(vmNotificationsMutex);
        // Creates an empty list the first time a machine id is seen; a NULL id shares the entry of
        // the empty string.
        NotificationList &list = vmNotifications[vm];
        before = list.size();
        // A repeated text is not stored again and keeps its old position, so it ages by its first
        // arrival. The call still returns 0.
        for (const std::string &s : list)
            if (s == note) {
                duplicate = true;
                break;
            }
        if (!duplicate)
            list.push_back(std::move(note));
        after = list.size();
        // A call adds at most one note, so dropping the oldest one is enough to get back to the
        // limit.
        if (list.size() > kMaxVmNotifications)
            list.pop_front();
    }
    VESK_LOG(6, "vm[%s] notifications before:%d after:%d duplicate:%d", vm.c_str(), (int)before,
             (int)after, duplicate ? 1 : 0);
    return 0;
}

int kvam_get_notifications(const char *vmId, NotificationList *out) {
    if (!should_execute_ipc_command("kvam_get_notifications"))
        return -1;
    if (out == nullptr) {
        VESK_LOG(3, "%s() without a list to fill", "kvam_get_notifications");
        return -1;
    }
    std::lock_guard<std::mutex> lock(vmNotificationsMutex);
    NotificationList &list = vmNotifications[OrEmpty(vmId)];
    // Splicing moves the nodes without copying and empties the stored list, so a note is handed
    // out once. They land in order before anything already in out, and the same text can be stored
    // again afterwards.
    out->splice(out->begin(), list);
    return 0;
}

void am_erase_vm_notifications(const char *vmId) {
    std::lock_guard<std::mutex> lock(vmNotificationsMutex);
    // Erasing an unknown id does nothing; a later am_notify for the same id starts a new list.
    vmNotifications.erase(OrEmpty(vmId));
}
