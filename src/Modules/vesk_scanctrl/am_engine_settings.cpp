// The settings of one configuration engine, applied once at its creation
// (every row tried even after an earlier one failed; a failure only logs),
// the process-wide scorrax and suspicious-event values, and the cloud binding.
#include "am_engine_settings.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "am_engine_manager.h"
#include "sctrl_args.h"
#include "tessel_ops.h"
#include "vesk_log.h"
#include "vesk_tunables.h"

namespace {

// Signature shared by the flag setters in the two tables below: the value is 0 or 1, and a return
// other than 0 is a failure.
typedef int (*flag_setter)(ZRHANDLE, int);

// One on/off setting of the engine: the setter, the bit of the configuration's flags that decides
// it, and the name for the failure log. A new flag needs only a new row and the matching row
// count.
struct FlagRow {
    flag_setter set;
    uint32_t bit;
    const char *name;
};

constexpr FlagRow kFlagsBeforeLists[] = {
    {ZRSetActiveScanFlag, SFLAG_ACTIVE_SCAN, "ACTIVE_SCAN"},
    {ZRSetBackupEncodeFlag, SFLAG_BACKUP_ENCODE, "BACKUP_ENCODE"},
    {ZRSetCleanBackupFlag, SFLAG_CLEAN_BACKUP, "CLEAN_BACKUP"},
    {ZRSetCleanZipFlag, SFLAG_CLEAN_ZIP, "CLEAN_ZIP"},
    {ZRSetDecodeFlag, SFLAG_DECODE, "DECODE"},
    {ZRSetEncryptTempFileFlag, SFLAG_ENCRYPT_TEMP_FILE, "ENCRYPT_TEMP_FILE"},
    {ZRSetExpandLiteFlag, SFLAG_EXPAND_LITE, "EXPAND_LITE"},
    {ZRSetExtractAmgFlag, SFLAG_EXTRACT_AMG, "EXTRACT_AMG"},
    {ZRSetExtractArchiveFlag, SFLAG_EXTRACT_ARCHIVE, "EXTRACT_ARCHIVE"},
    {ZRSetKeepDecompressFileFlag, SFLAG_KEEP_DECOMPRESS_FILE, "KEEP_DECOMPRESS_FILE"},
    {ZRSetLogFlag, SFLAG_LOG, "LOG"},
};
// The count is repeated as the literal 11 in am_engine_set_config, so a row added here without
// changing both numbers stops the build instead of leaving the last row unapplied.
static_assert(sizeof(kFlagsBeforeLists) / sizeof(kFlagsBeforeLists[0]) == 11, "rows 1 to 11");

constexpr FlagRow kFlagsAfterLists[] = {
    {ZRSetRedAlertFlag, SFLAG_RED_ALERT, "RED_ALERT"},
    {ZRSetScanBPFlag, SFLAG_SCAN_BP, "SCAN_BP"},
    {ZRSetScanMemoryFlag, SFLAG_SCAN_MEMORY, "SCAN_MEMORY"},
    {ZRSetSmartDecompressFlag, SFLAG_SMART_DECOMPRESS, "SMART_DECOMPRESS"},
    {ZRSetSoftMiceFlag, SFLAG_SOFTMICE, "SOFTMICE"},
};
static_assert(sizeof(kFlagsAfterLists) / sizeof(kFlagsAfterLists[0]) == 5, "rows 15 to 19");

// Sends each row's setter an explicit 1 or 0, so a clear bit actively switches the setting off
// rather than leaving the engine's default. The mask result is reduced to 0 or 1 first: with bit
// 0x40 set, the setter gets 1, not 64.
void set_flags(ZRHANDLE h, uint32_t flags, const FlagRow *rows, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (rows[i].set(h, (flags & rows[i].bit) ? 1 : 0) != 0)
            VESK_LOG(3, "[SCAN] am_engine_set_config() failed: %s", rows[i].name);
}

typedef int (*number_setter)(ZRHANDLE, int64_t);
typedef int (*number_getter)(ZRHANDLE, int64_t *);

// One extraction limit with two possible sources, a module argument and a configuration field. The
// setter and getter must belong to the same limit, as the getter reads back what the setter
// stored.
struct LimitRow {
    number_setter set;
    number_getter get;
    const int *argument; /* module argument; -1 leaves the configuration's */
    // A pointer to member, not an address: it names the field, and set_limits applies it to
    // whichever configuration it was given.
    int32_t vesk_am_config::*field;
    const char *failed;
    const char *get_name;
};

const LimitRow kLimits[] = {
    {ZRSetExtractFileCountLimit, ZRGetExtractFileCountLimit, &sctrl_extract_file_count,
     &vesk_am_config::extract_file_count,
     "am_engine_set_config():  ZRSetExtractFileCountLimit() failed.", "Count"},
    {ZRSetExtractFileRatioLimit, ZRGetExtractFileRatioLimit, &sctrl_extract_file_ratio,
     &vesk_am_config::extract_file_ratio,
     "am_engine_set_config(): ZRSetExtractFileRatioLimit() failed.", "Ratio"},
    {ZRSetExtractFileSizeLimit, ZRGetExtractFileSizeLimit, &sctrl_extract_file_size,
     &vesk_am_config::extract_file_size,
     "am_engine_set_config(): ZRSetExtractFileSizeLimit() failed.", "Size"},
};

// Picks the source for each limit separately, so one can come from its argument while the others
// follow the configuration. With an argument of 500 and a configured 1000 the engine gets 500;
// with -1 it gets 1000. An argument of 0 counts as given and is passed on.
void set_limits(ZRHANDLE h, const vesk_am_config *c) {
    for (const LimitRow &row : kLimits) {
        // Read through the pointer on each call, so the argument's value at this moment counts,
        // not the one at start-up.
        int argument = *row.argument;
        bool from_argument = argument != -1;
        if (row.set(h, from_argument ? argument : c->*row.field) != 0)
            VESK_LOG(3, "[SCAN] %s", row.failed);
        // Only a limit overridden by an argument is read back, to log what the engine holds after
        // the call. v starts at 0 so that the log line has a defined value even if the getter
        // stores nothing.
        if (from_argument) {
            int64_t v = 0;
            row.get(h, &v);
            VESK_LOG(6, "[SCAN] ZRGetExtractFile%sLimit(%d)", row.get_name, (int)v);
        }
    }
}

struct ItemRow {
    uint32_t item;
    const char *name;
};

// Rows 25 to 31, values in the same order (see item_values).
constexpr ItemRow kItems[] = {
    {ZRCFG_GREY_FLAG, "ZRCFG_GREY_FLAG"},
    {ZRCFG_PRODUCT_ID, "ZRCFG_PRODUCT_ID"},
    {ZRCFG_PETRAP_SENSITIVITY, "ZRCFG_PETRAP_SENSITIVITY"},
    {ZRCFG_PTN_OPTION_FLAG, "ZRCFG_PTN_OPTION_FLAG"},
    {ZRCFG_MAILTRAP_FLAG, "ZRCFG_MAILTRAP_FLAG"},
    {ZRCFG_AGGRESSIVE_FLAG, "ZRCFG_AGGRESSIVE_FLAG"},
    {ZRCFG_POLICY_CATEGORY_FLAG, "ZRCFG_POLICY_CATEGORY_FLAG"},
};
constexpr size_t kItemCount = sizeof(kItems) / sizeof(kItems[0]);
static_assert(kItemCount == 7, "rows 25 to 31");

// Pairs kItems[i] with values[i] by position alone; index 2, for example, sends
// cfg_PETrapSensitivity under ZRCFG_PETRAP_SENSITIVITY. The assertion fixes the number of rows but
// not their order, so both lists must be reordered together. The caller's configuration is written
// here, hence the non-const pointer.
void set_items(ZRHANDLE h, vesk_am_config *c) {
    // The grey flag follows the spyware switch, and the configuration keeps
    // the value the engine got.
    c->cfg_greyarea = c->cfg_spyware != 0 ? 255 : 0;
    const intptr_t values[kItemCount] = {
        c->cfg_greyarea,
        c->cfg_product_id,
        c->cfg_PETrapSensitivity,
        c->cfg_ScriptPatternOption,
        c->cfg_MailTrap,
        c->cfg_aggressive,
        1,
    };
    for (size_t i = 0; i < kItemCount; ++i)
        if (ZRSetConfig(h, kItems[i].item, values[i], nullptr) != 0)
            VESK_LOG(3, "[SCAN] am_engine_set_config(): ZRSetConfig() failed - %s", kItems[i].name);
}

// Chooses one of two modes for files inside archives: only the listed extensions, or all files
// except the excluded ones. Without VESK_LIST_FLAG_ARCHIVE_EXTS neither list is used and all files
// are processed. With the flag and both lists present, extlist_Process wins and the exclusions are
// not read.
void set_archive_lists(ZRHANDLE h, const scanctrl_am_config_info_t *info) {
    bool lists_apply = (info->config->list_flags & VESK_LIST_FLAG_ARCHIVE_EXTS) != 0;
    if (info->extlist_Process != nullptr && lists_apply) {
        // Inside archives only the extensions to scan are processed.
        VESK_LOG(6, "[SCAN] Disable all files flag in compressed file.");
        if (ZRSetProcessAllFileInArcFlag(h, 0) != 0)
            VESK_LOG(3, "[SCAN] ZRSetProcessAllFileInArcFlag(0) failed.");
        // The table is emptied before the loop adds to it, so extensions the engine already held
        // do not mix with the configured ones.
        if (ZRClearArchProcessExtNameTable(h) != 0)
            VESK_LOG(3, "[SCAN] ZRClearArchProcessExcludeExtNameTable() failed.");
        // The list is an array of strings ended by a null pointer. If its first entry is null,
        // nothing is added, yet the all-files flag has already been turned off.
        for (char **p = info->extlist_Process; *p != nullptr; ++p) {
            int rc = ZRAddArchProcessExtName(h, *p);
            VESK_LOG(7, "[SCAN] ZRAddArchProcessExtName(%s) return (%d)", *p, rc);
            if (rc != 0)
                VESK_LOG(3, "[SCAN] ZRAddArchProcessExtName(%s) failed (%d)", *p, rc);
        }
        return;
    }
    VESK_LOG(6, "[SCAN] Enable all files flag in compressed file.");
    if (ZRSetProcessAllFileInArcFlag(h, 1) != 0)
        VESK_LOG(3, "[SCAN] ZRSetProcessAllFileInArcFlag(1) failed.");
    // Runs before the early return below, so old exclusions are dropped even when there are no new
    // ones to add.
    if (ZRClearArchProcessExcludeExtNameTable(h) != 0)
        VESK_LOG(3, "[SCAN] ZRClearArchProcessExcludeExtNameTable() failed.");
    if (info->extlist_ProcessExclude == nullptr || !lists_apply)
        return;
    for (char **p = info->extlist_ProcessExclude; *p != nullptr; ++p) {
        int rc = ZRAddArchProcessExcludeExtName(h, *p);
        VESK_LOG(7, "[SCAN] ZRAddArchProcessExcludeExtName(%s) return (%d)", *p, rc);
        if (rc != 0)
            VESK_LOG(3, "[SCAN] ZRAddArchProcessExcludeExtName(%s) failed (%d)", *p, rc);
    }
}

// Splits the exclusion text at semicolons and hands the engine one rule name per call. Does
// nothing when the switch is off or the text is null.
void set_rule_exclusions(ZRHANDLE h, const vesk_am_config *c) {
    if (c->ombra_rule_exclusion_enabled == 0 || c->ombra_rule_exclusion == nullptr)
        return;
    // The configuration keeps its own text; the split works on a copy.
    char *copy = strdup(c->ombra_rule_exclusion);
    if (copy == nullptr) {
        VESK_LOG(3, "[SCAN] No memory allocated for adding rule exclusion setting");
        return;
    }
    VESK_LOG(7, "Before adding OMBRA rule exlusion: ombraRuleExclusion=%s, tmpRuleExclusion=%s",
             c->ombra_rule_exclusion, copy);
    char *save = nullptr;
    // strtok_r writes terminators into the copy and keeps its position in save. It skips empty
    // parts, so "a;;b;" gives just "a" and "b", and an empty text gives no call at all. Spaces
    // around a name stay part of it.
    for (char *name = strtok_r(copy, ";", &save); name != nullptr;
         name = strtok_r(nullptr, ";", &save)) {
        // The length excludes the terminating zero. A refused name is logged and the loop goes on
        // with the next.
        if (ZRSetConfigEx(h, ZRCFG_RULE_EXCLUSION, name, (uint32_t)strlen(name)) == 0)
            VESK_LOG(6, "[SCAN] successfull set exclusion rule %s", name);
        else
            VESK_LOG(3, "Add OMBRA rule exclusion failed, rule_name=%s", name);
    }
    free(copy);
    VESK_LOG(7, "[SCAN] Add rule exlusion done");
}

} // namespace

