/* Pattern matchers over raw text: one pattern (bt_str) and a set that finds
 * the longest pattern at a position in one pass (bt_gstrs). Both tell apart
 * matched, cannot match and could match with more text. */
#ifndef SAPSCAN_BT_MATCH_H
#define SAPSCAN_BT_MATCH_H

#include <stdint.h>

#include "vesk_defs.h"

VESK_C_BEGIN

#define BT_FIRST_MATCH 0x02u
#define BT_PARTIAL 0x04u
#define BT_NOCASE 0x08u
#define BT_UTF16LE 0x10u
#define BT_UTF16BE 0x20u

#define BT_PREFIX_MAX 32

typedef struct bt_tag {
    uint64_t reserved;
    const char *text;
    uint8_t length;
    int16_t id;
} bt_tag;

typedef struct bt_str {
    uint8_t *mask;
    uint8_t *data;
    uint8_t size;
    uint8_t last;
    int16_t id;
} bt_str;

typedef struct bt_gstrs {
    uint32_t flags;
    uint8_t first[256];
    uint8_t prefix[BT_PREFIX_MAX];
    uint8_t prefix_mask[BT_PREFIX_MAX];
    uint32_t prefix_length;
    uint32_t longest;
    uint32_t shortest;
    uint32_t count;
    bt_str *patterns;
} bt_gstrs;

uint32_t bt_flags_mode(uint32_t flags);

int bt_str_init(bt_str *pattern, const char *text, uint32_t length, uint32_t flags);
bt_str *bt_str_fini(bt_str *pattern);
int bt_str_match(const bt_str *pattern, const uint8_t *text, uint32_t length, int *matched);
uint32_t bt_str_search(const bt_str *pattern, const uint8_t *text, uint32_t length, uint32_t mode,
                       int *matched);

int bt_gstrs_init(bt_gstrs *set, const bt_tag *vocabulary, uint32_t count, uint32_t flags);
bt_gstrs *bt_gstrs_fini(bt_gstrs *set);
int bt_gstrs_match(const bt_gstrs *set, const uint8_t *text, uint32_t length, int final,
                   const bt_str **pattern);

VESK_C_END

#endif
