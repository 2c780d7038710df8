// The pattern automaton: the reference walker against a naive case-folded
// search on random pattern sets, the table encodings, the run records, the
// statistics lines, the debug printers and the size checks.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aut_build.h"
#include "aut_walk.h"
#include "kvc.h"

namespace {

using bytes = std::string;

// Folds ASCII letters only, 'A' (65) to 'a' (97). Bytes from 0x80 up stay as they are, whatever
// the locale, which is what the automaton has to do as well.
uint8_t fold(uint8_t c) {
    return c >= 'A' && c <= 'Z' ? (uint8_t)(c + 32) : c;
}

// Frees the arrays of a descriptor and resets it, so that no stale pointer is left. free accepts
// null, so arrays that were never allocated do no harm.
void free_desc(kvx_patdesc *d) {
    free(d->dense);
    free(d->start);
    free(d->sparse);
    free(d->fail);
    free(d->firstmatch);
    free(d->match);
    free(d->aux);
    free(d->counters);
    initpattern(d);
}

// One tag's automaton built from patterns; rule k carries pat = k.
struct Built {
    // Kept after the compile, because state_of needs it to translate a path into a state number.
    kvx_actrie trie;
    kvx_patdesc d;
    // The order of the calls matters: a fail link may lead to any other path, so all patterns must
    // be in the trie before add_faillinks, and the tables are made from the linked trie. Patterns
    // beyond the end of flags get flags 0.
    explicit Built(const std::vector<bytes> &pats, const std::vector<uint64_t> &flags = {}) {
        initpattern(&d);
        uint32_t counter = 0;
        for (size_t k = 0; k < pats.size(); k++) {
            kvx_rule r = {};
            r.pat = (int32_t)k;
            // The length is stored in 8 bits, so test patterns have to stay below 256 bytes.
            r.len = (uint8_t)pats[k].size();
            r.flags = k < flags.size() ? flags[k] : 0;
            addpattern1(&trie, reinterpret_cast<const uint8_t *>(pats[k].data()), pats[k].size(),
                        &r, &counter);
        }
        add_faillinks(&trie);
        optimizepattern(&trie);
        compilepattern(nullptr, &trie, &d);
    }
    ~Built() { free_desc(&d); }
    // State of the node reached by a path of the trie.
    int32_t state_of(const bytes &path) const {
        int32_t node = 0;
        for (char ch : path) {
            int32_t next = -1;
            for (const auto &kid : trie.nodes[node].kids)
                if (kid.first == fold((uint8_t)ch))
                    next = kid.second;
            if (next < 0)
                return -1;
            node = next;
        }
        return trie.nodes[node].state;
    }
    // (pattern, end) of every match the walker reports.
    std::vector<std::pair<int32_t, size_t>> walk(const bytes &text) const {
        // A new walker for each text, so no state is carried over from an earlier scan.
        aut_walker w(&d);
        std::vector<aut_match> m;
        w.scan(reinterpret_cast<const uint8_t *>(text.data()), text.size(), &m);
        std::vector<std::pair<int32_t, size_t>> out;
        for (const aut_match &x : m)
            out.push_back({d.match[x.record].pat, x.end});
        // The walker reports in order of position, naive in order of pattern; sorting both makes
        // them comparable.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// The reference: tries each pattern at each position. An end is the offset just behind the match,
// so "ab" in "xab" gives end 3.
std::vector<std::pair<int32_t, size_t>> naive(const std::vector<bytes> &pats, const bytes &text) {
    std::vector<std::pair<int32_t, size_t>> out;
    for (size_t k = 0; k < pats.size(); k++) {
        const bytes &p = pats[k];
        // Starting at the pattern's length keeps end - p.size() from wrapping below zero. The
        // empty pattern starts at 1 and not 0, since the walker reports it after each byte it has
        // read and not before the first.
        for (size_t end = std::max<size_t>(p.size(), 1); end <= text.size(); end++) {
            size_t i = 0;
            while (i < p.size() && fold((uint8_t)text[end - p.size() + i]) == fold((uint8_t)p[i]))
                i++;
            if (i == p.size())
                out.push_back({(int32_t)k, end});
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Uses the generator's raw output, which the standard fixes for a given seed, and not a
// distribution, whose results differ between libraries. A failing seed can thus be repeated
// anywhere. The alphabet must not be empty.
bytes random_bytes(std::mt19937 &rng, size_t n, const bytes &alphabet) {
    bytes s;
    for (size_t i = 0; i < n; i++)
        s += alphabet[rng() % alphabet.size()];
    return s;
}

TEST(Automaton, WalkerMatchesNaiveSearchOnRandomSets) {
    bytes letters = "abcABC";
    bytes binary;
    // Gives 0, 37, 74, 111, 148, 185 and 222. The last three are negative where char is signed, so
    // a missing cast to unsigned shows up. The line after the loop adds the zero byte a second
    // time, which makes it twice as frequent.
    for (int v = 0; v < 256; v += 37)
        binary += (char)v;
    binary += '\0';
    struct Case {
        const char *name;
        bytes alphabet;
        // maxlen bounds only the freshly drawn patterns; those grown from an earlier one can be
        // longer.
        size_t npat, maxlen;
        bool empty;
    };
    const Case cases[] = {
        {"few letters, deep sharing", letters, 40, 9, false},
        {"letters with the empty pattern", letters, 25, 6, true},
        {"binary bytes", binary + "aA", 60, 12, false},
        {"many patterns, wide states",
         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 400, 8, false},
    };
    for (const Case &c : cases) {
        for (unsigned seed = 1; seed <= 8; seed++) {
            SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
            std::mt19937 rng(seed);
            std::vector<bytes> pats;
            for (size_t k = 0; k < c.npat; k++) {
                size_t len = 1 + rng() % c.maxlen;
                // The first pattern has nothing to borrow from. About a third of the others extend
                // an earlier one, which creates the shared prefixes and the fail links between
                // branches that purely random sets would seldom have.
                if (k > 0 && rng() % 3 == 0) {
                    // shared prefix or suffix with an earlier pattern
                    const bytes &o = pats[rng() % pats.size()];
                    bytes extra = random_bytes(rng, 1 + rng() % 3, c.alphabet);
                    // o refers into pats, but the sum is a finished temporary before push_back may
                    // move the storage.
                    pats.push_back(rng() % 2 ? o + extra : extra + o);
                } else
                    pats.push_back(random_bytes(rng, len, c.alphabet));
            }
            // Added last, so the loop above never extends it.
            if (c.empty)
                pats.push_back("");
            Built b(pats);
            bytes text = random_bytes(rng, 3000, c.alphabet);
            // Plants whole patterns, because the longer ones would hardly ever occur in random
            // text. A later insertion may split an earlier one, which does no harm as naive sees
            // the same text.
            for (int k = 0; k < 20; k++) {
                const bytes &p = pats[rng() % pats.size()];
                text.insert(rng() % text.size(), p);
            }
            ASSERT_EQ(b.walk(text), naive(pats, text));
        }
    }
}

TEST(Automaton, CaseVariantsShareOneStateAndReportTogether) {
    Built b({"abc", "ABC", "aBc"});
    // The root and one node each for a, b and c: the variants add no nodes of their own.
    ASSERT_EQ(b.trie.nodes.size(), 4u);
    int32_t s = b.state_of("abc");
    // firstmatch is 0 for a state that reports nothing, so a run always starts at record 1 or
    // later.
    ASSERT_GT(b.d.firstmatch[s], 0u);
    // One run of three records, in rule order, the last with the end mark.
    const kvx_rule *run = b.d.match + b.d.firstmatch[s];
    EXPECT_EQ(run[0].pat, 0);
    EXPECT_EQ(run[1].pat, 1);
    EXPECT_EQ(run[2].pat, 2);
    EXPECT_FALSE(run[1].flags & KVX_RUN_END);
    EXPECT_TRUE(run[2].flags & KVX_RUN_END);
    EXPECT_EQ(b.d.nmatch, 3u);
}

TEST(Automaton, EmptyPatternSitsOnTheRoot) {
    Built b({"", "xy"});
    ASSERT_GT(b.d.firstmatch[0], 0u);
    EXPECT_EQ(b.d.match[b.d.firstmatch[0]].pat, 0);
    // A transition back to the root still reports it.
    EXPECT_EQ(b.d.dense['q'], 1u);
}

// Tests both sides of the limit: with four children the state "abcd" has a sparse list, with five
// a dense row.
TEST(Automaton, DepthFourStateIsSparseUpToFourChildren) {
    for (int kids : {4, 5}) {
        SCOPED_TRACE(kids);
        std::vector<bytes> pats;
        for (int k = 0; k < kids; k++)
            pats.push_back(bytes("abcd") + (char)('v' + k));
        Built b(pats);
        int32_t s = b.state_of("abcd");
        // Dense states are numbered first, so a comparison with ndense_rows tells the two kinds
        // apart.
        bool dense = (uint32_t)s < b.d.ndense_rows;
        EXPECT_EQ(dense, kids == 5);
        // The entry leading to it from "abc" says whether it is sparse.
        uint32_t e = b.d.dense[(size_t)b.state_of("abc") * 256 + 'd'];
        EXPECT_EQ(e >> 2, (uint32_t)s);
        EXPECT_EQ((e & 2) != 0, kids == 4);
        // Its children are deeper than 4 and have no children: sparse.
        EXPECT_GE((uint32_t)b.state_of("abcdv"), b.d.ndense_rows);
    }
}

TEST(Automaton, DenseRowsAreCompleteAndFoldCase) {
    Built b({"Hello", "help", "world", "\x01\xff\x80", "lo"});
    ASSERT_GT(b.d.ndense_rows, 0u);
    for (uint32_t s = 0; s < b.d.ndense_rows; s++) {
        const uint32_t *row = b.d.dense + (size_t)s * 256;
        // The walker can index a dense row with the raw byte only if the upper case columns repeat
        // the lower case ones.
        for (int c = 'a'; c <= 'z'; c++)
            EXPECT_EQ(row[c - 32], row[c]) << "state " << s << " byte " << (char)c;
    }
    // "hel" continues with "l" to "hell" and falls back to "lo"'s path on "o".
    uint32_t hell = b.d.dense[(size_t)b.state_of("hel") * 256 + 'L'] >> 2;
    EXPECT_EQ(hell, (uint32_t)b.state_of("hell"));
    // No pattern continues "hel" with o. The longest suffix that is a path is "lo", itself a
    // pattern, so bit 0 must be set.
    uint32_t e = b.d.dense[(size_t)b.state_of("hel") * 256 + 'O'];
    EXPECT_EQ(e >> 2, (uint32_t)b.state_of("lo"));
    EXPECT_EQ(e & 1, 1u);
}

TEST(Automaton, SparseListsAreSortedAndEndWith256) {
    std::vector<bytes> pats;
    // The first bytes are out of order and one is upper case. There are four of them, so "abcd"
    // itself still gets a sparse list.
    for (const char *tail : {"zq", "Ab", "m", "\xf0"})
        pats.push_back(bytes("abcd") + tail);
    Built b(pats);
    uint32_t ends = 0;
    for (uint32_t s = b.d.ndense_rows; s < b.d.nstates2; s++) {
        uint32_t k = b.d.start[s];
        int last = -1;
        // 256 cannot be an entry, as the low 9 bits of an entry hold a byte value of at most 255.
        // Above them, bit 12 says that the target reports, bit 13 that it is sparse, and the bits
        // from 14 up are its state.
        while (b.d.sparse[k] != 256) {
            int byte = (int)(b.d.sparse[k] & 0x1ff);
            // Strictly ascending, so a byte cannot occur twice; last starts at -1 to admit byte 0.
            EXPECT_GT(byte, last);
            EXPECT_FALSE(byte >= 'A' && byte <= 'Z');
            last = byte;
            uint32_t t = b.d.sparse[k] >> 14;
            EXPECT_EQ((b.d.sparse[k] >> 13 & 1) != 0, t >= b.d.ndense_rows);
            EXPECT_EQ((b.d.sparse[k] >> 12 & 1) != 0, b.d.firstmatch[t] != 0);
            k++;
        }
        ends++;
    }
    uint32_t nsparse = b.d.nstates2 - b.d.ndense_rows;
    EXPECT_EQ(ends, nsparse);
    // One word for each edge that leaves a sparse state and one end mark per list. The trie has 11
    // nodes, so 10 edges; the four dense states, the root to "abc", have one child each, which
    // leaves 6 edges. The formula holds only because of that one child per dense state.
    EXPECT_EQ(b.d.nsparse, (uint32_t)b.trie.nodes.size() - 1 - b.d.ndense_rows + nsparse);
    // Fail links of sparse states carry the sparse bit of their target.
    for (uint32_t s = 1; s < b.d.nstates2; s++)
        EXPECT_EQ((b.d.fail[s] & 1) != 0, (b.d.fail[s] >> 1) >= b.d.ndense_rows);
}

// The first record of a run sums up the whole run, so that a reader can decide there without going
// through the rest.
TEST(Automaton, RunSummaryBitsAndEndMark) {
    struct Case {
        const char *name;
        std::vector<bytes> pats;
        std::vector<uint64_t> flags;
        bytes state;
        uint64_t summary;
        uint32_t runlen;
    };
    // State "abc" also reports "bc" through its fail link, which gives a run of two with lengths 3
    // and 2 and so no KVX_RUN_SAMELEN. In the third case the flag belongs to the second record and
    // must still appear in the first.
    const Case cases[] = {
        {"one record, same length", {"xy"}, {}, "xy", KVX_RUN_SAMELEN, 1},
        {"merged suffix, lengths differ", {"abc", "bc"}, {}, "abc", 0, 2},
        {"bit 0 of one record", {"abc", "bc"}, {0, KVX_RUN_ANY0}, "abc", KVX_RUN_ANY0, 2},
        {"bit 1 of one record, same length",
         {"ab", "AB"},
         {KVX_RUN_ANY1, 0},
         "ab",
         KVX_RUN_ANY1 | KVX_RUN_SAMELEN,
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Built b(c.pats, c.flags);
        uint32_t f = b.d.firstmatch[b.state_of(c.state)];
        ASSERT_GT(f, 0u);
        EXPECT_EQ(b.d.match[f].flags & (KVX_RUN_ANY0 | KVX_RUN_ANY1 | KVX_RUN_SAMELEN), c.summary);
        // Only the end mark limits this loop; a run without one would be read past its end.
        uint32_t n = 1;
        while (!(b.d.match[f + n - 1].flags & KVX_RUN_END))
            n++;
        EXPECT_EQ(n, c.runlen);
        // Record 0 belongs to no run and stays blank, which frees the index 0 to mean no match in
        // firstmatch.
        EXPECT_EQ(b.d.match[0].pat, 0);
        EXPECT_EQ(b.d.match[0].flags, 0u);
    }
}

TEST(Automaton, RuleNumbersRunOverTheWholeCompile) {
    // Two tags share one counter; a state's outputs follow the rule numbers.
    uint32_t counter = 0;
    kvx_actrie t0, t1;
    kvx_rule r = {};
    addpattern1(&t0, reinterpret_cast<const uint8_t *>("ab"), 2, &r, &counter);
    addpattern1(&t1, reinterpret_cast<const uint8_t *>("ab"), 2, &r, &counter);
    addpattern1(&t1, reinterpret_cast<const uint8_t *>("b"), 1, &r, &counter);
    EXPECT_EQ(counter, 3u);
    // Node 2 of t1 is "ab". It carries number 1 and not 0, because the pattern in t0 has used up
    // 0.
    EXPECT_EQ(t1.nodes[2].out.front().first, 1u);
    add_faillinks(&t1);
    // "b" is a suffix of "ab", so linking adds its rule 2 behind rule 1.
    ASSERT_EQ(t1.nodes[2].out.size(), 2u);
    EXPECT_EQ(t1.nodes[2].out[0].first, 1u);
    EXPECT_EQ(t1.nodes[2].out[1].first, 2u);
    std::vector<kvx_acout> list;
    // The list stays sorted by rule number whatever the order of insertion. A number that is
    // already present is refused with false, so a rule cannot be reported twice.
    EXPECT_TRUE(insertrule1(&list, &r, 5));
    EXPECT_TRUE(insertrule1(&list, &r, 3));
    EXPECT_FALSE(insertrule1(&list, &r, 5));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].first, 3u);
}

// rewind also makes the switch from writing to reading, which C requires on an update stream. ch
// is an int so that byte 0xff is not taken for EOF.
std::string read_all(FILE *fp) {
    std::string s;
    rewind(fp);
    int ch;
    while ((ch = fgetc(fp)) != EOF)
        s += (char)ch;
    return s;
}

TEST(Automaton, StatisticsLinesAndDebugPrinters) {
    FILE *stats = tmpfile();
    ASSERT_NE(stats, nullptr);
    // kvc_statsfp is a global. It is put back before the temporary file is closed, so that later
    // tests do not write to a closed stream.
    FILE *saved = kvc_statsfp;
    kvc_statsfp = stats;
    testing::internal::CaptureStderr();
    // The constructor does all the printing: statistics to the file, the totals to stderr.
    Built b({"ab", "b\x01"});
    std::string err = testing::internal::GetCapturedStderr();
    kvc_statsfp = saved;
    // Nodes: root, a, ab, b, b\x01; all within depth 3, so all dense.
    EXPECT_EQ(read_all(stats), "0\t0\t2\t\n"
                               "1\t1\t1\t\n"
                               "2\t2\t1\t*\n"
                               "3\t1\t1\t\n"
                               "4\t2\t0\t*\n");
    fclose(stats);
    EXPECT_EQ(err, "total 5; simple tr: 0 totbranch=0\n");

    FILE *out = tmpfile();
    ASSERT_NE(out, nullptr);
    dumptrie(out, &b.trie);
    // An empty name after the arrow is the root. Only ab links elsewhere, to its suffix b.
    // Unprintable bytes appear as \xNN in paths and as a dot beside their code.
    EXPECT_EQ(read_all(out), "node 000 () fail-> \n"
                             "\t61 'a' -> 1 (a)\n"
                             "\t62 'b' -> 3 (b)\n"
                             "node 001 (a) fail-> \n"
                             "\t62 'b' -> 2 (ab)\n"
                             "node 002 (ab) * fail-> b\n"
                             "node 003 (b) fail-> \n"
                             "\t01 '.' -> 4 (b\\x01)\n"
                             "node 004 (b\\x01) * ! fail-> \n");
    fclose(out);
    // A fresh file, since read_all returns a file's whole content and would include the first
    // dump.
    out = tmpfile();
    dumppset(out, &b.trie);
    EXPECT_EQ(read_all(out), "root\nid 1 depth 1: a\nid 2 depth 2: ab*\nid 3 depth 1: b\n"
                             "id 4 depth 2: b\\x01*\n");
    fclose(out);
}

TEST(AutomatonDeathTest, OversizedMatchArrayEndsWithTheBuildersMessage) {
    // The statement runs in a child process, so the exit with status 1 does not end the test
    // program. nmatch_extra is set after initpattern and before compilepattern, which has to make
    // room for that many additional records and cannot.
    EXPECT_EXIT(
        {
            kvx_actrie t;
            kvx_patdesc d;
            initpattern(&d);
            d.nmatch_extra = UINT32_MAX;
            uint32_t counter = 0;
            kvx_rule r = {};
            addpattern1(&t, reinterpret_cast<const uint8_t *>("ab"), 2, &r, &counter);
            add_faillinks(&t);
            optimizepattern(&t);
            compilepattern(nullptr, &t, &d);
        },
        testing::ExitedWithCode(1), "compilepattern: memory allocation failed\n");
}

} // namespace
