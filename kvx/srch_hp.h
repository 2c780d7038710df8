/* Horspool search of one fixed string: the shift table the lexer types
 * store as their string records, and the scan the consumers of the compiled
 * tables run over connection data. */
#ifndef KVX_SRCH_HP_H
#define KVX_SRCH_HP_H

#include "kvx_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Record words: 0-255 the shift per byte value, then these. */
enum { KVX_HP_LEN = 256, KVX_HP_POOLOFF = 257, KVX_HP_NOCASE = 258 };

/* Fills the shifts and the length of rec for pat[0..len). With nocase the
 * pattern is lower-cased in place and both cases of a byte get its shift.
 * The pool offset word is the caller's. */
void hp_prep(unsigned char *pat, int len, kvx_strsearch *rec, int nocase);

/* Searches text[start..textlen) for pat (as prepared into rec); returns the
 * position just after the first occurrence, or -1. */
int hp_scan(const kvx_strsearch *rec, const unsigned char *pat, const unsigned char *text,
            int textlen, int start);

#ifdef __cplusplus
}
#endif

#endif