// Requires an engine whose handle already exists. Besides calling the engine's setters it writes
// to both arguments: the grey flag into the configuration and scan_mode into the engine record.
// Nothing is returned, so a caller learns of a rejected setting only from the log.
void am_engine_set_config(scanctrl_am_config_info_t *info, scanctrl_am_engine_t *engine) {
    VESK_LOG(7, "[SCAN] %s(%p, %ld)", "-->am_engine_set_config", (void *)info,
             (long)(engine != nullptr ? (intptr_t)engine->handle : 0));
    if (info == nullptr || info->config == nullptr || engine == nullptr) {
        VESK_LOG(3, "[SCAN] am_engine_set_config(): no configuration or engine.");
        return;
    }
    ZRHANDLE h = engine->handle;
    vesk_am_config *c = info->config;

    // The same flags word is used for both tables; the archive and extension settings are applied
    // between them.
    set_flags(h, c->flags, kFlagsBeforeLists, 11);
    // Every file is processed; the configuration's own switch is not used.
    if (ZRSetProcessAllFileFlag(h, 1) != 0)
        VESK_LOG(3, "[SCAN] ZRSetProcessAllFileFlag(1) failed.");
    if (ZRClearProcessExcludeExtNameTable(h) != 0)
        VESK_LOG(3, "[SCAN] ZRClearProcessExcludeExtNameTable() failed.");
    set_archive_lists(h, info);
    set_flags(h, c->flags, kFlagsAfterLists, 5);

    if (ZRSetDecompressLayer(h, c->scanlayer_decompress) != 0)
        VESK_LOG(
            3, "[SCAN] %s%d",
            "am_engine_set_config(): ZRSetDecompressLayer() failed. (It should be 1~20) value: ",
            c->scanlayer_decompress);
    if (ZRSetOleEmbedScanLayer(h, c->scanlayer_ole) != 0)
        VESK_LOG(3, "[SCAN] am_engine_set_config(): ZRSetOleEmbedScanLayer() failed.");
    set_limits(h, c);
    set_items(h, c);

    if (ZRSetVirusHospitalPath(h, c->path_hospital) != 0)
        VESK_LOG(3, "[SCAN] am_engine_set_config(): ZRSetVirusHospitalPath() failed.");
    if (ZRSetTempPath(h, c->path_tmp) != 0)
        VESK_LOG(3, "[SCAN] am_engine_set_config(): ZRSetTempPath() failed.");
    if (ZRSetHeuristicLevel(h, c->heuristic_level) != 0)
        VESK_LOG(3, "[SCAN] am_engine_set_config(): ZRSetHeuristicLevel() failed.");
    if (ZRSetMemoryDecompressSize(h, c->memory_decompress_size) != 0)
        VESK_LOG(3, "[SCAN] am_engine_set_config(): ZRSetMemoryDecompressSize() failed.");
    if (ZRSetZRVerboseLevel(h, c->verbose_level) != 0)
        VESK_LOG(3, "[SCAN] am_engine_set_config(): ZRSetZRVerboseLevel() failed.");
    if (ZRSetStripMacroFlag(h, c->strip_macro) != 0)
        VESK_LOG(3, "[SCAN] am_engine_set_config(): ZRSetStripMacroFlag() failed.");
    // Preset so that the log line below prints a defined value even if the getter stores nothing.
    int keep = 0;
    ZRGetKeepDecompressFileFlag(h, &keep);
    VESK_LOG(7, "[SCAN] ZRGetKeepDecompressFileFlag= %d", keep);

    // Kept in the module's own engine record; no engine setter is called for it here.
    engine->scan_mode = c->scan_mode;
    int macro = c->cfg_scanole != 0 ? 1 : 0;
    if (ZRSetScanMacroFlag(h, macro) != 0)
        VESK_LOG(3, "[SCAN] ZRSetScanMacroFlag(%d) failed.", macro);
    // Set only when detection is enabled. When it is off the engine is not told 0 but keeps the
    // value it has, unlike the flags in the tables.
    if (c->soDetectionEnabled != 0 && ZRSetConfig(h, ZRCFG_BULWARK_FLAG, 1, nullptr) != 0)
        VESK_LOG(3, "ZRSetConfig() failed - ZRCFG_BULWARK_FLAG");
    // Switched on for every engine, whatever the configuration says.
    if (ZRSetConfig(h, ZRCFG_ENABLE_MULTI_DETECTION_FLAG, 1, nullptr) != 0)
        VESK_LOG(3, "ZRSetConfig() failed - ZRCFG_ENABLE_MULTI_DETECTION_FLAG");
    if (ZRSetConfig(h, ZRCFG_OMBRA_AGGRESSIVE_LEVEL, c->cfg_ombra_aggressive_level, nullptr) != 0)
        VESK_LOG(3, "ZRSetConfig() failed - ZRCFG_OMBRA_AGGRESSIVE_LEVEL");
    if (ZRSetConfig(h, ZRCFG_AFI_EVENT_ENABLE, AFI_PW_PROTECT_ID, nullptr) != 0)
        VESK_LOG(3, "ZRSetConfig() failed - ZRCFG_AFI_EVENT_ENABLE, AFI_PW_PROTECT_ID");
    set_rule_exclusions(h, c);
    VESK_LOG(7, "<--am_engine_set_config()");
}

