// Stand-in for the anti-malware daemon: runs the framework's start-up order,
// takes the core module's events off the core queue, answers a small command
// language on standard input (or a script), and runs the stop order on a
// signal, on "stop" or at the end of its input. It also encrypts and decrypts
// content files with the content manager, for installers and tests.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

#include <glib.h>

#include "EventDispatch.h"
#include "amscan_ioplugin.h"
#include "content_mgr.h"
#include "feature_mgr.h"
#include "module_mgr.h"
#include "scancache.h"
#include "vesk_agent_version.h"
#include "vesk_event.h"
#include "vesk_file.h"
#include "vesk_log.h"
#include "vesk_prefix.h"
#include "vesk_scan_request.h"
#include "vesk_scan_result.h"
#include "vesk_states.h"
#include "vesk_tunables.h"

// The host defines the running platform; modules read it from here.
extern "C" {
// Hosts the framework's modules in one process. main sets the tunables, enters the working
// directory and runs StartUp on its own thread while AwaitStartUp watches for its end and for stop
// signals; CommandLoop then feeds lines to RunCommand until something ends it, and StopOrder takes
// the modules down. CoreConsumer runs beside this from start-up to the stop order, releases the
// events addressed to the core and can wake the loop through g_coreStopFd. Commands build events
// with SendFromCore or ScanFile and print what the receivers left in the result slot.
VESK_EXPORT int vesk_running_platform = 1;
}

namespace {

constexpr uint32_t kModuleCore = VESK_MODULE_CORE;

// Targets of the GLib option parser, which allocates the strings and arrays that FreeOptions
// releases. A logMask or maxEvent of -1 and a poolMode of 0 mean not given, and main then leaves
// the framework's own value in place.
struct Options {
    gchar *root = nullptr;
    gchar *workdir = nullptr;
    gchar *keyFile = nullptr;
    gchar *argFile = nullptr;
    gchar *script = nullptr;
    gchar **encrypt = nullptr;
    gchar **decrypt = nullptr;
    gint platform = 1;
    gboolean hook = FALSE;
    gboolean kvva = FALSE;
    gint logMask = -1;
    gint poolMode = 0;
    gint maxEvent = -1;
    gint stopWait = 10;
};

// Set by StopOrder once the modules are released. CoreConsumer looks at it when a wait on its
// queue has ended empty.
std::atomic<bool> g_coreStop{false};
// Events released by CoreConsumer plus those StopOrder drains after it. Atomic because
// PrintCounters reads it on the main thread while the consumer adds to it.
std::atomic<long> g_coreTaken{0};

// The framework marks its hand-over of core events for ThreadSanitizer
// (GLib's queue locks are invisible to it); the taking side marks its end.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
// Has to come before the consumer's first read of the event's fields, or ThreadSanitizer would
// report those reads as races.
#define CORE_HANDOVER_ACQUIRE(p) __tsan_acquire(p)
#else
#define CORE_HANDOVER_ACQUIRE(p) ((void)(p))
#endif

// Set when the core took the stop-process event; wakes the command loop.
int g_coreStopFd = -1;
constexpr uint32_t kCoreStopProcess = 0x100401;
// A relative name: it lands in the working directory, because the consumer is started after main's
// chdir.
constexpr const char *kCoreTrace = "core.trace";

// One line per event the core takes, in the probes' form, so that tests see
// what reached the daemon core.
void TraceCoreEvent(const vesk_event *ev) {
    // The longest line is 73 characters, so snprintf's return value is the length really stored
    // and can be passed to write.
    char line[160];
    int n =
        snprintf(line, sizeof line, "0x%08x take type=0x%08x src=0x%08x size=%llu\n",
                 (unsigned)kModuleCore, ev->type, ev->src_id, (unsigned long long)ev->data_size);
    // O_APPEND adds to what earlier runs left. When the file cannot be opened the line is dropped
    // and the event is still taken.
    int fd = open(kCoreTrace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, line, (size_t)n) != n)
        perror("kv_am: core trace");
    close(fd);
}

// The daemon core's consumer: every event addressed to the core module is
// queued for the host, which records it, takes it off and drops that
// reference; the stop-process event ends the command loop, as the daemon
// runs its stop order on it.
gpointer CoreConsumer(gpointer) {
    GAsyncQueue *q = get_vesk_ctx()->core_queue;
    for (;;) {
        // Waits 50 ms at a time (the unit is microseconds), so g_coreStop is noticed without a
        // wake-up event. It is tested after an empty pop, which means a filled queue is worked off
        // first.
        gpointer ev = g_async_queue_timeout_pop(q, 50 * 1000);
        if (ev != nullptr) {
            auto *e = static_cast<vesk_event *>(ev);
            CORE_HANDOVER_ACQUIRE(e);
            TraceCoreEvent(e);
            // Copied before the release, which may free the event.
            bool stop = e->type == kCoreStopProcess;
            vesk_event_release(e);
            g_coreTaken.fetch_add(1);
            if (stop && g_coreStopFd >= 0) {
                // An eventfd takes writes of 8 bytes; adding 1 makes it readable for the poll in
                // CommandLoop.
                uint64_t one = 1;
                if (write(g_coreStopFd, &one, sizeof one) != (ssize_t)sizeof one)
                    perror("kv_am: core stop");
            }
        } else if (g_coreStop.load()) {
            return nullptr;
        }
    }
}

int InFlight() {
    return __atomic_load_n(&get_vesk_ctx()->in_flight, __ATOMIC_SEQ_CST);
}

// Looks once a millisecond and has no time limit, so an event that stays in flight keeps the
// caller here. Events sent after the count reached 0 are not covered.
void WaitNoneInFlight() {
    while (InFlight() > 0)
        g_usleep(1000);
}

// A missing or unreadable dump prints (none). Both ways leave GLib memory in text, so one g_free
// fits both.
void PrintDump(const char *when) {
    gchar *text = nullptr;
    if (!g_file_get_contents(ModuleMgr::ModuleDumpFile, &text, nullptr, nullptr))
        text = g_strdup("(none)\n");
    printf("== %s %s\n%s", ModuleMgr::ModuleDumpFile, when, text);
    fflush(stdout);
    g_free(text);
}

// The counters are read one after the other while other threads may change them, so the line is
// not a snapshot of one moment.
void PrintCounters() {
    vesk_ctx *ctx = get_vesk_ctx();
    int inFlight = __atomic_load_n(&ctx->in_flight, __ATOMIC_SEQ_CST);
    unsigned seq = __atomic_load_n(&ctx->seq, __ATOMIC_SEQ_CST);
    printf("counters in_flight=%d dropped=%d seq=%u core_taken=%ld\n", inFlight,
           __atomic_load_n(&ctx->dropped, __ATOMIC_SEQ_CST), seq, g_coreTaken.load());
    fflush(stdout);
}

