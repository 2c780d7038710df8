/*
 * Turns scan configurations into lists ready for matching and decides whether a scan target is
 * left out. A manager holds one info per distinct configuration: scanctrl_am_config_add looks for
 * an equal one before it copies the input, splits its comma lists and asks for an engine.
 * file_in_exclude_table later takes such an info with a scan result, cuts the target into
 * directory, file, extension and stream, and returns the code of the first rule that applies, or
 * 0. A type pointer, set on creation and cleared on deletion, marks a live manager or info. The
 * last part prints an engine instance's settings to stdout.
 */
#include "scanctrl_am_config.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "am_engine_manager.h"
#include "globmatch.h"
#include "procexcl_query.h"
#include "sctrl_ids.h"
#include "sctrl_manager.h"
#include "vesk_event.h"
#include "vesk_ids.h"
#include "vesk_log.h"

// The checks compare these tags by address, not by text, so a type field has to be set from these
// variables and not from an equal string written elsewhere.
const char *const SCANCTRL_AM_CONFIG_INFO_T = "scanctrl_am_config_info_t";
const char *const SCANCTRL_AM_CONFIG_MANAGER_T = "scanctrl_am_config_manager_t";

namespace {

// Counts the closing NUL, so the longest path that fits a buffer has 1023 characters.
constexpr size_t kPathMax = 1024;
// Counts characters without the NUL: an item of 1023 is kept, and a 1024th character makes the
// split fail.
constexpr size_t kItemMax = 1023;

// Returns the value after the addition. A failed exchange reloads old with the current value, so
// the loop retries from there and no concurrent change is lost.
int32_t atomic_add(int32_t *value, int32_t delta) {
    int32_t old = __atomic_load_n(value, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(value, &old, old + delta, true, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED)) {
    }
    return old + delta;
}

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

char **strsplit(const char *list, int keep_empty, bool *too_long_out);

// Splits one list of the configuration into its array, logging what is lost.
char **split_list(const char *list, int keep_empty, const char *name) {
    // A list that is not configured stays null, which the matching code takes as the absence of
    // that rule.
    if (list == nullptr)
        return nullptr;
    bool too_long = false;
    char **array = strsplit(list, keep_empty, &too_long);
    // Stored configurations rely on the whole list being dropped; say so.
    if (too_long)
        VESK_LOG(3, "%s: an item over %d characters, the whole list is ignored", name,
                 (int)kItemMax);
    // Null also comes back for a list without remaining items, such as "," when blanks are
    // dropped, so this message does not always mean that memory ran out.
    if (array == nullptr)
        VESK_LOG(5, "am_config_strsplit() failed");
    for (int i = 0; array != nullptr && array[i] != nullptr; ++i)
        VESK_LOG(7, "add %s (%d)[%s]", name, i, array[i]);
    return array;
}

// The volume of the result, resolved once through the request's resolver.
bool resolve_volume(void *context, vesk_scan_result *result) {
    // The flag lets several list entries share one resolver call for the same result.
    if (result->volume_resolved != 0)
        return true;
    if (result->volume_resolver == nullptr)
        return false;
    // The resolver writes the type and, in the next byte, the resolved flag.
    return result->volume_resolver(context, result->volume_name, 4, &result->volume_type) == 0;
}

// File mode wants equal paths. Directory mode wants the target to lie below the entry at any
// depth. Both ignore case, and an empty directory entry matches nothing.
bool compare_path(const char *entry, const char *target, bool dir_mode) {
    if (!dir_mode)
        return strcasecmp(entry, target) == 0;
    size_t n = strlen(entry);
    if (n == 0 || strncasecmp(target, entry, n) != 0)
        return false;
    if (target[n] == '\0')
        return false; // the directory itself is not inside it
    // The match must end at a separator, on either side: entry "/data" holds "/data/x" but not
    // "/database/x", while "/data/" already brings its own.
    return is_sep(entry[n - 1]) || is_sep(target[n]);
}

// One list entry against the target; file mode compares whole paths,
// directory mode tests containment.
bool cmp_path(void *context, const char *entry, vesk_scan_result *result, bool dir_mode) {
    const char *target = result->target;
    // A colon in second place marks an entry with a drive, such as "C:\docs". Testing the first
    // character beforehand keeps entry[1] inside the string.
    bool dos = entry[0] != '\0' && entry[0] != '\\' && entry[1] == ':';
    if (dos && result->mount_prefix_len > 0) {
        // With a mount prefix, entries with a drive can match only on volume type 0.
        if (result->volume_type != 0)
            return false;
        // A prefix at or past the end of the target leaves nothing to compare.
        if ((size_t)result->mount_prefix_len >= strlen(target))
            return false;
        // Drive and mount prefix are both cut off before comparing: for "C:\docs" and
        // "\Mount\V1\docs\a.txt" with a prefix length of 9, "\docs" is tested against
        // "\docs\a.txt".
        if (!compare_path(entry + 2, target + result->mount_prefix_len, dir_mode))
            return false;
        // Comparing the path first saves the resolver call for entries that cannot match anyway.
        // An unresolved volume counts as no match.
        if (!resolve_volume(context, result))
            return false;
        // Two characters are enough here, the drive letter and its colon.
        bool matched = strncasecmp(entry, result->volume_name, 2) == 0;
        VESK_LOG(7, "[SCAN/%X] compare dos_volume(%s,%.*s): %s", result->scan_id, entry, 2,
                 result->volume_name, matched ? "matched" : "not matched");
        return matched;
    }
    // Entries without a drive, and targets without a mount prefix, are compared as they stand.
    bool matched = compare_path(entry, target, dir_mode);
    VESK_LOG(7, "[SCAN/%X] compare path(%s,%s): %s", result->scan_id, entry, target,
             matched ? "matched" : "not matched");
    return matched;
}

bool ext_matches(const scanctrl_am_config_info_t *info, const char *entry, const char *ext) {
    // One flag switches the extension lists between wildcard patterns and whole extensions
    // compared without regard to case.
    if (info->ext_match & VESK_LIST_FLAG_WILDCARD)
        return match_wildcard_utf8(entry, ext) != 0;
    return strcasecmp(entry, ext) == 0;
}

bool any_ext_matches(const scanctrl_am_config_info_t *info, char *const *list, const char *ext) {
    for (int i = 0; list != nullptr && list[i] != nullptr; ++i)
        if (ext_matches(info, list[i], ext))
            return true;
    return false;
}

void free_info_lists(scanctrl_am_config_info_t *info) {
    // Lists that were never filled are null, which am_config_strfreev accepts. A new list field in
    // the info has to be added here too, or its strings leak.
    char **lists[] = {info->scan_dir_array,
                      info->exception_file_list,
                      info->exception_dir_list,
                      info->exception_proc_list,
                      info->extlist_ProcessExclude,
                      info->extlist_ProcessBlock,
                      info->extlist_Process,
                      info->mime_typelist_ProcessExclude,
                      info->mime_typelist_ProcessBlock,
                      info->mime_typelist_Process};
    for (char **l : lists)
        am_config_strfreev(l);
}

} // namespace

