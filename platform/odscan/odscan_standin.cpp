// The on-demand scan module stand-in (module 0x232000). It keeps each
// machine's manual and scheduled scan directories from the dispatcher's
// machine configurations; a scan start (0x232001) is answered at once with
// an int (0 started, else why not) and runs in a thread of its own, one scan
// per machine. The scan walks the configuration's directories without
// following symbolic links and asks scan control for a verdict on every
// regular file (0x47d00d, the file's I/O plug-in in the request, a placed
// type-1 result), as outside on-demand scanners do; scan control reports the
// detections to the command handler itself. The command handler gets the
// progress events 0x132001 at the start and 0x132004 at the end.
//
// Cancel (0x232002), the worker count (0x232005) and the machine stop
// (0x0ffffc06) are traced; a cancel or the module's stop ends a running scan
// before its next file. Every operation and every file is traced
// ("probe-00232000.trace" and "probes.trace").
//
// Argument option=N (a number in C form) is copied into every request's
// option word, as the hook stand-in's is, to ask scan control for its
// content checks.
//
// Counters of the progress record: c1 files asked about, c2 of them with a
// detection, c3 denied, c4 regular files that could not be opened, c5
// entries passed over (symbolic links, other non-regular entries, folders
// that could not be opened).
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "EventDispatch.h"
#include "amscan_ioplugin.h"
#include "odscan_lists.h"
#include "probe_trace.h"
#include "vesk_am_config.h"
#include "vesk_cmdhandler.h"
#include "vesk_defs.h"
#include "vesk_event.h"
#include "vesk_ids.h"
#include "vesk_module.h"
#include "vesk_scan_request.h"
#include "vesk_scan_result.h"
#include "vesk_scan_vm_event.h"
#include "vesk_time.h"

