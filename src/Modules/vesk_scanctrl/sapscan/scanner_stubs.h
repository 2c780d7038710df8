/* Scanners whose own code comes later: each consumes its input and reports
 * nothing until then. */
#ifndef SAPSCAN_SCANNER_STUBS_H
#define SAPSCAN_SCANNER_STUBS_H

#include "scan_ctx.h"

/* The same four declarations stand in scanners.h, so a change to a signature here has to be made
   there and in the definitions too. The definitions write out_cursor on each call, so callers must
   pass a valid pointer. */
VESK_C_BEGIN

int32_t scan_asp_data(scan_ctx *ctx, const uint8_t *history, const uint8_t *cursor, uint32_t length,
                      const uint8_t **out_cursor, uint32_t mode);
int32_t scan_gifar(scan_ctx *ctx, const uint8_t *history, const uint8_t *cursor, uint32_t length,
                   const uint8_t **out_cursor, uint32_t mode);
int32_t scan_gifar_jar(scan_ctx *ctx, const uint8_t *history, const uint8_t *cursor,
                       uint32_t length, const uint8_t **out_cursor, uint32_t mode);
int32_t scan_pdf_data(scan_ctx *ctx, const uint8_t *history, const uint8_t *cursor, uint32_t length,
                      const uint8_t **out_cursor, uint32_t mode);

VESK_C_END

#endif
