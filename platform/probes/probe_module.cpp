// A stand-in module: one source built into many libraries, each with its own
// compiled-in id (PROBE_ID), the id it claims (PROBE_REPORTED_ID) and an
// optional fault (PROBE_FAULT_*). It traces every operation to
// "probe-<id>.trace" and to the shared "probes.trace" in the working folder.
//
// Argument text (comma-separated key=value): answer=<int> replies a 4-byte
// integer through the result outputs; delay_us=<n> makes each delivery take
// that long; start_delay_ms=<n> makes start take that long (a module that
// hangs in start); forward=<hex id> passes each event on synchronously to
// that module before answering.
//
// With the Event Dispatcher: subscribe=<hex id>/<hex id>/... subscribes to
// those events at start (priority=<n>, default 2) and unsubscribes them all
// at notify_stop; drop_on=<hex id> unsubscribes them all from inside the
// delivery of that event. A placed dispatch result is answered only when it
// is of the expected type: metrics_at=<byte position> writes the probe's id
// as a 32-bit word there in a metrics block, verdict=<n> sets the status of
// a real-time verdict, words=<index>:<value>/... writes those 32-bit words
// into a placed machine-status result (type 5); metrics_pattern=1 fills a
// whole metrics block with the pattern of metrics_pattern.h (before
// metrics_at=, so that both can be given). A scan request (0x47d00c
// with a request payload) is traced with its path, real path and option,
// so that tests see how a sender prepared it.
//
// Every delivery's payload (its size and its first 256 bytes in hex) is
// also traced to "probe-<id>.payload.trace", so that tests read what was
// sent without changing the operation trace.
//
// Replies of the relayed commands, in place of answer=: reply=record:OFF:LEN:
// SIZE places a SIZE-byte record (bytes 0xa5) with the u32 LEN at byte OFF;
// reply=text:TEXT the text without its NUL; reply=hex:HEX those bytes;
// reply=u64:A/B/... those 64-bit counters; reply=empty a reply of size 0;
// reply=none nothing. ods_code=<n> (with ods_scanned=, ods_infected= and
// ods_entry=PATH|VIRUS|MAJOR|ACTION|QID|ERROR, in list order, "-" for an
// absent text) places a conversion result on the on-demand sync event
// 0x500401, as the component that scans for it would. Each delivery also
// appends "type=... lent=0|1 ptr=... text=..." to "probe-<id>.lent.trace":
// lent=1 for a payload placed without a destructor, and the text of a
// payload that comes without a size (NUL-terminated) or, for the
// recommendation scan, the text its request points to.
//
// announce=<hex id> sends that event asynchronously to the dispatcher at the
// end of start, as scan control announces itself; start_delay_us=<n> then
// keeps start from returning for that long, so that whatever the
// announcement sets off runs while this module is not started yet.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

#include <glib.h>

#include "EventDispatch.h"
#include "metrics_pattern.h"
#include "probe_trace.h"
#include "vesk_defs.h"
#include "vesk_event.h"
#include "vesk_module.h"
#include "vesk_ondemand.h"
#include "vesk_scan_request.h"

#ifndef PROBE_ID
#error "PROBE_ID is compiled in"
#endif
#ifndef PROBE_REPORTED_ID
#define PROBE_REPORTED_ID PROBE_ID
#endif

