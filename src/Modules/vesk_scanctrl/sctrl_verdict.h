/* The answer to a real-time verdict request and the report of a scan result
 * to the command handler: which dispatch action a result earns, whether it
 * is worth reporting, and the asynchronous scan-result event with its
 * optional process chain. Runs in the scanning thread, without the module
 * lock. */
#ifndef SCTRL_VERDICT_H
#define SCTRL_VERDICT_H

#include <stdint.h>

#include <atomic>

#include "vesk_defs.h"
#include "vesk_event.h"
#include "vesk_feedback_metadata.h"
#include "vesk_scan_result.h"

/* Effective process-chain settings, set by the machine configuration (or
 * forced by module arguments): reporting off (0 at load) and the size limit
 * of the printed chain in KiB (128 at load). Atomic: a configuration sets
 * them while scanning threads read them. */
extern std::atomic<int32_t> final_xdr_wave_fields_enabled;
extern std::atomic<uint32_t> final_process_chain_info_size_threshold_kb;

VESK_C_BEGIN

/* Sets *action (VESK_DISPATCH_ACTION_*) for the result by its result code
 * and actions, and the result's send_flag; logs the decision. A NULL result
 * or action changes nothing. */
void scanctrl_determine_send_dispatch_result(vesk_scan_result *result, uint32_t *action);

/* The reply to a verdict request: writes the type-1 verdict into the
 * dispatch result the sender placed in the event, then reports the result
 * when it is worth it, else frees it. A missing or invalid dispatch result
 * is logged, and the result reported unchanged. Takes the result over. */
void sctrl_send_dispatch_result(vesk_event *event, vesk_scan_result *result);

/* Reports the result to the command handler, asynchronously and droppable,
 * with the process chain when configured. Takes the result over: it is
 * freed in every case. NULL is ignored. */
void sctrl_send_scan_result_event(vesk_scan_result *result);

/* Acknowledges a suspicious-object event; the result stays the caller's.
 * 0, or -1 for NULL. */
int sctrl_process_suspicious_event(const vesk_scan_result *result);

/* An empty, zeroed record owned by the caller (plain free), or NULL for a
 * NULL result or no memory. */
VESK_EXPORT vesk_feedback_metadata *
sctrl_convert_scan_result_to_feedback_metadata(const vesk_scan_result *result);

/* Logs "[Scan Report][VIRUS|ERROR|UNKNOWN] text" at level 7 for report
 * types 1, 2 and the rest; returns the report type. */
VESK_EXPORT int sctrl_scan_report(int type, const char *text);

VESK_C_END

#endif