// Hexadecimal with or without 0x: 47d00c and 0x47d00c are the same id. The range test refuses
// 100000000, one more than 32 bits hold, and errno is cleared first because strtoul reports
// overflow through it.
bool ParseId(const char *text, uint32_t &id) {
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 16);
    if (end == text || *end != '\0' || errno != 0 || v > UINT32_MAX)
        return false;
    id = (uint32_t)v;
    return true;
}

// The status and every non-zero 32-bit word of a placed dispatch result's
// data, which is where the receivers answered.
std::string DescribeResult(const EventDispatchResult *r, uint32_t resultType) {
    // Data is read from a valid result; an invalid one still shows its status, and a null one
    // shows 0.
    bool valid = IsValidEventDispatchResult(r, resultType);
    std::string words;
    if (valid) {
        const uint8_t *data = static_cast<const uint8_t *>(r->data);
        // at is a byte offset, printed after the @. The bound leaves out a tail shorter than a
        // word: with size 10 the words at 0 and 4 are read. memcpy makes no demand on the
        // alignment of data.
        for (uint32_t at = 0; data != nullptr && at + 4 <= r->size; at += 4) {
            uint32_t w;
            memcpy(&w, data + at, sizeof w);
            char word[32];
            snprintf(word, sizeof word, " @%u=0x%08x", at, w);
            if (w != 0)
                words += word;
        }
    }
    char head[96];
    snprintf(head, sizeof head, "type=%u valid=%s status=%u answers:", resultType,
             valid ? "yes" : "no", r != nullptr ? r->status : 0);
    return head + (words.empty() ? std::string(" none") : words);
}

// Sends an event from the core module, with a placed dispatch result of
// resultType when `placed`; returns what came back: for a synchronous send
// the placed result or a 4-byte answer, "async" otherwise.
std::string SendFromCore(uint32_t dst, uint32_t type, bool sync, uint32_t flags, bool placed,
                         uint32_t resultType, const char *text = nullptr) {
    vesk_event *ev = vesk_event_alloc(0);
    // From the assignment further down the event carries the result together with its destructor.
    // Before that, the failure paths have to free it here.
    EventDispatchResult *r = placed ? EventDispatchResultCreate(resultType) : nullptr;
    if (ev == nullptr || (placed && r == nullptr)) {
        EventDispatchResultFree(r);
        if (ev != nullptr)
            vesk_event_release(ev);
        return "no event";
    }
    ev->dst_id = dst;
    ev->src_id = kModuleCore;
    ev->type = type;
    ev->flags = flags;
    if (text != nullptr) {
        // The event owns its copy and frees it with free().
        ev->data = strdup(text);
        if (ev->data == nullptr) {
            EventDispatchResultFree(r);
            vesk_event_release(ev);
            return "no event";
        }
        // Counts the NUL, so text=abc gives a data_size of 4.
        ev->data_size = strlen(text) + 1;
    }
    if (placed) {
        ev->result = r;
        ev->result_free = EventDispatchResultFree;
        ev->result_size = sizeof *r;
    }
    std::string back = "async";
    if (!sync) {
        // The result is not read after an asynchronous send, since the receivers may still be
        // working on it.
        send_vesk_event_async(ev);
    } else {
        send_vesk_event_sync(ev);
        // Read while this function still holds its reference to the event; after the release below
        // r may be gone.
        if (placed)
            back = DescribeResult(r, resultType);
        else if (ev->result != nullptr && ev->result_size == sizeof(int32_t))
            back = "sync answer=" + std::to_string(*(int32_t *)ev->result);
        else
            back = "sync answer=none";
    }
    vesk_event_release(ev);
    return back;
}

// send DST:TYPE [sync|async] [flags=N] [result=N] [text=WORD]
bool Send(gchar **argv) {
    if (argv[1] == nullptr)
        return false;
    // Two pieces at most, so in 1:2:3 the second is 2:3 and ParseId refuses it.
    gchar **dt = g_strsplit(argv[1], ":", 2);
    uint32_t dst = 0, type = 0;
    bool ok = dt[0] != nullptr && dt[1] != nullptr && ParseId(dt[0], dst) && ParseId(dt[1], type);
    g_strfreev(dt);
    if (!ok)
        return false;
    bool sync = true, placed = false;
    uint32_t flags = 0, resultType = 0;
    // Points into argv, which RunCommand frees after the command; SendFromCore makes the event's
    // own copy.
    const char *text = nullptr;
    // Without options the send is synchronous and has no placed result. Of several sync and async
    // words the last one counts, while a second text= is refused like an unknown word.
    for (int i = 2; argv[i] != nullptr; ++i) {
        if (strcmp(argv[i], "sync") == 0)
            sync = true;
        else if (strcmp(argv[i], "async") == 0)
            sync = false;
        else if (g_str_has_prefix(argv[i], "flags="))
            flags = (uint32_t)strtoul(argv[i] + 6, nullptr, 0);
        else if (g_str_has_prefix(argv[i], "result=") && ParseId(argv[i] + 7, resultType))
            placed = true;
        else if (g_str_has_prefix(argv[i], "text=") && text == nullptr)
            text = argv[i] + 5;
        else
            return false;
    }
    std::string back = SendFromCore(dst, type, sync, flags, placed, resultType, text);
    // The returned text starts with sync or async by itself unless a result was placed and
    // described, so the word is added for that case.
    printf("sent 0x%08x:0x%08x %s%s\n", dst, type, placed && sync ? "sync " : "", back.c_str());
    fflush(stdout);
    return true;
}

// query TYPE RESULT_TYPE: a synchronous query to the Event Dispatcher with
// a placed dispatch result.
bool Query(gchar **argv) {
    uint32_t type = 0, resultType = 0;
    if (argv[1] == nullptr || argv[2] == nullptr || !ParseId(argv[1], type) ||
        !ParseId(argv[2], resultType))
        return false;
    std::string back = SendFromCore(VESK_MODULE_DISPATCHER, type, true, 0, true, resultType);
    printf("query 0x%08x %s\n", type, back.c_str());
    fflush(stdout);
    return true;
}

