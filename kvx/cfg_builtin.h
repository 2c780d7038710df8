// Final assembly of the packet side: the built-in packet filters that keep
// the agent, the manager and basic network services reachable, and the
// micro packet filter bitmaps built from the leading bypass filters.
#ifndef KVX_CFG_BUILTIN_H
#define KVX_CFG_BUILTIN_H

struct kvx_pinfo;

// Appends the built-in filters to the packet tables (before their sort).
void kvx_builtin_filters(kvx_pinfo *P);
// The DHCP client filters for IPv4 and IPv6, each with its reverse.
void add_antiAgentOffLine_DHCPClient(kvx_pinfo *P);
// After the packet-filter sort.
void build_microtables(kvx_pinfo *P);

#endif
