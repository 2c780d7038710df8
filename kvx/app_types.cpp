// Application types: attributes, records, merging and the port checks.
#include "app_types.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "cfg_parse.h"
#include "kvc.h"
#include "pkt_lists.h"

namespace {

// What read_attrs gathers from one start tag. rec is the record to be stored; the other fields
// steer parse_contype. The has_ flags tell an absent attribute from one whose value is 0.
struct ctype_attrs {
    kvx_apptype rec = {};
    bool ssl = false, more = false, has_ctype = false, has_port = false, has_ip = false;
    bool has_kvn_id = false;
    int32_t ctype = 0;
    uint32_t kvn_id = 0;
    // Empty when the tag defines no dynamic port.
    std::string dynport;
};

void read_port(kvx_pinfo *P, const char *v, kvx_apptype *rec) {
    int lo = 0, hi = 0;
    char tail;
    // The extra %c catches trailing text: "80-90" converts two items, but "80-90x" converts three
    // and is refused. "80x" converts one here and two in the second scan, so it is refused as
    // well.
    int n = sscanf(v, "%d-%d%c", &lo, &hi, &tail);
    if (n == 2) {
        rec->lowport = (uint32_t)lo;
        rec->highport = (uint32_t)hi;
    } else if (n == 1 && sscanf(v, "%d%c", &lo, &tail) == 1) {
        rec->lowport = rec->highport = (uint32_t)lo;
    } else {
        errf(P, "error parsing port/port range");
    }
}

void read_ip(kvx_pinfo *P, const char *v, kvx_apptype *rec) {
    uint8_t addr[16], mask[16];
    const char *end = parseIpv4(P, v, addr, mask);
    // specificip stays 0 on each early return, the same value as for a tag without an address.
    if (!end)
        return;
    if (*end != '\0') {
        errf(P, "unexpected ip format, expected xx.xx.xx.xx or xx.xx.xx.*");
        return;
    }
    if (mask[0] != 0xff || mask[1] != 0xff || mask[2] != 0xff || mask[3] != 0xff) {
        errf(P, "mask not allowed, exact ip address is required");
        return;
    }
    // The host value of the network-order address: its file bytes read a.b.c.d.
    rec->specificip =
        (uint32_t)addr[0] << 24 | (uint32_t)addr[1] << 16 | (uint32_t)addr[2] << 8 | addr[3];
}

// Clears as well as sets, so an explicit tcp="0" removes the TCP bit that parse_contype presets
// for sslConfig.
void set_bit(uint32_t *flags, uint32_t bit, bool on) {
    *flags = on ? (*flags | bit) : (*flags & ~bit);
}

// attr holds name and value pairs and ends with a null name. Attributes are applied in document
// order, and unknown names are ignored.
void read_attrs(kvx_pinfo *P, const char **attr, ctype_attrs *c) {
    kvx_apptype &rec = c->rec;
    for (int i = 0; attr[i]; i += 2) {
        const char *a = attr[i], *v = attr[i + 1];
        if (strcmp(a, "inbound") == 0) {
            set_bit(&rec.flags, KVX_APP_INBOUND, intattr(v) & 1);
        } else if (strcmp(a, "more") == 0) {
            c->more = boolattr(v);
        } else if (strcmp(a, "sslUmKey") == 0) {
            set_bit(&rec.flags, KVX_APP_SSLUMKEY, boolattr(v));
        } else if (strcmp(a, "id") == 0) {
            rec.sslid = (uint32_t)intattr(v);
        } else if (strcmp(a, "interfaces") == 0) {
            rec.interfaces = intattr(v);
        } else if (strcmp(a, "specificIP") == 0) {
            c->has_ip = true;
            read_ip(P, v, &rec);
        } else if (strcmp(a, "icmp_type") == 0) {
            // The ICMP type takes the low 16 bits; the mask keeps the flag bits that earlier
            // attributes set in the high half.
            rec.flags = (rec.flags & 0xffff0000u) | KVX_APP_ICMP | ((uint32_t)intattr(v) & 0xffff);
        } else if (strcmp(a, "ctype") == 0) {
            c->has_ctype = true;
            c->ctype = intattr(v);
            // The record gets the next free internal index, not the document's number.
            // close_definition later maps c->ctype to the index the definition ends up with.
            rec.type = (uint16_t)P->ntypes;
        } else if (strcmp(a, "kvn_id") == 0) {
            c->has_kvn_id = true;
            c->kvn_id = (uint32_t)intattr(v);
        } else if (strcmp(a, "name") == 0) {
            P->erfu.apptype = v;
            P->erfu.in_apptype = true;
            // Needs a nonempty ops, whose last entry belongs to this element.
            P->ops.back().a = addstr_nt(P, v);
            if (strcmp(v, "http qlt") == 0)
                rec.flags |= KVX_APP_HTTP_QLT;
        } else if (strcmp(a, "udp") == 0) {
            set_bit(&rec.flags, KVX_APP_UDP, intattr(v) & 1);
        } else if (strcmp(a, "tcp") == 0) {
            set_bit(&rec.flags, KVX_APP_TCP, intattr(v) & 1);
        } else if (strcmp(a, "dynamic_port") == 0) {
            c->dynport = v;
        } else if (strcmp(a, "port") == 0) {
            c->has_port = true;
            read_port(P, v, &rec);
        }
    }
}

// The number of the dynamic port of a definition; 0 after an error.
int32_t define_dynport(kvx_pinfo *P, const ctype_attrs &c) {
    // The type index decides whether a name seen before is a repeat within the same definition,
    // which is allowed, or a clash with another type.
    int t = c.rec.type;
    int32_t num = smap_find(&P->dyn_defined, c.dynport.c_str());
    if (num >= 0) {
        if (num != P->type_dynport[t]) {
            errf(P, "duplicate dynamic port definition");
            num = 0;
        }
    } else {
        // A name that was referenced before its definition already has a number. Taking it over
        // keeps those earlier references valid, and removing the name keeps kvx_dynport_notes from
        // reporting it.
        num = smap_del(&P->dyn_referenced, c.dynport.c_str());
        if (num < 0)
            num = P->next_dyn++;
        smap_add(&P->dyn_defined, c.dynport.c_str(), num);
        P->type_dynport[t] = num;
    }
    if (!c.has_kvn_id)
        errf(P, "dynamic port but no dport_id defined");
    // A flat list of pairs: the document's id first, then the internal number.
    P->dynpairs.push_back(c.kvn_id);
    P->dynpairs.push_back((uint32_t)num);
    imap_add(&P->dyn_ids, num, (int)c.kvn_id);
    return num;
}

// Both ends count: 80-90 gives 11. An inverted range gives 0 instead of wrapping around to a huge
// unsigned number.
uint32_t range_size(const kvx_apptype &r) {
    return r.highport >= r.lowport ? r.highport - r.lowport + 1 : 0;
}

// Closes the open definition; the connection type's children then belong to
// the type it ended in.
void close_definition(kvx_pinfo *P, const ctype_attrs &c) {
    int t = c.rec.type;
    // Held to the array's size so that the iterator below cannot pass the end.
    size_t start = std::min(P->app_run_start, P->apprecs.size());
    auto first = P->apprecs.begin() + (long)start;
    // Sorting first lets cmp_contype compare position by position, so two definitions that list
    // the same ports in a different order are still found equal.
    std::stable_sort(first, P->apprecs.end(), cmp_contype_rule);
    // Judged on the total over all records of the definition: ports 1-10000 make 10000 and are not
    // wide, 1-10001 are.
    if (P->type_ports[t] > KVX_WIDE_PORTS)
        for (auto it = first; it != P->apprecs.end(); ++it)
            if (it->type == t)
                it->flags |= KVX_APP_WIDE;
    size_t count = P->apprecs.size() - start;
    for (const auto &run : P->ctmap) {
        if (cmp_contype(&P->apprecs[run.first], run.second, &P->apprecs[start], count) != 0)
            continue;
        int existing = P->apprecs[run.first].type;
        // An equal definition exists, so the new records are dropped and the document's number is
        // mapped to the old type. ntypes does not advance, so the next definition reuses index t;
        // its flags and port count are zeroed, or they would leak into that definition and could
        // raise a false direction error.
        P->apprecs.resize(start);
        P->cur_apptype = existing;
        P->cur_apprec = (long)run.first;
        imap_add(&P->ctypes, c.ctype, existing);
        P->type_flags[t] = 0;
        P->type_ports[t] = 0;
        if (kvc_statsfp)
            fprintf(kvc_statsfp, "compressing kvn_ctype %d to equivalent ctype %d (internal)\n",
                    c.ctype, existing);
        return;
    }
    if (P->rt)
        P->rt->type_first_rec[t] = (uint32_t)start;
    P->cur_apptype = t;
    P->cur_apprec = (long)start;
    P->ctmap.emplace_back(start, count);
    // An sslConfig has its run recorded above but has no number in the document and uses up no
    // type index.
    if (c.ssl)
        return;
    if (kvc_statsfp)
        fprintf(kvc_statsfp, "mapping kvn_ctype %d to internal ctype %d (internal)\n", c.ctype, t);
    if (imap_add(&P->ctypes, c.ctype, t) != 0)
        errf(P, "duplicate or out of order contype definitions");
    P->ntypes++;
    // The definition that takes the last index already raises the error; it is kept, and
    // parse_contype turns away later ones.
    if (P->ntypes >= (int)KVX_MAX_APPTYPES) {
        errf(P, "too many application types");
        P->types_full = true;
    }
}

} // namespace

