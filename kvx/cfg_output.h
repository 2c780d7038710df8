// Writing the compiled file in place of an output path.
#ifndef KVX_CFG_OUTPUT_H
#define KVX_CFG_OUTPUT_H

#include "kvx_records.h"

// Writes the compiled file to an unnamed file in outpath's folder (a named
// temporary file where the file system has none), flushed, synced, given
// the mode a new file would get, and renamed over outpath; on failure only
// the temporary file goes. An outpath that is not a regular file is left
// alone and refused. Frees what top points to. 0, or -1 after its message.
int kvx_write_output(kvx_topcfg *top, const char *outpath);

#endif
