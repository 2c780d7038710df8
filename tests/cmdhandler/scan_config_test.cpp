// Scan configurations of a machine document to the framework's record, and
// the normalised text that keys the scan cache.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "am_config_convert.h"
#include "test_support.h"

using namespace KvaPluginAm;

namespace {

// A machine document with the lists the scan configurations refer to and
// one AntiMalware entry carrying attrs.
std::string machine_doc(const std::string &attrs, const std::string &extra = "") {
    // The entry has id 7, and attrs goes into its tag as written. Each list has its own id and
    // content, so a lookup that takes the wrong list shows up as a different text. extra is for
    // elements that stand beside the lists, such as the machine-wide settings.
    return "<AmSecurityConfig><AntiMalwares><AntiMalware id=\"7\" name=\"n\" " + attrs +
           "/></AntiMalwares>"
           "<ScanFileExtLists><ScanFileExtList id=\"30\" items=\"exe;dll\"/></ScanFileExtLists>"
           "<ScanFileLists><ScanFileList id=\"40\" items=\"/etc/passwd\"/>"
           "<ScanFileList id=\"41\" items=\"/usr/bin/ok\"/></ScanFileLists>"
           "<ScanDirectoryLists><ScanDirectoryList id=\"20\" items=\"/srv\"/>"
           "<ScanDirectoryList id=\"21\" items=\"/tmp\"/></ScanDirectoryLists>" +
           extra + "</AmSecurityConfig>";
}

// Keeps the parsed document and the record made from it together, and frees the record when the
// scope ends. rec stays null if convert below gives up.
struct Converted {
    CAmVmConfig vm;
    vesk_am_config *rec = nullptr;
    ~Converted() { vesk_event_free_am_config(rec); }
};

// A failed ASSERT returns only from this helper, not from the test that called it. Callers
// therefore have to check c.rec before they use it.
void convert(Converted &c, const std::string &doc) {
    ASSERT_EQ(c.vm.FromXML(doc.data(), doc.size()), 0) << doc;
    ASSERT_EQ(c.vm.m_amConfigs.Count(), 1u);
    c.rec = convert_am_config(c.vm, c.vm.m_amConfigs.At(0));
    ASSERT_NE(c.rec, nullptr);
}

// Makes a null field comparable as a string and keeps it distinct from an empty one; building a
// std::string from a null pointer is undefined.
std::string text(const char *s) {
    return s == nullptr ? "(null)" : s;
}

} // namespace

