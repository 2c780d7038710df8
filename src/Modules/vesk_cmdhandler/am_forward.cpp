// The relayed commands. The bodies and most replies are opaque here: they are
// copied, lent, taken over or copied back, and only the SAP status and the
// sensor and recommendation texts are read.
#include "am_forward.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <cjson/cJSON.h>
#include <glib.h>

#include "cmd_handler.h"
#include "vesk_event.h"
#include "vesk_ids.h"
#include "vesk_log.h"

namespace {

// Handed to the logger by the inventory and metrics commands in place of a machine id; those
// commands ignore their vmId.
constexpr const char *kNoMachine = "0000-0000-0000";

// Allocations left before AllocAllowed starts to refuse; a negative value means no limit and is
// the normal state. Atomic, so that each concurrent caller uses up its own unit.
std::atomic<int> g_allocsLeft{-1};

// Uses up one unit of the budget if one is set. With the counter at 2, two calls return true and
// leave 0; later calls return false without going below 0, so a spent budget never turns into the
// unlimited negative state.
bool AllocAllowed() {
    int left = g_allocsLeft.load();
    while (left >= 0) {
        if (left == 0)
            return false;
        // A failed exchange reloads left, so the loop tests the fresh value for 0 or for a limit
        // lifted meanwhile. A spurious failure of the weak form costs one more turn.
        if (g_allocsLeft.compare_exchange_weak(left, left - 1))
            return true;
    }
    return true;
}

// The memory comes from calloc, so it is released with free, directly or as an event's data_free.
// Callers rely on the zeroing for the NUL after a copied text and for payload fields they do not
// set.
void *Zalloc(size_t size) {
    return AllocAllowed() ? calloc(1, size) : nullptr;
}

// Draws on the same budget as Zalloc: a command that needs an event and a payload uses two units,
// so a test can make either one fail.
vesk_event *NewEvent(uint32_t dst, uint32_t src, uint32_t type) {
    if (!AllocAllowed())
        return nullptr;
    vesk_event *ev = vesk_event_alloc(0);
    if (ev == nullptr)
        return nullptr;
    ev->dst_id = dst;
    ev->src_id = src;
    ev->type = type;
    return ev;
}

// A zeroed copy of a present, non-empty body; nullptr otherwise.
bool CopyBody(const char *body, int32_t len, char **copy) {
    *copy = nullptr;
    // An absent or empty body is a success with a null copy. The return value alone tells it from
    // a failed allocation, which also leaves the copy null.
    if (body == nullptr || len <= 0)
        return true;
    *copy = static_cast<char *>(Zalloc((size_t)len));
    if (*copy == nullptr)
        return false;
    memcpy(*copy, body, (size_t)len);
    return true;
}

// Copy forward answering the first int of the reply; the copy is the
// event's (freed with it, also when the event cannot be allocated).
int CopyForward(const char *name, uint32_t dst, uint32_t type, const char *body, int32_t len,
                int allocFailure) {
    // A refused command returns -1 before anything is allocated or sent. The name is the calling
    // function's __func__, so renaming such a function also changes the name that is checked here.
    if (!should_execute_ipc_command(name))
        return -1;
    char *copy = nullptr;
    if (!CopyBody(body, len, &copy))
        return allocFailure;
    return send_module_request_sync(dst, type, copy, len);
}

// The body lent to the event (no destructor) and taken back before release.
void Lend(vesk_event *ev, const char *body, int32_t len, bool withSize) {
    // The cast only fits the field type; the buffer stays the caller's and must outlive the send,
    // which is why lent bodies go with the synchronous send.
    ev->data = const_cast<char *>(body);
    // Without withSize the size stays 0 even for a present body. A negative len also gives 0
    // instead of wrapping to a huge unsigned value.
    ev->data_size = withSize && len > 0 ? (uint64_t)len : 0;
    ev->data_free = nullptr;
}
// Runs after the send has returned and before the release, so that the event no longer points at
// memory it does not own.
void TakeBack(vesk_event *ev) {
    ev->data = nullptr;
    ev->data_size = 0;
}

// Replies carry a 64-bit size while the commands report an int32_t: 3000000000 becomes 2147483647
// instead of a negative number.
int32_t ClampSize(uint64_t size) {
    return size > (uint64_t)INT32_MAX ? INT32_MAX : (int32_t)size;
}

// Moves the reply out of the event when it holds at least `need` bytes.
bool TakeReply(vesk_event *ev, uint64_t need, char **out, int32_t *size) {
    // A missing or short reply stays with the event, and the outputs keep the values the caller
    // gave them.
    if (ev->result == nullptr || ev->result_size == 0 || ev->result_size < need)
        return false;
    *out = static_cast<char *>(ev->result);
    if (size != nullptr)
        *size = ClampSize(ev->result_size);
    // Clearing the pointer and its destructor makes the later release leave the buffer alone;
    // whoever receives *out owns it from here.
    ev->result = nullptr;
    ev->result_size = 0;
    ev->result_free = nullptr;
    return true;
}

// Lend forward with a taken-over record whose u32 length lies at lenAt: the
// record is taken only when the reply covers that field.
int LendTakeRecord(const char *name, uint32_t dst, uint32_t type, const char *body, int32_t len,
                   uint32_t lenAt, char **record, int32_t *size) {
    if (!should_execute_ipc_command(name))
        return -1;
    vesk_event *ev = NewEvent(dst, VESK_MODULE_CMD_HANDLER, type);
    if (ev == nullptr)
        return -1;
    Lend(ev, body, len, true);
    send_vesk_event_sync(ev);
    TakeBack(ev);
    // With lenAt 52 the reply must hold at least 56 bytes, so that the length field at offsets 52
    // to 55 can be read. Whether a record was taken does not change the return value: 0 says that
    // the event was sent, and a missing record shows as an unchanged *record.
    TakeReply(ev, (uint64_t)lenAt + sizeof(uint32_t), record, size);
    vesk_event_release(ev);
    return 0;
}

// Sends a bare event and returns the event for the caller to read its reply.
vesk_event *SendBare(uint32_t dst, uint32_t src, uint32_t type, void *payload, uint64_t size) {
    vesk_event *ev = NewEvent(dst, src, type);
    if (ev == nullptr) {
        // The payload belongs to this function from the call on, so it is freed here too and
        // callers must not free it after a null return.
        free(payload);
        return nullptr;
    }
    ev->data = payload;
    ev->data_size = size;
    // Fixed to free, so a payload passed in must be null or come from malloc or calloc.
    ev->data_free = free;
    send_vesk_event_sync(ev);
    return ev;
}

// The sensor queries: the body copied with a NUL after it, since the event
// carries no size and the module must find the end.
int SensorQuery(const char *name, uint32_t type, std::string &out, const char *body, int32_t len) {
    if (!should_execute_ipc_command(name))
        return -1;
    VESK_LOG(6, "%s", name);
    vesk_event *ev = NewEvent(VESK_MODULE_NQCE, VESK_MODULE_CMD_HANDLER, type);
    if (ev == nullptr) {
        VESK_LOG(3, "Allocate event failed");
        return -1;
    }
    if (body != nullptr && len > 0) {
        // A body of 5 bytes gets 6: five are copied and the last one stays zero from the
        // allocation, which is the NUL the module looks for.
        char *copy = static_cast<char *>(Zalloc((size_t)len + 1));
        if (copy == nullptr) {
            VESK_LOG(3, "Allocate req_data failed");
            vesk_event_release(ev);
            return -1;
        }
        memcpy(copy, body, (size_t)len);
        ev->data = copy;
        ev->data_free = free;
    }
    send_vesk_event_sync(ev);
    // Without a reply out keeps its old content and the query still returns 0.
    if (ev->result != nullptr)
        out = reply_text_to_string(ev->result, ev->result_size);
    vesk_event_release(ev);
    return 0;
}

// For the six bytes "ab\0cd\0" the first run is "ab" and n drops to 3, then "cd" is checked and n
// reaches 0. A multi-byte sequence interrupted by a NUL is refused, because its run ends
// incomplete. An empty input is valid.
bool ValidUtf8(const char *p, size_t n) {
    // g_utf8_validate refuses NUL bytes inside a given length; U+0000 is
    // valid UTF-8, so each NUL-free run is checked on its own.
    while (n > 0) {
        const char *nul = static_cast<const char *>(memchr(p, '\0', n));
        size_t run = nul != nullptr ? (size_t)(nul - p) : n;
        if (run > 0 && !g_utf8_validate(p, (gssize)run, nullptr))
            return false;
        if (nul == nullptr)
            break;
        p += run + 1;
        n -= run + 1;
    }
    return true;
}

} // namespace

