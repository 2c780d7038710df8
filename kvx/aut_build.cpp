// Pattern automata: trie, fail links, completion of the dense states and
// the emission of the tables of one pattern tag.
#include "aut_build.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "cfg_util.h"
#include "kvc.h"

namespace {

// Each text goes to the kvx_nomem_scope of a build step: this one for adding patterns, fail links
// and completion, the next for the emission.
constexpr const char kAddNoMem[] = "addpatern: memory allocation failed\n";
constexpr const char kCompileNoMem[] = "compilepattern: memory allocation failed\n";
// Bits 14 and up of a C entry hold the target state.
constexpr uint32_t kMaxStates = 1u << 18;

// ASCII letters only: 'A' (65) becomes 97, while bytes from 0x80 up pass unchanged. Patterns go
// through this before they enter the trie, so kids and rows are keyed by folded bytes.
uint8_t fold(uint8_t c) {
    return c >= 'A' && c <= 'Z' ? (uint8_t)(c + 32) : c;
}

// The node's link on a folded byte, or -1.
int32_t link_of(const kvx_acnode &n, uint8_t c) {
    // A row, once assigned, replaces the child list. While optimizepattern runs it may still hold
    // -1, which reads as no link here too; afterwards it also returns links borrowed from fail
    // states, so no pattern may be added after that step.
    if (!n.row.empty())
        return n.row[c];
    // kids is kept sorted by byte, which this binary search depends on.
    auto it = std::lower_bound(
        n.kids.begin(), n.kids.end(), c,
        [](const std::pair<uint8_t, int32_t> &k, uint8_t b) { return k.first < b; });
    return it != n.kids.end() && it->first == c ? it->second : -1;
}

// compilepattern repeats this test in its own words (depth below 4, or more than four links), and
// the two must stay in step: a state it emits as dense without a row here would get a row of
// zeros. The additions optimizepattern makes to nchild cannot change the answer, as they go to
// dense nodes only.
bool is_dense(const kvx_acnode &n) {
    return n.depth <= 3 || n.nchild > 4;
}

template <typename T> T *alloc_zero(size_t count, size_t size) {
    // Dividing instead of multiplying finds an overflow of count * size before it happens; the
    // test for zero keeps the division valid.
    if (count != 0 && size > SIZE_MAX / count)
        kvx_nomem();
    size_t n = count * size;
    void *p = xrealloc(nullptr, n);
    memset(p, 0, n ? n : 1);
    return static_cast<T *>(p);
}

void path_of(FILE *fp, const kvx_actrie *root, int32_t node) {
    // The walk goes from the node up through its parents, so the bytes arrive last first and are
    // printed in reverse. The root has index 0 and adds nothing, so its path is empty.
    std::vector<uint8_t> path;
    for (int32_t k = node; k > 0; k = root->nodes[k].parent)
        path.push_back(root->nodes[k].byte);
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        if (*it >= 0x20 && *it < 0x7f)
            fputc(*it, fp);
        else
            fprintf(fp, "\\x%02x", *it);
    }
}

} // namespace

// The binary search keeps the list ascending and free of duplicate numbers. Callers raise nout
// only on true, which keeps nout equal to the list's length.
bool insertrule1(std::vector<kvx_acout> *list, const kvx_rule *rule, uint32_t number) {
    auto it = std::lower_bound(list->begin(), list->end(), number,
                               [](const kvx_acout &o, uint32_t n) { return o.first < n; });
    if (it != list->end() && it->first == number)
        return false;
    list->insert(it, kvx_acout{number, *rule});
    return true;
}

