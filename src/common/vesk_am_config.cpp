/*
 * Creates, copies, compares, dumps and frees the configuration records. Records come zeroed from
 * the allocator, so a member that is not set is 0 or NULL, and the free functions can take one
 * that is only partly filled. A scan configuration owns the texts named in one list, which both
 * copy and free walk, while its working paths are only borrowed. A machine record owns its array
 * of scan configurations and frees them through the same function. Secrets in the proxy and global
 * records go through free_secret instead of free.
 */
#include "vesk_am_config.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "vesk_log.h"
#include "vesk_records_alloc.h"

using namespace vesk::records;

namespace {

// The one list of texts a scan configuration owns: copy and free both walk
// it, so they can never disagree on what is owned.
constexpr size_t kAmConfigOwnedTexts = 19;

// Returns the addresses of the text members, not their values, so a caller can read, clear or
// replace each one. Config and Text are parameters so that one list serves both const and writable
// records. A new owned text needs a line here and a higher kAmConfigOwnedTexts: too many lines do
// not compile, but too few leave null entries at the end, which the loops would dereference.
template <typename Config, typename Text>
std::array<Text *, kAmConfigOwnedTexts> am_config_owned_texts(Config *c) {
    return {&c->extlist_ArchProcessExclude,
            &c->extlist_ArchProcessBlock,
            &c->extlist_ArchProcess,
            &c->extlist_ProcessExclude,
            &c->extlist_ProcessBlock,
            &c->extlist_Process,
            &c->scan_dir_list,
            &c->exception_file_list,
            &c->exception_dir_list,
            &c->exception_proc_list,
            &c->reserved_text1,
            &c->reserved_text2,
            &c->reserved_text3,
            &c->mime_typelist_ProcessExclude,
            &c->mime_typelist_ProcessBlock,
            &c->mime_typelist_Process,
            &c->ombra_rule_exclusion,
            &c->bmConfig.path_exclusion,
            &c->bmConfig.rule_exclusion};
}

// Writable view, used to clear, fill and free the members.
auto owned_texts(vesk_am_config *c) {
    return am_config_owned_texts<vesk_am_config, char *>(c);
}
// Read-only view of the source of a copy: the pointers themselves are const here, so the copy loop
// cannot change the source.
auto owned_texts(const vesk_am_config *c) {
    return am_config_owned_texts<const vesk_am_config, char *const>(c);
}

// Passing a null pointer to a %s conversion is undefined, so the dump prints an empty text
// instead.
const char *text_or_empty(const char *text) {
    return text ? text : "";
}

// A zeroed record with, when n > 0, a zeroed array of n references and its
// count; NULL (nothing left) when either cannot be allocated.
template <typename Record, typename Element>
Record *new_with_array(Element *Record::*array, int32_t Record::*count, int n) {
    // With n of 0 or less the record comes back with a null array and a count of 0, which is a
    // valid empty record and not a failure.
    auto *record = znew<Record>();
    if (record == nullptr || n <= 0)
        return record;
    // The elements are pointers and start out NULL. The caller fills them later, and the cast to
    // size_t is sound because n is above 0 here.
    record->*array = static_cast<Element *>(zalloc(sizeof(Element) * static_cast<size_t>(n)));
    if (record->*array == nullptr) {
        free(record);
        return nullptr;
    }
    // The count is set only once the array exists, so a record never announces entries it has no
    // room for.
    record->*count = n;
    return record;
}

} // namespace

