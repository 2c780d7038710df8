// Logging policies: the Field children of a LoggingPolicy, the built-in
// simple policies of the presets, the completion at the end tag and the
// order of the policies in the compiled file.
#ifndef KVX_LOG_POLICY_H
#define KVX_LOG_POLICY_H

#include <stdint.h>

#include "kvx_records.h"

struct kvx_pinfo;

// Reader state 7: one field block of the open policy.
void parseLoggingPolicy(kvx_pinfo *P, const char *el, const char **attr);
// Appends one complete policy; options 0x100 builds nothing.
void buildSimpleLoggingPolicy(kvx_pinfo *P, int id, int prio, int proto, int dir, int32_t lo,
                              int32_t hi, int opts);
// At the LoggingPolicy end tag.
void kvx_logpolicy_complete(kvx_pinfo *P, kvx_logpolicy *lp);
// Priority descending; used with a stable sort, so ties keep document order.
bool cmp_logrule(const kvx_logpolicy &a, const kvx_logpolicy &b);

#endif
