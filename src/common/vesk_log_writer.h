/* The log writer's internals, shared only by vesk_log.cpp and its tests:
 * the queued record, the open-file record, the state the writer thread owns
 * and the steps it runs. Callers log through vesk_log.h. */
#ifndef VESK_LOG_WRITER_H
#define VESK_LOG_WRITER_H

#include "vesk_log.h"

VESK_C_BEGIN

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

VESK_C_END

#endif
