// Packet-engine elements: lists, schedules, user lists, logging-policy
// records and packet filters with their endpoint blocks, and the packet
// filters' order in the compiled configuration.
#include "pkt_filter.h"

#include "kvc.h"
#include "log_policy.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Packet-filter flags.
enum : uint16_t {
    // With no logging interval, end_filter replaces this bit by PF_LOG_DATA.
    PF_LOG_FIRST_PDU = 0x0010,
    PF_LOG_DATA = 0x0020,
    PF_PCAP_HDR = 0x0040,
    // Tells filterAction 5 from 0, which otherwise share the same code and priority.
    PF_ACTION5 = 0x0080,
    PF_TYPE1 = 0x0100,
    // Set on each new filter; disableLog takes it away.
    PF_LOG = 0x0200,
    // Set by packetDirection 1. The agent's port check looks only at filters with this bit, the
    // manager's only at those without it.
    PF_DIRECTION = 0x0400,
    PF_FRAMETYPE_NOT = 0x0800,
    PF_PROTOCOL_NOT = 0x1000,
    PF_HAS_FLAGS = 0x2000,
    PF_ANY_FLAGS = 0x4000,
    PF_FLAGS_NOT = 0x8000,
};

// Endpoint negation bits.
constexpr uint32_t kIpNot = 1u << 31, kMacNot = 1u << 30, kPortNot = 1u << 29;

// Logging-policy option bits set by the LoggingPolicy attributes; bit 30 is
// set on every policy, bits 28 and 29 belong to the simple policies.
constexpr uint64_t kLogSyslog = 1u << 0, kLogBypass = 1u << 1, kLogIgnore = 1u << 2,
                   kLogPdu = 1u << 3, kLogEvery = 1u << 30;
// Bits of sel that record which of the two selectors was given, so that a protocol or frame type
// of 0 differs from an absent one.
constexpr uint8_t kSelProtocol = 1, kSelFrameType = 2;

// Settings slots the port check reads.
constexpr int kForceAllowKva = 157, kForceAllowKvn = 158;

const char *find_attr(const char **attr, const char *name) {
    for (int i = 0; attr[i]; i += 2)
        if (strcmp(attr[i], name) == 0)
            return attr[i + 1];
    return nullptr;
}

// Writes the bit both ways, so an attribute can also switch off what a default or an earlier
// attribute set.
void set_flag(uint16_t &flags, uint16_t bit, bool on) {
    flags = on ? (uint16_t)(flags | bit) : (uint16_t)(flags & ~bit);
}

// Appends a zeroed record; returns its index.
template <typename T> int append(std::vector<T> &arr) {
    T rec;
    // Fields that the caller does not fill read as zero. The index is returned because a reference
    // would go stale when the vector next grows.
    memset(&rec, 0, sizeof rec);
    arr.push_back(rec);
    return (int)arr.size() - 1;
}

// A filter is built in open_filter, outside the vector, and joins it at its end tag. Null means
// that no filter is open and child elements have nothing to fill.
kvx_pktfilter *current_filter(kvx_pinfo *P) {
    kvx_pktstate *S = &P->pkt;
    return S->in_filter ? &S->open_filter : nullptr;
}

// IpList, PortList, MacList: an id and the item text.
template <typename Rec, typename Parse>
void list_element(kvx_pinfo *P, const char **attr, std::vector<Rec> &arr, imap *ids, Parse parse) {
    const char *items = find_attr(attr, "items");
    const char *id = find_attr(attr, "id");
    if (id == nullptr)
        errf(P, "missing id attribute");
    if (items == nullptr)
        errf(P, "missing items attribute");
    // Both attributes are checked before giving up, so one pass reports both when both are
    // missing.
    if (id == nullptr || items == nullptr)
        return;
    Rec rec{};
    // The parser appends the items to a shared entry array and fills in only where they start and
    // how many there are. The list's record is therefore small, and filters can copy it instead of
    // pointing to it.
    parse(P, items, &rec);
    int idx = append(arr);
    arr[idx] = rec;
    imap_add(ids, intattr(id), idx);
}

