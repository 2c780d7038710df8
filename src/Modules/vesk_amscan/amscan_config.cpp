/*
 * Turns a machine configuration into the compact record real-time scan works from, and dumps or
 * frees that record. AmscanConfigGenerateFromVMConfig copies the hourly schedule and derives the
 * feature bits, then has AmscanConfigGenerateFilter build one filter per scan configuration, whose
 * comma-separated texts AmscanConfigCopyStringList cuts into string arrays. The result shares no
 * memory with its source. A failed allocation at any depth undoes the partial work and comes back
 * as NULL, so a caller gets a whole configuration or none.
 */
#include "amscan_config.h"

#include <cstdlib>
#include <cstring>

#include "vesk_log.h"

namespace {

// One hour with an index of 0 or more is enough; a negative index marks an hour without a
// configuration.
bool has_realtime_hour(const vesk_rtscan_config *config) {
    for (int32_t idx : config->rts_idx)
        if (idx >= 0)
            return true;
    return false;
}

// One character an hour: '*' without a configuration, else '0' + index.
void hours_text(const vesk_rtscan_config *config, char (&hours)[VESK_HOURS_PER_WEEK + 1]) {
    // Index 2 prints as '2'. Indexes above 9 run on through the character set, so 10 prints as
    // ':'.
    for (int h = 0; h < VESK_HOURS_PER_WEEK; h++)
        hours[h] = config->rts_idx[h] < 0 ? '*' : static_cast<char>('0' + config->rts_idx[h]);
    hours[VESK_HOURS_PER_WEEK] = '\0';
}

void dump_list(const char *name, char *const *list, uint32_t count) {
    if (list == nullptr)
        return;
    for (uint32_t i = 0; i < count; i++)
        if (list[i] != nullptr)
            VESK_LOG(7, "    %s[%d]=%s", name, (int)i, list[i]);
}

} // namespace

// Calls piece(start, length) for each non-empty comma-separated piece.
template <typename Piece> void for_each_piece(const char *text, Piece piece) {
    // "a,,b" gives a piece of length 1, then a length of 0 that is passed over, then "b".
    for (const char *p = text; *p != '\0';) {
        size_t len = strcspn(p, ",");
        if (len > 0)
            piece(p, len);
        p += len;
        // Steps over a comma but stays on the terminator, so the loop condition still sees the end
        // of the text.
        p += *p == ',';
    }
}

char **AmscanConfigCopyStringList(const char *text, uint32_t *count) {
    *count = 0;
    if (text == nullptr)
        return nullptr;
    // Counted first, so the only allocations are the result's: short memory
    // gives NULL as the callers expect, never a throw.
    size_t pieces = 0;
    for_each_piece(text, [&](const char *, size_t) { pieces++; });
    const size_t slots = pieces > 0 ? pieces : 1; // no piece: one empty entry
    auto **list = static_cast<char **>(calloc(slots, sizeof(char *)));
    if (list == nullptr)
        return nullptr;
    // Counts the copies made so far and is also the next free slot, so after a failure the entries
    // below it are exactly those to free.
    size_t made = 0;
    bool failed = false; // after a failed copy the rest is skipped
    if (pieces == 0)
        made += (list[0] = strdup("")) != nullptr;
    // Walks the text just as the counting pass did, so it cannot meet more pieces than there are
    // slots.
    for_each_piece(text, [&](const char *start, size_t len) {
        if (!failed && (list[made] = strndup(start, len)) != nullptr)
            made++;
        else
            failed = true;
    });
    // Any shortfall means a copy failed. *count is still 0 here, matching the NULL that is
    // returned.
    if (made != slots) {
        for (size_t i = 0; i < made; i++)
            free(list[i]);
        free(list);
        return nullptr;
    }
    *count = static_cast<uint32_t>(slots);
    return list;
}

void AmscanConfigFreeStringList(char **list, uint32_t count) {
    if (list == nullptr || count == 0)
        return;
    for (uint32_t i = 0; i < count; i++)
        free(list[i]);
    free(list);
}

vesk_rtscan_filter *AmscanConfigGenerateFilter(const vesk_am_config *config) {
    if (config == nullptr)
        return nullptr;
    // Zeroed memory matters: lists not yet split, or not configured, must read as NULL with count
    // 0 when the filter is used or freed early.
    auto *filter = static_cast<vesk_rtscan_filter *>(calloc(1, sizeof(vesk_rtscan_filter)));
    if (filter == nullptr)
        return nullptr;
    struct Split {
        const char *text;
        char ***list;
        uint32_t *count;
    };
    const Split splits[] = {
        {config->scan_dir_list, &filter->include_dirs, &filter->nr_include_dir},
        {config->exception_dir_list, &filter->exclude_dirs, &filter->nr_exclude_dir},
        {config->exception_proc_list, &filter->exclude_procs, &filter->nr_exclude_proc},
        {config->extlist_Process, &filter->include_exts, &filter->nr_include_ext},
        {config->extlist_ProcessExclude, &filter->exclude_exts, &filter->nr_exclude_ext},
    };
    for (const Split &split : splits) {
        // An absent text leaves the list NULL with count 0, unlike an empty text, which yields one
        // empty entry.
        if (split.text == nullptr)
            continue;
        *split.list = AmscanConfigCopyStringList(split.text, split.count);
        if (*split.list == nullptr) {
            AmscanConfigFreeFilter(filter);
            return nullptr;
        }
    }
    // The sense is inverted: the source says whether to scan network directories, the filter
    // whether to skip them.
    filter->cfg_not_scan_network_directory = config->scan_network_directory == 0 ? 1 : 0;
    return filter;
}