TEST(ScanConfigConversion, FieldRules) {
    struct Case {
        const char *attrs;
        // The count is 10 when the attribute is missing or 0, and a negative one becomes 0. The
        // size is given in megabytes and stored in bytes: 2 becomes 2 * 1048576 = 2097152. 2048
        // would be 2147483648, one more than a signed 32-bit field holds.
        int32_t count, size;
        // A cpuLimit of 0 takes the limit that belongs to the level: 20, 50 or 100 for levels 1, 2
        // and 3. A limit such as 33 is kept beside level 1. The unknown level 7 is treated as 3.
        int32_t cpu_level, cpu_limit;
        // Bits that must be on and bits that must be off; the other bits are not checked. A
        // filesToScan of 0, or none, gives 0x20001 without 0x800, while 1 and 3 give the reverse.
        uint32_t flags_set, flags_clear;
        // The extension list is taken over only when filesToScan is 3. With 1 the reference to
        // list 30 has no effect, and with 3 the unknown list 99 leaves the field null.
        const char *ext_process;
        // Follows scanFilesActivity for 1 to 3; a missing value or 9 gives 1.
        int32_t scan_mode;
    };
    const Case cases[] = {
        {"scanCompressedNumberOfFiles=\"0\"", 10, 0, 3, 100, 0x1 | 0x20000, 0x800, "(null)", 1},
        {"scanCompressedNumberOfFiles=\"-5\"", 0, 0, 3, 100, 0x1 | 0x20000, 0x800, "(null)", 1},
        {"scanCompressedNumberOfFiles=\"4\" scanCompressedSmaller=\"2\"", 4, 2097152, 3, 100,
         0x20001, 0x800, "(null)", 1},
        // 2048 MB and more do not fit the signed 32-bit field: clamped, never wrapped.
        {"scanCompressedSmaller=\"2048\"", 10, 2147483647, 3, 100, 0x20001, 0x800, "(null)", 1},
        {"scanCompressedSmaller=\"2147483647\"", 10, 2147483647, 3, 100, 0x20001, 0x800, "(null)",
         1},
        {"scanCompressedSmaller=\"-3\"", 10, 0, 3, 100, 0x20001, 0x800, "(null)", 1},
        {"cpuUsage=\"2\" cpuLimit=\"0\"", 10, 0, 2, 50, 0x20001, 0x800, "(null)", 1},
        {"cpuUsage=\"7\" cpuLimit=\"0\"", 10, 0, 3, 100, 0x20001, 0x800, "(null)", 1},
        {"cpuUsage=\"1\" cpuLimit=\"0\"", 10, 0, 1, 20, 0x20001, 0x800, "(null)", 1},
        {"cpuUsage=\"1\" cpuLimit=\"33\"", 10, 0, 1, 33, 0x20001, 0x800, "(null)", 1},
        {"filesToScan=\"1\" scanFileExtList=\"30\"", 10, 0, 3, 100, 0x800, 0x20001, "(null)", 1},
        {"filesToScan=\"3\" scanFileExtList=\"30\" scanFilesActivity=\"2\"", 10, 0, 3, 100, 0x800,
         0x20001, "exe;dll", 2},
        {"filesToScan=\"0\" scanFilesActivity=\"3\"", 10, 0, 3, 100, 0x20001, 0x800, "(null)", 3},
        {"filesToScan=\"3\" scanFileExtList=\"99\" scanFilesActivity=\"9\"", 10, 0, 3, 100, 0x800,
         0x20001, "(null)", 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.attrs);
        Converted c;
        convert(c, machine_doc(k.attrs));
        // The helper has already recorded the failure, so the remaining cases still get their
        // turn.
        if (c.rec == nullptr)
            continue;
        EXPECT_EQ(c.rec->config_id, 7);
        EXPECT_EQ(c.rec->extract_file_count, k.count);
        EXPECT_EQ(c.rec->extract_file_size, k.size);
        EXPECT_EQ(c.rec->cpu_usage_level, k.cpu_level);
        EXPECT_EQ(c.rec->cpu_limit, k.cpu_limit);
        EXPECT_EQ(c.rec->flags & k.flags_set, k.flags_set);
        EXPECT_EQ(c.rec->flags & k.flags_clear, 0u);
        EXPECT_EQ(text(c.rec->extlist_Process), k.ext_process);
        EXPECT_EQ(c.rec->scan_mode, k.scan_mode);
    }
}

