// Built-in packet filters and the micro packet filter bitmaps.
#include "cfg_builtin.h"

#include <stdio.h>
#include <stdlib.h>

#include "cfg_parse.h"
#include "kvc.h"

namespace {

// Packet-filter flags (as the packet-filter reader sets them).
enum : uint16_t {
    // builtin() sets this and PF_TYPE1 on the filters it makes.
    PF_BUILTIN = 0x0008,
    PF_TYPE1 = 0x0100,
    // Tells the two directions apart. reverse_of flips it, and build_microtables uses it to choose
    // between micro_dir1 and micro_other.
    PF_DIRECTION = 0x0400,
    // The three NOT bits invert a condition. A bitmap cannot hold that, so build_microtables
    // passes over filters that carry one.
    PF_FRAMETYPE_NOT = 0x0800,
    PF_PROTOCOL_NOT = 0x1000,
    PF_HAS_FLAGS = 0x2000,
    PF_ANY_FLAGS = 0x4000,
    PF_FLAGS_NOT = 0x8000,
};
// Bits of an endpoint's negate word, unlike the filter flags above.
constexpr uint32_t kIpNot = 1u << 31, kMacNot = 1u << 30, kPortNot = 1u << 29;
// Compared as a whole value: a filter with this mask goes to the shared entry 0 and not to one
// entry per interface.
constexpr uint32_t kAllInterfaces = 0xffffffffu;
constexpr uint16_t kTcp = 6, kUdp = 17, kIcmp = 1;
constexpr uint32_t kIpv4 = 0x0800, kArp = 0x0806, kIpv6 = 0x86DD;
constexpr uint32_t kActionAllow = 2, kActionBypass = 4;
// The SYN bit of the TCP flags has the value 2.
constexpr uint16_t kBuiltinPriority = 4, kTcpSyn = 2;

// Appends one zeroed record to the array. The reallocation may move it, so pointers to earlier
// records are invalid after the call, and T must be the type the array already holds.
template <typename T> T *grow(kvx_vec *v) {
    v->ptr = xrealloc(v->ptr, sizeof(T) * ((size_t)v->count + 1));
    T *rec = static_cast<T *>(v->ptr) + v->count++;
    memset(rec, 0, sizeof *rec);
    return rec;
}

// The common part of the built-in filters: an allow rule on all interfaces without address or port
// conditions. The callers add ports, TCP flags or ICMP fields before the filter goes into the
// list.
kvx_pktfilter builtin(uint16_t proto, uint32_t frametype, bool dir1, bool any_flags) {
    kvx_pktfilter f;
    memset(&f, 0, sizeof f);
    f.type = 1;
    f.interfaces = kAllInterfaces;
    f.action = kActionAllow;
    f.priority = kBuiltinPriority;
    f.flags = PF_BUILTIN | PF_TYPE1 | (dir1 ? PF_DIRECTION : 0);
    if (any_flags)
        f.flags |= PF_HAS_FLAGS | PF_ANY_FLAGS;
    f.protocol = proto;
    f.frametype = frametype;
    return f;
}

// A one-port list for an endpoint block.
void one_port(kvx_pinfo *P, kvx_endpoint *e, uint16_t port) {
    // An index and not a pointer, because the shared port array can move when it grows. It is
    // taken before the append and so names the new record.
    e->port_first = P->pt->ports.count;
    kvx_portent *p = grow<kvx_portent>(&P->pt->ports);
    // A single port is a range whose ends are equal.
    p->lo = p->hi = port;
    e->port_count = 1;
}

void add(kvx_pinfo *P, const kvx_pktfilter &f) {
    *grow<kvx_pktfilter>(&P->pt->filters) = f;
}

// Gives the filter for the answers: endpoints swapped, direction flipped. Both filters refer to
// the same port record, so the reverse adds nothing to the port array. Applied twice it gives the
// first filter back.
kvx_pktfilter reverse_of(const kvx_pktfilter &f) {
    kvx_pktfilter r = f;
    r.src = f.dst;
    r.dst = f.src;
    r.flags ^= PF_DIRECTION;
    return r;
}

// The ports of a comma-separated list; a bad item ends the list.
std::vector<uint16_t> port_list(kvx_pinfo *P, const std::string &text) {
    std::vector<uint16_t> ports;
    for (const char *p = text.c_str(); *p;) {
        char *e;
        long v = strtol(p, &e, 10);
        // Refuses an item without digits, one followed by anything but a comma or the end, and one
        // outside 0 to 65535. For "80,x,443" the error is reported and the result is just 80.
        if (e == p || (*e != ',' && *e != '\0') || v < 0 || v > 65535) {
            errf(P, "error in kvn port list");
            break;
        }
        ports.push_back((uint16_t)v);
        // Steps over the comma, so a list that ends in one is accepted, and empty text gives an
        // empty list without an error.
        p = *e == ',' ? e + 1 : e;
    }
    return ports;
}

// Port 443 is bit 27 of word 13, since 13 * 32 = 416. The caller makes sure that the map is long
// enough for n.
void set_bit(uint32_t *map, unsigned n) {
    map[n / 32] |= 1u << (n % 32);
}

// True when the endpoint sets no address condition at all, neither IP nor MAC, plain or negated.
// Ports are checked separately.
bool blank_ips(const kvx_endpoint &e) {
    return e.am_count == 0 && e.rng_count == 0 && e.mac_count == 0 &&
           (e.negate & (kIpNot | kMacNot)) == 0;
}

// Entry of interface bit k in the arrays (allocated on first use).
uint32_t interface_entry(kvx_topcfg *top, int k) {
    // Numbers are given out in order of first use: if bit 3 comes first, it gets entry 1. The same
    // index holds for micro_dir1 and micro_other, so an interface has one entry number for both
    // directions.
    if (top->micro_index[k] == 0 && top->micro_count < (int32_t)KVX_MICRO_MAX)
        top->micro_index[k] = (uint32_t)top->micro_count++;
    return top->micro_index[k];
}

} // namespace