// Bit 0 is the scan switch and bit 1 is added for a non-zero assessment mode. Atomic with relaxed
// ordering: a reader gets a whole value, but no ordering with the other globals here.
std::atomic<int32_t> scorrax_scan_config{1};
int32_t white_parent_process = 1;
int32_t final_hypersensitive_mode_enabled = 1;
uint32_t final_suspicious_trigger_type = 0;

// Takes over new global settings, with the module argument winning over the configuration unless
// it is -1. Returns true only when a value taken from the configuration differs from the one in
// force; an argument or the KVVA platform gives false.
bool on_scorrax_config_change(const vesk_global_config *g) {
    if (vesk_running_on_kvva) {
        scorrax_scan_config.store(0, std::memory_order_relaxed);
        white_parent_process = 0;
        return false;
    }
    bool changed = false;
    if (sctrl_scorrax_enable == -1) {
        int32_t value = g->scorrax_scan_enabled;
        // The assessment mode counts only while scanning is on: enabled 1 with a non-zero mode
        // gives 1 | 2 = 3, while enabled 0 with the same mode stays 0.
        if ((value & 1) != 0 && g->scorrax_assessment_mode != 0)
            value |= 2;
        int32_t old = scorrax_scan_config.load(std::memory_order_relaxed);
        VESK_LOG(7, "[SCORRAX] new global scorrax scan config=%d, old config=%d", value, old);
        scorrax_scan_config.store(value & 3, std::memory_order_relaxed);
        changed = value != old;
    } else {
        scorrax_scan_config.store(sctrl_scorrax_enable & 3, std::memory_order_relaxed);
    }
    white_parent_process = g->white_parent_process_enabled;
    VESK_LOG(7, "[SCORRAX] global scorrax whiteParentProcess=%d", white_parent_process);
    return changed;
}