scanctrl_am_config_manager_t *scanctrl_am_config_manager_new(void) {
    VESK_LOG(7, "-->vesk_am_config_manager_new()");
    auto *m = new (std::nothrow) scanctrl_am_config_manager_t();
    if (m == nullptr) {
        VESK_LOG(3, "pconfig_manager calloc() failed.");
        return nullptr;
    }
    m->type = SCANCTRL_AM_CONFIG_MANAGER_T;
    VESK_LOG(7, "<--vesk_am_config_manager_new()");
    return m;
}

// Accepts null, so callers need no test of their own before it.
bool scanctrl_am_config_manager_check(const scanctrl_am_config_manager_t *m) {
    return m != nullptr && m->type == SCANCTRL_AM_CONFIG_MANAGER_T;
}

void scanctrl_am_config_manager_delete(scanctrl_am_config_manager_t *m) {
    VESK_LOG(7, "-->vesk_am_config_manager_delete()");
    if (!scanctrl_am_config_manager_check(m)) {
        VESK_LOG(3, "scanctrl_am_config_manager_check() failed.");
        return;
    }
    // The manager owns its infos, so pointers returned by scanctrl_am_config_add end with it.
    for (scanctrl_am_config_info_t *info : m->m_configlist)
        am_config_info_delete(info);
    m->m_configlist.clear();
    m->type = nullptr;
    delete m;
    VESK_LOG(7, "<--vesk_am_config_manager_delete()");
}

// Returns the info for a configuration, shared between equal ones. The manager keeps ownership,
// the reference count is not raised, and null means a bad argument or a failed allocation.
scanctrl_am_config_info_t *scanctrl_am_config_add(scanctrl_am_config_manager_t *m,
                                                  const vesk_am_config *config) {
    if (!scanctrl_am_config_manager_check(m)) {
        VESK_LOG(3, "ERROR vesk_am_config_t_add(): pconfig_manager type error.\n");
        return nullptr;
    }
    if (config == nullptr) {
        VESK_LOG(3, "vesk_am_config_t_add(): pconfig is NULL.");
        return nullptr;
    }
    for (scanctrl_am_config_info_t *info : m->m_configlist) {
        // The level is tested first so that the dumps, which are separate calls, are skipped in
        // normal running.
        if (VESK_LOG_ON(7)) {
            VESK_LOG(7, "config from KVN:");
            dump_am_config(config);
            VESK_LOG(7, "config in KVVA:");
            dump_am_config(info->config);
        }
        if (vesk_am_config_t_equal(config, info->config)) {
            VESK_LOG(5, "scanctrl_am_config_add() old: %d", (int)m->m_configlist.size());
            return info;
        }
    }
    // The info works on a copy, which leaves the caller's configuration in the caller's hands.
    vesk_am_config *copy = vesk_am_config_copy(config);
    if (copy == nullptr) {
        VESK_LOG(3, "vesk_am_config_t_copy() ERROR.");
        return nullptr;
    }
    scanctrl_am_config_info_t *info = am_config_info_new(copy);
    if (info == nullptr) {
        VESK_LOG(3, "am_config_info_new() ERROR.");
        // The info takes over the copy only when it is created, so on this path the copy still has
        // to be freed here.
        vesk_event_free_am_config(copy);
        return nullptr;
    }
    if (VESK_LOG_ON(7))
        dump_am_config(copy);
    // The current engine object's manager makes the info's engine; without
    // one yet, the engines come when the object starts.
    sctrl_manager *sm = m->sctrl_M;
    if (sm != nullptr && sm->current_index < SCTRL_MAX_OBJS &&
        sm->objs[sm->current_index] != nullptr &&
        sm->objs[sm->current_index]->engine_manager != nullptr)
        am_engine_new(sm->objs[sm->current_index]->engine_manager, info);
    // The info is stored whether or not an engine was made above. New infos go to the front and
    // are compared first by the next call.
    m->m_configlist.push_front(info);
    VESK_LOG(5, "scanctrl_am_config_add() new: %d", (int)m->m_configlist.size());
    return info;
}