// A decimal or 0x-prefixed number, wholly consumed, at most max.
bool ParseNumber(const char *text, unsigned long max, unsigned long &out) {
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 0);
    // strtoul accepts a minus sign and wraps the value round, so a leading one is refused here.
    // With a max of 65535, 0xffff passes and 65536 does not.
    if (*text == '\0' || *text == '-' || *end != '\0' || errno != 0 || v > max)
        return false;
    out = v;
    return true;
}

// The positions matter: ScanFile places a result for entry 0, describes a returned scan result for
// entry 1 and prints just "sent" for the remaining one. A further id needs its own branch there.
constexpr uint32_t kScanIds[] = {
    0x47d00cu,                           // a verdict request: a type-1 result is placed
    VESK_EVENT_COMMON_SCAN_SYNC_RESULT,  // the scan result comes back in the result slot
    VESK_EVENT_COMMON_SCAN_SYNC_NO_REPLY // no reply
};

struct ScanArgs {
    std::string dir;
    uint32_t id = kScanIds[0];
    uint16_t profile = VESK_PROFILE_REALTIME;
    uint16_t event = 1; // an open
    uint32_t option = 0;
    std::string uuid = "0000-0000-0000"; // the local host
};

bool ParseScan(gchar **argv, ScanArgs &a) {
    if (argv[1] == nullptr)
        return false;
    a.dir = argv[1];
    for (int i = 2; argv[i] != nullptr; ++i) {
        const char *arg = argv[i];
        unsigned long v = 0;
        if (g_str_has_prefix(arg, "id=")) {
            uint32_t id = 0;
            // An id outside the table is refused, because ScanFile would have no way to tell which
            // kind of answer to read.
            if (!ParseId(arg + 3, id) ||
                std::find(std::begin(kScanIds), std::end(kScanIds), id) == std::end(kScanIds))
                return false;
            a.id = id;
        } else if (g_str_has_prefix(arg, "profile=") && ParseNumber(arg + 8, UINT16_MAX, v)) {
            a.profile = (uint16_t)v;
        } else if (g_str_has_prefix(arg, "event=") && ParseNumber(arg + 6, UINT16_MAX, v)) {
            a.event = (uint16_t)v;
        } else if (g_str_has_prefix(arg, "option=") && ParseNumber(arg + 7, UINT32_MAX, v)) {
            a.option = (uint32_t)v;
        } else if (g_str_has_prefix(arg, "uuid=") && strlen(arg + 5) > 0 &&
                   strlen(arg + 5) < VESK_UUID_LEN) {
            a.uuid = arg + 5;
        } else {
            // Also reached by a known name with a refused value: event=70000 is above 65535, so it
            // matches no branch and makes the whole command bad.
            return false;
        }
    }
    return true;
}

// Gives the typed free function the void pointer signature that data_free takes, so the event can
// carry the request.
void FreeScanRequest(void *request) {
    vesk_event_free_scan_request(static_cast<vesk_scan_request *>(request));
}

const char *ActionName(uint32_t status) {
    switch (status) {
    case VESK_DISPATCH_ACTION_ALLOW:
        return "allow";
    case VESK_DISPATCH_ACTION_ALLOW_NO_VERDICT:
        return "allow-no-verdict";
    case VESK_DISPATCH_ACTION_DENY:
        return "deny";
    }
    return "none";
}

// The check comes before the cast, because data is untyped and its layout follows from the result
// type.
std::string DescribeVerdict(const EventDispatchResult *r) {
    if (!IsValidEventDispatchResult(r, VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION))
        return "verdict invalid";
    const auto *v = static_cast<const EventDispatchResultScanAction *>(r->data);
    char text[160];
    snprintf(text, sizeof text, "verdict=%s status=%u scan_rc=%d cpu_limit=%d scanned=%u",
             ActionName(r->status), r->status, v->scan_result, v->cpu_limit, v->scanned);
    return text;
}

// A scan result travels with its own destructor; a bare 4-byte answer (or
// any reply without a destructor) is not one.
std::string DescribeScanResult(const vesk_event *ev) {
    if (ev->result == nullptr)
        return "result none";
    if (ev->result_free == nullptr || ev->result_size == sizeof(int32_t))
        return "result unexpected reply of " + std::to_string(ev->result_size) + " bytes";
    const auto *r = static_cast<const vesk_scan_result *>(ev->result);
    char head[192];
    snprintf(head, sizeof head,
             "result result_code=%d nr_virus=%u act_1st=%u act_2nd=%u error_code=%d detections=",
             r->result_code, r->nr_virus, r->act_1st, r->act_2nd, r->error_code);
    std::string text = head;
    if (r->virus_info_head == nullptr)
        text += "-";
    // Detections are joined by commas, an inner name following its detection after an @, so two
    // may read A,B@x. strnlen stops at the end of the name array in case no NUL comes before it.
    for (const vesk_scan_virus_info *v = r->virus_info_head; v != nullptr; v = v->next) {
        if (v != r->virus_info_head)
            text += ",";
        text += std::string(v->name, strnlen(v->name, sizeof v->name));
        if (v->inner_name != nullptr)
            text += std::string("@") + v->inner_name;
    }
    return text;
}

// One synchronous request for one file; prints what came back.
void ScanFile(const ScanArgs &a, const std::string &path, const struct stat &st) {
    // The first request gets 1. A plain static is enough because scan commands run on the main
    // thread alone.
    static uint32_t scanId = 0;
    vesk_scan_request *req = vesk_event_new_scan_request();
    vesk_event *ev = vesk_event_alloc(0);
    EventDispatchResult *placed =
        a.id == kScanIds[0] ? EventDispatchResultCreate(VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION)
                            : nullptr;
    // Nothing owns these three objects yet, so this path and the next one free them one by one.
    // Once they are assigned to ev below, the event carries them with their destructors and one
    // release is enough.
    if (req == nullptr || ev == nullptr || (a.id == kScanIds[0] && placed == nullptr)) {
        printf("scan %s: no memory\n", path.c_str());
        vesk_event_free_scan_request(req);
        if (ev != nullptr)
            vesk_event_release(ev);
        EventDispatchResultFree(placed);
        return;
    }
    snprintf(req->vm_uuid, sizeof req->vm_uuid, "%s", a.uuid.c_str());
    req->profile_type = a.profile;
    req->event_type = a.event;
    req->option = a.option;
    req->scan_id = ++scanId;
    req->path = strdup(path.c_str());
    req->size = (uint64_t)st.st_size;
    // Nanoseconds since the epoch: 2 s and 5 ns give 2000000005. The cast before the product keeps
    // it in 64 bits.
    req->mtime_ns = (uint64_t)st.st_mtim.tv_sec * 1000000000u + (uint64_t)st.st_mtim.tv_nsec;
    req->ioplugin = CreateAmscanIOPlugin(path.c_str(), nullptr, 0, 0, -1, nullptr);
    if (req->path == nullptr || req->ioplugin == nullptr) {
        printf("scan %s: cannot open: %s\n", path.c_str(), g_strerror(errno));
        vesk_event_free_scan_request(req);
        vesk_event_release(ev);
        EventDispatchResultFree(placed);
        return;
    }
    ev->dst_id = VESK_MODULE_SCANENGINE;
    ev->src_id = kModuleCore;
    ev->type = a.id;
    ev->data = req;
    ev->data_free = FreeScanRequest;
    ev->data_size = sizeof *req;
    if (placed != nullptr) {
        ev->result = placed;
        ev->result_free = EventDispatchResultFree;
        ev->result_size = sizeof *placed;
    }
    send_vesk_event_sync(ev);
    // The verdict is read through placed and the scan result through ev->result, both before the
    // release, which may free them.
    std::string back = a.id == kScanIds[0]   ? DescribeVerdict(placed)
                       : a.id == kScanIds[1] ? DescribeScanResult(ev)
                                             : "sent";
    printf("scan %s %s\n", path.c_str(), back.c_str());
    fflush(stdout);
    vesk_event_release(ev);
}

