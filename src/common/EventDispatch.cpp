/*
 * Sends subscription requests to the dispatcher module and manages the typed reply record that
 * travels in an event's result slot. The single-event calls put their payload in memory the event
 * owns, while the table calls lend a record from their own stack through SendControl. A sender
 * makes a reply with EventDispatchResultCreate, and a subscriber reaches it through
 * EventDispatchResultOf, which checks the slot first. One table of types with data drives creation
 * and checking, so both agree on the sizes.
 */
#include "EventDispatch.h"

#include <stdlib.h>
#include <string.h>

#include "vesk_log.h"

namespace {

using Metrics = EventDispatchResultMetrics;

// The owned texts of a metrics block, in the order they are released.
constexpr char *Metrics::*kOwnedTexts[] = {
    &Metrics::sensor_report, &Metrics::top10_files,    &Metrics::topn_busy_processes,
    &Metrics::topn_dirs,     &Metrics::engine_metrics, &Metrics::engine_telemetry,
    &Metrics::owned_16784,   &Metrics::owned_16528,    &Metrics::owned_16552,
    &Metrics::ac_engine,     &Metrics::im_engine,
};
// An owned text left out of the list would leak with its block, so a new owned pointer in the
// struct needs an entry here and a higher count.
static_assert(sizeof kOwnedTexts / sizeof kOwnedTexts[0] == 11, "eleven owned texts");

// Destructor for type 6 data. Texts that no writer set are still null from the zeroed allocation,
// and free ignores null, so a partly filled block needs no special case.
void EventDispatchResultMetricsFree(void *data) {
    if (data == nullptr)
        return;
    Metrics *m = static_cast<Metrics *>(data);
    for (char *Metrics::*text : kOwnedTexts) {
        free(m->*text);
        m->*text = nullptr;
    }
    free(m);
}

struct TypedData {
    uint32_t type;
    uint32_t size;
    void (*data_free)(void *);
};

// The types that carry data; any other type is a record without data.
constexpr TypedData kTypedData[] = {
    {VESK_DISPATCH_RESULT_TYPE_SCAN_ACTION, VESK_DISPATCH_SCAN_ACTION_SIZE, nullptr},
    {VESK_DISPATCH_RESULT_TYPE_QUERY_VM, VESK_DISPATCH_QUERY_VM_SIZE, nullptr},
    {VESK_DISPATCH_RESULT_TYPE_METRICS, VESK_DISPATCH_METRICS_SIZE, EventDispatchResultMetricsFree},
};
static_assert(sizeof kTypedData / sizeof kTypedData[0] == 3, "three types with data");

// Null means the type carries no data, which callers take as a valid answer: type 2 gives null,
// type 5 gives the 36-byte entry.
const TypedData *DataOf(uint32_t type) {
    for (const TypedData &t : kTypedData)
        if (t.type == type)
            return &t;
    return nullptr;
}

// Sends a control event to the dispatcher with a payload that lives on the
// caller's stack; the pointer is cleared before the release, so the event
// never frees it.
bool SendControl(uint32_t module, uint32_t type, void *record, size_t size) {
    vesk_event *ev = vesk_event_alloc(0);
    if (ev == nullptr)
        return false;
    ev->dst_id = VESK_MODULE_DISPATCHER;
    ev->src_id = module;
    ev->type = type;
    ev->data = record;
    ev->data_size = size;
    // The receiver must be done with the record when this returns; an asynchronous send would
    // leave it a pointer into a stack frame that is gone.
    send_vesk_event_sync(ev);
    ev->data = nullptr;
    ev->data_size = 0;
    vesk_event_release(ev);
    return true;
}

} // namespace

// Returns 0 once the event has been handed to the send call; nothing the dispatcher answers is
// read, so 0 does not confirm the subscription.
int EventDispatchRegister(VESK_MODULE_ID module, VESK_EVENT_ID event,
                          VESK_DISPATCH_PRIORITY priority, VESK_DISPATCH_MODE mode,
                          VESK_DISPATCH_FLAG flag) {
    vesk_event *ev = vesk_event_alloc(sizeof(vesk_dispatch_register));
    if (ev == nullptr) {
        VESK_LOG(3,
                 "Unable to create register event to Event Dispatcher: moduleID=0x%.08x, "
                 "eventID=0x%.08x, "
                 "priority=%d, mode=%d, flag=%d",
                 module, event, (int)priority, (int)mode, (int)flag);
        return -1;
    }
    *static_cast<vesk_dispatch_register *>(ev->data) = {event, module, priority, mode, flag};
    ev->dst_id = VESK_MODULE_DISPATCHER;
    ev->src_id = module;
    ev->type = VESK_EVENT_DISPATCHER_REGISTER;
    send_vesk_event_sync(ev);
    vesk_event_release(ev);
    VESK_LOG(
        7,
        "Send register event to Event Dispatcher successfully: moduleID=0x%.08x, eventID=0x%.08x, "
        "priority=%d, mode=%d, flag=%d",
        module, event, (int)priority, (int)mode, (int)flag);
    return 0;
}