// Every negative n is stored as -1, the unlimited state; 0 makes the very next allocation fail.
void am_forward_fail_alloc_after(int n) {
    g_allocsLeft.store(n < 0 ? -1 : n);
}

// The result is a copy in every case, so the event that holds the text can be released straight
// after the call.
std::string reply_text_to_string(const void *text, uint64_t size) {
    if (text == nullptr)
        return std::string();
    const char *p = static_cast<const char *>(text);
    // Tested before the validation, which would otherwise take this marker for a real length and
    // read far past the text. Text on this path is not checked for UTF-8.
    if (size == (uint64_t)std::string::npos)
        return std::string(p);
    if (!ValidUtf8(p, (size_t)size))
        return std::string();
    // Embedded NULs are kept: "a\0b" with size 3 gives a string of length 3. A size that counts
    // the terminator puts that NUL into the string as well.
    return std::string(p, (size_t)size);
}

// ---- integrity monitoring ----

int rtim_set_config(const char *vmId, const char *body, int32_t len) {
    (void)vmId;
    if (!should_execute_ipc_command(__func__))
        return -1;
    VESK_LOG(6, "rtim_set_config len = %d", (int)len);
    // Stricter than CopyForward: an empty body is refused and no event is sent, so a null copy
    // below can only mean a failed allocation.
    if (body == nullptr || len <= 0)
        return -1;
    char *copy = nullptr;
    if (!CopyBody(body, len, &copy))
        return -12;
    return send_module_request_sync(VESK_MODULE_IM, VESK_EVENT_IM_SET_RTIM_CONFIG, copy, len);
}

