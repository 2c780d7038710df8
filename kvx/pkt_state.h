// What the packet-engine parsers collect over one compile: the shared
// entry arrays, the list records and their ids, the packet filters and the
// logging policies. Part of the compile state.
#ifndef KVX_PKT_STATE_H
#define KVX_PKT_STATE_H

#include <stdint.h>

#include "cfg_maps.h"
#include "kvx_records.h"

// List records: first entry and count in the shared entry arrays.
struct kvx_iplist {
    uint32_t am_first, am_count, rng_first, rng_count;
};
struct kvx_span {
    uint32_t first, count;
};

// What the packet-engine parsers collect over one compile.
struct kvx_pktstate {
    // Shared entry arrays.
    kvx_addrent *addrmasks = nullptr;
    int naddrmasks = 0, capaddrmasks = 0;
    kvx_addrent *ranges = nullptr;
    int nranges = 0, capranges = 0;
    kvx_portent *ports = nullptr;
    int nports = 0, capports = 0;
    kvx_macent *macs = nullptr;
    int nmacs = 0, capmacs = 0;
    kvx_userent *users = nullptr;
    int nusers = 0, capusers = 0;

    // List records and their id maps.
    kvx_iplist *iplists = nullptr;
    int niplists = 0, capiplists = 0;
    imap ipids;
    kvx_span *portlists = nullptr;
    int nportlists = 0, capportlists = 0;
    imap portids;
    kvx_span *maclists = nullptr;
    int nmaclists = 0, capmaclists = 0;
    imap macids;
    kvx_span *userlists = nullptr;
    int nuserlists = 0, capuserlists = 0;
    imap userids;
    kvx_schedule *schedules = nullptr; // entry 0 means no schedule
    int nschedules = 1, capschedules = 0;
    imap schedids;

    // Packet filters; the open one is filters[nfilters] until its end tag.
    kvx_pktfilter *filters = nullptr;
    int nfilters = 0, capfilters = 0;
    bool in_filter = false;
    bool drop_filter = false;   // guest mode: a filter naming a context
    bool neutral_flags = false; // "Allow solicited ICMP replies"

    // Logging policies; the open one is the last.
    kvx_logpolicy *policies = nullptr;
    int npolicies = 0, cappolicies = 0;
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

// Frees what the packet state holds and empties it.
void kvx_pkt_reset(kvx_pktstate *S);

#endif