// scan DIR [id=47d00c|ffffc0d|ffffc0e] [profile=N] [event=N] [option=N] [uuid=TEXT]
bool Scan(gchar **argv) {
    ScanArgs a;
    if (!ParseScan(argv, a))
        return false;
    DIR *d = opendir(a.dir.c_str());
    if (d == nullptr) {
        printf("scan %s: cannot open the folder: %s\n", a.dir.c_str(), g_strerror(errno));
        // Still true, as the command was well formed; false would make RunCommand report a bad
        // command.
        return true;
    }
    // The names are gathered and the folder closed before the first scan. readdir promises no
    // order, so sorting them gives the same output for the same folder.
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    std::string dir = a.dir;
    // Trailing slashes go, so /tmp/x// becomes /tmp/x and the paths get one separator. The size
    // test keeps / itself, which the join below handles apart to give /name and not //name.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    for (const std::string &name : names) {
        std::string path = dir == "/" ? "/" + name : dir + "/" + name;
        struct stat st;
        // Regular files only; a link is not followed.
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            ScanFile(a, path, st);
    }
    return true;
}

// The dispatcher writes its table when it takes the (asynchronous) dump event.
void DispatchDump() {
    // The file is read after the in-flight count has reached zero; reading at once could show an
    // older table or none.
    EventDispatchDump();
    WaitNoneInFlight();
    gchar *text = nullptr;
    if (!g_file_get_contents("dispatcher.dmp", &text, nullptr, nullptr))
        text = g_strdup("(none)\n");
    printf("== dispatcher.dmp\n%s", text);
    g_free(text);
}

// Scan-cache commands: cache-add and cache-get play an outside caller of the
// scan-result cache; states prints the state block as PrintStates logs it.
namespace cache_cmds {

// Valid kinds run from 0 to SCANCACHE_KINDS - 1. The check comes before the cast, and kind is left
// unset when it fails.
bool ParseKind(const char *text, scancache_type_t &kind) {
    char *end = nullptr;
    unsigned long k = strtoul(text, &end, 10);
    if (*text == '\0' || *end != '\0' || k >= SCANCACHE_KINDS)
        return false;
    kind = static_cast<scancache_type_t>(k);
    return true;
}

// The attributes of NAME when it exists, else zeros.
_vesk_file_attr_basic AttrOf(const char *name) {
    // cache-add and cache-get both take their attributes from here, so a file changed between the
    // two commands is looked up with other attributes than it was stored with. Times are whole
    // seconds, and stat follows links.
    _vesk_file_attr_basic a = {};
    struct stat st;
    if (stat(name, &st) == 0) {
        a.mode = st.st_mode;
        a.ctime = static_cast<uint64_t>(st.st_ctime);
        a.mtime = static_cast<uint64_t>(st.st_mtime);
        a.atime = static_cast<uint64_t>(st.st_atime);
        a.size = static_cast<uint64_t>(st.st_size);
    }
    return a;
}

struct StatesCapture {
    GThread *self;
    std::vector<std::string> lines;
};

// Lines of this thread are printed; every line still goes to the log.
void OnStatesLine(const gchar *domain, GLogLevelFlags flags, const gchar *message, gpointer data) {
    auto *c = static_cast<StatesCapture *>(data);
    // Other threads may log while the handler is installed. Passing over their lines here also
    // means that the vector is changed by one thread alone and needs no lock.
    if (g_thread_self() == c->self) {
        std::string text(message);
        // Cuts the log's frame off at both ends. For example "[t] | hits=3 [a.c:9:f] | x" loses
        // its start up to the first bar, then the part from the last bar on, then the bracketed
        // tail, and leaves hits=3.
        size_t open = text.find("] | ");
        if (open != std::string::npos)
            text.erase(0, open + 4);
        size_t cut = text.rfind(" | ");
        if (cut != std::string::npos)
            text.erase(cut);
        // The state block's own " [file:line:function]" tail.
        cut = text.rfind(" [");
        if (cut != std::string::npos && text.back() == ']')
            text.erase(cut);
        c->lines.push_back(text);
    }
    vesk_log_handler(domain, flags, message, nullptr);
}

void States() {
    StatesCapture c{g_thread_self(), {}};
    // Bit 7, value 128, is added for this one call and the old mask is put back afterwards, so the
    // log does not stay more talkative than it was set.
    int saved = vesk_log_mask;
    vesk_log_mask |= 1 << 7; // its lines are level 7
    // The handler gets a pointer to c on this stack, so it has to be removed before the function
    // returns. Printing waits until then as well.
    guint id =
        g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK), OnStatesLine, &c);
    VESKStates::GetInstance()->PrintStates();
    g_log_remove_handler(nullptr, id);
    vesk_log_mask = saved;
    for (const std::string &l : c.lines)
        printf("states: %s\n", l.c_str());
}

