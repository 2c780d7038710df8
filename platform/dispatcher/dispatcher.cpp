// The Event Dispatcher stand-in: a module (id 0x119000) that keeps the
// subscription table and hands each shared event on to its subscribers.
//
// Delivery: the subscribers of the event's id are copied under the lock and
// the lock is released; each is then delivered the same record, in the
// sender's thread, in the order priority (lower first), then registration.
// A synchronous sender therefore reads every subscriber's answer in its
// placed dispatch result when its send returns. Subscribers subscribe and
// unsubscribe from inside deliveries, so the lock is never held across one.
// Each subscriber is checked again just before its delivery: once an
// unsubscription has returned, no delivery that starts afterwards reaches
// the module (a registration that only replaces its own keeps it). One that another thread had
// already begun may still finish; waiting for it could deadlock against the module's own locks, and
// the module manager's use count keeps an unload safe from it.
//
// Operations are traced like the probes' ("probe-00119000.trace" and the
// shared "probes.trace"); the dump event writes "dispatcher.dmp".
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <glib.h>

#include "EventDispatch.h"
#include "module_mgr.h"
#include "probe_trace.h"
#include "vesk_event.h"
#include "vesk_ids.h"
#include "vesk_log.h"
#include "vesk_module.h"
#include "vesk_time.h"

