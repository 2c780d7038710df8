// A plain model of the pattern set: the longest pattern that is a prefix of
// the text, an open pattern that more text could still complete, or none.
#ifndef SAPSCAN_NAIVE_MATCH_H
#define SAPSCAN_NAIVE_MATCH_H

#include <stdint.h>

#include <string>
#include <vector>

struct NaiveResult {
    int rc;         // 0 or 1
    int index;      // matched pattern, -1 for none (an open match)
    bool untouched; // the out pattern is left as it was
};

// Patterns already in the set's mode; nocase folds ASCII letters of the
// text at the pattern's letter positions.
inline NaiveResult NaiveMatch(const std::vector<std::string> &pats, const std::string &text,
                              bool nocase, bool final, bool first_match) {
    auto fold = [&](unsigned char t, unsigned char p) {
        if (!nocase)
            return t == p;
        bool pl = p >= 'a' && p <= 'z';
        return pl ? (t | 0x20) == p : t == p;
    };
    auto agree = [&](const std::string &p, size_t n) {
        for (size_t i = 0; i < n; i++)
            if (!fold(static_cast<unsigned char>(text[i]), static_cast<unsigned char>(p[i])))
                return false;
        return true;
    };
    size_t shortest = SIZE_MAX;
    for (const std::string &p : pats)
        shortest = std::min(shortest, p.size());
    if (pats.empty())
        return {1, -1, true};
    if (text.size() < shortest)
        return {0, -1, true};
    int best = -1, firstm = -1;
    bool open = false;
    for (size_t i = 0; i < pats.size(); i++) {
        const std::string &p = pats[i];
        if (p.size() > text.size()) {
            if (agree(p, text.size()))
                open = true;
        } else if (agree(p, p.size())) {
            if (best < 0 || p.size() > pats[best].size())
                best = static_cast<int>(i);
            if (firstm < 0 || p.size() < pats[firstm].size())
                firstm = static_cast<int>(i);
        }
    }
    if (first_match && firstm >= 0)
        return {0, firstm, false};
    if (open && !final)
        return {0, -1, false};
    if (best >= 0)
        return {0, best, false};
    if (open)
        return {0, -1, true};
    return {1, -1, true};
}

#endif
