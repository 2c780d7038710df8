/* The content analyser's entry points for scan control: start-up and
 * shutdown of the shared tables, the encoding probe and the scan entry
 * points. A finding is a positive id; every other result is at most 0
 * (-12: out of memory or tables incomplete, -5: seek or read error). */
#ifndef SAPSCAN_H
#define SAPSCAN_H

#include <stdint.h>

#include "vesk_defs.h"
#include "vesk_ioplugin.h"

VESK_C_BEGIN

VESK_EXPORT int sapscan_scan_init(void);
VESK_EXPORT void sapscan_scan_fini(void);
VESK_EXPORT int sapscan_get_encoding(vesk_ioplugin *io, int *sniffed);
VESK_EXPORT int sapscan_scan_text(vesk_ioplugin *io, const char *name, uint32_t max_length,
                                  uint32_t mode);
VESK_EXPORT int sapscan_scan_bin(vesk_ioplugin *io, const char *name, uint32_t max_length,
                                 uint32_t mode);
VESK_EXPORT int sapscan_scan_gifar(vesk_ioplugin *io, const char *name, uint32_t max_length,
                                   uint32_t mode);
VESK_EXPORT int sapscan_scan_gifar_jar(vesk_ioplugin *io, const char *name, uint32_t mode);
VESK_EXPORT int sapscan_scan_pdf(vesk_ioplugin *io, const char *name, uint32_t max_length,
                                 uint32_t mode);
VESK_EXPORT int sapscan_sniff_encoding(const uint8_t *text, uint32_t length, int final);

VESK_C_END

#endif