TEST(ScanConfigConversion, ListsFoundByIdAndMachineSettings) {
    Converted c;
    // The list attributes hold ids, and the record must end up with the items of the list that has
    // that id. The second argument adds settings that belong to the machine and not to the entry,
    // yet have to reach the entry's record.
    convert(
        c, machine_doc("scanCompressed=\"true\" scanDirList=\"20\" excludedScanDirList=\"21\" "
                       "excludedScanFileList=\"40\" excludedScanFileExtList=\"30\" "
                       "excludedScanProcessFileList=\"41\" processWildcardExclusionEnabled=\"true\""
                       " scanOle=\"true\" scanOleLayer=\"3\" scanNetworkDirectory=\"true\" "
                       "enablePitfall=\"true\" enableSpywareScan=\"true\" "
                       "enableOmbraDetection=\"true\" ombraDetectionLevel=\"3\"",
                       "<OmbraRuleSetting ruleExclusionEnabled=\"true\" ruleExclusion=\"R1;R2\"/>"
                       "<LinkwardSetting soDetectionEnabled=\"true\"/>"
                       "<BehaviorMonitoringSetting pathExclusionEnabled=\"true\" "
                       "pathExclusion=\"/opt/x\"/>"
                       "<FileHashSetting fileHashCalculationEnabled=\"true\" "
                       "fileHashTypeSHA256Enabled=\"true\" maxFileHashFileSizeMB=\"64\"/>"));
    ASSERT_NE(c.rec, nullptr);
    EXPECT_NE(c.rec->flags & SFLAG_EXTRACT_ARCHIVE, 0u);
    EXPECT_EQ(text(c.rec->scan_dir_list), "/srv");
    EXPECT_EQ(text(c.rec->exception_dir_list), "/tmp");
    EXPECT_EQ(text(c.rec->exception_file_list), "/etc/passwd");
    EXPECT_EQ(text(c.rec->extlist_ProcessExclude), "exe;dll");
    EXPECT_EQ(text(c.rec->exception_proc_list), "/usr/bin/ok");
    EXPECT_EQ(c.rec->exception_proc_wildcard_enabled, 1);
    EXPECT_EQ(c.rec->cfg_scanole, 1);
    EXPECT_EQ(c.rec->scanlayer_ole, 3);
    EXPECT_EQ(c.rec->scan_network_directory, 1);
    EXPECT_EQ(c.rec->cfg_MailTrap, 1);
    EXPECT_EQ(c.rec->cfg_spyware, 1);
    EXPECT_EQ(c.rec->cfg_ombra_aggressive_level, 3);
    EXPECT_EQ(c.rec->ombra_rule_exclusion_enabled, 1);
    EXPECT_EQ(text(c.rec->ombra_rule_exclusion), "R1;R2");
    // The one exclusion text of the machine is stored twice, once for the scan and once in the
    // behaviour monitoring part. A change to one place must keep the other in step.
    EXPECT_EQ(text(c.rec->bmConfig.rule_exclusion), "R1;R2");
    EXPECT_EQ(c.rec->soDetectionEnabled, 1);
    // The document does not mention submission, so turning detection on must not turn it on as
    // well.
    EXPECT_EQ(c.rec->soSubmissionEnabled, 0);
    EXPECT_EQ(c.rec->bmConfig.path_exclusion_enabled, 1);
    EXPECT_EQ(text(c.rec->bmConfig.path_exclusion), "/opt/x");
    // Only the upper four bits are compared, and they must be exactly 0x90; the lower four are
    // left open.
    EXPECT_EQ(c.rec->hash_flags & 0xf0, 0x80 | 0x10);
    EXPECT_EQ(c.rec->max_hash_file_size_mb, 64u);

    // Unknown list ids keep the defaults.
    Converted d;
    convert(d, machine_doc("scanDirList=\"99\" excludedScanFileList=\"98\""));
    ASSERT_NE(d.rec, nullptr);
    // A fresh default record is the yardstick, so the test does not depend on what the default
    // texts are.
    vesk_am_config *def = vesk_event_new_am_config();
    EXPECT_EQ(text(d.rec->scan_dir_list), text(def->scan_dir_list));
    EXPECT_EQ(text(d.rec->exception_file_list), text(def->exception_file_list));
    EXPECT_EQ(d.rec->flags & SFLAG_EXTRACT_ARCHIVE, 0u);
    vesk_event_free_am_config(def);
}

