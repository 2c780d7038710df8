// Telemetry, versions, file types and scan timings of the engine layer.
#include "am_engine_telemetry.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "CatalogUtil.h"
#include "am_engine_settings.h"
#include "vesk_log.h"
#include "vesk_patterns_version.h"

namespace {

struct Family {
    // In sctrl_get_patterns_version the prefix serves twice: as the key given to
    // ZRGetPatternProperty and as the start of the pattern's file name, so its trailing dot is
    // needed.
    const char *prefix;
    const char *name;
};
// Queried in this order; each record goes in front, so the reply lists the
// loaded families the other way round.
constexpr Family kFamilies[] = {
    {"mxr$vpn.", "Virus Pattern"},
    {"qjblack.", "Pitfall Pattern"},
    {"qjwhite.", "Pitfall Exception Pattern"},
    {"kwoptn.", "Spyware Active Monitoring Pattern"},
    {"tessel$oth.", "Luma Scan Agent Pattern"},
};
static_assert(sizeof kFamilies / sizeof kFamilies[0] == 5, "five pattern families");

// Relative, so the version replies look for the engine library and the pattern files in the
// process's current directory.
constexpr const char kWorkDir[] = ".";

// The file's modification time, or now when it cannot be examined.
int64_t file_time(const char *path) {
    struct stat st;
    if (stat(path, &st) == 0)
        return (int64_t)st.st_mtime;
    return (int64_t)time(nullptr);
}

// Hands a reply to the event; a result someone left in the slot is
// released rather than leaked.
void place_result(vesk_event *event, void *result, uint64_t size, vesk_free_func result_free) {
    // A result stored without a release function is released with free. The old pointer must go
    // before the three fields are overwritten, because its release function is in the slot too.
    if (event->result != nullptr)
        (event->result_free != nullptr ? event->result_free : free)(event->result);
    event->result = result;
    event->result_size = size;
    event->result_free = result_free;
}

// One telemetry text: true when read, with *out (when given) the caller's
// copy. The engine's length is not trusted: it is cut to the buffer.
bool read_generic(int type, const char *what, char **out) {
    char *data = static_cast<char *>(calloc(1, AM_ENGINE_TELEMETRY_TEXT_CAP));
    ZRBUF buf = {0, AM_ENGINE_TELEMETRY_TEXT_CAP, data};
    // A failed calloc leaves rc at -1 and so shares the failure path below with an engine error.
    int rc = data != nullptr ? ZRGetGenericData(type, &buf) : -1;
    char *text = nullptr;
    if (rc == 0) {
        // One byte is kept for the NUL: a reported length of 120 stays 120, while 6400 or more is
        // cut to 6399. Without the cut the memcpy below could read past data.
        size_t len =
            buf.len < AM_ENGINE_TELEMETRY_TEXT_CAP - 1 ? buf.len : AM_ENGINE_TELEMETRY_TEXT_CAP - 1;
        text = static_cast<char *>(malloc(len + 1));
        if (text != nullptr) {
            memcpy(text, data, len);
            text[len] = '\0';
        }
    }
    if (text == nullptr) {
        VESK_LOG(
            3, "am_engine_get_telemetry(): failed to get scorrax %s. Error: %d. max_len=%d len=%d",
            what, rc, (int)buf.cap, (int)buf.len);
        free(data);
        return false;
    }
    VESK_LOG(5, "am_engine_get_telemetry(): scorrax %s: %s", what, text);
    free(data);
    if (out != nullptr)
        *out = text;
    else
        free(text);
    return true;
}

// Gives vesk_event_free_patterns_version the void pointer signature that place_result and the
// event call through; calling it through a cast function pointer would be undefined behaviour.
void free_patterns_version(void *head) {
    vesk_event_free_patterns_version(static_cast<vesk_patterns_version *>(head));
}

} // namespace

// Starts the workers first and sets the telemetry item second; with fewer than one worker the item
// is not touched. An enable of 0 still starts the workers and then writes 0 to the item.
int am_engine_start_telemetry_service(int threads, int enable) {
    int n = ZRStartService(threads);
    if (n < 1) {
        VESK_LOG(3, "am_engine_start_telemetry_service(): ZRStartService() failed. Telemetry data "
                    "might be missing!");
        // No worker is no service: never a 0 that reads as success.
        return n < 0 ? n : -1;
    }
    VESK_LOG(5, "am_engine_start_telemetry_service(): %d worker threads for Telemetry.", n);
    int rc = ZRSetConfig(nullptr, ZRCFG_ENGINE_TLM_CFG, enable ? 1 : 0, nullptr);
    if (rc != 0) {
        if (enable)
            VESK_LOG(3, "[SCORRAX] ZRSetConfig() failed - ZRCFG_ENGINE_TLM_CFG - "
                        "SCORRAX_SCAN_TELEMETRY_ENABLE");
        else
            VESK_LOG(3, "[SCORRAX] ZRSetConfig() failed - ZRCFG_ENGINE_TLM_CFG - "
                        "SCORRAX_SCAN_TELEMETRY_DISABLE");
        return rc;
    }
    return 0;
}

