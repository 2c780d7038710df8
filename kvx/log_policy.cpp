// Logging policies: field blocks from the document, simple policies and
// their completion.
#include "log_policy.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cfg_parse.h"
#include "pkt_filter.h"
#include "pkt_lists.h"

namespace {

// Blocks run from 0 to 19. Both the rank check and the appending code test against this bound, so
// it must not exceed the length of the fields array in kvx_logpolicy.
constexpr int kMaxBlocks = 20;
// The low two bits of opts travel in bits 28 and 29, which kOptSimpleBits masks. Bit 31 is a
// separate flag that kvx_logpolicy_complete doesn't test.
constexpr uint64_t kOptSimple = 1ull << 31, kOptEvery = 1ull << 30, kOptSimpleBits = 3ull << 28;
constexpr uint8_t kSelBoth = 3;
constexpr int kIcmp = 1;

// Field numbers, not block indexes. The two line up only in the first eight blocks of a simple
// policy, where block j holds field j + 1.
enum Field : uint8_t {
    F_PROTO = 1,
    F_INTERFACE = 2,
    F_DIRECTION = 3,
    F_STATUS = 6,
    F_DESTIP = 9,
    F_SOURCEIP = 10,
    F_DESTPORT = 11,
    F_SOURCEPORT = 12,
    F_DESTMAC = 13,
    F_SOURCEMAC = 14,
    F_PACKETSIZE = 15,
    F_TIMESTAMP = 16,
    F_EXTRA17 = 17,
    F_EXTRA18 = 18,
    F_EXTRA19 = 19,
    F_UNNAMED = 20,
};

struct field_name {
    const char *name;
    uint8_t number;
};
// Only these names can be written in a document. Field 1 and fields 17 to 19 are absent, so naming
// them ends in the unknown-name error.
constexpr field_name kFieldNames[] = {
    {"Interface", 2},   {"Direction", 3}, {"Action", 4},     {"FilterID", 5},    {"Status", 6},
    {"Note", 7},        {"Flags", 8},     {"DestIP", 9},     {"SourceIP", 10},   {"DestPort", 11},
    {"SourcePort", 12}, {"DestMAC", 13},  {"SourceMAC", 14}, {"PacketSize", 15}, {"TimeStamp", 16},
};
static_assert(sizeof kFieldNames / sizeof kFieldNames[0] == 15, "named fields 2 to 16");

// Clears the whole block first, so no bytes of an earlier, wider union member survive. A range of
// 0 to -1 means everything, because hi is compared as unsigned.
void set32(kvx_logfield *b, uint8_t field, int32_t lo, int32_t hi) {
    memset(b, 0, sizeof *b);
    b->field = field;
    b->u.v32.lo = lo;
    b->u.v32.hi = hi;
}

bool is_icmp(const kvx_logpolicy &lp) {
    return (lp.fields[0].u.proto.sel & 1) && lp.fields[0].u.proto.proto == kIcmp;
}

// Walks the null-terminated list of name and value pairs two entries at a time. A null result
// means the attribute is absent, and the returned pointer still belongs to the parser's list.
const char *find(const char **attr, const char *name) {
    for (int i = 0; attr[i]; i += 2)
        if (strcmp(attr[i], name) == 0)
            return attr[i + 1];
    return nullptr;
}

} // namespace

