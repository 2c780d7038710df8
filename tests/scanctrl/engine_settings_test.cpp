// The settings of a configuration engine: the engine's setter journal for a
// table of configurations, and a failing setter that stops nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../common/test_support.h"
#include "am_engine_manager.h"
#include "sctrl_args.h"
#include "zr_standin.h"

namespace {

// One row of the setter journal, either expected or read from the engine.
struct Call {
    std::string func;
    uint32_t item;
    intptr_t value; // kAny: a pointer the engine got
    // kAny on either side matches whatever value the other has, while func and item still have to
    // agree. It is meant for rows whose value is an address, which no table can know beforehand.
    bool operator==(const Call &o) const {
        return func == o.func && item == o.item &&
               (value == kAny || o.value == kAny || value == o.value);
    }
    // The lowest intptr_t, since none of the expected values in the tables uses it.
    static constexpr intptr_t kAny = INTPTR_MIN;
};

// Lets a failed comparison print readable rows, such as "ZRSetDecompressLayer(0, 20)". The stream
// goes back to decimal before the value, because std::hex would otherwise stay in force.
std::ostream &operator<<(std::ostream &os, const Call &c) {
    return os << c.func << "(" << std::hex << c.item << std::dec << ", " << c.value << ")";
}

// The rows for the records' default configuration, in order.
std::vector<Call> DefaultRows() {
    // Each call returns a new vector, so a case can edit its copy freely. Text arguments are
    // journaled as 0: the ZRSetTempPath row shows 0 although a path was set.
    return {
        {"ZRSetActiveScanFlag", 0, 1},
        {"ZRSetBackupEncodeFlag", 0, 1},
        {"ZRSetCleanBackupFlag", 0, 0},
        {"ZRSetCleanZipFlag", 0, 1},
        {"ZRSetDecodeFlag", 0, 1},
        {"ZRSetEncryptTempFileFlag", 0, 0},
        {"ZRSetExpandLiteFlag", 0, 1},
        {"ZRSetExtractAmgFlag", 0, 0},
        {"ZRSetExtractArchiveFlag", 0, 1},
        {"ZRSetKeepDecompressFileFlag", 0, 0},
        {"ZRSetLogFlag", 0, 0},
        {"ZRSetProcessAllFileFlag", 0, 1},
        {"ZRClearProcessExcludeExtNameTable", 0, 0},
        {"ZRSetProcessAllFileInArcFlag", 0, 1}, // 14b: no archive list to process
        {"ZRClearArchProcessExcludeExtNameTable", 0, 0},
        {"ZRSetRedAlertFlag", 0, 0},
        {"ZRSetScanBPFlag", 0, 0},
        {"ZRSetScanMemoryFlag", 0, 0},
        {"ZRSetSmartDecompressFlag", 0, 1},
        {"ZRSetSoftMiceFlag", 0, 1},
        {"ZRSetDecompressLayer", 0, 20},
        {"ZRSetOleEmbedScanLayer", 0, 20},
        {"ZRSetExtractFileCountLimit", 0, 10},
        {"ZRSetExtractFileRatioLimit", 0, 0},
        {"ZRSetExtractFileSizeLimit", 0, 2147483647},
        {"ZRSetConfig", ZRCFG_GREY_FLAG, 255},
        {"ZRSetConfig", ZRCFG_PRODUCT_ID, 2},
        {"ZRSetConfig", ZRCFG_PETRAP_SENSITIVITY, 1},
        {"ZRSetConfig", ZRCFG_PTN_OPTION_FLAG, 0},
        {"ZRSetConfig", ZRCFG_MAILTRAP_FLAG, 1},
        {"ZRSetConfig", ZRCFG_AGGRESSIVE_FLAG, 1},
        {"ZRSetConfig", ZRCFG_POLICY_CATEGORY_FLAG, 1},
        {"ZRSetVirusHospitalPath", 0, 0},
        {"ZRSetTempPath", 0, 0},
        {"ZRSetHeuristicLevel", 0, 2},
        {"ZRSetMemoryDecompressSize", 0, 409600},
        {"ZRSetZRVerboseLevel", 0, 0},
        {"ZRSetStripMacroFlag", 0, 0},
        // The scan mode sets no engine call.
        {"ZRSetScanMacroFlag", 0, 1},
        {"ZRSetConfig", ZRCFG_ENABLE_MULTI_DETECTION_FLAG, 1},
        {"ZRSetConfig", ZRCFG_OMBRA_AGGRESSIVE_LEVEL, 4},
        {"ZRSetConfig", ZRCFG_AFI_EVENT_ENABLE, AFI_PW_PROTECT_ID},
    };
}

// Finds the first row with this function and item. The item is needed to tell the many ZRSetConfig
// rows apart. Without a match the test is marked as failed and 0 is returned, which keeps the
// index usable in a table that has rows.
size_t IndexOf(const std::vector<Call> &rows, const std::string &func, uint32_t item = 0) {
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].func == func && rows[i].item == item)
            return i;
    ADD_FAILURE() << "no row " << func;
    return 0;
}

