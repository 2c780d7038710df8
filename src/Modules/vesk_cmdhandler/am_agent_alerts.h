// Agent alert texts (quarantine full, cloud connection, health check) sent
// on the agent's event socket, and the per-machine notification store that
// request 19 fills and the get-notifications event empties.
#ifndef VESK_CMDHANDLER_AM_AGENT_ALERTS_H
#define VESK_CMDHANDLER_AM_AGENT_ALERTS_H

#include <stdint.h>

#include <list>
#include <string>

#include "vesk_cmdhandler.h"
#include "vesk_defs.h"
#include "vesk_event.h"

// The caller's list of a get-notifications record. A sender that frees the
// record with vesk_event_free_get_notifications constructs the list in
// malloc'ed storage and destroys it (taking the texts) before the event goes.
using NotificationList = std::list<std::string>;

// Most texts kept per machine; the oldest goes first.
constexpr size_t kMaxVmNotifications = 100;

// Each returns the send's result (positive when the agent got it).
int issue_agent_event_vm_qtn_full(const vesk_qtn_full_t *notice, uint64_t usedKb, uint64_t limitMb,
                                  uint64_t fileSize);
int issue_agent_event_sys_qtn_full(const vesk_qtn_full_t *notice, uint64_t usedKb, uint64_t limitMb,
                                   uint64_t fileSize);
int issue_agent_event_hc_cat_common(int code, const char *text);
int issue_agent_event_tessel_server_connected(const char *server);
int issue_agent_event_tessel_server_disconnected(const char *server, const char *reason);
// For other callers: the message (in the C library's current encoding) as a
// type-1 text for the machine on channel "am"; -1 without a machine id or
// message.
extern "C" VESK_EXPORT int issue_agent_event(const char *vmId, const char *message);

// Request 19: 0 when stored (or a duplicate), -1 when refused.
int am_notify(const char *vmId, const char *text, int32_t len);
// Moves the machine's texts, oldest first, to the front of out; 0, or -1
// when refused (the store is then unchanged) or out is NULL.
int kvam_get_notifications(const char *vmId, NotificationList *out);
// The machine's entry and all its texts go (machine deletion).
void am_erase_vm_notifications(const char *vmId);

#endif
