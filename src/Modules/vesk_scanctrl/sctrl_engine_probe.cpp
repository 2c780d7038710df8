/* sctrl_engine_probe: shows what scan control's engine side makes of a
 * working directory: the engine manager built from its pattern files and
 * bulwark lists (cloud scanning off, or on with the cloud module bound), the
 * files it rewrites, one configuration engine for a scan configuration (the
 * records' defaults, or those changed by a fixture), and the exclusion code
 * of each path given.
 *
 * Fixture (--config FILE): one setting a line, '#' starts a comment:
 *   FIELD VALUE
 * FIELD is a scan-configuration field named in kConfigFields below (--help
 * lists them), or scan_kind / profile_type of the scan request each PATH is
 * checked as.
 * Numbers are decimal, 0x-hex or 0-octal and must fit the field; a text
 * takes the rest of the line (the nine lists are comma-separated as stored).
 * A field named twice keeps the last value; fields not named keep the
 * records' defaults. */
#include <errno.h>
#include <glib.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "am_engine_manager.h"
#include "am_engine_settings.h"
#include "scanctrl_am_config.h"
#include "sctrl_manager.h"
#include "tessel_ops.h"
#include "vesk_am_config.h"
#include "vesk_log.h"
#include "vesk_scan_result.h"
#include "zr_standin.h"

/* The host defines the running platform; this tool stands in for the agent. */
extern "C" {
int vesk_running_platform = 1;
}

