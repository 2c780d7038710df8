/* The data-type re-classifier: refines the engine's (major, minor) pair of a
 * file from its signature, its extension and scans of its head and tail,
 * with the text classifier and the banking-message scanners it uses. */
#ifndef SAPSCAN_DTYPE_H
#define SAPSCAN_DTYPE_H

#include <stdint.h>

#include "scan_ctx.h"
#include "vesk_defs.h"
#include "vesk_ioplugin.h"

VESK_C_BEGIN

/* Changes *major and *minor in place; extension (without the dot, any case)
 * may be NULL. Always 0: an I/O failure leaves the pair as far as it got. */
VESK_EXPORT int sapscan_check_dtype(vesk_ioplugin *io, const char *extension, int32_t *major,
                                    int32_t *minor);

/* Text classification flags of check_text_file; 0 means not text. */
#define DT_TEXT 0x001
#define DT_HTML 0x002
#define DT_SCRIPT 0x004
#define DT_XML 0x008
#define DT_SVG 0x010
#define DT_XSL 0x020
#define DT_XHTML 0x040
#define DT_DELIMITED 0x080
#define DT_HTA 0x100

/* The head of the file after a byte-order mark of mark_size bytes, walked in
 * mode; rows gets the number of complete lines. */
int check_text_file(vesk_ioplugin *io, uint32_t mark_size, uint32_t mode, uint32_t sniffed,
                    int *rows);

/* Banking messages, run through scan_file: 512 for a recognised SWIFT FIN
 * message (the callback walks the message's states from its heading) or
 * MT940 statement; 0 otherwise. */
#define DT_BANKING_FOUND 512
int32_t scan_swift_block_open(scan_ctx *ctx, const uint8_t *history, const uint8_t *cursor,
                              uint32_t length, const uint8_t **out_cursor, uint32_t mode);
int32_t scan_text_buf_for_swift_mt940(scan_ctx *ctx, const uint8_t *history, const uint8_t *cursor,
                                      uint32_t length, const uint8_t **out_cursor, uint32_t mode);

VESK_C_END

#endif
