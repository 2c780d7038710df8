/* sctrl_engine_probe: shows what scan control's engine side makes of a
 * working directory: the engine manager built from its pattern files and
 * bulwark lists, the files it rewrites, one configuration engine for the
 * default scan configuration, and the exclusion code of each path given. */
#include <glib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "am_engine_manager.h"
#include "scanctrl_am_config.h"
#include "vesk_am_config.h"
#include "vesk_log.h"
#include "vesk_scan_result.h"
#include "zr_standin.h"

/* The host defines the running platform; this tool stands in for the agent. */
extern "C" {
int vesk_running_platform = 1;
}

namespace {

const char kUsage[] = "usage: sctrl_engine_probe WORKDIR [PATH...]\n"
                      "  Builds an engine manager from the pattern files and bulwark lists in\n"
                      "  WORKDIR (cloud scanning off), prints \"pattern.info\", \"engines.xml\",\n"
                      "  the log lines, the setter journal of a configuration engine for the\n"
                      "  default scan configuration, the settings of a clone of it, and the\n"
                      "  exclusion result code of each PATH.\n";

void LogToStdout(const gchar *, GLogLevelFlags, const gchar *msg, gpointer) {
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
    if (!g_file_get_contents(name, &text, &len, nullptr)) {
        printf("(absent)\n");
        return;
    }
    fwrite(text, 1, len, stdout);
    if (len > 0 && text[len - 1] != '\n')
        putchar('\n');
    g_free(text);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 2) {
        fprintf(stderr, "sctrl_engine_probe: missing WORKDIR\n%s", kUsage);
        return 2;
    }
    if (argv[1][0] == '-') {
        fprintf(stderr, "sctrl_engine_probe: unknown option %s\n%s", argv[1], kUsage);
        return 2;
    }
    if (!g_file_test(argv[1], G_FILE_TEST_IS_DIR) || chdir(argv[1]) != 0) {
        fprintf(stderr, "sctrl_engine_probe: %s is not a directory we can enter\n", argv[1]);
        return 2;
    }

    vesk_log_mask = 0xff;
    g_log_set_handler(NULL, (GLogLevelFlags)(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL), LogToStdout,
                      nullptr);

    Section("engine manager");
    am_eng_info *m = am_engine_manager_new(0, nullptr);
    PrintFile("pattern.info");
    PrintFile("engines.xml");
    if (m == nullptr) {
        fprintf(stderr, "sctrl_engine_probe: no engine manager (see the log lines)\n");
        return 1;
    }

    int rc = 0;
    scanctrl_am_config_info_t *info = am_config_info_new(vesk_event_new_am_config());
    scanctrl_am_engine_t *engine = info ? am_engine_new(m, info) : nullptr;
    if (engine == nullptr) {
        fprintf(stderr, "sctrl_engine_probe: no configuration engine\n");
        rc = 1;
    } else {
        Section("setter journal");
        std::vector<ZRJOURNALENTRY> j(ZRStandin_Journal(engine->handle, nullptr, 0));
        ZRStandin_Journal(engine->handle, j.data(), j.size());
        for (size_t i = 0; i < j.size(); ++i)
            printf("%zu %s item=0x%x value=%ld\n", i + 1, j[i].func, j[i].item, (long)j[i].value);
        fflush(stdout);

        Section("clone settings");
        ZRHANDLE clone = nullptr;
        if (am_engine_clone_zrc(&clone, engine) != 0) {
            fprintf(stderr, "sctrl_engine_probe: no clone of the configuration engine\n");
            rc = 1;
        } else if (scanctrl_dump_zrc(clone) != 0) { /* releases the clone */
            fflush(stdout);
            fprintf(stderr, "sctrl_engine_probe: a settings query failed\n");
            rc = 1;
        }
        fflush(stdout);

        Section("exclusions");
        for (int i = 2; i < argc; ++i) {
            vesk_scan_result *res = vesk_event_new_scan_result();
            res->target = strdup(argv[i]);
            int code = file_in_exclude_table(nullptr, info, res);
            printf("%s: exclusion %d\n", argv[i], code);
            vesk_event_free_scan_result(res);
        }
        fflush(stdout);
    }

    /* The manager releases the configuration engines it made. */
    am_engine_manager_delete(m);
    if (info != nullptr)
        am_config_info_delete(info);
    return rc;
}
