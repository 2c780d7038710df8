// The section list of the compiled filter file, shared by the writer and the
// reader, and the serializers of its records (host records to big-endian
// bytes at fixed offsets).
#ifndef KVX_LAYOUT_H
#define KVX_LAYOUT_H

#include "kvx_records.h"

#include <cstddef>
#include <cstdint>

namespace kvx {

inline void put16(uint8_t *o, uint16_t v) {
    o[0] = (uint8_t)(v >> 8);
    o[1] = (uint8_t)v;
}
inline void put32(uint8_t *o, uint32_t v) {
    o[0] = (uint8_t)(v >> 24);
    o[1] = (uint8_t)(v >> 16);
    o[2] = (uint8_t)(v >> 8);
    o[3] = (uint8_t)v;
}
inline void put64(uint8_t *o, uint64_t v) {
    put32(o, (uint32_t)(v >> 32));
    put32(o + 4, (uint32_t)v);
}

// Writes one host element as its file bytes (elsize bytes, every byte set).
using Serializer = void (*)(uint8_t *out, const void *elem, size_t elsize);
// Reads one element back from its file bytes.
using Deserializer = void (*)(void *elem, const uint8_t *in, size_t elsize);

// File sizes of the records; the host records have the same sizes.
constexpr size_t kTopBytes = 4344, kRulesBytes = 3152, kPktBytes = 144, kDescBytes = 112;
constexpr size_t kMarkBytes = 8;
constexpr unsigned kDigestOff = offsetof(kvx_topcfg, digest),
                   kDigestBytes = sizeof(kvx_topcfg::digest),
                   kMiniLenOff = offsetof(kvx_topcfg, mini_len);
constexpr uint32_t kMagic = KVX_MAGIC;
constexpr uint32_t kMaxMicro = KVX_MICRO_MAX, kMaxTypes = KVX_MAX_APPTYPES, kMaxDesc = KVX_TAGS;

void ser_top(uint8_t *out, const kvx_topcfg &top);
void ser_rules(uint8_t *out, const kvx_ruletab &rules);
void ser_pkt(uint8_t *out, const kvx_pkttab &pkt);

enum class Owner : uint8_t { Top, Rules, Pkt };
enum class CountKind : uint8_t { I32, U32, I16, Fixed256 };
enum class Ending : uint8_t { Mark, Pad, None };

// One array section: where its pointer and count live, its element size and
// what follows it. Sections 1, 5, 6, 23 and 36 are written in code.
struct Section {
    uint8_t number;
    Owner owner;
    uint16_t ptr_off; // offsetof the record: host and file layouts are one
    uint16_t cnt_off;
    CountKind count;
    uint32_t elsize;
    Serializer ser;
    Ending end;
};

void ser_words(uint8_t *out, const void *elem, size_t elsize); // all 32-bit fields
void ser_bytes(uint8_t *out, const void *elem, size_t elsize);
void ser_logpolicy(uint8_t *out, const void *elem, size_t elsize);
void ser_apptype(uint8_t *out, const void *elem, size_t elsize);
void ser_pktfilter(uint8_t *out, const void *elem, size_t elsize);
void ser_macent(uint8_t *out, const void *elem, size_t elsize);
void ser_portent(uint8_t *out, const void *elem, size_t elsize);
void ser_addrent(uint8_t *out, const void *elem, size_t elsize);
void ser_rule(uint8_t *out, const void *elem, size_t elsize);
void ser_insn(uint8_t *out, const void *elem, size_t elsize);
void ser_fltdef(uint8_t *out, const void *elem, size_t elsize);
// The URI option table, written into the byte table of section 27.
void ser_uriopt(uint8_t *out, const kvx_uriopt &u);

// Readers of the records whose definitions a later compile takes over from
// a file (the preload file): each the inverse of its serializer.
void des_words(void *elem, const uint8_t *in, size_t elsize);
void des_bytes(void *elem, const uint8_t *in, size_t elsize);
void des_apptype(void *elem, const uint8_t *in, size_t elsize);
void des_insn(void *elem, const uint8_t *in, size_t elsize);

// Sections 2-4, between the top record and the two section-holding records.
constexpr Section kHeadSections[] = {
    {2, Owner::Top, offsetof(kvx_topcfg, micro_dir1), offsetof(kvx_topcfg, micro_count),
     CountKind::I32, sizeof(kvx_microtab), ser_words, Ending::Mark},
    {3, Owner::Top, offsetof(kvx_topcfg, micro_other), offsetof(kvx_topcfg, micro_count),
     CountKind::I32, sizeof(kvx_microtab), ser_words, Ending::Mark},
    {4, Owner::Top, offsetof(kvx_topcfg, logpolicies), offsetof(kvx_topcfg, logpolicy_count),
     CountKind::I32, sizeof(kvx_logpolicy), ser_logpolicy, Ending::Mark},
};
static_assert(sizeof(kHeadSections) / sizeof(kHeadSections[0]) == 3, "sections 2-4");

// Sections 7-22: the part of the mini image after the two records.
constexpr Section kMiniSections[] = {
    {7, Owner::Rules, offsetof(kvx_ruletab, type_first_filter), offsetof(kvx_ruletab, ntypes),
     CountKind::I32, 4, ser_words, Ending::Mark},
    {8, Owner::Rules, offsetof(kvx_ruletab, type_filter_count), offsetof(kvx_ruletab, ntypes),
     CountKind::I32, 4, ser_words, Ending::Mark},
    {9, Owner::Rules, offsetof(kvx_ruletab, type_convars), offsetof(kvx_ruletab, ntypes),
     CountKind::I32, 4, ser_words, Ending::Mark},
    {10, Owner::Rules, offsetof(kvx_ruletab, globals), offsetof(kvx_ruletab, nglobals),
     CountKind::I32, 4, ser_words, Ending::Mark},
    {11, Owner::Rules, offsetof(kvx_ruletab, apprecs), offsetof(kvx_ruletab, napprecs),
     CountKind::I32, sizeof(kvx_apptype), ser_apptype, Ending::Mark},
    {12, Owner::Rules, offsetof(kvx_ruletab, dynports), offsetof(kvx_ruletab, ndynports),
     CountKind::I32, 4, ser_words, Ending::Mark},
    {13, Owner::Pkt, offsetof(kvx_pkttab, ifcfgs.ptr), offsetof(kvx_pkttab, ifcfgs.count),
     CountKind::I32, sizeof(kvx_ifcfg), ser_words, Ending::Mark},
    {14, Owner::Pkt, offsetof(kvx_pkttab, filters.ptr), offsetof(kvx_pkttab, filters.count),
     CountKind::I32, sizeof(kvx_pktfilter), ser_pktfilter, Ending::Mark},
    {15, Owner::Pkt, offsetof(kvx_pkttab, schedules.ptr), offsetof(kvx_pkttab, schedules.count),
     CountKind::I32, sizeof(kvx_schedule), ser_bytes, Ending::Mark},
    {16, Owner::Pkt, offsetof(kvx_pkttab, macs.ptr), offsetof(kvx_pkttab, macs.count),
     CountKind::I32, sizeof(kvx_macent), ser_macent, Ending::Mark},
    {17, Owner::Pkt, offsetof(kvx_pkttab, ports.ptr), offsetof(kvx_pkttab, ports.count),
     CountKind::I32, sizeof(kvx_portent), ser_portent, Ending::Mark},
    {18, Owner::Pkt, offsetof(kvx_pkttab, ranges.ptr), offsetof(kvx_pkttab, ranges.count),
     CountKind::I32, sizeof(kvx_addrent), ser_addrent, Ending::Mark},
    {19, Owner::Pkt, offsetof(kvx_pkttab, addrmasks.ptr), offsetof(kvx_pkttab, addrmasks.count),
     CountKind::I32, sizeof(kvx_addrent), ser_addrent, Ending::Mark},
    {20, Owner::Rules, offsetof(kvx_ruletab, contexts), offsetof(kvx_ruletab, ncontexts),
     CountKind::I32, sizeof(kvx_context), ser_words, Ending::Mark},
    {21, Owner::Rules, offsetof(kvx_ruletab, sbtab1), 0, CountKind::Fixed256, 32, ser_words,
     Ending::Mark},
    {22, Owner::Rules, offsetof(kvx_ruletab, sbtab2), 0, CountKind::Fixed256, 32, ser_words,
     Ending::Mark},
};
static_assert(sizeof(kMiniSections) / sizeof(kMiniSections[0]) == 16, "sections 7-22");

// Sections 24-35, after the mini magic. Section 27 is two arrays padded once.
constexpr Section kTailSections[] = {
    {24, Owner::Pkt, offsetof(kvx_pkttab, strpool.ptr), offsetof(kvx_pkttab, strpool.count),
     CountKind::U32, 1, ser_bytes, Ending::Pad},
    {25, Owner::Pkt, offsetof(kvx_pkttab, users.ptr), offsetof(kvx_pkttab, users.count),
     CountKind::I32, sizeof(kvx_userent), ser_words, Ending::Mark},
    {26, Owner::Rules, offsetof(kvx_ruletab, strpool), offsetof(kvx_ruletab, strpool_len),
     CountKind::I32, 1, ser_bytes, Ending::Pad},
    {27, Owner::Rules, offsetof(kvx_ruletab, pairs), offsetof(kvx_ruletab, npairs), CountKind::I16,
     sizeof(kvx_pair), ser_words, Ending::None},
    {27, Owner::Rules, offsetof(kvx_ruletab, bytetab), offsetof(kvx_ruletab, bytetab_len),
     CountKind::U32, 1, ser_bytes, Ending::Pad},
    {28, Owner::Rules, offsetof(kvx_ruletab, event_first), offsetof(kvx_ruletab, nevent_first),
     CountKind::I32, 4, ser_words, Ending::Mark},
    {29, Owner::Rules, offsetof(kvx_ruletab, eventrules), offsetof(kvx_ruletab, neventrules),
     CountKind::I32, sizeof(kvx_rule), ser_rule, Ending::Mark},
    {30, Owner::Rules, offsetof(kvx_ruletab, insns), offsetof(kvx_ruletab, ninsns), CountKind::I32,
     sizeof(kvx_insn), ser_insn, Ending::Mark},
    {31, Owner::Rules, offsetof(kvx_ruletab, lexops), offsetof(kvx_ruletab, nlexops),
     CountKind::I32, sizeof(kvx_lexop), ser_words, Ending::Mark},
    {32, Owner::Rules, offsetof(kvx_ruletab, bytesets), offsetof(kvx_ruletab, nbytesets),
     CountKind::I32, sizeof(kvx_byteset), ser_bytes, Ending::Mark},
    {33, Owner::Rules, offsetof(kvx_ruletab, regexes), offsetof(kvx_ruletab, nregexes),
     CountKind::I32, sizeof(kvx_regex), ser_words, Ending::Mark},
    {34, Owner::Rules, offsetof(kvx_ruletab, strs), offsetof(kvx_ruletab, nstrs), CountKind::I32,
     sizeof(kvx_strsearch), ser_words, Ending::Mark},
    {35, Owner::Rules, offsetof(kvx_ruletab, fltdefs), offsetof(kvx_ruletab, nfltdefs),
     CountKind::I32, sizeof(kvx_fltdef), ser_fltdef, Ending::Mark},
};
static_assert(sizeof(kTailSections) / sizeof(kTailSections[0]) == 13, "sections 24-35");

// The arrays of one pattern-table descriptor (section 36), in file order:
// pointer offset, element size, and the element count from the descriptor.
enum class DescCount : uint8_t { DenseRows, States2, Sparse, States, Matches, Counters };
struct DescArray {
    uint8_t ptr_off;
    uint16_t elsize;
    DescCount count;
    Serializer ser;
};
constexpr DescArray kDescArrays[] = {
    {offsetof(kvx_patdesc, dense), 1024, DescCount::DenseRows, ser_words},
    {offsetof(kvx_patdesc, start), 4, DescCount::States2, ser_words},
    {offsetof(kvx_patdesc, sparse), 4, DescCount::Sparse, ser_words},
    {offsetof(kvx_patdesc, fail), 4, DescCount::States, ser_words},
    {offsetof(kvx_patdesc, firstmatch), 4, DescCount::States, ser_words},
    {offsetof(kvx_patdesc, match), sizeof(kvx_rule), DescCount::Matches, ser_rule},
    {offsetof(kvx_patdesc, aux), sizeof(kvx_matchaux), DescCount::Matches, ser_bytes},
    {offsetof(kvx_patdesc, counters), 4, DescCount::Counters, ser_words},
};
static_assert(sizeof(kDescArrays) / sizeof(kDescArrays[0]) == 8, "arrays A-H");

// The scrambler's key table, shared with every consumer of the format.
constexpr int32_t kPokey[9] = {0x5a3c96e1, -0x2f1b6c4d, 0x13579bdf, -0x7531eca9, 0x2468ace0,
                               0x0f1e2d3c, -0x4b5a6978, 0x39c5e17b, -0x1d2c3b4a};

// Running-sum XOR over a byte stream; the same state scrambles and unscrambles.
struct Scrambler {
    unsigned index = 0;
    uint32_t sum = 0;
    uint8_t scramble(uint8_t p) {
        sum += (uint32_t)kPokey[index];
        uint8_t c = (uint8_t)(sum ^ p);
        sum += p;
        index = (index + 1) % 9;
        return c;
    }
    uint8_t unscramble(uint8_t c) {
        sum += (uint32_t)kPokey[index];
        uint8_t p = (uint8_t)(sum ^ c);
        sum += p;
        index = (index + 1) % 9;
        return p;
    }
};

} // namespace kvx

#endif
