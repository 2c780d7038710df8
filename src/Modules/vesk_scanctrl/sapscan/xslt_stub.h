/* The XSLT hook: no XSLT engine is part of the system, so these stubs keep
 * the shape for one and never produce output. */
#ifndef SAPSCAN_XSLT_STUB_H
#define SAPSCAN_XSLT_STUB_H

#include <stdint.h>

#include "scan_ctx.h"

VESK_C_BEGIN

typedef struct xslt_hook_arg {
    scan_ctx *ctx;
    int32_t mode;
} xslt_hook_arg;

typedef int32_t (*xslt_result_fn)(const uint8_t *text, int32_t length, void *arg);
typedef void *(*xslt_final_fn)(void *arg);

int xslt_init(void);
int xslt_transform(const char *document, const char *stylesheet, void *arg, xslt_result_fn result,
                   xslt_final_fn final);
void xslt_fini(void);

int32_t scan_html_xslt_result(const uint8_t *text, int32_t length, void *arg);
void *scan_html_xslt_result_final(void *arg);

VESK_C_END

#endif
