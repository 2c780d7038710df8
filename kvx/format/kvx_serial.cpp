// Serializers of the compiled file's records: each field at its file offset,
// big-endian; pointer fields and padding are zero, so one configuration
// always gives the same bytes.
#include "kvx_layout.h"

#include "kvx_file.h"

#include <cstddef>
#include <cstring>

namespace kvx {

namespace {

// Fills 36 bytes with nine words: four first and count pairs, then negate. The array fixes the
// file order, so it must not be rearranged. ser_pktfilter places two of these at 36 and 72, and
// the second ends at 108, where luser_first begins.
void ser_endpoint(uint8_t *o, const kvx_endpoint &e) {
    const uint32_t w[9] = {e.am_first,   e.am_count,  e.rng_first, e.rng_count, e.port_first,
                           e.port_count, e.mac_first, e.mac_count, e.negate};
    for (int i = 0; i < 9; i++)
        put32(o + 4 * i, w[i]);
}

// A field block's view follows its field number: the protocol block, the
// 16-bit parts of the address fields, the 64-bit bounds of fields 16 and 17,
// else a 32-bit low and high value.
void ser_logfield(uint8_t *o, const kvx_logfield &f) {
    // The views below fill different parts of the 24 bytes; for field 1 only 12 to 15 are written
    // besides the field number. Clearing first gives the unused parts a fixed value whatever the
    // buffer held.
    memset(o, 0, 24);
    // The number sits in the last of the first four bytes, so read as a big-endian 32-bit word,
    // field 16 comes out as 00 00 00 10.
    o[3] = f.field;
    switch (f.field) {
    case 1:
        put16(o + 12, f.u.proto.frametype);
        o[14] = f.u.proto.proto;
        o[15] = f.u.proto.sel;
        break;
    case 9:
    case 10:
        put16(o + 8, f.u.v16.p8);
        put16(o + 10, f.u.v16.p10);
        put16(o + 12, f.u.v16.p12);
        put16(o + 14, f.u.v16.p14);
        break;
    case 16:
    case 17:
        // The 64-bit bounds fill 8 to 23, the whole rest of the block, where the default view
        // stops at 15.
        put64(o + 8, f.u.v64.lo);
        put64(o + 16, f.u.v64.hi);
        break;
    default:
        put32(o + 8, (uint32_t)f.u.v32.lo);
        put32(o + 12, (uint32_t)f.u.v32.hi);
        break;
    }
}

// Offsets come from the host struct, so moving a member of kvx_patdesc moves it in the file too.
// Members without a line here stay zero from the memset.
void ser_desc(uint8_t *o, const kvx_patdesc &d) {
    memset(o, 0, kDescBytes);
    put32(o + offsetof(kvx_patdesc, nsparse), d.nsparse);
    put32(o + offsetof(kvx_patdesc, nstates), (uint32_t)d.nstates);
    put32(o + offsetof(kvx_patdesc, maxcounter), (uint32_t)d.maxcounter);
    put32(o + offsetof(kvx_patdesc, nmatch), d.nmatch);
    put32(o + offsetof(kvx_patdesc, nmatch_extra), d.nmatch_extra);
    put32(o + offsetof(kvx_patdesc, ncounter_base), (uint32_t)d.ncounter_base);
    put32(o + offsetof(kvx_patdesc, nstates2), d.nstates2);
    put32(o + offsetof(kvx_patdesc, ndense1), d.ndense1);
    put32(o + offsetof(kvx_patdesc, ndense2), d.ndense2);
    put32(o + offsetof(kvx_patdesc, ndense_rows), d.ndense_rows);
}

} // namespace

// Reads the element as 32-bit words in host order, which suits only records made wholly of such
// words: on a little-endian host two 16-bit members sharing a word would come out swapped. elsize
// has to be a multiple of 4, since the division drops a remainder; 10 would write 8 bytes and
// leave two untouched.
void ser_words(uint8_t *out, const void *elem, size_t elsize) {
    const auto *w = static_cast<const uint32_t *>(elem);
    for (size_t i = 0; i < elsize / 4; i++)
        put32(out + 4 * i, w[i]);
}

// For elements that are plain bytes and so have no byte order to convert.
void ser_bytes(uint8_t *out, const void *elem, size_t elsize) {
    memcpy(out, elem, elsize);
}

// Undoes ser_words: each group of four file bytes becomes one host word, under the same
// multiple-of-4 rule.
void des_words(void *elem, const uint8_t *in, size_t elsize) {
    auto *w = static_cast<uint32_t *>(elem);
    for (size_t i = 0; i < elsize / 4; i++)
        w[i] = kvx_get32(in + 4 * i);
}

void des_bytes(void *elem, const uint8_t *in, size_t elsize) {
    memcpy(elem, in, elsize);
}

// The size argument is ignored, because the offsets are constants; it keeps the signature the same
// as that of ser_words.
void ser_logpolicy(uint8_t *o, const void *elem, size_t) {
    const auto &p = *static_cast<const kvx_logpolicy *>(elem);
    memset(o, 0, 512);
    put16(o + 0, p.id);
    put16(o + 2, p.priority);
    put32(o + 4, (uint32_t)p.w4);
    put32(o + 8, (uint32_t)p.w8);
    put64(o + 16, p.options);
    // All 20 blocks are written whatever nfields says, so blocks past nfields reach the file as
    // they stand in memory. Block 19 starts at 24 + 24 * 19 = 480 and ends at 504, where nfields
    // follows.
    for (int j = 0; j < 20; j++)
        ser_logfield(o + 24 + 24 * j, p.fields[j]);
    put32(o + 504, (uint32_t)p.nfields);
}
// write_section steps through the host array and the file bytes with the same element size, so an
// array record must be equally long in both. A member added to the struct has to be matched in the
// serializer.
static_assert(sizeof(kvx_logpolicy) == 512, "logging policy");

void ser_apptype(uint8_t *o, const void *elem, size_t) {
    const auto &a = *static_cast<const kvx_apptype *>(elem);
    put32(o + 0, a.lowport);
    put32(o + 4, a.highport);
    put32(o + 8, (uint32_t)a.interfaces);
    put32(o + 12, a.specificip);
    put32(o + 16, a.flags);
    put32(o + 20, a.sslid);
    put16(o + 24, a.type);
    // This record isn't cleared first, so the two bytes after type need their own zero; the nine
    // fields leave no other gap in the 36 bytes.
    put16(o + 26, 0);
    put32(o + 28, a.fwdinit);
    put32(o + 32, a.bwdinit);
}
// Mirrors ser_apptype and must change with it. The bytes at 26 and 27 are passed over, so their
// value has no effect on the loaded record.
void des_apptype(void *elem, const uint8_t *b, size_t) {
    auto &a = *static_cast<kvx_apptype *>(elem);
    a.lowport = kvx_get32(b);
    a.highport = kvx_get32(b + 4);
    a.interfaces = (int32_t)kvx_get32(b + 8);
    a.specificip = kvx_get32(b + 12);
    a.flags = kvx_get32(b + 16);
    a.sslid = kvx_get32(b + 20);
    a.type = kvx_get16(b + 24);
    a.fwdinit = kvx_get32(b + 28);
    a.bwdinit = kvx_get32(b + 32);
}
static_assert(sizeof(kvx_apptype) == 36, "application-type record");

void ser_pktfilter(uint8_t *o, const void *elem, size_t) {
    const auto &f = *static_cast<const kvx_pktfilter *>(elem);
    // Nothing below writes 136 to 143, so these bytes get their zeros here.
    memset(o, 0, 144);
    put32(o + 0, f.type);
    put32(o + 4, f.id);
    put16(o + 8, f.protocol);
    put16(o + 10, f.protocol2);
    put32(o + 12, f.interfaces);
    put32(o + 16, f.frametype);
    put32(o + 20, f.schedule);
    put32(o + 24, f.context);
    put32(o + 28, f.action);
    put16(o + 32, f.priority);
    ser_endpoint(o + 36, f.src);
    ser_endpoint(o + 72, f.dst);
    put32(o + 108, f.luser_first);
    put32(o + 112, f.luser_count);
    put32(o + 116, f.ruser_first);
    put32(o + 120, f.ruser_count);
    put16(o + 124, f.icmptype);
    put16(o + 126, f.icmpcode);
    put16(o + 128, f.tcpflags);
    put16(o + 130, f.flags);
    put32(o + 132, f.loginterval);
}
static_assert(sizeof(kvx_pktfilter) == 144, "packet filter");

void ser_macent(uint8_t *o, const void *elem, size_t) {
    const auto &m = *static_cast<const kvx_macent *>(elem);
    put16(o, m.len);
    // All 8 address bytes go out whatever len says, copied as they are; only len has a byte order
    // to convert.
    memcpy(o + 2, m.addr, 8);
}
static_assert(sizeof(kvx_macent) == 10, "MAC entry");

void ser_portent(uint8_t *o, const void *elem, size_t) {
    const auto &p = *static_cast<const kvx_portent *>(elem);
    put16(o, p.lo);
    put16(o + 2, p.hi);
}

void ser_addrent(uint8_t *o, const void *elem, size_t) {
    const auto &a = *static_cast<const kvx_addrent *>(elem);
    // Both 16-byte values are copied unchanged and only flags is converted, which makes 36 bytes
    // in all.
    memcpy(o, a.a, 16);
    memcpy(o + 16, a.b, 16);
    put32(o + 32, a.flags);
}

void ser_rule(uint8_t *o, const void *elem, size_t) {
    const auto &r = *static_cast<const kvx_rule *>(elem);
    // Bytes 19 to 21 and 23 have no field below and stay zero.
    memset(o, 0, 32);
    put16(o + 0, r.serial);
    o[2] = r.apptype;
    o[3] = r.len;
    put32(o + 4, (uint32_t)r.pat);
    put32(o + 8, (uint32_t)r.code);
    // The casts keep the low 16 bits of a negative distance, so -1 is stored as FF FF.
    put16(o + 12, (uint16_t)r.distmin);
    put16(o + 14, (uint16_t)r.distmax);
    o[16] = r.skiplead;
    o[17] = r.skiptrail;
    o[18] = r.gap;
    o[22] = r.state;
    put64(o + 24, r.flags);
}
static_assert(sizeof(kvx_rule) == 32, "rule record");

// The three 32-byte tables are copied as they are, while the 16-bit fields go through put16 one by
// one; copying the whole struct at once would leave those in host byte order.
void ser_uriopt(uint8_t *o, const kvx_uriopt &u) {
    memset(o, 0, KVX_URIOPT_LEN);
    memcpy(o + offsetof(kvx_uriopt, raw_disallowed), u.raw_disallowed, 32);
    memcpy(o + offsetof(kvx_uriopt, uri_disallowed), u.uri_disallowed, 32);
    memcpy(o + offsetof(kvx_uriopt, query_disallowed), u.query_disallowed, 32);
    put16(o + offsetof(kvx_uriopt, max_pathdepth), u.max_pathdepth);
    put16(o + offsetof(kvx_uriopt, max_pathlen), u.max_pathlen);
    // The flag word's high half; its low half is the next field.
    put16(o + offsetof(kvx_uriopt, flags_hi), u.flags_hi);
    put16(o + offsetof(kvx_uriopt, detect_pathdepth), u.detect_pathdepth);
    put16(o + offsetof(kvx_uriopt, detect_traversal), u.detect_traversal);
    put16(o + offsetof(kvx_uriopt, detect_illegalchar), u.detect_illegalchar);
    put16(o + offsetof(kvx_uriopt, detect_invalidutf8), u.detect_invalidutf8);
    put16(o + offsetof(kvx_uriopt, detect_invalidhex), u.detect_invalidhex);
    put16(o + offsetof(kvx_uriopt, detect_uripathlen), u.detect_uripathlen);
    put16(o + offsetof(kvx_uriopt, detect_disabledchar), u.detect_disabledchar);
    put16(o + offsetof(kvx_uriopt, detect_doubledecode), u.detect_doubledecode);
}
// Both halves must stay adjacent: a 32-bit read at 100 covers 100 to 103, so flags_hi 2 and
// detect_pathdepth 1 together read as 0x00020001.
static_assert(offsetof(kvx_uriopt, flags_hi) == 100 &&
                  offsetof(kvx_uriopt, detect_pathdepth) == 102,
              "URI flag word and its overlap");
static_assert(offsetof(kvx_uriopt, detect_invalidutf8) == 110 &&
                  offsetof(kvx_uriopt, detect_doubledecode) == 118,
              "URI detect fields");

void ser_insn(uint8_t *o, const void *elem, size_t) {
    const auto &i = *static_cast<const kvx_insn *>(elem);
    put16(o, i.op);
    put16(o + 2, i.flags);
    put32(o + 4, (uint32_t)i.a);
    put32(o + 8, (uint32_t)i.b);
}
// Mirrors ser_insn over the same 12 bytes. The casts restore the sign of the operands: FF FF FF FF
// loads as -1.
void des_insn(void *elem, const uint8_t *b, size_t) {
    auto &i = *static_cast<kvx_insn *>(elem);
    i.op = kvx_get16(b);
    i.flags = kvx_get16(b + 2);
    i.a = (int32_t)kvx_get32(b + 4);
    i.b = (int32_t)kvx_get32(b + 8);
}

// The flag word at 24 is 32 bits in the file; its low half is the first two
// bytes of the hour bitmap, so the high half goes first and the bitmap follows.
void ser_fltdef(uint8_t *o, const void *elem, size_t) {
    const auto &d = *static_cast<const kvx_fltdef *>(elem);
    // The gaps at 6, 20, 47 to 49, 76, 84 and from 92 on are filled by this memset alone.
    memset(o, 0, 104);
    put16(o + 0, d.apptype);
    put16(o + 2, d.number);
    put16(o + 4, (uint16_t)d.init);
    put32(o + 8, d.id);
    put32(o + 12, d.context);
    put32(o + 16, (uint32_t)d.interfaces);
    put16(o + 24, d.flags_hi);
    // 21 bytes are 168 bits, as many as a week has hours; the last one lands at 46.
    memcpy(o + 26, d.schedbits, 21);
    // The array sets the file order: hour, minute, year, day, month, weekday, at 50, 52 and so on
    // up to 60. negate at 62 separates them from the end times, which start at 64 in the same
    // order.
    const int16_t times[6] = {d.tstart_hour, d.tstart_min, d.year1,
                              d.dstart_day,  d.dstart_mon, d.wday1};
    for (int k = 0; k < 6; k++)
        put16(o + 50 + 2 * k, (uint16_t)times[k]);
    put16(o + 62, d.negate);
    const int16_t ends[6] = {d.tend_hour, d.tend_min, d.year2, d.dend_day, d.dend_mon, d.wday2};
    for (int k = 0; k < 6; k++)
        put16(o + 64 + 2 * k, (uint16_t)ends[k]);
    put32(o + 80, d.logpdu_interval);
    put32(o + 88, d.strstart);
}
static_assert(sizeof(kvx_fltdef) == 104, "filter definition");

// Pointers of the top record are zero in the file.
void ser_top(uint8_t *o, const kvx_topcfg &t) {
    // kvx_write_filters calls this twice, first with a zero digest and then with the final one, to
    // replace the start of the header in place.
    memset(o, 0, kTopBytes);
    put32(o + offsetof(kvx_topcfg, revision), t.revision);
    for (int i = 0; i < 4; i++)
        put32(o + offsetof(kvx_topcfg, version) + 4 * i, t.version[i]);
    memcpy(o + offsetof(kvx_topcfg, digest), t.digest, 20);
    put32(o + offsetof(kvx_topcfg, mini_len), t.mini_len);
    put32(o + offsetof(kvx_topcfg, sys_words), t.sys_words);
    // The whole fixed array is written, not just sys_words entries, and likewise all 32
    // micro_index slots whatever micro_count says, so the record keeps one size.
    for (int i = 0; i < (int)KVX_SYS_WORDS; i++)
        put32(o + offsetof(kvx_topcfg, sys) + 4 * i, t.sys[i]);
    put32(o + offsetof(kvx_topcfg, micro_count), (uint32_t)t.micro_count);
    for (int i = 0; i < 32; i++)
        put32(o + offsetof(kvx_topcfg, micro_index) + 4 * i, t.micro_index[i]);
    put32(o + offsetof(kvx_topcfg, logpolicy_count), (uint32_t)t.logpolicy_count);
}
static_assert(sizeof(kvx_topcfg) == kTopBytes, "top record");

void ser_rules(uint8_t *o, const kvx_ruletab &r) {
    memset(o, 0, kRulesBytes);
    put32(o + offsetof(kvx_ruletab, mini_magic), r.mini_magic);
    put32(o + offsetof(kvx_ruletab, ndesc), (uint32_t)r.ndesc);
    // Descriptors past ndesc are written as well, since the record's layout doesn't depend on the
    // count.
    for (int i = 0; i < (int)KVX_TAGS; i++)
        ser_desc(o + offsetof(kvx_ruletab, desc) + kDescBytes * i, r.desc[i]);
    put32(o + offsetof(kvx_ruletab, ntypes), (uint32_t)r.ntypes);
    put32(o + offsetof(kvx_ruletab, nglobals), (uint32_t)r.nglobals);
    put32(o + offsetof(kvx_ruletab, napprecs), (uint32_t)r.napprecs);
    for (int i = 0; i < (int)KVX_MAX_APPTYPES; i++)
        put32(o + offsetof(kvx_ruletab, type_first_rec) + 4 * i, r.type_first_rec[i]);
    put32(o + offsetof(kvx_ruletab, ndynports), (uint32_t)r.ndynports);
    put32(o + offsetof(kvx_ruletab, nfltdefs), (uint32_t)r.nfltdefs);
    put32(o + offsetof(kvx_ruletab, strpool_len), (uint32_t)r.strpool_len);
    for (int i = 0; i < 9; i++)
        put32(o + offsetof(kvx_ruletab, logband) + 4 * i, r.logband[i]);
    // npairs takes 16 bits in the file, unlike the counts around it; put32 would move its value
    // two bytes on.
    put16(o + offsetof(kvx_ruletab, npairs), (uint16_t)r.npairs);
    put32(o + offsetof(kvx_ruletab, bytetab_len), r.bytetab_len);
    put32(o + offsetof(kvx_ruletab, nevent_first), (uint32_t)r.nevent_first);
    put32(o + offsetof(kvx_ruletab, neventrules), (uint32_t)r.neventrules);
    put32(o + offsetof(kvx_ruletab, nlexops), (uint32_t)r.nlexops);
    put32(o + offsetof(kvx_ruletab, ninsns), (uint32_t)r.ninsns);
    put32(o + offsetof(kvx_ruletab, nbytesets), (uint32_t)r.nbytesets);
    put32(o + offsetof(kvx_ruletab, nregexes), (uint32_t)r.nregexes);
    put32(o + offsetof(kvx_ruletab, nstrs), (uint32_t)r.nstrs);
    put32(o + offsetof(kvx_ruletab, ncontexts), (uint32_t)r.ncontexts);
    put64(o + offsetof(kvx_ruletab, mode), r.mode);
}
static_assert(sizeof(kvx_ruletab) == kRulesBytes, "rule tables record");

void ser_pkt(uint8_t *o, const kvx_pkttab &p) {
    memset(o, 0, kPktBytes);
    const kvx_vec *v[9] = {&p.ifcfgs, &p.filters, &p.schedules, &p.macs,     &p.strpool,
                           &p.users,  &p.ports,   &p.ranges,    &p.addrmasks};
    // The offset is the vector's distance from the start of the record plus the place of count
    // inside kvx_vec, so the order of the array above has no effect on the file. A vector at 32
    // with its count at 8 would have that count written to 40.
    for (int i = 0; i < 9; i++)
        put32(o + ((const uint8_t *)v[i] - (const uint8_t *)&p) + offsetof(kvx_vec, count),
              v[i]->count);
}
static_assert(sizeof(kvx_pkttab) == kPktBytes, "packet tables record");

} // namespace kvx
