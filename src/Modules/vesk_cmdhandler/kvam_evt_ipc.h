// Client of the agent's event sockets "../event_socket_am" and
// "../event_socket_ac": one 68-byte header and an optional body per event,
// write only. Threads and locks: NOTES.md.
#ifndef VESK_CMDHANDLER_KVAM_EVT_IPC_H
#define VESK_CMDHANDLER_KVAM_EVT_IPC_H

#include <stdint.h>

#include "kvam_ipc_hdr.h"

namespace KvaCore {
class XMLObject;
}
namespace KvaPluginAm {
class CSqlAmEvent;
}

// Event types of the header's event_code.
enum KvAmEvtType : int32_t {
    KVAM_EVT_AGENT_EVENT = 1,
    KVAM_EVT_AM_EVENT = 2,
    KVAM_EVT_IM_EVENTS = 3,
    KVAM_EVT_IM_SCAN_COMPLETE = 4,
    KVAM_EVT_AC_EVENT = 7,
    KVAM_EVT_AC_SCAN_COMPLETE = 8,
    KVAM_EVT_AC_INV_REPORT_TEXT = 12,
    KVAM_EVT_RTIM_EVENT = 15,
    KVAM_EVT_BM_EVENT = 17,
    KVAM_EVT_IM_BASELINE_SCAN_COMPLETED = 18,
    KVAM_EVT_IM_SCAN_FOR_CHANGES_COMPLETE = 19,
    KVAM_EVT_IM_EVENT_QUEUE_DATA = 20,
    KVAM_EVT_IM_PARTIAL_BASELINE_SCAN_COMPLETED = 21,
    KVAM_EVT_SUSPICIOUS_EVENT = 22,
};

// The channel's connected descriptor, connecting first when there is none;
// -1 when no connection could be made (or the listener is not the daemon's
// uid nor the configured agent uid).
int kvam_evt_connect(const char *channel);
// One event, header and body; positive when both were written, else 0 or
// negative. vmId NULL makes the event global.
int kvamipc_evt_sync(const char *vmId, int32_t type, const void *body, uint32_t len,
                     const char *channel);
// All len bytes: positive when written, 0 when a write wrote nothing,
// negative on an error; len below 1 gives 0.
int do_write(int fd, const void *buf, int64_t len);
int do_read(int fd, void *buf, int64_t len);

// Senders, one per event type; each returns kvamipc_evt_sync's result.
int kvam_agentEvent(const char *vmId, const char *text, const char *channel);
int kvam_agentSysEvent(const char *text);
int kvam_amEvent(const char *vmId, const KvaPluginAm::CSqlAmEvent &record);
// The integrity-monitoring and behaviour-monitoring records are printed the
// same way, whatever their class.
int kvam_imEvents(const char *vmId, const KvaCore::XMLObject &record);
int kvam_im_scan_complete(const char *vmId);
int kvam_acEvent(const char *vmId, const void *bytes, uint32_t len);
int kvam_ac_scan_complete(const char *vmId);
int kvam_ac_inv_report(const char *vmId, int32_t code, const void *bytes, uint32_t len);
int kvam_rtimEvent(const char *vmId, const void *bytes, uint32_t len);
int kvam_bmEvent(const char *vmId, const KvaCore::XMLObject &record);
int kvam_imEvent2(const char *vmId, int32_t code, const void *bytes, uint32_t len);
int kvam_suspiciousEvent(const char *vmId, const char *json);

// Send and receive time-out of a new connection, 30 s unless a test sets
// it; returns the previous value.
int kvam_evt_set_io_timeout_ms(int ms);
// The channel's descriptor as it stands (-1: not connected), for tests.
int kvam_evt_channel_fd(const char *channel);
// Closes both channels; the sequence counter goes on.
void kvam_evt_close_channels();

#endif