// All arguments are ignored and the request goes out without a body; im_scan_for_changes works the
// same way.
int im_build_baseline(const char *, const char *, int32_t) {
    if (!should_execute_ipc_command(__func__))
        return -1;
    return send_module_request_sync(VESK_MODULE_IM, VESK_EVENT_IM_BUILD_BASELINE, nullptr, 0);
}

int im_scan_for_changes(const char *, const char *, int32_t) {
    if (!should_execute_ipc_command(__func__))
        return -1;
    return send_module_request_sync(VESK_MODULE_IM, VESK_EVENT_IM_SCAN_FOR_CHANGES, nullptr, 0);
}

int im_set_ruleset(const char *, const char *body, int32_t len) {
    return CopyForward(__func__, VESK_MODULE_IM, VESK_EVENT_IM_SET_RULESET, body, len, -1);
}

int im_get_status(const char *, const char *body, int32_t len, char **record, int32_t *size) {
    return LendTakeRecord(__func__, VESK_MODULE_IM, VESK_EVENT_IM_GET_STATUS, body, len,
                          kImStatusLenAt, record, size);
}

int im_migrate_baseline(const char *, const char *body, int32_t len) {
    return CopyForward(__func__, VESK_MODULE_IM, VESK_EVENT_IM_MIGRATE_BASELINE, body, len, -1);
}

