/* Fixed values of the compiled filter file that every producer and consumer
 * shares: the header words, the mark magic and the record sizes. */
#ifndef KVX_FORMAT_H
#define KVX_FORMAT_H

#include <stdint.h>

#define KVX_REVISION 5060u
#define KVX_VERSION_MAJOR 12u
#define KVX_VERSION_MINOR 6u
#define KVX_VERSION_PATCH 0u
#define KVX_VERSION_BUILD 5381u
#define KVX_VERSION_TEXT "12.6.0.5381"

#define KVX_MAGIC 0xACFEEDACu

/* Header word offsets inside the top record. */
#define KVX_OFF_REVISION 0
#define KVX_OFF_VERSION 8 /* four words: 8, 12, 16, 20 */
#define KVX_OFF_DIGEST 28
#define KVX_DIGEST_LEN 20
#define KVX_OFF_MINI_LEN 48

#define KVX_TOP_SIZE 4344u
#define KVX_RULE_TABLES_SIZE 3152u
#define KVX_PACKET_TABLES_SIZE 144u

/* Read a big-endian 32-bit word at p. */
static inline uint32_t kvx_be32(const void *p) {
    const uint8_t *b = (const uint8_t *)p;
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

#endif