void schedule_element(kvx_pinfo *P, const char **attr) {
    kvx_pktstate *S = &P->pkt;
    // Starts with a clear bitmap. Its 21 bytes give 168 bits, one for each hour of a week.
    kvx_schedule rec{};
    int32_t id = -1;
    bool has_id = false;
    for (int i = 0; attr[i]; i += 2) {
        const char *k = attr[i], *v = attr[i + 1];
        if (strcmp(k, "hourOfWeek") == 0)
            schedattr(P, v, rec.bits);
        else if (strcmp(k, "id") == 0) {
            id = intattr(v);
            has_id = true;
        } else if (strcmp(k, "name") != 0)
            errf(P, "unrecognised schedule attribute");
    }
    if (!has_id)
        errf(P, "missing id attribute");
    int idx = append(S->schedules);
    S->schedules[idx] = rec;
    imap_add(&S->schedids, id, idx);
}

void userlist_element(kvx_pinfo *P, const char **attr) {
    // With user rules disabled the compile stops here, unless it was told to keep going; then the
    // error is counted and the list is read as usual.
    if (!P->syscfg.userfw) {
        if (kvc_stdout)
            fprintf(stderr,
                    "User-based Firewall not enabled, should not have UserList in the rule\n");
        if (!P->keep_going)
            exit(1);
        P->nerrors++;
    }
    kvx_pktstate *S = &P->pkt;
    // Users go straight into the shared array, so the list remembers the array's length now and
    // end_userlist takes the difference.
    S->userlist_start = (uint32_t)S->users.size();
    const char *id = find_attr(attr, "id");
    S->userlist_has_id = id != nullptr;
    S->userlist_id = id ? intattr(id) : 0;
    if (id == nullptr)
        errf(P, "missing id attribute");
    S->in_userlist = true;
    P->state = KVX_ST_USERLIST;
}

void logpolicy_element(kvx_pinfo *P, const char **attr) {
    kvx_pktstate *S = &P->pkt;
    P->state = KVX_ST_LOGPOLICY;
    int idx = append(S->policies);
    S->in_policy = true;
    // The reference stays valid because nothing is appended to the policies while the attributes
    // are read.
    kvx_logpolicy &lp = S->policies[idx];
    lp.w4 = -1; // memory limit unset
    lp.options = kLogEvery | kLogSyslog;
    // The first field entry is always present. The protocol and frameType attributes write into
    // it, so further fields begin at index 1.
    lp.fields[0].field = 1;
    lp.nfields = 1;
    auto option = [&](uint64_t bit, const char *v) {
        lp.options = boolattr(v) ? lp.options | bit : lp.options & ~bit;
    };
    for (int i = 0; attr[i]; i += 2) {
        const char *k = attr[i], *v = attr[i + 1];
        if (strcmp(k, "id") == 0)
            lp.id = (uint16_t)intattr(v);
        else if (strcmp(k, "priority") == 0)
            lp.priority = (uint16_t)intattr(v);
        else if (strcmp(k, "memory") == 0) {
            // Stored divided by 48, with 20 as the lowest quotient that passes: 960 gives 20 and
            // is accepted, 959 gives 19 and is reported.
            lp.w4 = intattr(v) / 48;
            if (lp.w4 < 20)
                errf(P, "memory is set too low");
        } else if (strcmp(k, "pdu") == 0) {
            // The attribute's presence alone turns the option on; its value is a number kept in
            // w8.
            lp.options |= kLogPdu;
            lp.w8 = intattr(v);
        } else if (strcmp(k, "syslog") == 0)
            option(kLogSyslog, v);
        else if (strcmp(k, "bypass") == 0)
            option(kLogBypass, v);
        else if (strcmp(k, "ignore") == 0)
            option(kLogIgnore, v);
        else if (strcmp(k, "protocol") == 0) {
            uint32_t p = (uint32_t)intattr(v);
            // The conversion to unsigned catches negative numbers too: -1 becomes 4294967295 and
            // is reported.
            if (p > 255)
                errf(P, "invalid protocol");
            lp.fields[0].u.proto.proto = (uint8_t)p;
            lp.fields[0].u.proto.sel |= kSelProtocol;
        } else if (strcmp(k, "frameType") == 0) {
            uint32_t t = (uint32_t)intattr(v);
            if (t > 65535)
                errf(P, "invalid frametype");
            lp.fields[0].u.proto.frametype = (uint16_t)t;
            lp.fields[0].u.proto.sel |= kSelFrameType;
        } else if (strcmp(k, "name") != 0)
            errf(P, "unrecognised attribute");
    }
}