namespace {

constexpr uint32_t kMagic = 0x50524f42; // live context
constexpr uint32_t kDead = 0xdeadbeef;  // destroyed context
constexpr uint32_t kScanRequest = 0x47d00c;

struct Probe {
    uint32_t magic;
    bool answer_set;
    int32_t answer;
    unsigned delay_us;
    unsigned start_delay_ms;
    uint32_t forward;
    vesk_dispatch_entry subs[16];
    uint32_t nsubs;
    uint32_t priority;
    uint32_t drop_on;
    long metrics_at; // -1: none
    bool metrics_pattern;
    bool verdict_set;
    uint32_t verdict;
    uint32_t announce;
    unsigned start_delay_us;
    uint32_t nwords;
    uint32_t word_at[9];
    uint32_t word_value[9];
    struct ForwardReply *fwd; // reply= and ods_*= (owned)
};

constexpr size_t kPayloadTraceCap = 256;

void TracePayload(const vesk_event *ev) {
    static const char digits[] = "0123456789abcdef";
    char hex[kPayloadTraceCap * 2 + 1];
    size_t n = ev->data != nullptr ? (size_t)ev->data_size : 0;
    if (n > kPayloadTraceCap)
        n = kPayloadTraceCap;
    const unsigned char *b = static_cast<const unsigned char *>(ev->data);
    for (size_t i = 0; i < n; ++i) {
        hex[2 * i] = digits[b[i] >> 4];
        hex[2 * i + 1] = digits[b[i] & 15];
    }
    hex[2 * n] = '\0';
    char line[sizeof hex + 128];
    int len = snprintf(line, sizeof line, "type=0x%08x src=0x%08x size=%llu hex=%s\n", ev->type,
                       ev->src_id, (unsigned long long)ev->data_size, hex);
    char file[64];
    snprintf(file, sizeof file, "probe-%08x.payload.trace", (unsigned)PROBE_ID);
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, line, (size_t)len) != len)
        abort();
    close(fd);
}

[[maybe_unused]] void ParseWords(Probe *p, const char *list) {
    gchar **pairs = g_strsplit(list, "/", -1);
    for (gchar **w = pairs; *w != nullptr && p->nwords < G_N_ELEMENTS(p->word_at); ++w) {
        char *end = nullptr;
        unsigned long at = strtoul(*w, &end, 10);
        if (end == *w || *end != ':' || at >= G_N_ELEMENTS(p->word_at))
            continue;
        p->word_at[p->nwords] = (uint32_t)at;
        p->word_value[p->nwords] = (uint32_t)strtoul(end + 1, nullptr, 10);
        p->nwords++;
    }
    g_strfreev(pairs);
}

[[maybe_unused]] void ParseSubscriptions(Probe *p, const char *list) {
    gchar **ids = g_strsplit(list, "/", -1);
    for (gchar **id = ids; *id != nullptr && p->nsubs < G_N_ELEMENTS(p->subs); ++id)
        p->subs[p->nsubs++] = {(uint32_t)strtoul(*id, nullptr, 16), 0, 0, 0};
    g_strfreev(ids);
}

// ---- replies of the relayed commands ----

enum class ReplyKind { kUnset, kNone, kBytes, kEmpty, kRecord };

struct OdsEntry {
    char path[128], virus[64], qid[64];
    bool hasPath, hasVirus, hasQid;
    int32_t major, action, error;
};

struct ForwardReply {
    ReplyKind kind;
    unsigned char bytes[4096];
    size_t nbytes;
    uint32_t recOffset, recLen, recSize;
    bool ods;
    int32_t odsCode;
    uint32_t odsScanned, odsInfected;
    OdsEntry entries[8];
    uint32_t nentries;
};

constexpr uint32_t kOdsSync = 0x500401;
constexpr uint32_t kRecommendation = 0x54b001;

ForwardReply *Fwd(Probe *p) {
    if (p->fwd == nullptr)
        p->fwd = static_cast<ForwardReply *>(calloc(1, sizeof(ForwardReply)));
    return p->fwd;
}

void CopyField(char *field, size_t size, const char *text, bool *has) {
    *has = strcmp(text, "-") != 0;
    if (*has)
        g_strlcpy(field, text, size);
}

void ParseOdsEntry(ForwardReply *f, const char *text) {
    gchar **parts = g_strsplit(text, "|", 6);
    if (g_strv_length(parts) == 6 && f->nentries < G_N_ELEMENTS(f->entries)) {
        OdsEntry &e = f->entries[f->nentries++];
        CopyField(e.path, sizeof e.path, parts[0], &e.hasPath);
        CopyField(e.virus, sizeof e.virus, parts[1], &e.hasVirus);
        e.major = (int32_t)strtol(parts[2], nullptr, 10);
        e.action = (int32_t)strtol(parts[3], nullptr, 10);
        CopyField(e.qid, sizeof e.qid, parts[4], &e.hasQid);
        e.error = (int32_t)strtol(parts[5], nullptr, 10);
    }
    g_strfreev(parts);
}

