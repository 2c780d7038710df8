/*
 * Appends detection and error nodes to a scan result so that a failed call leaves its list
 * untouched. A node is allocated zeroed, filled and given its own copies of the texts, and is
 * linked as the last step, when nothing can fail any more.
 */
#include "sctrl_scan_result.h"

#include <cstdlib>
#include <cstring>

#include "vesk_scan_lists.h"

namespace {

// strdup that keeps NULL as NULL; false when a present text could not be copied.
bool dup_into(char **to, const char *from) {
    *to = from ? strdup(from) : nullptr;
    return from == nullptr || *to != nullptr;
}

} // namespace

int sctrl_scan_add_virus_info(vesk_scan_result *result, const char *inner_name, const char *name,
                              uint32_t result_code, uint32_t malware_type) {
    // A count equal to the cap already refuses, before anything is allocated.
    if (result == nullptr || result->nr_virus_info >= sctrl_virus_info_count)
        return -1;
    auto *node = static_cast<vesk_scan_virus_info *>(calloc(1, sizeof(vesk_scan_virus_info)));
    if (node == nullptr)
        return -1;
    // strncpy writes no terminator when the name fills the space; the last byte, left zero by
    // calloc, ends the text.
    if (name != nullptr)
        strncpy(node->name, name, sizeof node->name - 1);
    node->result_code = result_code;
    node->malware_type = malware_type;
    node->ctime_ns = result->ctime_ns;
    node->mtime_ns = result->mtime_ns;
    // If the first copy fails, the second is skipped and detected_sha1 is still NULL from calloc,
    // so both frees below are valid.
    if (!dup_into(&node->inner_name, inner_name) ||
        !dup_into(&node->detected_sha1, result->detected_sha1)) {
        free(node->inner_name);
        free(node->detected_sha1);
        free(node);
        return -1;
    }
    vesk_list_append(result->virus_info_head, result->virus_info_tail, result->nr_virus_info, node);
    return 0;
}

vesk_scan_error_info *sctrl_scan_add_error_info(vesk_scan_result *result, const char *text,
                                                int32_t code) {
    if (result == nullptr || result->nr_error_info >= sctrl_error_info_count)
        return nullptr;
    auto *node = static_cast<vesk_scan_error_info *>(calloc(1, sizeof(vesk_scan_error_info)));
    if (node == nullptr)
        return nullptr;
    if (!dup_into(&node->text, text)) {
        free(node);
        return nullptr;
    }
    node->error_code = code;
    vesk_list_append(result->error_info_head, result->error_info_tail, result->nr_error_info, node);
    return node;
}