// filterAction: the internal action code and, for some, the priority.
struct action_row {
    int32_t action;
    uint32_t code;
    int priority; // -1: unchanged
    uint16_t flag;
};
// Values 0 and 5 force priority 4 and value 1 forces priority 0; the other three leave the
// priority as it is. Several codes differ from the filterAction value, so later checks compare
// codes: filterAction 3 is code 2, for instance.
constexpr action_row kActions[] = {
    {0, 3, 4, 0}, {1, 0, 0, 0}, {2, 1, -1, 0}, {3, 2, -1, 0}, {4, 4, -1, 0}, {5, 3, 4, PF_ACTION5},
};
static_assert(sizeof kActions / sizeof kActions[0] == 6, "six packet filter actions");

void packetfilter_element(kvx_pinfo *P, const char **attr) {
    kvx_pktstate *S = &P->pkt;
    P->state = KVX_ST_PKTFILTER;
    kvx_pktfilter &f = S->open_filter;
    memset(&f, 0, sizeof f);
    // A filter that names no interfaces applies to all 32 bits' worth; an explicit 0 would match
    // none and is reported.
    f.interfaces = 0xffffffffu;
    f.flags = PF_LOG;
    S->in_filter = true;
    S->drop_filter = false;
    S->neutral_flags = false;
    for (int i = 0; attr[i]; i += 2) {
        const char *k = attr[i], *v = attr[i + 1];
        if (strcmp(k, "type") == 0) {
            f.type = (uint32_t)intattr(v);
            if (f.type == 1)
                f.flags |= PF_TYPE1;
        } else if (strcmp(k, "id") == 0)
            f.id = (uint32_t)intattr(v);
        else if (strcmp(k, "interfaces") == 0) {
            f.interfaces = (uint32_t)intattr(v);
            if (f.interfaces == 0)
                errf(P, "filter defined for 0 interfaces");
        } else if (strcmp(k, "protocol") == 0) {
            // One number can carry two protocols, the first in the low byte and the second in the
            // next: 0x1106 gives 6 and 17. Up to 255 the second stays 0.
            uint32_t p = (uint32_t)intattr(v);
            f.protocol = (uint16_t)(p & 0xff);
            f.protocol2 = p > 255 ? (uint16_t)((p >> 8) & 0xff) : 0;
        } else if (strcmp(k, "protocolNot") == 0)
            set_flag(f.flags, PF_PROTOCOL_NOT, boolattr(v));
        else if (strcmp(k, "frameType") == 0)
            f.frametype = (uint32_t)intattr(v);
        else if (strcmp(k, "frameTypeNot") == 0)
            set_flag(f.flags, PF_FRAMETYPE_NOT, boolattr(v));
        else if (strcmp(k, "priority") == 0)
            f.priority = (uint16_t)intattr(v);
        else if (strcmp(k, "packetDirection") == 0) {
            if (intattr(v) == 1)
                f.flags |= PF_DIRECTION;
        } else if (strcmp(k, "log_data") == 0 || strcmp(k, "logData") == 0)
            set_flag(f.flags, PF_LOG_DATA, boolattr(v));
        else if (strcmp(k, "log_first_pdu") == 0 || strcmp(k, "logPduFirst") == 0)
            set_flag(f.flags, PF_LOG_FIRST_PDU, boolattr(v));
        else if (strcmp(k, "log_first_pdu_time_interval") == 0 || strcmp(k, "logPduPeriod") == 0)
            f.loginterval = (uint32_t)intattr(v);
        else if (strcmp(k, "disableLog") == 0) {
            if (boolattr(v))
                f.flags &= (uint16_t)~PF_LOG;
        } else if (strcmp(k, "scheduleId") == 0) {
            // A schedule has to come before the filters that use it, since its id is resolved to
            // an index right here.
            int idx = imap_find(&S->schedids, intattr(v));
            if (idx < 0)
                errf(P, "schedule list id not previously defined");
            else
                f.schedule = (uint32_t)idx;
        } else if (strcmp(k, "name") == 0) {
            if (strstr(v, "PCAP HDR"))
                f.flags |= PF_PCAP_HDR;
            // Only noted here; flags_element acts on it when the filter's Flags child arrives.
            if (strstr(v, "Allow solicited ICMP replies"))
                S->neutral_flags = true;
        } else if (strcmp(k, "context") == 0 || strcmp(k, "ruleContextId") == 0) {
            // The first letter tells the two spellings apart: context is looked up by name,
            // ruleContextId by number.
            int idx = k[0] == 'c' ? smap_find(&P->ctxnames, v) : imap_find(&P->ctxids, intattr(v));
            if (idx < 0)
                errf(P, "undefined context %s\n", v);
            else
                f.context = (uint32_t)idx;
        } else if (strcmp(k, "filterAction") == 0) {
            int32_t a = intattr(v);
            const action_row *row = nullptr;
            for (const action_row &r : kActions)
                if (r.action == a)
                    row = &r;
            if (row == nullptr) {
                errf(P, "invalid packet filter action");
                continue;
            }
            // Attributes act in document order, so the priority written last counts. A
            // filterAction of 0 after priority 2 makes it 4, while a priority attribute after the
            // action replaces the 4.
            f.action = row->code;
            if (row->priority >= 0)
                f.priority = (uint16_t)row->priority;
            f.flags |= row->flag;
        }
    }
    // Guest compiles keep no filter that names a context; its children
    // still arrive and fill the record that is dropped at the end tag.
    if (kvc_is_guest && f.context != 0)
        S->drop_filter = true;
}

