#include "sctrl_args.h"

#include <stdlib.h>
#include <string.h>

#include "vesk_log.h"

int sctrl_mmap_threshold = 4096;
int sctrl_audit_performance = 0;
int sctrl_extract_file_count = -1;
int sctrl_extract_file_ratio = -1;
int sctrl_extract_file_size = -1;
int sctrl_active_content_quick = 0;
int sctrl_debug_qjdt = 0;
int sctrl_virus_info_count = 2147483647;
int sctrl_object_info_count = 2147483647;
int sctrl_error_info_count = 2147483647;
int sctrl_ombra_paging_enable = 1;
int sctrl_scorrax_enable = -1;
int sctrl_scorrax_telemetry_enable = 1;
int sctrl_scorrax_telemetry_thread_count = 3;
int sctrl_scorrax_telemetry_stop_timeout = 3;
int sctrl_filetype_cache_enable = 0;
int sctrl_tessel_try_update = 1;
int sctrl_tessel_ipresolve_mode = 0;
int sctrl_deep_scan_enable = 1;
int sctrl_hypersensitive_mode_enabled = -1;
uint32_t sctrl_suspicious_trigger_type = 0;
int sctrl_xdr_wave_fields_enabled = -1;
uint32_t sctrl_process_chain_info_size_threshold_kb = 0;

namespace {

struct ArgRow {
    const char *key;
    void *target; /* int or uint32_t; NULL for max_objs, which the caller keeps */
    bool is_unsigned;
    int def;
    int lo, hi; /* a value outside gives the default; lo > hi: no bounds */
    const char *log_name;
};

// Logged in this order, max_objs excepted.
const ArgRow kArgs[] = {
    {"max_objs", nullptr, false, 8, 1, 8, nullptr},
    {"mmap_threshold", &sctrl_mmap_threshold, false, 4096, 1, 0, "mmap_threshold"},
    {"audit_performance", &sctrl_audit_performance, false, 0, 1, 0, "audit_performance"},
    {"extract_file_count", &sctrl_extract_file_count, false, -1, 1, 0, "extract_file_count"},
    {"extract_file_ratio", &sctrl_extract_file_ratio, false, -1, 1, 0, "extract_file_radio"},
    {"extract_file_size", &sctrl_extract_file_size, false, -1, 1, 0, "extract_file_size"},
    {"active_content_quick", &sctrl_active_content_quick, false, 0, 1, 0, "active_content_quick"},
    {"debug_qjdt", &sctrl_debug_qjdt, false, 0, 1, 0, "sctrl_debug_qjdt"},
    {"virus_info_count", &sctrl_virus_info_count, false, 2147483647, 1, 0, "virus_info_count"},
    {"object_info_count", &sctrl_object_info_count, false, 2147483647, 1, 0, "object_info_count"},
    {"error_info_count", &sctrl_error_info_count, false, 2147483647, 1, 0, "error_info_count"},
    {"debug_read_unit", &sctrl_debug_read_unit, false, 2147483647, 1, 0, "debug_read_unit"},
    {"ombra_paging_enable", &sctrl_ombra_paging_enable, false, 1, 1, 0, "ombra_paging_enable"},
    {"scorrax_enable", &sctrl_scorrax_enable, false, -1, 1, 0, "scorrax_enable"},
    {"scorrax_telemetry_enable", &sctrl_scorrax_telemetry_enable, false, 1, 1, 0,
     "scorrax_telemetry_enable"},
    {"scorrax_telemetry_thread_count", &sctrl_scorrax_telemetry_thread_count, false, 3, 1, 0,
     "scorrax_telemetry_thread_count"},
    {"scorrax_telemetry_stop_timeout", &sctrl_scorrax_telemetry_stop_timeout, false, 3, 1, 0,
     "scorrax_telemetry_stop_timeout"},
    {"filetype_cache_enable", &sctrl_filetype_cache_enable, false, 0, 1, 0,
     "filetype_cache_enable"},
    {"tessel_try_update", &sctrl_tessel_try_update, false, 1, 1, 0, "tessel_try_update"},
    {"tessel_ipresolve_mode", &sctrl_tessel_ipresolve_mode, false, 0, 0, 2,
     "tessel_ipresolve_mode"},
    {"deep_scan_enable", &sctrl_deep_scan_enable, false, 1, 1, 0, "deep_scan_enable"},
    {"hypersensitive_mode_enabled", &sctrl_hypersensitive_mode_enabled, false, -1, 1, 0,
     "hypersensitive_mode_enabled"},
    {"suspicious_trigger_type", &sctrl_suspicious_trigger_type, true, 0, 1, 0,
     "suspicious_trigger_type"},
    {"xdr_wave_fields_enabled", &sctrl_xdr_wave_fields_enabled, false, -1, 1, 0,
     "xdr_wave_fields_enabled_level"},
    {"process_chain_info_size_threshold_kb", &sctrl_process_chain_info_size_threshold_kb, true, 0,
     1, 0, "process_chain_info_size_threshold_kb"},
};
static_assert(sizeof(kArgs) / sizeof(kArgs[0]) == 25, "max_objs and the 24 logged keys");

void store(const ArgRow &row, int value) {
    if (row.is_unsigned)
        *static_cast<uint32_t *>(row.target) = (uint32_t)value;
    else
        *static_cast<int *>(row.target) = value;
}

} // namespace

void sctrl_args_reset(void) {
    for (const ArgRow &row : kArgs)
        if (row.target != nullptr)
            store(row, row.def);
}

int sctrl_args_parse(const char *args) {
    int max_objs = 8;
    if (args != nullptr) {
        char buf[512];
        strncpy(buf, args, sizeof buf - 1);
        buf[sizeof buf - 1] = '\0';
        char *save = nullptr;
        for (char *tok = strtok_r(buf, ",", &save); tok != nullptr;
             tok = strtok_r(nullptr, ",", &save)) {
            char *eq = strchr(tok, '=');
            if (eq == nullptr || eq == tok || eq[1] == '\0')
                break;
            *eq = '\0';
            const char *value = eq + 1;
            for (const ArgRow &row : kArgs) {
                if (strcmp(row.key, tok) != 0)
                    continue;
                int v = atoi(value);
                if (row.lo <= row.hi && (v < row.lo || v > row.hi))
                    v = row.def;
                if (row.target == nullptr)
                    max_objs = v;
                else
                    store(row, v);
                break;
            }
        }
    }
    for (const ArgRow &row : kArgs) {
        if (row.target == nullptr)
            continue;
        if (row.is_unsigned)
            VESK_LOG(5, "%s=%u", row.log_name, *static_cast<uint32_t *>(row.target));
        else
            VESK_LOG(5, "%s=%d", row.log_name, *static_cast<int *>(row.target));
    }
    return max_objs;
}
