// Scan, machine and global configuration records: defaults, dump, copy,
// equality and release.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "records_log_capture.h"
#include "vesk_am_config.h"
#include "vesk_records_alloc.h"

namespace {

// Checks who owns what in the configuration records, along with their defaults, dump and
// comparison. Scan configurations are held in AmConfigPtr, so each goes back through the library's
// own free function, and a leak checker can then report any text that was missed. owned_fields and
// full_config feed the copy, failure and equality tests: the first lists the owned texts, the
// second fills them all. Several tests arm vesk_records_fail_alloc_after, a process-wide switch
// that must be set back to -1 before other allocations are made.
struct AmConfigFree {
    void operator()(vesk_am_config *c) const { vesk_event_free_am_config(c); }
};
using AmConfigPtr = std::unique_ptr<vesk_am_config, AmConfigFree>;

// Frees the old text before duplicating the new one, so value must not point into *field. Use it
// on owned fields alone: the path_ members refer to shared constants, and freeing those would be
// an error. A null value leaves the field absent.
void set_text(char **field, const char *value) {
    free(*field);
    *field = value ? strdup(value) : nullptr;
}

// Every text a scan configuration owns, listed apart from the library's own list.
std::vector<char **> owned_fields(vesk_am_config *c) {
    // These are 19 fields. A text added to the record must be added here too, or the copy and
    // failure tests will not cover it. The path_ members stay out because records share them.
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

// Gives each owned field a different text, text0 to text18, so that a copy which mixes up two
// fields is noticed.
AmConfigPtr full_config() {
    AmConfigPtr c(vesk_event_new_am_config());
    int i = 0;
    for (char **field : owned_fields(c.get()))
        set_text(field, ("text" + std::to_string(i++)).c_str());
    return c;
}

TEST(AmConfigRecord, NewHasEveryDefault) {
    AmConfigPtr c(vesk_event_new_am_config());
    ASSERT_NE(c, nullptr);
    // Every number of the record, in member order, with its default.
    const struct {
        const char *name;
        // Wide enough to hold the members' differing integer types, so one table can compare them
        // all.
        int64_t value;
        int64_t expected;
    } rows[] = {
        {"config_id", c->config_id, 0},
        {"list_allow_blank_item", c->list_allow_blank_item, 0},
        {"exception_proc_wildcard_enabled", c->exception_proc_wildcard_enabled, 0},
        {"flags", c->flags, 0x6215b},
        {"scanlayer_decompress", c->scanlayer_decompress, 20},
        {"scanlayer_msg", c->scanlayer_msg, 5},
        {"scanlayer_ole", c->scanlayer_ole, 20},
        {"scanlayer_rtf", c->scanlayer_rtf, 5},
        {"extract_file_count", c->extract_file_count, 10},
        {"extract_file_ratio", c->extract_file_ratio, 0},
        {"extract_file_size", c->extract_file_size, 2147483647},
        {"cfg_spyware", c->cfg_spyware, 1},
        {"cfg_greyarea", c->cfg_greyarea, 255},
        {"cfg_product_id", c->cfg_product_id, 2},
        {"cfg_PETrapSensitivity", c->cfg_PETrapSensitivity, 1},
        {"cfg_ScriptPatternOption", c->cfg_ScriptPatternOption, 0},
        {"cfg_MailTrap", c->cfg_MailTrap, 1},
        {"cfg_aggressive", c->cfg_aggressive, 1},
        {"strip_macro", c->strip_macro, 0},
        {"heuristic_level", c->heuristic_level, 2},
        {"memory_decompress_size", c->memory_decompress_size, 409600},
        {"verbose_level", c->verbose_level, 0},
        {"active_action_enable", c->active_action_enable, 1},
        {"action_1st", c->action_1st, 25},
        {"action_2nd", c->action_2nd, 25},
        {"action_other", c->action_other, 0},
        {"action_generic", c->action_generic, 0},
        {"cfg_scanole", c->cfg_scanole, 1},
        {"cfg_scanole_exploit", c->cfg_scanole_exploit, 1},
        {"scan_network_directory", c->scan_network_directory, 1},
        {"cpu_limit", c->cpu_limit, 0},
        {"cpu_usage_level", c->cpu_usage_level, 3},
        {"list_flags", c->list_flags, 1},
        {"scan_mode", c->scan_mode, 3},
        {"cfg_ombra_aggressive_level", c->cfg_ombra_aggressive_level, 4},
        {"overwrite_cdf_act", c->ombra_action_table.overwrite_cdf_act, 255},
        {"overwrite_udf_act", c->ombra_action_table.overwrite_udf_act, 255},
        {"cfg_ombra_detection_level", c->cfg_ombra_detection_level, 2},
        {"cfg_ombra_prevention_level", c->cfg_ombra_prevention_level, 2},
        {"ombra_rule_exclusion_enabled", c->ombra_rule_exclusion_enabled, 0},
        {"soDetectionEnabled", c->soDetectionEnabled, 0},
        {"soSubmissionEnabled", c->soSubmissionEnabled, 0},
        {"hash_flags", c->hash_flags, 0},
        {"max_hash_file_size_mb", c->max_hash_file_size_mb, 0},
        {"bmConfig.enabled", c->bmConfig.enabled, 0},
        {"bmConfig.report_enabled", c->bmConfig.report_enabled, 0},
        {"bmConfig.action", c->bmConfig.action, 0},
        {"bmConfig.action_set", c->bmConfig.action_set, 0},
        {"bmConfig.path_exclusion_enabled", c->bmConfig.path_exclusion_enabled, 0},
        {"bmConfig.detection_level", c->bmConfig.detection_level, 0},
        {"bmConfig.prevention_level", c->bmConfig.prevention_level, 0},
    };
    // The name is printed on failure, since the row number alone would not tell which member is
    // wrong.
    for (const auto &row : rows)
        EXPECT_EQ(row.value, row.expected) << row.name;
    for (int t = 0; t < VESK_MALWARE_TYPES; t++) {
        EXPECT_EQ(c->action_table.act_1st[t], 25) << t;
        EXPECT_EQ(c->action_table.act_2nd[t], 25) << t;
    }
    for (int l = 0; l < VESK_OMBRA_LEVELS; l++) {
        EXPECT_EQ(c->ombra_action_table.act_1st[l], 25) << l;
        EXPECT_EQ(c->ombra_action_table.act_2nd[l], 25) << l;
    }
    EXPECT_STREQ(c->path_hospital, "./scorra/hospital");
    EXPECT_STREQ(c->path_tmp, "./scorra/tmp");
    EXPECT_STREQ(c->path_extract, "./scorra/extract");
    EXPECT_STREQ(c->path_log, "./scorra/log");
    for (char **field : owned_fields(c.get()))
        EXPECT_EQ(*field, nullptr);
    // The paths are shared constants, not per-record texts.
    AmConfigPtr other(vesk_event_new_am_config());
    // Compares addresses, not characters: two new records must point at the very same constant.
    EXPECT_EQ(c->path_tmp, other->path_tmp);
}

TEST(AmConfigDump, WritesEveryLineAtMaskWithBitSeven) {
    AmConfigPtr c(vesk_event_new_am_config());
    // 255 sets bits 0 to 7. The dump writes at level 7, so bit 7 must be set for its lines to
    // appear.
    MaskedLogCapture log(255);
    EXPECT_EQ(dump_am_config(c.get()), 0);
    const auto &lines = log.lines();
    // An entry line, 65 lines of content and an exit line. The indexes used below shift when a
    // member is added to the dump, so they and this count change together.
    ASSERT_EQ(lines.size(), 67u);
    char first[96];
    // The entry line holds the record's address, so the expected text has to be built at run time.
    snprintf(first, sizeof first, "[kv_am/7] | [AmConfig] -->dump_am_config(%p)", (void *)c.get());
    EXPECT_EQ(without_suffix(lines.front()), first);
    // The arrow starts at offset 23: nine characters of level tag, three of separator, ten of
    // [AmConfig] and a space come before it. Swapping those three characters turns the entry line
    // into the expected exit line.
    EXPECT_EQ(without_suffix(lines.back()), std::string(first).replace(23, 3, "<--"));
    // The suffix that the other checks strip off carries the source file name, so it is looked for
    // in the raw line.
    EXPECT_NE(lines.front().find(" | vesk_am_config.cpp:"), std::string::npos);
    // A text that is absent is dumped as nothing after the equals sign.
    EXPECT_EQ(without_suffix(lines[3]), "[kv_am/7] | [AmConfig] ==scan_dir_list = ");
    // The flags appear as eight upper-case hex digits, so 0x6215b becomes 0006215B. The four lines
    // after it spell out single flags from the same number.
    EXPECT_EQ(without_suffix(lines[17]), "[kv_am/7] | [AmConfig] ==flags =  0006215B");
    const char *sflags[] = {"==SFLAG_ACTIVE_SCAN =  1", "==SFLAG_PROCESS_ALL_FILE =  0",
                            "==SFLAG_EXTRACT_ARCHIVE =  1", "==SFLAG_EXPAND_LITE =  1"};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(without_suffix(lines[18 + i]),
                  std::string("[kv_am/7] | [AmConfig] ") + sflags[i]);
    EXPECT_EQ(without_suffix(lines[31]), "[kv_am/7] | [AmConfig] ==cfg_product_id = 00000002");
    EXPECT_EQ(without_suffix(lines[44]), "[kv_am/7] | [AmConfig] ==path_tmp = ./scorra/tmp");
    EXPECT_EQ(without_suffix(lines[65]), "[kv_am/7] | [AmConfig] ==BM path exclusion = ");
}

TEST(AmConfigDump, StopsAtTheFirstLineWhoseBitIsClear) {
    AmConfigPtr c(vesk_event_new_am_config());
    {
        // 0x7f has every bit from 0 to 6 but not bit 7, so not even the entry line is written. The
        // inner block ends this capture before the next one begins.
        MaskedLogCapture log(0x7f);
        dump_am_config(c.get());
        EXPECT_TRUE(log.lines().empty());
    }
    MaskedLogCapture log(255);
    // Runs after each captured line and clears bit 7 once the third is in, taking the mask from
    // 255 to 127. The dump must look at the mask again for each line and give up there, without an
    // exit line.
    log.after_line = [](size_t count) {
        if (count == 3)
            vesk_log_mask &= ~(1 << 7);
    };
    dump_am_config(c.get());
    EXPECT_EQ(log.lines().size(), 3u);
}

// The order in which the two records are freed. A text shared by mistake would be freed twice, or
// read after its release, in one order or the other.
enum class FreeOrder { CopyFirst, SourceFirst };

class AmConfigCopy : public ::testing::TestWithParam<FreeOrder> {};

TEST_P(AmConfigCopy, OwnsItsTextsAndSharesThePaths) {
    AmConfigPtr source = full_config();
    source->config_id = 42;
    // A value inside an embedded table shows that the copy takes in nested members and not just
    // the top-level ones.
    source->action_table.act_2nd[16] = 3;
    AmConfigPtr copy(vesk_am_config_copy(source.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->config_id, 42);
    EXPECT_EQ(copy->action_table.act_2nd[16], 3);
    auto from = owned_fields(source.get());
    auto to = owned_fields(copy.get());
    for (size_t i = 0; i < from.size(); i++) {
        EXPECT_STREQ(*to[i], *from[i]) << i;
        // Equal text at a different address proves that the copy made its own duplicate.
        EXPECT_NE(*to[i], *from[i]) << i;
    }
    // Paths are the opposite case: the copy must carry the same pointer.
    EXPECT_EQ(copy->path_hospital, source->path_hospital);
    EXPECT_EQ(copy->path_extract, source->path_extract);
    EXPECT_EQ(vesk_am_config_t_equal(source.get(), copy.get()), 1);
    // For SourceFirst the source goes here, and the second reset below then finds an empty pointer
    // and does nothing. For CopyFirst this is skipped and the copy goes first.
    if (GetParam() == FreeOrder::SourceFirst)
        source.reset();
    copy.reset();
    source.reset();
}

INSTANTIATE_TEST_SUITE_P(BothOrders, AmConfigCopy,
                         ::testing::Values(FreeOrder::CopyFirst, FreeOrder::SourceFirst),
                         [](const auto &info) {
                             // Without this function the cases would be named by index, 0 and 1.
                             return info.param == FreeOrder::CopyFirst ? "CopyFirst"
                                                                       : "SourceFirst";
                         });

TEST(AmConfigCopyPaths, MissingPathsGetDefaultsExceptExtract) {
    // Static storage, not heap: if either record freed this path, the run would fail. It also
    // outlives both records, as a path kept by reference must.
    static char own_hospital[] = "/var/tmp/own-hospital";
    AmConfigPtr source(vesk_event_new_am_config());
    source->path_tmp = nullptr;
    source->path_log = nullptr;
    // Unlike the other two, a missing extract path is passed on as null, so readers of a copy must
    // expect that.
    source->path_extract = nullptr;
    source->path_hospital = own_hospital;
    AmConfigPtr copy(vesk_am_config_copy(source.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->path_tmp, "./scorra/tmp");
    EXPECT_STREQ(copy->path_log, "./scorra/log");
    EXPECT_EQ(copy->path_extract, nullptr);
    EXPECT_EQ(copy->path_hospital, own_hospital); // kept by reference, never freed
}

TEST(AmConfigCopyFailure, NullSourceIsRefusedWithItsMessage) {
    MaskedLogCapture log(255);
    EXPECT_EQ(vesk_am_config_copy(nullptr), nullptr);
    // Exactly one line: the refusal comes before any other step that logs.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(without_suffix(log.lines()[0]),
              "[kv_am/3] | vesk_am_config_t_copy(): pold_config is NULL.");
}

TEST(AmConfigCopyFailure, AFailedAllocationLeavesNothingBehind) {
    AmConfigPtr source = full_config();
    // One allocation for the record and one for each of the 19 texts, 20 in all. The source has
    // every text set, so no field is left out of the count.
    const int allocations = 1 + static_cast<int>(owned_fields(source.get()).size());
    // k allocations succeed and the next one fails. With k at 0 the record itself fails, with 19
    // the last text does, and with 20 the limit is never reached and the copy succeeds.
    for (int k = 0; k <= allocations; k++) {
        MaskedLogCapture log(255);
        // Armed after the source and the capture exist and disarmed right after the copy, so that
        // the library's allocations inside the copy are the ones counted.
        vesk_records_fail_alloc_after(k);
        AmConfigPtr copy(vesk_am_config_copy(source.get()));
        vesk_records_fail_alloc_after(-1);
        // Holds in both directions, so the test also fails if the copy makes more or fewer
        // allocations than expected.
        EXPECT_EQ(copy == nullptr, k < allocations) << k;
        if (copy == nullptr) {
            // Each failure point must log the same message, and a leak checker sees whether the
            // parts already copied were given back.
            EXPECT_TRUE(log.contains("vesk_am_config_t_copy(): calloc() failed.")) << k;
        } else {
            EXPECT_EQ(vesk_am_config_t_equal(source.get(), copy.get()), 1);
        }
    }
}

// One way to change a copy, with the answer expected from the comparison afterwards.
struct EqualityRow {
    const char *name;
    std::function<void(vesk_am_config *)> change;
    // Some rows expect 1 although a member differs: the comparison ignores those members, among
    // them reserved_text2 and everything tried in bmConfig except path_exclusion. Such a row
    // records present behaviour that callers may see.
    int equal;
    // Whether the "flags are not equal!" line is expected. It is not about the flags member alone:
    // differing action tables, paths, strip_macro, cpu_limit and scan_mode log it as well, whereas
    // other differences return 0 without it.
    bool logs_flags;
};

TEST(AmConfigEquality, OneChangedFieldPerRow) {
    // Paths are compared by address, so this one counts as different in spite of its equal text.
    // Owned texts are compared by content, or the unchanged row could not be equal to its copy.
    static char other_tmp[] = "./scorra/tmp"; // equal text, other address
    const EqualityRow rows[] = {
        {"unchanged", [](vesk_am_config *) {}, 1, false},
        {"extlist_ArchProcessBlock",
         [](vesk_am_config *c) { set_text(&c->extlist_ArchProcessBlock, "zip"); }, 1, false},
        {"reserved_text2", [](vesk_am_config *c) { set_text(&c->reserved_text2, "x"); }, 1, false},
        {"bmConfig.enabled", [](vesk_am_config *c) { c->bmConfig.enabled = 1; }, 1, false},
        {"bmConfig.rule_exclusion",
         [](vesk_am_config *c) { set_text(&c->bmConfig.rule_exclusion, "r"); }, 1, false},
        {"bmConfig.report_enabled", [](vesk_am_config *c) { c->bmConfig.report_enabled = 1; }, 1,
         false},
        {"bmConfig.action", [](vesk_am_config *c) { c->bmConfig.action = 2; }, 1, false},
        {"bmConfig.action_set", [](vesk_am_config *c) { c->bmConfig.action_set = 1; }, 1, false},
        {"bmConfig.path_exclusion_enabled",
         [](vesk_am_config *c) { c->bmConfig.path_exclusion_enabled = 1; }, 1, false},
        {"bmConfig.detection_level", [](vesk_am_config *c) { c->bmConfig.detection_level = 3; }, 1,
         false},
        {"bmConfig.prevention_level", [](vesk_am_config *c) { c->bmConfig.prevention_level = 3; },
         1, false},
        {"config_id", [](vesk_am_config *c) { c->config_id = 7; }, 0, false},
        {"list_allow_blank_item", [](vesk_am_config *c) { c->list_allow_blank_item = 1; }, 0,
         false},
        {"scan_dir_list", [](vesk_am_config *c) { set_text(&c->scan_dir_list, "/other"); }, 0,
         false},
        {"scan_dir_list absent", [](vesk_am_config *c) { set_text(&c->scan_dir_list, nullptr); }, 0,
         false},
        {"reserved_text1", [](vesk_am_config *c) { set_text(&c->reserved_text1, "x"); }, 0, false},
        {"mime_typelist_ProcessExclude",
         [](vesk_am_config *c) { set_text(&c->mime_typelist_ProcessExclude, "a/b"); }, 0, false},
        {"cfg_ombra_aggressive_level", [](vesk_am_config *c) { c->cfg_ombra_aggressive_level = 1; },
         0, false},
        {"ombra_rule_exclusion", [](vesk_am_config *c) { set_text(&c->ombra_rule_exclusion, "r"); },
         0, false},
        {"overwrite_udf_act",
         [](vesk_am_config *c) { c->ombra_action_table.overwrite_udf_act = 2; }, 0, false},
        {"hash_flags", [](vesk_am_config *c) { c->hash_flags = 0x80; }, 0, false},
        {"max_hash_file_size_mb", [](vesk_am_config *c) { c->max_hash_file_size_mb = 5; }, 0,
         false},
        {"bmConfig.path_exclusion",
         [](vesk_am_config *c) { set_text(&c->bmConfig.path_exclusion, "/p"); }, 0, false},
        {"flags", [](vesk_am_config *c) { c->flags ^= SFLAG_LOG; }, 0, true},
        {"action_table.act_2nd[16]", [](vesk_am_config *c) { c->action_table.act_2nd[16] = 2; }, 0,
         true},
        {"path_tmp same text elsewhere", [](vesk_am_config *c) { c->path_tmp = other_tmp; }, 0,
         true},
        {"strip_macro", [](vesk_am_config *c) { c->strip_macro = 1; }, 0, true},
        {"path_extract absent", [](vesk_am_config *c) { c->path_extract = nullptr; }, 0, true},
        {"cpu_limit", [](vesk_am_config *c) { c->cpu_limit = 50; }, 0, true},
        {"scan_mode", [](vesk_am_config *c) { c->scan_mode = 1; }, 0, true},
        {"exception_proc_wildcard_enabled",
         [](vesk_am_config *c) { c->exception_proc_wildcard_enabled = 1; }, 0, false},
    };
    for (const EqualityRow &row : rows) {
        // A new pair for each row keeps one change from leaking into the next.
        AmConfigPtr a = full_config();
        AmConfigPtr b(vesk_am_config_copy(a.get()));
        row.change(b.get());
        MaskedLogCapture log(255);
        EXPECT_EQ(vesk_am_config_t_equal(a.get(), b.get()), row.equal) << row.name;
        // The swapped call checks that the answer does not depend on the order of the arguments.
        EXPECT_EQ(vesk_am_config_t_equal(b.get(), a.get()), row.equal) << row.name;
        EXPECT_EQ(log.contains("vesk_am_config_t_equal(): flags are not equal!"), row.logs_flags)
            << row.name;
    }
}

TEST(AmConfigEquality, NullRecordsAreNeverEqual) {
    AmConfigPtr a(vesk_event_new_am_config());
    MaskedLogCapture log(255);
    EXPECT_EQ(vesk_am_config_t_equal(nullptr, a.get()), 0);
    EXPECT_EQ(vesk_am_config_t_equal(a.get(), nullptr), 0);
    // One line for each call, and each names the argument that was null.
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(without_suffix(log.lines()[0]),
              "[kv_am/3] | [AmConfig] vesk_am_config_t_equal(): a is NULL.");
    EXPECT_EQ(without_suffix(log.lines()[1]),
              "[kv_am/3] | [AmConfig] vesk_am_config_t_equal(): b is NULL.");
}

// An absent text and an empty one are different values, so clearing a list and never setting it
// are not the same to the comparison.
TEST(TextEqual, NullEqualsOnlyNull) {
    EXPECT_EQ(vesk_text_equal(nullptr, nullptr), 1);
    EXPECT_EQ(vesk_text_equal(nullptr, ""), 0);
    EXPECT_EQ(vesk_text_equal("", nullptr), 0);
    EXPECT_EQ(vesk_text_equal("abc", "abc"), 1);
    EXPECT_EQ(vesk_text_equal("abc", "abd"), 0);
}

TEST(VmConfigRecord, NewKeepsAtMost47UuidCharactersAndNoAssignment) {
    // Longer than the field can take: 47 characters are kept and index 47 holds the terminator, so
    // the rest is cut without an error.
    const std::string uuid60(60, 'u');
    vesk_vm_config *vm = vesk_event_new_vm_config(uuid60.c_str(), 0);
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(std::string(vm->uuid), uuid60.substr(0, 47));
    EXPECT_EQ(vm->uuid[47], '\0');
    EXPECT_EQ(vm->n_am_config, 0);
    // A count of zero makes no array at all, so the pointer is null and must not be indexed.
    EXPECT_EQ(vm->am_config, nullptr);
    // Index 0 is a valid position in an array, so -1 stands for no assignment, here and in each
    // hourly slot below.
    EXPECT_EQ(vm->am_assignment.ss_idx, -1);
    EXPECT_EQ(vm->am_assignment.ms_idx, -1);
    for (int h = 0; h < VESK_HOURS_PER_WEEK; h++)
        EXPECT_EQ(vm->am_assignment.rts_idx[h], -1) << h;
    vesk_event_free_vm_config(vm);

    vm = vesk_event_new_vm_config("0000-0000-0000", 2);
    ASSERT_NE(vm, nullptr);
    EXPECT_STREQ(vm->uuid, "0000-0000-0000");
    EXPECT_EQ(vm->n_am_config, 2);
    ASSERT_NE(vm->am_config, nullptr);
    // The array comes with null entries. The caller fills them, and freeing the record works even
    // when none was filled.
    EXPECT_EQ(vm->am_config[0], nullptr);
    vesk_event_free_vm_config(vm);
}

TEST(RecordWithArray, AFailedAllocationGivesNullAndLeavesNothing) {
    // Allocation 0 is the record, 1 its array of references.
    const struct {
        const char *name;
        // Makes a record, frees it at once and tells whether it was made. When the allocation
        // fails, the free function is handed null and has to accept it.
        std::function<bool()> made;
    } rows[] = {
        {"vm",
         [] {
             // The count must be above zero, since a record without entries makes no array and the
             // second failure point would never be reached.
             vesk_vm_config *vm = vesk_event_new_vm_config("vm", 4);
             vesk_event_free_vm_config(vm);
             return vm != nullptr;
         }},
        {"global",
         [] {
             vesk_global_config *g = vesk_event_new_global_config(4);
             vesk_event_free_global_config(g);
             return g != nullptr;
         }},
    };
    for (const auto &row : rows) {
        // With 0 nothing has been made yet. With 1 the record exists and its array fails, so the
        // record must be freed before null is returned.
        for (int k : {0, 1}) {
            vesk_records_fail_alloc_after(k);
            EXPECT_FALSE(row.made()) << row.name << " fails at " << k; // LSan: no record left
            vesk_records_fail_alloc_after(-1);
        }
        // Run with the switch off, this shows that the failures above came from the switch and not
        // from the arguments.
        EXPECT_TRUE(row.made()) << row.name;
    }
}

TEST(VmConfigRecord, FreeReleasesEveryOwnedPart) {
    // A null uuid is accepted and stored as an empty string.
    vesk_vm_config *vm = vesk_event_new_vm_config(nullptr, 3);
    ASSERT_NE(vm, nullptr);
    EXPECT_STREQ(vm->uuid, "");
    // release() hands the record over to vm. With get() both owners would free it.
    vm->am_config[0] = full_config().release();
    // The gap at entry 1 makes the free function step over a null entry and still reach the one
    // after it.
    vm->am_config[2] = vesk_event_new_am_config(); // entry 1 left empty
    vm->sensor.filtering_rules_override = strdup("rules");
    char **texts[] = {&vm->kernel_exclude_folder,   &vm->kernel_exclude_file,
                      &vm->kernel_exclude_process,  &vm->kernel_exclude_folder_all,
                      &vm->kernel_exclude_file_all, &vm->kernel_exclude_process_all};
    // Each field gets its own duplicate, so that each one must be freed once.
    for (char **t : texts)
        *t = strdup("/x");
    vesk_event_free_vm_config(vm); // LeakSanitizer checks that all went
}

TEST(SensorConfig, FreeClearsItsTextAndKeepsTheBlock) {
    vesk_sensor_config sensor{};
    sensor.filtering_rules_override = strdup("rules");
    // The block lies on the stack and belongs to the caller, so the function frees the text inside
    // it and hands the same pointer back.
    EXPECT_EQ(vesk_event_free_sensor_config(&sensor), &sensor);
    // Cleared after the free, so the block holds no dangling pointer when it is used again.
    EXPECT_EQ(sensor.filtering_rules_override, nullptr);
    EXPECT_EQ(vesk_event_free_sensor_config(nullptr), nullptr);
}

TEST(GlobalConfigRecord, NewAndFreeWithEveryTextSet) {
    // As with the machine record, a count of zero leaves the array pointer null, and the free
    // function must cope with that.
    vesk_global_config *g = vesk_event_new_global_config(0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->n_tessel_server, 0);
    EXPECT_EQ(g->tessel_servers, nullptr);
    vesk_event_free_global_config(g);

    g = vesk_event_new_global_config(2);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->n_tessel_server, 2);
    // The record owns the server strings as well as the array that holds them, so both levels have
    // to go.
    g->tessel_servers[0] = strdup("https://a");
    g->tessel_servers[1] = strdup("https://b");
    // A hand-kept list of the record's texts, including those in its two embedded proxies. A text
    // missing here stays null, and a forgotten free for it would go unseen.
    char **texts[] = {&g->tessel_global_server,
                      &g->proxy_addr,
                      &g->proxy_auth_user,
                      &g->proxy_auth_pass,
                      &g->kvn_guid,
                      &g->agent_guid,
                      &g->host_guid,
                      &g->host_name,
                      &g->tenant_guid,
                      &g->tenant_name,
                      &g->company_id,
                      &g->tally_server,
                      &g->database_key,
                      &g->agent_version,
                      &g->agent_harden_password,
                      &g->pyn_host_guid,
                      &g->pyn_tenant_guid,
                      &g->pyn_inv_url,
                      &g->pyn_hardcode_device_key,
                      &g->pyn_device_key,
                      &g->pyn_backend_url,
                      &g->pyn_device_id,
                      &g->pyn_server_key,
                      &g->fast_track_status,
                      &g->skip_fs_types_rts,
                      &g->cpu_usage,
                      &g->sys_root_ca,
                      &g->filter_driver_ver,
                      &g->vfs_filter_driver_ver,
                      &g->tally_proxy.addr,
                      &g->tally_proxy.user,
                      &g->tally_proxy.pass,
                      &g->kvn_proxy.addr,
                      &g->kvn_proxy.user,
                      &g->kvn_proxy.pass};
    for (char **t : texts)
        *t = strdup("value");
    vesk_event_free_global_config(g); // LeakSanitizer checks that all went
}

TEST(ProxyConfig, FreeClearsTheBlock) {
    vesk_proxy_config proxy{};
    proxy.addr = strdup("proxy.example");
    proxy.user = strdup("user");
    proxy.pass = strdup("secret");
    // Like the sensor block, this one is the caller's: its three texts are freed and set to null,
    // while the block itself stays.
    vesk_event_free_proxy_config(&proxy);
    EXPECT_EQ(proxy.addr, nullptr);
    EXPECT_EQ(proxy.user, nullptr);
    EXPECT_EQ(proxy.pass, nullptr);
    vesk_event_free_proxy_config(nullptr);
}

} // namespace