void flags_element(kvx_pinfo *P, kvx_pktfilter &f, const char **attr) {
    // Set before the loop so that icmpCode can clear it again wherever it stands among the
    // attributes.
    f.flags |= PF_HAS_FLAGS;
    for (int i = 0; attr[i]; i += 2) {
        const char *k = attr[i], *v = attr[i + 1];
        if (strcmp(k, "not") == 0)
            set_flag(f.flags, PF_FLAGS_NOT, boolattr(v));
        else if (strcmp(k, "anyFlags") == 0)
            set_flag(f.flags, PF_ANY_FLAGS, boolattr(v));
        else if (strcmp(k, "tcpFlags") == 0)
            f.tcpflags = (uint16_t)intattr(v);
        else if (strcmp(k, "icmpType") == 0)
            f.icmptype = (uint16_t)intattr(v);
        else if (strcmp(k, "icmpCode") == 0) {
            f.icmpcode = (uint16_t)intattr(v);
            f.flags &= (uint16_t)~PF_HAS_FLAGS;
        } else if (strcmp(k, "type") != 0)
            errf(P, "unrecognised attribute");
    }
    // Comes after the loop so that it overrides whatever the attributes set. Such a filter carries
    // no flag test and no ICMP type or code.
    if (P->pkt.neutral_flags) {
        f.flags &= (uint16_t) ~(PF_HAS_FLAGS | PF_ANY_FLAGS);
        f.icmptype = f.icmpcode = 0;
    }
}