// Gives the incremented counter, so concurrent callers get different ids until it wraps; -1 stands
// for a missing manager.
int32_t vesk_am_config_get_new_id(scanctrl_am_config_manager_t *m) {
    if (m == nullptr) {
        VESK_LOG(3, "SCTRL object has NOT been initialized.");
        return -1;
    }
    return atomic_add(&m->id_counter, 1);
}

// Takes ownership of config on success; on failure the caller still owns it. A null config gives
// an info with no lists.
scanctrl_am_config_info_t *am_config_info_new(vesk_am_config *config) {
    // The zeroed memory matters: list fields that are not filled below must read as null for
    // matching and release. As it comes from calloc, the info is released with free and not
    // delete.
    auto *info =
        static_cast<scanctrl_am_config_info_t *>(calloc(1, sizeof(scanctrl_am_config_info_t)));
    if (info == nullptr) {
        VESK_LOG(3, "pconfig_info_new() failed");
        return nullptr;
    }
    info->config = config;
    if (config != nullptr) {
        info->ext_match = (uint32_t)config->list_flags;
        // With blanks kept, an empty item can stand for files without an extension, since exact
        // matching finds "" equal to "".
        int keep = config->list_allow_blank_item;
        // A list that fails to split is left null and the info is still created, so the rule is
        // then treated as not configured.
        info->scan_dir_array = split_list(config->scan_dir_list, keep, "scan_dir_array");
        info->exception_dir_list =
            split_list(config->exception_dir_list, keep, "exception_dir_list");
        info->exception_file_list =
            split_list(config->exception_file_list, keep, "exception_file_list");
        info->extlist_ProcessExclude =
            split_list(config->extlist_ProcessExclude, keep, "extlist_ProcessExclude");
        info->extlist_ProcessBlock =
            split_list(config->extlist_ProcessBlock, keep, "extlist_ProcessBlock");
        info->extlist_Process = split_list(config->extlist_Process, keep, "extlist_Process");
        info->mime_typelist_ProcessExclude =
            split_list(config->mime_typelist_ProcessExclude, keep, "mime_typelist_ProcessExclude");
        info->mime_typelist_ProcessBlock =
            split_list(config->mime_typelist_ProcessBlock, keep, "mime_typelist_ProcessBlock");
        info->mime_typelist_Process =
            split_list(config->mime_typelist_Process, keep, "mime_typelist_Process");
    }
    info->type = SCANCTRL_AM_CONFIG_INFO_T;
    return info;
}

void am_config_info_delete(scanctrl_am_config_info_t *info) {
    if (info == nullptr)
        return;
    // A positive count is logged but does not stop the release, so callers must make sure that no
    // holder remains.
    int32_t ref = __atomic_load_n(&info->ref, __ATOMIC_ACQUIRE);
    if (ref > 0)
        VESK_LOG(3, "pconfig_info_delete() but ref=%d", ref);
    vesk_event_free_am_config(info->config);
    free_info_lists(info);
    info->type = nullptr;
    free(info);
}

// Returns the count after the change, or 0 for null; ref_dec does the same. Reaching 0 frees
// nothing, as deletion is a separate call.
int32_t am_config_info_ref_inc(scanctrl_am_config_info_t *info) {
    return info == nullptr ? 0 : atomic_add(&info->ref, 1);
}

int32_t am_config_info_ref_dec(scanctrl_am_config_info_t *info) {
    return info == nullptr ? 0 : atomic_add(&info->ref, -1);
}

bool am_config_info_check(const scanctrl_am_config_info_t *info) {
    return info != nullptr && info->type == SCANCTRL_AM_CONFIG_INFO_T;
}

