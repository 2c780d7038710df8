// What the packet-engine parsers collect over one compile: the shared
// entry arrays, the list records and their ids, the packet filters and the
// logging policies. Part of the compile state.
#ifndef KVX_PKT_STATE_H
#define KVX_PKT_STATE_H

#include <stdint.h>

#include <vector>

#include "cfg_maps.h"
#include "kvx_records.h"

// List records: first entry and count in the shared entry arrays.
struct kvx_iplist {
    uint32_t am_first, am_count, rng_first, rng_count;
};
struct kvx_span {
    uint32_t first, count;
};

// What the packet-engine parsers collect over one compile; the arrays are
// moved into the packet tables and the top record at assembly.
struct kvx_pktstate {
    // Shared entry arrays.
    std::vector<kvx_addrent> addrmasks;
    std::vector<kvx_addrent> ranges;
    std::vector<kvx_portent> ports;
    std::vector<kvx_macent> macs;
    std::vector<kvx_userent> users;

    // List records and their id maps.
    std::vector<kvx_iplist> iplists;
    imap ipids;
    std::vector<kvx_span> portlists;
    imap portids;
    std::vector<kvx_span> maclists;
    imap macids;
    std::vector<kvx_span> userlists;
    imap userids;
    std::vector<kvx_schedule> schedules = std::vector<kvx_schedule>(1); // entry 0: no schedule
    imap schedids;

    // Packet filters, and the open one until its end tag.
    std::vector<kvx_pktfilter> filters;
    kvx_pktfilter open_filter{};
    bool in_filter = false;
    bool drop_filter = false;   // guest mode: a filter naming a context
    bool neutral_flags = false; // "Allow solicited ICMP replies"

    // Logging policies; the open one is the last.
    std::vector<kvx_logpolicy> policies;
    bool in_policy = false;

    // The open user list.
    bool in_userlist = false;
    bool userlist_has_id = false;
    int32_t userlist_id = 0;
    uint32_t userlist_start = 0;

    // A document filter already lets the agent's or the manager's port in.
    bool agent_port_covered = false;
    bool manager_port_covered = false;
};

// Empties the packet state.
void kvx_pkt_reset(kvx_pktstate *S);

#endif
