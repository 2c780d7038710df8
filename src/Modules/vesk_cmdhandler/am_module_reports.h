// Reports of the other modules to the agent: scan progress (or, for scans
// that belong to application control and integrity monitoring, back to
// their module), the application-control and integrity pass-through events,
// the inventory report, behaviour-monitoring detections and suspicious
// objects. Every handler leaves the payload to the event except a forward.
#ifndef VESK_CMDHANDLER_AM_MODULE_REPORTS_H
#define VESK_CMDHANDLER_AM_MODULE_REPORTS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "kvam_ipc_hdr.h"
#include "vesk_event.h"
#include "vesk_layout.h"
#include "vesk_object_event.h"

namespace KvaPluginAm {
class CSqlVantorEvent;
}

// Payload of the inventory report (0x132010), in its natural layout.
struct vesk_ac_inv_report {
    uint32_t code;
    int64_t first;
    int64_t second;
    int64_t third;
};
VESK_LAYOUT_ASSERT(offsetof(vesk_ac_inv_report, first) == 8, "inventory first");
VESK_LAYOUT_ASSERT(offsetof(vesk_ac_inv_report, third) == 24, "inventory third");
VESK_LAYOUT_ASSERT(sizeof(vesk_ac_inv_report) == 32, "inventory report size");

// The code whose three numbers travel as text.
constexpr uint32_t kAcInvReportText = 12;

// Machine ids of the events whose payload names none.
#define KVAM_PASS_THROUGH_VM_ID "0"
#define KVAM_LOCAL_HOST_VM_ID "0000-0000-0000"

// Fills the machine id and the progress text of a scan-progress event; the
// text stays as it was for other ids or without a whole record. Always 0.
int convert_agent_event(const vesk_event *event, KvAm_VmId vmId, std::string &text);
// A new synchronous event that owns the payload from here on; the first int
// of its result, 0 without one, -1 when no event could be made (the payload
// is freed then).
int forward_agent_event(uint32_t dst, uint32_t type, void *payload, uint64_t size,
                        vesk_free_func destructor);
// Always 0.
int convert_bm_event(const vesk_bm_report_event_t *report, KvAm_VmId vmId,
                     KvaPluginAm::CSqlVantorEvent &record);

#endif