void addpattern1_sub(kvx_actrie *root, int32_t node, const uint8_t *bytes, size_t len,
                     const kvx_rule *rule, uint32_t number) {
    kvx_nomem_scope scope(kAddNoMem);
    std::vector<kvx_acnode> &nodes = root->nodes;
    size_t i = 0;
    for (; i < len; i++) {
        // Shared prefixes are reused: after "he", adding "her" walks two links and creates one
        // node. When the loop stops, i is the first byte without a link, or len if the whole
        // pattern is already in the trie.
        int32_t next = link_of(nodes[node], fold(bytes[i]));
        if (next < 0)
            break;
        node = next;
    }
    // Node ids are int32_t, so the check covers the nodes still to be added before any of them is
    // created.
    if (nodes.size() + (len - i) > (size_t)INT32_MAX)
        kvx_nomem();
    for (; i < len; i++) {
        uint8_t c = fold(bytes[i]);
        // The array grows by half, at least by one: a capacity of 4 becomes 6, then 9.
        if (nodes.size() == nodes.capacity())
            nodes.reserve(nodes.size() + std::max<size_t>(nodes.size() / 2, 1));
        kvx_acnode n;
        n.id = (int32_t)nodes.size();
        n.depth = nodes[node].depth + 1;
        n.parent = node;
        n.byte = c;
        // The push can move the array, so no reference into nodes is kept across it; the parent is
        // looked up again by index below.
        nodes.push_back(std::move(n));
        int32_t id = (int32_t)nodes.size() - 1;
        auto &kids = nodes[node].kids;
        auto it = std::lower_bound(
            kids.begin(), kids.end(), c,
            [](const std::pair<uint8_t, int32_t> &k, uint8_t b) { return k.first < b; });
        kids.insert(it, {c, id});
        nodes[node].nchild++;
        node = id;
    }
    // The rule hangs on the node of the last byte. With len 0 that is the starting node itself.
    // Patterns that differ only in case end at the same node and both stay in its list, under
    // their own numbers.
    if (insertrule1(&nodes[node].out, rule, number))
        nodes[node].nout++;
}

void addpattern1(kvx_actrie *root, const uint8_t *bytes, size_t len, const kvx_rule *rule,
                 uint32_t *counter) {
    // The root comes into being with the first pattern. Its default fields already fit: id 0,
    // depth 0, parent -1 and fail 0.
    if (root->nodes.empty()) {
        kvx_nomem_scope scope(kAddNoMem);
        root->nodes.reserve(4);
        root->nodes.emplace_back();
    }
    addpattern1_sub(root, 0, bytes, len, rule, (*counter)++);
}

// The id breaks ties, which makes the order total and the result of std::sort repeatable.
bool cmp_depth(const kvx_acnode &a, const kvx_acnode &b) {
    return a.depth != b.depth ? a.depth < b.depth : a.id < b.id;
}

bool cmp_id(const kvx_acnode &a, const kvx_acnode &b) {
    return a.id < b.id;
}

// Sorts indices and leaves the nodes in place, because kids, parent and fail refer to nodes by
// their position in the array.
static void sort_nodes(kvx_actrie *root, bool (*cmp)(const kvx_acnode &, const kvx_acnode &)) {
    std::vector<kvx_acnode> &nodes = root->nodes;
    root->order.resize(nodes.size());
    for (size_t k = 0; k < nodes.size(); k++)
        root->order[k] = (int32_t)k;
    std::sort(root->order.begin(), root->order.end(),
              [&](int32_t a, int32_t b) { return cmp(nodes[a], nodes[b]); });
}