void parseLoggingPolicy(kvx_pinfo *P, const char *el, const char **attr) {
    kvx_pktstate *S = &P->pkt;
    if (strcmp(el, "Field") != 0)
        errf(P, "unknown log policy element");
    if (!attr[0]) {
        errf(P, "Missing log policy field");
        return;
    }
    // Handled before any other attribute is checked, so an ignored field takes no block and its
    // remaining attributes raise no errors.
    const char *ign = find(attr, "ignore");
    if (ign && boolattr(ign))
        return;
    if (S->policies.empty())
        return;
    kvx_logpolicy &lp = S->policies.back();
    const char *rank = nullptr, *from = nullptr, *to = nullptr, *value = nullptr, *listid = nullptr,
               *mask = nullptr, *name = nullptr;
    for (int i = 0; attr[i]; i += 2) {
        const char *k = attr[i], *v = attr[i + 1];
        if (strcmp(k, "rank") == 0)
            rank = v;
        else if (strcmp(k, "ignore") == 0)
            ;
        else if (strcmp(k, "from") == 0)
            from = v;
        else if (strcmp(k, "to") == 0)
            to = v;
        else if (strcmp(k, "value") == 0)
            value = v;
        else if (strcmp(k, "listId") == 0)
            listid = v;
        else if (strcmp(k, "mask") == 0)
            mask = v;
        else if (strcmp(k, "name") == 0)
            name = v;
        else
            errf(P, "unrecognised attribute");
    }
    // Block 0 lies before rank 0, so rank 3 lands in block 4 and rank -1 is what reaches block 0.
    // Without a rank the field goes after the highest block in use. Widening before the addition
    // keeps a huge rank from overflowing ahead of the range check.
    int64_t block = rank ? (int64_t)intattr(rank) + 1 : lp.nfields;
    if (block < 0 || block >= kMaxBlocks) {
        // The rank indexes the fixed block array.
        errf(P, "invalid rank");
        if (!P->keep_going)
            exit(1);
        return;
    }
    // A field is given in one of three ways: a from/to range, a value with optional mask, or a
    // list id. The branches below rely on this and don't check the mix again.
    if (((from || to) && (value || mask || listid)) || ((value || mask) && listid)) {
        errf(P, "multiple values");
        return;
    }
    // A missing or unknown name still stores a block under this number after the error, so later
    // fields without a rank keep their positions.
    uint8_t number = F_UNNAMED;
    if (!name)
        errf(P, "Missing log policy field");
    else {
        bool known = false;
        for (const field_name &f : kFieldNames)
            if (strcmp(f.name, name) == 0)
                number = f.number, known = true;
        if (!known)
            errf(P, "unknown log policy field name");
    }
    kvx_logfield *b = &lp.fields[block];
    set32(b, number, 0, -1);
    if (!name) {
        // stored with the whole range
    } else if (number == F_INTERFACE || number == F_DESTMAC || number == F_SOURCEMAC) {
        if (from || to || mask)
            errf(P, "unrecognised attribute");
        kvx_span s{};
        if (listid) {
            int idx = imap_find(&S->macids, intattr(listid));
            if (idx < 0)
                errf(P, "mac list id not previously defined");
            else
                s = S->maclists[idx];
        } else if (value)
            parseMacList(P, value, &s);
        // For list fields the pair holds the first index and the count of a span, not a low and
        // high value. With neither list id nor value the span stays empty.
        b->u.v32.lo = (int32_t)s.first;
        b->u.v32.hi = (int32_t)s.count;
    } else if (number == F_DESTPORT || number == F_SOURCEPORT) {
        if (mask)
            errf(P, "unrecognised attribute");
        kvx_span s{};
        if (listid) {
            int idx = imap_find(&S->portids, intattr(listid));
            if (idx < 0)
                errf(P, "port list id not previously defined");
            else
                s = S->portlists[idx];
        } else if (value)
            parsePortList(P, value, &s);
        else {
            // An omitted end takes the limit of the port range, so from="80" alone becomes
            // "80-65535". Going through parsePortList gives the same span form as an explicit
            // value.
            std::string range = std::string(from ? from : "0") + "-" + (to ? to : "65535");
            parsePortList(P, range.c_str(), &s);
        }
        b->u.v32.lo = (int32_t)s.first;
        b->u.v32.hi = (int32_t)s.count;
    } else if (number == F_DESTIP || number == F_SOURCEIP) {
        kvx_iplist l{};
        parseEmbeddedIpList(P, value, mask, from, to, listid, &l);
        if (l.am_first > 0xFFFF || l.am_count > 0xFFFF || l.rng_first > 0xFFFF ||
            l.rng_count > 0xFFFF)
            errf(P, "max iplist limit for log policy reached");
        // Wipes the 0 to -1 default that set32 left, since the 16-bit members below needn't cover
        // all of the union.
        memset(&b->u, 0, sizeof b->u);
        b->u.v16.p8 = (uint16_t)l.am_first;
        b->u.v16.p12 = (uint16_t)l.am_count;
        b->u.v16.p10 = (uint16_t)l.rng_count;
    } else {
        if (mask || listid)
            errf(P, "unrecognised attribute");
        if (value) {
            if (strcmp(value, "*") == 0)
                b->u.v32.lo = 0, b->u.v32.hi = -1;
            else
                b->u.v32.lo = b->u.v32.hi = intattr(value);
        } else {
            int32_t lo = from ? intattr(from) : 0, hi = to ? intattr(to) : -1;
            // Unsigned comparison makes a missing upper end, -1, the largest value: from="5" alone
            // gives 5 to 4294967295 and passes.
            if ((uint32_t)hi < (uint32_t)lo)
                errf(P, "%u is smaller then %u", (unsigned)hi, (unsigned)lo);
            b->u.v32.lo = lo;
            b->u.v32.hi = hi;
        }
    }
    // Ranks may arrive out of order, so nfields is the highest used block plus one, not a count of
    // fields. Gaps are left for kvx_logpolicy_complete to report.
    if (lp.nfields < block + 1)
        lp.nfields = (int32_t)block + 1;
}