void ParseReply(ForwardReply *f, const char *spec) {
    if (strcmp(spec, "none") == 0) {
        f->kind = ReplyKind::kNone;
    } else if (strcmp(spec, "empty") == 0) {
        f->kind = ReplyKind::kEmpty;
    } else if (g_str_has_prefix(spec, "text:")) {
        f->kind = ReplyKind::kBytes;
        f->nbytes = g_strlcpy(reinterpret_cast<char *>(f->bytes), spec + 5, sizeof f->bytes);
        if (f->nbytes >= sizeof f->bytes)
            f->nbytes = sizeof f->bytes - 1;
    } else if (g_str_has_prefix(spec, "hex:")) {
        f->kind = ReplyKind::kBytes;
        for (const char *h = spec + 4; h[0] != '\0' && h[1] != '\0' && f->nbytes < sizeof f->bytes;
             h += 2) {
            char two[3] = {h[0], h[1], '\0'};
            f->bytes[f->nbytes++] = (unsigned char)strtoul(two, nullptr, 16);
        }
    } else if (g_str_has_prefix(spec, "u64:")) {
        f->kind = ReplyKind::kBytes;
        gchar **vals = g_strsplit(spec + 4, "/", -1);
        for (gchar **v = vals; *v != nullptr && f->nbytes + 8 <= sizeof f->bytes; ++v) {
            uint64_t n = g_ascii_strtoull(*v, nullptr, 10);
            memcpy(f->bytes + f->nbytes, &n, sizeof n);
            f->nbytes += sizeof n;
        }
        g_strfreev(vals);
    } else if (g_str_has_prefix(spec, "record:")) {
        f->kind = ReplyKind::kRecord;
        unsigned off = 0, len = 0, size = 0;
        if (sscanf(spec + 7, "%u:%u:%u", &off, &len, &size) == 3) {
            f->recOffset = off;
            f->recLen = len;
            f->recSize = size;
        }
    }
}

// True when kv was one of the relayed commands' arguments.
[[maybe_unused]] bool ParseForwardArg(Probe *p, const char *kv) {
    const char *eq = strchr(kv, '=');
    if (g_str_has_prefix(kv, "reply=")) {
        ParseReply(Fwd(p), eq + 1);
    } else if (g_str_has_prefix(kv, "ods_code=")) {
        Fwd(p)->ods = true;
        Fwd(p)->odsCode = (int32_t)strtol(eq + 1, nullptr, 10);
    } else if (g_str_has_prefix(kv, "ods_scanned=")) {
        Fwd(p)->odsScanned = (uint32_t)strtoul(eq + 1, nullptr, 10);
    } else if (g_str_has_prefix(kv, "ods_infected=")) {
        Fwd(p)->odsInfected = (uint32_t)strtoul(eq + 1, nullptr, 10);
    } else if (g_str_has_prefix(kv, "ods_entry=")) {
        ParseOdsEntry(Fwd(p), eq + 1);
    } else {
        return false;
    }
    return true;
}

char *DupOrNull(const char *text, bool has) {
    return has ? g_strdup(text) : nullptr;
}

void PlaceOdsResult(const ForwardReply *f, vesk_event *ev) {
    vesk_convert_ods_sync_result *r = vesk_event_new_convert_ods_sync_result();
    vesk_ods_sync_response *resp = vesk_event_new_ods_sync_response();
    if (r == nullptr || resp == nullptr) {
        vesk_event_free_convert_ods_sync_result(r);
        vesk_event_free_ods_sync_response(resp);
        return;
    }
    r->word = f->odsCode;
    r->response = resp;
    resp->numOfFileScanned = f->odsScanned;
    resp->numOfFileInfected = f->odsInfected;
    vesk_ods_sync_infected_file **tail = &resp->infectedFiles;
    for (uint32_t i = 0; i < f->nentries; ++i) {
        const OdsEntry &e = f->entries[i];
        vesk_ods_sync_infected_file *n = vesk_event_new_ods_sync_infected_file();
        if (n == nullptr)
            break;
        n->path = DupOrNull(e.path, e.hasPath);
        n->virusName = DupOrNull(e.virus, e.hasVirus);
        n->virusMajorType = e.major;
        n->action = e.action;
        n->quarantineID = DupOrNull(e.qid, e.hasQid);
        n->errorCode = e.error;
        *tail = n;
        tail = &n->next;
    }
    if (ev->result != nullptr)
        (ev->result_free ? ev->result_free : free)(ev->result);
    ev->result = r;
    ev->result_size = sizeof *r;
    ev->result_free = [](void *v) {
        vesk_event_free_convert_ods_sync_result(static_cast<vesk_convert_ods_sync_result *>(v));
    };
}

