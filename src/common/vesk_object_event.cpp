// Behaviour events: headers, allocation, release and dumps; the
// behaviour-monitor report and engine configuration.
#include "vesk_object_event.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "vesk_log.h"

namespace {

// The object dumps called from here use their own constant in vesk_object.cpp. Keep the two equal,
// or a mask could print the headings of an event without its objects, or the reverse.
constexpr int kDumpLevel = 7;

// Passing NULL to %s is undefined in C, so optional texts go through here before they are logged.
const char *text(const char *s) {
    return s != nullptr ? s : "";
}

// Apart from the header version the event stays zeroed, and the frees below rely on that: absent
// members are NULL and are skipped. T must be a plain struct with a member named common, since no
// constructor runs.
template <typename T> T *alloc_event() {
    T *event = static_cast<T *>(calloc(1, sizeof(T)));
    if (event != nullptr)
        VESKObjectCommonInit(&event->common, VESK_OBJECT_COMMON_VERSION);
    return event;
}

// The first line of every dump but the file event's; the uuid may fill its
// 48 bytes without a NUL, so at most 47 characters of it are printed.
void dump_head(const char *tag, const vesk_object_common &c) {
    VESK_LOG(kDumpLevel, "[%s] version=%d, uuid=%.47s, opType=0x%.08x, opTime=%" PRIu64, tag,
             (int)c.version, c.uuid, c.opType, c.opTime);
}

// The pointer is untyped, so kind alone decides which release runs. A producer has to set the kind
// and the object together; a wrong kind would make a free read the memory as another layout. A new
// kind needs a case both here and in dump_object.
void free_object(int32_t kind, void *object) {
    switch (kind) {
    case VESK_OBJECT_KIND_TEXT:
    case VESK_OBJECT_KIND_TEXT_8:
    case VESK_OBJECT_KIND_TEXT_9:
        // Text kinds hold a plain heap string. A zeroed event has kind 0, which is TEXT, and a
        // NULL object, so releasing an unfilled one ends here and does nothing.
        free(object);
        return;
    case VESK_OBJECT_KIND_FILE:
        VESKObjectFileFree(static_cast<vesk_object_file_t *>(object));
        return;
    case VESK_OBJECT_KIND_PROCESS:
        VESKObjectProcessFree(static_cast<vesk_object_process_t *>(object));
        return;
    case VESK_OBJECT_KIND_NETCONN:
        VESKObjectNetConnFree(static_cast<vesk_object_netconn_t *>(object));
        return;
    case VESK_OBJECT_KIND_DNSQUERY:
        VESKObjectDNSQueryFree(static_cast<vesk_object_dnsquery_t *>(object));
        return;
    case VESK_OBJECT_KIND_MEMORY:
        VESKObjectMemoryFree(static_cast<vesk_object_memory_t *>(object));
        return;
    case VESK_OBJECT_KIND_APICALL:
        VESKObjectAPICallFree(static_cast<vesk_object_apicall_t *>(object));
        return;
    case VESK_OBJECT_KIND_TAG:
        VESKObjectTagFree(static_cast<vesk_object_tag *>(object));
        return;
    }
    // Reached for a value outside 0 to 9. The layout is unknown then, so the object is not
    // touched.
    VESK_LOG(kDumpLevel, "Unknown object type %d", (int)kind);
}

// Mirrors free_object case by case, with the same demand that kind matches the object. The results
// of the object dumps are ignored.
void dump_object(int32_t kind, void *object) {
    switch (kind) {
    case VESK_OBJECT_KIND_TEXT:
    case VESK_OBJECT_KIND_TEXT_8:
    case VESK_OBJECT_KIND_TEXT_9:
        // The text is passed as an argument, not as the format, so a percent sign in it is printed
        // as it stands.
        VESK_LOG(kDumpLevel, "%s", text(static_cast<const char *>(object)));
        return;
    case VESK_OBJECT_KIND_FILE:
        VESKObjectFileDump(static_cast<vesk_object_file_t *>(object));
        return;
    case VESK_OBJECT_KIND_PROCESS:
        VESKObjectProcessDump(static_cast<vesk_object_process_t *>(object));
        return;
    case VESK_OBJECT_KIND_NETCONN:
        VESKObjectNetConnDump(static_cast<vesk_object_netconn_t *>(object));
        return;
    case VESK_OBJECT_KIND_DNSQUERY:
        VESKObjectDNSQueryDump(static_cast<vesk_object_dnsquery_t *>(object));
        return;
    case VESK_OBJECT_KIND_MEMORY:
        VESKObjectMemoryDump(static_cast<vesk_object_memory_t *>(object));
        return;
    case VESK_OBJECT_KIND_APICALL:
        VESKObjectAPICallDump(static_cast<vesk_object_apicall_t *>(object));
        return;
    case VESK_OBJECT_KIND_TAG:
        VESKObjectTagDump(static_cast<vesk_object_tag *>(object));
        return;
    }
    VESK_LOG(kDumpLevel, "Unknown object type %d", (int)kind);
}

} // namespace

