// The rule instruction assembler: element text as code (one instruction per
// statement) or, outside code, as pragmas that name and select pattern tags;
// and the edit strings of the editing instructions.
#ifndef KVX_ASM_CODE_H
#define KVX_ASM_CODE_H

#include <stddef.h>
#include <stdint.h>

struct kvx_pinfo;

// Handles one piece of collected character data (the reader hands it over
// at each line end and before each tag).
void kvx_code_text(kvx_pinfo *P, const char *s, size_t n);

// Whether character data is code now: inside a definition body (conType,
// sslConfig, context, sub) or a code-bearing rule element.
bool kvx_text_is_code(const kvx_pinfo *P);

// Decodes an edit string (escapes, hex pipes, at most 255 bytes) into the
// payload string pool as a length byte and the bytes; returns the offset of
// the length byte, or -1 after reporting the error.
int32_t addprocstr(kvx_pinfo *P, const char *text, size_t len);

#endif
