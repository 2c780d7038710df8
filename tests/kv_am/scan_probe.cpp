// A stand-in scan engine at 0x47d000 for the host's scan command: each scan
// request becomes one line of "scan-probe.trace" in the working folder with
// the request's fields and what its I/O plug-in reads of the file. A file
// whose content begins with "BAD" is a detection: a placed type-1 result gets
// a deny verdict, a result request a scan result with one detection.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "EventDispatch.h"
#include "vesk_defs.h"
#include "vesk_event.h"
#include "vesk_module.h"
#include "vesk_scan_request.h"
#include "vesk_scan_result.h"

namespace {

// Turns each scan request it accepts into one appended trace line and an answer. sp_receive_event
// reads the first bytes of the file through the request's plug-in, logs them with the request's
// fields, then fills the placed type-1 result, the event's result slot, or neither, depending on
// what the event brought. The entry points are handed over as the table that get_vesk_operations
// returns. No state is kept between events: g_ctx just gives sp_init an address that is not null.
int g_ctx;

void Append(const std::string &line) {
    int fd = open("scan-probe.trace", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, line.data(), line.size()) != (ssize_t)line.size())
        perror("scan-probe.trace");
    close(fd);
}

// The file as its plug-in shows it: the size it reports and the first bytes.
std::string ReadThrough(vesk_ioplugin *io, uint32_t *size) {
    *size = 0;
    // The pointers are tested before cf_GetSize is called, and that call fills *size as part of
    // the condition, so it has to stay last.
    if (io == nullptr || io->cf_GetSize == nullptr || io->cf_Read == nullptr ||
        io->cf_Seek == nullptr || io->cf_GetSize(io->context, size) != 0)
        return "<no plug-in>";
    char buf[32];
    uint32_t done = 0, pos = 0;
    // Seeking to 0 makes the read start at the beginning wherever the plug-in's position stood
    // before.
    if (io->cf_Seek(io->context, 0, &pos, SEEK_SET) != 0 ||
        io->cf_Read(io->context, buf, sizeof buf, &done) != 0)
        return "<read failed>";
    std::string text(buf, done);
    // Keeps each request on one printable line: "BAD\0stuff" becomes "BAD.stuff". Bytes from 0x80
    // up are replaced as well, since they are below 0x20 where char is signed and above 0x7e where
    // it is not.
    for (char &c : text)
        if (c < 0x20 || c > 0x7e)
            c = '.';
    return text;
}

void FreeResult(void *result) {
    vesk_event_free_scan_result(static_cast<vesk_scan_result *>(result));
}

vesk_scan_result *Result(bool bad) {
    vesk_scan_result *r = vesk_event_new_scan_result();
    if (r == nullptr)
        return nullptr;
    r->result_code = bad ? VESK_RESULT_DETECTION : VESK_RESULT_CLEAN;
    if (bad) {
        auto *v = static_cast<vesk_scan_virus_info *>(calloc(1, sizeof(vesk_scan_virus_info)));
        snprintf(v->name, sizeof v->name, "%s", "PROBE.BAD");
        v->inner_name = strdup("inner.txt");
        // A list of one node, so head and tail are the same and nr_virus_info is 1.
        r->virus_info_head = r->virus_info_tail = v;
        r->nr_virus_info = 1;
        r->nr_virus = 1;
        r->act_1st = 2;
        r->act_2nd = 25;
    }
    return r;
}

void *sp_init(const char *) {
    return &g_ctx;
}
void sp_destroy(void *) {}
int sp_start(void *) {
    return 0;
}
int sp_stop(void *) {
    return 0;
}
uint32_t sp_interested_event(void *) {
    return 0x47d000;
}

// Other event types return 0 and leave no trace line; data that is null or not exactly the size of
// a vesk_scan_request returns 12.
int sp_receive_event(void *, struct _vesk_event *ev, void **, uint64_t *) {
    if (ev->type != 0x47d00cu && ev->type != VESK_EVENT_COMMON_SCAN_SYNC_RESULT &&
        ev->type != VESK_EVENT_COMMON_SCAN_SYNC_NO_REPLY)
        return 0;
    auto *req = static_cast<vesk_scan_request *>(ev->data);
    if (req == nullptr || ev->data_size != sizeof *req) {
        Append("request missing\n");
        return 12;
    }
    uint32_t size = 0;
    std::string content = ReadThrough(req->ioplugin, &size);
    EventDispatchResult *placed = EventDispatchResultOf(ev, VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION);
    char line[1024];
    // The uuid is bounded by its array, so it needs no NUL when it fills the field. size is the
    // figure in the request and plugin_size the one the plug-in reported, so a test can compare
    // the two.
    snprintf(line, sizeof line,
             "type=0x%08x src=0x%08x sync=%u uuid=%.*s profile=%u event=%u option=0x%x "
             "scan_id=%u path=%s size=%llu plugin_size=%u read=%s placed=%s\n",
             ev->type, ev->src_id, ev->sync, (int)sizeof req->vm_uuid, req->vm_uuid,
             req->profile_type, req->event_type, req->option, req->scan_id,
             req->path != nullptr ? req->path : "-", (unsigned long long)req->size, size,
             content.c_str(), placed != nullptr ? "type1" : "none");
    Append(line);
    // compare cuts the count to the length of the string, so empty or two-byte content is simply
    // unequal and counts as no detection.
    const bool bad = content.compare(0, 3, "BAD") == 0;
    if (placed != nullptr) {
        auto *v = static_cast<EventDispatchResultScanAction *>(placed->data);
        v->scan_result = bad ? VESK_RESULT_DETECTION : VESK_RESULT_CLEAN;
        v->cpu_limit = bad ? -1 : 0;
        v->scanned = 1;
        placed->status = bad ? VESK_DISPATCH_ACTION_DENY : VESK_DISPATCH_ACTION_ALLOW;
    }
    // A slot that already holds a result is left alone. result_free goes in together with the
    // result, so that whoever drops the event can release it.
    if (ev->type == VESK_EVENT_COMMON_SCAN_SYNC_RESULT && ev->result == nullptr) {
        ev->result = Result(bad);
        ev->result_free = FreeResult;
        ev->result_size = sizeof(vesk_scan_result);
    }
    return 0;
}

uint32_t sp_module_id(void) {
    return 0x47d000;
}

vesk_module_ops sp_ops = {
    sp_init,          sp_destroy,   sp_start, sp_stop, sp_interested_event,
    sp_receive_event, sp_module_id, nullptr,  nullptr,
};

} // namespace

extern "C" VESK_EXPORT vesk_module_ops *get_vesk_operations(void) {
    return &sp_ops;
}
