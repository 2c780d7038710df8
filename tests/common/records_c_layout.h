// The payload records that modules written in C share with the framework:
// one list, compiled once as C and once as C++, so that both see one layout.
#ifndef RECORDS_C_LAYOUT_H
#define RECORDS_C_LAYOUT_H

#include <stddef.h>

#include "vesk_event_payload.h"

// Names each shared record once and hands it to a macro X chosen by the user of the list. The C
// source expands it into an array of sizes behind records_c_sizeof, and the C++ test expands it
// into rows of name and size, then compares the two by index. Both expansions follow the order of
// this list, so a new record needs just one line here. Entries are separated by spaces alone, so X
// must supply its own comma, and each name must be usable in C without the struct keyword. An
// index past the end gives 0, which no record's size equals.
#define RECORDS_C_LAYOUT(X)                                                                        \
    X(vesk_am_config)                                                                              \
    X(vesk_bm_config)                                                                              \
    X(vesk_vm_config)                                                                              \
    X(vesk_am_assignment)                                                                          \
    X(vesk_sensor_config)                                                                          \
    X(vesk_proxy_config)                                                                           \
    X(vesk_global_config)                                                                          \
    X(vesk_scan_request)                                                                           \
    X(vesk_scan_result)                                                                            \
    X(vesk_scan_virus_info)                                                                        \
    X(vesk_scan_object_info)                                                                       \
    X(vesk_scan_error_info)                                                                        \
    X(vesk_scan_detection)                                                                         \
    X(vesk_scan_hash_config)                                                                       \
    X(vesk_rtscan_filter)                                                                          \
    X(vesk_rtscan_config)                                                                          \
    X(vesk_ioplugin)                                                                               \
    X(FILETIMEDATA)                                                                                \
    X(vesk_patterns_version)                                                                       \
    X(vesk_ods_sync_request)                                                                       \
    X(vesk_ods_sync_infected_file)                                                                 \
    X(vesk_ods_sync_response)                                                                      \
    X(vesk_convert_ods_sync_result)                                                                \
    X(vesk_event_ods_cmd)                                                                          \
    X(vesk_event_ods_cmd_result)                                                                   \
    X(vesk_event_hc_cat_common)                                                                    \
    X(vesk_event_tessel_connection)                                                                \
    X(vesk_event_get_notifications)                                                                \
    X(vesk_feedback_metadata)                                                                      \
    X(vesk_vm_query)

#ifdef __cplusplus
extern "C" {
#endif
/* sizeof of the records of the list, in its order, as C sees them. */
size_t records_c_sizeof(size_t index);
#ifdef __cplusplus
}
#endif

#endif
