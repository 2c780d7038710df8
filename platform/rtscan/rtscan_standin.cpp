// The agent's real-time scan stand-in (module 0x319000). It traces every
// event it is delivered as the probe does ("probe-00319000.trace" and
// "probes.trace"), so scan control's purge (0x319003) and unload
// (0x0ffffc08) announcements read the same, and answers the request
// duplication (0x319006) with an independent copy of the request in the
// result slot: every text copied, the configuration still borrowed, no I/O
// plug-in.
//
// Argument keep_plugin=1 makes it a faulty peer whose copy carries the
// incoming request's (borrowed) plug-in pointer, for the tests of its callers.
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

#include "probe_trace.h"
#include "vesk_defs.h"
#include "vesk_event.h"
#include "vesk_ids.h"
#include "vesk_module.h"
#include "vesk_scan_request.h"

namespace {

constexpr uint32_t kModule = VESK_MODULE_RTSCAN;
constexpr uint32_t kDuplicateRequest = kModule + 0x006;

struct RtScan {
    bool keep_plugin = false;
};

#define Trace(...) ProbeTrace(kModule, __VA_ARGS__)

void *rt_init(const char *args) {
    Trace("init args=%s", args != nullptr ? args : "");
    RtScan *r = new (std::nothrow) RtScan;
    if (r != nullptr && args != nullptr && strstr(args, "keep_plugin=1") != nullptr)
        r->keep_plugin = true;
    return r;
}

void rt_destroy(void *ctx) {
    Trace("destroy");
    delete static_cast<RtScan *>(ctx);
}

int rt_start(void *) {
    Trace("start");
    return 0;
}

int rt_stop(void *) {
    Trace("stop");
    return 0;
}

int rt_notify_stop(void *) {
    Trace("notify_stop");
    return 0;
}

uint32_t rt_interested_event(void *) {
    return kModule;
}

bool CopyText(char *&to, const char *from) {
    to = nullptr;
    if (from == nullptr)
        return true;
    to = strdup(from);
    return to != nullptr;
}

vesk_scan_request *Duplicate(const vesk_scan_request *in, bool keep_plugin) {
    vesk_scan_request *out = vesk_event_new_scan_request();
    if (out == nullptr)
        return nullptr;
    *out = *in;
    out->ioplugin = keep_plugin ? in->ioplugin : nullptr;
    bool ok = true;
    ok = CopyText(out->path, in->path) && ok;
    ok = CopyText(out->request_text1, in->request_text1) && ok;
    ok = CopyText(out->real_path, in->real_path) && ok;
    ok = CopyText(out->container_id, in->container_id) && ok;
    ok = CopyText(out->process_image_path, in->process_image_path) && ok;
    ok = CopyText(out->request_text2, in->request_text2) && ok;
    ok = CopyText(out->request_text3, in->request_text3) && ok;
    if (!ok) {
        out->ioplugin = nullptr;
        vesk_event_free_scan_request(out);
        return nullptr;
    }
    return out;
}

int rt_receive_event(void *ctx, struct _vesk_event *ev, void **result, uint64_t *result_size) {
    const RtScan *r = static_cast<const RtScan *>(ctx);
    Trace("receive type=0x%08x src=0x%08x sync=%u seq=%u thread=%ld", ev->type, ev->src_id,
          ev->sync, (unsigned)ev->seq, (long)syscall(SYS_gettid));
    if (ev->type != kDuplicateRequest)
        return 0;
    const auto *in = static_cast<const vesk_scan_request *>(ev->data);
    if (in == nullptr || ev->data_size < sizeof *in || result == nullptr ||
        result_size == nullptr) {
        Trace("duplicate refused: no request");
        return -1;
    }
    vesk_scan_request *copy = Duplicate(in, r->keep_plugin);
    if (copy == nullptr)
        return -1;
    Trace("duplicate path=%s plugin=%d", in->path != nullptr ? in->path : "",
          copy->ioplugin != nullptr);
    *result = copy;
    *result_size = sizeof *copy;
    return 0;
}

uint32_t rt_module_id(void) {
    return kModule;
}

vesk_module_ops rt_ops = {
    rt_init,          rt_destroy,   rt_start, rt_stop,        rt_interested_event,
    rt_receive_event, rt_module_id, nullptr,  rt_notify_stop,
};

} // namespace

extern "C" VESK_EXPORT vesk_module_ops *get_vesk_operations(void) {
    return &rt_ops;
}
