/* The one log call every component uses: gated by vesk_log_mask before any
 * argument is built, then handed to g_log, whose default handler the
 * framework owns. */
#ifndef VESK_LOG_H
#define VESK_LOG_H

#include <glib.h>

#include "vesk_defs.h"

VESK_C_BEGIN
extern int vesk_log_mask;
VESK_C_END

#define VESK_LOG_ON(level) ((vesk_log_mask & (1 << (level))) != 0)

#define VESK_LOG(level, fmt, ...)                                                              \
    do {                                                                                       \
        if (VESK_LOG_ON(level))                                                                \
            g_log(NULL, G_LOG_LEVEL_MESSAGE, "[kv_am/%d] | " fmt " | %s:%d:%s", (int)(level), \
                  ##__VA_ARGS__, __FILE_NAME__, __LINE__, __func__);                           \
    } while (0)

#endif
