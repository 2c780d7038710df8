/* On-demand payloads: the synchronous on-demand scan request and response
 * that the command handler exchanges with scan control, the on-demand
 * command records, and the small notification payloads for the command
 * handler. Shared layouts; the free functions accept NULL. */
#ifndef VESK_ONDEMAND_H
#define VESK_ONDEMAND_H

#include <stddef.h>
#include <stdint.h>

#include "vesk_am_config.h"
#include "vesk_defs.h"
#include "vesk_layout.h"
#include "vesk_rtscan.h"

VESK_C_BEGIN

#define VESK_ODS_PATH_MAX 1024 /* every path of fileLists is shorter */

typedef struct vesk_ods_sync_request {
    char *batchID;
    char traceID[VESK_UUID_LEN]; /* NUL-terminated */
    int16_t action;              /* 255 when the request gave no action 1 to 5 */
    int16_t scanLargeFile;
    uint32_t nr_files;
    char **fileLists; /* nr_files owned paths */
} vesk_ods_sync_request;

typedef struct vesk_ods_sync_infected_file {
    char *path;
    char *virusName;
    int32_t virusMajorType;
    int32_t action;
    char *quarantineID;
    int32_t errorCode;
    struct vesk_ods_sync_infected_file *next;
} vesk_ods_sync_infected_file;

typedef struct vesk_ods_sync_response {
    char *response_text; /* not read by the system */
    uint32_t numOfFileScanned;
    uint32_t numOfFileInfected;
    vesk_ods_sync_infected_file *infectedFiles; /* owned list */
} vesk_ods_sync_response;

typedef struct vesk_convert_ods_sync_result {
    int32_t word; /* not used by the record functions */
    vesk_ods_sync_request *request;
    vesk_ods_sync_response *response;
} vesk_convert_ods_sync_result;

/* On-demand command exchanged by the command handler and outside modules. */
typedef struct vesk_event_ods_cmd {
    uint32_t command;
    vesk_rtscan_filter *filter; /* owned */
    void *block;                /* owned, C allocator */
} vesk_event_ods_cmd;

typedef struct vesk_event_ods_cmd_result {
    int32_t status;
    vesk_rtscan_filter *filter; /* owned */
} vesk_event_ods_cmd_result;

/* Notification payloads received by the command handler. */
typedef struct vesk_event_hc_cat_common {
    int32_t state; /* 1: agent event 9303, otherwise 9302 */
    char *text;
} vesk_event_hc_cat_common;

typedef struct vesk_event_tessel_connection {
    int32_t state; /* 1: connected */
    char *server;
    char *reason;
} vesk_event_tessel_connection;

typedef struct vesk_event_get_notifications {
    char *machine_id;
    void *notifications; /* filled by the command handler; C allocator */
} vesk_event_get_notifications;

#if VESK_LAYOUT_LP64
VESK_LAYOUT_ASSERT(offsetof(vesk_ods_sync_request, traceID) == 8, "ods request trace id");
VESK_LAYOUT_ASSERT(offsetof(vesk_ods_sync_request, action) == 56, "ods request action");
VESK_LAYOUT_ASSERT(offsetof(vesk_ods_sync_request, fileLists) == 64, "ods request files");
VESK_LAYOUT_ASSERT(sizeof(vesk_ods_sync_infected_file) == 48, "ods infected file");
VESK_LAYOUT_ASSERT(sizeof(vesk_ods_sync_response) == 24, "ods response");
VESK_LAYOUT_ASSERT(sizeof(vesk_convert_ods_sync_result) == 24, "ods convert");
VESK_LAYOUT_ASSERT(sizeof(vesk_event_tessel_connection) == 24, "tessel connection");
#endif

VESK_EXPORT vesk_ods_sync_request *vesk_event_new_ods_sync_request(void);
VESK_EXPORT vesk_ods_sync_infected_file *vesk_event_new_ods_sync_infected_file(void);
VESK_EXPORT vesk_ods_sync_response *vesk_event_new_ods_sync_response(void);
VESK_EXPORT vesk_convert_ods_sync_result *vesk_event_new_convert_ods_sync_result(void);
VESK_EXPORT void vesk_event_free_ods_sync_request(vesk_ods_sync_request *request);
/* Frees the whole list; returns NULL. */
VESK_EXPORT vesk_ods_sync_infected_file *
vesk_event_free_ods_sync_infected_files(vesk_ods_sync_infected_file *head);
VESK_EXPORT void vesk_event_free_ods_sync_response(vesk_ods_sync_response *response);
VESK_EXPORT void vesk_event_free_convert_ods_sync_result(vesk_convert_ods_sync_result *result);
VESK_EXPORT void vesk_event_free_ods_cmd(vesk_event_ods_cmd *cmd);
VESK_EXPORT void vesk_event_free_ods_cmd_result(vesk_event_ods_cmd_result *result);
VESK_EXPORT void vesk_event_free_hc_cat_common(vesk_event_hc_cat_common *payload);
VESK_EXPORT void vesk_event_free_tessel_connection(vesk_event_tessel_connection *payload);
VESK_EXPORT void vesk_event_free_get_notifications(vesk_event_get_notifications *payload);

VESK_C_END

#endif
