/* Process-wide engine settings taken from the global configuration, and the
 * binding of the cloud reputation module with one call per point where scan
 * control drives it. All run on the event thread under the module mutex. */
#ifndef AM_ENGINE_SETTINGS_H
#define AM_ENGINE_SETTINGS_H

#include <stdint.h>

#include <atomic>

#include "sctrl_manager.h"
#include "vesk_am_config.h"
#include "vesk_defs.h"

/* Bit 0: scorrax scanning; bit 1: assessment mode. Written on the event
 * thread, read by the scan callbacks on scanning threads. */
extern std::atomic<int32_t> scorrax_scan_config;
extern int32_t white_parent_process;
VESK_C_BEGIN
VESK_EXPORT extern int32_t final_hypersensitive_mode_enabled;
VESK_EXPORT extern uint32_t final_suspicious_trigger_type;
VESK_C_END

/* True when the scorrax mode changed (the engine object restarts). */
VESK_EXPORT bool on_scorrax_config_change(const vesk_global_config *g);
/* True when the hypersensitive mode changed. */
VESK_EXPORT bool on_suspicious_event_config_change(const vesk_global_config *g);

/* The library the binding opens when the linked entry gives no table. */
VESK_EXPORT void sctrl_tessel_set_library_name(const char *name);
/* Module initialisation: the table and the module's context. A context the
 * module cannot give leaves no table: the module runs without cloud queries. */
VESK_EXPORT void sctrl_tessel_bind(sctrl_manager *sm, int (*purge_cache)(void));
/* Global configuration: 0, or the module's refusal, which ends the event.
 * Sets sm->tessel_enable. */
VESK_EXPORT int sctrl_tessel_apply_config(sctrl_manager *sm, const vesk_global_config *g);
/* Each (re)start of the engine object: the handle for the engine manager. */
VESK_EXPORT void *sctrl_tessel_engine_handle(sctrl_manager *sm);
/* End of a global configuration: start when cloud scanning is on, else stop. */
VESK_EXPORT void sctrl_tessel_follow_switch(sctrl_manager *sm);
/* Idle clean-up and module stop. */
VESK_EXPORT void sctrl_tessel_stop(sctrl_manager *sm);
/* After a scan: a cloud query error (-66) is reported to the module. */
VESK_EXPORT void sctrl_tessel_scan_done(sctrl_manager *sm, int scan_rc);
/* Module destroy: fini, and dlclose of a library opened by name. */
VESK_EXPORT void sctrl_tessel_unbind(sctrl_manager *sm);

#endif