// With scanAction 2 the document's own actions apply. They are mapped 1 to 25, 2 to 4, 3 to 2, 4
// to 3 and 5 to 0, and an unknown number such as 9 gives 255.
TEST(ScanConfigConversion, CustomActions) {
    Converted c;
    convert(c,
            machine_doc("scanAction=\"2\" scanCustomAction1=\"3\" scanCustomAction2=\"4\" "
                        "scanCustomActionForVirus=\"4\" scanCustomActionForTrojan=\"2\" "
                        "scanCustomActionForPacker=\"5\" scanCustomActionForSpyware=\"1\" "
                        "scanCustomActionForOtherThreat=\"3\" scanCustomActionForGeneric=\"9\" "
                        "scanCustomActionForScorraxPattern=\"4\" "
                        "scanCustomActionForOmbraLevel1=\"3\" scanCustomActionForOmbraLevel2=\"4\" "
                        "scanCustomActionForOmbraLevel3=\"1\" scanCustomActionForOmbraLevel4=\"0\""
                        " unScannableFileAction=\"5\""));
    ASSERT_NE(c.rec, nullptr);
    EXPECT_EQ(c.rec->active_action_enable, 0);
    // scanCustomAction1 is 3, which maps to 2. The document also names a second action, but it is
    // dropped and stored as 255.
    EXPECT_EQ(c.rec->action_1st, 2);
    EXPECT_EQ(c.rec->action_2nd, 255); // a quarantine leaves nothing for a second action
    const uint8_t first[17] = {2, 4, 3, 3, 25, 0, 25, 2, 255, 255, 255, 255, 255, 255, 255, 255, 3};
    // Follows from the first table: slots 2, 3 and 16 have first action 3 and get 2 as their
    // second, and the rest get 255.
    const uint8_t second[17] = {255, 255, 2,   2,   255, 255, 255, 255, 255,
                                255, 255, 255, 255, 255, 255, 255, 2};
    for (int i = 0; i < 17; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c.rec->action_table.act_1st[i], first[i]);
        EXPECT_EQ(c.rec->action_table.act_2nd[i], second[i]);
    }
    // The four levels are given as 3, 4, 1 and 0, which map to 2, 3, 25 and 255. The second
    // actions follow a rule that differs from the big table: a first action of 25 or 255 is paired
    // with 25 here, not with 255.
    const uint8_t ombra1[4] = {2, 3, 25, 255}, ombra2[4] = {255, 2, 25, 25};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c.rec->ombra_action_table.act_1st[i], ombra1[i]);
        EXPECT_EQ(c.rec->ombra_action_table.act_2nd[i], ombra2[i]);
    }
    EXPECT_EQ(c.rec->action_other, 0);
    EXPECT_EQ(c.rec->action_generic, 255);

    // A first action that leaves room for a second keeps it mapped.
    Converted d;
    // The reverse order of the case above: 4 maps to 3, which can be followed by another action,
    // so the second one, 3, is kept as 2.
    convert(d, machine_doc("scanAction=\"2\" scanCustomAction1=\"4\" scanCustomAction2=\"3\""));
    ASSERT_NE(d.rec, nullptr);
    EXPECT_EQ(d.rec->action_1st, 3);
    EXPECT_EQ(d.rec->action_2nd, 2);
}

TEST(ScanConfigConversion, RecommendedActions) {
    vesk_am_config *def = vesk_event_new_am_config();
    ASSERT_NE(def, nullptr);
    struct Case {
        const char *generic;
        // An act2 of 25 is not the literal value expected: it marks the rows in which the slot's
        // second action must stay at the default. Generic 4 gives 3 and then 2, generic 3 gives 2
        // and then 255, and 1 and 8 leave the second action alone.
        uint8_t act1, act2;
    };
    for (const Case &k :
         std::vector<Case>{{"4", 3, 2}, {"3", 2, 255}, {"1", 25, 25}, {"8", 255, 25}}) {
        SCOPED_TRACE(k.generic);
        Converted c;
        // The first custom action and the virus action are there to be ignored: with scanAction 1
        // both general actions come out as 25. Of the custom actions given here only the generic
        // one takes effect, in slot 6.
        convert(c, machine_doc(std::string("scanAction=\"1\" scanCustomAction1=\"3\" "
                                           "scanCustomActionForVirus=\"2\" "
                                           "scanCustomActionForGeneric=\"") +
                               k.generic + "\""));
        ASSERT_NE(c.rec, nullptr);
        EXPECT_EQ(c.rec->active_action_enable, 1);
        EXPECT_EQ(c.rec->action_1st, 25);
        EXPECT_EQ(c.rec->action_2nd, 25);
        EXPECT_EQ(c.rec->action_table.act_1st[6], k.act1);
        // The second action of the slot follows the first; a pass keeps the default.
        const uint8_t want2 = k.act2 == 25 ? def->action_table.act_2nd[6] : k.act2;
        EXPECT_EQ(c.rec->action_table.act_2nd[6], want2);
        // These slots must equal the default record's, although the document names custom actions.
        for (int i : {0, 2, 3, 16}) {
            EXPECT_EQ(c.rec->action_table.act_1st[i], def->action_table.act_1st[i]);
            EXPECT_EQ(c.rec->action_table.act_2nd[i], def->action_table.act_2nd[i]);
        }
        // No action per level is given, so the levels get this fixed row whatever the generic
        // action is.
        const uint8_t ombra1[4] = {2, 25, 25, 25};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(c.rec->ombra_action_table.act_1st[i], ombra1[i]);
            EXPECT_EQ(c.rec->ombra_action_table.act_2nd[i], 255);
        }
    }
    vesk_event_free_am_config(def);
}