// 1: handled, 0: not a cache command, -1: bad arguments.
int Run(char **argv) {
    const char *cmd = argv[0];
    scancache_type_t kind;
    if (strcmp(cmd, "states") == 0) {
        States();
        return 1;
    }
    bool add = strcmp(cmd, "cache-add") == 0;
    // Decided before the arguments are checked, so that RunCommand can go on to the remaining
    // branches of its chain.
    if (!add && strcmp(cmd, "cache-get") != 0)
        return 0;
    if (!argv[1] || !argv[2] || !ParseKind(argv[2], kind) || !argv[3])
        return -1;
    const char *uuid = argv[1];
    const char *name = argv[3];
    _vesk_file_attr_basic attr = AttrOf(name);
    if (add) {
        uint32_t cost = 1;
        if (argv[4]) {
            char *end = nullptr;
            unsigned long v = strtoul(argv[4], &end, 10);
            if (*end != '\0' || v > UINT32_MAX || argv[5])
                return -1;
            cost = static_cast<uint32_t>(v);
        }
        gchar *blob = g_strdup_printf("verdict clean %s", name);
        // Counts the NUL: for the name x the text "verdict clean x" has 15 characters and size is
        // 16.
        uint32_t size = static_cast<uint32_t>(strlen(blob) + 1);
        char *owned = strdup(blob); // the cache frees with free
        g_free(blob);
        if (!owned)
            return -1;
        scancache_add(uuid, kind, name, cost, &attr, nullptr, 0, owned, size);
        printf("cache-add %s %d %s cost=%u\n", uuid, static_cast<int>(kind), name, cost);
        return 1;
    }
    if (argv[4])
        return -1;
    void *blob = nullptr;
    uint32_t size = 0;
    // On a hit the blob belongs to this side and is freed below. One trailing NUL is left out of
    // the printed text; a blob without one is printed whole.
    if (scancache_get(uuid, kind, name, &attr, nullptr, 0, &blob, &size)) {
        std::string text(static_cast<const char *>(blob),
                         size && !static_cast<char *>(blob)[size - 1] ? size - 1 : size);
        printf("cache-get %s %d %s hit %s\n", uuid, static_cast<int>(kind), name, text.c_str());
        free(blob);
    } else {
        printf("cache-get %s %d %s miss\n", uuid, static_cast<int>(kind), name);
    }
    return 1;
}

} // namespace cache_cmds

// RunCommand reports kBad itself and the script goes on, so CommandLoop reacts to kStop alone.
enum class Verdict { kGoOn, kStop, kBad };

Verdict RunCommand(const char *line) {
    // Works on a copy because g_strstrip changes its argument, and the line as written is needed
    // again for say and for the error message.
    gchar *trimmed = g_strstrip(g_strdup(line));
    if (*trimmed == '\0' || *trimmed == '#') {
        g_free(trimmed);
        return Verdict::kGoOn;
    }
    gchar **argv = g_strsplit_set(trimmed, " \t", -1);
    // Drop the empty pieces of repeated blanks.
    int n = 0;
    // Kept pointers move forward over the freed ones, so the pieces "send", "" and "1:2" become
    // "send" and "1:2". The trimmed text starts with a non-blank, so argv[0] exists after this.
    for (int i = 0; argv[i] != nullptr; ++i) {
        if (*argv[i] == '\0')
            g_free(argv[i]);
        else
            argv[n++] = argv[i];
    }
    argv[n] = nullptr;
    g_free(trimmed);

    Verdict v = Verdict::kGoOn;
    const char *cmd = argv[0];
    ModuleMgr *mm = ModuleMgr::GetInstance();
    uint32_t id = 0;
    // A command whose argument is missing or not a hex id fails its condition and falls through to
    // the last branch: started xyz is reported as a bad command.
    if (strcmp(cmd, "features") == 0) {
        std::vector<std::string> features;
        for (int i = 1; argv[i] != nullptr; ++i)
            features.push_back(argv[i]);
        mm->ReactToActiveFeatures(features);
        std::string names;
        for (const std::string &f : features)
            names += " " + f;
        printf("features%s\n", names.c_str());
        PrintDump("after features");
    } else if (strcmp(cmd, "send") == 0) {
        if (!Send(argv))
            v = Verdict::kBad;
    } else if (strcmp(cmd, "scan") == 0) {
        if (!Scan(argv))
            v = Verdict::kBad;
    } else if (strcmp(cmd, "query") == 0) {
        if (!Query(argv))
            v = Verdict::kBad;
    } else if (strcmp(cmd, "dispatch-dump") == 0) {
        DispatchDump();
    } else if (strcmp(cmd, "wait") == 0) {
        WaitNoneInFlight();
    } else if (strcmp(cmd, "reload") == 0 && argv[1] != nullptr && ParseId(argv[1], id)) {
        printf("reload 0x%08x %s\n", id, mm->ReloadModule(id) ? "ok" : "failed");
    } else if (strcmp(cmd, "started") == 0 && argv[1] != nullptr && ParseId(argv[1], id)) {
        printf("started 0x%08x %s\n", id, mm->IsModuleStarted(id) ? "yes" : "no");
    } else if (strcmp(cmd, "ready") == 0) {
        printf("ready %s\n", mm->ActiveModulesReady() ? "yes" : "no");
    } else if (strcmp(cmd, "dump") == 0) {
        PrintDump("now");
    } else if (strcmp(cmd, "counters") == 0) {
        PrintCounters();
    } else if (strcmp(cmd, "sleep") == 0 && argv[1] != nullptr) {
        g_usleep((gulong)strtoul(argv[1], nullptr, 10) * 1000);
    } else if (strcmp(cmd, "say") == 0) {
        // The script's own narration, printed as written.
        const char *text = strstr(line, "say") + 3;
        // Taken from the raw line, so blanks inside the text stay as they are; strspn skips those
        // after the command word.
        printf("-- %s\n", text + strspn(text, " \t"));
    } else if (int cache = cache_cmds::Run(argv); cache != 0) {
        if (cache < 0)
            v = Verdict::kBad;
    } else if (strcmp(cmd, "stop") == 0) {
        v = Verdict::kStop;
    } else {
        v = Verdict::kBad;
    }
    if (v == Verdict::kBad)
        printf("bad command: %s\n", line);
    // Flushed after each command, so a program that drives the host through a pipe sees the answer
    // before it sends the next line.
    fflush(stdout);
    g_strfreev(argv);
    return v;
}

