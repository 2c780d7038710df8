// Request 5. The request record is the command's until it is placed in the
// scan event and the event's afterwards; the conversion result in the
// event's result slot is the event's. Each is freed exactly once.
#include "am_ods_sync.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <cjson/cJSON.h>
#include <glib.h>

#include "cmd_handler.h"
#include "module_mgr.h"
#include "vesk_event.h"
#include "vesk_ids.h"
#include "vesk_log.h"

namespace {

// Runs a file scan asked for in JSON and answers in JSON. am_scan_sync_manual has the request
// parsed into a record, sends it to the scan module in a synchronous event and converts the result
// before releasing that event. Two tables translate action codes, one for each direction. Failures
// are reported as an error code inside the answer, while the command itself returns 0 on each
// path.
constexpr const char *kNoMachine = "0000-0000-0000";

struct ActionPair {
    int32_t from, to;
};
// clang-format off
constexpr ActionPair kRequestActions[] = {{1, 25}, {2, 4}, {3, 2}, {4, 3}, {5, 0}};
// Not the exact inverse of the request table: agent actions 1 to 4 come back as themselves, but 5
// is sent as 0 and 0 is reported as 1.
constexpr ActionPair kReportActions[] = {{0, 1}, {2, 3}, {3, 4}, {4, 2}, {5, 6}, {25, 1}};
// clang-format on
static_assert(sizeof kRequestActions / sizeof kRequestActions[0] == 5, "agent actions 1 to 5");
static_assert(sizeof kReportActions / sizeof kReportActions[0] == 6, "six reported actions");

// Stands for an agent action without a row; the request is still sent with it.
constexpr int16_t kNoAction = 255;

// Deletes the tree on every way out, also after a failed parse, since cJSON_Delete accepts null.
// It must not be copied, or both copies would delete the same root. Strings needed later have to
// be duplicated before it goes.
struct JsonTree {
    cJSON *root;
    ~JsonTree() { cJSON_Delete(root); }
};

bool AddString(cJSON *obj, const char *key, const std::string &value) {
    return cJSON_AddStringToObject(obj, key, value.c_str()) != nullptr;
}

// Building a std::string from a null pointer is undefined, so null becomes empty text.
std::string Text(const char *s) {
    return s != nullptr ? std::string(s) : std::string();
}

// Adds one entry with the file's details in a nested "event" object. If that object cannot be
// allocated, the entry is still listed without it.
void AddInfected(cJSON *list, const vesk_ods_sync_infected_file *f) {
    cJSON *item = cJSON_CreateObject();
    if (item == nullptr)
        return;
    AddString(item, "eventType", "am");
    if (cJSON *ev = cJSON_CreateObject()) {
        const bool hasQid = f->quarantineID != nullptr && f->quarantineID[0] != '\0';
        AddString(ev, "path", Text(f->path));
        AddString(ev, "virusName", Text(f->virusName));
        cJSON_AddNumberToObject(ev, "virusMajorType", f->virusMajorType);
        cJSON_AddNumberToObject(ev, "action", ods_report_action(f->action));
        // The id "abc" is reported as "abc.qtn"; a missing id stays empty instead of becoming a
        // bare suffix.
        AddString(ev, "quarantineID", hasQid ? std::string(f->quarantineID) + ".qtn" : "");
        // Error code 2 is reported as 0; other codes pass unchanged.
        cJSON_AddNumberToObject(ev, "errorCode", f->errorCode == 2 ? 0 : f->errorCode);
        cJSON_AddItemToObject(item, "event", ev);
    }
    // The list owns the item from here on, so it is not deleted in this function.
    cJSON_AddItemToArray(list, item);
}

// Gives the typed free function the void pointer signature that the event's data_free slot takes.
void FreeRequest(void *request) {
    vesk_event_free_ods_sync_request(static_cast<vesk_ods_sync_request *>(request));
}

bool ValidUtf8(const std::string &s) {
    return g_utf8_validate(s.data(), (gssize)s.size(), nullptr);
}

} // namespace

// The comparison is made in double, so 2.5 matches no row and gives 255 instead of being cut to 2.
int16_t ods_request_action(double agentAction) {
    for (const ActionPair &p : kRequestActions)
        if (agentAction == p.from)
            return (int16_t)p.to;
    return kNoAction;
}