// True when a reply of the relayed commands was chosen (answer= then
// stays unused).
bool PlaceForwardReply(const Probe *p, vesk_event *ev, void **result, uint64_t *result_size) {
    const ForwardReply *f = p->fwd;
    if (f == nullptr)
        return false;
    if (f->ods && ev->type == kOdsSync) {
        PlaceOdsResult(f, ev);
        return true;
    }
    if (f->kind == ReplyKind::kUnset || result == nullptr || result_size == nullptr)
        return f->kind != ReplyKind::kUnset;
    void *buf = nullptr;
    uint64_t size = 0;
    switch (f->kind) {
    case ReplyKind::kUnset:
    case ReplyKind::kNone:
        return true;
    case ReplyKind::kEmpty:
        buf = malloc(1);
        break;
    case ReplyKind::kBytes:
        // One byte more, a NUL: a text reply is a C text whose size leaves
        // the NUL out.
        buf = calloc(1, f->nbytes + 1);
        if (buf != nullptr)
            memcpy(buf, f->bytes, f->nbytes);
        size = f->nbytes;
        break;
    case ReplyKind::kRecord:
        buf = malloc(f->recSize > 0 ? f->recSize : 1);
        if (buf != nullptr) {
            memset(buf, 0xa5, f->recSize);
            if ((uint64_t)f->recOffset + 4 <= f->recSize)
                memcpy(static_cast<char *>(buf) + f->recOffset, &f->recLen, 4);
        }
        size = f->recSize;
        break;
    }
    *result = buf;
    *result_size = buf != nullptr ? size : 0;
    return true;
}

void TraceLent(const vesk_event *ev) {
    char text[300] = "";
    if (ev->data != nullptr && ev->data_size == 0) {
        g_strlcpy(text, static_cast<const char *>(ev->data), sizeof text);
    } else if (ev->type == kRecommendation && ev->data != nullptr && ev->data_size == 64) {
        const char *req = nullptr;
        memcpy(&req, static_cast<const char *>(ev->data) + 56, sizeof req);
        if (req != nullptr)
            g_strlcpy(text, req, sizeof text);
    }
    char line[512];
    int len = snprintf(line, sizeof line, "type=0x%08x lent=%d ptr=%p text=%s\n", ev->type,
                       ev->data != nullptr && ev->data_free == nullptr, ev->data, text);
    if (len >= (int)sizeof line)
        len = (int)sizeof line - 1;
    char file[64];
    snprintf(file, sizeof file, "probe-%08x.lent.trace", (unsigned)PROBE_ID);
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, line, (size_t)len) != len)
        abort();
    close(fd);
}

#define Trace(...) ProbeTrace(PROBE_ID, __VA_ARGS__)

Probe *Live(void *ctx) {
    Probe *p = static_cast<Probe *>(ctx);
    if (p == nullptr || p->magic != kMagic)
        abort(); // an operation reached a context that is gone
    return p;
}

