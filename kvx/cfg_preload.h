// Seeding a compile from an earlier compiled filter file ("preload.hnf").
#ifndef KVX_CFG_PRELOAD_H
#define KVX_CFG_PRELOAD_H

#include "cfg_parse.h"

// Reads dir/preload.hnf (the current folder when dir is empty) through the
// file reader and copies its definitions into the reader state and the rule
// tables record. A missing or bad file is reported and ignored; only a bad
// mini magic ends the process.
void kvx_preload(kvx_pinfo *P, const char *dir);

#endif