// The return value speaks for the hypersensitive mode alone; a new trigger type is stored without
// being reported.
bool on_suspicious_event_config_change(const vesk_global_config *g) {
    if (vesk_running_on_kvva) {
        final_hypersensitive_mode_enabled = 0;
        final_suspicious_trigger_type = 0;
        return false;
    }
    bool changed = false;
    // The global configuration's own switch is not consulted: without the
    // argument the mode in force stays.
    if (sctrl_hypersensitive_mode_enabled != -1 &&
        sctrl_hypersensitive_mode_enabled != final_hypersensitive_mode_enabled) {
        final_hypersensitive_mode_enabled = sctrl_hypersensitive_mode_enabled;
        changed = true;
    }
    // Here 0 means "no argument", unlike the -1 used for the mode, so an argument cannot force the
    // trigger type to 0.
    final_suspicious_trigger_type = sctrl_suspicious_trigger_type != 0
                                        ? sctrl_suspicious_trigger_type
                                        : (uint32_t)g->suspicious_trigger_type;
    return changed;
}

// A weak reference: a final link without any build of the cloud module (the
// benchmarks, tools) still links, and then the library is opened by name.
extern "C" const vesk_tessel_operations *get_tessel_operations(void) __attribute__((weak));

namespace {

std::string g_tessel_library = "libvesk_tessel.so";

// The test made before any operation is called. Both pointers are set together at the end of a
// successful bind and cleared together in unbind.
bool tessel_usable(const sctrl_manager *sm) {
    return sm != nullptr && sm->tessel_ops != nullptr && sm->tessel_handle != nullptr;
}

} // namespace

