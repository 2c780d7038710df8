/* The rule compiler's program entry, its process-wide switches, the
 * decrypting input chain and the small service functions it exports. */
#ifndef KVC_H
#define KVC_H

#include <stddef.h>
#include <stdio.h>

#include <openssl/bio.h>

#include "kvx_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KVC_VERSION "12.6.0.5381"

extern int kvc_is_guest;
extern FILE *kvc_statsfp;
extern int kvc_stdout;
extern unsigned char trlower[256];
extern unsigned char trupper[256];
/* Fills trlower and trupper on first use (thread-safe). */
void kvc_case_tables(void);

/* The whole program; returns or exits with status 0 or 1. */
int kvc_main(int argc, char **argv);

/* Absolute paths of the compiler (the guest lock, the pass-phrase file) are
 * taken below this root; empty or NULL is the real root. For hosts and
 * tests. */
void kvc_set_install_root(const char *root);

/* Input chain over an open file; the chain never closes the file. */
BIO *kvc_crypto_setup(FILE *fp);
void kvc_crypto_cleanup(BIO *bio);

/* Output name for an input path without -o: the extension of the last path
 * component replaced by ".hnf". Returns 0, or -1 when the name does not fit
 * into cap bytes. */
int kvc_output_name(const char *input, char *out, size_t cap);

void hn_panic(void);
void hn_warn(const char *fmt, ...);
void HN_Fingerprint_Debug(const char *fmt, ...);
void produce_output(void *ctx, const void *data, size_t n, int *on);

/* Parse driver: fills the top record from the document; ends the process
 * with status 1 when the document has errors. */
int parsefilters(const char *dir, BIO *in, kvx_topcfg *top);

#ifdef __cplusplus
}
#endif

#endif