// Lets a DHCP client work over both protocols: ports 68 and 67 for IPv4, 546 and 547 for IPv6.
// Each row gives a filter from client to server and its reverse, four filters in total.
void add_antiAgentOffLine_DHCPClient(kvx_pinfo *P) {
    struct {
        uint32_t frametype;
        uint16_t client, server;
    } const rows[] = {{kIpv4, 68, 67}, {kIpv6, 546, 547}};
    for (const auto &row : rows) {
        kvx_pktfilter f = builtin(kUdp, row.frametype, false, true);
        one_port(P, &f.src, row.client);
        one_port(P, &f.dst, row.server);
        add(P, f);
        add(P, reverse_of(f));
    }
}

void kvx_builtin_filters(kvx_pinfo *P) {
    const kvx_syscfg &sc = P->syscfg;
    const kvx_pktstate &S = P->pkt;
    // Taken before anything is added below, as the filters made here would otherwise count as
    // rules of the document.
    const bool has_rules = P->pt->filters.count > 0 || P->rt->napprecs > 0;

    // The flag comes from the packet-filter state of the reader; when it is set, no agent port is
    // needed and none is added.
    if (!S.agent_port_covered) {
        if (!sc.has_agent_port) {
            errf(P, "agent port not defined");
        } else if (has_rules) {
            for (uint16_t port : port_list(P, sc.agent_port)) {
                // Here the agent is the destination in the PF_DIRECTION direction, and the reverse
                // covers its answers from the same port.
                kvx_pktfilter f = builtin(kTcp, kIpv4, true, true);
                one_port(P, &f.dst, port);
                add(P, f);
                add(P, reverse_of(f));
            }
        } else {
            // Nothing to filter: the micro filter lets everything through.
            for (kvx_microtab *m : {P->top->micro_dir1, P->top->micro_other}) {
                memset(m[0].proto, 0xff, sizeof m[0].proto);
                memset(m[0].tcp, 0xff, sizeof m[0].tcp);
            }
        }
    }
    if (!S.manager_port_covered && sc.has_manager_port) {
        for (uint16_t port : port_list(P, sc.manager_port)) {
            kvx_pktfilter f = builtin(kTcp, kIpv4, false, true);
            one_port(P, &f.dst, port);
            add(P, f);
            kvx_pktfilter r = reverse_of(f);
            // The way back swaps the any-flags mark for a negated SYN. In numbers, the reversed
            // flags 0x6508 lose 0x4000 and gain 0x8000, which makes 0xA508.
            r.flags = (uint16_t)((r.flags & ~PF_ANY_FLAGS) | PF_HAS_FLAGS | PF_FLAGS_NOT);
            r.tcpflags = kTcpSyn;
            add(P, r);
        }
    }
    // ARP has no ports or addresses to swap here, so the second filter differs only in its
    // direction bit. add copies the record, which is why the same variable can be changed and
    // added again.
    kvx_pktfilter arp = builtin(0, kArp, false, true);
    add(P, arp);
    arp.flags |= PF_DIRECTION;
    add(P, arp);
    // The setting works in steps: any value but 0 admits DNS queries, and 2 or more admits DHCP as
    // well.
    if (sc.dhcpdns != 0) {
        kvx_pktfilter dns = builtin(kUdp, kIpv4, false, true);
        one_port(P, &dns.dst, 53);
        add(P, dns);
        // The filter for answers is added only when UDP is not tracked by state; interface_table
        // sets this flag if there is no global interface configuration.
        if (P->udp_unstateful)
            add(P, reverse_of(dns));
    }
    if (sc.dhcpdns >= 2)
        add_antiAgentOffLine_DHCPClient(P);
    if (sc.icmpt3c4) {
        // Type 3 code 4 is the ICMP message "fragmentation needed", on which path MTU discovery
        // depends. It goes in for the PF_DIRECTION direction only.
        kvx_pktfilter icmp = builtin(kIcmp, kIpv4, true, false);
        icmp.icmptype = 3;
        icmp.icmpcode = 4;
        add(P, icmp);
    }
}

