/*
 * Copies and frees real-time scan filters, and frees the configuration that owns them.
 * filter_lists gives a filter's five text lists as one array of pointers to their counts and
 * texts, so copying and freeing loop over the same set. A copy shares no memory with its source,
 * and when an allocation fails the part already made is released and NULL is returned.
 */
#include "vesk_rtscan.h"

#include <array>
#include <cstdlib>
#include <type_traits>

#include "vesk_records_alloc.h"

using namespace vesk::records;

namespace {

// The five counted lists of a filter, const when the filter is.
template <typename Count, typename Texts> struct FilterList {
    Count *count;
    Texts *texts;
};

// The pointers reach into the filter itself, so writing through them changes it. The fixed order
// lets the copy pair list i of the source with list i of the target; a new list must be added here
// to be copied and freed.
template <typename Filter> auto filter_lists(Filter *f) {
    using List = FilterList<std::remove_pointer_t<decltype(&f->nr_include_ext)>,
                            std::remove_pointer_t<decltype(&f->include_exts)>>;
    return std::array<List, 5>{
        List{&f->nr_include_ext, &f->include_exts}, List{&f->nr_include_dir, &f->include_dirs},
        List{&f->nr_exclude_ext, &f->exclude_exts}, List{&f->nr_exclude_dir, &f->exclude_dirs},
        List{&f->nr_exclude_proc, &f->exclude_procs}};
}

} // namespace

extern "C" {

char **event_copy_text_array(char *const *array, uint32_t n) {
    if (array == nullptr)
        return nullptr;
    // With n 0 this gives an empty but non-NULL array, so NULL from a present source means
    // failure.
    return copy_text_array(array, n);
}

void vesk_event_free_rtscan_filter(vesk_rtscan_filter *filter) {
    if (filter == nullptr)
        return;
    for (auto list : filter_lists(filter))
        free_text_array(*list.texts, *list.texts ? *list.count : 0);
    free(filter);
}

vesk_rtscan_filter *vesk_event_copy_rtscan_filter(const vesk_rtscan_filter *filter) {
    if (filter == nullptr)
        return nullptr;
    auto *copy = znew<vesk_rtscan_filter>();
    if (copy == nullptr)
        return nullptr;
    copy->cfg_not_scan_network_directory = filter->cfg_not_scan_network_directory;
    auto from = filter_lists(filter);
    auto to = filter_lists(copy);
    for (size_t i = 0; i < from.size(); i++) {
        if (*from[i].texts == nullptr)
            continue; // an absent list keeps count 0 whatever its count said
        *to[i].texts = event_copy_text_array(*from[i].texts, *from[i].count);
        // The failed list is still NULL with count 0, and so are those after it, so the ordinary
        // free releases just what was made.
        if (*to[i].texts == nullptr) {
            vesk_event_free_rtscan_filter(copy);
            return nullptr;
        }
        *to[i].count = *from[i].count;
    }
    return copy;
}

vesk_rtscan_filter **vesk_event_copy_rtscan_filters(vesk_rtscan_filter *const *filters,
                                                    uint32_t n) {
    if (filters == nullptr)
        return nullptr;
    auto **copy = static_cast<vesk_rtscan_filter **>(zalloc(sizeof(vesk_rtscan_filter *) * n));
    if (copy == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < n; i++) {
        // A NULL entry stays NULL from zalloc and is not a failure.
        if (filters[i] == nullptr)
            continue;
        copy[i] = vesk_event_copy_rtscan_filter(filters[i]);
        if (copy[i] == nullptr) {
            vesk_event_free_rtscan_filters(copy, i);
            return nullptr;
        }
    }
    return copy;
}

void vesk_event_free_rtscan_filters(vesk_rtscan_filter **filters, uint32_t n) {
    if (filters == nullptr)
        return;
    for (uint32_t i = 0; i < n; i++)
        vesk_event_free_rtscan_filter(filters[i]);
    free(filters);
}

void vesk_event_free_rtscan_config(vesk_rtscan_config *config) {
    if (config == nullptr)
        return;
    // A negative nr_config is taken as 0: the array itself is freed but no entry is read.
    vesk_event_free_rtscan_filters(
        config->filters, config->nr_config > 0 ? static_cast<uint32_t>(config->nr_config) : 0);
    free(config);
}

} // extern "C"
