/* libvesk_tessel stand-in: the cloud reputation module's table of seven
 * operations, returned by get_tessel_operations. */
#ifndef TESSEL_OPS_H
#define TESSEL_OPS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vesk_tessel_init {
    int (*purge_cache)(void); /* called when cloud verdicts change */
    uint32_t try_update;
    uint32_t ipresolve_mode;
} vesk_tessel_init;

typedef struct vesk_tessel_operations {
    void *(*init)(const vesk_tessel_init *init); /* NULL: module unusable */
    void (*fini)(void *ctx);
    void (*start)(void *ctx);
    void (*stop)(void *ctx);
    void *(*engine_handle)(void *ctx, int reserved);           /* the engine's ZR_TESSEL_HANDLE */
    int (*apply_config)(void *ctx, const void *global_config); /* 0 accepts */
    void (*report_error)(void *ctx, int kind);
} vesk_tessel_operations;

const vesk_tessel_operations *get_tessel_operations(void);

/* Test seams of the library build (absent from the no-library build). */
typedef struct tessel_standin_counts {
    int init, fini, start, stop, engine_handle, apply_config, report_error;
    uint32_t last_try_update, last_ipresolve_mode;
    int started; /* 1 between start and stop */
} tessel_standin_counts;
void tessel_standin_reset(void);
void tessel_standin_fail_init(int fail);
void tessel_standin_set_apply_result(int rc);
tessel_standin_counts tessel_standin_get_counts(void);
/* Calls the purge callback given to init, as a verdict change would; -1
 * when there is none. */
int tessel_standin_purge(void);

#ifdef __cplusplus
}
#endif

#endif
