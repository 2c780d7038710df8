// The parse driver: prepares the compile state and the top record, reads
// the document and turns what the parsers collected into the records.
#ifndef KVX_CFG_ASSEMBLE_H
#define KVX_CFG_ASSEMBLE_H

#include <openssl/bio.h>

#include "cfg_parse.h"

// Empties the compile state (freeing what it holds) and, with a top record,
// prepares it for a compile into that record.
void kvx_reader_reset(kvx_pinfo *P, kvx_topcfg *top);

// The compile with the state P, which the caller owns (parsefilters makes
// one for each compile; the tests keep theirs to look into it afterwards).
// Ends the process with status 1 when the document has errors (returns 1
// instead when P->keep_going is set).
int kvx_compile(kvx_pinfo *P, const char *dir, BIO *in, kvx_topcfg *top);

#endif
