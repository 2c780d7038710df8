// Final assembly of the payload rules: event-rule order and index, and the
// per-tag automata with their appended match records.
#include "cfg_tags.h"

#include <stdio.h>

#include <algorithm>
#include <vector>

#include "aut_build.h"
#include "cfg_parse.h"
#include "kvc.h"
#include "pay_filters.h"

namespace {

// Turns the collected payload rules into the final arrays of P->rt: event rules become one sorted
// array with a first-rule index, and the patterns of a tag become an automaton whose match array
// then gets further records. For a tag, a counting pass first fixes how many extra records there
// are, the patterns go through a trie into the descriptor, and an append pass writes the extra
// records. The counting and append passes must select the same rules, because the first sets the
// totals that the second fills.
constexpr int kCounterShift = 48;

uint32_t *zero_words(size_t n) {
    auto *p = static_cast<uint32_t *>(xrealloc(nullptr, n * sizeof(uint32_t)));
    memset(p, 0, n * sizeof(uint32_t));
    return p;
}

uint8_t fold(uint8_t c) {
    return c >= 'A' && c <= 'Z' ? (uint8_t)(c + 32) : c;
}

// Bit n of a 256-bit row is bit n%32 of word n/32.
void set_row_bit(uint32_t *table, uint8_t byte, unsigned bit) {
    // A row is 8 words, so byte 97 with bit 40 sets bit 8 of word 97 * 8 + 1 = 777. The bit must
    // be below 256 or it lands in another byte's row.
    table[(size_t)byte * 8 + bit / 32] |= 1u << (bit % 32);
}

void stats_line(FILE *fp, int tag, const uint8_t *p, size_t n, const char *name) {
    fprintf(fp, "%d\t", tag);
    for (size_t i = 0; i < n; i++) {
        if (p[i] >= 0x20 && p[i] < 0x7f)
            fputc(p[i], fp);
        else
            fprintf(fp, "\\x%02x", p[i]);
    }
    fprintf(fp, "\t%d\t%s\n", (int)n, name ? name : "?");
}

} // namespace

bool cmp_eventrule(const kvx_rule &a, const kvx_rule &b) {
    if (a.pat != b.pat)
        return a.pat < b.pat;
    return a.code < b.code;
}

void kvx_event_rules(kvx_pinfo *P) {
    std::vector<kvx_rule> &ev = P->event_rules;
    std::stable_sort(ev.begin(), ev.end(), cmp_eventrule);
    const int nev = (int)P->event_names.size();
    // Entry e is the first rule of event e or of the next event that has
    // rules; entry nev + 1 is the closing rule.
    uint32_t *first = zero_words((size_t)nev + 2);
    size_t i = 0;
    // With three events and sorted rules for events 1, 1 and 3, the entries 1 to 4 become 0, 2, 2,
    // 3. The rules of event e run from first[e] up to first[e + 1], so event 2 has an empty range.
    for (int e = 1; e <= nev + 1; e++) {
        while (i < ev.size() && ev[i].pat < e)
            i++;
        first[e] = (uint32_t)i;
        bool used = i < ev.size() && ev[i].pat == e;
        if (e <= nev && !used && kvc_stdout)
            fprintf(stderr, "note: event \"%s\" defined but never used\n",
                    P->event_names[(size_t)e - 1].c_str());
    }
    kvx_rule closing = {};
    closing.pat = nev + 1;
    ev.push_back(closing);
    kvx_ruletab *rt = P->rt;
    rt->event_first = first;
    rt->nevent_first = nev + 2;
    // The count is taken after the closing rule is added, so it includes it, and before
    // kvx_c_array, which empties the vector.
    rt->neventrules = (int32_t)ev.size();
    rt->eventrules = kvx_c_array(ev);
}