// Turns simple bypass rules into bitmaps by port or protocol, one set for each direction. The
// filters themselves stay in the list. Nothing here appends to the filter or port array, so the
// two pointers taken at the top stay valid.
void build_microtables(kvx_pinfo *P) {
    kvx_topcfg *top = P->top;
    const kvx_pkttab *pt = P->pt;
    const auto *filters = static_cast<const kvx_pktfilter *>(pt->filters.ptr);
    const auto *ports = static_cast<const kvx_portent *>(pt->ports.ptr);
    for (uint32_t i = 0; i < pt->filters.count; i++) {
        const kvx_pktfilter &f = filters[i];
        // Ends the loop instead of skipping, because the list is sorted and the candidates stand
        // at its front.
        if (f.priority != kBuiltinPriority || f.action != kActionBypass)
            break;
        // The bitmaps know only port, protocol, interface and direction. A rule with another
        // condition, such as an address, a schedule or TCP flags, is left to the ordinary filter
        // list.
        if (f.frametype != kIpv4 || f.schedule != 0 ||
            (f.flags & (PF_FRAMETYPE_NOT | PF_PROTOCOL_NOT | PF_FLAGS_NOT)) || f.tcpflags != 0 ||
            !blank_ips(f.src) || !blank_ips(f.dst))
            continue;
        const bool dir1 = (f.flags & PF_DIRECTION) != 0;
        // The bitmap describes one port, the destination for PF_DIRECTION and the source
        // otherwise. A rule that also limits the port on the other side cannot be expressed and is
        // passed over.
        const kvx_endpoint &used = dir1 ? f.dst : f.src;
        const kvx_endpoint &other = dir1 ? f.src : f.dst;
        if (other.port_count != 0 || (used.negate & kPortNot))
            continue;
        kvx_microtab *arr = dir1 ? top->micro_dir1 : top->micro_other;
        const bool all = f.interfaces == kAllInterfaces;
        const bool tcp = f.protocol == kTcp || f.protocol2 == kTcp;
        const bool udp = f.protocol == kUdp || f.protocol2 == kUdp;
        if (used.port_count > 0) {
            if (!tcp && !udp)
                continue;
            if (kvc_stdout)
                fprintf(stderr,
                        "note: bypass rule %d will be handled by micro packet filter as port "
                        "bypass\n",
                        (int)f.id);
            for (uint32_t k = 0; k < used.port_count; k++) {
                uint32_t idx = used.port_first + k;
                // Ends the walk when the rule's list would run past the shared port array.
                if (idx >= pt->ports.count)
                    break;
                // The counter is 32 bits wide, so a range that ends at 65535 still terminates; a
                // 16-bit counter would wrap to 0. Both ends belong to the range: 80 to 82 sets
                // three bits.
                for (uint32_t port = ports[idx].lo; port <= ports[idx].hi; port++) {
                    if (all) {
                        // A rule can name two protocols, and each sets the port in its own map.
                        for (uint16_t proto : {f.protocol, f.protocol2}) {
                            if (proto == kTcp)
                                set_bit(arr[0].tcp, port);
                            else if (proto == kUdp)
                                set_bit(arr[0].udp, port);
                        }
                        continue;
                    }
                    for (int b = 1; b < 32; b++) {
                        if (!(f.interfaces & (1u << b)))
                            continue;
                        kvx_microtab &m = arr[interface_entry(top, b)];
                        if (tcp)
                            set_bit(m.tcp, port);
                        else if (udp)
                            set_bit(m.udp, port);
                        else
                            errf_check(P, "invalid proto for bypass rule");
                    }
                }
            }
        } else if (f.protocol != 0) {
            if (kvc_stdout)
                fprintf(stderr,
                        "bypass rule %d will be handled by micro packet filter as ip bypass\n",
                        (int)f.id);
            // Without ports the rule covers the whole protocol, so one bit per protocol is enough:
            // UDP sets bit 17 of word 0. The mask keeps the number within the 256 bits of the map.
            auto mark = [&](kvx_microtab &m) {
                set_bit(m.proto, f.protocol & 0xff);
                if (f.protocol2 != 0)
                    set_bit(m.proto, f.protocol2 & 0xff);
            };
            if (all)
                mark(arr[0]);
            else
                for (int b = 1; b < 32; b++)
                    if (f.interfaces & (1u << b))
                        mark(arr[interface_entry(top, b)]);
        }
    }
    // Interface entries take over the bits of entry 0, so one entry gives the full answer for its
    // interface. This has to wait until the filters are done, because a later rule can still add
    // bits to entry 0.
    if (top->micro_count > 1)
        for (kvx_microtab *arr : {top->micro_dir1, top->micro_other})
            for (int e = 1; e < top->micro_count; e++) {
                // 8 words hold the 256 protocol numbers.
                for (size_t w = 0; w < 8; w++)
                    arr[e].proto[w] |= arr[0].proto[w];
                // 2048 words of 32 bits hold the 65536 ports.
                for (size_t w = 0; w < 2048; w++) {
                    arr[e].tcp[w] |= arr[0].tcp[w];
                    arr[e].udp[w] |= arr[0].udp[w];
                }
            }
}
