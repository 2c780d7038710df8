/* sctrl_store_tool: scan control's stores by hand, for people and tests, in a
 * working directory of its own: the data-type table and its dump, a file's
 * digests, and the quarantine store under "../guests", each file read through
 * the real I/O plug-in and encoded by the engine. */
#include <errno.h>
#include <glib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "amscan_ioplugin.h"
#include "qjdt.h"
#include "quarantine.h"
#include "sctrl_hash.h"
#include "vesk_am_config.h"
#include "vesk_event.h"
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
    "             (a regular file up to the default hash size limit)\n"
    "  qtn quarantine FILE [UUID]\n"
    "             move FILE into the store of machine UUID (else the local host,\n"
    "             \"" QTN_LOCAL_UUID "\") and print its id; default limits\n"
    "  qtn restore ID   put the local host's item ID back where it came from\n"
    "  qtn delete PATH  remove the item \"../guests/UUID/quarantined/ID\"\n"
    "  qtn usage        recount and print the store's usage in kB\n";

// Exit code for a bad command line or a folder that cannot be entered; a command that was
// understood but failed returns 1.
constexpr int kUsageError = 2;

// fmt goes to fprintf as the format with arg as its one argument, so callers pass a literal
// holding exactly one %s, even for a fixed message. The code is returned so that a caller can
// leave with it in the same statement.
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