vesk_rtscan_config *AmscanConfigGenerateFromVMConfig(const vesk_vm_config *vm) {
    if (vm == nullptr)
        return nullptr;
    auto *config = static_cast<vesk_rtscan_config *>(calloc(1, sizeof(vesk_rtscan_config)));
    if (config == nullptr)
        return nullptr;
    config->ms_idx = vm->am_assignment.ms_idx;
    config->ss_idx = vm->am_assignment.ss_idx;
    for (int h = 0; h < VESK_HOURS_PER_WEEK; h++)
        config->rts_idx[h] = vm->am_assignment.rts_idx[h];
    // Reads the schedule copied just above, so it has to follow that loop.
    if (has_realtime_hour(config))
        config->rtFeaturesOn |= VESK_RTFEATURE_REALTIME;
    if (vm->sensor.sensor_indicator_enabled != 0 || vm->sensor.sensor_activity_enabled != 0)
        config->rtFeaturesOn |= VESK_RTFEATURE_SENSOR;
    memcpy(config->uuid, vm->uuid, sizeof config->uuid);
    config->uuid[sizeof config->uuid - 1] = '\0';

    // A negative count or a missing array is treated as no configurations at all.
    const int32_t n = (vm->n_am_config > 0 && vm->am_config != nullptr) ? vm->n_am_config : 0;
    // At least one slot is requested, because calloc of zero elements may return NULL and would
    // look like a failure.
    config->filters = static_cast<vesk_rtscan_filter **>(
        calloc(n > 0 ? static_cast<size_t>(n) : 1, sizeof(vesk_rtscan_filter *)));
    if (config->filters == nullptr) {
        free(config);
        return nullptr;
    }
    // Set before the filters are built, so that a failure midway frees a record whose count is
    // right and whose unbuilt slots are NULL.
    config->nr_config = n;
    for (int32_t i = 0; i < n; i++) {
        if (vm->am_config[i] == nullptr)
            continue; // no configuration: no filter, and no failure
        config->filters[i] = AmscanConfigGenerateFilter(vm->am_config[i]);
        if (config->filters[i] == nullptr) {
            AmscanConfigFree(config);
            return nullptr;
        }
    }
    return config;
}

// Leaves early when level 7 is off, which saves building the hours text and walking the lists.
void AmscanConfigDump(const vesk_rtscan_config *config) {
    if (config == nullptr || !VESK_LOG_ON(7))
        return;
    // The uuid is printed within its field even when a builder left it unterminated.
    VESK_LOG(7, ">>> %s() uuid=%.*s nr_config=%d, ms_idx=%d, ss_idx=%d, rtFeaturesOn=0x%08x",
             "AmscanConfigDump", (int)sizeof config->uuid - 1, config->uuid, config->nr_config,
             config->ms_idx, config->ss_idx, config->rtFeaturesOn);
    char hours[VESK_HOURS_PER_WEEK + 1];
    hours_text(config, hours);
    for (int32_t i = 0; i < config->nr_config; i++) {
        const vesk_rtscan_filter *f = config->filters ? config->filters[i] : nullptr;
        if (f != nullptr) {
            VESK_LOG(7,
                     "  dump filter %d: nr_include_ext=%d, nr_include_dir=%d, nr_exclude_ext=%d, "
                     "nr_exclude_dir=%d, nr_exclude_proc=%d, cfg_not_scan_network_directory=%d",
                     i, (int)f->nr_include_ext, (int)f->nr_include_dir, (int)f->nr_exclude_ext,
                     (int)f->nr_exclude_dir, (int)f->nr_exclude_proc,
                     f->cfg_not_scan_network_directory);
            dump_list("include_exts", f->include_exts, f->nr_include_ext);
            dump_list("include_dirs", f->include_dirs, f->nr_include_dir);
            dump_list("exclude_exts", f->exclude_exts, f->nr_exclude_ext);
            dump_list("exclude_dirs", f->exclude_dirs, f->nr_exclude_dir);
            dump_list("exclude_procs", f->exclude_procs, f->nr_exclude_proc);
        }
        VESK_LOG(7, "  rts_idx: %s", hours);
    }
    VESK_LOG(7, "<<< %s()", "AmscanConfigDump");
}

// The framework frees these records the same way for every receiver.
void AmscanConfigFreeFilter(vesk_rtscan_filter *filter) {
    vesk_event_free_rtscan_filter(filter);
}

void AmscanConfigFree(vesk_rtscan_config *config) {
    vesk_event_free_rtscan_config(config);
}
