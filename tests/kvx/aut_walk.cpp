// The reference walker: dense states take their row entry, sparse states
// search their list for the folded byte and otherwise follow fail links;
// a state with outputs reports its run of match records up to the end mark.
#include "aut_walk.h"

#include <string.h>

namespace {

// Assembling single bytes makes the result independent of host order and of the alignment of p.
uint32_t load_be(const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

uint8_t fold(uint8_t c) {
    return c >= 'A' && c <= 'Z' ? (uint8_t)(c + 32) : c;
}

// A pointer field of a descriptor: host order, or big-endian as a mapped
// file holds it.
template <typename T> const T *ptr_at(const uint8_t *desc, size_t off, bool big_endian) {
    // The high word comes first in big-endian form, so the word at off is shifted up by 32 and the
    // one at off + 4 fills the low half.
    uint64_t v;
    if (big_endian)
        v = (uint64_t)load_be(desc + off) << 32 | load_be(desc + off + 4);
    else
        memcpy(&v, desc + off, sizeof v);
    return reinterpret_cast<const T *>((uintptr_t)v);
}

} // namespace

aut_walker::aut_walker(const kvx_patdesc *d)
    : A(d->dense), B(d->start), C(d->sparse), D(d->fail), E(d->firstmatch),
      F(reinterpret_cast<const uint8_t *>(d->match)), ndense(d->ndense_rows), be(false) {}

aut_walker::aut_walker(const uint8_t *desc, bool big_endian)
    : A(ptr_at<uint32_t>(desc, offsetof(kvx_patdesc, dense), big_endian)),
      B(ptr_at<uint32_t>(desc, offsetof(kvx_patdesc, start), big_endian)),
      C(ptr_at<uint32_t>(desc, offsetof(kvx_patdesc, sparse), big_endian)),
      D(ptr_at<uint32_t>(desc, offsetof(kvx_patdesc, fail), big_endian)),
      E(ptr_at<uint32_t>(desc, offsetof(kvx_patdesc, firstmatch), big_endian)),
      F(ptr_at<uint8_t>(desc, offsetof(kvx_patdesc, match), big_endian)), be(big_endian) {
    uint32_t v;
    // Copied out first because desc is a bare byte pointer; load_be then reads the copy's bytes in
    // file order.
    memcpy(&v, desc + offsetof(kvx_patdesc, ndense_rows), 4);
    ndense = be ? load_be(&v) : v;
}

uint32_t aut_walker::w(const uint32_t *a, size_t i) const {
    return be ? load_be(a + i) : a[i];
}

// Fetches the high half of the 64-bit flags: the first four bytes of a big-endian record, or a
// shift by 32 in host order.
uint32_t aut_walker::upper_flags(uint32_t rec) const {
    const uint8_t *r = F + (size_t)rec * sizeof(kvx_rule) + offsetof(kvx_rule, flags);
    if (be)
        return load_be(r);
    uint64_t f;
    memcpy(&f, r, 8);
    return (uint32_t)(f >> 32);
}

// The inner loop ends only at a dense row or a sparse hit, so each chain of fail links must lead
// to one of them.
template <typename Report>
void aut_walker::walk(const uint8_t *text, size_t len, Report report) const {
    uint32_t s = 0;
    for (size_t i = 0; i < len; i++) {
        uint8_t c = fold(text[i]);
        for (;;) {
            if (s < ndense) {
                // Dense rows are indexed by the unfolded byte, so a row needs its own entries for
                // both cases; the low two bits are not part of the state.
                s = w(A, (size_t)s * 256 + text[i]) >> 2;
                break;
            }
            uint32_t e;
            size_t k = w(B, s);
            // The value 256 ends a list. An entry 0xC061 matches 'a' (0xC061 & 0x1ff = 0x61) and
            // leads to state 3 (0xC061 >> 14).
            while ((e = w(C, k)) != 256 && (e & 0x1ff) != c)
                k++;
            if (e != 256) {
                s = e >> 14;
                break;
            }
            s = w(D, s) >> 1;
        }
        // Zero means no output, so a run of records cannot start at index 0.
        uint32_t f = w(E, s);
        if (f)
            for (;; f++) {
                report(f, i + 1);
                if (upper_flags(f) & 0x10)
                    break;
            }
    }
}

void aut_walker::scan(const uint8_t *text, size_t len, std::vector<aut_match> *out) const {
    walk(text, len, [out](uint32_t rec, size_t end) { out->push_back({rec, end}); });
}

size_t aut_walker::count(const uint8_t *text, size_t len) const {
    size_t n = 0;
    walk(text, len, [&n](uint32_t, size_t) { n++; });
    return n;
}