void kvx_build_tags(kvx_pinfo *P) {
    kvx_ruletab *rt = P->rt;
    rt->sbtab1 = zero_words(256 * 8);
    rt->sbtab2 = zero_words(256 * 8);
    // This pointer is held across the whole loop, so the string pool must not grow until the loop
    // ends.
    const uint8_t *pool = P->strpool.data();
    const size_t pool_len = P->strpool.size();
    uint32_t number = 0; // rule numbers over the whole compile
    for (int tag = 0; tag < (int)KVX_TAGS; tag++) {
        kvx_patdesc *d = &rt->desc[tag];
        initpattern(d);
        const std::vector<kvx_rule> &rules = P->tag_rules[tag];
        if (rules.empty())
            continue;
        // The records appended after the runs: the rule that took each
        // counter (with its counter number), then one per extended pattern
        // (with the next counter after the tag's own), then the rules
        // without a pattern that took no counter (init rules), so that
        // none is lost.
        const std::vector<int32_t> &by_counter = P->counter_rule[tag];
        std::vector<bool> counted(rules.size(), false);
        uint32_t ncounted = 0, extended = 0, patternless = 0;
        // The index is the counter number, starting at 1; a negative entry is a counter that no
        // rule took.
        for (size_t c = 1; c < by_counter.size(); c++)
            if (by_counter[c] >= 0 && (size_t)by_counter[c] < rules.size()) {
                counted[(size_t)by_counter[c]] = true;
                ncounted++;
            }
        for (size_t k = 0; k < rules.size(); k++) {
            if (rules[k].pat > 0 && rules[k].skiptrail > 0)
                extended++;
            if (rules[k].pat <= 0 && !counted[k])
                patternless++;
        }
        const int32_t base = P->tag_counters[tag];
        // Widened to 64 bits so that the sum cannot wrap before the comparison. A tag over the
        // limit keeps the descriptor as initpattern left it.
        if ((int64_t)base + extended > KVX_MAX_COUNTER) {
            errf_check(P, "too many counters");
            continue;
        }
        // The three append loops below write exactly this many records, so their conditions must
        // stay equal to those counted here.
        d->nmatch_extra = ncounted + extended + patternless;
        d->maxcounter = base + (int32_t)extended;
        d->ncounter_base = base;

        kvx_actrie trie;
        uint64_t chars = 0;
        for (const kvx_rule &r : rules) {
            if (r.pat <= 0) // offset 0 names no pattern
                continue;
            // The bytes skipped at both ends stay out of the automaton: length 10 with skiplead 2
            // and skiptrail 3 leaves 5 bytes starting at pat + 2.
            size_t off = (size_t)r.pat + r.skiplead;
            size_t n = r.len >= r.skiplead + r.skiptrail ? r.len - r.skiplead - r.skiptrail : 0;
            if (off + n > pool_len)
                n = 0, off = 0;
            const uint8_t *p = pool + off;
            addpattern1(&trie, p, n, &r, &number);
            chars += n;
            if (n == 1) {
                // Only the lower-case row is set, so the row of an upper-case letter stays clear
                // in both tables.
                uint8_t low = fold(p[0]);
                if (tag == 0 || tag == 6)
                    set_row_bit(rt->sbtab1, low, r.apptype);
                else if (tag == 1 || tag == 7)
                    set_row_bit(rt->sbtab2, low, r.apptype);
            }
            if (kvc_statsfp)
                stats_line(kvc_statsfp, tag, p, n, fltmap_find(&P->fltnames, r.apptype, r.serial));
        }
        // Only a tag with patterns has tables.
        if (trie.nodes.empty()) {
            // Resets the counts stored above, since rules without patterns do not give a tag any
            // tables on their own.
            initpattern(d);
            continue;
        }
        const size_t orig_states = trie.nodes.size();
        add_faillinks(&trie);
        optimizepattern(&trie);
        compilepattern(P, &trie, d);

        // The extra records start right behind the runs: with nmatch 10 and three extras they take
        // indexes 11 to 13.
        uint32_t fpos = d->nmatch + 1;
        auto append = [&](kvx_rule x, uint32_t c) {
            if (c > 0) {
                // The rule was passed by value, so the counter number replaces the top 16 flag
                // bits of the copy alone. Counter 5 also makes counters[5] the index of this
                // record.
                x.flags = (x.flags & ~(0xffffull << kCounterShift)) | (uint64_t)c << kCounterShift;
                d->counters[c] = fpos;
            }
            d->match[fpos++] = x;
        };
        for (size_t c = 1; c < by_counter.size(); c++)
            if (by_counter[c] >= 0 && (size_t)by_counter[c] < rules.size())
                append(rules[(size_t)by_counter[c]], (uint32_t)c);
        // Extended patterns are numbered on from the tag's own counters: with base 3 and two of
        // them they get 4 and 5, and 5 is the maxcounter set above.
        uint32_t next = (uint32_t)base;
        for (const kvx_rule &r : rules)
            if (r.pat > 0 && r.skiptrail > 0)
                append(r, ++next);
        for (size_t k = 0; k < rules.size(); k++)
            if (rules[k].pat <= 0 && !counted[k])
                append(rules[k], 0);

        int accepting = 0, firstmatching = -1;
        // A firstmatch of 0 means that the state accepts nothing.
        for (int32_t s = 0; s < d->nstates; s++)
            if (d->firstmatch[s]) {
                accepting++;
                if (firstmatching < 0)
                    firstmatching = s;
            }
        if (kvc_stdout)
            fprintf(stderr,
                    "tag %d: rules=%d pattern chars=%d; orig states=%d, total states=%d; "
                    "compressed states=%d firstoneway=%d; firstmatching=%d total accepting=%d; "
                    "rulesize=%d\n",
                    tag, (int)rules.size(), (int)chars, (int)orig_states, d->nstates,
                    d->nstates - (int)d->ndense_rows, (int)d->ndense_rows, firstmatching, accepting,
                    (int)(d->nmatch + d->nmatch_extra));
    }
}
