// The kernel hook stand-in (module 0x332000). It counts the kernel cache
// purges (0x332009) and, when the host sends it a real-time file event id
// with a path as text payload, publishes that event to the Event Dispatcher
// for the file, or for each regular file of a folder (in name order), as the
// agent's hook would: a file event with the host process as subject, the
// header's I/O plug-in over the file, the scan request borrowing it and a
// placed verdict result, sent synchronously. Each answer is printed and
// traced ("probe-00332000.trace" and "probes.trace").
//
// The text payload is "PATH", or "PATH,option=N" to set the option word of
// this command's scan requests (scan options are a request's, e.g. 0x86 for
// the MIME check, the active-content scan and the re-classification); N in
// C form. Without it the option= argument below applies.
//
// Arguments (comma-separated key=value, all optional, numbers in C form):
// open_flags=N, option=N and ext_flags=N are copied into every event;
// event_type=N is the request's file event kind (default 1, an open).
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <vector>

#include <glib.h>

#include "EventDispatch.h"
#include "amscan_ioplugin.h"
#include "probe_trace.h"
#include "vesk_defs.h"
#include "vesk_event.h"
#include "vesk_ids.h"
#include "vesk_module.h"
#include "vesk_object_event.h"
#include "vesk_time.h"

namespace {

constexpr uint32_t kModule = VESK_MODULE_HOOK;
constexpr uint32_t kKernelCachePurge = kModule + 0x009;

constexpr uint32_t kFileEvents[] = {
    VESK_EVENT_DISPATCHER_RT_FILE_8C,  VESK_EVENT_DISPATCHER_RT_FILE_8D,
    VESK_EVENT_DISPATCHER_RT_FILE_8F,  VESK_EVENT_DISPATCHER_RT_FILE_1C0,
    VESK_EVENT_DISPATCHER_RT_FILE_1C1, VESK_EVENT_DISPATCHER_RT_FILE_1C2,
    VESK_EVENT_DISPATCHER_RT_FILE_1C3,
};

struct Hook {
    std::atomic<uint64_t> purges{0};
    uint32_t open_flags = 0;
    uint32_t option = 0;
    uint32_t ext_flags = 0;
    uint16_t event_type = 1;
};

#define Trace(...) ProbeTrace(kModule, __VA_ARGS__)

void *hook_init(const char *args) {
    Trace("init args=%s", args != nullptr ? args : "");
    Hook *h = new (std::nothrow) Hook;
    if (h == nullptr || args == nullptr)
        return h;
    gchar **pairs = g_strsplit(args, ",", -1);
    for (gchar **kv = pairs; *kv != nullptr; ++kv) {
        const char *eq = strchr(*kv, '=');
        if (eq == nullptr)
            continue;
        uint32_t value = (uint32_t)strtoul(eq + 1, nullptr, 0);
        if (g_str_has_prefix(*kv, "open_flags="))
            h->open_flags = value;
        else if (g_str_has_prefix(*kv, "option="))
            h->option = value;
        else if (g_str_has_prefix(*kv, "ext_flags="))
            h->ext_flags = value;
        else if (g_str_has_prefix(*kv, "event_type="))
            h->event_type = (uint16_t)value;
    }
    g_strfreev(pairs);
    return h;
}

void hook_destroy(void *ctx) {
    Trace("destroy");
    delete static_cast<Hook *>(ctx);
}

int hook_start(void *) {
    Trace("start");
    return 0;
}

int hook_stop(void *) {
    Trace("stop");
    return 0;
}

uint32_t hook_interested_event(void *) {
    return kModule;
}

std::string SelfImage() {
    char image[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", image, sizeof image - 1);
    if (n <= 0)
        return std::string();
    image[n] = '\0';
    return image;
}

// One file event for one regular file; NULL when the file cannot be opened.
vesk_file_common_t *FileEvent(const Hook *h, uint32_t option, const std::string &path,
                              const struct stat &st) {
    vesk_file_common_t *fe = VESKFileCommonAlloc();
    if (fe == nullptr)
        return nullptr;
    const std::string image = SelfImage();
    fe->common.version = VESK_OBJECT_COMMON_VERSION;
    fe->common.ext_flags = h->ext_flags;
    fe->subject = VESKObjectProcessAlloc();
    if (fe->subject != nullptr) {
        fe->subject->pid = (int32_t)getpid();
        fe->subject->file = VESKObjectFileAlloc();
        if (fe->subject->file != nullptr)
            fe->subject->file->path = strdup(image.c_str());
    }
    fe->common.ioplugin =
        CreateAmscanIOPlugin(path.c_str(), image.c_str(), (uint32_t)getpid(), 0, -1, nullptr);
    if (fe->common.ioplugin == nullptr) {
        VESKFileCommonFree(fe);
        return nullptr;
    }
    vesk_scan_request *r = fe->scan_request;
    char real[PATH_MAX];
    r->profile_type = VESK_PROFILE_REALTIME;
    r->event_type = h->event_type;
    // The agent's own files: the local host's configurations apply.
    snprintf(r->vm_uuid, sizeof r->vm_uuid, "%s", "0000-0000-0000");
    r->path = strdup(path.c_str());
    r->real_path = realpath(path.c_str(), real) != nullptr ? strdup(real) : nullptr;
    r->size = (uint64_t)st.st_size;
    VESKTimeStatToNs(&st, nullptr, &r->mtime_ns, nullptr);
    r->volume_type = 0;
    r->open_flags = h->open_flags;
    r->option = option;
    r->process_id = (int32_t)getpid();
    r->process_image_path = strdup(image.c_str());
    r->ioplugin = fe->common.ioplugin; // borrowed from the header
    return fe;
}

void FreeFileEvent(void *data) {
    VESKFileCommonFree(static_cast<vesk_file_common_t *>(data));
}

void Publish(const Hook *h, uint32_t option, uint32_t type, const std::string &path) {
    struct stat st;
    vesk_file_common_t *fe =
        stat(path.c_str(), &st) == 0 ? FileEvent(h, option, path, st) : nullptr;
    if (fe == nullptr) {
        Trace("file %s type=0x%08x not opened", path.c_str(), type);
        printf("hook: %s not opened\n", path.c_str());
        fflush(stdout);
        return;
    }
    vesk_event *ev = vesk_event_alloc(0);
    if (ev == nullptr) {
        VESKFileCommonFree(fe);
        return;
    }
    ev->dst_id = VESK_MODULE_DISPATCHER;
    ev->src_id = kModule;
    ev->type = type;
    ev->data = fe;
    ev->data_size = sizeof *fe;
    ev->data_free = FreeFileEvent;
    ev->result = EventDispatchResultCreate(VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION);
    ev->result_size = ev->result != nullptr ? sizeof(EventDispatchResult) : 0;
    ev->result_free = EventDispatchResultFree;
    send_vesk_event_sync(ev);
    EventDispatchResult *r = EventDispatchResultOf(ev, VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION);
    uint32_t status = r != nullptr ? r->status : 0;
    Trace("file %s type=0x%08x status=%u", path.c_str(), type, status);
    printf("hook: %s status=%u\n", path.c_str(), status);
    fflush(stdout);
    vesk_event_release(ev);
}

void PublishPath(const Hook *h, uint32_t option, uint32_t type, const char *path) {
    if (!g_file_test(path, G_FILE_TEST_IS_DIR)) {
        Publish(h, option, type, path);
        return;
    }
    std::vector<std::string> files;
    if (GDir *dir = g_dir_open(path, 0, nullptr)) {
        while (const gchar *name = g_dir_read_name(dir)) {
            gchar *full = g_build_filename(path, name, nullptr);
            if (g_file_test(full, G_FILE_TEST_IS_REGULAR))
                files.push_back(full);
            g_free(full);
        }
        g_dir_close(dir);
    }
    std::sort(files.begin(), files.end());
    for (const std::string &f : files)
        Publish(h, option, type, f);
}

int hook_receive_event(void *ctx, struct _vesk_event *ev, void **, uint64_t *) {
    Hook *h = static_cast<Hook *>(ctx);
    if (ev->type == kKernelCachePurge) {
        uint64_t n = h->purges.fetch_add(1) + 1;
        Trace("purge count=%llu", (unsigned long long)n);
        return 0;
    }
    if (std::find(std::begin(kFileEvents), std::end(kFileEvents), ev->type) ==
        std::end(kFileEvents)) {
        Trace("receive type=0x%08x ignored", ev->type);
        return 0;
    }
    const char *text = static_cast<const char *>(ev->data);
    if (text == nullptr || ev->data_size == 0 || memchr(text, '\0', ev->data_size) == nullptr) {
        Trace("receive type=0x%08x refused: no path", ev->type);
        return -1;
    }
    // "PATH,option=N": the option word of this command's requests.
    std::string path = text;
    uint32_t option = h->option;
    const size_t at = path.rfind(",option=");
    if (at != std::string::npos) {
        const char *word = path.c_str() + at + 8;
        char *end = nullptr;
        errno = 0;
        unsigned long v = strtoul(word, &end, 0);
        if (*word == '\0' || *word == '-' || *end != '\0' || errno != 0 || v > UINT32_MAX) {
            Trace("receive type=0x%08x refused: bad option word %s", ev->type, word);
            return -1;
        }
        option = (uint32_t)v;
        path.resize(at);
    }
    PublishPath(h, option, ev->type, path.c_str());
    return 0;
}

uint32_t hook_module_id(void) {
    return kModule;
}

vesk_module_ops hook_ops = {
    hook_init,          hook_destroy,   hook_start, hook_stop, hook_interested_event,
    hook_receive_event, hook_module_id, nullptr,    nullptr,
};

} // namespace

extern "C" VESK_EXPORT vesk_module_ops *get_vesk_operations(void) {
    return &hook_ops;
}
