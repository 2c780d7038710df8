/* Scan control's configuration events: the global configuration and the
 * machine configurations; the routing calls both with the module lock held. */
#ifndef SCANCTRL_CONFIG_EVENTS_H
#define SCANCTRL_CONFIG_EVENTS_H

#include <stdint.h>

#include "sctrl_manager.h"
#include "vesk_defs.h"
#include "vesk_event.h"

VESK_C_BEGIN

/* Both with sctrl_mutex held. The global one gives 0, the cloud module's
 * refusal or the restart's code; the machine one 0 or -1. */
int scanctrl_vesk_module_handle_global_config_event(sctrl_manager *sm, vesk_event *event,
                                                    void **result, uint64_t *result_size);
int scanctrl_vesk_module_handle_am_assignment_event(sctrl_manager *sm, vesk_event *event,
                                                    void **result, uint64_t *result_size);

VESK_C_END

#endif