void userinfo_element(kvx_pinfo *P, kvx_pktfilter &f, const char **attr) {
    kvx_pktstate *S = &P->pkt;
    for (int i = 0; attr[i]; i += 2) {
        const char *k = attr[i], *v = attr[i + 1];
        bool local = strcmp(k, "localUserListId") == 0;
        if (!local && strcmp(k, "remoteUserListId") != 0)
            continue;
        // The local attribute may hold a list of ids, of which only the first is used; the remote
        // one is read as a single id.
        int32_t id = local ? getFirstItemFromIdList(v) : intattr(v);
        if (local && id == -1) {
            errf(P, "user list id not provided in localUserListId");
            continue;
        }
        int idx = imap_find(&S->userids, id);
        if (idx < 0) {
            errf(P, "user list id not previously defined");
            continue;
        }
        // The filter copies the list's first index and count. Entries are added only at the end of
        // the shared array, so the copied position stays right as later lists arrive.
        const kvx_span &ul = S->userlists[idx];
        (local ? f.luser_first : f.ruser_first) = ul.first;
        (local ? f.luser_count : f.ruser_count) = ul.count;
    }
}

void endpoint_element(kvx_pinfo *P, kvx_pktfilter &f, bool dest, const char **attr) {
    kvx_pktstate *S = &P->pkt;
    kvx_endpoint &e = dest ? f.dst : f.src;
    // The address attributes depend on one another, so they are only collected in the loop and
    // combined once all of them are known.
    const char *ip = nullptr, *mask = nullptr, *from = nullptr, *to = nullptr, *listid = nullptr;
    for (int i = 0; attr[i]; i += 2) {
        const char *k = attr[i], *v = attr[i + 1];
        auto negate = [&](uint32_t bit) {
            e.negate = boolattr(v) ? e.negate | bit : e.negate & ~bit;
        };
        if (strcmp(k, "ipNot") == 0)
            negate(kIpNot);
        else if (strcmp(k, "macNot") == 0)
            negate(kMacNot);
        else if (strcmp(k, "portNot") == 0)
            negate(kPortNot);
        else if (strcmp(k, "mac") == 0) {
            // Ports, addresses and MACs written inline are appended to the same arrays as named
            // lists, so the endpoint needs one form of reference for both.
            kvx_span s{};
            parseMacList(P, v, &s);
            e.mac_first = s.first, e.mac_count = s.count;
        } else if (strcmp(k, "macListId") == 0) {
            int idx = imap_find(&S->macids, intattr(v));
            if (idx < 0)
                errf(P, "mac list id not previously defined");
            else
                e.mac_first = S->maclists[idx].first, e.mac_count = S->maclists[idx].count;
        } else if (strcmp(k, "ports") == 0) {
            kvx_span s{};
            parsePortList(P, v, &s);
            e.port_first = s.first, e.port_count = s.count;
        } else if (strcmp(k, "portListId") == 0) {
            int idx = imap_find(&S->portids, intattr(v));
            if (idx < 0)
                errf(P, "port list id not previously defined");
            else
                e.port_first = S->portlists[idx].first, e.port_count = S->portlists[idx].count;
        } else if (strcmp(k, "ip") == 0)
            ip = v;
        else if (strcmp(k, "ipMask") == 0)
            mask = v;
        else if (strcmp(k, "ipFrom") == 0)
            from = v;
        else if (strcmp(k, "ipTo") == 0)
            to = v;
        else if (strcmp(k, "ipListId") == 0)
            listid = v;
        else if (strcmp(k, "ipType") != 0 && strcmp(k, "macType") != 0 &&
                 strcmp(k, "portType") != 0)
            errf(P, "unrecognised attribute");
    }
    if (ip || mask || from || to || listid) {
        kvx_iplist l{};
        parseEmbeddedIpList(P, ip, mask, from, to, listid, &l);
        e.am_first = l.am_first, e.am_count = l.am_count;
        e.rng_first = l.rng_first, e.rng_count = l.rng_count;
    }
    // A filter that guest mode drops lets no port in.
    if (!dest || S->drop_filter)
        return;
    // By now this block's ports and negation and the filter's own attributes are all read, and the
    // check needs every one of them. Once a flag is set it stays set, and later filters are no
    // longer tested for that port.
    const kvx_syscfg &sc = P->syscfg;
    if (!S->agent_port_covered && sc.has_agent_port && P->sys[kForceAllowKva] &&
        (f.flags & PF_DIRECTION))
        S->agent_port_covered = ruleFilters3bPortList(P, &f, &e, sc.agent_port.c_str()) != 0;
    if (!S->manager_port_covered && sc.has_manager_port && P->sys[kForceAllowKvn] &&
        !(f.flags & PF_DIRECTION))
        S->manager_port_covered = ruleFilters3bPortList(P, &f, &e, sc.manager_port.c_str()) != 0;
}

