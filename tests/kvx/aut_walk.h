// A reference walker over the tables of one pattern tag (dense rows A,
// starts B, sparse lists C, fail links D, first matches E, match records F),
// written from their encodings only. The tests' oracle for the automaton
// builder and the subject of its benchmark.
#ifndef KVX_TESTS_AUT_WALK_H
#define KVX_TESTS_AUT_WALK_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "kvx_records.h"

struct aut_match {
    uint32_t record; // index in F
    size_t end;      // position just after the match's last byte
    bool operator==(const aut_match &o) const { return record == o.record && end == o.end; }
    bool operator<(const aut_match &o) const {
        return end != o.end ? end < o.end : record < o.record;
    }
};

class aut_walker {
  public:
    // Tables of a descriptor the compiler holds (host order).
    explicit aut_walker(const kvx_patdesc *d);
    // Tables of a descriptor mapped from a compiled file (big-endian).
    aut_walker(const uint8_t *desc_be, bool big_endian);

    // Walks text from the root; appends every match in text order.
    void scan(const uint8_t *text, size_t len, std::vector<aut_match> *out) const;
    // Number of matches only (no output vector), for throughput runs.
    size_t count(const uint8_t *text, size_t len) const;

  private:
    uint32_t w(const uint32_t *a, size_t i) const;
    uint32_t upper_flags(uint32_t rec) const;
    template <typename Report> void walk(const uint8_t *text, size_t len, Report report) const;
    const uint32_t *A = nullptr, *B = nullptr, *C = nullptr, *D = nullptr, *E = nullptr;
    const uint8_t *F = nullptr;
    uint32_t ndense = 0;
    bool be = false;
};

#endif