namespace {

const char kUsage[] =
    "usage: sctrl_engine_probe [--cloud] [--config FILE] WORKDIR [PATH...]\n"
    "  Builds an engine manager from the pattern files and bulwark lists in\n"
    "  WORKDIR, prints \"pattern.info\", \"engines.xml\", the log lines, the\n"
    "  setter journal of a configuration engine for the scan configuration,\n"
    "  the settings of a clone of it, and the exclusion result code of each PATH.\n"
    "  --cloud        cloud scanning on, with the cloud module bound\n"
    "  --config FILE  scan-configuration fields that differ from the defaults,\n"
    "                 one \"FIELD VALUE\" a line, '#' starts a comment\n";

// The storage type of a field. ParseNumber takes the accepted range from it and Store the width of
// the write, so a wrong kind in a table would overwrite neighbouring members or fill only part of
// one.
enum class Kind { kI32, kU32, kI16, kU16, kI8, kU8, kText };

struct Field {
    const char *name;
    Kind kind;
    size_t offset;
};

// The member's own name becomes the fixture name, so the two cannot drift apart; the kind is not
// checked against the member's type.
#define F(rec, kind, name)                                                                         \
    { #name, Kind::kind, offsetof(rec, name) }
constexpr Field kConfigFields[] = {
    F(vesk_am_config, kI32, config_id),
    F(vesk_am_config, kI8, list_allow_blank_item),
    F(vesk_am_config, kText, extlist_ArchProcessExclude),
    F(vesk_am_config, kText, extlist_ArchProcessBlock),
    F(vesk_am_config, kText, extlist_ArchProcess),
    F(vesk_am_config, kText, extlist_ProcessExclude),
    F(vesk_am_config, kText, extlist_ProcessBlock),
    F(vesk_am_config, kText, extlist_Process),
    F(vesk_am_config, kText, scan_dir_list),
    F(vesk_am_config, kText, exception_file_list),
    F(vesk_am_config, kText, exception_dir_list),
    F(vesk_am_config, kText, exception_proc_list),
    F(vesk_am_config, kI32, exception_proc_wildcard_enabled),
    F(vesk_am_config, kU32, flags),
    F(vesk_am_config, kI32, scanlayer_decompress),
    F(vesk_am_config, kI32, scanlayer_msg),
    F(vesk_am_config, kI32, scanlayer_ole),
    F(vesk_am_config, kI32, scanlayer_rtf),
    F(vesk_am_config, kI32, extract_file_count),
    F(vesk_am_config, kI32, extract_file_ratio),
    F(vesk_am_config, kI32, extract_file_size),
    F(vesk_am_config, kI32, cfg_spyware),
    F(vesk_am_config, kI32, cfg_product_id),
    F(vesk_am_config, kI32, cfg_PETrapSensitivity),
    F(vesk_am_config, kI8, cfg_ScriptPatternOption),
    F(vesk_am_config, kI8, cfg_MailTrap),
    F(vesk_am_config, kI8, cfg_aggressive),
    F(vesk_am_config, kI8, strip_macro),
    F(vesk_am_config, kU16, heuristic_level),
    F(vesk_am_config, kU32, memory_decompress_size),
    F(vesk_am_config, kI16, action_1st),
    F(vesk_am_config, kI16, action_2nd),
    F(vesk_am_config, kU8, cfg_scanole),
    F(vesk_am_config, kU8, cfg_scanole_exploit),
    F(vesk_am_config, kI32, list_flags),
    F(vesk_am_config, kI32, scan_mode),
    F(vesk_am_config, kText, mime_typelist_ProcessExclude),
    F(vesk_am_config, kText, mime_typelist_ProcessBlock),
    F(vesk_am_config, kText, mime_typelist_Process),
    F(vesk_am_config, kI32, cfg_ombra_aggressive_level),
    F(vesk_am_config, kI32, cfg_ombra_detection_level),
    F(vesk_am_config, kI32, cfg_ombra_prevention_level),
    F(vesk_am_config, kI32, ombra_rule_exclusion_enabled),
    F(vesk_am_config, kText, ombra_rule_exclusion),
    F(vesk_am_config, kU8, hash_flags),
    F(vesk_am_config, kU32, max_hash_file_size_mb),
};
// Pins the table's length: adding or removing an entry stops the build until this number is
// changed as well.
static_assert(sizeof kConfigFields / sizeof kConfigFields[0] == 46, "configuration fields");

// Of the scan request each PATH is checked as.
constexpr Field kRequestFields[] = {
    F(vesk_scan_result, kU16, scan_kind),
    F(vesk_scan_result, kU16, profile_type),
};
#undef F

// One accepted fixture line. The field points into one of the constant tables, of_request tells
// which record its offset belongs to, and number counts only for numeric kinds.
struct Setting {
    const Field *field;
    bool of_request;
    long long number;
    std::string text;
};

// Exact, case-sensitive search; null when the table has no such name.
const Field *FindField(const Field *table, size_t n, const std::string &name) {
    for (size_t i = 0; i < n; ++i)
        if (name == table[i].name)
            return &table[i];
    return nullptr;
}

// Writes out only on success. For example, kI8 takes -128 to 127, so 128 is refused instead of
// wrapping to -128.
bool ParseNumber(const std::string &text, Kind kind, long long &out) {
    long long lo = 0, hi = 0;
    switch (kind) {
    case Kind::kI32:
        lo = INT32_MIN, hi = INT32_MAX;
        break;
    case Kind::kU32:
        lo = 0, hi = UINT32_MAX;
        break;
    case Kind::kI16:
        lo = INT16_MIN, hi = INT16_MAX;
        break;
    case Kind::kU16:
        lo = 0, hi = UINT16_MAX;
        break;
    case Kind::kI8:
        lo = INT8_MIN, hi = INT8_MAX;
        break;
    case Kind::kU8:
        lo = 0, hi = UINT8_MAX;
        break;
    case Kind::kText:
        return false;
    }
    // strtoll would read an empty text as 0 and leave end on the terminator, which would pass the
    // test below.
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose: 0x10 is 16, 010 is 8 and 10 is ten.
    long long v = strtoll(text.c_str(), &end, 0);
    // errno catches numbers too large even for long long, and the end test catches trailing text
    // such as 12k.
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// Reads the whole fixture before anything is built: a bad line refuses the
// file with its line number.
bool ReadFixture(const char *path, std::vector<Setting> &out, std::string &why) {
    gchar *text = nullptr;
    gsize len = 0;
    GError *e = nullptr;
    if (!g_file_get_contents(path, &text, &len, &e)) {
        why = std::string("cannot read ") + path + ": " + e->message;
        g_error_free(e);
        return false;
    }
    std::string all(text, len);
    g_free(text);
    // The values later go through strtoll and strdup, which stop at a zero byte and would cut the
    // value without notice.
    if (all.find('\0') != std::string::npos) {
        why = std::string(path) + ": not a text file";
        return false;
    }
    size_t at = 0;
    // The count sits in the loop header so that skipped blank and comment lines are counted too,
    // and an error names the line an editor shows.
    for (int line_no = 1; at < all.size(); ++line_no) {
        size_t nl = all.find('\n', at);
        std::string line = all.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        // A last line without a newline moves the position to the end, which finishes the loop.
        at = nl == std::string::npos ? all.size() : nl + 1;
        // Accepts files with CRLF line ends.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t b = line.find_first_not_of(" \t");
        // A # starts a comment only as the first non-blank character; after a field name it
        // belongs to the value.
        if (b == std::string::npos || line[b] == '#')
            continue;
        size_t name_end = line.find_first_of(" \t", b);
        std::string name = line.substr(b, name_end == std::string::npos ? name_end : name_end - b);
        std::string value;
        if (name_end != std::string::npos) {
            // In "  flags  0x10 " the name ends at 7, the value runs from 9 to 12, and substr(9,
            // 4) gives 0x10 without the trailing blank. A name followed only by blanks gets an
            // empty value, which is fine for a text and refused for a number.
            size_t v = line.find_first_not_of(" \t", name_end);
            size_t ve = line.find_last_not_of(" \t");
            if (v != std::string::npos)
                value = line.substr(v, ve + 1 - v);
        }
        const std::string where = std::string(path) + ":" + std::to_string(line_no) + ": ";
        // The configuration table is searched first, and the request table only when that finds
        // nothing.
        Setting s{FindField(kConfigFields, G_N_ELEMENTS(kConfigFields), name), false, 0, value};
        if (s.field == nullptr) {
            s.field = FindField(kRequestFields, G_N_ELEMENTS(kRequestFields), name);
            s.of_request = true;
        }
        if (s.field == nullptr) {
            why = where + "unknown field " + name;
            return false;
        }
        if (s.field->kind != Kind::kText && !ParseNumber(value, s.field->kind, s.number)) {
            why = where + "bad value for " + name + ": \"" + value + "\"";
            return false;
        }
        // File order is kept, and main stores in that order, so the last of several lines for one
        // field wins.
        out.push_back(s);
    }
    return true;
}

void Store(void *record, const Setting &s) {
    // Offsets are in bytes, hence the char pointer. The record must be of the type the field's
    // table describes; main sorts the settings by of_request before calling.
    char *at = static_cast<char *>(record) + s.field->offset;
    switch (s.field->kind) {
    // None of the numeric casts loses a value, because ParseNumber has already checked the range
    // of the kind.
    case Kind::kI32:
        *reinterpret_cast<int32_t *>(at) = (int32_t)s.number;
        break;
    case Kind::kU32:
        *reinterpret_cast<uint32_t *>(at) = (uint32_t)s.number;
        break;
    case Kind::kI16:
        *reinterpret_cast<int16_t *>(at) = (int16_t)s.number;
        break;
    case Kind::kU16:
        *reinterpret_cast<uint16_t *>(at) = (uint16_t)s.number;
        break;
    case Kind::kI8:
        *reinterpret_cast<int8_t *>(at) = (int8_t)s.number;
        break;
    case Kind::kU8:
        *reinterpret_cast<uint8_t *>(at) = (uint8_t)s.number;
        break;
    case Kind::kText: {
        // The record frees its texts with free().
        char **slot = reinterpret_cast<char **>(at);
        // The old text, a default or an earlier setting, is released first; free accepts null for
        // a field that had none.
        free(*slot);
        *slot = strdup(s.text.c_str());
        break;
    }
    }
}

// The fixture's field names, for --help.
void PrintFieldNames() {
    std::string line = "  FIELD:";
    auto add = [&line](const char *name) {
        // Wraps at 78 columns, counting the blank before the name: at 70 characters a name of 7
        // still fits, while one of 8 starts a new line.
        if (line.size() + 1 + strlen(name) > 78) {
            printf("%s\n", line.c_str());
            line = "        ";
        }
        line += " ";
        line += name;
    };
    for (const Field &f : kConfigFields)
        add(f.name);
    for (const Field &f : kRequestFields)
        add(f.name);
    // The loops print a line only when the next name does not fit, so the last one is still
    // pending here.
    printf("%s\n", line.c_str());
}

void LogToStdout(const gchar *, GLogLevelFlags, const gchar *msg, gpointer) {
    // Flushed at once so that log lines keep their place among the sections, even when stdout is a
    // pipe shared with stderr.
    printf("log: %s\n", msg);
    fflush(stdout);
}

void Section(const char *name) {
    printf("== %s\n", name);
    fflush(stdout);
}

void PrintFile(const char *name) {
    Section(name);
    gchar *text = nullptr;
    gsize len = 0;
    // The name is relative, so this reads from WORKDIR once main has changed into it. Any read
    // failure is shown as absent.
    if (!g_file_get_contents(name, &text, &len, nullptr)) {
        printf("(absent)\n");
        return;
    }
    fwrite(text, 1, len, stdout);
    // Ends the text with a newline so that the next section heading starts on its own line.
    if (len > 0 && text[len - 1] != '\n')
        putchar('\n');
    g_free(text);
    fflush(stdout);
}

// The tool keeps no result cache to purge.
int NoPurge(void) {
    return 0;
}

} // namespace

// Checks options, fixture and folder first, then builds the cloud binding, manager, configuration
// and engine in that order and releases them afterwards. Exit code 2 means bad usage or input, 1
// that a build or query step failed, and 0 success.
int main(int argc, char **argv) {
    bool cloud = false;
    const char *config_file = nullptr;
    int arg = 1;
    // Options end at the first argument without a leading dash. After WORKDIR nothing is read as
    // an option, so a PATH may begin with a dash.
    for (; arg < argc && argv[arg][0] == '-'; ++arg) {
        if (strcmp(argv[arg], "-h") == 0 || strcmp(argv[arg], "--help") == 0) {
            fputs(kUsage, stdout);
            PrintFieldNames();
            return 0;
        }
        if (strcmp(argv[arg], "--cloud") == 0) {
            cloud = true;
        } else if (strcmp(argv[arg], "--config") == 0 && arg + 1 < argc) {
            config_file = argv[++arg];
        } else if (strcmp(argv[arg], "--config") == 0) {
            fprintf(stderr, "sctrl_engine_probe: --config needs a FILE\n%s", kUsage);
            return 2;
        } else {
            fprintf(stderr, "sctrl_engine_probe: unknown option %s\n%s", argv[arg], kUsage);
            return 2;
        }
    }
    if (arg >= argc) {
        fprintf(stderr, "sctrl_engine_probe: missing WORKDIR\n%s", kUsage);
        return 2;
    }
    // Read before the change of folder: a relative FILE names the caller's.
    std::vector<Setting> settings;
    std::string why;
    if (config_file != nullptr && !ReadFixture(config_file, settings, why)) {
        fprintf(stderr, "sctrl_engine_probe: %s\n", why.c_str());
        return 2;
    }
    const char *workdir = argv[arg++];
    // The change of folder matters because the printed files are opened by relative names.
    if (!g_file_test(workdir, G_FILE_TEST_IS_DIR) || chdir(workdir) != 0) {
        fprintf(stderr, "sctrl_engine_probe: %s is not a directory we can enter\n", workdir);
        return 2;
    }

    // The mask and the handler are set before anything is built, so that messages from the cloud
    // module and the manager appear in the output.
    vesk_log_mask = 0xff;
    g_log_set_handler(NULL, (GLogLevelFlags)(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL), LogToStdout,
                      nullptr);

    sctrl_manager sm;
    // Zeroed because sctrl_tessel_unbind receives this record at the end even when cloud scanning
    // is off and it was never bound.
    memset(&sm, 0, sizeof sm);
    void *tessel_handle = nullptr;
    if (cloud) {
        Section("cloud module");
        sctrl_tessel_bind(&sm, NoPurge);
        tessel_handle = sctrl_tessel_engine_handle(&sm);
        if (tessel_handle == nullptr) {
            fprintf(stderr, "sctrl_engine_probe: the cloud module gave no engine handle\n");
            sctrl_tessel_unbind(&sm);
            return 1;
        }
        printf("engine handle %p\n", tessel_handle);
        fflush(stdout);
    }

    Section("engine manager");
    // The handle stays null with cloud scanning off. The null check waits until both files are
    // printed, so that a failed build still shows the state it left them in.
    am_eng_info *m = am_engine_manager_new(cloud ? 1 : 0, tessel_handle);
    PrintFile("pattern.info");
    PrintFile("engines.xml");
    if (m == nullptr) {
        fprintf(stderr, "sctrl_engine_probe: no engine manager (see the log lines)\n");
        sctrl_tessel_unbind(&sm);
        return 1;
    }

    int rc = 0;
    vesk_am_config *config = vesk_event_new_am_config();
    // Must run before am_config_info_new, so that what is built from the configuration sees the
    // fixture's values.
    for (const Setting &s : settings)
        if (!s.of_request && config != nullptr)
            Store(config, s);
    scanctrl_am_config_info_t *info = config ? am_config_info_new(config) : nullptr;
    // A null from any step carries through to here, giving one message and rc 1; control then
    // still reaches the releases at the end.
    scanctrl_am_engine_t *engine = info ? am_engine_new(m, info) : nullptr;
    if (engine == nullptr) {
        fprintf(stderr, "sctrl_engine_probe: no configuration engine\n");
        rc = 1;
    } else {
        Section("setter journal");
        // The first call, with no buffer, returns the number of entries to size the vector; the
        // second fills it.
        std::vector<ZRJOURNALENTRY> j(ZRStandin_Journal(engine->handle, nullptr, 0));
        ZRStandin_Journal(engine->handle, j.data(), j.size());
        for (size_t i = 0; i < j.size(); ++i)
            printf("%zu %s item=0x%x value=%ld\n", i + 1, j[i].func, j[i].item, (long)j[i].value);
        fflush(stdout);

        Section("clone settings");
        ZRHANDLE clone = nullptr;
        if (am_engine_clone_zrc(&clone, engine) != 0) {
            fprintf(stderr, "sctrl_engine_probe: no clone of the configuration engine\n");
            // A failed clone or query sets the exit code but does not stop the exclusion checks,
            // which need only the configuration info.
            rc = 1;
        } else if (scanctrl_dump_zrc(clone) != 0) { /* releases the clone */
            fflush(stdout);
            fprintf(stderr, "sctrl_engine_probe: a settings query failed\n");
            rc = 1;
        }
        fflush(stdout);

        Section("exclusions");
        // arg was moved past WORKDIR when that was read, so it is the index of the first PATH;
        // with no PATH the section stays empty.
        for (int i = arg; i < argc; ++i) {
            // Each path gets a new record, so nothing the check leaves in one can affect the next.
            vesk_scan_result *res = vesk_event_new_scan_result();
            for (const Setting &s : settings)
                if (s.of_request)
                    Store(res, s);
            res->target = strdup(argv[i]);
            int code = file_in_exclude_table(nullptr, info, res);
            printf("%s: exclusion %d\n", argv[i], code);
            vesk_event_free_scan_result(res);
        }
        fflush(stdout);
    }

    /* The manager releases the configuration engines it made. */
    am_engine_manager_delete(m);
    // Only one of the two is released: once the info exists, the configuration goes with it, and
    // freeing both would free the configuration twice. The info goes after the manager, whose
    // engine was made from it.
    if (info != nullptr)
        am_config_info_delete(info);
    else
        vesk_event_free_am_config(config);
    // Comes after the manager's release, because the manager was given the cloud module's handle,
    // and before the counters are read, so that they include this call.
    sctrl_tessel_unbind(&sm);
    if (cloud) {
        // What the engine side asked of the cloud module, fini included.
        Section("cloud module calls");
        tessel_standin_counts n = tessel_standin_get_counts();
        printf("init=%d engine_handle=%d start=%d stop=%d apply_config=%d report_error=%d "
               "fini=%d\n",
               n.init, n.engine_handle, n.start, n.stop, n.apply_config, n.report_error, n.fini);
        fflush(stdout);
    }
    return rc;
}