TEST(ScanConfigConversion, LevelRulesAndTheirLogLines) {
    struct Case {
        const char *attrs;
        // Prevention may not be higher than detection: 3 beside detection 2 is lowered to 2, but 3
        // beside detection 4 stays. A detection of 0 becomes 2. In the last row the two prevention
        // levels of 0 part ways: the general one becomes 2, while the behaviour one becomes 3, the
        // same as its detection level. The aggressive level is 0 in the rows that do not enable
        // its detection.
        int32_t detection, prevention, ombra_aggressive, bm_detection, bm_prevention;
        // Texts that must appear in the log. An empty list is a check of its own: no range message
        // at all may be logged.
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"detectionLevel=\"2\" preventionLevel=\"3\"",
         2,
         2,
         0,
         2,
         2,
         {"GetPreventionLevel out of valid range, set to default 2"}},
        {"detectionLevel=\"4\" preventionLevel=\"3\" bmDetectionLevel=\"4\" "
         "bmPreventionLevel=\"3\"",
         4,
         3,
         0,
         4,
         3,
         {}},
        {"detectionLevel=\"0\" preventionLevel=\"1\" bmDetectionLevel=\"5\" "
         "bmPreventionLevel=\"2\"",
         2,
         1,
         0,
         2,
         2,
         {"GetDetectionLevel out of valid range, set to default 2"}},
        {"detectionLevel=\"3\" preventionLevel=\"0\" enableOmbraDetection=\"true\" "
         "ombraDetectionLevel=\"9\" bmDetectionLevel=\"3\" bmPreventionLevel=\"0\"",
         3,
         2,
         2,
         3,
         3,
         {"GetOMBRADetectionLevel out of valid range, set to default 2",
          "GetPreventionLevel out of valid range, set to default 2"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.attrs);
        // Has to exist before the conversion, because the range messages are logged while the
        // record is being made.
        LogCapture log;
        Converted c;
        convert(c, machine_doc(k.attrs));
        ASSERT_NE(c.rec, nullptr);
        EXPECT_EQ(c.rec->cfg_ombra_detection_level, k.detection);
        EXPECT_EQ(c.rec->cfg_ombra_prevention_level, k.prevention);
        EXPECT_EQ(c.rec->cfg_ombra_aggressive_level, k.ombra_aggressive);
        EXPECT_EQ(c.rec->bmConfig.detection_level, k.bm_detection);
        EXPECT_EQ(c.rec->bmConfig.prevention_level, k.bm_prevention);
        for (const std::string &line : k.lines)
            EXPECT_TRUE(log.Has(line)) << line;
        if (k.lines.empty()) {
            EXPECT_FALSE(log.Has("out of valid range"));
        }
    }
}

// Monitoring is on only in the row where the document asks for it and the label is "UL". Under
// "EL" the same pikaEnabled="true" gives 0.
TEST(ScanConfigConversion, BehaviourMonitorFollowsTheCpuLabel) {
    struct Case {
        const char *label;
        const char *attrs;
        // action_set tells whether the document named an action. It is needed because 0 is a real
        // action: 5 maps to 0 with action_set 1, while no attribute gives 255 with action_set 0.
        int32_t enabled, report, action, action_set;
    };
    const Case cases[] = {
        {"EL", "pikaEnabled=\"true\" scanCustomActionForBehaviorMonitor=\"3\"", 0, 0, 2, 1},
        {"UL", "pikaEnabled=\"true\" pikaReportEnabled=\"true\"", 1, 1, 255, 0},
        {"L", "pikaEnabled=\"false\" scanCustomActionForBehaviorMonitor=\"5\"", 0, 0, 0, 1},
    };
    // The label is shared by the whole process, so it is put back at the end for the tests that
    // run later.
    const std::string saved = cpu_label_get();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.label);
        // Must come before the conversion, which reads the label to decide whether monitoring is
        // enabled.
        cpu_label_set(k.label);
        LogCapture log;
        Converted c;
        convert(c, machine_doc(k.attrs));
        ASSERT_NE(c.rec, nullptr);
        EXPECT_EQ(c.rec->bmConfig.enabled, k.enabled);
        EXPECT_EQ(c.rec->bmConfig.report_enabled, k.report);
        EXPECT_EQ(c.rec->bmConfig.action, k.action);
        EXPECT_EQ(c.rec->bmConfig.action_set, k.action_set);
        EXPECT_TRUE(log.Has(
            std::string("[BM] CpuLabel=") + k.label +
            ", am_config->config_id=7, am_config->bmConfig.enabled=" + std::to_string(k.enabled)));
    }
    cpu_label_set(saved);
}