// The value comes before the item, because most setters have item 0 and can leave it out.
void SetValue(std::vector<Call> &rows, const std::string &func, intptr_t v, uint32_t item = 0) {
    rows[IndexOf(rows, func, item)].value = v;
}

// Runs am_engine_set_config on an engine struct filled by hand, with a real handle but no manager,
// so the journal shows the work of that function alone.
class EngineSettings : public ::testing::Test {
  protected:
    void SetUp() override {
        ZRStandin_Reset();
        // Needs the reset before it, so that no journal or injected failure from an earlier test
        // reaches the new handle.
        ASSERT_EQ(ZRInit(0, "VEK", nullptr, &m_engine.handle), 0);
        m_engine.type = SCANCTRL_AM_ENGINE_T;
    }
    void TearDown() override {
        ZRQuit(m_engine.handle);
        ZRStandin_Reset();
        // These module arguments are globals that override the configuration's limits. They go
        // back to -1 and not to 0, because 0 is itself a valid override, and a value left here
        // would change the rows of the next case.
        sctrl_extract_file_count = sctrl_extract_file_ratio = sctrl_extract_file_size = -1;
    }
    // Applies info to the engine and returns the handle's whole journal. For the rows of one
    // configuration alone, the handle has to be new.
    std::vector<Call> Apply(scanctrl_am_config_info_t *info) {
        m_engine.config_info = info;
        am_engine_set_config(info, &m_engine);
        // The call without a buffer gives the number of rows, and the next one copies them.
        size_t n = ZRStandin_Journal(m_engine.handle, nullptr, 0);
        std::vector<ZRJOURNALENTRY> raw(n);
        ZRStandin_Journal(m_engine.handle, raw.data(), n);
        std::vector<Call> out;
        for (const ZRJOURNALENTRY &j : raw)
            out.push_back({j.func, j.item, j.value});
        return out;
    }
    scanctrl_am_engine_t m_engine = {};
};