// Takes effect at the next bind that has to open the library; NULL restores the default name. The
// text is copied, so the caller may release its own.
void sctrl_tessel_set_library_name(const char *name) {
    g_tessel_library = name != nullptr ? name : "libvesk_tessel.so";
}

// Finds the operations table, first in the linked program and then by opening the library, and
// initialises the module. sm must not be NULL. On any failure tessel_ops and tessel_handle are
// left untouched, and the other functions here check them before each call.
void sctrl_tessel_bind(sctrl_manager *sm, int (*purge_cache)(void)) {
    // An undefined weak function has a null address, so it must be tested before it is called.
    const vesk_tessel_operations *ops =
        get_tessel_operations != nullptr ? get_tessel_operations() : nullptr;
    if (ops == nullptr) {
        void *lib = dlopen(g_tessel_library.c_str(), RTLD_NOW);
        if (lib == nullptr) {
            VESK_LOG(2, "[SCAN] %s", dlerror());
        } else {
            VESK_LOG(2, "[SCAN] dlopen(%s) success %p", g_tessel_library.c_str(), lib);
            // Stored before the symbol lookup, so that sctrl_tessel_unbind closes the library even
            // if the lookup or init fails afterwards.
            sm->tessel_lib = lib;
            auto get = reinterpret_cast<const vesk_tessel_operations *(*)(void)>(
                dlsym(lib, "get_tessel_operations"));
            if (get == nullptr)
                VESK_LOG(2, "[SCAN] %s", dlerror());
            else
                ops = get();
        }
    }
    if (ops == nullptr || ops->init == nullptr) {
        VESK_LOG(2, "[SCAN] Tessel is not supporterd.");
        return;
    }
    // A local that ends with this function, so init must copy what it needs rather than keep the
    // pointer.
    vesk_tessel_init init = {purge_cache, (uint32_t)sctrl_tessel_try_update,
                             (uint32_t)sctrl_tessel_ipresolve_mode};
    void *ctx = ops->init(&init);
    if (ctx == nullptr) {
        // No operation ever gets a NULL context: the module counts as missing.
        VESK_LOG(2, "initialization Tessel module error");
        return;
    }
    sm->tessel_ops = ops;
    sm->tessel_handle = ctx;
}

