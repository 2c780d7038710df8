/* The way into scan control once it runs: the receive operation's routing
 * of every event by id into its group (A: configuring, with or without an
 * engine object; B: machine list, locked; C: unlocked services; D: served
 * by the current engine object, held by its thread count), and the handlers
 * that are neither configuration events nor the scan road. */
#ifndef SCANCTRL_ROUTING_H
#define SCANCTRL_ROUTING_H

#include <stdint.h>

#include "sctrl_manager.h"
#include "vesk_defs.h"
#include "vesk_event.h"
#include "vesk_vm_query.h"

VESK_C_BEGIN

/* The receive operation after its null checks: 0, 3 (no engine object or
 * stopping), 12, 15, or the handler's code. */
int scanctrl_route_event(sctrl_manager *sm, vesk_event *event, void **result,
                         uint64_t *result_size);

VESK_C_END

#endif