// Sets the fail link of a node to the longest proper suffix of its path that is also a path in the
// trie, then merges the outputs found there. With "he" (nodes 1, 2) and "she" (3, 4, 5), node 4
// fails to 1 and node 5 to 2, so reaching the end of "she" also reports the rule of "he".
void add_faillinks(kvx_actrie *root) {
    if (root->nodes.empty())
        return;
    kvx_nomem_scope scope(kAddNoMem);
    sort_nodes(root, cmp_depth);
    std::vector<kvx_acnode> &nodes = root->nodes;
    for (int32_t k : root->order) {
        kvx_acnode &n = nodes[k];
        // A node of depth 1 has only the empty suffix left. Without this case the search from the
        // root would find the node itself and make it its own fail link.
        if (n.depth <= 1) {
            n.fail = 0;
            continue;
        }
        // The parent is shallower and so already has its final link; the depth order exists for
        // this. The loop then shortens the suffix until one can be extended by n.byte, or the root
        // is reached.
        int32_t f = nodes[n.parent].fail;
        int32_t c;
        while ((c = link_of(nodes[f], n.byte)) < 0 && f != 0)
            f = nodes[f].fail;
        n.fail = c >= 0 ? c : 0;
    }
    // Again by depth: the fail state is shallower and has already taken in the outputs of its own
    // chain, so one merge per node is enough.
    for (int32_t k : root->order) {
        kvx_acnode &n = nodes[k];
        if (k == 0)
            continue;
        const kvx_acnode &f = nodes[n.fail];
        if (f.nout == 0)
            continue;
        for (const kvx_acout &o : f.out)
            if (insertrule1(&n.out, &o.second, o.first))
                n.nout++;
    }
}

void optimizepattern(kvx_actrie *root) {
    if (root->nodes.empty())
        return;
    kvx_nomem_scope scope(kAddNoMem);
    std::vector<kvx_acnode> &nodes = root->nodes;
    // Only the size is compared, so an order of the right size is taken to be by depth. Run this
    // after add_faillinks and before compilepattern, which sorts by id.
    if (root->order.size() != nodes.size())
        sort_nodes(root, cmp_depth);
    for (int32_t k : root->order) {
        kvx_acnode &n = nodes[k];
        if (!is_dense(n))
            continue;
        // Own children go in first and are not overwritten by the fail chain below, since a longer
        // match takes precedence over a shorter suffix.
        n.row.assign(256, -1);
        for (const auto &kid : n.kids)
            n.row[kid.first] = kid.second;
        // The chain runs from the longest suffix to the shortest, so the first link found for a
        // byte is the right one. The root is left out here: its links are filled in below and are
        // not counted in nchild.
        for (int32_t f = n.fail; f != 0; f = nodes[f].fail) {
            for (int c = 0; c < 256; c++) {
                if (n.row[c] >= 0)
                    continue;
                int32_t t = link_of(nodes[f], (uint8_t)c);
                if (t >= 0) {
                    n.row[c] = t;
                    n.nchild++;
                }
            }
        }
    }
    const kvx_acnode &r = nodes[0];
    std::vector<int32_t> rootlinks(256);
    for (int c = 0; c < 256; c++)
        rootlinks[c] = link_of(r, (uint8_t)c);
    // The remaining gaps take the root's link or the root itself, so a finished row has no -1 and
    // a dense state needs no fail step. With "he" and "she", the row of node 3 ("s") leads to 4 on
    // 'h', back to 3 on 's' and to 0 on 'x'.
    for (kvx_acnode &n : nodes) {
        if (n.row.empty())
            continue;
        for (int c = 0; c < 256; c++)
            if (n.row[c] < 0)
                n.row[c] = rootlinks[c] >= 0 ? rootlinks[c] : 0;
    }
}

void initpattern(kvx_patdesc *d) {
    memset(d, 0, sizeof *d);
}

