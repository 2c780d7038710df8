/* The one log call every component uses, the tunables the host sets before
 * vesk_log_init, and the public calls of the framework's logging: a GLib
 * default handler that queues records for one writer thread, which owns
 * every log file (its internals: vesk_log_writer.h). */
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
extern int q_drop_len; /* lines dropped: queue full, or no writer to take them */

void vesk_log_key_init(void);
void vesk_log_init(void);
void vesk_log_fini(void);
void vesk_log_handler(const gchar *domain, GLogLevelFlags flags, const gchar *message,
                      gpointer user_data);

void vesk_log_set_uuid(const char *uuid);
const char *vesk_log_get_uuid(void);

/* Writes one line at once, in the caller's thread (the logger's own lines). */
void vesk_log_log(FILE *stream, const char *fmt, ...) G_GNUC_PRINTF(2, 3);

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