void *probe_init(const char *args) {
    Trace("init args=%s", args != nullptr ? args : "");
#ifdef PROBE_FAULT_INITFAIL
    return nullptr;
#else
    Probe *p = static_cast<Probe *>(calloc(1, sizeof(Probe)));
    p->magic = kMagic;
    p->priority = 2;
    p->metrics_at = -1;
    gchar **pairs = g_strsplit(args != nullptr ? args : "", ",", -1);
    for (gchar **kv = pairs; *kv != nullptr; ++kv) {
        const char *eq = strchr(*kv, '=');
        if (eq == nullptr)
            continue;
        if (g_str_has_prefix(*kv, "answer=")) {
            p->answer_set = true;
            p->answer = (int32_t)strtol(eq + 1, nullptr, 10);
        } else if (g_str_has_prefix(*kv, "delay_us=")) {
            p->delay_us = (unsigned)strtoul(eq + 1, nullptr, 10);
        } else if (g_str_has_prefix(*kv, "start_delay_ms=")) {
            p->start_delay_ms = (unsigned)strtoul(eq + 1, nullptr, 10);
        } else if (g_str_has_prefix(*kv, "forward=")) {
            p->forward = (uint32_t)strtoul(eq + 1, nullptr, 16);
        } else if (g_str_has_prefix(*kv, "subscribe=")) {
            ParseSubscriptions(p, eq + 1);
        } else if (g_str_has_prefix(*kv, "priority=")) {
            p->priority = (uint32_t)strtoul(eq + 1, nullptr, 10);
        } else if (g_str_has_prefix(*kv, "drop_on=")) {
            p->drop_on = (uint32_t)strtoul(eq + 1, nullptr, 16);
        } else if (g_str_has_prefix(*kv, "metrics_pattern=")) {
            p->metrics_pattern = strcmp(eq + 1, "1") == 0;
        } else if (g_str_has_prefix(*kv, "metrics_at=")) {
            p->metrics_at = strtol(eq + 1, nullptr, 10);
        } else if (g_str_has_prefix(*kv, "announce=")) {
            p->announce = (uint32_t)strtoul(eq + 1, nullptr, 16);
        } else if (g_str_has_prefix(*kv, "start_delay_us=")) {
            p->start_delay_us = (unsigned)strtoul(eq + 1, nullptr, 10);
        } else if (g_str_has_prefix(*kv, "words=")) {
            ParseWords(p, eq + 1);
        } else if (g_str_has_prefix(*kv, "verdict=")) {
            p->verdict_set = true;
            p->verdict = (uint32_t)strtoul(eq + 1, nullptr, 10);
        } else if (ParseForwardArg(p, *kv)) {
        }
    }
    g_strfreev(pairs);
    return p;
#endif
}

void probe_destroy(void *ctx) {
    Probe *p = Live(ctx);
    Trace("destroy");
    p->magic = kDead;
    free(p->fwd);
    free(p);
}

int probe_start(void *ctx) {
    [[maybe_unused]] Probe *p = Live(ctx);
    Trace("start");
    if (p->start_delay_ms > 0)
        g_usleep((gulong)p->start_delay_ms * 1000);
#ifdef PROBE_FAULT_STARTFAIL
    return 1;
#else
    if (p->nsubs > 0) {
        for (uint32_t i = 0; i < p->nsubs; ++i)
            p->subs[i].priority = p->priority;
        VESKDispatchEventRegister(PROBE_ID, p->nsubs, p->subs);
    }
    if (p->announce != 0) {
        if (vesk_event *ev = vesk_event_alloc(0)) {
            ev->dst_id = VESK_MODULE_DISPATCHER;
            ev->src_id = PROBE_ID;
            ev->type = p->announce;
            send_vesk_event_async(ev);
            vesk_event_release(ev);
            Trace("announced 0x%08x", p->announce);
        }
    }
    if (p->start_delay_us > 0)
        g_usleep(p->start_delay_us);
    return 0;
#endif
}

int probe_stop(void *ctx) {
    Live(ctx);
    Trace("stop");
    return 0;
}

int probe_notify_stop(void *ctx) {
    Probe *p = Live(ctx);
    Trace("notify_stop");
    if (p->nsubs > 0)
        VESKDispatchEventUnregister(PROBE_ID, 0, nullptr);
    return 0;
}