// Writes by length, so zero bytes in the file do not cut the output short. stdout is buffered, and
// the flush is where a failed write of the last bytes shows, which is why it decides the return
// code.
int PrintFile(const char *path) {
    gchar *text = nullptr;
    gsize len = 0;
    GError *e = nullptr;
    if (!g_file_get_contents(path, &text, &len, &e)) {
        // On failure GLib sets the error and leaves no text, so the error is the one thing to free
        // here.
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
    // The dump is printed back only after it was written with result 0; otherwise an older dump
    // left in the folder could be taken for the new one.
    int rc = DumpDataTypeTable("./dt_qjdt.dbg") == 0 ? PrintFile("./dt_qjdt.dbg") : 1;
    if (rc != 0)
        fprintf(stderr, "sctrl_store_tool: the dump was not written\n");
    // Reached after a failed dump as well, so a loaded override does not outlive the command.
    ResetDataTypeTable();
    return rc;
}

// Read as a scan reads it: through the plug-in, with the settings of a scan
// configuration that wants every kind at the default size limit.
int CmdHash(int argc, char **argv) {
    // With no argument there is no extra word to name, so the command's own name fills the %s;
    // with two or more, argv[1] is the first one too many.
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
    // Stays 1 until the digests have been printed and flushed, so the error branches need only
    // their message before they fall through to the shared cleanup.
    int rc = 1;
    // The chain stops at the first failure, so target is written only when both objects exist. The
    // strdup copy may stay in the result until it is freed, unlike the GLib text in QtnQuarantine.
    if (result == nullptr || config == nullptr || (result->target = strdup(path)) == nullptr) {
        fprintf(stderr, "sctrl_store_tool: out of memory\n");
    } else if (io->GetSizeEx == nullptr || io->GetSizeEx(io->context, &size) != 0) {
        fprintf(stderr, "sctrl_store_tool: cannot read the size of %s\n", path);
    } else {
        config->hash_flags = SCTRL_HASH_FLAG_ENABLED | SCTRL_HASH_FLAG_MD5 | SCTRL_HASH_FLAG_SHA1 |
                             SCTRL_HASH_FLAG_SHA256;
        config->max_hash_file_size_mb = HASH_VALUE_FILE_DEFAULT_SIZE_MB;
        // SctrlCalculateFileHashes receives just the plug-in and the result, so the settings and
        // the target size must both be in the result before that call.
        SctrlHashSetConfig(config, &result->hash_config);
        result->target_size = size;
        int code = SctrlCalculateFileHashes(io, result);
        if (code == SCTRL_HASH_ERR_TOO_LARGE) {
            fprintf(stderr, "sctrl_store_tool: %s is over the hash size limit (%u bytes)\n", path,
                    result->hash_config.maxHashFileSizeBytes);
        } else if (code != SCTRL_HASH_OK) {
            fprintf(stderr, "sctrl_store_tool: the digests of %s failed (result %d)\n", path, code);
        } else {
            // Prints by what was finished, not by what was asked for. The path digest has no test
            // of its own and goes out with SHA-1.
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

// A notice the store sends (quarantine full) is delivered before the exit.
void WaitForEvents() {
    // Polls the count of events in flight, at most 500 times with 10 ms between, so the exit is
    // held up for about 5 seconds at worst. After that it returns even if events are still
    // pending, and without a context it returns at once.
    vesk_ctx *ctx = get_vesk_ctx();
    for (int i = 0; ctx != nullptr && i < 500; ++i) {
        if (__atomic_load_n(&ctx->in_flight, __ATOMIC_ACQUIRE) == 0)
            return;
        g_usleep(10000);
    }
}

// Codes without a text of their own fall through to the last line, which points at the messages
// LogToStderr has already printed.
const char *QuarantineReason(int code) {
    switch (code) {
    case QTN_ERR_NO_ROOM:
        return "no room: over the file-size limit, or the store is full";
    case QTN_ERR_CREATE:
        return "the item cannot be created: unsafe uuid or store folder";
    case QTN_ERR_COPY:
        return "the file could not be copied whole";
    case QTN_ERR_INFO:
        return "the path file could not be written";
    case QTN_ERR_ENCODE:
        return "the engine could not encode the backup";
    case QTN_ERR_ENCODE_SPACE:
        return "no space for the backup";
    }
    return "see the log lines";
}

// The scan result serves as the carrier of the machine UUID and the source path for
// quarantine_file, which hands back the new item's id. The id alone goes to stdout and errors go
// to stderr, so a script can capture it and pass it to restore.
int QtnQuarantine(int argc, char **argv) {
    if (argc < 1 || argc > 2)
        return argc == 0 ? UsageError("%s needs a FILE", "qtn quarantine")
                         : UsageError("qtn quarantine takes FILE [UUID]: unexpected %s", argv[2]);
    vesk_scan_result *result = vesk_event_new_scan_result();
    if (result == nullptr) {
        fprintf(stderr, "sctrl_store_tool: out of memory\n");
        return 1;
    }
    const char *uuid = argc == 2 ? argv[1] : QTN_LOCAL_UUID;
    // A text as long as the array is refused too, since the terminator needs a byte. The snprintf
    // below therefore cannot cut a UUID short and file the item under a different name.
    if (strlen(uuid) >= sizeof result->vm_uuid) {
        vesk_event_free_scan_result(result);
        return UsageError("UUID %s is too long", uuid);
    }
    snprintf(result->vm_uuid, sizeof result->vm_uuid, "%s", uuid);
    // The backup records the path it is restored to: make it absolute.
    result->target = g_canonicalize_filename(argv[0], nullptr);
    int rc = 1;
    vesk_ioplugin *io = CreateAmscanIOPlugin(result->target, nullptr, 0, 0, -1, nullptr);
    if (io == nullptr) {
        fprintf(stderr, "sctrl_store_tool: cannot open %s as a regular file\n", argv[0]);
    } else {
        // Must precede quarantine_file, which can refuse a file because the store is full and so
        // depends on a current usage count.
        quarantine_check_usage(nullptr); // as the scheduler would have
        char id[QTN_ID_LEN] = "";
        uint64_t qtn_size = 0;
        int code = quarantine_file(io, result, id, &qtn_size, QTN_TYPE_QUARANTINE);
        if (code == 0) {
            printf("%s\n", id);
            rc = fflush(stdout) == 0 ? 0 : 1;
        } else {
            fprintf(stderr, "sctrl_store_tool: quarantine of %s failed (result %d): %s\n", argv[0],
                    code, QuarantineReason(code));
        }
        FreeAmscanIOPlugin(io);
    }
    // The store frees what it did not hand on; the target text is GLib's.
    g_free(result->target);
    // Cleared before the result is freed, so that vesk_event_free_scan_result finds no target to
    // release a second time.
    result->target = nullptr;
    vesk_event_free_scan_result(result);
    return rc;
}

// restore and delete: one name in, 0 or 404 or the failing call's code out.
int QtnItem(const char *what, int (*op)(const char *), int argc, char **argv) {
    // Shared body of restore and delete: the caller supplies the operation, and what names it in
    // the messages. The argument is passed on as typed, an ID for restore and a store path for
    // delete.
    if (argc != 1) {
        // The joined name must outlive the UsageError call that reads its c_str, hence a named
        // string in this block.
        std::string cmd = std::string("qtn ") + what;
        return argc == 0 ? UsageError("%s needs one argument", cmd.c_str())
                         : UsageError("unexpected %s", argv[1]);
    }
    int code = op(argv[0]);
    if (code == 0) {
        printf("%s %s\n", strcmp(what, "restore") == 0 ? "restored" : "deleted", argv[0]);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (code == QTN_NOT_FOUND)
        fprintf(stderr, "sctrl_store_tool: no item %s\n", argv[0]);
    else
        fprintf(stderr, "sctrl_store_tool: %s of %s failed (result %d)\n", what, argv[0], code);
    return 1;
}

int QtnRestore(int argc, char **argv) {
    return QtnItem("restore", restore_file, argc, argv);
}

int QtnDelete(int argc, char **argv) {
    return QtnItem("delete", delete_file, argc, argv);
}

int QtnUsage(int argc, char **argv) {
    if (argc != 0)
        return UsageError("qtn usage takes no argument: unexpected %s", argv[0]);
    // The recount comes before the read, so the printed figure reflects the store as it is now.
    quarantine_check_usage(nullptr);
    printf("%llu kB\n", (unsigned long long)quarantine_get_info().usage_kb);
    return fflush(stdout) == 0 ? 0 : 1;
}

// One row of a dispatch table. run may be called with argc 0, so a handler checks argc before it
// reads argv[0].
struct Command {
    const char *name;
    int (*run)(int argc, char **argv); // the arguments after the name
};

constexpr Command kQtnCommands[] = {
    {"quarantine", QtnQuarantine},
    {"restore", QtnRestore},
    {"delete", QtnDelete},
    {"usage", QtnUsage},
};

// The event context is set up only once a subcommand name has matched, so a mistyped name ends in
// the usage text without it. WaitForEvents runs after the subcommand whether it succeeded or
// failed.
int CmdQtn(int argc, char **argv) {
    if (argc == 0)
        return UsageError("%s needs a subcommand", "qtn");
    for (const Command &c : kQtnCommands) {
        if (strcmp(argv[0], c.name) != 0)
            continue;
        // The full notice travels as an event.
        if (init_vesk_ctx() == nullptr) {
            fprintf(stderr, "sctrl_store_tool: no event context\n");
            return 1;
        }
        // Drops the subcommand name: for "qtn restore 7" this function gets argc 2, and QtnRestore
        // gets argc 1 with "7" as argv[0].
        int rc = c.run(argc - 1, argv + 1);
        WaitForEvents();
        return rc;
    }
    return UsageError("unknown qtn subcommand %s", argv[0]);
}

constexpr Command kCommands[] = {
    {"dt", CmdDt},
    {"hash", CmdHash},
    {"qtn", CmdQtn},
};

} // namespace

int main(int argc, char **argv) {
    int at = 1;
    // Help is recognised as the first argument only; after "-C DIR" the same "-h" is reported as
    // an unknown option.
    if (at < argc && (strcmp(argv[at], "-h") == 0 || strcmp(argv[at], "--help") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    // The folder is entered before any command runs, so relative FILE arguments, the dump file and
    // "../guests" all resolve from DIR and not from where the tool was started.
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
    // Installed before the dispatch so that messages from the commands reach it. GLib passes a
    // fatal message to a handler only if the handler's mask includes the fatal flag, so it is
    // added to the levels.
    g_log_set_handler(NULL, (GLogLevelFlags)(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL), LogToStderr,
                      nullptr);
    // For "-C d qtn restore 7" argc is 6 and at is 3, so CmdQtn gets 6 - 3 - 1 = 2 arguments,
    // starting at "restore".
    for (const Command &c : kCommands)
        if (strcmp(argv[at], c.name) == 0)
            return c.run(argc - at - 1, argv + at + 1);
    return UsageError("unknown command %s", argv[at]);
}
