// Packet-level rules of the rule document: the reusable address, port, MAC
// and user lists, schedules, logging-policy records and packet filters, and
// their placement into the packet tables of the compiled configuration.
#ifndef KVX_PACKET_FILTER_H
#define KVX_PACKET_FILTER_H

#include "cfg_parse.h"

#include <stdint.h>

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

// The one packet state of a compile, and its reset (frees what it holds).
kvx_pktstate *kvx_pkt(void);
void kvx_pkt_reset(void);

// Element handlers of the packet-engine, packet-filter and user-list states.
void parsePacketFilter(kvx_pinfo *P, const char *el, const char **attr);
void parsePacketRule(kvx_pinfo *P, const char *el, const char **attr);
void parseUserList(kvx_pinfo *P, const char *el, const char **attr);
// End tags of PacketFilter, LoggingPolicy and UserList; true when taken.
bool kvx_packet_end(kvx_pinfo *P, const char *el);

// Item parsers: append to the shared arrays and give the first index and
// count. parseIp fills a 16-byte address and mask and returns where it
// stopped (nullptr when the address is invalid).
void parseIpv4List(kvx_pinfo *P, const char *text, kvx_iplist *out);
void parsePortList(kvx_pinfo *P, const char *text, kvx_span *out);
void parseMacList(kvx_pinfo *P, const char *text, kvx_span *out);
bool isIPv6(const char *text);
const char *parseIp(kvx_pinfo *P, const char *text, uint8_t addr[16], uint8_t mask[16]);
const char *parseIpv4(kvx_pinfo *P, const char *text, uint8_t addr[16], uint8_t mask[16]);
const char *parseIpv6(kvx_pinfo *P, const char *text, uint8_t addr[16], uint8_t mask[16]);

// The hour-of-week bitmap with its messages: true when it restricts anything.
bool schedattr(kvx_pinfo *P, const char *v, uint8_t bits[21]);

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