int EventDispatchUnregister(VESK_MODULE_ID module) {
    vesk_event *ev = vesk_event_alloc(sizeof(uint32_t));
    if (ev == nullptr) {
        VESK_LOG(3, "Unable to create unregister event to Event Dispatcher: moduleID=0x%.08x",
                 module);
        return -1;
    }
    *static_cast<uint32_t *>(ev->data) = module;
    ev->dst_id = VESK_MODULE_DISPATCHER;
    ev->src_id = module;
    ev->type = VESK_EVENT_DISPATCHER_UNREGISTER;
    send_vesk_event_sync(ev);
    vesk_event_release(ev);
    VESK_LOG(7, "Send unregister event to Event Dispatcher successfully: moduleID=0x%.08x", module);
    return 0;
}

int VESKDispatchEventRegister(uint32_t module, uint32_t count, const vesk_dispatch_entry *entries) {
    if (module == 0 || count == 0 || entries == nullptr) {
        VESK_LOG(3, "Invalid parameter, moduleID=0x%.08x", module);
        return -1;
    }
    // The payload is only the 16-byte list record, which points at the caller's table. Three
    // entries still give a data size of 16, and the table must stay unchanged during the send.
    vesk_dispatch_register_list list = {module, count, entries};
    if (!SendControl(module, VESK_EVENT_DISPATCHER_REGISTER_LIST, &list, sizeof list)) {
        VESK_LOG(3, "Unable to create register event to Event Dispatcher");
        return -1;
    }
    VESK_LOG(7, "Send register event to Event Dispatcher successfully: moduleID=0x%.08x", module);
    return 0;
}

int VESKDispatchEventUnregister(uint32_t module, uint32_t count, const uint32_t *ids) {
    if (module == 0) {
        VESK_LOG(3, "Invalid parameter, moduleID=0x%.08x", module);
        return -1;
    }
    vesk_dispatch_unregister_list list = {module, count, ids};
    if (!SendControl(module, VESK_EVENT_DISPATCHER_UNREGISTER_LIST, &list, sizeof list)) {
        VESK_LOG(3, "Unable to create unregister event to Event Dispatcher");
        return -1;
    }
    VESK_LOG(7, "Send unregister event to Event Dispatcher successfully: moduleID=0x%.08x", module);
    return 0;
}

int EventDispatchDump(void) {
    vesk_event *ev = vesk_event_alloc(0);
    if (ev == nullptr) {
        VESK_LOG(3, "Can out allocate event to dump event dispatcher");
        return 0;
    }
    ev->dst_id = VESK_MODULE_DISPATCHER;
    ev->src_id = VESK_MODULE_CORE;
    ev->type = VESK_EVENT_DISPATCHER_DUMP;
    send_vesk_event_async(ev);
    return vesk_event_release(ev);
}

// Type 5 yields a record with 36 zeroed bytes and size 36; type 2 yields one with null data and
// size 0. Status starts at 0, which is none of the three action values, so it has to be set before
// it means anything.
EventDispatchResult *EventDispatchResultCreate(uint32_t type) {
    EventDispatchResult *r = static_cast<EventDispatchResult *>(calloc(1, sizeof *r));
    if (r == nullptr)
        return nullptr;
    r->type = type;
    if (const TypedData *t = DataOf(type)) {
        r->data = calloc(1, t->size);
        if (r->data == nullptr) {
            free(r);
            return nullptr;
        }
        r->size = t->size;
        r->data_free = t->data_free;
    }
    return r;
}

void EventDispatchResultFree(void *result) {
    EventDispatchResult *r = static_cast<EventDispatchResult *>(result);
    if (r == nullptr)
        return;
    if (r->data != nullptr) {
        // The metrics block needs its own destructor because a plain free would lose the texts it
        // owns; the flat types 1 and 5 have none.
        if (r->data_free != nullptr)
            r->data_free(r->data);
        else
            free(r->data);
    }
    free(r);
}

// A type without a table entry passes on its number alone: type 3 is valid with null data, while
// type 7 fails the upper bound.
bool IsValidEventDispatchResult(const EventDispatchResult *result, uint32_t type) {
    if (result == nullptr || result->type != type || result->type > VESK_DISPATCH_RESULT_TYPE_MAX)
        return false;
    const TypedData *t = DataOf(type);
    return t == nullptr || (result->data != nullptr && result->size == t->size);
}

EventDispatchResult *EventDispatchResultOf(const vesk_event *event, uint32_t type) {
    // The slot is untyped, so size and destructor together serve as its type tag, and the cast
    // below happens only when both match. A null result pointer is then turned down by
    // IsValidEventDispatchResult.
    if (event == nullptr || event->result_size != sizeof(EventDispatchResult) ||
        event->result_free != EventDispatchResultFree)
        return nullptr;
    EventDispatchResult *r = static_cast<EventDispatchResult *>(event->result);
    return IsValidEventDispatchResult(r, type) ? r : nullptr;
}

EventDispatchNotifyData *EventDispatchNotifyDataAlloc(void) {
    return static_cast<EventDispatchNotifyData *>(calloc(1, sizeof(EventDispatchNotifyData)));
}

void EventDispatchNotifyDataFree(EventDispatchNotifyData *data) {
    if (data == nullptr)
        return;
    free(data->data);
    free(data);
}