// A missing module is not an error: the switch is turned off and 0 returned. If the module rejects
// the configuration its code is returned and tessel_enable keeps its earlier value. Only the
// switch is recorded here; sctrl_tessel_follow_switch starts or stops the module accordingly.
int sctrl_tessel_apply_config(sctrl_manager *sm, const vesk_global_config *g) {
    if (!tessel_usable(sm)) {
        VESK_LOG(5, "[SCAN] TESSEL is not available. Turn off TESSEL");
        if (sm != nullptr)
            sm->tessel_enable = 0;
        return 0;
    }
    int rc = sm->tessel_ops->apply_config(sm->tessel_handle, g);
    if (rc != 0)
        return rc;
    sm->tessel_enable = g->tessel_enable;
    return 0;
}

void *sctrl_tessel_engine_handle(sctrl_manager *sm) {
    return tessel_usable(sm) ? sm->tessel_ops->engine_handle(sm->tessel_handle, 0) : nullptr;
}

// Acts on the tessel_enable last recorded, so it belongs after sctrl_tessel_apply_config. It does
// not remember earlier calls: start or stop is called each time, even if the switch has not
// changed.
void sctrl_tessel_follow_switch(sctrl_manager *sm) {
    if (!tessel_usable(sm))
        return;
    if (sm->tessel_enable)
        sm->tessel_ops->start(sm->tessel_handle);
    else
        sm->tessel_ops->stop(sm->tessel_handle);
}

