// Wildcard matching with '*' only: linear backtracking over the last star.
#include "globmatch.h"

// Walks both strings once, returning to the latest star on a mismatch.
extern "C" int match_wildcard_utf8(const char *pattern, const char *text) {
    if (!pattern || !text)
        return 0;
    const char *p = pattern, *t = text, *star = nullptr, *resume = nullptr;
    while (*t) {
        if (*p == '*') {
            star = p++;
            resume = t;
        } else if (*p == *t) {
            p++;
            t++;
        } else if (star) {
            // The star takes one more byte: "*ab" on "aab" fails at offset 1, then matches from
            // there.
            p = star + 1;
            t = ++resume;
        } else {
            return 0;
        }
    }
    while (*p == '*')
        p++;
    return *p == 0;
}
