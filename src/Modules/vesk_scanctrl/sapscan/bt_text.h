/* The content analyser's text units: three text modes over raw bytes, code
 * point reading and writing, number parsers and character-class tables. */
#ifndef SAPSCAN_BT_TEXT_H
#define SAPSCAN_BT_TEXT_H

#include <stdint.h>

#include "vesk_defs.h"

VESK_C_BEGIN

#define BT_MODE_8BIT 0u
#define BT_MODE_UTF16LE 1u
#define BT_MODE_UTF16BE 2u

/* 256 masks indexed by byte value; each bit is one class. */
typedef uint16_t bt_chars[256];

uint32_t bt_get_value(const uint8_t *text, uint32_t length, uint32_t *value, uint32_t mode);
uint32_t bt_put_value(uint8_t *buffer, uint32_t room, uint32_t value, uint32_t mode);
uint32_t bt_convert(const uint8_t *src, uint32_t src_len, uint32_t src_mode, uint8_t *dst,
                    uint32_t *dst_len, uint32_t dst_mode);

uint32_t bt_dec32(const uint8_t *text, uint32_t count, const uint8_t **end);
uint64_t bt_dec64(const uint8_t *text, uint32_t count, const uint8_t **end);
uint64_t bt_dec(const uint8_t *text, uint32_t count, const uint8_t **end);
uint32_t bt_hex32(const uint8_t *text, uint32_t count, const uint8_t **end);
uint64_t bt_hex64(const uint8_t *text, uint32_t count, const uint8_t **end);
uint64_t bt_hex(const uint8_t *text, uint32_t count, const uint8_t **end);

int bt_chars_init(uint16_t *table);
uint16_t *bt_chars_add(uint16_t *table, const char *chars, uint32_t count, uint16_t mask);
uint32_t bt_chars_find(const uint16_t *table, uint16_t mask, const uint8_t *text, uint32_t length,
                       uint32_t mode);
uint32_t bt_chars_skip(const uint16_t *table, uint16_t mask, const uint8_t *text, uint32_t length,
                       uint32_t mode);
uint32_t bt_chars_rfind(const uint16_t *table, uint16_t mask, const uint8_t *text, uint32_t length,
                        uint32_t mode);
uint32_t bt_chars_rskip(const uint16_t *table, uint16_t mask, const uint8_t *text, uint32_t length,
                        uint32_t mode);

int is_letter_unit(const uint8_t *text, uint32_t mode);

VESK_C_END

/* Helpers for the other bt_ files. */
static inline uint32_t bt_unit_size(uint32_t mode) {
    return mode == 0 ? 1u : 2u;
}
static inline uint32_t bt_round(uint32_t length, uint32_t mode) {
    return mode == 0 ? length : (length & ~1u);
}
/* The unit at p in the mode's byte order (a whole unit must be there). */
static inline uint32_t bt_unit(const uint8_t *p, uint32_t mode) {
    if (mode == 0)
        return p[0];
    if (mode == 1)
        return (uint32_t)p[0] | ((uint32_t)p[1] << 8);
    return ((uint32_t)p[0] << 8) | (uint32_t)p[1];
}
static inline void bt_put_unit(uint8_t *p, uint32_t unit, uint32_t mode) {
    if (mode == 0) {
        p[0] = (uint8_t)unit;
    } else if (mode == 1) {
        p[0] = (uint8_t)unit;
        p[1] = (uint8_t)(unit >> 8);
    } else {
        p[0] = (uint8_t)(unit >> 8);
        p[1] = (uint8_t)unit;
    }
}

#endif