int32_t ods_report_action(int32_t scanAction) {
    for (const ActionPair &p : kReportActions)
        if (scanAction == p.from)
            return p.to;
    return 0;
}

// Expects a newly made record, because its pointers are overwritten without being freed. On -1 the
// record may be partly filled; it stays with the caller, who frees it.
int convert_ods_sync_request(vesk_ods_sync_request *request, const char *json) {
    if (request == nullptr || json == nullptr)
        return -1;
    JsonTree tree{cJSON_Parse(json)};
    if (tree.root == nullptr || !cJSON_IsObject(tree.root))
        return -1;
    // A missing key comes back as null, which the type checks below refuse. Only scanLargeFile may
    // be absent, and then counts as 0.
    const cJSON *batch = cJSON_GetObjectItemCaseSensitive(tree.root, "batchID");
    const cJSON *trace = cJSON_GetObjectItemCaseSensitive(tree.root, "traceID");
    const cJSON *action = cJSON_GetObjectItemCaseSensitive(tree.root, "action");
    const cJSON *large = cJSON_GetObjectItemCaseSensitive(tree.root, "scanLargeFile");
    const cJSON *files = cJSON_GetObjectItemCaseSensitive(tree.root, "fileLists");
    // A key of another type would leave its text NULL.
    if (!cJSON_IsString(batch) || !cJSON_IsString(trace) || !cJSON_IsNumber(action) ||
        !cJSON_IsArray(files) || (large != nullptr && !cJSON_IsNumber(large)))
        return -1;

    request->batchID = strdup(batch->valuestring);
    if (request->batchID == nullptr)
        return -1;
    // An id that fills the field gets no NUL, and a shorter one gets none written either: the rest
    // of the field must already be zero.
    memcpy(request->traceID, trace->valuestring,
           strnlen(trace->valuestring, sizeof request->traceID));
    request->action = ods_request_action(action->valuedouble);
    request->scanLargeFile = large != nullptr ? (int16_t)(uint16_t)large->valueint : 0;

    const int count = cJSON_GetArraySize(files);
    request->nr_files = (uint32_t)count;
    if (count == 0)
        return 0;
    // calloc leaves the slots null, so a list abandoned halfway has no stray pointers when the
    // record is freed.
    request->fileLists = static_cast<char **>(calloc((size_t)count, sizeof(char *)));
    if (request->fileLists == nullptr) {
        // Keeps the count in step with the missing array.
        request->nr_files = 0;
        return -1;
    }
    int i = 0;
    // Follows the links instead of asking by index, which would walk the list from its start each
    // time. One entry that is not a string or is too long refuses the whole request.
    for (const cJSON *item = files->child; item != nullptr && i < count; item = item->next, ++i) {
        if (!cJSON_IsString(item) || strlen(item->valuestring) >= VESK_ODS_PATH_MAX)
            return -1;
        request->fileLists[i] = strdup(item->valuestring);
        if (request->fileLists[i] == nullptr)
            return -1;
    }
    return i == count ? 0 : -1;
}

// A null request leaves out both ids, and a null response gives zero counts and an empty list, so
// failure answers keep the same shape. An empty string means that the tree could not be built or
// printed.
std::string convert_ods_sync_report(int errorCode, const vesk_ods_sync_request *request,
                                    const vesk_ods_sync_response *response) {
    JsonTree tree{cJSON_CreateObject()};
    if (tree.root == nullptr)
        return std::string();
    cJSON *obj = tree.root;
    cJSON_AddNumberToObject(obj, "errorCode", errorCode);
    if (request != nullptr) {
        AddString(obj, "batchID", Text(request->batchID));
        // The field holds 48 bytes without a NUL when the id filled it.
        AddString(
            obj, "traceID",
            std::string(request->traceID, strnlen(request->traceID, sizeof request->traceID)));
    }
    cJSON_AddNumberToObject(obj, "numOfFileScanned", response ? response->numOfFileScanned : 0);
    cJSON_AddNumberToObject(obj, "numOfFileInfected", response ? response->numOfFileInfected : 0);
    cJSON *list = cJSON_AddArrayToObject(obj, "infectedFiles");
    if (list != nullptr && response != nullptr)
        for (const vesk_ods_sync_infected_file *f = response->infectedFiles; f != nullptr;
             f = f->next)
            AddInfected(list, f);
    std::string text;
    if (char *printed = cJSON_PrintUnformatted(obj)) {
        text = printed;
        // The printed text is cJSON's allocation and must go back through its own free function.
        cJSON_free(printed);
    }
    return text;
}