namespace {

constexpr uint32_t kSelf = VESK_MODULE_DISPATCHER;
constexpr const char *kDumpFile = "dispatcher.dmp";
// A list longer than this is taken for a broken record, not a table.
constexpr uint32_t kMaxListCount = 4096;

struct EventName {
    uint32_t id;
    const char *name;
};
constexpr EventName kEventNames[] = {
#define VESK_DISPATCHER_EVENT(name, id) {id, "VESK_EVENT_DISPATCHER_" #name},
#define VESK_COMMON_EVENT(name, id) {id, "VESK_EVENT_COMMON_" #name},
#include "vesk_ids.def"
};
static_assert(sizeof kEventNames / sizeof kEventNames[0] == 39, "every dispatcher and common id");

const char *NameOf(uint32_t id) {
    for (const EventName &e : kEventNames)
        if (e.id == id)
            return e.name;
    return "-";
}

struct Sub {
    uint32_t module;
    uint32_t priority;
    uint32_t mode;
    uint32_t flag;
    uint64_t serial; // registration order; a new registration gets a new one
};

struct Dispatcher {
    std::mutex lock;
    // Per event id, kept sorted by (priority, serial): the delivery order.
    std::unordered_map<uint32_t, std::vector<Sub>> subs;
    uint64_t next_serial = 1;
    uint32_t disable_hook_count = 0;
    uint64_t disable_hook_ns = 0;
};

bool Before(const Sub &a, const Sub &b) {
    return a.priority != b.priority ? a.priority < b.priority : a.serial < b.serial;
}

// Caller holds the lock. A module subscribes to an id once: a second
// registration replaces the first and takes its place by the new priority.
void Subscribe(Dispatcher *d, uint32_t module, const vesk_dispatch_entry &e) {
    std::vector<Sub> &list = d->subs[e.event];
    list.erase(
        std::remove_if(list.begin(), list.end(), [&](const Sub &s) { return s.module == module; }),
        list.end());
    Sub s{module, e.priority, e.mode, e.flag, d->next_serial++};
    list.insert(std::upper_bound(list.begin(), list.end(), s, Before), s);
}

// Caller holds the lock; returns how many went.
size_t Unsubscribe(Dispatcher *d, uint32_t module, uint32_t event) {
    auto it = d->subs.find(event);
    if (it == d->subs.end())
        return 0;
    std::vector<Sub> &list = it->second;
    size_t before = list.size();
    list.erase(
        std::remove_if(list.begin(), list.end(), [&](const Sub &s) { return s.module == module; }),
        list.end());
    size_t gone = before - list.size();
    if (list.empty())
        d->subs.erase(it);
    return gone;
}

size_t UnsubscribeAll(Dispatcher *d, uint32_t module) {
    size_t gone = 0;
    std::vector<uint32_t> events;
    for (const auto &entry : d->subs)
        events.push_back(entry.first);
    for (uint32_t event : events)
        gone += Unsubscribe(d, module, event);
    return gone;
}

// A module may not subscribe itself to the dispatcher's own control events,
// nor may the dispatcher be a subscriber (it would deliver to itself).
bool Acceptable(uint32_t module, uint32_t event) {
    switch (event) {
    case VESK_EVENT_DISPATCHER_REGISTER:
    case VESK_EVENT_DISPATCHER_UNREGISTER:
    case VESK_EVENT_DISPATCHER_DUMP:
    case VESK_EVENT_DISPATCHER_DISABLE_HOOK:
    case VESK_EVENT_DISPATCHER_REGISTER_LIST:
    case VESK_EVENT_DISPATCHER_UNREGISTER_LIST:
        return false;
    default:
        return module != 0 && module != kSelf;
    }
}

void RegisterList(Dispatcher *d, const vesk_event *ev) {
    const auto *l = static_cast<const vesk_dispatch_register_list *>(ev->data);
    if (l == nullptr || ev->data_size != sizeof *l || l->entries == nullptr || l->count == 0 ||
        l->count > kMaxListCount || l->module == 0 || l->module == kSelf) {
        VESK_LOG(3, "[DISPATCHER] Refuse register list from 0x%.08x: size=%llu", ev->src_id,
                 (unsigned long long)ev->data_size);
        return;
    }
    uint32_t taken = 0;
    {
        std::lock_guard<std::mutex> g(d->lock);
        for (uint32_t i = 0; i < l->count; ++i) {
            if (!Acceptable(l->module, l->entries[i].event))
                continue;
            Subscribe(d, l->module, l->entries[i]);
            ++taken;
        }
    }
    ProbeTrace(kSelf, "register module=0x%08x count=%u size=%llu taken=%u", l->module, l->count,
               (unsigned long long)ev->data_size, taken);
}

void UnregisterList(Dispatcher *d, const vesk_event *ev) {
    const auto *l = static_cast<const vesk_dispatch_unregister_list *>(ev->data);
    if (l == nullptr || ev->data_size != sizeof *l || (l->count != 0 && l->ids == nullptr) ||
        l->count > kMaxListCount) {
        VESK_LOG(3, "[DISPATCHER] Refuse unregister list from 0x%.08x: size=%llu", ev->src_id,
                 (unsigned long long)ev->data_size);
        return;
    }
    size_t gone = 0;
    {
        std::lock_guard<std::mutex> g(d->lock);
        if (l->count == 0 && l->ids == nullptr)
            gone = UnsubscribeAll(d, l->module);
        for (uint32_t i = 0; i < l->count; ++i)
            gone += Unsubscribe(d, l->module, l->ids[i]);
    }
    ProbeTrace(kSelf, "unregister module=0x%08x count=%u%s gone=%zu", l->module, l->count,
               l->ids == nullptr ? " all" : "", gone);
}

void RegisterOne(Dispatcher *d, const vesk_event *ev) {
    const auto *r = static_cast<const vesk_dispatch_register *>(ev->data);
    if (r == nullptr || ev->data_size != sizeof *r || !Acceptable(r->module, r->event)) {
        VESK_LOG(3, "[DISPATCHER] Refuse register from 0x%.08x: size=%llu", ev->src_id,
                 (unsigned long long)ev->data_size);
        return;
    }
    {
        std::lock_guard<std::mutex> g(d->lock);
        Subscribe(d, r->module, vesk_dispatch_entry{r->event, r->priority, r->mode, r->flag});
    }
    ProbeTrace(kSelf, "register module=0x%08x event=0x%08x", r->module, r->event);
}

void UnregisterOne(Dispatcher *d, const vesk_event *ev) {
    if (ev->data == nullptr || ev->data_size != sizeof(uint32_t)) {
        VESK_LOG(3, "[DISPATCHER] Refuse unregister from 0x%.08x: size=%llu", ev->src_id,
                 (unsigned long long)ev->data_size);
        return;
    }
    uint32_t module;
    memcpy(&module, ev->data, sizeof module);
    size_t gone;
    {
        std::lock_guard<std::mutex> g(d->lock);
        gone = UnsubscribeAll(d, module);
    }
    ProbeTrace(kSelf, "unregister module=0x%08x all gone=%zu", module, gone);
}

void Dump(Dispatcher *d) {
    std::vector<std::pair<uint32_t, Sub>> rows;
    std::string text;
    {
        std::lock_guard<std::mutex> g(d->lock);
        for (const auto &entry : d->subs)
            for (const Sub &s : entry.second)
                rows.emplace_back(entry.first, s);
        text = "[DISPATCHER] disable_hook=" + std::to_string(d->disable_hook_count) +
               " at_ns=" + std::to_string(d->disable_hook_ns) + "\n";
    }
    std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first < b.first : Before(a.second, b.second);
    });
    for (const auto &row : rows) {
        char line[160];
        snprintf(line, sizeof line, "0x%.08x %s module=0x%.08x priority=%u mode=%u flag=%u\n",
                 row.first, NameOf(row.first), row.second.module, row.second.priority,
                 row.second.mode, row.second.flag);
        text += line;
    }
    // Readers see the old dump or the new one, never half of either.
    GError *err = nullptr;
    if (!g_file_set_contents_full(kDumpFile, text.data(), (gssize)text.size(),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0644, &err)) {
        VESK_LOG(3, "[DISPATCHER] Write %s failed: %s", kDumpFile, err->message);
        g_error_free(err);
        return;
    }
    VESK_LOG(6, "[DISPATCHER] Dump %zu subscriptions to %s", rows.size(), kDumpFile);
    ProbeTrace(kSelf, "dump rows=%zu", rows.size());
}