// Leaves tessel_enable as it is, so a later sctrl_tessel_follow_switch can start the module again.
void sctrl_tessel_stop(sctrl_manager *sm) {
    if (tessel_usable(sm))
        sm->tessel_ops->stop(sm->tessel_handle);
}

// Takes the result code of a finished scan and passes on only the cloud query error; other codes,
// including success, return at once.
void sctrl_tessel_scan_done(sctrl_manager *sm, int scan_rc) {
    if (scan_rc != ZR_RC_CLOUD_QUERY_ERR)
        return;
    VESK_LOG(3, "Tessel Query error, report to vesk Tessel module.");
    if (tessel_usable(sm))
        sm->tessel_ops->report_error(sm->tessel_handle, 1);
}

// The order matters: fini runs first because its code and the operations table may lie in the
// library that dlclose can unmap. Clearing the pointers makes a second call harmless and turns the
// other functions here into no-ops.
void sctrl_tessel_unbind(sctrl_manager *sm) {
    if (sm == nullptr)
        return;
    if (tessel_usable(sm))
        sm->tessel_ops->fini(sm->tessel_handle);
    sm->tessel_handle = nullptr;
    sm->tessel_ops = nullptr;
    // Null when the operations came from the linked program, or when dlopen failed; there is then
    // nothing to close.
    if (sm->tessel_lib != nullptr) {
        dlclose(sm->tessel_lib);
        sm->tessel_lib = nullptr;
    }
}
