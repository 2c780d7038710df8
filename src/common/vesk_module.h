/* The module ABI: the nine-operation table that every module library hands
 * the framework through its one exported entry point get_vesk_operations. */
#ifndef VESK_MODULE_H
#define VESK_MODULE_H

#include <stddef.h>
#include <stdint.h>

#include "vesk_defs.h"

VESK_C_BEGIN

struct _vesk_event;

/* Slot order is fixed; init, destroy, start, stop, receive_event and
 * module_id must be set, crash and notify_stop may be NULL. The results of
 * stop and notify_stop are not used. */
typedef struct vesk_module_ops {
    void *(*init)(const char *args); /* NULL means failure */
    void (*destroy)(void *ctx);
    int (*start)(void *ctx); /* 0 means success */
    int (*stop)(void *ctx);
    uint32_t (*interested_event)(void *ctx);
    int (*receive_event)(void *ctx, struct _vesk_event *event, void **result,
                         uint64_t *result_size);
    uint32_t (*module_id)(void);
    void (*crash)(void *ctx);
    int (*notify_stop)(void *ctx);
} vesk_module_ops;

#define VESK_MODULE_ENTRY "get_vesk_operations"
typedef vesk_module_ops *(*vesk_get_operations_fn)(void);

VESK_C_END

#ifdef __cplusplus
static_assert(sizeof(vesk_module_ops) == 9 * sizeof(void *), "nine operation slots");
static_assert(offsetof(vesk_module_ops, notify_stop) == 8 * sizeof(void *),
              "notify_stop is slot 9");
#endif

#endif