// Reads commands from fd until "stop", the end of input, or SIGINT/SIGTERM.
void CommandLoop(int fd, int sigfd) {
    // Keeps the part of a line whose newline has not come yet: when a read ends with "wait", a
    // newline and "st", wait is run and st stays for the next read.
    std::string pending;
    char buf[4096];
    for (;;) {
        struct pollfd p[3] = {{fd, POLLIN, 0}, {sigfd, POLLIN, 0}, {g_coreStopFd, POLLIN, 0}};
        if (poll(p, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Stops are looked at before input, so a pending one wins over commands not read yet.
        // Complete lines that one read brought in are run before the next poll.
        if (p[2].revents & POLLIN) {
            printf("core: stop process event taken: stopping\n");
            fflush(stdout);
            return;
        }
        if (p[1].revents & POLLIN) {
            struct signalfd_siginfo si;
            if (read(sigfd, &si, sizeof si) == (ssize_t)sizeof si)
                printf("signal %u: stopping\n", si.ssi_signo);
            return;
        }
        // A closed pipe may report POLLHUP without POLLIN. It has to lead to read as well, which
        // then returns 0 and ends the loop.
        if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A last line without a newline would be lost without this. A read error ends the
            // input in the same way as its real end.
            if (!pending.empty())
                RunCommand(pending.c_str());
            return;
        }
        pending.append(buf, (size_t)n);
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (RunCommand(line.c_str()) == Verdict::kStop)
                return;
        }
    }
}

const char kCommandHelp[] =
    "Commands, one a line (standard input or --script; # starts a comment):\n"
    "  features [NAME...]      ReactToActiveFeatures (CORE and TEST are always on)\n"
    "  send DST:TYPE [sync|async] [flags=N] [result=N] [text=WORD]\n"
    "                          an event from the core module (hex ids), with a placed\n"
    "                          dispatch result of type N printed after a synchronous send;\n"
    "                          text=WORD makes a NUL-terminated copy of WORD the event's\n"
    "                          payload, freed with the event (a module's arguments)\n"
    "  query TYPE RESULT_TYPE  a synchronous query to the Event Dispatcher with a placed\n"
    "                          dispatch result; prints its status and non-zero words\n"
    "  scan DIR [id=47d00c|ffffc0d|ffffc0e] [profile=N] [event=N] [option=N] [uuid=TEXT]\n"
    "                          a synchronous scan request to 0x47d000 for each regular file\n"
    "                          of DIR (not its subfolders, links not followed, in name\n"
    "                          order) with the file's I/O plug-in. 47d00c (the default)\n"
    "                          places a type-1 result and prints the verdict; ffffc0d\n"
    "                          prints the scan result sent back; ffffc0e expects no reply.\n"
    "                          Defaults: profile=1 event=1 option=0 uuid=0000-0000-0000;\n"
    "                          numbers decimal or 0x-hex\n"
    "  dispatch-dump           the dispatcher writes and the host prints dispatcher.dmp\n"
    "  wait                    until no event is in flight\n"
    "  reload ID | started ID | ready | dump | counters | sleep MS\n"
    "  say TEXT                prints \"-- TEXT\"\n"
    "  cache-add UUID KIND NAME [COST]\n"
    "                          stores a small verdict for NAME in scan cache KIND (0 AM,\n"
    "                          1 AM-S, 2 AM-RT, 3 IM), attributes from stat of NAME when it\n"
    "                          exists, else zero; COST in ms, default 1\n"
    "  cache-get UUID KIND NAME  prints hit and the verdict, or miss\n"
    "  states                  prints the state block's lines (the caches' statistics)\n"
    "  stop                    the stop order; also on SIGINT, SIGTERM, end of input and\n"
    "                          when the core takes the stop-process event 0x100401\n"
    "After start the host publishes state-ready (0x119016) through the dispatcher.\n"
    "Every event the core takes is recorded in core.trace (type, source, payload size).\n"
    "A stop signal during start-up stops the host once the running module call\n"
    "returns, or after --stop-wait seconds without the stop order.\n"
    "Exit status: 0, 2 for a usage error, 3 when a start-up step failed or hung.\n";

