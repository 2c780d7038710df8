/* The compiled filter file: the writer, the reader that checks and maps an
 * image in place, and the big-endian views a consumer reads it through. */
#ifndef KVX_FILE_H
#define KVX_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "kvx_format_options.h"
#include "kvx_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The file's sizes and offsets are 32-bit: no compiled file is larger. */
#define KVX_MAX_FILE_SIZE 0xFFFFFFFFu

/* Writes the whole file to out (positioned at its start, seekable) and frees
 * everything top points to. 0, or -1 when a write or the digest failed. */
int kvx_write_filters(kvx_topcfg *top, FILE *out);

/* Checks and maps an image of size bytes (writable, 8-byte aligned) in place:
 * 0, -1 (bad mark, count, bounds or digest) or -28 (no trailing mark, or a
 * mini image that does not end in the mini magic). On success the pointers of
 * the three records and the descriptors hold big-endian addresses of their
 * sections inside the image. */
int kvx_read_filters_gen(size_t size, void *image, int mini);
int kvx_read_filters(size_t size, void *image);
int kvx_read_filters_mini(size_t size, void *image);

/* The header of a compiled file: its revision and four version numbers,
 * in the first KVX_HEADER_BYTES bytes. */
typedef struct kvx_file_header {
    uint32_t revision;
    uint32_t version[4];
} kvx_file_header;
#define KVX_HEADER_BYTES (offsetof(kvx_topcfg, version) + sizeof(((kvx_topcfg *)0)->version))

/* The header of an image of at least KVX_HEADER_BYTES bytes. */
kvx_file_header kvx_read_header(const void *image);

/* Big-endian fields of a mapped image. */
static inline uint16_t kvx_get16(const void *p) {
    const uint8_t *b = (const uint8_t *)p;
    return (uint16_t)((b[0] << 8) | b[1]);
}
static inline uint32_t kvx_get32(const void *p) {
    const uint8_t *b = (const uint8_t *)p;
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}
static inline uint64_t kvx_get64(const void *p) {
    return ((uint64_t)kvx_get32(p) << 32) | kvx_get32((const uint8_t *)p + 4);
}
/* A pointer field of a mapped image. */
static inline const uint8_t *kvx_getptr(const void *p) {
    return (const uint8_t *)(uintptr_t)kvx_get64(p);
}

#ifdef __cplusplus
}
#endif

#endif