// By module, not by registration: a registration that replaces the module's
// own (real-time scan registers its file events again on every machine
// configuration) never ended the subscription, so it must not cost the
// module an event already being handed on.
bool StillSubscribed(Dispatcher *d, uint32_t event, uint32_t module) {
    std::lock_guard<std::mutex> g(d->lock);
    auto it = d->subs.find(event);
    if (it == d->subs.end())
        return false;
    for (const Sub &cur : it->second)
        if (cur.module == module)
            return true;
    return false;
}

// Hands `ev` to every subscriber of its id. A subscriber's own reply
// through the out-parameters: the first is passed on (the framework adopts
// it when the sender placed no result, and frees it otherwise), any later
// one is freed here.
void Publish(Dispatcher *d, vesk_event *ev, void **result, uint64_t *result_size) {
    std::vector<Sub> targets;
    {
        std::lock_guard<std::mutex> g(d->lock);
        auto it = d->subs.find(ev->type);
        if (it != d->subs.end())
            targets = it->second;
    }
    bool forwarded = false;
    for (const Sub &s : targets) {
        if (!StillSubscribed(d, ev->type, s.module))
            continue;
        void *reply = nullptr;
        uint64_t reply_size = 0;
        ModuleMgr::GetInstance()->HandleEventFor(s.module, ev, &reply, &reply_size);
        if (reply == nullptr)
            continue;
        if (!forwarded && result != nullptr && result_size != nullptr) {
            *result = reply;
            *result_size = reply_size;
            forwarded = true;
        } else {
            free(reply);
        }
    }
}

void *dispatcher_init(const char *args) {
    ProbeTrace(kSelf, "init args=%s", args != nullptr ? args : "");
    return new (std::nothrow) Dispatcher();
}

void dispatcher_destroy(void *ctx) {
    ProbeTrace(kSelf, "destroy");
    delete static_cast<Dispatcher *>(ctx);
}

int dispatcher_start(void *) {
    ProbeTrace(kSelf, "start");
    return 0;
}

int dispatcher_stop(void *) {
    ProbeTrace(kSelf, "stop");
    return 0;
}

int dispatcher_notify_stop(void *) {
    ProbeTrace(kSelf, "notify_stop");
    return 0;
}

uint32_t dispatcher_interested_event(void *) {
    return kSelf;
}

int dispatcher_receive_event(void *ctx, vesk_event *ev, void **result, uint64_t *result_size) {
    Dispatcher *d = static_cast<Dispatcher *>(ctx);
    if (d == nullptr || ev == nullptr)
        return -1;
    ProbeTrace(kSelf, "receive type=0x%08x src=0x%08x sync=%u", ev->type, ev->src_id, ev->sync);
    switch (ev->type) {
    case VESK_EVENT_DISPATCHER_REGISTER_LIST:
        RegisterList(d, ev);
        return 0;
    case VESK_EVENT_DISPATCHER_UNREGISTER_LIST:
        UnregisterList(d, ev);
        return 0;
    case VESK_EVENT_DISPATCHER_REGISTER:
        RegisterOne(d, ev);
        return 0;
    case VESK_EVENT_DISPATCHER_UNREGISTER:
        UnregisterOne(d, ev);
        return 0;
    case VESK_EVENT_DISPATCHER_DUMP:
        Dump(d);
        return 0;
    case VESK_EVENT_DISPATCHER_DISABLE_HOOK: {
        std::lock_guard<std::mutex> g(d->lock);
        ++d->disable_hook_count;
        d->disable_hook_ns = VESKTimeGetTimeStampNS();
        return 0;
    }
    default:
        Publish(d, ev, result, result_size);
        return 0;
    }
}

uint32_t dispatcher_module_id(void) {
    return kSelf;
}

vesk_module_ops dispatcher_ops = {
    dispatcher_init,
    dispatcher_destroy,
    dispatcher_start,
    dispatcher_stop,
    dispatcher_interested_event,
    dispatcher_receive_event,
    dispatcher_module_id,
    nullptr,
    dispatcher_notify_stop,
};

} // namespace

extern "C" VESK_EXPORT vesk_module_ops *get_vesk_operations(void) {
    return &dispatcher_ops;
}
