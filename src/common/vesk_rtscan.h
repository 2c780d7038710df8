/* Real-time scan filters and configuration: the compact view of a machine's
 * configuration that real-time scanning and on-demand scan starts use.
 * Shared layout; copies and destructors of the framework. */
#ifndef VESK_RTSCAN_H
#define VESK_RTSCAN_H

#include <stddef.h>
#include <stdint.h>

#include "vesk_am_config.h"
#include "vesk_defs.h"
#include "vesk_layout.h"

VESK_C_BEGIN

/* Each list is an owned array of owned texts, NULL when empty, with its count. */
typedef struct vesk_rtscan_filter {
    uint32_t nr_include_ext;
    char **include_exts;
    uint32_t nr_include_dir;
    char **include_dirs;
    uint32_t nr_exclude_ext;
    char **exclude_exts;
    uint32_t nr_exclude_dir;
    char **exclude_dirs;
    uint32_t nr_exclude_proc;
    char **exclude_procs;
    int32_t cfg_not_scan_network_directory;
} vesk_rtscan_filter;

/* rtFeaturesOn values. */
#define VESK_RTFEATURE_REALTIME 0x1u
#define VESK_RTFEATURE_SENSOR 0x4u

typedef struct vesk_rtscan_config {
    char uuid[VESK_UUID_LEN];
    int32_t nr_config;
    vesk_rtscan_filter **filters;
    int32_t rts_idx[VESK_HOURS_PER_WEEK]; /* day of week (0 Sunday) * 24 + hour; -1 none */
    int32_t ms_idx;
    int32_t ss_idx;
    uint32_t rtFeaturesOn;
} vesk_rtscan_config;

#if VESK_LAYOUT_LP64
VESK_LAYOUT_ASSERT(offsetof(vesk_rtscan_filter, include_exts) == 8, "filter include exts");
VESK_LAYOUT_ASSERT(offsetof(vesk_rtscan_filter, exclude_procs) == 72, "filter procs");
VESK_LAYOUT_ASSERT(sizeof(vesk_rtscan_filter) == 88, "filter size");
VESK_LAYOUT_ASSERT(offsetof(vesk_rtscan_config, filters) == 56, "rtscan filters");
VESK_LAYOUT_ASSERT(offsetof(vesk_rtscan_config, rts_idx) == 64, "rtscan hours");
VESK_LAYOUT_ASSERT(sizeof(vesk_rtscan_config) == 752, "rtscan config size");
#endif

/* A copy of n texts (NULL entries stay NULL); NULL on failure, nothing left. */
VESK_EXPORT char **event_copy_text_array(char *const *array, uint32_t n);

/* Copies each present list with its count; an absent list keeps count 0. */
VESK_EXPORT vesk_rtscan_filter *vesk_event_copy_rtscan_filter(const vesk_rtscan_filter *filter);
VESK_EXPORT void vesk_event_free_rtscan_filter(vesk_rtscan_filter *filter);
VESK_EXPORT vesk_rtscan_filter **vesk_event_copy_rtscan_filters(vesk_rtscan_filter *const *filters,
                                                                uint32_t n);
VESK_EXPORT void vesk_event_free_rtscan_filters(vesk_rtscan_filter **filters, uint32_t n);
VESK_EXPORT void vesk_event_free_rtscan_config(vesk_rtscan_config *config);

VESK_C_END

#endif
