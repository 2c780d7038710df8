/* sctrl_store_tool: scan control's stores by hand, for people and tests, in a
 * working directory of its own: the data-type table and its dump, and a
 * file's digests read through the real I/O plug-in. */
#include <errno.h>
#include <glib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "amscan_ioplugin.h"
#include "qjdt.h"
#include "sctrl_hash.h"
#include "vesk_am_config.h"
#include "vesk_log.h"
#include "vesk_scan_result.h"

/* The host defines the running platform; this tool stands in for the agent. */
extern "C" {
int vesk_running_platform = 1;
}

namespace {

const char kUsage[] =
    "usage: sctrl_store_tool [-C DIR] COMMAND [ARG...]\n"
    "  -C DIR     work in DIR (else the current directory)\n"
    "commands:\n"
    "  dt [FILE]  load FILE as the data-type override (else the built-in table),\n"
    "             write \"./dt_qjdt.dbg\" and print it\n"
    "  hash FILE  print the MD5, SHA-1, SHA-256 and path SHA-1 digests of FILE\n"
    "             (a regular file up to the default hash size limit)\n";

constexpr int kUsageError = 2;

int UsageError(const char *fmt, const char *arg) {
    fputs("sctrl_store_tool: ", stderr);
    fprintf(stderr, fmt, arg);
    fputc('\n', stderr);
    fputs(kUsage, stderr);
    return kUsageError;
}

// The library's log lines that say why something was refused or skipped.
void LogToStderr(const gchar *, GLogLevelFlags, const gchar *msg, gpointer) {
    fprintf(stderr, "log: %s\n", msg);
}

int PrintFile(const char *path) {
    gchar *text = nullptr;
    gsize len = 0;
    GError *e = nullptr;
    if (!g_file_get_contents(path, &text, &len, &e)) {
        fprintf(stderr, "sctrl_store_tool: %s\n", e->message);
        g_error_free(e);
        return 1;
    }
    fwrite(text, 1, len, stdout);
    g_free(text);
    return fflush(stdout) == 0 ? 0 : 1;
}

int CmdDt(int argc, char **argv) {
    if (argc > 1)
        return UsageError("dt takes at most one FILE: unexpected %s", argv[1]);
    if (argc == 1) {
        // Loading skips a file it cannot open; a person asking for one
        // wants to hear that it was not read.
        FILE *fp = fopen(argv[0], "r");
        if (fp == nullptr) {
            fprintf(stderr, "sctrl_store_tool: cannot read %s: %s\n", argv[0], strerror(errno));
            return 1;
        }
        fclose(fp);
        InitDataTypeTable(argv[0]);
    }
    int rc = DumpDataTypeTable("./dt_qjdt.dbg") == 0 ? PrintFile("./dt_qjdt.dbg") : 1;
    if (rc != 0)
        fprintf(stderr, "sctrl_store_tool: the dump was not written\n");
    ResetDataTypeTable();
    return rc;
}

// Read as a scan reads it: through the plug-in, with the settings of a scan
// configuration that wants every kind at the default size limit.
int CmdHash(int argc, char **argv) {
    if (argc != 1)
        return argc == 0 ? UsageError("%s needs a FILE", "hash")
                         : UsageError("hash takes one FILE: unexpected %s", argv[1]);
    const char *path = argv[0];
    vesk_ioplugin *io = CreateAmscanIOPlugin(path, nullptr, 0, 0, -1, nullptr);
    if (io == nullptr) {
        fprintf(stderr, "sctrl_store_tool: cannot open %s as a regular file\n", path);
        return 1;
    }
    uint64_t size = 0;
    vesk_scan_result *result = vesk_event_new_scan_result();
    vesk_am_config *config = vesk_event_new_am_config();
    int rc = 1;
    if (result == nullptr || config == nullptr || (result->target = strdup(path)) == nullptr) {
        fprintf(stderr, "sctrl_store_tool: out of memory\n");
    } else if (io->GetSizeEx == nullptr || io->GetSizeEx(io->context, &size) != 0) {
        fprintf(stderr, "sctrl_store_tool: cannot read the size of %s\n", path);
    } else {
        config->hash_flags = SCTRL_HASH_FLAG_ENABLED | SCTRL_HASH_FLAG_MD5 | SCTRL_HASH_FLAG_SHA1 |
                             SCTRL_HASH_FLAG_SHA256;
        config->max_hash_file_size_mb = HASH_VALUE_FILE_DEFAULT_SIZE_MB;
        SctrlHashSetConfig(config, &result->hash_config);
        result->target_size = size;
        int code = SctrlCalculateFileHashes(io, result);
        if (code == SCTRL_HASH_ERR_TOO_LARGE) {
            fprintf(stderr, "sctrl_store_tool: %s is over the hash size limit (%u bytes)\n", path,
                    result->hash_config.maxHashFileSizeBytes);
        } else if (code != SCTRL_HASH_OK) {
            fprintf(stderr, "sctrl_store_tool: the digests of %s failed (result %d)\n", path, code);
        } else {
            const uint32_t done = result->hash_types_done;
            if (done & SCTRL_HASH_MD5)
                printf("md5 %s\n", result->file_md5);
            if (done & SCTRL_HASH_SHA1)
                printf("sha1 %s\npath-sha1 %s\n", result->file_sha1, result->path_sha1);
            if (done & SCTRL_HASH_SHA256)
                printf("sha256 %s\n", result->file_sha256);
            rc = fflush(stdout) == 0 ? 0 : 1;
        }
    }
    vesk_event_free_am_config(config);
    vesk_event_free_scan_result(result);
    FreeAmscanIOPlugin(io);
    return rc;
}

struct Command {
    const char *name;
    int (*run)(int argc, char **argv); // the arguments after the name
};

constexpr Command kCommands[] = {
    {"dt", CmdDt},
    {"hash", CmdHash},
};

} // namespace

int main(int argc, char **argv) {
    int at = 1;
    if (at < argc && (strcmp(argv[at], "-h") == 0 || strcmp(argv[at], "--help") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (at < argc && strcmp(argv[at], "-C") == 0) {
        if (at + 1 >= argc)
            return UsageError("%s needs a folder", "-C");
        if (chdir(argv[at + 1]) != 0) {
            fprintf(stderr, "sctrl_store_tool: cannot enter %s: %s\n", argv[at + 1],
                    strerror(errno));
            return kUsageError;
        }
        at += 2;
    }
    if (at >= argc)
        return UsageError("%s", "missing COMMAND");
    if (argv[at][0] == '-')
        return UsageError("unknown option %s", argv[at]);

    vesk_log_mask = 0x3f; // up to level 5: refusals and skipped lines
    g_log_set_handler(NULL, (GLogLevelFlags)(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL), LogToStderr,
                      nullptr);
    for (const Command &c : kCommands)
        if (strcmp(argv[at], c.name) == 0)
            return c.run(argc - at - 1, argv + at + 1);
    return UsageError("unknown command %s", argv[at]);
}