void compilepattern(kvx_pinfo *, kvx_actrie *root, kvx_patdesc *d) {
    std::vector<kvx_acnode> &nodes = root->nodes;
    if (nodes.empty())
        return;
    kvx_nomem_scope scope(kCompileNoMem);
    // Replaces the depth order for good. By id, the root comes first and gets state 0.
    sort_nodes(root, cmp_id);
    // The value -1 marks a node as not yet numbered, which lets number() notice a second visit.
    for (kvx_acnode &n : nodes)
        n.state = -1;

    // Dense states first, the root as state 0, then the sparse ones.
    uint32_t next = 0;
    uint64_t totbranch = 0, nsparse = 0, nout = 0;
    auto number = [&](kvx_acnode &n) {
        if (n.state >= 0)
            fputs("!oops\n", stderr);
        if (next >= kMaxStates) {
            fputs("compilepattern: too many states\n", stderr);
            exit(1);
        }
        n.state = (int32_t)next++;
    };
    // Dense states take the numbers from 0 to ndense - 1, so a state number serves directly as the
    // row index in d->dense.
    for (int32_t k : root->order) {
        kvx_acnode &n = nodes[k];
        n.sparse = !(k == 0 || n.depth < 4 || n.nchild > 4);
        if (!n.sparse)
            number(n);
        else {
            nsparse++;
            totbranch += (uint64_t)n.kids.size();
        }
        nout += (uint64_t)n.nout;
    }
    uint32_t ndense = next;
    for (int32_t k : root->order)
        if (nodes[k].sparse)
            number(nodes[k]);
    uint32_t n = next;
    d->ndense1 = d->ndense2 = d->ndense_rows = ndense;
    d->nstates2 = n;
    d->nstates = (int32_t)n;
    if (kvc_statsfp) {
        std::vector<int32_t> by_state(n);
        for (int32_t k : root->order)
            by_state[nodes[k].state] = k;
        for (int32_t k : by_state)
            fprintf(kvc_statsfp, "%d\t%d\t%d\t%s\n", nodes[k].state, nodes[k].depth,
                    nodes[k].nchild, nodes[k].nout ? "*" : "");
    }
    if (kvc_stdout)
        fprintf(stderr, "total %d; simple tr: %d totbranch=%d\n", (int)nodes.size(), (int)nsparse,
                (int)totbranch);

    // A sparse state takes one entry for each child and one for its end mark: two children make
    // three entries.
    uint64_t csize = totbranch + nsparse;
    // One extra record, because runs start at index 1 and a firstmatch of 0 means that the state
    // has no match.
    uint64_t fsize = nout + d->nmatch_extra + 1;
    if (csize > UINT32_MAX || nout > UINT32_MAX || fsize > UINT32_MAX || d->maxcounter < -1)
        kvx_nomem();
    d->nsparse = (uint32_t)csize;
    d->nmatch = (uint32_t)nout;
    d->dense = alloc_zero<uint32_t>((size_t)ndense * 256, sizeof(uint32_t));
    d->start = alloc_zero<uint32_t>(n, sizeof(uint32_t));
    d->sparse = alloc_zero<uint32_t>((size_t)csize, sizeof(uint32_t));
    d->fail = alloc_zero<uint32_t>(n, sizeof(uint32_t));
    d->firstmatch = alloc_zero<uint32_t>(n, sizeof(uint32_t));
    d->match = alloc_zero<kvx_rule>((size_t)fsize, sizeof(kvx_rule));
    d->aux = alloc_zero<kvx_matchaux>((size_t)fsize, sizeof(kvx_matchaux));
    // The highest index plus one: a maxcounter of 0 gives one counter, and -1, the lowest value
    // let through above, gives none.
    d->counters = alloc_zero<uint32_t>((size_t)((int64_t)d->maxcounter + 1), sizeof(uint32_t));

    // Target state from bit 2 up, bit 1 for a sparse target, bit 0 for a match. A sparse matching
    // state 5 gives 20 + 2 + 1 = 23. The state numbers must be complete before this is used.
    auto dense_entry = [&](int32_t t) {
        const kvx_acnode &x = nodes[t];
        return (uint32_t)x.state << 2 | (x.sparse ? 2u : 0u) | (x.nout ? 1u : 0u);
    };
    uint32_t fpos = 1, cpos = 0;
    for (int32_t k : root->order) {
        kvx_acnode &x = nodes[k];
        uint32_t s = (uint32_t)x.state;
        const kvx_acnode &f = nodes[x.fail];
        // State shifted by one, with the sparse mark in bit 0: a sparse state 5 is stored as 11.
        d->fail[s] = k == 0 ? 0 : (uint32_t)f.state << 1 | (f.sparse ? 1u : 0u);
        if (x.nout) {
            if (x.out.empty())
                fprintf(stderr, "error: empty rulelist for matching state %d\n", x.state);
            else {
                d->firstmatch[s] = fpos;
                uint32_t first = fpos;
                bool any0 = false, any1 = false, samelen = true;
                for (const kvx_acout &o : x.out) {
                    kvx_rule r = o.second;
                    any0 |= (r.flags & KVX_RUN_ANY0) != 0;
                    any1 |= (r.flags & KVX_RUN_ANY1) != 0;
                    samelen &= r.len == x.out.front().second.len;
                    d->match[fpos++] = r;
                }
                // The first record sums up the run, so those properties can be read without
                // walking it. KVX_RUN_SAMELEN holds when the lengths all equal the first one,
                // which is trivially so for a single record; such a record also carries the end
                // mark.
                d->match[first].flags |= (any0 ? KVX_RUN_ANY0 : 0) | (any1 ? KVX_RUN_ANY1 : 0) |
                                         (samelen ? KVX_RUN_SAMELEN : 0);
                d->match[fpos - 1].flags |= KVX_RUN_END;
            }
        }
        if (!x.sparse) {
            uint32_t *row = d->dense + (size_t)s * 256;
            for (int c = 0; c < 256; c++)
                row[c] = x.row.empty() ? 0 : dense_entry(x.row[c]);
            // The trie holds folded bytes only, so the columns 'A' to 'Z' are copied from 'a' to
            // 'z' and a dense state accepts both cases. The sparse lists get no such copies and
            // need a folded byte for the lookup.
            for (int c = 'a'; c <= 'z'; c++)
                row[c - 32] = row[c];
        } else {
            d->start[s] = cpos;
            for (const auto &kid : x.kids) {
                const kvx_acnode &t = nodes[kid.second];
                // Byte in the low bits, bit 12 for a match, bit 13 for a sparse target, the state
                // above. For 'a' leading to a sparse matching state 5: 97 + 4096 + 8192 + 81920 =
                // 94305.
                d->sparse[cpos++] = kid.first | (t.nout ? 1u << 12 : 0u) |
                                    (t.sparse ? 1u << 13 : 0u) | (uint32_t)t.state << 14;
            }
            // 256 lies outside the byte range, so the end mark cannot be taken for a child. A
            // state without children has just this entry.
            d->sparse[cpos++] = 256;
        }
    }
}