int am_engine_stop_telemetry_service(int timeout) {
    int rc = ZRStopService(timeout);
    if (rc != 0)
        VESK_LOG(3, "am_engine_stop_telemetry_service(): ZRStopService() failed. Error: %d.", rc);
    return rc;
}

// The three parts are read independently: a failing one sets its bit and the next is still tried.
// If both texts fail, the result is 0x80000002 | 0x80000004 = 0x80000006. The text outputs are
// cleared first, so a failed read leaves NULL and not a stale pointer; *telemetry_enabled is not
// preset and keeps the caller's value when the switch cannot be read.
uint32_t am_engine_get_telemetry(uint32_t *scan_flag, uint32_t *disable_reason,
                                 bool *telemetry_enabled, char **metrics, char **telemetry) {
    uint32_t result = 0;
    if (scan_flag != nullptr)
        *scan_flag = (uint32_t)scorrax_scan_config.load(std::memory_order_relaxed);
    // This read-out has no reason to give: the output is 0 whatever the scan flag says.
    if (disable_reason != nullptr)
        *disable_reason = 0;
    if (metrics != nullptr)
        *metrics = nullptr;
    if (telemetry != nullptr)
        *telemetry = nullptr;

    // Stays -1 when telemetry_enabled is NULL: the && then skips ZRGetConfig, and the call reports
    // the switch bit as for a failed read.
    int rc = -1;
    intptr_t value = 0;
    if (telemetry_enabled != nullptr &&
        (rc = ZRGetConfig(nullptr, ZRCFG_ENGINE_TLM_CFG, &value)) == 0) {
        *telemetry_enabled = value != 0;
        VESK_LOG(5, "am_engine_get_telemetry(): scorrax TelemetryEnabled: %d",
                 (int)*telemetry_enabled);
    } else {
        VESK_LOG(3, "am_engine_get_telemetry(): failed to get scorrax TelemetryEnabled. Error: %d.",
                 rc);
        result |= AM_ENGINE_TELEMETRY_ERR_SWITCH;
    }
    if (!read_generic(1, "metrics", metrics))
        result |= AM_ENGINE_TELEMETRY_ERR_METRICS;
    if (!read_generic(2, "telemetry", telemetry))
        result |= AM_ENGINE_TELEMETRY_ERR_TELEMETRY;
    VESK_LOG(7, "am_engine_get_telemetry(): Result=0x%x", result);
    return result;
}

// A failing ZRGetVersion still produces a reply, with version 0.0.0 and the library's file time.
// With a NULL event or a failed calloc no reply is placed, and the return value is 0 as well.
int sctrl_get_engine_version(vesk_event *event) {
    if (event == nullptr)
        return 0;
    ZRVERSION v = {};
    int rc = ZRGetVersion(&v);
    if (rc != 0) {
        VESK_LOG(3, "sctrl_get_engine_version(): ZRGetVersion() failed. Error: %d.", rc);
        // Cleared again, since the failed call may have written part of the record.
        v = ZRVERSION{};
    }
    // The reply is the record's head only: filled whole here, then copied.
    auto *reply = static_cast<char *>(calloc(1, VESK_ENGINE_VERSION_SIZE));
    if (reply == nullptr) {
        VESK_LOG(3, "sctrl_get_engine_version(): calloc() failed.");
        return 0;
    }
    vesk_patterns_version rec = {};
    snprintf(rec.name, sizeof rec.name, "%s", "SCORRA");
    rec.major = v.major;
    rec.minor = v.minor;
    rec.build = v.build;
    char path[64];
    snprintf(path, sizeof path, "%s/libscorra.so", kWorkDir);
    rec.time = file_time(path);
    memcpy(reply, &rec, VESK_ENGINE_VERSION_SIZE);
    place_result(event, reply, VESK_ENGINE_VERSION_SIZE, free);
    return 0;
}