namespace {

// Collects characters into item and closes it when the first character after a run of commas
// arrives. One or two commas separate, three make a literal comma: "a,b" and "a,,b" both give "a"
// and "b", while "a,,,b" gives the single item "a,b". The result is null when no item remains,
// when one is too long or when memory runs out.
char **strsplit(const char *list, int keep_empty, bool *too_long_out) {
    std::vector<std::string> items;
    std::string item;
    int commas = 0;
    bool too_long = false;
    auto close = [&](const std::string &text) {
        if (!text.empty() || keep_empty)
            items.push_back(text);
    };
    // Setting the flag instead of cutting the text short ends the loop, so a shortened item never
    // becomes a rule.
    auto append = [&](char c) {
        if (item.size() >= kItemMax)
            too_long = true;
        else
            item.push_back(c);
    };
    for (const char *p = list; *p != '\0' && !too_long; ++p) {
        if (*p == ',') {
            // Every third comma of a run is a literal one.
            if (++commas == 3) {
                append(',');
                commas = 0;
            }
            // The separator is not acted on yet, because the next character may be another comma
            // of the same run.
            continue;
        }
        // A count left over here is 1 or 2, as a third comma resets it. In "a,,,,b" the first
        // three commas extend the item to "a," and the fourth ends it.
        if (commas > 0) {
            close(item);
            item.clear();
            commas = 0;
        }
        append(*p);
    }
    *too_long_out = too_long;
    if (too_long)
        return nullptr;
    // Remembers whether text stood before trailing commas. With blanks kept, "a," gives "a" and
    // "", but "," gives one blank and not two.
    bool last_nonempty = !item.empty();
    close(item);
    if (commas > 0 && last_nonempty)
        close(std::string());
    if (items.empty())
        return nullptr;
    // The extra zeroed slot is the terminator. It also lets am_config_strfreev stop at the first
    // unfilled slot when a copy below fails.
    char **array = static_cast<char **>(calloc(items.size() + 1, sizeof(char *)));
    if (array == nullptr)
        return nullptr;
    for (size_t i = 0; i < items.size(); ++i) {
        array[i] = strdup(items[i].c_str());
        if (array[i] == nullptr) {
            am_config_strfreev(array);
            return nullptr;
        }
        VESK_LOG(7, "glist: (%d) (%d)[%s]", (int)i, (int)items[i].size(), array[i]);
    }
    return array;
}

} // namespace

// The caller owns the array and releases it with am_config_strfreev. Null stands for no list, no
// items or a failure alike.
char **am_config_strsplit(const char *list, int keep_empty) {
    bool too_long = false;
    return list == nullptr ? nullptr : strsplit(list, keep_empty, &too_long);
}

// Stops at the first null slot, so the array must be null-terminated; a null array is fine.
void am_config_strfreev(char **array) {
    for (int i = 0; array != nullptr && array[i] != nullptr; ++i)
        free(array[i]);
    free(array);
}

// Returns 1 at the first pattern that matches; a null text or list gives 0.
int exclusion_matching(const char *text, char *const *patterns) {
    for (int i = 0; text != nullptr && patterns != nullptr && patterns[i] != nullptr; ++i) {
        VESK_LOG(7, "exception_list_array:%s", patterns[i]);
        if (match_wildcard_utf8(patterns[i], text) != 0) {
            VESK_LOG(7, "MATCH - target string %s, filter %s", text, patterns[i]);
            return 1;
        }
    }
    return 0;
}

int scanctrl_mime_type_matching(const char *mime_type, char *const *patterns) {
    for (int i = 0; mime_type != nullptr && patterns != nullptr && patterns[i] != nullptr; ++i)
        if (match_wildcard_utf8(patterns[i], mime_type) != 0)
            return 1;
    return 0;
}

// Each offset points just past the last character of its kind, and an output is left untouched
// when there is none, so callers must set a start value. "/a.b/c" gives a separator offset of 5
// and a dot offset of 3; a dot offset below the separator's belongs to a directory.
const char *scanctrl_get_fname_offset(const char *path, int *sep_off, int *dot_off,
                                      int *colon_off) {
    if (path == nullptr)
        return path;
    for (int i = 0; path[i] != '\0'; ++i) {
        if (is_sep(path[i]) && sep_off != nullptr)
            *sep_off = i + 1;
        else if (path[i] == '.' && dot_off != nullptr)
            *dot_off = i + 1;
        else if (path[i] == ':' && colon_off != nullptr)
            *colon_off = i + 1;
    }
    return path;
}

// Brings the directory into the form the patterns use, with a closing separator and, where
// possible, a drive in place of the mount prefix, and then tries exception_dir_list.
int wildcard_folder_matching(void *context, const char *dir, const scanctrl_am_config_info_t *info,
                             vesk_scan_result *result) {
    size_t len = strlen(dir);
    // Leaves room for the added separator and the NUL: 1022 characters plus 2 fill the buffer
    // exactly.
    if (len > kPathMax - 2) {
        VESK_LOG(3, "target length %d >= PATH_MAX, skip wildcard matching.", (int)len);
        return 0;
    }
    char buf[kPathMax];
    memcpy(buf, dir, len + 1);
    // If the volume cannot be resolved, this stays the plain directory without an added separator.
    const char *text = buf;
    if (buf[0] == '/') {
        buf[len] = '/';
        buf[len + 1] = '\0';
    } else if (resolve_volume(context, result) && result->volume_resolved == 1) {
        buf[len] = '\\';
        buf[len + 1] = '\0';
        // The mount prefix ends with the volume's place: put the drive there.
        size_t prefix = result->mount_prefix_len > 0 ? (size_t)result->mount_prefix_len : 0;
        // Overwrites the last two characters of the prefix. For "\Mount\V1\docs", prefix length 9
        // and volume "C:", positions 7 and 8 become "C:" and the text starts at 7, giving
        // "C:\docs\".
        if (prefix >= 2 && prefix < len) {
            buf[prefix - 2] = result->volume_name[0];
            buf[prefix - 1] = result->volume_name[1];
            text = buf + prefix - 2;
        }
    }
    if (exclusion_matching(text, info->exception_dir_list)) {
        VESK_LOG(7, "exception_dir_list FOUND: %s", text);
        return SCTRL_EXCL_DIRECTORY;
    }
    return 0;
}

