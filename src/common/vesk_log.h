/* The one log call every component uses, and the framework's logging:
 * a GLib default handler that queues records, one writer thread that owns
 * every log file (rotation, per-machine copies), and the tunables the host
 * sets before vesk_log_init. */
#ifndef VESK_LOG_H
#define VESK_LOG_H

#include <glib.h>
#include <stdint.h>
#include <stdio.h>

#include "vesk_defs.h"

VESK_C_BEGIN

/* Tunables, set by the host before vesk_log_init. */
extern int vesk_log_mask;            /* bit L on: level L is produced (default 31) */
extern int vesk_log_queue_size;      /* queue length at which new lines are dropped */
extern int vesk_log_file_MB;         /* rotation size in MiB */
extern int vesk_log_file_count;      /* files kept, the live one included; < 2: no rotation */
extern char *vesk_log_path;          /* folder of the log files; allocated, freed by fini */
extern char *vesk_watchdog_log_path; /* log file of the monitor process */
extern int vesk_log_stop;            /* 0 while logging runs */
extern const char *vesk_log_prinames[8];
extern const char *VESK_LOG_DOM0;

/* Counters; changed only atomically. */
extern int g_log_new_count; /* messages made, also the sequence source */
extern int g_log_delete_count;
extern int g_log_error_count;
extern int q_drop_len; /* lines dropped on a full queue */

/* Wall-clock time of a record: seconds and microseconds. */
typedef struct vesk_log_time {
    gint64 tv_sec;
    glong tv_usec;
} vesk_log_time;

/* One queued line. vesk_log_message_new makes it one block: the texts sit
 * behind the record and go with it in vesk_log_message_delete. */
typedef struct _vesk_log_message {
    int level; /* GLib level flags of the call, or 5 for the logger's own lines */
    vesk_log_time time;
    char *uuid;   /* the producing thread's machine tag, or NULL */
    char *domain; /* or NULL */
    char *text;   /* or NULL */
    uint32_t pid;
    uint32_t tid;
    int seq;
} _vesk_log_message;

/* One open log file: the main log or a per-machine log. */
typedef struct _vesk_log_info {
    char *uuid; /* NULL for the main log */
    char *name; /* base name of the file */
    int rotate_index;
    int file_count;
    int file_mb;
    FILE *file;     /* "<vesk_log_path>/<name>.log" for appending, or NULL */
    int line_count; /* lines written into this file; paces its rotation check */
    int dirty;      /* lines written since the last flush */
} _vesk_log_info;

/* Owned by the writer thread (the queue and thread by init/fini). */
extern GAsyncQueue *vesk_log_queue;
extern GThread *vesk_log_thread;
extern uint32_t vesk_log_tid;
extern _vesk_log_info *vesk_am_log;
extern char *uuid_contents;
extern char **uuid_filter;

void vesk_log_key_init(void);
void vesk_log_init(void);
void vesk_log_fini(void);
void vesk_log_handler(const gchar *domain, GLogLevelFlags flags, const gchar *message,
                      gpointer user_data);

void vesk_log_set_uuid(const char *uuid);
const char *vesk_log_get_uuid(void);

/* Writes one line at once, in the caller's thread (the logger's own lines). */
void vesk_log_log(FILE *stream, const char *fmt, ...) G_GNUC_PRINTF(2, 3);

_vesk_log_message *vesk_log_message_new(const char *domain, int level, const char *text);
void vesk_log_message_delete(_vesk_log_message *msg);
_vesk_log_info *vesk_log_info_new(const char *process_name, const char *uuid);
void vesk_log_info_delete(_vesk_log_info *info);
void vesk_log_open(_vesk_log_info *info);
void vesk_log_close(_vesk_log_info *info);
void vesk_log_format_log(FILE *stream, const _vesk_log_message *msg, int to_stdout, FILE *second);
void vesk_log_handle_message(_vesk_log_info *main_log, GHashTable *machine_logs,
                             const _vesk_log_message *msg);
void vesk_log_rotate(_vesk_log_info *info);
void vesk_log_monitor(FILE *stream);
gpointer vesk_log_mainloop(gpointer data);

uint32_t get_thread_ID(void);

VESK_C_END

#define VESK_LOG_ON(level) ((vesk_log_mask & (1 << (level))) != 0)

#define VESK_LOG(level, fmt, ...)                                                                  \
    do {                                                                                           \
        if (VESK_LOG_ON(level))                                                                    \
            g_log(NULL, G_LOG_LEVEL_MESSAGE, "[kv_am/%d] | " fmt " | %s:%d:%s", (int)(level),      \
                  ##__VA_ARGS__, __FILE_NAME__, __LINE__, __func__);                               \
    } while (0)

#endif
