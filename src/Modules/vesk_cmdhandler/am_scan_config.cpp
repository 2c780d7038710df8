// One scan configuration of a machine document to the framework's scan
// configuration record, and its normalised text for the scan cache.
#include "am_config_convert.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "vesk_log.h"

namespace KvaPluginAm {

namespace {

// Builds a scan configuration record that the caller owns, turning the document's numeric codes
// and listed texts into record fields. convert_am_config creates the record and hands it to fill,
// which overwrites it field by field and leaves the action tables to fill_actions. A text copy
// that fails travels as an exception back to convert_am_config, which frees the half-filled record
// and returns null. Many out-of-range numbers are replaced or clamped here instead of failing the
// conversion. The CPU label is state shared between calls, kept under its own mutex.
// normalise_am_config takes a separate path and works on a copy of the document object, never on
// the record.
struct ActionRow {
    int32_t agent;
    uint8_t action;
};
// Codes without a row, such as 0 or 6, come out of map_agent_action as VESK_ACTION_UNDEFINED.
constexpr ActionRow kActionMap[] = {
    {1, VESK_ACTION_PASS},  {2, VESK_ACTION_DELETE}, {3, VESK_ACTION_QUARANTINE},
    {4, VESK_ACTION_CLEAN}, {5, VESK_ACTION_DENY},
};
static_assert(sizeof kActionMap / sizeof kActionMap[0] == 5, "five mapped agent actions");

// Guards g_cpuLabel, because a std::string may not be read while another thread assigns it.
std::mutex g_cpuLabelMutex;
std::string g_cpuLabel = "UL";

// Raised when a text copy cannot be made; the conversion frees the record.
struct CopyFailed {};

// The result comes from strdup, so it is released with free. Failure is thrown and not returned,
// which spares fill a check after each text.
char *copy_text(const wxString &text) {
    const wxScopedCharBuffer utf8 = text.utf8_str();
    char *copy = strdup(utf8.data() != nullptr ? utf8.data() : "");
    if (copy == nullptr)
        throw CopyFailed{};
    return copy;
}

// A null text leaves the field as it was, so a value the record was created with survives when no
// text is supplied.
void set_text(char *&field, const wxString *text) {
    if (text == nullptr)
        return;
    // The copy is made before the old text is freed. If copy_text throws, the field still points
    // at valid memory and the record can be freed normally.
    char *copy = copy_text(*text);
    free(field);
    field = copy;
}

// A second action after a first that leaves nothing to do is none; after a
// clean it is a quarantine.
uint8_t second_after(uint8_t first, uint8_t keep) {
    switch (first) {
    case VESK_ACTION_DENY:
    case VESK_ACTION_QUARANTINE:
    case VESK_ACTION_DELETE:
        return VESK_ACTION_UNDEFINED;
    case VESK_ACTION_CLEAN:
        return VESK_ACTION_QUARANTINE;
    // A pass or an undefined first action lands here and keeps the second action the caller passed
    // in.
    default:
        return keep;
    }
}

// Accepts 1 to 4 and turns anything else, such as 0 or 5, into 2. A null name suppresses the log
// line.
int32_t level_or_default(int32_t value, const char *what) {
    if (value >= 1 && value <= 4)
        return value;
    if (what != nullptr)
        VESK_LOG(4, "%s out of valid range, set to default %d", what, 2);
    return 2;
}

// An m_scanAction of 2 takes every action from the document. With any other value only slot 6 of
// the action table is written, and the other slots keep what the record was created with.
void fill_actions(vesk_am_config *c, const CAmConfig &am) {
    vesk_action_table &t = c->action_table;
    vesk_ombra_action_table &o = c->ombra_action_table;
    if (am.m_scanAction == 2) {
        c->active_action_enable = 0;
        c->action_1st = map_agent_action(am.m_scanCustomAction1);
        c->action_2nd = map_agent_action(am.m_scanCustomAction2);
        // The document supplies its own second action here, but a final first action overrides it:
        // delete followed by clean is stored as delete followed by undefined.
        if (c->action_1st == VESK_ACTION_DENY || c->action_1st == VESK_ACTION_QUARANTINE ||
            c->action_1st == VESK_ACTION_DELETE)
            c->action_2nd = VESK_ACTION_UNDEFINED;
        // Only slots 0 to 7 and 16 are assigned below, so both tables are reset first and the
        // slots in between stay undefined.
        memset(t.act_1st, VESK_ACTION_UNDEFINED, sizeof t.act_1st);
        memset(t.act_2nd, VESK_ACTION_UNDEFINED, sizeof t.act_2nd);
        t.act_1st[2] = t.act_1st[3] = map_agent_action(am.m_scanCustomActionForVirus);
        t.act_1st[1] = map_agent_action(am.m_scanCustomActionForTrojan);
        t.act_1st[5] = map_agent_action(am.m_scanCustomActionForPacker);
        t.act_1st[4] = map_agent_action(am.m_scanCustomActionForSpyware);
        t.act_1st[0] = t.act_1st[7] = map_agent_action(am.m_scanCustomActionForOtherThreat);
        const uint8_t generic = map_agent_action(am.m_scanCustomActionForGeneric);
        // Slot 6 differs from its neighbours: an unmapped generic action becomes a pass here and
        // does not stay undefined.
        t.act_1st[6] = generic == VESK_ACTION_UNDEFINED ? VESK_ACTION_PASS : generic;
        t.act_1st[16] = map_agent_action(am.m_scanCustomActionForScorraxPattern);
        // Derived from the finished first-action table, so this loop has to come after all the
        // slot assignments above.
        for (int i = 0; i < VESK_MALWARE_TYPES; ++i)
            t.act_2nd[i] =
                t.act_1st[i] == VESK_ACTION_CLEAN ? VESK_ACTION_QUARANTINE : VESK_ACTION_UNDEFINED;
        const int32_t ombra[VESK_OMBRA_LEVELS] = {
            am.m_scanCustomActionForOmbraLevel1, am.m_scanCustomActionForOmbraLevel2,
            am.m_scanCustomActionForOmbraLevel3, am.m_scanCustomActionForOmbraLevel4};
        for (int i = 0; i < VESK_OMBRA_LEVELS; ++i) {
            o.act_1st[i] = map_agent_action(ombra[i]);
            // When the first action is a pass or unmapped, second_after keeps the second action
            // already in the record, unlike the loop above, which writes undefined.
            o.act_2nd[i] = second_after(o.act_1st[i], o.act_2nd[i]);
        }
        return;
    }
    c->active_action_enable = 1;
    c->action_1st = c->action_2nd = VESK_ACTION_PASS;
    // In this branch an unmapped generic action stays undefined, and slot 6 then keeps its
    // existing second action.
    t.act_1st[6] = map_agent_action(am.m_scanCustomActionForGeneric);
    t.act_2nd[6] = second_after(t.act_1st[6], t.act_2nd[6]);
    // Only the first level is quarantined. The higher levels pass, and none of them has a second
    // action.
    o.act_1st[0] = VESK_ACTION_QUARANTINE;
    for (int i = 1; i < VESK_OMBRA_LEVELS; ++i)
        o.act_1st[i] = VESK_ACTION_PASS;
    memset(o.act_2nd, VESK_ACTION_UNDEFINED, sizeof o.act_2nd);
}

// May throw between any two fields. Each owned text pointer must therefore be either null or valid
// whenever a copy is attempted, because the record is then freed as it stands.
void fill(vesk_am_config *c, const CAmVmConfig &vm, const CAmConfig &am) {
    c->config_id = am.m_id;
    // Both branches set and clear the same flags, so the outcome does not depend on the flags the
    // record started with.
    if (am.m_filesToScan == 1 || am.m_filesToScan == 3) {
        c->flags &= ~(SFLAG_ACTIVE_SCAN | 0x20000u);
        c->flags |= SFLAG_PROCESS_ALL_FILE;
        if (am.m_filesToScan == 3)
            set_text(c->extlist_Process, find_items(am.m_scanFileExtList, vm.m_scanFileExtLists));
    } else {
        c->flags &= ~SFLAG_PROCESS_ALL_FILE;
        c->flags |= SFLAG_ACTIVE_SCAN | 0x20000u;
    }
    if (am.m_scanCompressed)
        c->flags |= SFLAG_EXTRACT_ARCHIVE;
    else
        c->flags &= ~SFLAG_EXTRACT_ARCHIVE;
    // Any activity value other than 2 or 3 is stored as 1.
    c->scan_mode =
        (am.m_scanFilesActivity == 2 || am.m_scanFilesActivity == 3) ? am.m_scanFilesActivity : 1;
    // Megabytes to bytes in 64 bits: 2048 and above would overflow the field.
    int64_t size = static_cast<int64_t>(am.m_scanCompressedSmaller) * 1048576;
    if (size < 0)
        size = 0;
    // For example, 2048 megabytes is 2147483648 bytes, one more than the field can hold, and is
    // stored as 2147483647.
    if (size > INT32_MAX)
        size = INT32_MAX;
    c->extract_file_size = static_cast<int32_t>(size);
    const int32_t count = am.m_scanCompressedNumberOfFiles;
    // Zero selects 10 files and a negative count becomes 0; positive counts pass unchanged.
    c->extract_file_count = count == 0 ? 10 : (count < 0 ? 0 : count);
    c->scanlayer_decompress = am.m_scanCompressedLayer;
    // The scan configuration holds only list ids. The texts live in the machine's lists, which is
    // why the whole machine document is passed in.
    set_text(c->scan_dir_list, find_items(am.m_scanDirList, vm.m_scanDirectoryLists));
    set_text(c->exception_dir_list, find_items(am.m_excludedScanDirList, vm.m_scanDirectoryLists));
    set_text(c->exception_file_list, find_items(am.m_excludedScanFileList, vm.m_scanFileLists));
    set_text(c->extlist_ProcessExclude,
             find_items(am.m_excludedScanFileExtList, vm.m_scanFileExtLists));
    set_text(c->exception_proc_list,
             find_items(am.m_excludedScanProcessFileList, vm.m_scanFileLists));
    c->exception_proc_wildcard_enabled = am.m_processWildcardExclusionEnabled ? 1 : 0;
    fill_actions(c, am);
    // Must be settled before the limit below, which uses it as an index: the range 1 to 3 stays
    // inside the four-entry table.
    c->cpu_usage_level = (am.m_cpuUsage == 1 || am.m_cpuUsage == 2) ? am.m_cpuUsage : 3;
    static constexpr uint8_t kCpuLimitByLevel[] = {0, 20, 50, 100};
    // A limit other than zero in the document wins over the level. Without one, level 2 gives 50
    // and an unknown level, stored as 3, gives 100.
    c->cpu_limit = am.m_cpuLimit != 0 ? static_cast<uint8_t>(am.m_cpuLimit)
                                      : kCpuLimitByLevel[c->cpu_usage_level];
    c->cfg_scanole = am.m_scanOle ? 1 : 0;
    c->cfg_scanole_exploit = am.m_scanOleExploit ? 1 : 0;
    c->scanlayer_ole = am.m_scanOleLayer;
    c->scan_network_directory = am.m_scanNetworkDirectory ? 1 : 0;
    c->action_other = map_agent_action(am.m_unScannableFileAction);
    c->action_generic = map_agent_action(am.m_scanCustomActionForGeneric);
    c->cfg_MailTrap = am.m_enablePitfall ? 1 : 0;
    c->cfg_spyware = am.m_enableSpywareScan ? 1 : 0;
    // Zero stands for detection switched off and cannot be confused with a level, since
    // level_or_default returns only 1 to 4.
    c->cfg_ombra_aggressive_level =
        am.m_enableOmbraDetection
            ? level_or_default(am.m_ombraDetectionLevel, "GetOMBRADetectionLevel")
            : 0;
    c->soDetectionEnabled = vm.m_linkwardSetting.m_soDetectionEnabled ? 1 : 0;
    c->soSubmissionEnabled = vm.m_linkwardSetting.m_soSubmissionEnabled ? 1 : 0;
    c->ombra_rule_exclusion_enabled = vm.m_ombraRuleSetting.m_ruleExclusionEnabled ? 1 : 0;
    if (!vm.m_ombraRuleSetting.m_ruleExclusion.empty()) {
        // Each of the two fields gets its own copy, because set_text frees and replaces each
        // pointer separately.
        set_text(c->ombra_rule_exclusion, &vm.m_ombraRuleSetting.m_ruleExclusion);
        set_text(c->bmConfig.rule_exclusion, &vm.m_ombraRuleSetting.m_ruleExclusion);
    }
    c->cfg_ombra_detection_level = level_or_default(am.m_detectionLevel, "GetDetectionLevel");
    // Compared with the detection level already corrected above, not with the raw document value.
    // With detection 3, a prevention level of 4 is refused and 2 is stored.
    if (am.m_preventionLevel >= 1 && am.m_preventionLevel <= c->cfg_ombra_detection_level) {
        c->cfg_ombra_prevention_level = am.m_preventionLevel;
    } else {
        c->cfg_ombra_prevention_level = 2;
        VESK_LOG(4, "GetPreventionLevel out of valid range, set to default %d", 2);
    }
    const CAmFileHashSetting &h = vm.m_fileHashSetting;
    // The low four bits of the record are preserved and the high four rebuilt. Calculation with
    // SHA-256 alone gives 0x90 in the high half.
    c->hash_flags = static_cast<uint8_t>(
        (c->hash_flags & 0x0f) | (h.m_fileHashCalculationEnabled ? 0x80 : 0) |
        (h.m_fileHashTypeMD5Enabled ? 0x40 : 0) | (h.m_fileHashTypeSHA1Enabled ? 0x20 : 0) |
        (h.m_fileHashTypeSHA256Enabled ? 0x10 : 0));
    c->max_hash_file_size_mb = static_cast<uint32_t>(h.m_maxFileHashFileSizeMB);
    const std::string label = cpu_label_get();
    vesk_bm_config &bm = c->bmConfig;
    // The label "EL" keeps this off whatever the document says. The label was copied once, so the
    // test and the log line below use the same value.
    bm.enabled = (label != "EL" && am.m_pikaEnabled) ? 1 : 0;
    bm.report_enabled = am.m_pikaReportEnabled ? 1 : 0;
    bm.action = map_agent_action(am.m_scanCustomActionForBehaviorMonitor);
    bm.action_set = bm.action != VESK_ACTION_UNDEFINED ? 1 : 0;
    bm.detection_level = level_or_default(am.m_bmDetectionLevel, nullptr);
    // Prevention never ends up above detection: with detection 3, a prevention level of 2 is kept,
    // while 0 or 4 becomes 3.
    bm.prevention_level =
        (am.m_bmPreventionLevel > 0 && am.m_bmPreventionLevel < bm.detection_level)
            ? am.m_bmPreventionLevel
            : bm.detection_level;
    bm.path_exclusion_enabled = vm.m_vantorSetting.m_pathExclusionEnabled ? 1 : 0;
    free(bm.path_exclusion);
    // Cleared before the copy, because copy_text may throw and the freed pointer would otherwise
    // be freed again with the record.
    bm.path_exclusion = nullptr;
    if (!vm.m_vantorSetting.m_pathExclusion.empty())
        bm.path_exclusion = copy_text(vm.m_vantorSetting.m_pathExclusion);
    VESK_LOG(7, "[BM] CpuLabel=%s, am_config->config_id=%d, am_config->bmConfig.enabled=%d",
             label.c_str(), c->config_id, bm.enabled);
}

} // namespace

// VESK_ACTION_UNDEFINED is the answer for an unknown code, and fill relies on it to decide whether
// bm.action counts as set.
uint8_t map_agent_action(int32_t agent_code) {
    for (const ActionRow &row : kActionMap)
        if (row.agent == agent_code)
            return row.action;
    return VESK_ACTION_UNDEFINED;
}

// The pointer refers into the list and is valid only as long as the list is unchanged. With
// duplicate ids the first entry wins.
const wxString *find_dir_items(int32_t id, const CAmScanDirectoryLists &list) {
    for (size_t i = 0; i < list.Count(); ++i)
        if (list.At(i).m_id == id)
            return &list.At(i).m_ownItems;
    return nullptr;
}

// Returns a copy made while the lock is held, so the caller can use it without locking.
std::string cpu_label_get() {
    std::lock_guard<std::mutex> lock(g_cpuLabelMutex);
    return g_cpuLabel;
}

void cpu_label_set(const std::string &label) {
    std::lock_guard<std::mutex> lock(g_cpuLabelMutex);
    g_cpuLabel = label;
}

// The caller owns the result and releases it with vesk_event_free_am_config. Null means nothing is
// left to free.
vesk_am_config *convert_am_config(const CAmVmConfig &vm, const CAmConfig &am) {
    vesk_am_config *c = vesk_event_new_am_config();
    if (c == nullptr) {
        VESK_LOG(2, "vesk_event_new_am_config() failed\n");
        return nullptr;
    }
    try {
        fill(c, vm, am);
    } catch (const CopyFailed &) {
        VESK_LOG(2, "strdup() failed\n");
        vesk_event_free_am_config(c);
        return nullptr;
    } catch (const std::bad_alloc &) {
        VESK_LOG(2, "strdup() failed\n");
        vesk_event_free_am_config(c);
        return nullptr;
    }
    return c;
}

// Returns an empty string when the document object cannot be copied. The argument itself is not
// modified.
std::string normalise_am_config(const CAmConfig &am) {
    CAmConfig copy;
    if (!copy.CopyFrom(am))
        return std::string();
    // Attributes are identified by member address, so the entries must point into the copy;
    // addresses inside am would not belong to the object being changed.
    const void *absent[] = {
        &copy.m_name,
        &copy.m_id,
        &copy.m_scanFileExtList,
        &copy.m_scanNetworkDirectory,
        &copy.m_scanFilesActivity,
        &copy.m_scanDirList,
        &copy.m_excludedScanDirList,
        &copy.m_excludedScanFileList,
        &copy.m_excludedScanFileExtList,
        &copy.m_excludedScanProcessFileList,
        &copy.m_scanAction,
        &copy.m_scanCustomAction1,
        &copy.m_scanCustomAction2,
        &copy.m_unScannableFileAction,
        &copy.m_scanCustomActionForVirus,
        &copy.m_scanCustomActionForTrojan,
        &copy.m_scanCustomActionForPacker,
        &copy.m_scanCustomActionForSpyware,
        &copy.m_scanCustomActionForGeneric,
        &copy.m_scanCustomActionForCookie,
        &copy.m_scanCustomActionForOtherThreat,
        &copy.m_cpuUsage,
    };
    static_assert(sizeof absent / sizeof absent[0] == 22, "name, id and the twenty others");
    for (const void *member : absent)
        copy.SetAttributeNull(member, true);
    std::string text;
    copy.PrintTo(text, 0, false);
    return text;
}

} // namespace KvaPluginAm