int im_get_baseline(const char *, const char *body, int32_t len, char **text) {
    if (!should_execute_ipc_command(__func__))
        return -1;
    vesk_event *ev = NewEvent(VESK_MODULE_IM, VESK_MODULE_CMD_HANDLER, VESK_EVENT_IM_GET_BASELINE);
    if (ev == nullptr)
        return -1;
    Lend(ev, body, len, true);
    send_vesk_event_sync(ev);
    TakeBack(ev);
    // The reply is sent up to its NUL: a text without one inside the reply
    // size is taken as a bounded, terminated copy instead.
    if (ev->result != nullptr && ev->result_size > 0) {
        const char *t = static_cast<const char *>(ev->result);
        // The search is bounded by the reply size, so it cannot run past the buffer. The four
        // bytes "abc\0" are handed over as they are; the three bytes "abc" are copied into four
        // zeroed ones.
        if (memchr(t, '\0', (size_t)ev->result_size) != nullptr) {
            TakeReply(ev, 1, text, nullptr);
        } else if (char *copy = static_cast<char *>(Zalloc((size_t)ev->result_size + 1))) {
            memcpy(copy, t, (size_t)ev->result_size);
            *text = copy;
        }
    }
    // Correct for both ways above: after a take the event holds no result any more, and after a
    // copy it still holds the module's buffer, which is separate from *text.
    vesk_event_release(ev);
    return 0;
}

// ---- application control ----

int ac_build_inventory(const char *vmId, const char *body, int32_t len) {
    (void)vmId;
    vesk_log_set_uuid(kNoMachine);
    if (!should_execute_ipc_command(__func__))
        return -1;
    // The request is a fixed record: a shorter body is not one.
    if (body == nullptr || len < (int32_t)kInventoryRequestSize) {
        VESK_LOG(3, "cmd_handler - %s() invalid inventory request of %d bytes", __func__, (int)len);
        return -1;
    }
    char *copy = static_cast<char *>(Zalloc(kInventoryRequestSize));
    if (copy == nullptr)
        return -1;
    // Copies the record size and not len: of a body of 1600 bytes the first 1540 are used, and the
    // size sent always matches the buffer.
    memcpy(copy, body, kInventoryRequestSize);
    return send_module_request_sync(VESK_MODULE_AC, VESK_EVENT_AC_BUILD_INVENTORY, copy,
                                    (int64_t)kInventoryRequestSize);
}

int ac_set_rulesets(const char *, const char *body, int32_t len) {
    return CopyForward(__func__, VESK_MODULE_AC, VESK_EVENT_AC_SET_RULESETS, body, len, -1);
}

int ac_set_config(const char *, const char *body, int32_t len) {
    return CopyForward(__func__, VESK_MODULE_AC, VESK_EVENT_AC_SET_CONFIG, body, len, -1);
}

int ac_get_status(const char *, const char *body, int32_t len, char **record, int32_t *size) {
    return LendTakeRecord(__func__, VESK_MODULE_AC, VESK_EVENT_AC_GET_STATUS, body, len,
                          kAcStatusLenAt, record, size);
}

// Answers with a copy in every case, unlike im_get_baseline, so the module's buffer stays with the
// event. A send without a reply returns 0 and leaves *text unchanged.
int ac_get_inventory(const char *, const char *body, int32_t len, char **text) {
    vesk_log_set_uuid(kNoMachine);
    if (!should_execute_ipc_command(__func__))
        return -1;
    char *copy = nullptr;
    if (!CopyBody(body, len, &copy))
        return -1;
    vesk_event *ev = SendBare(VESK_MODULE_AC, VESK_MODULE_CMD_HANDLER, VESK_EVENT_AC_GET_INVENTORY,
                              copy, (uint64_t)(int64_t)len);
    if (ev == nullptr)
        return -1;
    int rc = 0;
    if (ev->result != nullptr && ev->result_size > 0) {
        // Bounded by the reply size, always terminated.
        const char *t = static_cast<const char *>(ev->result);
        // Stops at the first NUL or at the reply size. "ab\0cd" with size 5 gives n = 2, so three
        // bytes are allocated and what follows the NUL is not passed on.
        size_t n = strnlen(t, (size_t)ev->result_size);
        char *out = static_cast<char *>(Zalloc(n + 1));
        if (out != nullptr) {
            memcpy(out, t, n);
            *text = out;
        } else {
            rc = -1;
        }
    }
    vesk_event_release(ev);
    return rc;
}

