/* Reference-counted data buffers, and digests between bytes and hexadecimal
 * text. */
#ifndef VESK_BUFFER_H
#define VESK_BUFFER_H

#include <stddef.h>
#include <stdint.h>

#include "vesk_defs.h"

VESK_C_BEGIN

typedef struct vesk_buffer {
    void *data;        /* owned, released with free */
    int32_t ref_count; /* 0 after allocation: the creator adds the first reference */
} vesk_buffer;

VESK_EXPORT vesk_buffer *vesk_buffer_alloc(void *data);
VESK_EXPORT vesk_buffer *vesk_buffer_addref(vesk_buffer *buf);
/* Frees data and buffer when the count was 1; NULL is ignored. */
VESK_EXPORT void vesk_buffer_release(vesk_buffer *buf);

/* n bytes as 2n hexadecimal digits and a NUL; out holds 2n + 1 bytes. */
VESK_EXPORT void hash_binary_to_string(const unsigned char *bin, char *out, size_t n, int lower);
/* n pairs of hexadecimal digits (either case) into n bytes: 0, or -1 when the
 * text is shorter or holds another character (out is then partly written). */
VESK_EXPORT int hash_string_to_binary(const char *text, unsigned char *out, size_t n);

VESK_C_END

#endif
