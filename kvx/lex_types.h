// The children of a connection type (subs, variables, events, initial code,
// type definitions) and the payload lexer types: their 8-byte operations,
// the string, expression and byte-set records, the open blocks and their
// end tags.
#ifndef KVX_LEX_TYPES_H
#define KVX_LEX_TYPES_H

#include <stddef.h>
#include <stdint.h>

struct kvx_pinfo;

struct kvx_plugin {
    const char *name;
    int number;
};
constexpr size_t KVX_NPLUGINS = 11;
extern const kvx_plugin kvx_plugtab[KVX_NPLUGINS];

// Start tags of the children of a conType or sslConfig (state 6).
void parseConType(kvx_pinfo *P, const char *el, const char **attr);
// Start tags inside a type definition (state 1).
void parseTypedef(kvx_pinfo *P, const char *el, const char **attr);
// End tags of the payload languages that these parsers opened; returns
// whether it took the tag.
bool kvx_lex_end(kvx_pinfo *P, const char *el);

// Appends one lexer operation; returns its index.
int32_t kvx_lexop_add(kvx_pinfo *P, uint32_t op, int32_t arg);

#endif
