/* Module ids and the framework's event ids (the common ids and the Event
 * Dispatcher's), so that no module writes an id as a bare number. An event
 * id is its owning module's id plus a small number; each module keeps its
 * own event ids beside its code. The lists are in vesk_ids.def. */
#ifndef VESK_IDS_H
#define VESK_IDS_H

#include <stdint.h>

#ifdef __cplusplus
#define VESK_IDS_ENUM(tag) enum tag : uint32_t
#else
#define VESK_IDS_ENUM(tag) enum tag
#endif

VESK_IDS_ENUM(vesk_module_ids){
#define VESK_MODULE(name, id) VESK_MODULE_##name = id##u,
#include "vesk_ids.def"
};

/* No module: the common ids are numbered from here. */
VESK_IDS_ENUM(vesk_common_event_ids){
    VESK_EVENT_COMMON_BASE = 0x0ffffc00u,
#define VESK_COMMON_EVENT(name, id) VESK_EVENT_COMMON_##name = id##u,
#include "vesk_ids.def"
};

VESK_IDS_ENUM(vesk_dispatcher_event_ids){
#define VESK_DISPATCHER_EVENT(name, id) VESK_EVENT_DISPATCHER_##name = id##u,
#include "vesk_ids.def"
};

#undef VESK_IDS_ENUM

#ifdef __cplusplus
/* Every dispatcher event belongs to the dispatcher. */
#define VESK_DISPATCHER_EVENT(name, id)                                                            \
    static_assert((VESK_EVENT_DISPATCHER_##name & 0xfff000u) == VESK_MODULE_DISPATCHER, #name);
#include "vesk_ids.def"
#endif

#endif
