// Request 5, the synchronous on-demand scan: the request JSON to the
// framework's record, the scan event to real-time scan, and the answer to
// the JSON report. Every outcome is a report; "errorCode" tells which.
#ifndef VESK_CMDHANDLER_AM_ODS_SYNC_H
#define VESK_CMDHANDLER_AM_ODS_SYNC_H

#include <stdint.h>

#include <string>

#include "vesk_ondemand.h"

// Report error codes of the command handler's own.
constexpr int kOdsStopping = 247;
constexpr int kOdsNotStarted = 251;
constexpr int kOdsBadRequest = 254;
constexpr int kOdsFailed = 255;

// Real-time scan's on-demand sync event (its header stays private to it).
constexpr uint32_t kAmscanMsSync = 0x500401u;

// 0 when the record was filled completely, -1 otherwise (then it may be
// filled in part; its free function frees whatever is there).
int convert_ods_sync_request(vesk_ods_sync_request *request, const char *json);
// The report JSON, unformatted; "" when the object cannot be made.
std::string convert_ods_sync_report(int errorCode, const vesk_ods_sync_request *request,
                                    const vesk_ods_sync_response *response);
// Agent action code to the scan action code, and back for the report.
int16_t ods_request_action(double agentAction);
int32_t ods_report_action(int32_t scanAction);

// Always 0; the report goes to `report`.
int am_scan_sync_manual(const char *vmId, const std::string &request, std::string &report);

#endif