// A strict ordering, as the sort requires. Records with the same two ports compare as equal and
// keep their document order under the stable sort.
bool cmp_contype_rule(const kvx_apptype &a, const kvx_apptype &b) {
    if (a.lowport != b.lowport)
        return a.lowport < b.lowport;
    return a.highport < b.highport;
}

// Both runs must already be sorted by cmp_contype_rule. The shorter run comes first; with equal
// lengths the first differing record decides. Wide marks, interfaces and addresses are not looked
// at.
int cmp_contype(const kvx_apptype *a, size_t na, const kvx_apptype *b, size_t nb) {
    if (na != nb)
        return na < nb ? -1 : 1;
    for (size_t i = 0; i < na; i++) {
        const kvx_apptype &x = a[i], &y = b[i];
        auto bit = [](const kvx_apptype &r, uint32_t m) { return (r.flags & m) ? 1 : 0; };
        if (bit(x, KVX_APP_ICMP) != bit(y, KVX_APP_ICMP))
            return bit(x, KVX_APP_ICMP) - bit(y, KVX_APP_ICMP);
        if ((x.flags | y.flags) & KVX_APP_SSL)
            return a < b ? -1 : 1; // by position: never equal
        for (uint32_t m : {KVX_APP_TCP, KVX_APP_UDP, KVX_APP_INBOUND})
            if (bit(x, m) != bit(y, m))
                return bit(x, m) - bit(y, m);
        if (x.lowport != y.lowport)
            return x.lowport < y.lowport ? -1 : 1;
        if (x.highport != y.highport)
            return x.highport < y.highport ? -1 : 1;
    }
    return 0;
}