int wildcard_filename_matching(const char *path, const scanctrl_am_config_info_t *info) {
    const char *sep = nullptr;
    // In a path that starts with a slash, a backslash may be part of a name, so it does not
    // separate there. Other paths try the backslash first.
    if (path[0] == '/')
        sep = strrchr(path, '/');
    else if ((sep = strrchr(path, '\\')) == nullptr)
        sep = strrchr(path, '/');
    // Without a separator, or with nothing after it, there is no file name to test. The name still
    // includes a stream part, as the caller passes the whole target.
    if (sep == nullptr || sep[1] == '\0')
        return 0;
    if (exclusion_matching(sep + 1, info->exception_file_list)) {
        VESK_LOG(7, "exception_file_list FOUND: %s", sep + 1);
        return SCTRL_EXCL_FILE;
    }
    return 0;
}

// Asks the process exception module through a synchronous event instead of reading a list from
// info. A failed allocation or a missing answer counts as not excluded.
int wildcard_process_matching(const char *image_path, const scanctrl_am_config_info_t *info) {
    (void)info;
    vesk_event *event = vesk_event_alloc(0);
    if (event == nullptr)
        return 0;
    vesk_procexcl_query query = {1, 0, image_path, {0, 0}};
    event->dst_id = VESK_MODULE_PROCEXCEPT;
    event->src_id = VESK_MODULE_SCANENGINE;
    event->type = VESK_EVENT_PROCEXCEPT_MATCH;
    event->data = &query;
    event->data_size = sizeof query;
    send_vesk_event_sync(event);
    // The query lives on this stack: take it back before the release.
    event->data = nullptr;
    event->data_size = 0;
    // The answer is the first byte of the result, and it has to be read before the event is
    // released.
    bool excluded = event->result != nullptr && event->result_size >= 1 &&
                    static_cast<const uint8_t *>(event->result)[0] != 0;
    vesk_event_release(event);
    return excluded ? SCTRL_EXCL_PROCESS : 0;
}

// Tries directory, file name and process in that order. The process check comes last, so its event
// is sent only when the local lists did not decide.
int wildcard_matching(void *context, const char *target, const char *dir,
                      const scanctrl_am_config_info_t *info, vesk_scan_result *result) {
    // Volume types other than 0 and 2 skip the process check as well as the patterns.
    if (result->volume_type != 0 && result->volume_type != 2)
        return 0;
    if (wildcard_folder_matching(context, dir, info, result) == SCTRL_EXCL_DIRECTORY)
        return SCTRL_EXCL_DIRECTORY;
    int rc = wildcard_filename_matching(target, info);
    if (rc == SCTRL_EXCL_FILE)
        return rc;
    if (result->process_image_path != nullptr &&
        wildcard_process_matching(result->process_image_path, info) == SCTRL_EXCL_PROCESS)
        return SCTRL_EXCL_PROCESS;
    return rc;
}

