// Detection reporting: every detection of a scan result becomes one
// AntiMalwareEvent record sent to the agent as an event of type 2.
#ifndef VESK_CMDHANDLER_AM_DETECTION_REPORT_H
#define VESK_CMDHANDLER_AM_DETECTION_REPORT_H

#include <string>

#include "kvam_ipc_hdr.h"
#include "vesk_event.h"
#include "vesk_scan_result.h"

namespace KvaPluginAm {
class CSqlAmEvent;
}

// Always 0; the scan result stays the event's.
int handle_am_event(vesk_event *event);
// 0, or -1 without a scan result (nothing filled then).
int convert_am_event(const vesk_scan_result *result, const vesk_scan_virus_info *detection,
                     KvAm_VmId vmId, KvaPluginAm::CSqlAmEvent &record);
// Scan control's action code in the agent's codes, for a profile type.
int convert_scan_action(int action, int profileType);
// The fixed translation for a scan that ran without a configuration (id -1).
int convert_scan_action_without_config(int action);
// The text decoded from the locale's multibyte encoding; a byte that starts
// no valid character becomes '?'. Ends at the first NUL.
std::wstring decode_locale_text(const char *text, size_t len);

#endif