// Handles one start tag. A definition may span several tags: each one with "more" set adds records
// to the open run, and the first without it closes the run through close_definition.
void parse_contype(kvx_pinfo *P, const char *el, const char **attr) {
    P->state = KVX_ST_CONTYPE;
    P->depth = (uint16_t)(P->depth + 1);
    P->payload_content = true;
    ctype_attrs c;
    // Stays -1 when the tag has no interfaces attribute, which keeps that apart from an explicit
    // 0.
    c.rec.interfaces = -1;
    c.ssl = strcmp(el, "sslConfig") == 0;
    if (c.ssl)
        c.rec.flags |= KVX_APP_SSL | KVX_APP_INBOUND | KVX_APP_TCP;
    read_attrs(P, attr, &c);
    kvx_apptype &rec = c.rec;
    // Cleared before the early returns, so that children of a refused tag are not credited to the
    // previous type.
    P->cur_apptype = 0;
    P->cur_apprec = -1;
    // Once the tables are full no definition is entered: their index would
    // not fit the tables nor the rule record's type byte.
    if ((P->types_full || P->ntypes >= (int)KVX_MAX_APPTYPES) && !c.ssl)
        return;
    // app_more still holds the previous tag's value here, so it must be tested before it is
    // overwritten. With two tags, the first with more set, the second keeps the first one's start
    // and the run covers both.
    if (!P->app_more)
        P->app_run_start = P->apprecs.size();
    P->app_more = c.more;

    int t = rec.type;
    if (!c.ssl) {
        uint8_t &f = P->type_flags[t];
        uint8_t in = (rec.flags & KVX_APP_INBOUND) ? KVX_TF_INBOUND : 0;
        // The first record fixes the type's direction and later ones must agree. An inbound first
        // record gives 3 (direction known plus inbound); an outbound one after it has 0 for the
        // inbound bit and raises the error.
        if (!(f & KVX_TF_DIRECTION))
            f = (uint8_t)(f | KVX_TF_DIRECTION | in);
        else if ((f & KVX_TF_INBOUND) != in)
            errf(P, "not all conType with same ctype are in the same direction");
        if (rec.flags & KVX_APP_TCP)
            f |= KVX_TF_TCP;
        if (rec.flags & KVX_APP_UDP)
            f |= KVX_TF_UDP;
    }
    // -1 means no dynamic port; 0 cannot serve for that, as define_dynport returns it after a
    // duplicate.
    int32_t dyn = -1;
    if (!c.dynport.empty())
        dyn = define_dynport(P, c);

    bool icmp = (rec.flags & KVX_APP_ICMP) != 0;
    if (c.has_port && (!(rec.flags & (KVX_APP_TCP | KVX_APP_UDP)) || icmp))
        errf(P, "tcp or udp required for port range");
    // Without a port attribute both ends are 0, which only ICMP may have. A dynamic_port tag
    // therefore needs a port attribute as well, while an explicit port of 0 passes.
    if (!icmp &&
        (rec.lowport > rec.highport || (!c.has_port && rec.lowport == 0 && rec.highport == 0)))
        errf(P, "invalid port range");

    if (c.ssl) {
        if (c.has_ip && rec.lowport != rec.highport)
            errf(P, "port range not supported for ssl config with specificip");
        if (rec.sslid == 0)
            errf(P, "ssl config id cannot be 0");
        if (c.has_ctype)
            errf(P, "ssl config ctype should not be specified");
    }

    if (!c.has_ctype && !c.ssl) {
        if (P->ntypes < 2) {
            errf(P, "no ctype specified");
            P->app_more = false;
            return;
        }
        // The definitions of a preloaded file are replaced as a whole.
        static const kvx_apptype none = {};
        // Copied before the clear below destroys it. Later replacement records find the first
        // replacement at index 0, which carries the same type, init values and HTTP bit, so the
        // whole set inherits them.
        kvx_apptype head = P->apprecs.empty() ? none : P->apprecs[0];
        // Only the first such tag empties the array; the following ones append.
        if (!P->preload_types_cleared) {
            P->preload_types_cleared = true;
            P->apprecs.clear();
        }
        rec.type = head.type;
        rec.flags = (rec.flags & ~KVX_APP_HTTP_QLT) | (head.flags & KVX_APP_HTTP_QLT);
        rec.fwdinit = head.fwdinit;
        rec.bwdinit = head.bwdinit;
        P->cur_apptype = rec.type;
        P->cur_apprec = add_ctype(P, &rec);
        // This path skips close_definition, so these records are neither sorted nor merged, and no
        // run may stay open.
        P->app_more = false;
        return;
    }

    if (dyn >= 0) {
        // The full range 0-65535 adds no fixed record, leaving just the dynamic one. With port 80
        // instead, two records are stored and two ports counted.
        if (!(rec.lowport == 0 && rec.highport == 65535)) {
            add_ctype(P, &rec);
            P->type_ports[t] += range_size(rec);
        }
        kvx_apptype d = rec;
        // The dynamic port's number stands in both port fields and counts as one port.
        d.lowport = d.highport = (uint32_t)dyn;
        add_ctype(P, &d);
        P->type_ports[t] += 1;
    } else {
        add_ctype(P, &rec);
        P->type_ports[t] += range_size(rec);
    }
    P->cur_apptype = t;
    // Points at the first record of the run, not the one just added. close_definition sets both
    // values again if the run is merged.
    P->cur_apprec = (long)P->app_run_start;
    if (!c.more)
        close_definition(P, c);
}

