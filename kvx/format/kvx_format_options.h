/* Diagnostics switches of the compiled-file library; the programs that
 * link it set them. */
#ifndef KVX_FORMAT_OPTIONS_H
#define KVX_FORMAT_OPTIONS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero (the default): the writer prints its messages (a failed section,
 * the digest) on standard error and standard output. */
extern int kvx_format_messages;

/* Non-zero: the reader prints its trace lines on standard output. */
extern int kvx_debug;

#ifdef __cplusplus
}
#endif

#endif