bool ParseOptions(int argc, char **argv, Options &o) {
    // The entries point into o, so the parser writes straight into it. A filename array collects
    // repeated options: --encrypt a --encrypt b gives a, b and a closing null.
    GOptionEntry entries[] = {
        {"root", 0, 0, G_OPTION_ARG_FILENAME, &o.root,
         "Install root put before every absolute path", "DIR"},
        {"workdir", 0, 0, G_OPTION_ARG_FILENAME, &o.workdir, "Working directory", "DIR"},
        {"key", 0, 0, G_OPTION_ARG_FILENAME, &o.keyFile, "Content key file (owner only)", "FILE"},
        {"argfile", 0, 0, G_OPTION_ARG_FILENAME, &o.argFile, "Module argument file", "FILE"},
        {"script", 0, 0, G_OPTION_ARG_FILENAME, &o.script,
         "Read commands from FILE, not standard input", "FILE"},
        {"platform", 0, 0, G_OPTION_ARG_INT, &o.platform, "Running platform (1 host, 2 appliance)",
         "N"},
        {"hook", 0, 0, G_OPTION_ARG_NONE, &o.hook, "Add the hook arguments", nullptr},
        {"kvva", 0, 0, G_OPTION_ARG_NONE, &o.kvva, "Run as on the virtual appliance", nullptr},
        {"log-mask", 0, 0, G_OPTION_ARG_INT, &o.logMask, "Log levels produced (bit mask)", "MASK"},
        {"pool-mode", 0, 0, G_OPTION_ARG_INT, &o.poolMode, "Thread-pool mode fixed by the host",
         "N"},
        {"max-event", 0, 0, G_OPTION_ARG_INT, &o.maxEvent, "In-flight limit of droppable events",
         "N"},
        {"stop-wait", 0, 0, G_OPTION_ARG_INT, &o.stopWait,
         "Seconds a stop signal during start-up waits for the module call (default 10)", "SEC"},
        {"encrypt", 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &o.encrypt, "Encrypt IN to OUT (give twice)",
         "PATH"},
        {"decrypt", 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &o.decrypt, "Decrypt IN to OUT (give twice)",
         "PATH"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    GOptionContext *ctx = g_option_context_new("- anti-malware daemon stand-in");
    g_option_context_add_main_entries(ctx, entries, nullptr);
    g_option_context_set_description(ctx, kCommandHelp);
    GError *err = nullptr;
    bool ok = g_option_context_parse(ctx, &argc, &argv, &err);
    if (!ok) {
        fprintf(stderr, "kv_am: %s\n", err->message);
        g_error_free(err);
    }
    g_option_context_free(ctx);
    return ok;
}

void FreeOptions(Options &o) {
    g_free(o.root);
    g_free(o.workdir);
    g_free(o.keyFile);
    g_free(o.argFile);
    g_free(o.script);
    g_strfreev(o.encrypt);
    g_strfreev(o.decrypt);
    // Clears the freed pointers, so a second call finds nothing left to free.
    o = Options();
}

int Transform(const Options &o) {
    // --encrypt wins when both options are given. Status 2 stands for wrong usage, 1 for a key or
    // a file that could not be handled.
    gchar **paths = o.encrypt != nullptr ? o.encrypt : o.decrypt;
    if (g_strv_length(paths) != 2 || o.keyFile == nullptr) {
        fprintf(stderr,
                "kv_am: --key FILE and --encrypt IN --encrypt OUT (or --decrypt) are needed\n");
        return 2;
    }
    ContentMgr *cm = ContentMgr::GetInstance();
    if (!cm->LoadContentKeyFile(o.keyFile))
        return 1;
    bool ok = o.encrypt != nullptr ? cm->EncryptFile(paths[0], paths[1])
                                   : cm->DecryptFile(paths[0], paths[1]);
    return ok ? 0 : 1;
}

// The daemon's start-up order; false when a step failed (the host goes on,
// so that the stop order and the dump still run).
bool StartUp(const Options &o, GThread **consumer) {
    bool ok = true;
    vesk_log_key_init();
    vesk_log_init();
    vesk_thread_pool_mode_set_default();
    VESKStates::GetInstance()->SetProcessType(VESKStates::PROCESS_TYPE_WORKER);
    // A missing state block or version file is reported without clearing ok. The failures further
    // down do clear it, and the host then exits with 3.
    if (!VESKStates::GetInstance()->InitStates())
        printf("start-up: no shared state block\n");
    if (!AgentVersion::GetInstance()->ReadAgentVersionFromFile())
        printf("start-up: no agent version file\n");
    // Without the context there is no queue for the consumer and no stop order to run, so this is
    // the one step here that ends the process at once.
    if (init_vesk_ctx() == nullptr) {
        fprintf(stderr, "kv_am: no event context\n");
        exit(1);
    }
    *consumer = g_thread_new("core_queue", CoreConsumer, nullptr);

    FeatureMgr *fm = FeatureMgr::GetInstance();
    fm->Init((uint32_t)o.platform, o.hook);
    if (!ContentMgr::GetInstance()->LoadContentKeyFile(o.keyFile)) {
        printf("start-up: content key not loaded\n");
        ok = false;
    }
    if (!fm->LoadFeatureSetMappingFile()) {
        printf("start-up: LoadFeatureSetMappingFile failed\n");
        ok = false;
    }
    if (o.argFile != nullptr && !fm->ParseArgumentFile(o.argFile)) {
        printf("start-up: ParseArgumentFile failed\n");
        ok = false;
    }
    fm->Dump();

    // The consumer thread already runs at this point, so events that modules send to the core
    // while they start are taken.
    ModuleMgr *mm = ModuleMgr::GetInstance();
    if (!mm->Init()) {
        printf("start-up: ModuleMgr::Init failed\n");
        ok = false;
    }
    // Modules are started only when their init succeeded, while a failed ModuleMgr::Init above
    // does not keep InitAllModules from being tried.
    if (!mm->InitAllModules()) {
        printf("start-up: InitAllModules failed\n");
        ok = false;
    } else if (!mm->StartAllModules()) {
        printf("start-up: StartAllModules failed\n");
        ok = false;
    }
    PrintDump("after start");
    // The dispatcher announces that the daemon is ready; its stand-in hands
    // the event to the subscribers.
    // Synchronous, so that every subscriber has it before the first command.
    std::string back =
        SendFromCore(VESK_MODULE_DISPATCHER, VESK_EVENT_DISPATCHER_STATE_READY, true, 0, false, 0);
    // "no event" is SendFromCore's word for an event it could not build; another text means that
    // the synchronous send has returned.
    printf("start-up: state ready %s\n", back == "no event" ? "not published" : "published");
    const char *ctype = setlocale(LC_CTYPE, nullptr);
    printf("start-up: locale %s\n", ctype != nullptr ? ctype : "unknown");
    fflush(stdout);
    return ok;
}

// Start-up runs on its own thread, so that the main thread keeps hearing
// stop signals while a module's init or start takes long.
struct StartUpRun {
    // Borrowed from main, which joins the thread or ends the process before it frees the options.
    const Options *options;
    int doneFd;
    // consumer and ok are written by the start-up thread and read by main after g_thread_join,
    // which orders the two, so they need no lock.
    GThread *consumer = nullptr;
    bool ok = false;
};

gpointer StartUpThread(gpointer data) {
    auto *run = static_cast<StartUpRun *>(data);
    run->ok = StartUp(*run->options, &run->consumer);
    char byte = 1;
    // The byte is sent whether start-up succeeded or not; ok carries the outcome. An interrupted
    // write is tried again, as main waits for this byte.
    while (write(run->doneFd, &byte, 1) < 0 && errno == EINTR) {
    }
    return nullptr;
}

// What a stop signal during start-up waits for, in words.
std::string RunningCall() {
    std::string op, path;
    if (!ModuleMgr::GetInstance()->CurrentCall(op, path))
        return "start-up";
    return op + " of module " + path;
}

void HostLine(const std::string &text) {
    printf("%s\n", text.c_str());
    fflush(stdout);
    VESK_LOG(2, "%s", text.c_str());
}

// kStopAfter means that a signal came but start-up still finished, so main skips the commands and
// runs the stop order. After kHung not even that can run.
enum class StartUpEnd { kDone, kStopAfter, kHung };

// Waits for start-up; a stop signal meanwhile waits at most stopWait
// seconds more for the module call that runs.
StartUpEnd AwaitStartUp(int doneFd, int sigfd, int stopWait) {
    struct pollfd p[2] = {{doneFd, POLLIN, 0}, {sigfd, POLLIN, 0}};
    for (;;) {
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return StartUpEnd::kDone;
        }
        // Tested before the signal. If both are ready, start-up counts as done and the signal
        // stays unread in sigfd, where CommandLoop finds it and stops.
        if (p[0].revents != 0)
            return StartUpEnd::kDone;
        if (p[1].revents & POLLIN)
            break;
    }
    struct signalfd_siginfo si;
    unsigned signo = read(sigfd, &si, sizeof si) == (ssize_t)sizeof si ? si.ssi_signo : 0;
    HostLine("signal " + std::to_string(signo) + " during start-up: stopping once " +
             RunningCall() + " returns");
    // A fixed end on the monotonic clock: after EINTR the loop waits for what is left and does not
    // start over. With stopWait 10 the first wait is about 10000 ms.
    const gint64 until = g_get_monotonic_time() + (gint64)stopWait * G_USEC_PER_SEC;
    for (;;) {
        gint64 left_ms = (until - g_get_monotonic_time()) / 1000;
        // poll takes a negative timeout as no limit, so a deadline already passed has to become 0,
        // which still checks the descriptor once.
        if (left_ms < 0)
            left_ms = 0;
        // Watches the first entry alone, so a second signal does not cut the wait short.
        int n = poll(p, 1, (int)left_ms);
        if (n > 0)
            return StartUpEnd::kStopAfter;
        if (n == 0 || errno != EINTR)
            break;
    }
    HostLine(RunningCall() + " did not return within " + std::to_string(stopWait) +
             " s of the stop signal: exiting without the stop order");
    return StartUpEnd::kHung;
}

void StopOrder(GThread *consumer) {
    ModuleMgr *mm = ModuleMgr::GetInstance();
    // A paused gate would hold the disable-hook event forever.
    vesk_event_thread_resume();
    mm->StopAllModules();
    PrintDump("after stop");
    // No pool thread may be inside a module's code when it is closed.
    WaitNoneInFlight();
    mm->ReleaseAllModules();
    // Set after the modules are released, so the core queue has a taker during their whole stop.
    // The consumer then leaves at its next empty wait.
    g_coreStop.store(true);
    g_thread_join(consumer);
    GAsyncQueue *q = get_vesk_ctx()->core_queue;
    // Takes what was queued after the consumer's last empty pop. These events are counted in
    // core_taken but get no line in core.trace.
    while (gpointer ev = g_async_queue_try_pop(q)) {
        vesk_event_release(static_cast<vesk_event *>(ev));
        g_coreTaken.fetch_add(1);
    }
    PrintCounters();
    VESKStates::GetInstance()->DeinitStates();
    vesk_log_fini();
}

} // namespace