void PN(FILE *fp, const kvx_actrie *root, int32_t node) {
    const kvx_acnode &n = root->nodes[node];
    if (node == 0) {
        fputs("root", fp);
        return;
    }
    fprintf(fp, "id %d depth %d: ", n.id, n.depth);
    path_of(fp, root, node);
    // A star marks a node with outputs, an exclamation mark one with neither outputs nor links.
    if (n.nout)
        fputc('*', fp);
    else if (n.nchild == 0)
        fputc('!', fp);
}

void dumptrie(FILE *fp, const kvx_actrie *root) {
    for (const kvx_acnode &n : root->nodes) {
        fprintf(fp, "node %03d (", n.id);
        path_of(fp, root, n.id);
        fputs(") ", fp);
        if (n.nout)
            fputs("* ", fp);
        // The sparse mark is set by compilepattern; before that call no node shows it.
        if (n.sparse)
            fputs("XXX ", fp);
        if (n.nchild == 0)
            fputs("! ", fp);
        fputs("fail-> ", fp);
        path_of(fp, root, n.fail);
        fputc('\n', fp);
        for (const auto &kid : n.kids) {
            fprintf(fp, "\t%02x '%c' -> %d (", kid.first,
                    kid.first >= 0x20 && kid.first < 0x7f ? kid.first : '.', kid.second);
            path_of(fp, root, kid.second);
            fputs(")\n", fp);
        }
    }
}

void dumppset(FILE *fp, const kvx_actrie *root) {
    for (size_t k = 0; k < root->nodes.size(); k++) {
        PN(fp, root, (int32_t)k);
        fputc('\n', fp);
    }
}