void buildSimpleLoggingPolicy(kvx_pinfo *P, int id, int prio, int proto, int dir, int32_t lo,
                              int32_t hi, int opts) {
    if (opts & 0x100)
        return;
    kvx_logpolicy lp;
    memset(&lp, 0, sizeof lp);
    lp.id = (uint16_t)id;
    lp.priority = (uint16_t)prio;
    lp.w4 = -1;
    lp.options = kOptSimple | kOptEvery | (uint64_t)(opts & 3) << 28;
    // Blocks 0 to 7 get fields 1 to 8 with the full range; the rest keep field 0, which marks a
    // block as unset.
    for (int j = 0; j < kMaxBlocks; j++)
        set32(&lp.fields[j], j < 8 ? (uint8_t)(j + 1) : 0, 0, -1);
    lp.nfields = 8;
    bool icmp = proto == kIcmp;
    if (proto != 0) {
        lp.fields[0].u.proto.sel = kSelBoth;
        lp.fields[0].u.proto.frametype = 0x0800;
        lp.fields[0].u.proto.proto = (uint8_t)proto;
    }
    // Has no bound check of its own: it appends at most six blocks to the first eight, reaching 14
    // of 20.
    auto place = [&](std::initializer_list<uint8_t> fields) {
        for (uint8_t f : fields)
            set32(&lp.fields[lp.nfields++], f, 0, 0);
    };
    if (dir < 0)
        place({F_SOURCEMAC, F_DESTMAC});
    else {
        lp.fields[2].u.v32.lo = dir;
        lp.fields[2].u.v32.hi = dir + 1;
        // Bit 1 of the direction selects the order: source before destination when set, the mirror
        // image otherwise. ICMP has no ports, so those blocks are left out.
        if (dir & 2) {
            place({F_SOURCEMAC, F_SOURCEIP, F_DESTMAC});
            if (icmp)
                place({F_DESTIP});
            else
                place({F_SOURCEPORT, F_DESTIP, F_DESTPORT});
        } else {
            place({F_DESTMAC, F_DESTIP, F_SOURCEMAC});
            if (icmp)
                place({F_SOURCEIP});
            else
                place({F_DESTPORT, F_SOURCEIP, F_SOURCEPORT});
        }
    }
    lp.fields[F_STATUS - 1].u.v32.lo = lo;
    lp.fields[F_STATUS - 1].u.v32.hi = hi;
    // Interface holds a span, so the -1 from the loop above would read as a count; zero makes it
    // empty.
    lp.fields[F_INTERFACE - 1].u.v32.lo = 0;
    lp.fields[F_INTERFACE - 1].u.v32.hi = 0;
    bool overflow = false;
    auto add = [&](uint8_t field, bool wide, int32_t hi32) {
        if (lp.nfields >= kMaxBlocks) {
            overflow = true;
            return;
        }
        kvx_logfield *b = &lp.fields[lp.nfields++];
        set32(b, field, 0, hi32);
        if (wide) {
            b->u.v64.lo = 0;
            b->u.v64.hi = ~0ull;
        }
    };
    if (opts & 0x04)
        add(F_PACKETSIZE, false, -1);
    if (opts & 0x08)
        add(F_TIMESTAMP, true, 0);
    if (opts & 0x10)
        add(F_EXTRA17, true, 0);
    // Same trailing fields that kvx_logpolicy_complete appends. The fullest policy uses 8 + 6 + 3
    // + 2 = 19 blocks.
    if (!(opts & 3)) {
        if (!icmp)
            add(F_EXTRA18, false, 1);
        add(F_EXTRA19, false, -1);
    }
    if (overflow)
        errf(P, "MAX FIELD LIMIT");
    P->pkt.policies.push_back(lp);
}

// Reports unset blocks, then appends the trailing fields 18 and 19, or just 19 for ICMP. Policies
// with either simple bit set get only the first step.
void kvx_logpolicy_complete(kvx_pinfo *P, kvx_logpolicy *lp) {
    for (int j = 0; j < lp->nfields && j < kMaxBlocks; j++)
        if (lp->fields[j].field == 0)
            errf(P, "Missing field of rank %d", j - 1);
    if (lp->options & kOptSimpleBits)
        return;
    // With 19 blocks in use an ICMP policy still fits at 20, while any other would need 21 and is
    // refused before anything is appended.
    int need = is_icmp(*lp) ? 1 : 2;
    if (lp->nfields + need > kMaxBlocks) {
        // A rank-18 field already took the last block.
        errf(P, "MAX FIELD LIMIT");
        return;
    }
    if (need == 2)
        set32(&lp->fields[lp->nfields++], F_EXTRA18, 0, 1);
    set32(&lp->fields[lp->nfields++], F_EXTRA19, 0, -1);
}

// Sorts higher priorities first. The strict comparison is what standard sorting requires; equal
// priorities count as equivalent, so only a stable sort keeps their order.
bool cmp_logrule(const kvx_logpolicy &a, const kvx_logpolicy &b) {
    return a.priority > b.priority;
}