// define_dynport removes each name it defines from this map, so what is left after the document
// was never defined.
void kvx_dynport_notes(kvx_pinfo *P) {
    for (const auto &kv : P->dyn_referenced.m)
        notef(P, "dynamic port %s->%d is referenced but not defined (apptype not applied)",
              kv.first.c_str(), kv.second);
}

// Sweeps the ports upwards and keeps the set of records that cover the current one, instead of
// testing every record at every port.
void analyze_contypes(kvx_pinfo *P) {
    const std::vector<kvx_apptype> &recs = P->apprecs;
    // Indexes are sorted, not the records, because the duplicate check below depends on the
    // records' order in the array.
    std::vector<size_t> by_low(recs.size());
    for (size_t i = 0; i < recs.size(); i++)
        by_low[i] = i;
    std::stable_sort(by_low.begin(), by_low.end(),
                     [&](size_t a, size_t b) { return recs[a].lowport < recs[b].lowport; });
    std::vector<size_t> active; // records holding the port, in array order
    size_t next = 0;
    for (uint32_t port = 0; port < 65535; port++) {
        // remove_if keeps the order of what remains, which the upper_bound insertion below relies
        // on.
        active.erase(std::remove_if(active.begin(), active.end(),
                                    [&](size_t i) { return recs[i].highport < port; }),
                     active.end());
        while (next < by_low.size() && recs[by_low[next]].lowport <= port) {
            size_t i = by_low[next++];
            // An inverted range fails this test at its low port and never becomes active.
            if (recs[i].highport >= port)
                active.insert(std::upper_bound(active.begin(), active.end(), i), i);
        }
        if (active.empty())
            continue;
        int tcp[2] = {0, 0}, udp[2] = {0, 0}, ssl[2] = {0, 0};
        for (size_t k = 0; k < active.size(); k++) {
            // Comparing neighbours is enough for a definition's records, which lie side by side in
            // the array. With 80-90 and 85-85 in one type, port 85 finds both next to each other
            // and reports them; the error comes once for each shared port.
            const kvx_apptype &r = recs[active[k]];
            // SSL configurations are no application type (their type field
            // is 0): several for different servers share a port.
            if (k > 0 && recs[active[k - 1]].type == r.type && !(r.flags & KVX_APP_SSL) &&
                !(recs[active[k - 1]].flags & KVX_APP_SSL))
                errf(P,
                     "application type %d has duplicate ports or overlapping port ranges for port "
                     "%d",
                     r.type, (int)port);
            // Index 0 is inbound and 1 outbound, as in the IN and OUT lines below.
            int dir = (r.flags & KVX_APP_INBOUND) ? 0 : 1;
            if (r.flags & KVX_APP_SSL) {
                // Only configurations without a server address count, as those tied to one address
                // can share the port.
                if (r.specificip == 0)
                    ssl[dir]++;
                continue;
            }
            // A record with both the UDP and TCP bits counts once under each protocol.
            if (r.flags & KVX_APP_UDP)
                udp[dir]++;
            if (r.flags & KVX_APP_TCP)
                tcp[dir]++;
        }
        if (active.size() > 1 && kvc_statsfp) {
            fprintf(kvc_statsfp, "port %d IN has ctypes  %d (tcp) %d (udp) %d (ssl)\n", (int)port,
                    tcp[0], udp[0], ssl[0]);
            fprintf(kvc_statsfp, "port %d OUT has ctypes  %d (tcp) %d (udp) %d (ssl)\n", (int)port,
                    tcp[1], udp[1], ssl[1]);
        }
        for (int dir = 0; dir < 2; dir++) {
            // The limit holds per direction and protocol: 16 TCP records inbound on a port are
            // accepted, a 17th is an error.
            if (tcp[dir] > 16 || udp[dir] > 16)
                errf(P, "too many application types apply to port %d", (int)port);
            if (ssl[dir] > 1)
                errf(P, "ambiguous ssl config, multiple apply to %d", (int)port);
        }
    }
}
