// The multi-pattern automaton of one pattern tag: a case-insensitive trie
// with fail links, built at compile time and emitted as the tables of one
// pattern-table descriptor (dense rows near the root, short lists below).
#ifndef KVX_AUT_BUILD_H
#define KVX_AUT_BUILD_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <utility>
#include <vector>

#include "kvx_records.h"

struct kvx_pinfo;

// One output: the rule number and a copy of the rule record.
using kvx_acout = std::pair<uint32_t, kvx_rule>;

// Build-time node. Children sit in a list sorted by the folded byte; a
// dense node gets its full row (-1: no link) when it is completed.
struct kvx_acnode {
    std::vector<std::pair<uint8_t, int32_t>> kids;
    std::vector<int32_t> row;
    std::vector<kvx_acout> out;
    int32_t nout = 0;
    int32_t id = 0;
    int32_t depth = 0;
    int32_t parent = -1;
    uint8_t byte = 0;
    int32_t fail = 0;
    int32_t nchild = 0;
    int32_t state = -1;
    bool sparse = false;
};

// The root's node array: nodes[k] has id k, the root is nodes[0]; order is
// the array order of the build steps (by depth after the fail links, by id
// for the emission). An empty trie has no nodes yet.
struct kvx_actrie {
    std::vector<kvx_acnode> nodes;
    std::vector<int32_t> order;
};

// Adds one pattern with the next rule number from *counter (one counter for
// the whole compile).
void addpattern1(kvx_actrie *root, const uint8_t *bytes, size_t len, const kvx_rule *rule,
                 uint32_t *counter);
void addpattern1_sub(kvx_actrie *root, int32_t node, const uint8_t *bytes, size_t len,
                     const kvx_rule *rule, uint32_t number);
// Inserts in ascending rule number; false when the number is already there.
bool insertrule1(std::vector<kvx_acout> *list, const kvx_rule *rule, uint32_t number);

void add_faillinks(kvx_actrie *root);
void optimizepattern(kvx_actrie *root);
// Emits tables A to H into d. Before the call the caller sets in d the match
// records it will append (nmatch_extra) and the highest counter index
// (maxcounter); initpattern leaves both zero.
void compilepattern(kvx_pinfo *P, kvx_actrie *root, kvx_patdesc *d);

bool cmp_depth(const kvx_acnode &a, const kvx_acnode &b);
bool cmp_id(const kvx_acnode &a, const kvx_acnode &b);
void initpattern(kvx_patdesc *d);

// Debug printers; nothing calls them in a normal run.
void dumptrie(FILE *fp, const kvx_actrie *root);
void dumppset(FILE *fp, const kvx_actrie *root);
void PN(FILE *fp, const kvx_actrie *root, int32_t node);

// Summary bits of a run's first record and the end mark of its last, in
// the upper word of the flag word.
constexpr uint64_t KVX_RUN_ANY0 = 1ull << 32;
constexpr uint64_t KVX_RUN_ANY1 = 1ull << 33;
constexpr uint64_t KVX_RUN_SAMELEN = 1ull << 34;
constexpr uint64_t KVX_RUN_END = 0x10ull << 32;

#endif