extern "C" {

// Every owned text starts as NULL and the working paths point at the default literals, so the
// result can go straight to vesk_event_free_am_config. Members not named below, such as config_id,
// cpu_limit and action_other, keep the 0 of the allocation.
vesk_am_config *vesk_event_new_am_config(void) {
    auto *c = znew<vesk_am_config>();
    if (c == nullptr)
        return nullptr;
    // 0x6215b has bits 0, 1, 3, 4, 6, 8, 13, 17 and 18 set. A new configuration therefore has
    // SFLAG_EXTRACT_ARCHIVE (bit 8) on and SFLAG_PROCESS_ALL_FILE (bit 11) off.
    c->flags = VESK_AM_CONFIG_DEFAULT_FLAGS;
    c->scanlayer_decompress = 20;
    c->scanlayer_msg = 5;
    c->scanlayer_ole = 20;
    c->scanlayer_rtf = 5;
    c->extract_file_count = 10;
    // The largest value of an int32_t, so the default sets no tighter limit than the member's
    // type.
    c->extract_file_size = 2147483647;
    c->cfg_spyware = 1;
    c->cfg_greyarea = 255;
    c->cfg_product_id = 2;
    c->cfg_PETrapSensitivity = 1;
    c->cfg_MailTrap = 1;
    c->cfg_aggressive = 1;
    // These are string literals, which must not be passed to free; this is why the paths are
    // missing from the list of owned texts.
    c->path_hospital = VESK_AM_PATH_HOSPITAL;
    c->path_tmp = VESK_AM_PATH_TMP;
    c->path_extract = VESK_AM_PATH_EXTRACT;
    c->path_log = VESK_AM_PATH_LOG;
    c->heuristic_level = 2;
    c->memory_decompress_size = 409600;
    c->active_action_enable = 1;
    c->action_1st = VESK_ACTION_PASS;
    c->action_2nd = VESK_ACTION_PASS;
    // memset writes single bytes, which fits because every table entry is a uint8_t. All 17
    // malware types start with 25, VESK_ACTION_PASS.
    memset(c->action_table.act_1st, VESK_ACTION_PASS, sizeof c->action_table.act_1st);
    memset(c->action_table.act_2nd, VESK_ACTION_PASS, sizeof c->action_table.act_2nd);
    c->cfg_scanole = 1;
    c->cfg_scanole_exploit = 1;
    c->scan_network_directory = 1;
    c->cpu_usage_level = 3;
    c->list_flags = VESK_LIST_FLAG_ARCHIVE_EXTS;
    c->scan_mode = 3;
    c->cfg_ombra_aggressive_level = 4;
    memset(c->ombra_action_table.act_1st, VESK_ACTION_PASS, sizeof c->ombra_action_table.act_1st);
    memset(c->ombra_action_table.act_2nd, VESK_ACTION_PASS, sizeof c->ombra_action_table.act_2nd);
    // Set apart from the tables above: 255 says that no overriding action is given, while 25 would
    // be a real action.
    c->ombra_action_table.overwrite_cdf_act = VESK_ACTION_UNDEFINED;
    c->ombra_action_table.overwrite_udf_act = VESK_ACTION_UNDEFINED;
    c->cfg_ombra_detection_level = 2;
    c->cfg_ombra_prevention_level = 2;
    return c;
}

void vesk_event_free_am_config(vesk_am_config *config) {
    if (config == nullptr)
        return;
    // free accepts NULL, so texts that were never set, or not yet duplicated in a broken-off copy,
    // need no test.
    for (char **text : owned_texts(config))
        free(*text);
    // The working paths are borrowed and stay untouched.
    free(config);
}

// Copies the whole struct first, which carries over all plain members and the borrowed path
// pointers, and then gives the copy its own duplicate of every owned text. A member added to the
// struct is thus copied without further work unless it is an owned text, which must also join the
// list. Returns NULL for a null source or a failed allocation, and the source is left unchanged in
// each case.
vesk_am_config *vesk_am_config_copy(const vesk_am_config *old_config) {
    if (old_config == nullptr) {
        VESK_LOG(3, "vesk_am_config_t_copy(): pold_config is NULL.");
        return nullptr;
    }
    auto *copy = znew<vesk_am_config>();
    if (copy == nullptr) {
        VESK_LOG(3, "vesk_am_config_t_copy(): calloc() failed.");
        return nullptr;
    }
    *copy = *old_config;
    // After the struct assignment both records point at the same texts. The copy's pointers must
    // be cleared before anything can fail, or the clean-up would free texts that still belong to
    // the source.
    auto to = owned_texts(copy);
    for (char **text : to)
        *text = nullptr; // a failure below frees only what the copy made
    auto from = owned_texts(old_config);
    // Both arrays come from the same template and so have the same order: index 6, for instance,
    // is scan_dir_list in both.
    for (size_t i = 0; i < kAmConfigOwnedTexts; i++) {
        *to[i] = dup_text(*from[i]);
        if (!dup_ok(*from[i], *to[i])) {
            VESK_LOG(3, "vesk_am_config_t_copy(): calloc() failed.");
            // Entries before i hold finished duplicates and those after it are still NULL, so the
            // ordinary free function handles the half-built copy.
            vesk_event_free_am_config(copy);
            return nullptr;
        }
    }
    // A path that is set is shared with the source, so its text must outlive the copy too. A null
    // path is replaced by the literal, and since paths are compared by address, such a copy no
    // longer compares equal to its source.
    if (copy->path_hospital == nullptr)
        copy->path_hospital = VESK_AM_PATH_HOSPITAL;
    if (copy->path_log == nullptr)
        copy->path_log = VESK_AM_PATH_LOG;
    if (copy->path_tmp == nullptr)
        copy->path_tmp = VESK_AM_PATH_TMP;
    return copy;
}

// Every line checks bit 7 again, so a mask lowered mid-dump ends it there.
#define AM_DUMP(fmt, ...)                                                                          \
    do {                                                                                           \
        if (!VESK_LOG_ON(7))                                                                       \
            return 0;                                                                              \
        VESK_LOG(7, "[AmConfig] " fmt, ##__VA_ARGS__);                                             \
    } while (0)
// The cast lets members of different widths, from int8_t to uint32_t, share one %d. A uint32_t
// above 2147483647 would print as negative.
#define AM_DUMP_INT(label, value) AM_DUMP("%s %d", label, (int)(value))
#define AM_DUMP_TEXT(label, value) AM_DUMP("%s %s", label, text_or_empty(value))
// Relies on a variable named c in the calling function, unlike the two macros above, and prints 1
// or 0 for the bit.
#define AM_DUMP_FLAG(label, bit) AM_DUMP("%s  %d", label, (c->flags & (bit)) ? 1 : 0)

// Returns 0 in every case: for a null record, for a full dump and for one broken off. The return
// hides inside AM_DUMP, so code added between the lines must not hold anything that needs
// releasing.
int dump_am_config(const vesk_am_config *c) {
    if (c == nullptr)
        return 0;
    AM_DUMP("%s(%p)", "-->dump_am_config", (const void *)c);
    AM_DUMP_INT("==config_id =", c->config_id);
    AM_DUMP_INT("==list_allow_blank_item =", c->list_allow_blank_item);
    AM_DUMP_TEXT("==scan_dir_list =", c->scan_dir_list);
    AM_DUMP_TEXT("==extlist_ArchProcessExclude =", c->extlist_ArchProcessExclude);
    AM_DUMP_TEXT("==extlist_ArchProcessBlock =", c->extlist_ArchProcessBlock);
    AM_DUMP_TEXT("==extlist_ArchProcess =", c->extlist_ArchProcess);
    AM_DUMP_TEXT("==extlist_ProcessExclude =", c->extlist_ProcessExclude);
    AM_DUMP_TEXT("==extlist_ProcessBlock =", c->extlist_ProcessBlock);
    AM_DUMP_TEXT("==extlist_Process =", c->extlist_Process);
    AM_DUMP_TEXT("==mime_typelist_ProcessExclude =", c->mime_typelist_ProcessExclude);
    AM_DUMP_TEXT("==mime_typelist_ProcessBlock =", c->mime_typelist_ProcessBlock);
    AM_DUMP_TEXT("==mime_typelist_Process =", c->mime_typelist_Process);
    AM_DUMP_TEXT("==exception_file_list =", c->exception_file_list);
    AM_DUMP_TEXT("==exception_dir_list =", c->exception_dir_list);
    AM_DUMP_TEXT("==exception_proc_list =", c->exception_proc_list);
    AM_DUMP_INT("==exception_proc_wildcard_enabled =", c->exception_proc_wildcard_enabled);
    // The whole word is printed in hex first, because only four of its bits get a line of their
    // own. For the default 0x6215b those lines show 1, 0, 1 and 1.
    AM_DUMP("%s  %08X", "==flags =", (unsigned)c->flags);
    AM_DUMP_FLAG("==SFLAG_ACTIVE_SCAN =", SFLAG_ACTIVE_SCAN);
    AM_DUMP_FLAG("==SFLAG_PROCESS_ALL_FILE =", SFLAG_PROCESS_ALL_FILE);
    AM_DUMP_FLAG("==SFLAG_EXTRACT_ARCHIVE =", SFLAG_EXTRACT_ARCHIVE);
    AM_DUMP_FLAG("==SFLAG_EXPAND_LITE =", SFLAG_EXPAND_LITE);
    AM_DUMP_INT("==scanlayer_decompress =", c->scanlayer_decompress);
    AM_DUMP_INT("==scanlayer_msg =", c->scanlayer_msg);
    AM_DUMP_INT("==scanlayer_ole =", c->scanlayer_ole);
    AM_DUMP_INT("==scanlayer_rtf =", c->scanlayer_rtf);
    AM_DUMP_INT("==extract_file_count =", c->extract_file_count);
    AM_DUMP_INT("==extract_file_ratio =", c->extract_file_ratio);
    AM_DUMP_INT("==extract_file_size =", c->extract_file_size);
    AM_DUMP_INT("==cfg_spyware =", c->cfg_spyware);
    AM_DUMP_INT("==cfg_greyarea =", c->cfg_greyarea);
    AM_DUMP("%s %08X", "==cfg_product_id =", (unsigned)c->cfg_product_id);
    AM_DUMP_INT("==cfg_PETrapSensitivity =", c->cfg_PETrapSensitivity);
    AM_DUMP_INT("==cfg_ScriptPatternOption =", c->cfg_ScriptPatternOption);
    AM_DUMP_INT("==cfg_MailTrap =", c->cfg_MailTrap);
    AM_DUMP_INT("==cfg_aggressive =", c->cfg_aggressive);
    AM_DUMP_INT("==cfg_ombra_detection_level=", c->cfg_ombra_detection_level);
    AM_DUMP_INT("==cfg_ombra_prevention_level=", c->cfg_ombra_prevention_level);
    AM_DUMP_INT("==OMBRA rule exclusion enabled =", c->ombra_rule_exclusion_enabled);
    AM_DUMP_TEXT("==OMBRA rule exclusion =", c->ombra_rule_exclusion);
    AM_DUMP_INT("==cfg_ombra_aggressive_level=", c->cfg_ombra_aggressive_level);
    AM_DUMP_INT("==soDetectionEnabled=", c->soDetectionEnabled);
    AM_DUMP_INT("==soSubmissionEnabled=", c->soSubmissionEnabled);
    AM_DUMP_TEXT("==path_hospital =", c->path_hospital);
    AM_DUMP_TEXT("==path_tmp =", c->path_tmp);
    AM_DUMP_TEXT("==path_log =", c->path_log);
    AM_DUMP_INT("==heuristic_level =", c->heuristic_level);
    AM_DUMP_INT("==memory_decompress_size =", c->memory_decompress_size);
    AM_DUMP_INT("==verbose_level =", c->verbose_level);
    AM_DUMP_INT("==active_action_enable =", c->active_action_enable);
    AM_DUMP_INT("==action_1st =", c->action_1st);
    AM_DUMP_INT("==action_2nd =", c->action_2nd);
    AM_DUMP_INT("==action_other =", c->action_other);
    AM_DUMP_INT("==action_generic =", c->action_generic);
    // Levels count from 1 and the table from 0, so level 1 is act_1st[0]. The second actions are
    // not printed.
    AM_DUMP_INT("==action OMBRA aggressive level 1 =", c->ombra_action_table.act_1st[0]);
    AM_DUMP_INT("==action OMBRA aggressive level 2 =", c->ombra_action_table.act_1st[1]);
    AM_DUMP_INT("==action OMBRA aggressive level 3 =", c->ombra_action_table.act_1st[2]);
    AM_DUMP_INT("==action OMBRA aggressive level 4 =", c->ombra_action_table.act_1st[3]);
    AM_DUMP_INT("==overwrite_cdf_act =", c->ombra_action_table.overwrite_cdf_act);
    AM_DUMP_INT("==overwrite_udf_act =", c->ombra_action_table.overwrite_udf_act);
    AM_DUMP_INT("==scan_mode =", c->scan_mode);
    AM_DUMP("==cpu_usage_level = %d", (int)c->cpu_usage_level);
    AM_DUMP("==cpu_limit = %d", (int)c->cpu_limit);
    AM_DUMP("==config->cfg_scanole = %d", (int)c->cfg_scanole);
    AM_DUMP("==cfg_scanole_exploit = %d", (int)c->cfg_scanole_exploit);
    AM_DUMP("==BM path exclusion = %s", text_or_empty(c->bmConfig.path_exclusion));
    AM_DUMP("%s(%p)", "<--dump_am_config", (const void *)c);
    return 0;
}

// Two null texts are equal, but a null text and an empty one are not: (NULL, NULL) gives 1, (NULL,
// "") gives 0.
int vesk_text_equal(const char *a, const char *b) {
    // At least one side is null here, so comparing the pointers is true just when both are; strcmp
    // must not see a null.
    if (a == nullptr || b == nullptr)
        return a == b;
    return strcmp(a, b) == 0;
}

namespace {

// Compares by content through a table of member pointers, so the two records may hold their texts
// at different addresses. A new list takes part in equality only if it is added to this table as
// well as to the list of owned texts.
bool lists_equal(const vesk_am_config *a, const vesk_am_config *b) {
    // extlist_ArchProcessBlock and reserved_text2 take no part.
    const char *const vesk_am_config::*const lists[] = {
        &vesk_am_config::exception_dir_list,
        &vesk_am_config::scan_dir_list,
        &vesk_am_config::exception_file_list,
        &vesk_am_config::exception_proc_list,
        &vesk_am_config::extlist_ArchProcess,
        &vesk_am_config::extlist_ArchProcessExclude,
        &vesk_am_config::extlist_Process,
        &vesk_am_config::extlist_ProcessBlock,
        &vesk_am_config::extlist_ProcessExclude,
        &vesk_am_config::reserved_text3,
        &vesk_am_config::reserved_text1,
        &vesk_am_config::mime_typelist_Process,
        &vesk_am_config::mime_typelist_ProcessBlock,
        &vesk_am_config::mime_typelist_ProcessExclude,
    };
    // Stops at the first difference.
    for (auto member : lists)
        if (!vesk_text_equal(a->*member, b->*member))
            return false;
    return true;
}

// Besides the ombra members this covers the hash settings and, from bmConfig, path_exclusion
// alone. The order of the tests does not affect the result, as none of them has a side effect.
bool ombra_equal(const vesk_am_config *a, const vesk_am_config *b) {
    // References keep the array types, so sizeof below gives the full 4 bytes of each table. The
    // entries are bytes without padding between them, which makes memcmp an exact comparison.
    const vesk_ombra_action_table &x = a->ombra_action_table, &y = b->ombra_action_table;
    return a->cfg_ombra_aggressive_level == b->cfg_ombra_aggressive_level &&
           a->soDetectionEnabled == b->soDetectionEnabled &&
           a->soSubmissionEnabled == b->soSubmissionEnabled &&
           vesk_text_equal(a->ombra_rule_exclusion, b->ombra_rule_exclusion) &&
           a->ombra_rule_exclusion_enabled == b->ombra_rule_exclusion_enabled &&
           a->cfg_ombra_detection_level == b->cfg_ombra_detection_level &&
           a->cfg_ombra_prevention_level == b->cfg_ombra_prevention_level &&
           memcmp(x.act_1st, y.act_1st, sizeof x.act_1st) == 0 &&
           memcmp(x.act_2nd, y.act_2nd, sizeof x.act_2nd) == 0 &&
           x.overwrite_cdf_act == y.overwrite_cdf_act &&
           x.overwrite_udf_act == y.overwrite_udf_act && a->hash_flags == b->hash_flags &&
           a->max_hash_file_size_mb == b->max_hash_file_size_mb &&
           vesk_text_equal(a->bmConfig.path_exclusion, b->bmConfig.path_exclusion);
}

// Fields from flags through scan_mode; working paths by reference.
bool engine_fields_equal(const vesk_am_config *a, const vesk_am_config *b) {
    // The working paths below are compared as pointers. Two records whose path_tmp holds the same
    // characters at different addresses count as different, so the result is a match only when
    // both borrow the very same text.
    const vesk_action_table &x = a->action_table, &y = b->action_table;
    return a->flags == b->flags && a->scanlayer_decompress == b->scanlayer_decompress &&
           a->scanlayer_msg == b->scanlayer_msg && a->scanlayer_ole == b->scanlayer_ole &&
           a->scanlayer_rtf == b->scanlayer_rtf && a->extract_file_count == b->extract_file_count &&
           a->extract_file_ratio == b->extract_file_ratio &&
           a->extract_file_size == b->extract_file_size && a->cfg_spyware == b->cfg_spyware &&
           a->cfg_greyarea == b->cfg_greyarea && a->cfg_product_id == b->cfg_product_id &&
           a->cfg_PETrapSensitivity == b->cfg_PETrapSensitivity &&
           a->cfg_ScriptPatternOption == b->cfg_ScriptPatternOption &&
           a->cfg_MailTrap == b->cfg_MailTrap && a->cfg_aggressive == b->cfg_aggressive &&
           a->strip_macro == b->strip_macro && a->path_hospital == b->path_hospital &&
           a->path_tmp == b->path_tmp && a->path_extract == b->path_extract &&
           a->path_log == b->path_log && a->heuristic_level == b->heuristic_level &&
           a->memory_decompress_size == b->memory_decompress_size &&
           a->verbose_level == b->verbose_level &&
           a->active_action_enable == b->active_action_enable && a->action_1st == b->action_1st &&
           a->action_2nd == b->action_2nd && a->action_other == b->action_other &&
           a->action_generic == b->action_generic &&
           memcmp(x.act_1st, y.act_1st, sizeof x.act_1st) == 0 &&
           memcmp(x.act_2nd, y.act_2nd, sizeof x.act_2nd) == 0 &&
           a->cfg_scanole == b->cfg_scanole && a->cfg_scanole_exploit == b->cfg_scanole_exploit &&
           a->scan_network_directory == b->scan_network_directory && a->cpu_limit == b->cpu_limit &&
           a->cpu_usage_level == b->cpu_usage_level && a->list_flags == b->list_flags &&
           a->scan_mode == b->scan_mode;
}

} // namespace

// Gives 1 only if every group of compared members matches. A null argument gives 0 even when both
// are null, unlike vesk_text_equal. Since some members take no part, 1 does not mean that the
// records are identical byte for byte.
int vesk_am_config_t_equal(const vesk_am_config *a, const vesk_am_config *b) {
    if (a == nullptr) {
        VESK_LOG(3, "[AmConfig] vesk_am_config_t_equal(): a is NULL.");
        return 0;
    }
    if (b == nullptr) {
        VESK_LOG(3, "[AmConfig] vesk_am_config_t_equal(): b is NULL.");
        return 0;
    }
    // config_id takes part, so two configurations with the same settings but different ids are not
    // equal.
    if (a->config_id != b->config_id || a->list_allow_blank_item != b->list_allow_blank_item)
        return 0;
    // The text and ombra groups fail without a message; only a difference in the engine members is
    // logged.
    if (!lists_equal(a, b) || !ombra_equal(a, b))
        return 0;
    if (!engine_fields_equal(a, b)) {
        VESK_LOG(6, "vesk_am_config_t_equal(): flags are not equal!\n");
        return 0;
    }
    return a->exception_proc_wildcard_enabled == b->exception_proc_wildcard_enabled;
}

// Makes room for n_am_config scan configurations but creates none: the entries are NULL until the
// caller stores records there, which vesk_event_free_vm_config will then free. A null uuid leaves
// the text empty.
vesk_vm_config *vesk_event_new_vm_config(const char *uuid, int n_am_config) {
    auto *vm = new_with_array<vesk_vm_config>(&vesk_vm_config::am_config,
                                              &vesk_vm_config::n_am_config, n_am_config);
    if (vm == nullptr)
        return nullptr;
    // The indexes must be set by hand, because the 0 of the allocation is a valid index and would
    // select the first scan configuration.
    vm->am_assignment.ss_idx = -1;
    vm->am_assignment.ms_idx = -1;
    // The byte 0xff read as an int8_t is -1, so this marks all 168 hours as having no
    // configuration.
    memset(vm->am_assignment.rts_idx, 0xff, sizeof vm->am_assignment.rts_idx);
    // Copies at most 47 characters into the 48 bytes, so a longer uuid is cut and the last byte
    // stays free for the terminator.
    if (uuid != nullptr)
        strncpy(vm->uuid, uuid, sizeof vm->uuid - 1); // reads no further than the text
    vm->uuid[sizeof vm->uuid - 1] = '\0';
    return vm;
}

// Frees what the record holds but not the record, which is embedded in vesk_vm_config and is no
// allocation of its own. Returns the pointer it was given.
vesk_sensor_config *vesk_event_free_sensor_config(vesk_sensor_config *sensor) {
    if (sensor == nullptr)
        return nullptr;
    free(sensor->filtering_rules_override);
    // Cleared so that a second call on the same record frees nothing twice.
    sensor->filtering_rules_override = nullptr;
    return sensor;
}

void vesk_event_free_vm_config(vesk_vm_config *vm) {
    if (vm == nullptr)
        return;
    // The entries must go before the array that holds their addresses. Entries that were never
    // filled are NULL and are skipped by the called function. The array may be missing, as it is
    // when the record was made for 0 configurations.
    if (vm->am_config != nullptr) {
        for (int i = 0; i < vm->n_am_config; i++)
            vesk_event_free_am_config(vm->am_config[i]);
        free(vm->am_config);
    }
    vesk_event_free_sensor_config(&vm->sensor);
    char *const texts[] = {vm->kernel_exclude_folder,   vm->kernel_exclude_file,
                           vm->kernel_exclude_process,  vm->kernel_exclude_folder_all,
                           vm->kernel_exclude_file_all, vm->kernel_exclude_process_all};
    for (char *text : texts)
        free(text);
    free(vm);
}

// Allocates the array for the server names only; its entries and all other members start as 0 or
// NULL.
vesk_global_config *vesk_event_new_global_config(int n_tessel_server) {
    return new_with_array<vesk_global_config>(
        &vesk_global_config::tessel_servers, &vesk_global_config::n_tessel_server, n_tessel_server);
}

// Also meant for embedded records: the struct itself is not freed, and its pointers are cleared so
// that the call can be repeated.
void vesk_event_free_proxy_config(vesk_proxy_config *proxy) {
    if (proxy == nullptr)
        return;
    free(proxy->addr);
    free(proxy->user);
    free_secret(proxy->pass);
    proxy->addr = proxy->user = proxy->pass = nullptr;
}

void vesk_event_free_global_config(vesk_global_config *g) {
    if (g == nullptr)
        return;
    // The count is signed, and a negative one cast to size_t would become a huge number, so
    // anything below 1 is passed on as 0.
    if (g->tessel_servers != nullptr)
        free_text_array(g->tessel_servers,
                        g->n_tessel_server > 0 ? static_cast<size_t>(g->n_tessel_server) : 0);
    // Each owned text of the record must stand in this list or in the one of secrets. One left out
    // of both leaks, and one in both would be freed twice.
    char *const texts[] = {
        g->tessel_global_server,
        g->proxy_addr,
        g->proxy_auth_user,
        g->kvn_guid,
        g->agent_guid,
        g->host_guid,
        g->host_name,
        g->tenant_guid,
        g->tenant_name,
        g->company_id,
        g->tally_server,
        g->agent_version,
        g->pyn_host_guid,
        g->pyn_tenant_guid,
        g->pyn_inv_url,
        g->pyn_backend_url,
        g->pyn_device_id,
        g->fast_track_status,
        g->skip_fs_types_rts,
        g->cpu_usage,
        g->sys_root_ca,
        g->filter_driver_ver,
        g->vfs_filter_driver_ver,
    };
    for (char *text : texts)
        free(text);
    // Kept apart from the plain texts because these must go through free_secret. A new secret
    // belongs here, not in the list above.
    char *const secrets[] = {g->proxy_auth_pass,       g->database_key,
                             g->agent_harden_password, g->pyn_hardcode_device_key,
                             g->pyn_device_key,        g->pyn_server_key};
    for (char *text : secrets)
        free_secret(text);
    // Both proxy records lie inside g, so their texts have to be released before g itself.
    vesk_event_free_proxy_config(&g->tally_proxy);
    vesk_event_free_proxy_config(&g->kvn_proxy);
    free(g);
}

} // extern "C"