int ac_get_metrics(const char *, char **buffer, int32_t *len) {
    vesk_log_set_uuid(kNoMachine);
    if (!should_execute_ipc_command(__func__))
        return -1;
    vesk_event *ev =
        SendBare(VESK_MODULE_AC, VESK_MODULE_CMD_HANDLER, VESK_EVENT_AC_GET_METRICS, nullptr, 0);
    if (ev == nullptr)
        return -1;
    int rc = 0;
    if (ev->result != nullptr && ev->result_size > 0) {
        // The clamped size drives the allocation, the copy and *len, so the three always agree. No
        // terminator is added: the caller has to go by *len.
        int32_t n = ClampSize(ev->result_size);
        char *out = static_cast<char *>(Zalloc((size_t)n));
        if (out != nullptr) {
            memcpy(out, ev->result, (size_t)n);
            *buffer = out;
            *len = n;
        } else {
            rc = -1;
        }
    }
    vesk_event_release(ev);
    return rc;
}

// With the length field at offset 8, a record is taken only from a reply of 12 bytes or more.
int ac_check_running_process_status(const char *, const char *body, int32_t len, char **record,
                                    int32_t *size) {
    return LendTakeRecord(__func__, VESK_MODULE_AC, VESK_EVENT_AC_CHECK_RUNNING_PROCESS_STATUS,
                          body, len, kAcRunningProcessLenAt, record, size);
}

// ---- activity sensor ----

int am_get_sensor_indicator(std::string &out, const char *body, int32_t len) {
    return SensorQuery(__func__, VESK_EVENT_NQCE_GET_SENSOR_INDICATOR, out, body, len);
}

int am_get_sensor_activity(std::string &out, const char *body, int32_t len) {
    return SensorQuery(__func__, VESK_EVENT_NQCE_GET_SENSOR_ACTIVITY, out, body, len);
}

int sensor_set_xdr_config(const char *, const char *body, int32_t len) {
    if (!should_execute_ipc_command(__func__))
        return -1;
    char *copy = nullptr;
    if (!CopyBody(body, len, &copy))
        return -1;
    vesk_event *ev = SendBare(VESK_MODULE_NQCE, VESK_MODULE_CMD_HANDLER,
                              VESK_EVENT_NQCE_SET_XDR_CONFIG, copy, (uint64_t)(int64_t)len);
    if (ev == nullptr)
        return -1;
    // The reply is not looked at: 0 means that the event was sent, not that the module accepted
    // the configuration.
    vesk_event_release(ev);
    return 0;
}

int sensor_handle_command(std::string &out, const char *body, int32_t len) {
    if (!should_execute_ipc_command(__func__))
        return -1;
    VESK_LOG(6, "%s", __func__);
    // The server ends every body with a NUL, which is how the module finds
    // the end of a lent body without a size.
    if (body == nullptr || len <= 0) {
        VESK_LOG(3, "Empty request");
        return -1;
    }
    vesk_event *ev =
        NewEvent(VESK_MODULE_NQCE, VESK_MODULE_CMD_HANDLER, VESK_EVENT_NQCE_HANDLE_COMMAND);
    if (ev == nullptr) {
        VESK_LOG(3, "Allocate event failed");
        return -1;
    }
    Lend(ev, body, len, false);
    send_vesk_event_sync(ev);
    TakeBack(ev);
    if (ev->result != nullptr)
        out = reply_text_to_string(ev->result, ev->result_size);
    vesk_event_release(ev);
    return 0;
}

// ---- SAP adapter status ----