extern "C" {

// Sets the version and nothing else. The header must already be zeroed, as alloc_event does,
// because VESKObjectCommonUninit acts on its data and ioplugin pointers.
bool VESKObjectCommonInit(vesk_object_common *common, uint32_t version) {
    if (common == nullptr)
        return false;
    common->version = version;
    return true;
}

// Releases what the header owns but not the header, which is embedded in its event. Both pointers
// are cleared afterwards, so a second call finds nothing to release.
void VESKObjectCommonUninit(vesk_object_common *common) {
    if (common == nullptr)
        return;
    if (common->data != nullptr) {
        // A producer whose data did not come from malloc, or which has parts of its own, must set
        // data_free; without it plain free() is used.
        if (common->data_free != nullptr)
            common->data_free(common->data);
        else
            free(common->data);
        common->data = nullptr;
    }
    if (common->ioplugin != nullptr) {
        // Free receives the plug-in itself and so is responsible for the whole structure, not only
        // for its contents.
        if (common->ioplugin->Free != nullptr)
            common->ioplugin->Free(common->ioplugin);
        else
            free(common->ioplugin);
        common->ioplugin = nullptr;
    }
}

// Unlike the other events, this one is not usable from the zeroed block alone: it is returned with
// a scan request attached or not at all.
vesk_file_common_t *VESKFileCommonAlloc(void) {
    vesk_file_common_t *event = alloc_event<vesk_file_common_t>();
    if (event == nullptr)
        return nullptr;
    event->scan_request = vesk_event_new_scan_request();
    if (event->scan_request == nullptr) {
        // Plain free() is enough here, since the new event owns nothing else yet.
        free(event);
        return nullptr;
    }
    return event;
}

// The order matters: the header goes first and takes the plug-in with it, then the request's
// pointer to that plug-in is cleared, and only then is the request released. Without the clearing,
// the request would carry a dangling pointer into its own free.
void VESKFileCommonFree(vesk_file_common_t *event) {
    if (event == nullptr)
        return;
    VESKObjectCommonUninit(&event->common);
    VESKObjectProcessFree(event->subject);
    if (event->scan_request != nullptr) {
        // The request only borrows the header's plug-in, gone with it now.
        event->scan_request->ioplugin = nullptr;
        vesk_event_free_scan_request(event->scan_request);
    }
    free(event);
}

void VESKFileCommonDump(const vesk_file_common_t *event) {
    if (event == nullptr || !VESK_LOG_ON(kDumpLevel))
        return;
    const vesk_object_common &c = event->common;
    VESK_LOG(kDumpLevel, "Dump VESK file common event start");
    // Written out instead of calling dump_head because this event also prints the header's flags.
    // The precision in %.47s keeps the read inside the uuid field.
    VESK_LOG(kDumpLevel,
             "[FileCommonEvt] version=%d, uuid=%.47s, opType=0x%.08x, opTime=%" PRIu64
             ", flags=0x%.08x",
             (int)c.version, c.uuid, c.opType, c.opTime, c.flags);
    // The allocator always attaches a request, but the test also covers an event from which it has
    // been taken away.
    const vesk_scan_request *r = event->scan_request;
    if (r != nullptr)
        VESK_LOG(kDumpLevel, "[FileCommonEvt] dump scan_request: size=%ju, option=0x%.08x, path=%s",
                 (uintmax_t)r->size, r->option, text(r->path));
    VESK_LOG(kDumpLevel, "Dump VESK file common event end");
}

vesk_process_exec_pre_t *VESKProcessExecPreAlloc(void) {
    return alloc_event<vesk_process_exec_pre_t>();
}

// The event owns its subject, object, target file and tag chain. None of them may be shared with
// another event or with each other, or the second free would hit released memory.
void VESKProcessExecPreFree(vesk_process_exec_pre_t *event) {
    if (event == nullptr)
        return;
    VESKObjectCommonUninit(&event->common);
    VESKObjectProcessFree(event->subject);
    VESKObjectFileFree(event->object);
    VESKObjectFileFree(event->targetFile);
    VESKObjectTagFree(event->tag);
    free(event);
}

// The const covers only the event struct itself. The members it points to are not const, which is
// why they can go to the object dumps, whose parameters are plain pointers.
void VESKProcessExecPreDump(const vesk_process_exec_pre_t *event) {
    if (event == nullptr || !VESK_LOG_ON(kDumpLevel))
        return;
    VESK_LOG(kDumpLevel, "Dump VESK process pre exec event start");
    dump_head("ProcessPreExecEvt", event->common);
    VESK_LOG(kDumpLevel, "[ProcessPreExecEvt] dump process pre exec event subject:");
    // A missing member prints nothing, as the object dumps return at once on NULL; the heading
    // line before it still appears.
    VESKObjectProcessDump(event->subject);
    VESK_LOG(kDumpLevel, "[ProcessPreExecEvt] dump process pre exec event object:");
    VESKObjectFileDump(event->object);
    VESK_LOG(kDumpLevel, "[ProcessPreExecEvt] dump process pre exec event targetFile:");
    VESKObjectFileDump(event->targetFile);
    VESK_LOG(kDumpLevel, "[ProcessPreExecEvt] dump process pre exec event tag:");
    VESKObjectTagDump(event->tag);
    VESK_LOG(kDumpLevel, "Dump VESK process pre exec event end");
}

vesk_process_exec_post_t *VESKProcessExecPostAlloc(void) {
    return alloc_event<vesk_process_exec_post_t>();
}

void VESKProcessExecPostFree(vesk_process_exec_post_t *event) {
    if (event == nullptr)
        return;
    VESKObjectCommonUninit(&event->common);
    VESKObjectProcessFree(event->subject);
    // object is a process here but a file in the exec-pre event. The two frees look alike, so
    // check the member's type when copying code between them.
    VESKObjectProcessFree(event->object);
    VESKObjectFileFree(event->targetFile);
    VESKObjectTagFree(event->tag);
    free(event);
}

void VESKProcessExecPostDump(const vesk_process_exec_post_t *event) {
    // Tested once for the whole dump, so that with level 7 off the nested dump calls are not made
    // at all.
    if (event == nullptr || !VESK_LOG_ON(kDumpLevel))
        return;
    VESK_LOG(kDumpLevel, "Dump VESK process post exec event start");
    dump_head("ProcessPostExecEvt", event->common);
    VESK_LOG(kDumpLevel, "[ProcessPostExecEvt] dump process post exec event subject:");
    VESKObjectProcessDump(event->subject);
    VESK_LOG(kDumpLevel, "[ProcessPostExecEvt] dump process post exec event object:");
    VESKObjectProcessDump(event->object);
    VESK_LOG(kDumpLevel, "[ProcessPostExecEvt] dump process post exec event targetFile:");
    VESKObjectFileDump(event->targetFile);
    VESK_LOG(kDumpLevel, "[ProcessPostExecEvt] dump process post exec event tag:");
    VESKObjectTagDump(event->tag);
    VESK_LOG(kDumpLevel, "Dump VESK process post exec event end");
}

// Clone, mmap and terminate share one shape of dump: subject, object, tag.
#define VESK_DUMP_SUBJECT_OBJECT_TAG(event, tagname, words, object_dump)                           \
    do {                                                                                           \
        VESK_LOG(kDumpLevel, "Dump VESK " words " event start");                                   \
        dump_head(tagname, (event)->common);                                                       \
        VESK_LOG(kDumpLevel, "[" tagname "] dump " words " event subject:");                       \
        VESKObjectProcessDump((event)->subject);                                                   \
        VESK_LOG(kDumpLevel, "[" tagname "] dump " words " event object:");                        \
        object_dump((event)->object);                                                              \
        VESK_LOG(kDumpLevel, "[" tagname "] dump " words " event tag:");                           \
        VESKObjectTagDump((event)->tag);                                                           \
        VESK_LOG(kDumpLevel, "Dump VESK " words " event end");                                     \
    } while (0)

vesk_process_clone_t *VESKProcessCloneAlloc(void) {
    return alloc_event<vesk_process_clone_t>();
}

void VESKProcessCloneFree(vesk_process_clone_t *event) {
    if (event == nullptr)
        return;
    VESKObjectCommonUninit(&event->common);
    VESKObjectProcessFree(event->subject);
    VESKObjectProcessFree(event->object);
    VESKObjectTagFree(event->tag);
    free(event);
}

void VESKProcessCloneDump(const vesk_process_clone_t *event) {
    if (event == nullptr || !VESK_LOG_ON(kDumpLevel))
        return;
    // The tag and the words must be string literals, because the macro joins them with
    // neighbouring literals into format strings. The last argument names the dump that fits the
    // type of the event's object.
    VESK_DUMP_SUBJECT_OBJECT_TAG(event, "ProcessCloneEvt", "process clone", VESKObjectProcessDump);
}

vesk_process_mmap_t *VESKProcessMmapAlloc(void) {
    return alloc_event<vesk_process_mmap_t>();
}

void VESKProcessMmapFree(vesk_process_mmap_t *event) {
    if (event == nullptr)
        return;
    VESKObjectCommonUninit(&event->common);
    VESKObjectProcessFree(event->subject);
    VESKObjectFileFree(event->object);
    VESKObjectTagFree(event->tag);
    free(event);
}

void VESKProcessMmapDump(const vesk_process_mmap_t *event) {
    if (event == nullptr || !VESK_LOG_ON(kDumpLevel))
        return;
    // The object of an mmap event is a file, hence the file dump where clone and terminate pass
    // the process dump.
    VESK_DUMP_SUBJECT_OBJECT_TAG(event, "ProcessMmapEvt", "process mmap", VESKObjectFileDump);
}

vesk_process_terminate_t *VESKProcessTerminateAlloc(void) {
    return alloc_event<vesk_process_terminate_t>();
}

void VESKProcessTerminateFree(vesk_process_terminate_t *event) {
    if (event == nullptr)
        return;
    VESKObjectCommonUninit(&event->common);
    VESKObjectProcessFree(event->subject);
    VESKObjectProcessFree(event->object);
    VESKObjectTagFree(event->tag);
    free(event);
}

void VESKProcessTerminateDump(const vesk_process_terminate_t *event) {
    if (event == nullptr || !VESK_LOG_ON(kDumpLevel))
        return;
    VESK_DUMP_SUBJECT_OBJECT_TAG(event, "ProcessTerminateEvt", "process terminate",
                                 VESKObjectProcessDump);
}

vesk_process_common_t *VESKProcessCommonAlloc(void) {
    return alloc_event<vesk_process_common_t>();
}

// Only the header's contents and the tag chain are released before the event itself.
void VESKProcessCommonFree(vesk_process_common_t *event) {
    if (event == nullptr)
        return;
    VESKObjectCommonUninit(&event->common);
    VESKObjectTagFree(event->tag);
    free(event);
}

vesk_process_suspicious_t *VESKProcessSuspiciousAlloc(void) {
    return alloc_event<vesk_process_suspicious_t>();
}

void VESKProcessSuspiciousFree(vesk_process_suspicious_t *event) {
    if (event == nullptr)
        return;
    VESKObjectCommonUninit(&event->common);
    VESKObjectProcessFree(event->owner);
    // Source and target are released independently, each by its own kind, so they may differ in
    // type but must not be the same pointer.
    free_object(event->srcType, event->sourceObject);
    free_object(event->targetType, event->targetObject);
    VESKObjectTagFree(event->tag);
    free(event);
}

void VESKProcessSuspiciousDump(const vesk_process_suspicious_t *event) {
    if (event == nullptr || !VESK_LOG_ON(kDumpLevel))
        return;
    const vesk_object_common &c = event->common;
    VESK_LOG(kDumpLevel, "Dump VESK process suspicious event start");
    // The kinds are printed as numbers before the objects, so the log shows how each object below
    // was interpreted, even when the kind is unknown.
    VESK_LOG(kDumpLevel,
             "[ProcessSuspiciousEvt] version=%d, uuid=%.47s, opType=0x%.08x, opTime=%" PRIu64
             ", evtType=%d, accessType=%d, srcType=%d, targetType=%d",
             (int)c.version, c.uuid, c.opType, c.opTime, event->evtType, event->accessType,
             event->srcType, event->targetType);
    VESK_LOG(kDumpLevel, "[ProcessSuspiciousEvt] dump process suspicious event owner:");
    VESKObjectProcessDump(event->owner);
    VESK_LOG(kDumpLevel, "[ProcessSuspiciousEvt] dump process suspicious event sourceObject:");
    dump_object(event->srcType, event->sourceObject);
    VESK_LOG(kDumpLevel, "[ProcessSuspiciousEvt] dump process suspicious event targetObject:");
    dump_object(event->targetType, event->targetObject);
    VESK_LOG(kDumpLevel, "[ProcessSuspiciousEvt] dump process suspicious event tag:");
    VESKObjectTagDump(event->tag);
    VESK_LOG(kDumpLevel, "Dump VESK process suspicious event end");
}

vesk_network_event_t *VESKNetworkEventAlloc(void) {
    return alloc_event<vesk_network_event_t>();
}

void VESKNetworkEventFree(vesk_network_event_t *event) {
    if (event == nullptr)
        return;
    VESKObjectCommonUninit(&event->common);
    VESKObjectProcessFree(event->subject);
    // A connection owns two address texts, so it goes through its own free rather than a bare
    // free().
    VESKObjectNetConnFree(event->object);
    VESKObjectTagFree(event->tag);
    free(event);
}

void VESKNetworkEventDump(const vesk_network_event_t *event) {
    if (event == nullptr || !VESK_LOG_ON(kDumpLevel))
        return;
    // The words argument is also part of the start and end lines, so this one logs "Dump VESK
    // network event start".
    VESK_DUMP_SUBJECT_OBJECT_TAG(event, "NetworkEvt", "network", VESKObjectNetConnDump);
}

vesk_dnsquery_event_t *VESKDNSQueryEventAlloc(void) {
    return alloc_event<vesk_dnsquery_event_t>();
}

void VESKDNSQueryEventFree(vesk_dnsquery_event_t *event) {
    if (event == nullptr)
        return;
    VESKObjectCommonUninit(&event->common);
    VESKObjectProcessFree(event->subject);
    VESKObjectDNSQueryFree(event->object);
    VESKObjectTagFree(event->tag);
    free(event);
}

void VESKDNSQueryEventDump(const vesk_dnsquery_event_t *event) {
    if (event == nullptr || !VESK_LOG_ON(kDumpLevel))
        return;
    // The DNS query dump keeps the network event's tag.
    VESK_DUMP_SUBJECT_OBJECT_TAG(event, "NetworkEvt", "DNS query", VESKObjectDNSQueryDump);
}

// The report has no common header and no version to set, so it does not go through alloc_event.
// The zeroed block lets vesk_event_bm_report_free run on a report that was only partly filled.
vesk_bm_report_event_t *vesk_event_bm_report_new(void) {
    return static_cast<vesk_bm_report_event_t *>(calloc(1, sizeof(vesk_bm_report_event_t)));
}

void vesk_event_bm_report_free(vesk_bm_report_event_t *report) {
    if (report == nullptr)
        return;
    // The array holds copies of the pointers, so one loop can release them all. Each member may be
    // listed once only; a repeated one would be freed twice.
    char *const texts[] = {
        report->policy_id,
        report->section_id,
        report->infected_file_path,
        report->command_line,
        report->target,
        report->user_name,
        report->group_name,
        report->file_md5,
        report->file_sha1,
        report->file_sha256,
        report->cve,
        report->mitre,
        report->malware_name,
        report->extra_text[0],
        report->extra_text[1],
        report->extra_text[2],
        report->obj_command_line,
        report->obj_process_user_name,
        report->target_md5,
        report->target_sha1,
        report->target_sha256,
        report->process_chain,
    };
    // The build stops when the list and the declared number of owned texts differ, so a text added
    // to the report has to be added in both places. Only the number is compared: a member listed
    // twice in place of another would pass.
    static_assert(sizeof(texts) / sizeof(texts[0]) == VESK_BM_REPORT_TEXTS, "owned texts");
    for (char *t : texts)
        free(t);
    free(report);
}

} // extern "C"

// Resets a configuration for first use or reuse: all switches and words become 0 and the items are
// dropped. It calls a method on items, so config must already be a constructed C++ object, not raw
// or merely zeroed memory.
bool vesk_bm_config_init(vesk_bmengine_config *config) {
    if (config == nullptr)
        return false;
    config->switch1 = config->switch2 = config->switch3 = 0;
    config->word1 = config->word2 = 0;
    config->items.clear();
    return true;
}

// Overwrites every field that vesk_bm_config_init resets, so the destination needs no init call
// before it. A field added to the structure has to be added to both functions. On a NULL argument
// nothing is written.
bool vesk_bm_config_copy(const vesk_bmengine_config *from, vesk_bmengine_config *to) {
    if (from == nullptr || to == nullptr)
        return false;
    to->switch1 = from->switch1;
    to->switch2 = from->switch2;
    to->switch3 = from->switch3;
    to->word1 = from->word1;
    to->word2 = from->word2;
    // Emptying the destination first would empty the source too.
    if (from != to)
        to->items = from->items;
    // Copying a configuration onto itself also counts as success: the plain fields are assigned
    // their own values and the items are left alone.
    return true;
}
