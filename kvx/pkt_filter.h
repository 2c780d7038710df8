// Packet-level rules of the rule document: the reusable address, port, MAC
// and user lists, schedules, logging-policy records and packet filters, and
// their placement into the packet tables of the compiled configuration.
#ifndef KVX_PKT_FILTER_H
#define KVX_PKT_FILTER_H

#include "cfg_parse.h"
#include "pkt_lists.h"

#include <stdint.h>

// Element handlers of the packet-engine, packet-filter and user-list states.
void parsePacketFilter(kvx_pinfo *P, const char *el, const char **attr);
void parsePacketRule(kvx_pinfo *P, const char *el, const char **attr);
void parseUserList(kvx_pinfo *P, const char *el, const char **attr);
// End tags of PacketFilter, LoggingPolicy and UserList; true when taken.
bool kvx_packet_end(kvx_pinfo *P, const char *el);

// The IP part of an endpoint block from ip/ipMask, ipFrom/ipTo or ipListId
// (nullptr when absent).
void parseEmbeddedIpList(kvx_pinfo *P, const char *ip, const char *mask, const char *from,
                         const char *to, const char *listid, kvx_iplist *out);

// Whether the filter lets one of the ports of the comma-separated text in.
int ruleFilters3bPortList(kvx_pinfo *P, const kvx_pktfilter *f, const kvx_endpoint *dst,
                          const char *ports);

// Priority descending, then action code descending.
bool cmp_pfrule(const kvx_pktfilter &a, const kvx_pktfilter &b);

// After the document: the arrays go into the packet tables and the
// policies into the top record. The sort runs last, after the built-ins.
void kvx_packet_collect(kvx_pinfo *P);
void kvx_packet_sort(kvx_pinfo *P);

#endif