// The checks run in a fixed order and the first hit decides the code, so moving one changes what
// is reported for a target that fits several. 0 means not excluded, and is also the answer to a
// missing or overlong target.
int file_in_exclude_table(void *context, const scanctrl_am_config_info_t *info,
                          vesk_scan_result *result) {
    if (result == nullptr || result->target == nullptr)
        return 0;
    const uint32_t id = result->scan_id;
    const char *target = result->target;
    char buf[kPathMax];
    // Positions in the target, with -1 for not found. For "C:\docs\a.txt:s" they end as 7, 9 and
    // 13, which gives directory "C:\docs", file "a.txt", extension "txt" and stream "s".
    long sep = -1, dot = -1, ads = -1;
    size_t i = 0;
    for (; target[i] != '\0'; ++i) {
        if (i >= kPathMax - 1)
            break;
        char c = target[i];
        buf[i] = c;
        // Past the stream's colon characters are only copied, so a dot or separator in the stream
        // name cannot move the file name or extension.
        if (ads >= 0)
            continue;
        if (is_sep(c))
            sep = (long)i;
        else if (c == '.')
            dot = (long)i;
        else if (c == ':') {
            // A colon before the first separator belongs to a drive; after one it starts a stream.
            if (sep >= 0)
                ads = (long)i;
            else
                VESK_LOG(7, "[SCAN/%X] file in disk %c (%d)", id, i > 0 ? target[i - 1] : '?',
                         (int)i);
        }
    }
    // The loop stopped at the buffer's limit and not at the end of the target.
    if (target[i] != '\0') {
        VESK_LOG(3, "[SCAN/%X] i >= PATH_MAX", id);
        VESK_LOG(3, "file_in_exclude_table() failed.");
        return 0;
    }
    buf[i] = '\0';
    const char *stream = "";
    if (ads >= 0) {
        buf[ads] = '\0';
        stream = buf + ads + 1;
    }
    char dir[kPathMax];
    if (sep < 0)
        strcpy(dir, "\\");
    else if (sep == 0)
        strcpy(dir, "/");
    else {
        memcpy(dir, buf, (size_t)sep);
        dir[sep] = '\0';
    }
    const char *file = sep >= 0 ? buf + sep + 1 : buf;
    // The dot must lie behind the last separator: in "/a.b/c" it is at 2 and the separator at 4,
    // so the extension is empty.
    const char *ext = dot > sep ? buf + dot + 1 : "";
    if (*ext != '\0') {
        // The result owns this string, which must come from malloc or be null. It is replaced
        // before info is checked, and an earlier value stays when the target has no extension.
        free(result->file_extension);
        result->file_extension = strdup(ext);
    }
    VESK_LOG(7, "[SCAN/%X] dir:[%s], file:[%s], ext:[%s] ads:[%s]", id, dir, file, ext, stream);
    if (ads >= 0)
        VESK_LOG(6, "[SCAN/%X] [%s] FOUND: ADS stream ", id, target);
    if (info == nullptr) {
        VESK_LOG(3, "[SCAN/%X] pam_config_info == NULL", id);
        VESK_LOG(3, "file_in_exclude_table() failed.");
        return 0;
    }

    // 1. Scan directories; manual and scheduled scans of kind 1 go by their own.
    bool own_dirs =
        result->scan_kind == 1 && (result->profile_type == 2 || result->profile_type == 3);
    if (info->scan_dir_array != nullptr && !own_dirs) {
        // Tracks whether a plain directory was among the entries. A list made up of wildcard
        // entries alone restricts nothing.
        bool considered = false, inside = false;
        for (int k = 0; info->scan_dir_array[k] != nullptr && !inside; ++k) {
            const char *entry = info->scan_dir_array[k];
            if (strchr(entry, '*') != nullptr) {
                VESK_LOG(7, "[SCAN/%X] scan_dir_array %s has wildcard, ignore.", id, entry);
                continue;
            }
            considered = true;
            inside = cmp_path(context, entry, result, true);
        }
        // One plain entry is enough to exclude targets outside the plain directories, even if a
        // skipped wildcard entry would have covered them.
        if (!inside && considered) {
            VESK_LOG(6, "[SCAN/%X] Not in the scan_dir_array [%s]", id, target);
            return SCTRL_EXCL_DIRECTORY;
        }
    }
    // 2. Excluded and blocked extensions; a stream has no extension of its own.
    if (ads < 0) {
        // An extension on both lists is reported as excluded and not as blocked, because this list
        // is tried first.
        if (any_ext_matches(info, info->extlist_ProcessExclude, ext))
            return SCTRL_EXCL_EXTENSION;
        if (any_ext_matches(info, info->extlist_ProcessBlock, ext))
            return SCTRL_EXCL_BLOCKED_EXT;
    }
    // 3. Wildcards.
    int rc = wildcard_matching(context, target, dir, info, result);
    if (rc == SCTRL_EXCL_DIRECTORY || rc == SCTRL_EXCL_FILE || rc == SCTRL_EXCL_PROCESS)
        return rc;
    // 4. Files, 5. directories.
    for (int k = 0; info->exception_file_list && info->exception_file_list[k]; ++k)
        if (cmp_path(context, info->exception_file_list[k], result, false))
            return SCTRL_EXCL_FILE;
    // Directory mode also covers deeper levels: "/data" excludes "/data/x/y.txt".
    for (int k = 0; info->exception_dir_list && info->exception_dir_list[k]; ++k)
        if (cmp_path(context, info->exception_dir_list[k], result, true))
            return SCTRL_EXCL_DIRECTORY;
    // 6. Extensions to scan: when listed, the others are excluded.
    if (ads < 0 && info->extlist_Process != nullptr)
        return any_ext_matches(info, info->extlist_Process, ext) ? 0 : SCTRL_EXCL_EXTENSION;
    return 0;
}

namespace {

const char *on_off(int v) {
    return v ? "enabled." : "disabled.";
}

typedef int (*name_query)(ZRHANDLE, const char **, int, int *);

// Asks twice, first without a buffer for the number of names and then to fill an array of that
// size.
bool dump_names(ZRHANDLE h, name_query query, const char *label, const char *failed) {
    int count = 0;
    if (query(h, nullptr, 0, &count) != 0 || count < 0) {
        printf("[ZRC]%s() failed. exit.\n", failed);
        return false;
    }
    std::vector<const char *> names((size_t)count);
    if (count > 0 && query(h, names.data(), count, &count) != 0) {
        printf("[ZRC]%s() failed. exit.\n", failed);
        return false;
    }
    printf("[ZRC]%s(%d): ", label, count);
    // The second query writes count again, so the loop is bound by the array's size as well.
    for (size_t i = 0; i < names.size() && i < (size_t)count; ++i)
        printf("[ZRC]%s,", names[i]);
    printf("\n[ZRC]\n");
    return true;
}

} // namespace