int main(int argc, char **argv) {
    // Detection reports decode paths by the locale's multibyte rules: the
    // daemon runs in a UTF-8 locale, whatever its environment says.
    if (setlocale(LC_ALL, "C.UTF-8") == nullptr)
        fprintf(stderr, "kv_am: the C.UTF-8 locale is not available, paths decode as ASCII\n");
    Options o;
    if (!ParseOptions(argc, argv, o))
        return 2;
    // Converting files needs no modules, so the program ends here, before signals, threads and the
    // working directory are set up. Relative paths refer to the directory it was started in.
    if (o.encrypt != nullptr || o.decrypt != nullptr) {
        int rc = Transform(o);
        FreeOptions(o);
        return rc;
    }
    if (o.keyFile == nullptr || o.workdir == nullptr) {
        fprintf(stderr, "kv_am: --workdir DIR and --key FILE are needed (see --help)\n");
        FreeOptions(o);
        return 2;
    }

    // Signals are taken through a descriptor: block them before any thread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Threads inherit this mask. One created before it could still take SIGINT or SIGTERM by the
    // default action, which ends the process without the stop order.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sigfd = signalfd(-1, &set, SFD_CLOEXEC);
    // Made before the start-up thread exists, since the consumer reads g_coreStopFd without a
    // lock.
    g_coreStopFd = eventfd(0, EFD_CLOEXEC);

    // Paths given relative to where the host was started stay valid after
    // it enters its working directory.
    for (gchar **p : {&o.root, &o.workdir, &o.keyFile, &o.argFile, &o.script}) {
        if (*p != nullptr) {
            // The null base stands for the current directory, so this must come before chdir. The
            // result is new GLib memory that takes the old string's place and is freed by
            // FreeOptions.
            gchar *abs = g_canonicalize_filename(*p, nullptr);
            g_free(*p);
            *p = abs;
        }
    }

    int in = STDIN_FILENO;
    if (o.script != nullptr) {
        in = vesk_open_regular(o.script, 0, nullptr);
        if (in < 0) {
            fprintf(stderr, "kv_am: cannot open %s: %s\n", o.script,
                    errno == EINVAL ? "not a regular file" : g_strerror(errno));
            FreeOptions(o);
            return 2;
        }
    }

    // Tunables first, then the install root and the working directory.
    if (o.logMask >= 0)
        vesk_log_mask = o.logMask;
    if (o.poolMode != 0)
        vesk_thread_pool_mode_ini = o.poolMode;
    if (o.maxEvent >= 0)
        vesk_max_event = o.maxEvent;
    // These globals are written before the first thread is created, so start-up and the threads it
    // makes find them set.
    vesk_running_platform = o.platform;
    vesk_running_on_kvva = o.kvva ? 1 : 0;
    vesk_started_time_us = (uint64_t)g_get_real_time();
    // GUIDs draw on rand: two starts within one second must not share a seed.
    srand((unsigned)time(nullptr) ^ ((unsigned)getpid() << 16) ^ (unsigned)g_get_monotonic_time());
    if (o.root != nullptr)
        vesk_prefix_set_install_root(o.root);
    // From here on relative names such as core.trace, dispatcher.dmp and the log path set below
    // refer to the working directory.
    if (chdir(o.workdir) != 0) {
        fprintf(stderr, "kv_am: cannot enter %s: %s\n", o.workdir, g_strerror(errno));
        if (in != STDIN_FILENO)
            close(in);
        FreeOptions(o);
        return 2;
    }
    vesk_log_path = strdup(".");

    int done[2];
    // A pipe lets AwaitStartUp wait for the thread's end and for a signal in one poll, which
    // g_thread_join could not do.
    if (pipe2(done, O_CLOEXEC) != 0) {
        fprintf(stderr, "kv_am: pipe: %s\n", g_strerror(errno));
        exit(1);
    }
    StartUpRun run{&o, done[1]};
    GThread *starter = g_thread_new("startup", StartUpThread, &run);
    StartUpEnd end = AwaitStartUp(done[0], sigfd, o.stopWait);
    if (end == StartUpEnd::kHung) {
        // The module still holds the manager: no stop order can run, and no
        // exit handler may pull anything from under it.
        vesk_log_fini();
        // _exit does not flush stdio, so buffered output would be lost without this.
        fflush(stdout);
        _exit(3);
    }
    g_thread_join(starter);
    // Closed after the join, because the thread writes to done[1] as its last step.
    close(done[0]);
    close(done[1]);
    // Commands run even when a start-up step failed; that shows in the exit status alone.
    if (end == StartUpEnd::kDone)
        CommandLoop(in, sigfd);
    StopOrder(run.consumer);
    bool ok = run.ok;
    if (in != STDIN_FILENO)
        close(in);
    close(sigfd);
    FreeOptions(o);
    return ok ? 0 : 3;
}