void end_filter(kvx_pinfo *P) {
    kvx_pktstate *S = &P->pkt;
    // The state goes back to the enclosing element first, so that it is right even when no filter
    // was open.
    P->state = KVX_ST_PKTENGINE;
    if (!S->in_filter)
        return;
    kvx_pktfilter &f = S->open_filter;
    // A first-PDU log without an interval logs the data instead.
    if ((f.flags & PF_LOG_FIRST_PDU) && f.loginterval == 0)
        f.flags = (uint16_t)((f.flags & ~PF_LOG_FIRST_PDU) | PF_LOG_DATA);
    // A dropped filter leaves no record, but the entries that its children appended stay in the
    // shared arrays; removing them would shift the indices of others.
    if (!S->drop_filter)
        S->filters.push_back(f);
    S->in_filter = S->drop_filter = S->neutral_flags = false;
}

void end_userlist(kvx_pinfo *P) {
    kvx_pktstate *S = &P->pkt;
    P->state = KVX_ST_PKTENGINE;
    if (!S->in_userlist)
        return;
    S->in_userlist = false;
    // Without an id no filter could refer to the list, so no record is made; the users already
    // read stay in the array.
    if (!S->userlist_has_id)
        return;
    int idx = append(S->userlists);
    // With a start of 5 and 8 users now in the array, the list is first 5, count 3. This holds
    // because lists are read one after another.
    S->userlists[idx] = kvx_span{S->userlist_start, (uint32_t)S->users.size() - S->userlist_start};
    imap_add(&S->userids, S->userlist_id, idx);
}

void user_element(kvx_pinfo *P, const char **attr) {
    kvx_pktstate *S = &P->pkt;
    const char *platform = find_attr(attr, "platform"), *name = find_attr(attr, "name"),
               *sid = find_attr(attr, "sid");
    // A user without a name or an identifier is passed over silently and takes no entry.
    if (name == nullptr || *name == '\0' || sid == nullptr || *sid == '\0')
        return;
    int idx = append(S->users);
    kvx_userent &u = S->users[idx];
    int32_t plat = platform ? intattr(platform) : 0;
    if (plat != 1 && plat != 2) {
        errf(P, "The user name is in not supported platform");
        return;
    }
    // Names and identifiers go into the packet string pool and are found again by offset and
    // length, so an identifier may contain zero bytes.
    u.name_off = (uint32_t)addpktstrn(P, name, strlen(name));
    u.name_len = (uint32_t)strlen(name);
    // Platform 2 keeps the identifier as the text it was given.
    if (plat == 2) {
        u.uid_off = (uint32_t)addpktstrn(P, sid, strlen(sid));
        u.uid_len = (uint32_t)strlen(sid);
        return;
    }
    // Platform 1: the identifier is hexadecimal, two characters a byte.
    size_t n = strlen(sid) / 2;
    // Never asks for zero bytes, which a one-character identifier would otherwise cause. The
    // buffer belongs to this function and is freed after the pool call.
    uint8_t *bytes = static_cast<uint8_t *>(xrealloc(nullptr, n ? n : 1));
    for (size_t i = 0; i < n; i++) {
        // The closing zero limits strtoul to these two characters: "01f5" becomes the bytes 0x01
        // and 0xf5.
        char pair[3] = {sid[2 * i], sid[2 * i + 1], 0};
        bytes[i] = (uint8_t)strtoul(pair, nullptr, 16);
    }
    u.uid_off = (uint32_t)addpktstrn(P, bytes, n);
    u.uid_len = (uint32_t)n;
    free(bytes);
}

} // namespace