namespace {

bool AddU64(cJSON *obj, const char *key, uint64_t v) {
    // As text: a double would round counters above 2^53.
    char num[24];
    // The largest 64-bit value has 20 digits, so 24 bytes hold it with its NUL.
    snprintf(num, sizeof num, "%" PRIu64, v);
    // A raw item is printed as it stands, so the counter appears as an unquoted JSON number with
    // all its digits.
    return cJSON_AddRawToObject(obj, key, num) != nullptr;
}

// An empty string is the failure value: if the object, one of its fields or the printing fails,
// nothing partial is returned. The chain of additions stops at the first failure.
std::string SapStatusText(const sap_status_reply &r) {
    std::string text;
    cJSON *obj = cJSON_CreateObject();
    if (obj == nullptr)
        return text;
    bool ok = AddU64(obj, "session", r.session) &&
              AddU64(obj, "sessionRejected", r.sessionRejected) &&
              AddU64(obj, "sessionTotal", r.sessionTotal) &&
              AddU64(obj, "sessionLastTime", r.sessionLastTime) &&
              AddU64(obj, "scanTotal", r.scanTotal) && AddU64(obj, "scanLastTime", r.scanLastTime);
    if (ok) {
        if (char *printed = cJSON_PrintUnformatted(obj)) {
            text = printed;
            // The printed text comes from cJSON's allocator, so it goes back through cJSON_free.
            cJSON_free(printed);
        }
    }
    cJSON_Delete(obj);
    return text;
}

} // namespace

int sap_get_status(std::string &out) {
    // Cleared first, so that the early returns leave it empty and the test at the end depends on
    // this call alone.
    out.clear();
    if (!should_execute_ipc_command(__func__))
        return -1;
    vesk_event *ev =
        SendBare(VESK_MODULE_SAP, VESK_MODULE_CMD_HANDLER, VESK_EVENT_SAP_GET_STATUS, nullptr, 0);
    if (ev == nullptr)
        return -1;
    if (ev->result != nullptr && ev->result_size >= sizeof(sap_status_reply)) {
        sap_status_reply r;
        // Copied into a local record, so the reply buffer needs no particular alignment. Bytes
        // after the six counters are ignored.
        memcpy(&r, ev->result, sizeof r);
        out = SapStatusText(r);
    }
    vesk_event_release(ev);
    // One test covers a missing reply, a short one and a failed JSON build.
    return out.empty() ? -1 : 0;
}

// ---- recommendation scan ----

int am_recommendation_scan(const char *vmId, int32_t timeout, const std::string &request,
                           std::string &out) {
    if (!should_execute_ipc_command(__func__))
        return -1;
    vesk_log_set_uuid(vmId);
    VESK_LOG(7, "Recommendation scan has been requested uuid = %s\n", vmId);
    VESK_LOG(7, "EPSEC scan request timeout is : %d seconds\n", (int)timeout);
    VESK_LOG(7, "Request is : %d bytes\n", (int)request.size());
    // Lives until the end of the command: the module reads it in the send.
    const std::string utf8 = request;
    const char *step = "do_recommendation_scan";
    VESK_LOG(5, "%s('%s') -recommendation scan \n", step, vmId);
    int rc = 0;
    // Sent with the core module as its source, where the other events built here name the command
    // handler.
    vesk_event *ev =
        NewEvent(VESK_MODULE_RECOMMENDATION, VESK_MODULE_CORE, VESK_EVENT_RECOMMENDATION_SCAN);
    // Tried only once there is an event, so a failed event cannot leave a payload behind. An event
    // without a payload is dropped by the release further down.
    auto *req = static_cast<recommendation_scan_request *>(
        ev != nullptr ? Zalloc(sizeof(recommendation_scan_request)) : nullptr);
    if (ev == nullptr || req == nullptr) {
        // Nothing was asked of the module: not a success.
        VESK_LOG(3, "cmd_handler - %s(%s) allocation failed", step, vmId);
        rc = -1;
    } else {
        memcpy(req->vm_id, vmId, strnlen(vmId, sizeof req->vm_id));
        req->timeout = timeout;
        // Borrowed: freeing the payload frees the struct and not this text. The string is
        // destroyed after the event is released, so the pointer is good for the whole send but
        // must not be kept beyond it.
        req->request = utf8.c_str();
        ev->data = req;
        ev->data_size = sizeof *req;
        ev->data_free = free;
        send_vesk_event_sync(ev);
        if (ev->result != nullptr && ev->result_size != 0)
            out = reply_text_to_string(ev->result, ev->result_size);
        VESK_LOG(5, "cmd_handler - %s(%s)  done", step, vmId);
    }
    vesk_event_release(ev);
    VESK_LOG(7, "Responding with %d bytes\n", (int)out.size());
    return rc;
}
