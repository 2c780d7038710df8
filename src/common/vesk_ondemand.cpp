/*
 * Creates and releases the on-demand scan records, the command records and the notification
 * payloads. Ownership forms a tree: freeing a convert result frees its request and response, and
 * the response frees its list of infected files. Owned strings and blocks go to plain free, so
 * they must come from malloc or a compatible allocator. The record frees leave the caller's
 * pointer as it was, so it must not be used or freed again.
 */
#include "vesk_ondemand.h"

#include <cstdlib>

#include "vesk_patterns_version.h"
#include "vesk_records_alloc.h"

using namespace vesk::records;

extern "C" {

vesk_ods_sync_request *vesk_event_new_ods_sync_request(void) {
    return znew<vesk_ods_sync_request>();
}

vesk_ods_sync_infected_file *vesk_event_new_ods_sync_infected_file(void) {
    return znew<vesk_ods_sync_infected_file>();
}

vesk_ods_sync_response *vesk_event_new_ods_sync_response(void) {
    return znew<vesk_ods_sync_response>();
}

vesk_convert_ods_sync_result *vesk_event_new_convert_ods_sync_result(void) {
    return znew<vesk_convert_ods_sync_result>();
}

void vesk_event_free_ods_sync_request(vesk_ods_sync_request *request) {
    if (request == nullptr)
        return;
    free(request->batchID);
    // With fileLists NULL and nr_files 3 the count passed is 0, so a half-filled request can still
    // be freed.
    free_text_array(request->fileLists, request->fileLists ? request->nr_files : 0);
    free(request);
}

vesk_ods_sync_infected_file *
vesk_event_free_ods_sync_infected_files(vesk_ods_sync_infected_file *head) {
    while (head != nullptr) {
        // Read next before the node is freed; head->next is invalid afterwards.
        vesk_ods_sync_infected_file *next = head->next;
        free(head->path);
        free(head->virusName);
        free(head->quarantineID);
        free(head);
        head = next;
    }
    return nullptr;
}

void vesk_event_free_ods_sync_response(vesk_ods_sync_response *response) {
    if (response == nullptr)
        return;
    free(response->response_text);
    vesk_event_free_ods_sync_infected_files(response->infectedFiles);
    free(response);
}

void vesk_event_free_convert_ods_sync_result(vesk_convert_ods_sync_result *result) {
    if (result == nullptr)
        return;
    // To keep the request or response, take it out and set its member to NULL first.
    vesk_event_free_ods_sync_request(result->request);
    vesk_event_free_ods_sync_response(result->response);
    free(result);
}

void vesk_event_free_ods_cmd(vesk_event_ods_cmd *cmd) {
    if (cmd == nullptr)
        return;
    vesk_event_free_rtscan_filter(cmd->filter);
    free(cmd->block);
    free(cmd);
}

void vesk_event_free_ods_cmd_result(vesk_event_ods_cmd_result *result) {
    if (result == nullptr)
        return;
    vesk_event_free_rtscan_filter(result->filter);
    free(result);
}

void vesk_event_free_hc_cat_common(vesk_event_hc_cat_common *payload) {
    if (payload == nullptr)
        return;
    free(payload->text);
    free(payload);
}

void vesk_event_free_tessel_connection(vesk_event_tessel_connection *payload) {
    if (payload == nullptr)
        return;
    free(payload->server);
    free(payload->reason);
    free(payload);
}

void vesk_event_free_get_notifications(vesk_event_get_notifications *payload) {
    if (payload == nullptr)
        return;
    free(payload->machine_id);
    // Released as one flat block; pointers stored inside it are not followed.
    free(payload->notifications);
    free(payload);
}

vesk_patterns_version *vesk_event_free_patterns_version(vesk_patterns_version *head) {
    while (head != nullptr) {
        vesk_patterns_version *next = head->next;
        free(head);
        head = next;
    }
    // Lets a caller assign the result back to its list head and so drop the stale pointer.
    return nullptr;
}

} // extern "C"
