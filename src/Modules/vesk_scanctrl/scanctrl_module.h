/* The scan-control module shell: its operations, the engine object table with
 * its restart, clean-up and state rules, the scheduler thread, and the few
 * module globals the handlers and the scans read. */
#ifndef SCANCTRL_MODULE_H
#define SCANCTRL_MODULE_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
#include <string>

#include "vesk_lrucache.h"
#endif
#include "sctrl_manager.h"
#include "sctrl_verdict.h"
#include "vesk_defs.h"
#include "vesk_event.h"

VESK_C_BEGIN

/* Guards the context; sctrl_cond is signalled when an engine object's
 * thread count goes down. */
extern pthread_mutex_t sctrl_mutex;
extern pthread_cond_t sctrl_cond;
/* 1 once the framework announced the stop: scans are skipped. */
extern int sctrl_is_going_to_stop;

void *scanctrl_vesk_module_init(const char *args);
void scanctrl_vesk_module_destroy(void *ctx);
int scanctrl_vesk_module_start(void *ctx);
int scanctrl_vesk_module_stop(void *ctx);
int scanctrl_vesk_module_notify_stop(void *ctx);
uint32_t scanctrl_vesk_module_id(void);
uint32_t scanctrl_vesk_module_interested_event(void *ctx);
int scanctrl_vesk_module_receive_event(void *ctx, vesk_event *event, void **result,
                                       uint64_t *result_size);

int scanctrl_loaded(void);
/* Also the cloud module's callback when its verdicts change. */
int scanctrl_send_purge_cache_event(void);

sctrl_obj *sctrl_do_init(int tessel_enable, void *tessel_engine_handle);
int sctrl_do_start(sctrl_manager *sm, sctrl_obj *obj);
int sctrl_do_stop(sctrl_obj *obj);
void sctrl_do_end(sctrl_obj *obj);

/* With sctrl_mutex held. 0, or 11 (table full), 9 (no new object), 10 (the
 * new object did not start); the current object stays current on failure. */
int scanctrl_restart_sctrl(sctrl_manager *sm);
void sctrl_manager_clean(sctrl_manager *sm);
void sctrl_manager_check_state(sctrl_manager *sm);

/* MB, 0 until the first global configuration; read by every scan. */
uint32_t sctrl_get_max_file_scan_size(void);
uint32_t sctrl_set_max_file_scan_size(uint32_t mb);

int sctrl_do_start_telemetry(int threads, int enable);
int sctrl_do_stop_telemetry(int timeout);
uint32_t sctrl_get_telemetry(uint32_t *scan_flag, uint32_t *disable_reason, bool *telemetry_enabled,
                             char **metrics, char **telemetry);

/* Empties the top-N scanned-files cache. */
void scanctrl_topn_flush(void);

/* The content analyser's start-up and end (am_engine_content.cpp): its
 * tables exist from module init to module destroy. */
void am_engine_sap_init(void);
void am_engine_sap_fini(void);

/* Settings for hosts and tests. The recount period of the scheduler, in
 * milliseconds (600000 by default), taken by the next start. */
VESK_EXPORT void sctrl_set_scheduler_period_ms(uint32_t ms);
/* Passes of one second the stop waits for busy engine objects (60). */
VESK_EXPORT void sctrl_set_stop_passes(int passes);

/* Test seams. */
typedef struct sctrl_module_state {
    int going_to_stop;
    int32_t final_xdr_wave_fields_enabled;
    uint32_t final_process_chain_info_size_threshold_kb;
    int32_t final_hypersensitive_mode_enabled;
    uint32_t final_suspicious_trigger_type;
    uint32_t max_file_scan_size_mb;
    int loads; /* library loads this copy of the library has seen */
    int scheduler_running;
    int recounts_sent;
    int current_index; /* of the live context; 8 without one */
    int working_objs;
    uint32_t scheduler_period_ms; /* a setting: kept by init, fresh on a new load */
} sctrl_module_state;
VESK_EXPORT void sctrl_module_get_state(sctrl_module_state *out);
/* The live context (NULL before init). */
VESK_EXPORT sctrl_manager *sctrl_module_context(void);
/* Changes the thread count of slot (-1: the current object) under the
 * lock, as a scan would; the slot, or -1 when it holds no object. */
VESK_EXPORT int sctrl_module_hold(int slot, int delta);
/* The next init fails at step (1: the context, 2: a manager), once. */
VESK_EXPORT void sctrl_module_fail_init(int step);

VESK_C_END

#ifdef __cplusplus
/* The most scanned files of the current configuration and pattern
 * generation, by path: capacity 1000, type 1 (a newcomer evicts only an
 * entry scanned less often). Emptied by every configuration and at stop. */
typedef VESKTopNScannedFilesCache<std::string, VESKTopNScannedFilesValue> sctrl_topn_cache_t;
extern sctrl_topn_cache_t topNScannedFiles;
#endif

#endif
