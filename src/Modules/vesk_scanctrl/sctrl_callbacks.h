/* The engine's callbacks of a configuration engine, run on the scanning
 * thread inside ZRScanResource. */
#ifndef SCTRL_CALLBACKS_H
#define SCTRL_CALLBACKS_H

#include "zr_engine.h"

int sctrl_process_file(ZRHANDLE h, ZRPFCB *pfcb, int time, int *action);
int sctrl_pre_exact_arch(ZRHANDLE h, const char *path, const char *arch_name, void *ctx);
int sctrl_post_exact_arch(ZRHANDLE h, ZRRESOURCE *res, void *ctx);
int sctrl_process_ole_embed(ZRHANDLE h, ZROEI *oei, void *ctx);

#endif