// Takes over h and ends it on each path, so the caller must not use it afterwards. Returns 0 after
// a full dump and -1 when a name list or a configuration item cannot be read.
int scanctrl_dump_zrc(ZRHANDLE h) {
    VESK_LOG(3, "dump_zrc() test: ACTIVE_SCAN");
    int rc = -1;
    // Runs once; a break at this level jumps to the shared flush and release below with rc still
    // -1.
    do {
        ZRVERSION v = {};
        ZRGetVersion(&v);
        printf("[ZRC]===================== [Version] =====================\n");
        printf("[ZRC]SCORRA Version : %u.%u.%u.%u\n", v.major, v.minor, v.build, v.patch);
        printf("[ZRC]===================== [Ext] =====================\n");
        if (!dump_names(h, ZRGetArchProcessExtName, "Archive Process Ext",
                        "ZRGetArchProcessExtName") ||
            !dump_names(h, ZRGetProcessExtName, "Process Ext", "ZRGetProcessExtName") ||
            !dump_names(h, ZRGetSpywareExcludeName, "Spyware Exclude Ext",
                        "ZRGetSpywareExcludeName"))
            break;

        struct Flag {
            int (*get)(ZRHANDLE, int *);
            const char *label;
        };
        // Getters with the same signature, so another flag needs just one more row.
        static const Flag kFlags[] = {
            {ZRGetActiveScanFlag, "ActiveScan:      "},
            {ZRGetBackupEncodeFlag, "BackupEncode:    "},
            {ZRGetCleanBackupFlag, "CleanBackup:     "},
            {ZRGetCleanZipFlag, "CleanZip:        "},
            {ZRGetDecodeFlag, "Decode:          "},
            {ZRGetEncryptTempFileFlag, "EncryptTempFile: "},
            {ZRGetExpandLiteFlag, "ExpandLite:      "},
            {ZRGetExtractAmgFlag, "ExtractAmg:      "},
            {ZRGetExtractArchiveFlag, "ExtractArchive:  "},
            {ZRGetKeepDecompressFileFlag, "KeepDecompress:  "},
            {ZRGetLogFlag, "Log:             "},
            {ZRGetProcessAllFileFlag, "ProcessAllFile:  "},
            {ZRGetProcessAllFileInArcFlag, "ProcessAllArc:   "},
            {ZRGetProcessAllSubDirFlag, "ProcessAllSubDir:"},
            {ZRGetRedAlertFlag, "RedAlert:        "},
            {ZRGetScanBPFlag, "ScanBP:          "},
            {ZRGetScanMemoryFlag, "ScanMemory:      "},
            {ZRGetSmartDecompressFlag, "SmartDecompress: "},
            {ZRGetSoftMiceFlag, "SoftMice:        "},
        };
        printf("[ZRC]===================== [Flags] =====================\n");
        for (const Flag &f : kFlags) {
            // Starts at 0 for each flag, so a value from the flag before cannot show up under this
            // label.
            int value = 0;
            f.get(h, &value);
            printf("[ZRC]%s %s\n", f.label, on_off(value));
        }

        int64_t n = 0;
        printf("[ZRC]===================== [Scan Layers] =====================\n");
        ZRGetDecompressLayer(h, &n);
        printf("[ZRC]DecompressLayer: %d\n", (int)n);
        ZRGetMsgScanLayer(h, &n);
        printf("[ZRC]MsgScanLayer:    %d\n", (int)n);
        ZRGetOleScanLayer(h, &n);
        printf("[ZRC]OleScanLayer:    %d\n", (int)n);
        ZRGetRTFScanLayer(h, &n);
        printf("[ZRC]RTFScanLayer:    %d\n", (int)n);

        printf("[ZRC]===================== [Config] =====================\n");
        intptr_t item[8] = {};
        // The order fixes the meaning of item[0] to item[7] in the prints below, so both have to
        // change together.
        const uint32_t kItems[8] = {ZRCFG_SPYWARE,         ZRCFG_GREY_FLAG,
                                    ZRCFG_PRODUCT_ID,      ZRCFG_PETRAP_SENSITIVITY,
                                    ZRCFG_PTN_OPTION_FLAG, ZRCFG_MAILTRAP_FLAG,
                                    ZRCFG_AGGRESSIVE_FLAG, ZRCFG_SILENT_PATTERN_REPORT};
        bool items_ok = true;
        // Stops at the first failure, and then none of the values is printed.
        for (size_t i = 0; i < 8 && items_ok; ++i)
            items_ok = ZRGetConfig(h, kItems[i], &item[i]) == 0;
        if (!items_ok) {
            printf("[ZRC]ZRGetConfig() failed. exit.\n");
            break;
        }
        printf("[ZRC]Config - Spyware: %d\n", (int)item[0]);
        printf("[ZRC]Config - Greyware: %08X\n", (unsigned)item[1]);
        static const struct {
            int bit;
            const char *label;
        } kGrey[] = {
            {ZRGREY_SPYWARE, "[ZRGREY_SPYWARE]:     "},
            {ZRGREY_ADWARE, "[ZRGREY_ADWARE]:      "},
            {ZRGREY_DIALER, "[ZRGREY_DIALER]:      "},
            {ZRGREY_HACKTOOL, "[ZRGREY_HACKTOOL]:    "},
            {ZRGREY_JOKE, "[ZRGREY_JOKE]:        "},
            {ZRGREY_REMOTEACCESS, "[ZRGREY_REMOTEACCESS]:"},
            {ZRGREY_PASSWDCRACK, "[ZRGREY_PASSWDCRACK]: "},
        };
        // The greyware value is a bit mask, shown once as a whole and here bit by bit.
        for (const auto &g : kGrey)
            printf("[ZRC]Config - Greyware%s %s\n", g.label,
                   (item[1] & g.bit) ? "enable" : "disable");
        printf("[ZRC]Config - Product ID: %08X\n", (unsigned)item[2]);
        printf("[ZRC]Config - PE Trap Sensitivity: %d\n", (int)item[3]);
        printf("[ZRC]Config - PTN Option: %d\n", (int)item[4]);
        printf("[ZRC]Config - Mail Trap: %d\n", (int)item[5]);
        printf("[ZRC]Config - Aggressive flag: %d\n", (int)item[6]);
        printf("[ZRC]Config - silent pattern report: %d\n", (int)item[7]);

        printf("[ZRC]===================== [Path] =====================\n");
        static const struct {
            int (*get)(ZRHANDLE, char *, size_t);
            const char *label;
        } kPaths[] = {
            {ZRGetDefaultHospitalPath, "DefaultHospitalPath"},
            {ZRGetDefaultPatternFile, "DefaultPatternFile"},
            {ZRGetDefaultPatternPath, "DefaultPatternPath"},
            {ZRGetDefaultTempPath, "DefaultTempPath"},
            {ZRGetExtractPath, "ExtractPath"},
            {ZRGetPatternPath, "PatternPath"},
            {ZRGetTempPath, "TempPath"},
            {ZRGetVirusHospitalPath, "VirusHospitalPath"},
        };
        std::vector<char> path(4097);
        for (const auto &p : kPaths) {
            path[0] = '\0';
            // Clearing the buffer again prints an empty path after a failure, whatever the getter
            // had already written.
            if (p.get(h, path.data(), path.size()) != 0)
                path[0] = '\0';
            printf("[ZRC]%s: %s\n", p.label, path.data());
        }

        printf("[ZRC]===================== [Limits] =====================\n");
        ZRGetExtractFileCountLimit(h, &n);
        printf("[ZRC]ExtractFileCountLimit: %d\n", (int)n);
        ZRGetExtractFileRatioLimit(h, &n);
        printf("[ZRC]ExtractFileRatioLimit: %d\n", (int)n);
        ZRGetExtractFileSizeLimit(h, &n);
        printf("[ZRC]ExtractFileSizeLimit: %08X\n", (unsigned)n);

        printf("[ZRC]===================== [Others] =====================\n");
        ZRGetHeuristicLevel(h, &n);
        // Only the low 16 bits are shown: 0x12345 would print as 2345.
        printf("[ZRC]HeuristicLevel: %04X\n", (unsigned)(uint16_t)n);
        ZRGetMemoryDecompressSize(h, &n);
        printf("[ZRC]MemoryDecompressSize: %d\n", (int)n);

        printf("[ZRC]===================== [Action] =====================\n");
        int64_t action = 0;
        if (ZRGetVirusAction(h, &action) != 0)
            action = -99;
        // The breaks inside leave just the switch, so rc is still set to 0 after an unknown action
        // or a failed query.
        switch (action) {
        case 0:
            printf("[ZRC]Action UNCHANGE (take no action)\n");
            break;
        case 1:
            printf("[ZRC]Action RENAME (infected file is renamed)\n");
            break;
        case 2:
            printf("[ZRC]Action MOVE (infected file is quarantined)\n");
            break;
        case 3:
            printf("[ZRC]Action CLEAN (infected file is cleaned)\n");
            break;
        case 4:
            printf("[ZRC]Action DELETE (infected file is deleted)\n");
            break;
        case 9:
            printf("[ZRC]Action ASK (user-defined action function is called)\n");
            break;
        case -99:
            printf("[ZRC]ERROR: ZRGetVirusAction: Parameter error\n");
            break;
        default:
            printf("[ZRC]ERROR: Unknown action or unknown error\n");
            break;
        }
        printf("[ZRC]\n");
        printf("[ZRC]===================== [Others] =====================\n");
        int viruses = 0;
        ZRGetDetectableVirusCount(h, &viruses);
        printf("[ZRC]SCORRA can detect %d virus.\n", viruses);
        rc = 0;
    } while (false);
    fflush(stdout);
    // The instance is the caller's clone: released on every return.
    ZRQuit(h);
    return rc;
}
