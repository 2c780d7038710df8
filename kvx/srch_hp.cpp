// Horspool search: shift table and scan.
#include "srch_hp.h"

#include "kvc.h"

extern "C" void hp_prep(unsigned char *pat, int len, kvx_strsearch *rec, int nocase) {
    kvc_case_tables();
    int m = len > 0 ? len : 0;
    for (int v = 0; v < 256; v++)
        rec->w[v] = m;
    if (nocase)
        for (int i = 0; i < m; i++)
            pat[i] = trlower[pat[i]];
    // The last byte is left out because its shift would be 0. Later occurrences overwrite earlier
    // ones, so the smallest shift wins: abcab gives a = 1, b = 3, c = 2 and 5 for other bytes.
    for (int i = 0; i + 1 < m; i++) {
        rec->w[pat[i]] = m - 1 - i;
        if (nocase)
            rec->w[trupper[pat[i]]] = m - 1 - i;
    }
    rec->w[KVX_HP_LEN] = m;
    rec->w[KVX_HP_NOCASE] = nocase ? 1 : 0;
}

// With nocase only the text is folded here, so pat must be the lower-cased pattern that hp_prep
// left.
extern "C" int hp_scan(const kvx_strsearch *rec, const unsigned char *pat,
                       const unsigned char *text, int textlen, int start) {
    int m = rec->w[KVX_HP_LEN];
    if (start < 0 || textlen < 0 || m < 0 || start > textlen)
        return -1;
    if (m == 0)
        return start; // the empty string occurs everywhere
    bool nocase = rec->w[KVX_HP_NOCASE] != 0;
    if (nocase)
        kvc_case_tables();
    // Positions in 64 bits: start + m may pass INT_MAX near the end of a
    // huge buffer.
    long long pos = start;
    while (pos + m <= textlen) {
        int i = m - 1;
        while (i >= 0) {
            unsigned char c = text[pos + i];
            if (nocase)
                c = trlower[c];
            if (c != pat[i])
                break;
            i--;
        }
        if (i < 0)
            return (int)(pos + m);
        // The raw byte under the window's last position is looked up, not a folded one, since the
        // table covers both cases.
        int shift = rec->w[text[pos + m - 1]];
        pos += shift > 0 ? shift : 1;
    }
    return -1;
}
