// The section list of the compiled filter file, shared by the writer and the
// reader, and the serializers of its records (host records to big-endian
// bytes at fixed offsets).
#ifndef KVX_CFG_LAYOUT_H
#define KVX_CFG_LAYOUT_H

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

// File sizes of the records; the host records have the same sizes.
constexpr size_t kTopBytes = 4344, kRulesBytes = 3152, kPktBytes = 144, kDescBytes = 112;
constexpr size_t kMarkBytes = 8;
constexpr unsigned kDigestOff = 28, kDigestBytes = 20, kMiniLenOff = 48;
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
    uint16_t ptr_off;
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

// Sections 2-4, between the top record and the two section-holding records.
constexpr Section kHeadSections[] = {
    {2, Owner::Top, 4288, 4152, CountKind::I32, 16416, ser_words, Ending::Mark},
    {3, Owner::Top, 4296, 4152, CountKind::I32, 16416, ser_words, Ending::Mark},
    {4, Owner::Top, 4304, 4312, CountKind::I32, 512, ser_logpolicy, Ending::Mark},
};
static_assert(sizeof(kHeadSections) / sizeof(kHeadSections[0]) == 3, "sections 2-4");

// Sections 7-22: the part of the mini image after the two records.
constexpr Section kMiniSections[] = {
    {7, Owner::Rules, 1808, 1800, CountKind::I32, 4, ser_words, Ending::Mark},
    {8, Owner::Rules, 1816, 1800, CountKind::I32, 4, ser_words, Ending::Mark},
    {9, Owner::Rules, 1824, 1800, CountKind::I32, 4, ser_words, Ending::Mark},
    {10, Owner::Rules, 1840, 1832, CountKind::I32, 4, ser_words, Ending::Mark},
    {11, Owner::Rules, 1856, 1848, CountKind::I32, 36, ser_apptype, Ending::Mark},
    {12, Owner::Rules, 2904, 2896, CountKind::I32, 4, ser_words, Ending::Mark},
    {13, Owner::Pkt, 0, 8, CountKind::I32, 56, ser_words, Ending::Mark},
    {14, Owner::Pkt, 16, 24, CountKind::I32, 144, ser_pktfilter, Ending::Mark},
    {15, Owner::Pkt, 32, 40, CountKind::I32, 24, ser_bytes, Ending::Mark},
    {16, Owner::Pkt, 48, 56, CountKind::I32, 10, ser_macent, Ending::Mark},
    {17, Owner::Pkt, 96, 104, CountKind::I32, 4, ser_portent, Ending::Mark},
    {18, Owner::Pkt, 112, 120, CountKind::I32, 36, ser_addrent, Ending::Mark},
    {19, Owner::Pkt, 128, 136, CountKind::I32, 36, ser_addrent, Ending::Mark},
    {20, Owner::Rules, 3120, 3116, CountKind::I32, 40, ser_words, Ending::Mark},
    {21, Owner::Rules, 3128, 0, CountKind::Fixed256, 32, ser_words, Ending::Mark},
    {22, Owner::Rules, 3136, 0, CountKind::Fixed256, 32, ser_words, Ending::Mark},
};
static_assert(sizeof(kMiniSections) / sizeof(kMiniSections[0]) == 16, "sections 7-22");

// Sections 24-35, after the mini magic. Section 27 is two arrays padded once.
constexpr Section kTailSections[] = {
    {24, Owner::Pkt, 64, 72, CountKind::U32, 1, ser_bytes, Ending::Pad},
    {25, Owner::Pkt, 80, 88, CountKind::I32, 16, ser_words, Ending::Mark},
    {26, Owner::Rules, 2928, 2936, CountKind::I32, 1, ser_bytes, Ending::Pad},
    {27, Owner::Rules, 2984, 2976, CountKind::I16, 8, ser_words, Ending::None},
    {27, Owner::Rules, 3000, 2992, CountKind::U32, 1, ser_bytes, Ending::Pad},
    {28, Owner::Rules, 3008, 3016, CountKind::I32, 4, ser_words, Ending::Mark},
    {29, Owner::Rules, 3024, 3032, CountKind::I32, 32, ser_rule, Ending::Mark},
    {30, Owner::Rules, 3056, 3064, CountKind::I32, 12, ser_insn, Ending::Mark},
    {31, Owner::Rules, 3040, 3048, CountKind::I32, 8, ser_words, Ending::Mark},
    {32, Owner::Rules, 3072, 3080, CountKind::I32, 256, ser_bytes, Ending::Mark},
    {33, Owner::Rules, 3088, 3096, CountKind::I32, 1052, ser_words, Ending::Mark},
    {34, Owner::Rules, 3104, 3112, CountKind::I32, 1036, ser_words, Ending::Mark},
    {35, Owner::Rules, 2920, 2912, CountKind::I32, 104, ser_fltdef, Ending::Mark},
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
    {0, 1024, DescCount::DenseRows, ser_words}, {8, 4, DescCount::States2, ser_words},
    {16, 4, DescCount::Sparse, ser_words},      {32, 4, DescCount::States, ser_words},
    {48, 4, DescCount::States, ser_words},      {56, 32, DescCount::Matches, ser_rule},
    {64, 16, DescCount::Matches, ser_bytes},    {72, 4, DescCount::Counters, ser_words},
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
