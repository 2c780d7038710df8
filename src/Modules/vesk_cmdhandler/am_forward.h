// The commands relayed to modules outside the system (integrity monitoring,
// application control, the activity sensor, the SAP adapter status and the
// recommendation scan): one synchronous event each, the body copied or lent,
// the reply read, copied or taken over. Ownership: NOTES.md.
#ifndef VESK_CMDHANDLER_AM_FORWARD_H
#define VESK_CMDHANDLER_AM_FORWARD_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "vesk_layout.h"

// Event ids of the receiving modules.
enum : uint32_t {
    VESK_EVENT_IM_SET_RTIM_CONFIG = 0x596001u,
    VESK_EVENT_IM_BUILD_BASELINE = 0x596002u,
    VESK_EVENT_IM_SCAN_FOR_CHANGES = 0x596003u,
    VESK_EVENT_IM_SET_RULESET = 0x596004u,
    VESK_EVENT_IM_GET_STATUS = 0x596005u,
    VESK_EVENT_IM_MIGRATE_BASELINE = 0x596006u,
    VESK_EVENT_IM_GET_BASELINE = 0x596007u,
    VESK_EVENT_AC_BUILD_INVENTORY = 0x525801u,
    VESK_EVENT_AC_SET_RULESETS = 0x525802u,
    VESK_EVENT_AC_SET_CONFIG = 0x525803u,
    VESK_EVENT_AC_GET_STATUS = 0x525804u,
    VESK_EVENT_AC_GET_INVENTORY = 0x525805u,
    VESK_EVENT_AC_GET_METRICS = 0x525806u,
    VESK_EVENT_AC_CHECK_RUNNING_PROCESS_STATUS = 0x525807u,
    VESK_EVENT_NQCE_GET_SENSOR_INDICATOR = 0x57d001u,
    VESK_EVENT_NQCE_GET_SENSOR_ACTIVITY = 0x57d002u,
    VESK_EVENT_NQCE_SET_XDR_CONFIG = 0x57d004u,
    VESK_EVENT_NQCE_HANDLE_COMMAND = 0x57d005u,
    VESK_EVENT_SAP_GET_STATUS = 0x564004u,
    VESK_EVENT_RECOMMENDATION_SCAN = 0x54b001u,
};

// Where the reply records keep their own length (a u32).
constexpr uint32_t kImStatusLenAt = 52;
constexpr uint32_t kAcStatusLenAt = 56;
constexpr uint32_t kAcRunningProcessLenAt = 8;

// The inventory request: a fixed record, copied whole from the body.
constexpr size_t kInventoryRequestSize = 1540;

// The six counters of the SAP adapter's status reply.
struct sap_status_reply {
    uint64_t session, sessionRejected, sessionTotal, sessionLastTime, scanTotal, scanLastTime;
};
static_assert(sizeof(sap_status_reply) == 48, "six u64 counters");

// Payload of the recommendation scan, zeroed, freed with the event; the text
// is lent for the synchronous send.
struct recommendation_scan_request {
    char vm_id[48];
    int32_t timeout; // seconds
    uint8_t reserved[4];
    const char *request; // NUL-terminated UTF-8
};
#if VESK_LAYOUT_LP64
VESK_LAYOUT_ASSERT(offsetof(recommendation_scan_request, timeout) == 48, "recommendation timeout");
VESK_LAYOUT_ASSERT(offsetof(recommendation_scan_request, request) == 56, "recommendation text");
VESK_LAYOUT_ASSERT(sizeof(recommendation_scan_request) == 64, "recommendation size");
#endif

// A reply of (pointer, size) as a string: SIZE_MAX takes the text up to its
// NUL, else the bytes when they are valid UTF-8, else "".
std::string reply_text_to_string(const void *text, uint64_t size);

// Integrity monitoring.
int rtim_set_config(const char *vmId, const char *body, int32_t len);
int im_build_baseline(const char *vmId, const char *body, int32_t len);
int im_scan_for_changes(const char *vmId, const char *body, int32_t len);
int im_set_ruleset(const char *vmId, const char *body, int32_t len);
// Taken-over records: *record is the module's buffer, *size the reply size.
int im_get_status(const char *vmId, const char *body, int32_t len, char **record, int32_t *size);
int im_migrate_baseline(const char *vmId, const char *body, int32_t len);
int im_get_baseline(const char *vmId, const char *body, int32_t len, char **text);

// Application control.
int ac_build_inventory(const char *vmId, const char *body, int32_t len);
int ac_set_rulesets(const char *vmId, const char *body, int32_t len);
int ac_set_config(const char *vmId, const char *body, int32_t len);
int ac_get_status(const char *vmId, const char *body, int32_t len, char **record, int32_t *size);
int ac_get_inventory(const char *vmId, const char *body, int32_t len, char **text);
int ac_get_metrics(const char *vmId, char **buffer, int32_t *len);
int ac_check_running_process_status(const char *vmId, const char *body, int32_t len, char **record,
                                    int32_t *size);

// Activity sensor.
int am_get_sensor_indicator(std::string &out, const char *body, int32_t len);
int am_get_sensor_activity(std::string &out, const char *body, int32_t len);
int sensor_set_xdr_config(const char *vmId, const char *body, int32_t len);
int sensor_handle_command(std::string &out, const char *body, int32_t len);

// SAP adapter status and recommendation scan.
int sap_get_status(std::string &out);
int am_recommendation_scan(const char *vmId, int32_t timeout, const std::string &request,
                           std::string &out);

// Tests only: after n more successful allocations of events and payloads
// made here, every further one fails, until called with a negative n.
void am_forward_fail_alloc_after(int n);

#endif