int am_scan_sync_manual(const char *vmId, const std::string &request, std::string &report) {
    const char *name = __func__;
    const char *step = "start_am_scan_sync";
    VESK_LOG(7, "%s('%s') with request data: %s", name, vmId, request.c_str());
    // During shutdown the request is not even parsed, so this answer carries no ids.
    if (!should_execute_ipc_command(name)) {
        report = convert_ods_sync_report(kOdsStopping, nullptr, nullptr);
        VESK_LOG(4, "%s('%s') return with response %d bytes cause kv_am is going to shutdown\n",
                 name, vmId, (int)report.size());
        return 0;
    }
    // The machine id marks just the next log line; the scan itself is logged under kNoMachine.
    vesk_log_set_uuid(vmId);
    VESK_LOG(5, "%s('%s') with request %d bytes", name, vmId, (int)request.size());
    const std::string utf8 = request;
    vesk_log_set_uuid(kNoMachine);
    VESK_LOG(6, "cmd_handler - %s doing", step);

    int code = 0;
    // Non-null only while the record belongs to this function. The chain below stops at the first
    // failing step and leaves the record here for the failure branch.
    vesk_ods_sync_request *owned = vesk_event_new_ods_sync_request();
    if (owned == nullptr) {
        VESK_LOG(2, "ods_sync_request is NULL");
        code = kOdsFailed;
    } else if (convert_ods_sync_request(owned, utf8.c_str()) != 0) {
        VESK_LOG(2, "convert_ods_sync_request() failed");
        code = kOdsBadRequest;
    } else if (!ModuleMgr::GetInstance()->IsModuleStarted(VESK_MODULE_AMSCAN)) {
        code = kOdsNotStarted;
    } else if (vesk_event *ev = vesk_event_alloc(0)) {
        ev->dst_id = VESK_MODULE_AMSCAN;
        ev->src_id = VESK_MODULE_CMD_HANDLER;
        ev->type = kAmscanMsSync;
        ev->data = owned;
        ev->data_size = sizeof *owned;
        ev->data_free = FreeRequest;
        owned = nullptr; // the event's from here on
        send_vesk_event_sync(ev);
        // The result lies inside the event, so it must be turned into text before the release.
        const auto *result = static_cast<const vesk_convert_ods_sync_result *>(ev->result);
        if (result != nullptr && ev->result_size >= sizeof *result) {
            std::string text =
                convert_ods_sync_report(result->word, result->request, result->response);
            // Text that is not valid UTF-8 is replaced by an empty report as a whole, not
            // repaired.
            report = ValidUtf8(text) ? text : std::string();
            vesk_event_release(ev);
            VESK_LOG(5, "cmd_handler - %s(%s)  done", step, kNoMachine);
        } else {
            VESK_LOG(2, "convert_ods_sync_result is NULL");
            vesk_event_release(ev);
            code = kOdsFailed;
        }
    } else {
        VESK_LOG(2, "vesk_event_alloc() failed");
        code = kOdsFailed;
    }

    if (code != 0) {
        VESK_LOG(5, "cmd_handler - %s(%s)  failed: %d", step, kNoMachine, code);
        // Echoes the ids when the record is still held here. After a failure past the send, owned
        // is null and the answer has only the code and empty results.
        std::string text = convert_ods_sync_report(code, owned, nullptr);
        report = ValidUtf8(text) ? text : std::string();
        vesk_event_free_ods_sync_request(owned);
    }
    VESK_LOG(7, "Response data: %s\n", report.c_str());
    VESK_LOG(5, "%s('%s') end with response %d bytes\n", name, vmId, (int)report.size());
    return 0;
}
