// Request 22: the metrics collection that fills a report tree from the
// modules' metrics block, the framework's event context and the process.
#ifndef VESK_CMDHANDLER_AM_METRICS_H
#define VESK_CMDHANDLER_AM_METRICS_H

#include <stdint.h>

#include "EventDispatch.h"
#include "metrics_event.h"

// 0 when the query was sent (the tree is filled when a block came back);
// -1 when the gate refuses or the event or its result cannot be allocated.
int am_get_metrics(KvaPluginAm::CMetricsEvent &tree);

// pid, parent, sizes with their peaks, memory limit and restart counters.
void get_vesk_process_status_metrics(
    KvaPluginAm::CPlatformSpecifiedProcessStatusMetricsEvent &status);

// ---- the parts, for tests ----

// Every value the block carries, through one table of positions.
void am_metrics_fill_from_block(KvaPluginAm::CMetricsEvent &tree,
                                const EventDispatchResultMetrics &block);
// The framework's event pools of the running thread-pool mode; nothing
// without an event context.
void am_metrics_fill_thread_pools(KvaPluginAm::CPlatformSpecifiedThreadPoolEvent &pools);

// VmSize and VmRSS in kilobytes from the text of a process status file,
// each at most INT32_MAX; false (both 0) when either is missing or does not
// convert.
bool am_metrics_parse_status(const char *text, int32_t *vmKb, int32_t *rssKb);

// The module-wide peaks, raised to the given sizes; returns the new peaks.
void am_metrics_raise_peaks(int32_t vmKb, int32_t rssKb, int32_t *vmPeak, int32_t *rssPeak);

#endif