TEST(ScanConfigNormalisation, IgnoresOnlyTheAttributesThatDoNotChangeAVerdict) {
    // Normalises the one entry of a document built around attrs. The parse is checked with EXPECT
    // because ASSERT returns without a value and cannot be used in a lambda that returns a string.
    auto normalised = [](const std::string &attrs) {
        CAmVmConfig vm;
        const std::string doc = machine_doc(attrs);
        EXPECT_EQ(vm.FromXML(doc.data(), doc.size()), 0);
        return normalise_am_config(vm.m_amConfigs.At(0));
    };
    const std::string base = normalised("scanCompressed=\"true\" scanAction=\"1\" cpuUsage=\"1\"");
    EXPECT_EQ(base.find('\n'), std::string::npos) << base;
    // Position 1 is right behind the opening bracket, so the text starts with the element itself.
    EXPECT_EQ(base.find("AntiMalware"), 1u) << base;
    EXPECT_EQ(base.find("scanAction"), std::string::npos) << base;
    // The leading space ties the match to a whole attribute name, so a longer name that merely
    // ends in "id" is not caught.
    EXPECT_EQ(base.find(" id="), std::string::npos) << base;
    EXPECT_NE(base.find("scanCompressed=\"true\""), std::string::npos) << base;
    // Differs only in normalised-away attributes (the name and id are in machine_doc).
    const std::string other = normalised(
        "scanCompressed=\"true\" scanAction=\"2\" cpuUsage=\"3\" scanDirList=\"20\" "
        "scanCustomActionForVirus=\"4\" scanCustomActionForCookie=\"2\" scanFilesActivity=\"2\" "
        "excludedScanProcessFileList=\"41\" unScannableFileAction=\"5\" "
        "scanNetworkDirectory=\"true\"");
    // Equal texts mean one scan-cache key, so configurations that differ only in these attributes
    // share their cached verdicts.
    EXPECT_EQ(base, other);
    // A verdict-changing attribute makes a different text.
    EXPECT_NE(base, normalised("scanCompressed=\"false\" scanAction=\"1\" cpuUsage=\"1\""));
    // An attribute that the base does not have at all must change the text too, not only a changed
    // value.
    EXPECT_NE(base, normalised("scanCompressed=\"true\" scanAction=\"1\" cpuUsage=\"1\" "
                               "scanCompressedLayer=\"3\""));

    // The id and name of the entry are not part of it either.
    CAmVmConfig a, b;
    // Written out by hand because machine_doc fixes the id and the name. These two documents
    // differ in nothing else.
    const std::string da = "<AmSecurityConfig><AntiMalwares><AntiMalware id=\"1\" name=\"x\" "
                           "scanOle=\"true\"/></AntiMalwares></AmSecurityConfig>";
    const std::string db = "<AmSecurityConfig><AntiMalwares><AntiMalware id=\"2\" name=\"y\" "
                           "scanOle=\"true\"/></AntiMalwares></AmSecurityConfig>";
    ASSERT_EQ(a.FromXML(da.data(), da.size()), 0);
    ASSERT_EQ(b.FromXML(db.data(), db.size()), 0);
    EXPECT_EQ(normalise_am_config(a.m_amConfigs.At(0)), normalise_am_config(b.m_amConfigs.At(0)));
}