// Writes only into a placed result of the type this probe answers.
void AnswerDispatch(const Probe *p, vesk_event *ev) {
    if (p->metrics_pattern) {
        if (EventDispatchResult *r = EventDispatchResultOf(ev, VESK_DISPATCH_RESULT_TYPE_METRICS))
            (void)probe_pattern::Fill(static_cast<EventDispatchResultMetrics *>(r->data));
    }
    if (p->metrics_at >= 0) {
        if (EventDispatchResult *r = EventDispatchResultOf(ev, VESK_DISPATCH_RESULT_TYPE_METRICS)) {
            uint32_t id = PROBE_ID;
            if ((size_t)p->metrics_at <= r->size - sizeof id && p->metrics_at % 4 == 0)
                memcpy(static_cast<char *>(r->data) + p->metrics_at, &id, sizeof id);
        }
    }
    if (p->nwords > 0) {
        if (EventDispatchResult *r =
                EventDispatchResultOf(ev, VESK_DISPATCH_RESULT_TYPE_QUERY_VM)) {
            for (uint32_t i = 0; i < p->nwords; ++i)
                if ((size_t)(p->word_at[i] + 1) * 4 <= r->size)
                    memcpy(static_cast<char *>(r->data) + 4 * p->word_at[i], &p->word_value[i], 4);
        }
    }
    if (p->verdict_set) {
        if (EventDispatchResult *r =
                EventDispatchResultOf(ev, VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION))
            r->status = p->verdict;
    }
}

uint32_t probe_interested_event(void *) {
    return PROBE_ID;
}

int probe_receive_event(void *ctx, struct _vesk_event *ev, void **result, uint64_t *result_size) {
    Probe *p = Live(ctx);
    Trace("receive type=0x%08x src=0x%08x sync=%u seq=%u thread=%ld", ev->type, ev->src_id,
          ev->sync, (unsigned)ev->seq, (long)syscall(SYS_gettid));
    TracePayload(ev);
    TraceLent(ev);
    if (ev->type == kScanRequest && ev->data != nullptr &&
        ev->data_size == sizeof(vesk_scan_request)) {
        const vesk_scan_request *r = static_cast<const vesk_scan_request *>(ev->data);
        Trace("scan path=%s real_path=%s option=0x%08x plugin=%d", r->path ? r->path : "",
              r->real_path ? r->real_path : "", r->option, r->ioplugin != nullptr);
    }
    if (p->delay_us > 0)
        g_usleep(p->delay_us);
    if (p->drop_on != 0 && ev->type == p->drop_on) {
        VESKDispatchEventUnregister(PROBE_ID, 0, nullptr);
        Trace("dropped subscriptions");
    }
    AnswerDispatch(p, ev);
    if (p->forward != 0) {
        vesk_event *next = vesk_event_alloc(0);
        if (next != nullptr) {
            next->dst_id = p->forward;
            next->src_id = PROBE_ID;
            next->type = ev->type;
            send_vesk_event_sync(next);
            vesk_event_release(next);
        }
    }
    Live(ctx);
    if (PlaceForwardReply(p, ev, result, result_size))
        return 0;
    if (p->answer_set && result != nullptr && result_size != nullptr) {
        int32_t *answer = static_cast<int32_t *>(malloc(sizeof *answer));
        *answer = p->answer;
        *result = answer;
        *result_size = sizeof *answer;
    }
    return 0;
}

[[maybe_unused]] uint32_t probe_module_id(void) {
    return PROBE_REPORTED_ID;
}

[[maybe_unused]] vesk_module_ops probe_ops = {
    probe_init, probe_destroy,          probe_start,
    probe_stop, probe_interested_event, probe_receive_event,
#ifdef PROBE_FAULT_NULLID
    nullptr,
#else
    probe_module_id,
#endif
    nullptr,    probe_notify_stop,
};

} // namespace

#ifdef PROBE_FAULT_NOSYM
extern "C" VESK_EXPORT vesk_module_ops *get_vesk_operation_table(void) {
    return &probe_ops;
}
#else
extern "C" VESK_EXPORT vesk_module_ops *get_vesk_operations(void) {
#ifdef PROBE_FAULT_NULLTABLE
    return nullptr;
#else
    return &probe_ops;
#endif
}
#endif
