/* Bit-parallel matcher for small regular expressions (at most 32
 * positions): the compiler the lexer types use for their expression
 * records, and the scan the consumers of the compiled tables run. Its
 * whole state is one word, so a scan continues across buffers. */
#ifndef KVX_SRCH_BPREG_H
#define KVX_SRCH_BPREG_H

#include <stdint.h>

#include "kvx_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Record words. */
enum {
    KVX_BP_OPT = 0,     /* positions that may be skipped */
    KVX_BP_SKIPS = 1,   /* the bit before each run of optional positions */
    KVX_BP_SKIPE = 2,   /* the last bit of each run */
    KVX_BP_MASK = 3,    /* 256 words: the positions that accept byte v */
    KVX_BP_REP = 259,   /* repeatable positions */
    KVX_BP_INIT = 260,  /* start positions */
    KVX_BP_FINAL = 261, /* final positions */
    KVX_BP_FLAGS = 262
};
#define KVX_BP_ANCHORED 0x80000000u
#define KVX_BP_MAXPOS 32

/* Compiles expr[0..len) into rec. Returns 0, or a negative value on a
 * syntax error; an empty expression returns 0 and leaves rec as it was. */
int bpreg_compile(const char *expr, int len, kvx_regex *rec);

/* Applies the special class letter (d a w s p c . and their upper-case
 * complements): with buf (256 bytes) marks its byte values there, without
 * it sets bit pos in the byte masks of rec. Returns 0, or -1 for a letter
 * that names no class. */
int fillspecial(kvx_regex *rec, int pos, int letter, unsigned char *buf);

/* Runs rec over bytes[0..count) from the state *state; returns the index
 * of the byte that completed a match (or, anchored, that ended every
 * partial match, with state 0), or -1 at the end. *state is written back. */
int bpreg_scan(const kvx_regex *rec, uint32_t *state, const unsigned char *bytes, int count);

#ifdef __cplusplus
}
#endif

#endif
