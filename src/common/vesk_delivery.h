/* In-process destinations: a host or a test adds a receiver under a module
 * id without a library. Events reach it through ModuleMgr::HandleEvent like
 * any module; it counts as started and is never unloaded. */
#ifndef VESK_DELIVERY_H
#define VESK_DELIVERY_H

#include "vesk_event.h"

VESK_C_BEGIN

/* The shape of a module's receive_event operation. */
typedef int (*vesk_receive_func)(void *context, vesk_event *event, void **result,
                                 uint64_t *result_size);

/* Adds an in-process destination for `id` (before the first send to it).
 * 0, or -1 when the id is taken or receive is NULL. */
VESK_EXPORT int vesk_delivery_register(uint32_t id, vesk_receive_func receive, void *context);

VESK_C_END

#endif