namespace {

constexpr uint32_t kModule = VESK_MODULE_ODSCAN;
constexpr uint32_t kVerdictRequest = 0x47d00du;
constexpr uint32_t kScanKindAm = 2;
// Deep enough for any real tree; each level holds one descriptor.
constexpr int kMaxDepth = 64;

// The int replies of the scan start and the cancel.
constexpr int32_t kStarted = 0;
constexpr int32_t kBadRequest = -1;
constexpr int32_t kNoConfiguration = 1;
constexpr int32_t kBusy = 2;
constexpr int32_t kStopping = 3;
constexpr int32_t kNoScan = 1;

constexpr vesk_dispatch_entry kSubscriptions[] = {
    {VESK_EVENT_DISPATCHER_VM_CONFIG, 2, 0, 0},
};

#define Trace(...) ProbeTrace(kModule, __VA_ARGS__)

struct Profile {
    bool present = false;
    int32_t config_id = 0;
    std::vector<std::string> dirs;
};

struct Machine {
    Profile manual;
    Profile scheduled;
};

struct Job {
    std::string vm;
    uint32_t profile = 0;
    std::vector<std::string> dirs;
    std::atomic<bool> cancel{false};
    bool done = false; // under OdScan::lock
    std::thread thread;
    uint32_t counts[5] = {};
};

struct OdScan {
    std::mutex lock;
    std::condition_variable ended;
    std::map<std::string, Machine> machines;
    std::map<std::string, std::shared_ptr<Job>> jobs; // running or not yet joined
    bool stopping = false;
    std::string image;
    uint32_t option = 0;
};

std::string SelfImage() {
    char image[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", image, sizeof image - 1);
    if (n <= 0)
        return std::string();
    image[n] = '\0';
    return image;
}

// The machine id of a fixed 48-byte field, whatever its last byte holds.
std::string VmId(const char *field) {
    return std::string(field, strnlen(field, VESK_SCAN_VM_ID_LEN - 1));
}

void FreeRequest(void *data) {
    vesk_event_free_scan_request(static_cast<vesk_scan_request *>(data));
}

void Progress(const Job &job, uint32_t type, uint32_t reason) {
    auto *p = static_cast<vesk_scan_vm_event *>(calloc(1, sizeof(vesk_scan_vm_event)));
    if (p == nullptr)
        return;
    memcpy(p->vm_id, job.vm.data(), std::min(job.vm.size(), sizeof p->vm_id - 1));
    p->profile_type = job.profile;
    p->scan_type = kScanKindAm;
    p->reason = reason;
    p->task_alive = type == VESK_EVENT_CMDHANDLER_SCAN_VM_STARTED ? 1 : 0;
    p->c1 = job.counts[0];
    p->c2 = job.counts[1];
    p->c3 = job.counts[2];
    p->c4 = job.counts[3];
    p->c5 = job.counts[4];
    vesk_event *ev = vesk_event_alloc(0);
    if (ev == nullptr) {
        free(p);
        return;
    }
    ev->dst_id = VESK_MODULE_CMD_HANDLER;
    ev->src_id = kModule;
    ev->type = type;
    // Ordered like scan control's detection reports, so that the stop
    // follows the last of them.
    ev->flags = VESK_EVENT_FLAG_ORDERED;
    ev->data = p;
    ev->data_size = sizeof *p;
    ev->data_free = free;
    // Traced before the send: the payload belongs to the event from here.
    Trace("progress type=0x%08x vm=%s reason=%u counts=%u/%u/%u/%u/%u", type, job.vm.c_str(),
          reason, p->c1, p->c2, p->c3, p->c4, p->c5);
    send_vesk_event_async(ev);
    vesk_event_release(ev);
}

// One verdict request for one opened regular file; fd is taken over.
void AskVerdict(const OdScan *o, Job &job, const std::string &path, int fd, const struct stat &st) {
    vesk_ioplugin *plugin =
        CreateAmscanIOPlugin(path.c_str(), o->image.c_str(), (uint32_t)getpid(), 0, fd, nullptr);
    vesk_scan_request *r = plugin != nullptr ? vesk_event_new_scan_request() : nullptr;
    vesk_event *ev = r != nullptr ? vesk_event_alloc(0) : nullptr;
    if (ev == nullptr) {
        if (r != nullptr)
            vesk_event_free_scan_request(r);
        if (plugin != nullptr)
            FreeAmscanIOPlugin(plugin);
        else
            close(fd);
        job.counts[3]++;
        Trace("file %s not sent", path.c_str());
        return;
    }
    memcpy(r->vm_uuid, job.vm.data(), std::min(job.vm.size(), sizeof r->vm_uuid - 1));
    r->profile_type = (uint16_t)job.profile;
    r->scan_kind = kScanKindAm;
    r->ioplugin = plugin;
    r->path = strdup(path.c_str());
    r->size = (uint64_t)st.st_size;
    VESKTimeStatToNs(&st, nullptr, &r->mtime_ns, nullptr);
    r->process_id = (int32_t)getpid();
    r->process_image_path = strdup(o->image.c_str());
    r->option = o->option;
    ev->dst_id = VESK_MODULE_SCANENGINE;
    ev->src_id = kModule;
    ev->type = kVerdictRequest;
    ev->data = r;
    ev->data_size = sizeof *r;
    ev->data_free = FreeRequest;
    ev->result = EventDispatchResultCreate(VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION);
    ev->result_size = ev->result != nullptr ? sizeof(EventDispatchResult) : 0;
    ev->result_free = EventDispatchResultFree;
    send_vesk_event_sync(ev);
    uint32_t status = 0;
    int32_t result = 0;
    if (EventDispatchResult *dr =
            EventDispatchResultOf(ev, VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION)) {
        status = dr->status;
        result = static_cast<const EventDispatchResultScanAction *>(dr->data)->scan_result;
    }
    vesk_event_release(ev);
    job.counts[0]++;
    if (result == VESK_RESULT_DETECTION)
        job.counts[1]++;
    if (status == VESK_DISPATCH_ACTION_DENY)
        job.counts[2]++;
    Trace("file %s status=%u result=%d", path.c_str(), status, (int)result);
}

// Walks one opened folder in name order; dirfd is taken over.
void Walk(const OdScan *o, Job &job, const std::string &path, int dirfd, int depth) {
    DIR *d = fdopendir(dirfd);
    if (d == nullptr) {
        close(dirfd);
        job.counts[4]++;
        return;
    }
    std::vector<std::string> names;
    while (const dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    const std::string prefix = !path.empty() && path.back() == '/' ? path : path + "/";
    for (const std::string &name : names) {
        if (job.cancel.load())
            break;
        const std::string full = prefix + name;
        struct stat st;
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            job.counts[4]++;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            int sub = depth < kMaxDepth ? openat(dirfd, name.c_str(),
                                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                        : -1;
            if (sub < 0) {
                Trace("folder %s skipped", full.c_str());
                job.counts[4]++;
                continue;
            }
            Walk(o, job, full, sub, depth + 1);
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            Trace("entry %s skipped", full.c_str());
            job.counts[4]++;
            continue;
        }
        // O_NOFOLLOW and the second look: an entry swapped for a link or a
        // folder since the first one is not scanned.
        int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat opened;
        if (fd < 0 || fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
            opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) {
            if (fd >= 0)
                close(fd);
            Trace("file %s not opened", full.c_str());
            job.counts[3]++;
            continue;
        }
        AskVerdict(o, job, full, fd, opened);
    }
    closedir(d);
}

void RunJob(OdScan *o, std::shared_ptr<Job> job) {
    Trace("scan start vm=%s profile=%u", job->vm.c_str(), job->profile);
    Progress(*job, VESK_EVENT_CMDHANDLER_SCAN_VM_STARTED, VESK_SCAN_VM_RC_COMPLETED);
    for (const std::string &dir : job->dirs) {
        if (job->cancel.load())
            break;
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            Trace("folder %s skipped", dir.c_str());
            job->counts[4]++;
            continue;
        }
        Walk(o, *job, dir, fd, 0);
    }
    bool stopping;
    {
        std::lock_guard<std::mutex> hold(o->lock);
        stopping = o->stopping;
    }
    uint32_t reason = !job->cancel.load() ? VESK_SCAN_VM_RC_COMPLETED
                      : stopping          ? VESK_SCAN_VM_RC_TERMINATED
                                          : VESK_SCAN_VM_RC_CANCELLED;
    Progress(*job, VESK_EVENT_CMDHANDLER_SCAN_VM_STOPPED, reason);
    std::lock_guard<std::mutex> hold(o->lock);
    job->done = true;
    // Traced once the machine is free, so that whoever sees the end can
    // start its next scan.
    Trace("scan end vm=%s reason=%u", job->vm.c_str(), reason);
    o->ended.notify_all();
}

// Joins the finished scans; called with the lock held.
void ReapLocked(OdScan *o) {
    for (auto it = o->jobs.begin(); it != o->jobs.end();) {
        if (it->second->done) {
            it->second->thread.join();
            it = o->jobs.erase(it);
        } else {
            ++it;
        }
    }
}

Profile ProfileOf(const vesk_vm_config *vm, int idx) {
    Profile p;
    if (idx < 0 || idx >= vm->n_am_config || vm->am_config == nullptr ||
        vm->am_config[idx] == nullptr)
        return p;
    const vesk_am_config *c = vm->am_config[idx];
    p.present = true;
    p.config_id = c->config_id;
    p.dirs = OdscanSplitList(c->scan_dir_list, c->list_allow_blank_item);
    return p;
}

int OnVmConfig(OdScan *o, const vesk_event *ev) {
    const auto *vm = static_cast<const vesk_vm_config *>(ev->data);
    if (vm == nullptr || ev->data_size < sizeof *vm)
        return -1;
    Machine m;
    m.manual = ProfileOf(vm, vm->am_assignment.ms_idx);
    m.scheduled = ProfileOf(vm, vm->am_assignment.ss_idx);
    const std::string id = VmId(vm->uuid);
    Trace("machine %s manual=%d dirs=%zu scheduled=%d dirs=%zu", id.c_str(),
          m.manual.present ? m.manual.config_id : -1, m.manual.dirs.size(),
          m.scheduled.present ? m.scheduled.config_id : -1, m.scheduled.dirs.size());
    std::lock_guard<std::mutex> hold(o->lock);
    o->machines[id] = std::move(m);
    return 0;
}

int32_t OnStart(OdScan *o, const vesk_event *ev) {
    const auto *q = static_cast<const vesk_scan_vm_request *>(ev->data);
    if (q == nullptr || ev->data_size < sizeof *q) {
        Trace("scan request refused: no request");
        return kBadRequest;
    }
    const std::string vm = VmId(q->vm_id);
    std::lock_guard<std::mutex> hold(o->lock);
    ReapLocked(o);
    if (o->stopping) {
        Trace("scan request vm=%s refused: stopping", vm.c_str());
        return kStopping;
    }
    const Profile *p = nullptr;
    auto m = o->machines.find(vm);
    if (m != o->machines.end() && q->scan_kind == kScanKindAm) {
        if (q->profile_type == VESK_PROFILE_MANUAL)
            p = &m->second.manual;
        else if (q->profile_type == VESK_PROFILE_SCHEDULED)
            p = &m->second.scheduled;
    }
    if (p == nullptr || !p->present) {
        Trace("scan request vm=%s profile=%u kind=%u refused: no configuration", vm.c_str(),
              q->profile_type, q->scan_kind);
        return kNoConfiguration;
    }
    if (o->jobs.count(vm) != 0) {
        Trace("scan request vm=%s profile=%u refused: a scan is running", vm.c_str(),
              q->profile_type);
        return kBusy;
    }
    auto job = std::make_shared<Job>();
    job->vm = vm;
    job->profile = q->profile_type;
    job->dirs = p->dirs;
    try {
        job->thread = std::thread(RunJob, o, job);
    } catch (...) {
        Trace("scan request vm=%s refused: no thread", vm.c_str());
        return kStopping;
    }
    o->jobs[vm] = job;
    Trace("scan request vm=%s profile=%u accepted config=%d", vm.c_str(), q->profile_type,
          p->config_id);
    return kStarted;
}

int32_t OnCancel(OdScan *o, const vesk_event *ev) {
    const auto *q = static_cast<const vesk_scan_vm_cancel *>(ev->data);
    if (q == nullptr || ev->data_size < sizeof *q) {
        Trace("cancel refused: no request");
        return kBadRequest;
    }
    const std::string vm = VmId(q->vm_id);
    std::lock_guard<std::mutex> hold(o->lock);
    auto it = o->jobs.find(vm);
    bool running = it != o->jobs.end() && !it->second->done;
    Trace("cancel vm=%s kind=%u running=%d", vm.c_str(), q->scan_kind, running);
    if (!running)
        return kNoScan;
    it->second->cancel = true;
    return 0;
}

// Cancels every scan and waits for their ends.
void StopAll(OdScan *o) {
    std::unique_lock<std::mutex> hold(o->lock);
    o->stopping = true;
    for (auto &j : o->jobs)
        j.second->cancel = true;
    o->ended.wait(hold, [o] {
        for (auto &j : o->jobs)
            if (!j.second->done)
                return false;
        return true;
    });
    ReapLocked(o);
}

void AnswerInt(int32_t value, void **result, uint64_t *result_size) {
    if (result == nullptr || result_size == nullptr)
        return;
    auto *answer = static_cast<int32_t *>(malloc(sizeof(int32_t)));
    if (answer == nullptr)
        return;
    *answer = value;
    *result = answer;
    *result_size = sizeof *answer;
}

void *od_init(const char *args) {
    Trace("init args=%s", args != nullptr ? args : "");
    OdScan *o = new (std::nothrow) OdScan;
    if (o == nullptr)
        return nullptr;
    o->image = SelfImage();
    const char *opt = args != nullptr ? strstr(args, "option=") : nullptr;
    if (opt != nullptr && (opt == args || opt[-1] == ','))
        o->option = (uint32_t)strtoul(opt + 7, nullptr, 0);
    return o;
}

void od_destroy(void *ctx) {
    Trace("destroy");
    OdScan *o = static_cast<OdScan *>(ctx);
    if (o != nullptr)
        StopAll(o);
    delete o;
}

int od_start(void *ctx) {
    Trace("start");
    OdScan *o = static_cast<OdScan *>(ctx);
    {
        std::lock_guard<std::mutex> hold(o->lock);
        o->stopping = false;
    }
    VESKDispatchEventRegister(kModule, 1, kSubscriptions);
    return 0;
}

int od_notify_stop(void *ctx) {
    Trace("notify_stop");
    VESKDispatchEventUnregister(kModule, 0, nullptr);
    StopAll(static_cast<OdScan *>(ctx));
    return 0;
}

int od_stop(void *ctx) {
    Trace("stop");
    StopAll(static_cast<OdScan *>(ctx));
    return 0;
}

uint32_t od_interested_event(void *) {
    return kModule;
}

int od_receive_event(void *ctx, struct _vesk_event *ev, void **result, uint64_t *result_size) {
    OdScan *o = static_cast<OdScan *>(ctx);
    Trace("receive type=0x%08x src=0x%08x sync=%u", ev->type, ev->src_id, ev->sync);
    switch (ev->type) {
    case VESK_EVENT_DISPATCHER_VM_CONFIG:
        return OnVmConfig(o, ev);
    case VESK_EVENT_ODSCAN_START_SCAN:
        AnswerInt(OnStart(o, ev), result, result_size);
        return 0;
    case VESK_EVENT_ODSCAN_STOP_SCAN:
        AnswerInt(OnCancel(o, ev), result, result_size);
        return 0;
    case VESK_EVENT_ODSCAN_SET_NUM_WORKERS:
        if (ev->data != nullptr && ev->data_size >= sizeof(uint32_t)) {
            uint32_t n;
            memcpy(&n, ev->data, sizeof n);
            Trace("workers n=%u", n);
        }
        return 0;
    case VESK_EVENT_COMMON_STOP_VM: {
        const char *vm = static_cast<const char *>(ev->data);
        bool text =
            vm != nullptr && ev->data_size > 0 && memchr(vm, '\0', ev->data_size) != nullptr;
        Trace("machine stop vm=%s", text ? vm : "");
        return 0;
    }
    default:
        return 0;
    }
}

uint32_t od_module_id(void) {
    return kModule;
}

vesk_module_ops od_ops = {
    od_init,          od_destroy,   od_start, od_stop,        od_interested_event,
    od_receive_event, od_module_id, nullptr,  od_notify_stop,
};

} // namespace

extern "C" VESK_EXPORT vesk_module_ops *get_vesk_operations(void) {
    return &od_ops;
}
