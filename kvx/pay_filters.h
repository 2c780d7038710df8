// Payload filters: the children of a filter (rules, variables, options) and
// the control elements of rule code in filters, subs and contexts.
#ifndef KVX_PAY_FILTERS_H
#define KVX_PAY_FILTERS_H

#include "kvx_records.h"

struct kvx_pinfo;

// Rule record flag bits.
#define KVX_RULE_OFFSET (1ull << 39)
#define KVX_RULE_COUNTS (1ull << 38)
#define KVX_RULE_CASE (1ull << 37)
#define KVX_RULE_INIT (1ull << 36)
#define KVX_RULE_PG (1ull << 35)
#define KVX_RULE_TYPE_TCP (1ull << 33)
#define KVX_RULE_TYPE_UDP (1ull << 32)
// Application-type record bits a filter's rules set.
#define KVX_APP_TAG0_RULES (1u << 26)
#define KVX_APP_TAG1_RULES (1u << 25)

// Start tags in a sub or context (state 2) and in a filter (state 3).
void parsePayloadFilter(kvx_pinfo *P, const char *el, const char **attr);
// End tags of the payload languages (rule elements and control elements,
// then those of the lexer types); returns whether it took the tag.
bool kvx_language_end(kvx_pinfo *P, const char *el);

// The rule whose code is being read, or null.
kvx_rule *kvx_current_rule(kvx_pinfo *P);

#endif
