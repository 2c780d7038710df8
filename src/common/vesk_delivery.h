/* The one place where the event worker hands an event to its destination
 * module. Until the module manager exists, destinations are in-process
 * receivers registered by id; the module manager replaces this file and
 * vesk_delivery.cpp. */
#ifndef VESK_DELIVERY_H
#define VESK_DELIVERY_H

#include "vesk_event.h"

VESK_C_BEGIN

/* The shape of a module's receive_event operation. */
typedef int (*vesk_receive_func)(void *context, vesk_event *event, void **result,
                                 uint64_t *result_size);

/* Adds an in-process destination for `id` (host and tests, before the first
 * send to it). 0, or -1 when the id is taken or the table is full. */
VESK_EXPORT int vesk_delivery_register(uint32_t id, vesk_receive_func receive, void *context);

VESK_C_END

/* ModuleMgr::HandleEvent: delivers to dst_id; the result outputs are the
 * module's reply. -1 when no destination exists. */
int vesk_deliver_event(vesk_event *event, void **result, uint64_t *result_size);

#endif
