// Seeding a compile from an earlier compiled filter file ("preload.hnf"),
// and writing the compiled file in place of an output path.
#ifndef KVX_CFG_PRELOAD_H
#define KVX_CFG_PRELOAD_H

#include "cfg_parse.h"

// Reads dir/preload.hnf (the current folder when dir is empty) through the
// file reader and copies its definitions into the reader state and the rule
// tables record. A missing or bad file is reported and ignored; only a bad
// mini magic ends the process.
void kvx_preload(kvx_pinfo *P, const char *dir);

// Writes the compiled file to an unnamed file in outpath's folder (a named
// temporary file where the file system has none), flushed, synced, given
// the mode a new file would get, and renamed over outpath; on failure only
// the temporary file goes. An outpath that is not a regular file is left
// alone and refused. Frees what top points to. 0, or -1 after its message.
int kvx_write_output(kvx_topcfg *top, const char *outpath);

#endif