// A reply is placed even without a manager or without any loaded family: a NULL list of size 0. A
// family that fails or is missing is left out and the loop goes on, so one bad query does not hide
// the others.
int sctrl_get_patterns_version(am_eng_info *manager, vesk_event *event) {
    if (event == nullptr)
        return 0;
    vesk_patterns_version *head = nullptr;
    uint64_t count = 0;
    if (am_engine_manager_check(manager) == nullptr) {
        VESK_LOG(3, "sctrl_get_patterns_version(): no engine manager.");
    } else {
        for (const Family &f : kFamilies) {
            uint32_t n = 0;
            int rc =
                ZRGetPatternProperty(manager->base_handle, ZRPP_VERSION, f.prefix, &n, sizeof n);
            if (rc < 0) {
                VESK_LOG(3, "ZRGetPatternProperty() failed = 0X%X", (unsigned)rc);
                continue;
            }
            // Zero is taken as a family that is not loaded, as opposed to the negative error codes
            // above.
            if (n == 0)
                continue;
            auto *rec =
                static_cast<vesk_patterns_version *>(calloc(1, sizeof(vesk_patterns_version)));
            if (rec == nullptr)
                continue;
            snprintf(rec->name, sizeof rec->name, "%s", f.name);
            // One decimal number holds the three parts. For n = 1234567 the major is 12, the minor
            // is 12345 % 1000 = 345 and the build is 67.
            rec->major = n / 100000;
            rec->minor = (n / 100) % 1000;
            rec->build = n % 100;
            char path[64];
            // The file extension is the minor number padded to three digits: 345 gives
            // "./mxr$vpn.345" and 7 gives "./mxr$vpn.007". If that file is missing, file_time
            // gives the current time.
            snprintf(path, sizeof path, "%s/%s%03d", kWorkDir, f.prefix, (int)rec->minor);
            rec->time = file_time(path);
            rec->next = head;
            head = rec;
            ++count;
        }
    }
    // The size is the number of records times the record size, although the records are separate
    // allocations linked by next and not one block.
    place_result(event, head, count * sizeof(vesk_patterns_version), free_patterns_version);
    return 0;
}

// Drives CatalogUtil in a fixed order: user data, query option, query, then the read-out of the
// type. The first failing step ends the call with its code, and type and subtype are passed to the
// last step alone, so an earlier failure leaves them as the caller set them.
int am_engine_catalog_filetype_query(ZRHANDLE handle, vesk_ioplugin *io, vesk_scan_result *result,
                                     const char *name, int target, int32_t *type,
                                     int32_t *subtype) {
    // Used for the log lines; the query itself gets result and name separately.
    const char *path = result != nullptr && result->target != nullptr ? result->target
                       : name != nullptr                              ? name
                                                                      : "";
    CatalogUtil util;
    MetaUtilUserData_t data = {};
    data.ioplugin = io;
    data.engine_handle = handle;
    int rc = util.SetPrivateUserData(&data);
    if (rc != 0) {
        VESK_LOG(3, "SetPrivateUserData failed: %d path=%s", rc, path);
        return rc;
    }
    MetaUtilQueryOption_t option = {};
    option.kinds = CATALOG_KIND_FILE_TYPE;
    option.flag = (uint32_t)target;
    option.scan_result = result;
    option.name = name;
    option.size = result != nullptr ? result->target_size : 0;
    option.mtime_ns = result != nullptr ? result->mtime_ns : 0;
    rc = util.SetQueryOption(&option);
    if (rc != 0) {
        VESK_LOG(3, "SetQueryOption failed: %d path=%s", rc, path);
        return rc;
    }
    rc = util.QueryMeta();
    if (rc != 0) {
        VESK_LOG(3, "QueryMeta failed: %d path=%s", rc, path);
        return rc;
    }
    rc = util.GetFileType(type, subtype);
    if (rc != 0) {
        VESK_LOG(3, "GetFileType failed: %d path=%s", rc, path);
        return rc;
    }
    return 0;
}

// g_try_new0 gives NULL when memory runs out, where g_new0 would abort the process; hence the
// check. The zeroed record starts with all three durations at 0.
am_time_info *am_time_info_new(void) {
    auto *info = g_try_new0(am_time_info, 1);
    if (info == nullptr) {
        VESK_LOG(3, "g_new0() fail.");
        VESK_LOG(3, "am_time_info_new");
        return nullptr;
    }
    // g_timer_new also starts the timer, so the measured time begins with the creation of the
    // record.
    info->timer = g_timer_new();
    if (info->timer == nullptr) {
        VESK_LOG(3, "g_timer_new() fail.");
        VESK_LOG(3, "am_time_info_new");
        g_free(info);
        return nullptr;
    }
    return info;
}

void am_time_info_show(int scan_id, const am_time_info *info, const char *text) {
    if (info == nullptr) {
        VESK_LOG(3, "am_time_info_show");
        return;
    }
    VESK_LOG(5, "[SCAN] (%d) time:(%.04f %.04f)/ %.04f %s", scan_id, info->engine_scan,
             info->actions, info->total, text != nullptr ? text : "");
}

void am_time_info_delete(am_time_info *info) {
    if (info == nullptr) {
        VESK_LOG(3, "am_time_info_delete");
        return;
    }
    // The timer is a separate allocation owned by the record and must go before the record that
    // points to it.
    g_timer_destroy(info->timer);
    g_free(info);
}