TEST_F(EngineSettings, JournalEqualsTheRowsForATableOfConfigurations) {
    // configure changes a new default configuration, and expect makes the matching change to a
    // copy of DefaultRows(). A case therefore states only how it differs from the defaults.
    struct Case {
        const char *what;
        std::function<void(vesk_am_config *)> configure;
        std::function<void(std::vector<Call> &)> expect;
        int greyarea; // written back into the configuration
        int scan_mode;
    };
    const auto nothing = [](std::vector<Call> &) {};
    const Case cases[] = {
        {"defaults", [](vesk_am_config *) {}, nothing, 255, 3},
        {"no flags: process-all-files still set", [](vesk_am_config *c) { c->flags = 0; },
         [](std::vector<Call> &r) {
             // The rows that are 1 by default and follow a flag bit. ZRSetProcessAllFileFlag is
             // left out because it stays 1 even with no bits set.
             for (const char *f :
                  {"ZRSetActiveScanFlag", "ZRSetBackupEncodeFlag", "ZRSetCleanZipFlag",
                   "ZRSetDecodeFlag", "ZRSetExpandLiteFlag", "ZRSetExtractArchiveFlag",
                   "ZRSetSmartDecompressFlag", "ZRSetSoftMiceFlag"})
                 SetValue(r, f, 0);
         },
         255, 3},
        {"every flag", [](vesk_am_config *c) { c->flags = 0x7ffff; },
         [](std::vector<Call> &r) {
             // The counterpart of the case above: these rows are 0 by default and turn to 1 when
             // all 19 bits of 0x7ffff are set.
             for (const char *f :
                  {"ZRSetCleanBackupFlag", "ZRSetEncryptTempFileFlag", "ZRSetExtractAmgFlag",
                   "ZRSetKeepDecompressFileFlag", "ZRSetLogFlag", "ZRSetRedAlertFlag",
                   "ZRSetScanBPFlag", "ZRSetScanMemoryFlag"})
                 SetValue(r, f, 1);
         },
         255, 3},
        {"14a: extensions to process inside archives",
         [](vesk_am_config *c) { c->extlist_Process = strdup("exe,com"); },
         [](std::vector<Call> &r) {
             // Two default rows, the flag with value 1 and the clearing of the exclude table, make
             // way for four: the flag with 0, the clearing of the process table and one add for
             // each of "exe" and "com".
             size_t i = IndexOf(r, "ZRSetProcessAllFileInArcFlag");
             r.erase(r.begin() + (long)i, r.begin() + (long)i + 2);
             r.insert(r.begin() + (long)i, {{"ZRSetProcessAllFileInArcFlag", 0, 0},
                                            {"ZRClearArchProcessExtNameTable", 0, 0},
                                            {"ZRAddArchProcessExtName", 0, 0},
                                            {"ZRAddArchProcessExtName", 0, 0}});
         },
         255, 3},
        {"14b: a process list without list_flags bit 0 is not used",
         [](vesk_am_config *c) {
             // With list_flags 0 the exclude list "tmp" is dropped as well, so the rows are the
             // same as the defaults.
             c->extlist_Process = strdup("exe");
             c->extlist_ProcessExclude = strdup("tmp");
             c->list_flags = 0;
         },
         nothing, 255, 3},
        {"14b: excluded extensions inside archives",
         [](vesk_am_config *c) { c->extlist_ProcessExclude = strdup("tmp,log,bak"); },
         [](std::vector<Call> &r) {
             // The adds belong right after the row that clears the table. There are three equal
             // rows for tmp, log and bak, as the journal does not show the names.
             size_t i = IndexOf(r, "ZRClearArchProcessExcludeExtNameTable") + 1;
             r.insert(r.begin() + (long)i, 3, {"ZRAddArchProcessExcludeExtName", 0, 0});
         },
         255, 3},
        {"spyware off: grey flag 0 in engine and configuration",
         [](vesk_am_config *c) { c->cfg_spyware = 0; },
         [](std::vector<Call> &r) { SetValue(r, "ZRSetConfig", 0, ZRCFG_GREY_FLAG); }, 0, 3},
        {"spyware 7 with a greyarea of 0: 255 in both",
         [](vesk_am_config *c) {
             // The 7 only switches the feature on and is not what the engine gets: the grey flag
             // row stays at its default of 255.
             c->cfg_spyware = 7;
             c->cfg_greyarea = 0;
         },
         nothing, 255, 3},
        {"module arguments override the limits, size 0 included",
         [](vesk_am_config *) {
             // Sets the globals and not the configuration. The TearDown() at the start of the next
             // case puts them back.
             sctrl_extract_file_count = 5;
             sctrl_extract_file_ratio = 50;
             sctrl_extract_file_size = 0;
         },
         [](std::vector<Call> &r) {
             SetValue(r, "ZRSetExtractFileCountLimit", 5);
             SetValue(r, "ZRSetExtractFileRatioLimit", 50);
             SetValue(r, "ZRSetExtractFileSizeLimit", 0);
         },
         255, 3},
        {"bulwark item with custom defence on",
         [](vesk_am_config *c) { c->soDetectionEnabled = 1; },
         [](std::vector<Call> &r) {
             // The new row goes directly before the multi-detection row. The journals are compared
             // in order, so the same row in another place would fail.
             size_t i = IndexOf(r, "ZRSetConfig", ZRCFG_ENABLE_MULTI_DETECTION_FLAG);
             r.insert(r.begin() + (long)i, {"ZRSetConfig", ZRCFG_BULWARK_FLAG, 1});
         },
         255, 3},
        {"rule exclusions a;;b: exactly two",
         [](vesk_am_config *c) {
             // Splitting at ";" gives "a", an empty piece and "b". The empty piece is skipped,
             // which leaves two rows at the end of the journal.
             c->ombra_rule_exclusion_enabled = 1;
             c->ombra_rule_exclusion = strdup("a;;b");
         },
         [](std::vector<Call> &r) {
             r.push_back({"ZRSetConfigEx", ZRCFG_RULE_EXCLUSION, Call::kAny});
             r.push_back({"ZRSetConfigEx", ZRCFG_RULE_EXCLUSION, Call::kAny});
         },
         255, 3},
        {"rule exclusions switched off",
         [](vesk_am_config *c) { c->ombra_rule_exclusion = strdup("a;b"); }, nothing, 255, 3},
        {"values pass through",
         [](vesk_am_config *c) {
             // Each value differs from its default, so a field that is ignored or sent to the
             // wrong setter changes a row. scan_mode has no row and is checked on the engine
             // struct instead.
             c->scanlayer_decompress = 3;
             c->scanlayer_ole = 4;
             c->cfg_product_id = 0x77;
             c->cfg_PETrapSensitivity = 3;
             c->cfg_ScriptPatternOption = 2;
             c->cfg_MailTrap = 0;
             c->cfg_aggressive = 0;
             c->heuristic_level = 0xabcd;
             c->memory_decompress_size = 1234;
             c->verbose_level = 6;
             c->strip_macro = 1;
             c->cfg_scanole = 0;
             c->cfg_ombra_aggressive_level = 2;
             c->scan_mode = 9;
         },
         [](std::vector<Call> &r) {
             // The fields with a setter of their own are found by name alone. Those sent through
             // ZRSetConfig also need their item.
             SetValue(r, "ZRSetDecompressLayer", 3);
             SetValue(r, "ZRSetOleEmbedScanLayer", 4);
             SetValue(r, "ZRSetConfig", 0x77, ZRCFG_PRODUCT_ID);
             SetValue(r, "ZRSetConfig", 3, ZRCFG_PETRAP_SENSITIVITY);
             SetValue(r, "ZRSetConfig", 2, ZRCFG_PTN_OPTION_FLAG);
             SetValue(r, "ZRSetConfig", 0, ZRCFG_MAILTRAP_FLAG);
             SetValue(r, "ZRSetConfig", 0, ZRCFG_AGGRESSIVE_FLAG);
             SetValue(r, "ZRSetHeuristicLevel", 0xabcd);
             SetValue(r, "ZRSetMemoryDecompressSize", 1234);
             SetValue(r, "ZRSetZRVerboseLevel", 6);
             SetValue(r, "ZRSetStripMacroFlag", 1);
             SetValue(r, "ZRSetScanMacroFlag", 0);
             SetValue(r, "ZRSetConfig", 2, ZRCFG_OMBRA_AGGRESSIVE_LEVEL);
         },
         255, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Gives each case a new handle with an empty journal and cleared module arguments. The
        // fixture's own SetUp and TearDown still frame the loop, so the calls stay paired.
        TearDown();
        SetUp();
        vesk_am_config *config = vesk_event_new_am_config();
        // The changes are made before the configuration is wrapped. From then on it is reached
        // through info, and deleting info is the only clean-up needed.
        c.configure(config);
        scanctrl_am_config_info_t *info = am_config_info_new(config);
        ASSERT_NE(info, nullptr);
        std::vector<Call> want = DefaultRows();
        c.expect(want);
        EXPECT_EQ(Apply(info), want);
        // Read after Apply, when the corrected grey value has been written back into the
        // configuration.
        EXPECT_EQ(info->config->cfg_greyarea, c.greyarea);
        EXPECT_EQ(m_engine.scan_mode, c.scan_mode);
        am_config_info_delete(info);
    }
}

// Asks the engine for what the journal cannot show, the texts behind the rows with value 0.
TEST_F(EngineSettings, ReadBacksOfTheEngineFollowTheRows) {
    vesk_am_config *config = vesk_event_new_am_config();
    // The engine is expected to hold "exe" and "com": the names are put in lower case and lose
    // their leading dot.
    config->extlist_Process = strdup("EXE,.com");
    config->ombra_rule_exclusion_enabled = 1;
    // Empty pieces at the start, in the middle and at the end are all skipped, so two rule names
    // remain.
    config->ombra_rule_exclusion = strdup(";a;;b;");
    scanctrl_am_config_info_t *info = am_config_info_new(config);
    Apply(info);
    const char *names[8];
    int count = 0;
    ASSERT_EQ(ZRGetArchProcessExtName(m_engine.handle, names, 8, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(names[0], "exe");
    EXPECT_STREQ(names[1], "com");
    ASSERT_EQ(ZRGetSpywareExcludeName(m_engine.handle, names, 8, &count), 0);
    EXPECT_EQ(count, 2);
    // Starts at -1 so that a call which leaves it untouched cannot pass for the expected 0.
    int flag = -1;
    ASSERT_EQ(ZRGetProcessAllFileInArcFlag(m_engine.handle, &flag), 0);
    EXPECT_EQ(flag, 0);
    char path[256];
    ASSERT_EQ(ZRGetTempPath(m_engine.handle, path, sizeof path), 0);
    EXPECT_STREQ(path, VESK_AM_PATH_TMP);
    // The configuration keeps its own text.
    EXPECT_STREQ(info->config->ombra_rule_exclusion, ";a;;b;");
    am_config_info_delete(info);
}

TEST_F(EngineSettings, AFailingSetterLogsItsLineAndTheLaterRowsStillRun) {
    struct Case {
        const char *func;
        const char *line;
    };
    // The lines are written exactly as logged, including the two spaces before
    // ZRSetExtractFileCountLimit. The wording differs from setter to setter, so it cannot be built
    // from the function name.
    const Case cases[] = {
        {"ZRSetTempPath", "[SCAN] am_engine_set_config(): ZRSetTempPath() failed."},
        {"ZRSetActiveScanFlag", "[SCAN] am_engine_set_config() failed: ACTIVE_SCAN"},
        {"ZRSetExtractFileCountLimit",
         "[SCAN] am_engine_set_config():  ZRSetExtractFileCountLimit() failed."},
        {"ZRSetConfig", "[SCAN] am_engine_set_config(): ZRSetConfig() failed - ZRCFG_GREY_FLAG"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.func);
        TearDown();
        SetUp();
        // Has to exist before Apply runs, or the line logged there would be missed.
        LogCapture log;
        vesk_am_config *config = vesk_event_new_am_config();
        scanctrl_am_config_info_t *info = am_config_info_new(config);
        // Set after SetUp(), whose reset would clear it. Only the first call of the function
        // fails: in the ZRSetConfig case the grey flag row is missing while the later ZRSetConfig
        // rows are still expected.
        ZRStandin_InjectFailure(c.func, -1, 1);
        std::vector<Call> want = DefaultRows();
        // A setter that fails this way leaves no row, so its row is taken out of the expected
        // table and all the others must still match in order. ZRSetConfig needs its item here,
        // because no row of it has item 0.
        want.erase(
            want.begin() +
            (long)IndexOf(want, c.func, strcmp(c.func, "ZRSetConfig") == 0 ? ZRCFG_GREY_FLAG : 0));
        EXPECT_EQ(Apply(info), want);
        EXPECT_TRUE(log.Has(c.line)) << log.All();
        am_config_info_delete(info);
    }
}

TEST_F(EngineSettings, ADecompressLayerOutsideTheRangeIsRefusedAndLogged) {
    LogCapture log;
    vesk_am_config *config = vesk_event_new_am_config();
    // 0 is just below the accepted range of 1 to 20.
    config->scanlayer_decompress = 0;
    scanctrl_am_config_info_t *info = am_config_info_new(config);
    std::vector<Call> got = Apply(info);
    // Unlike an injected failure, a refused value does not shorten the journal, so the number of
    // rows is that of the defaults.
    EXPECT_EQ(got.size(), DefaultRows().size());
    EXPECT_TRUE(log.Has("am_engine_set_config(): ZRSetDecompressLayer() failed. (It should be "
                        "1~20) value: 0"));
    // The OLE layer keeps its default of 20, the top of the range, so only the decompress layer
    // may be reported.
    EXPECT_FALSE(log.Has("am_engine_set_config(): ZRSetOleEmbedScanLayer() failed."));
    am_config_info_delete(info);
}

} // namespace