void kvx_pkt_reset(kvx_pktstate *state) {
    *state = kvx_pktstate{};
}

// The start tags of UserList, LoggingPolicy and PacketFilter also change the parser state, so that
// their children reach other handlers. The four list and schedule elements are complete in
// themselves and leave it alone.
void parsePacketFilter(kvx_pinfo *P, const char *el, const char **attr) {
    kvx_pktstate *S = &P->pkt;
    if (strcmp(el, "UserList") == 0)
        userlist_element(P, attr);
    else if (strcmp(el, "MacList") == 0)
        list_element(P, attr, S->maclists, &S->macids, parseMacList);
    else if (strcasecmp(el, "IpList") == 0)
        list_element(P, attr, S->iplists, &S->ipids, parseIpv4List);
    else if (strcmp(el, "PortList") == 0)
        list_element(P, attr, S->portlists, &S->portids, parsePortList);
    else if (strcmp(el, "Schedule") == 0)
        schedule_element(P, attr);
    else if (strcmp(el, "LoggingPolicy") == 0)
        logpolicy_element(P, attr);
    else if (strcmp(el, "PacketFilter") == 0)
        packetfilter_element(P, attr);
}

void parsePacketRule(kvx_pinfo *P, const char *el, const char **attr) {
    kvx_pktfilter *f = current_filter(P);
    if (f == nullptr)
        return;
    if (strcmp(el, "UserInfo") == 0)
        userinfo_element(P, *f, attr);
    else if (strcmp(el, "Flags") == 0)
        flags_element(P, *f, attr);
    else if (strcmp(el, "SourceInfo") == 0)
        endpoint_element(P, *f, false, attr);
    else if (strcmp(el, "DestInfo") == 0)
        endpoint_element(P, *f, true, attr);
}

void parseUserList(kvx_pinfo *P, const char *el, const char **attr) {
    if (strcmp(el, "User") == 0)
        user_element(P, attr);
}

// The tag counts as taken even when nothing was open, so false means only that the name is not one
// of these three.
bool kvx_packet_end(kvx_pinfo *P, const char *el) {
    kvx_pktstate *S = &P->pkt;
    if (strcmp(el, "PacketFilter") == 0) {
        end_filter(P);
        return true;
    }
    if (strcmp(el, "UserList") == 0) {
        end_userlist(P);
        return true;
    }
    if (strcmp(el, "LoggingPolicy") == 0) {
        // The open policy is the last one in the vector, so nothing may be appended between its
        // start and end tags without closing it first.
        if (!S->in_policy)
            errf(P, "closed element without matching start");
        else
            kvx_logpolicy_complete(P, &S->policies.back());
        S->in_policy = false;
        P->state = KVX_ST_PKTENGINE;
        return true;
    }
    return false;
}

void parseEmbeddedIpList(kvx_pinfo *P, const char *ip, const char *mask, const char *from,
                         const char *to, const char *listid, kvx_iplist *out) {
    kvx_pktstate *S = &P->pkt;
    std::string item;
    if (ip) {
        // Conflicting definitions are reported, but the code goes on with what it has.
        if (listid || from || to)
            errf(P, "multiple ip definitions");
        item = std::string(ip) + "/" + (mask ? mask : isIPv6(ip) ? "128" : "255.255.255.255");
    } else if (from || to) {
        if (listid || mask)
            errf(P, "multiple ip definitions");
        if (from && to)
            item = std::string(from) + "-" + to;
        else {
            errf(P, "missing ipTo or ipFrom");
            // Gives the parser a valid item after the error, so half a range does not produce a
            // second message.
            item = "0.0.0.0";
        }
    }
    // A list that is found takes precedence over inline text. If its id is unknown, the inline
    // item, if there is one, is used after the message.
    if (listid) {
        int idx = imap_find(&S->ipids, intattr(listid));
        if (idx >= 0) {
            *out = S->iplists[idx];
            return;
        }
        errf(P, "ip list id not previously defined");
    }
    if (!item.empty())
        parseIpv4List(P, item.c_str(), out);
}

