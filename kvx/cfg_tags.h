// Final assembly of the payload rules: the event rules in event order with
// their per-event index, and per pattern tag the automaton, the
// single-byte tables and the match records the counters and the extended
// patterns need.
#ifndef KVX_CFG_TAGS_H
#define KVX_CFG_TAGS_H

#include "kvx_records.h"

struct kvx_pinfo;

// Event, then the first instruction; used with a stable sort.
bool cmp_eventrule(const kvx_rule &a, const kvx_rule &b);

// Sorts the event rules, records each event's first rule, notes the events
// without rules and appends the closing rule; fills the rule tables.
void kvx_event_rules(kvx_pinfo *P);

// Builds the automaton of every tag that has patterns into its descriptor
// and fills both single-byte tables; reads the payload string pool of P.
void kvx_build_tags(kvx_pinfo *P);

// Highest counter number a tag may use.
constexpr int KVX_MAX_COUNTER = 8191;

#endif
