/*
 * Turns one machine's configuration record and the matching configuration infos into
 * self-contained real-time scan records. The path runs from generate_rtscan_config() through
 * generate_rtscan_filter() for each info to copy_list(), which duplicates the text arrays. What
 * comes back belongs to the caller and goes back through the two delete functions, which hand it
 * to the event library's free functions.
 */
#include "scanctrl_rtscan_gen.h"

#include <stdlib.h>
#include <string.h>

#include "vesk_log.h"

namespace {

uint32_t count_texts(char *const *array) {
    uint32_t n = 0;
    if (array != nullptr)
        while (array[n] != nullptr)
            ++n;
    return n;
}

// An absent list stays NULL with count 0; false when a present one could not
// be copied.
bool copy_list(char *const *from, uint32_t *count, char ***to) {
    *count = 0;
    *to = nullptr;
    // A NULL array and one that holds just its terminator both count as 0, so both end as an
    // absent list and succeed.
    uint32_t n = count_texts(from);
    if (n == 0)
        return true;
    *to = event_copy_text_array(from, n);
    if (*to == nullptr)
        return false;
    *count = n;
    // The count is set only after the copy exists, so a failed list keeps count 0 beside its NULL
    // pointer.
    return true;
}

} // namespace

vesk_rtscan_filter *generate_rtscan_filter(const scanctrl_am_config_info_t *info) {
    if (!am_config_info_check(info) || info->config == nullptr)
        return nullptr;
    auto *f = static_cast<vesk_rtscan_filter *>(calloc(1, sizeof(vesk_rtscan_filter)));
    if (f == nullptr)
        return nullptr;
    // The chain stops at the first failed copy. The lists after it keep the NULL and 0 from
    // calloc, so the partly filled filter can be freed as a whole.
    bool ok = copy_list(info->extlist_Process, &f->nr_include_ext, &f->include_exts) &&
              copy_list(info->scan_dir_array, &f->nr_include_dir, &f->include_dirs) &&
              copy_list(info->extlist_ProcessExclude, &f->nr_exclude_ext, &f->exclude_exts) &&
              copy_list(info->exception_dir_list, &f->nr_exclude_dir, &f->exclude_dirs) &&
              copy_list(info->exception_proc_list, &f->nr_exclude_proc, &f->exclude_procs);
    if (!ok) {
        VESK_LOG(3, "[SCAN] generate_rtscan_filter(): copy failed.");
        vesk_event_free_rtscan_filter(f);
        return nullptr;
    }
    // The sense is inverted: the info says whether to scan network directories, the filter whether
    // to skip them. A setting of 0 gives 1, any other value gives 0.
    f->cfg_not_scan_network_directory = info->config->scan_network_directory == 0 ? 1 : 0;
    return f;
}

vesk_rtscan_config *generate_rtscan_config(const vesk_vm_config *vm,
                                           scanctrl_am_config_info_t *const *infos) {
    if (vm == nullptr)
        return nullptr;
    auto *c = static_cast<vesk_rtscan_config *>(calloc(1, sizeof(vesk_rtscan_config)));
    if (c == nullptr)
        return nullptr;
    memcpy(c->uuid, vm->uuid, sizeof c->uuid);
    c->uuid[sizeof c->uuid - 1] = '\0';
    // A negative count is treated as 0, which leaves filters NULL and skips the loop.
    c->nr_config = vm->n_am_config > 0 ? vm->n_am_config : 0;
    if (c->nr_config > 0) {
        c->filters = static_cast<vesk_rtscan_filter **>(
            calloc((size_t)c->nr_config, sizeof(vesk_rtscan_filter *)));
        if (c->filters == nullptr) {
            free(c);
            return nullptr;
        }
        // A filter that fails keeps its slot as NULL, so the indexes still line up with the
        // configurations of the machine.
        for (int32_t i = 0; i < c->nr_config; ++i)
            c->filters[i] = infos != nullptr ? generate_rtscan_filter(infos[i]) : nullptr;
    }
    bool realtime = false;
    // A negative index marks a slot without a configuration. One slot at 0 or above is enough to
    // switch the real-time feature on.
    for (int h = 0; h < VESK_HOURS_PER_WEEK; ++h) {
        c->rts_idx[h] = vm->am_assignment.rts_idx[h];
        if (vm->am_assignment.rts_idx[h] >= 0)
            realtime = true;
    }
    c->ms_idx = vm->am_assignment.ms_idx;
    c->ss_idx = vm->am_assignment.ss_idx;
    if (realtime)
        c->rtFeaturesOn |= VESK_RTFEATURE_REALTIME;
    if (vm->sensor.sensor_indicator_enabled != 0 || vm->sensor.sensor_activity_enabled != 0)
        c->rtFeaturesOn |= VESK_RTFEATURE_SENSOR;
    return c;
}

void rtscan_filter_delete(vesk_rtscan_filter *filter) {
    vesk_event_free_rtscan_filter(filter);
}

void rtscan_config_delete(vesk_rtscan_config *config) {
    vesk_event_free_rtscan_config(config);
}