int ruleFilters3bPortList(kvx_pinfo *P, const kvx_pktfilter *f, const kvx_endpoint *dst,
                          const char *ports) {
    kvx_pktstate *S = &P->pkt;
    bool port_not = (dst->negate & kPortNot) != 0;
    for (const char *p = ports; *p;) {
        char *e;
        long port = strtol(p, &e, 10);
        // Each number must be followed by a comma or the end of the text; anything else is
        // reported, and the filter counts as not covering the port.
        if (e == p || (*e != ',' && *e != '\0')) {
            errf(P, "error in agent port list");
            return 0;
        }
        p = *e == ',' ? e + 1 : e;
        // Only a filter of priority 4 with action code 2 or 4 counts, and TCP, protocol 6, has to
        // be one of its two protocols without negation. The test does not depend on the port, so
        // for other filters the loop merely checks the text.
        if (f->priority != 4 || (f->action != 2 && f->action != 4) ||
            (f->protocol != 6 && f->protocol2 != 6) || (f->flags & PF_PROTOCOL_NOT))
            continue;
        bool covered = false;
        for (uint32_t i = 0; i < dst->port_count && dst->port_first + i < (uint32_t)S->ports.size();
             i++)
            covered = covered || S->ports[dst->port_first + i].lo == port;
        // Negation reverses the result: with portNot set and 80 as the only entry, port 443 is not
        // found, which differs from true, so the filter counts as covering it.
        if (covered != port_not)
            return 1;
    }
    return 0;
}

// With equal priority the higher code comes first: at priority 4, code 4 precedes code 3. Records
// equal in both compare false either way, as a sort needs.
bool cmp_pfrule(const kvx_pktfilter &a, const kvx_pktfilter &b) {
    if (a.priority != b.priority)
        return a.priority > b.priority;
    return a.action > b.action;
}

namespace {
template <typename T> void move_into(kvx_vec &dst, std::vector<T> &v) {
    // Releases what an earlier collection left in the table before the pointer is replaced. The
    // count is read before the vector is handed to the conversion.
    free(dst.ptr);
    dst.count = (uint32_t)v.size();
    dst.ptr = kvx_c_array(v);
}
} // namespace

void kvx_packet_collect(kvx_pinfo *P) {
    // The records of address, port, MAC and user lists are not passed on, because filters already
    // hold their positions in the entry arrays. Those arrays must keep their order from here on.
    kvx_pktstate *S = &P->pkt;
    kvx_pkttab *pt = P->pt;
    move_into(pt->filters, S->filters);
    move_into(pt->schedules, S->schedules);
    move_into(pt->macs, S->macs);
    move_into(pt->users, S->users);
    move_into(pt->ports, S->ports);
    move_into(pt->ranges, S->ranges);
    move_into(pt->addrmasks, S->addrmasks);
    free(P->top->logpolicies);
    P->top->logpolicy_count = (int32_t)S->policies.size();
    P->top->logpolicies = kvx_c_array(S->policies);
}

void kvx_packet_sort(kvx_pinfo *P) {
    // Works on the compiled arrays, so kvx_packet_collect has to run first. Only filters and
    // policies are reordered; the shared arrays are addressed by index and stay as they are.
    kvx_pkttab *pt = P->pt;
    auto *f = static_cast<kvx_pktfilter *>(pt->filters.ptr);
    if (f != nullptr)
        std::stable_sort(f, f + pt->filters.count, cmp_pfrule);
    kvx_logpolicy *lp = P->top->logpolicies;
    if (lp != nullptr)
        std::stable_sort(lp, lp + P->top->logpolicy_count, cmp_logrule);
}
