/* Every payload record of framework events, for callers that want them all. */
#ifndef VESK_EVENT_PAYLOAD_H
#define VESK_EVENT_PAYLOAD_H

#include "vesk_am_config.h"
#include "vesk_feedback_metadata.h"
#include "vesk_ioplugin.h"
#include "vesk_ondemand.h"
#include "vesk_patterns_version.h"
#include "vesk_rtscan.h"
#include "vesk_scan_request.h"
#include "vesk_scan_result.h"
#include "vesk_vm_query.h"

#endif
