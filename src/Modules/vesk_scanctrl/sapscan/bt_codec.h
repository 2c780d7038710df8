/* Decoders and encoders of the text library, all in one streaming form:
 * (input, length, output, in/out room, mode, flags) -> input bytes consumed,
 * the bytes written reported through the room; a construct cut by the end
 * of the input is left for the next call unless the input is final. */
#ifndef SAPSCAN_BT_CODEC_H
#define SAPSCAN_BT_CODEC_H

#include <stdint.h>

#include "bt_match.h"
#include "vesk_defs.h"

VESK_C_BEGIN

#define BT_DECODE_FINAL 0x1u
#define BT_HTML_DROP_CTL 0x2u
#define BT_BASE64_PCT_ENDS 0x2u
#define BT_BASE64_BLANK_ENDS 0x4u
#define BT_UTF7_SHIFTED 0x2u
#define BT_HTML_ENCODE_HEX 0x4u
#define BT_HTML_ENCODE_DEC 0x8u

#define BT_HTML_ENTITY_COUNT 28
extern const char bt_entity_chars[20];
extern const char *const bt_html_entity_texts[20];
extern const bt_tag bt_html_entity_tags[BT_HTML_ENTITY_COUNT];
extern uint8_t bt_entity_index[256];
extern bt_gstrs bt_gstrs_html_entity_tags[3];
extern uint8_t bt_base64_values[256];
extern uint8_t bt_utf7_classes[256];

int bt_decode_init(void);
void bt_decode_fini(void);

uint32_t bt_html_decode(const uint8_t *in, uint32_t length, uint8_t *out, uint32_t *room,
                        uint32_t mode, uint32_t flags);
int bt_html_decode_get_type(const uint8_t *text, uint32_t length, uint32_t mode);
uint32_t bt_decode_number(const uint8_t *text, uint32_t length, uint32_t *value, uint32_t mode,
                          int hex);
uint32_t bt_decode_hex(const uint8_t *text, uint32_t length, uint32_t *value, uint32_t mode);
uint32_t bt_decode_dec(const uint8_t *text, uint32_t length, uint32_t *value, uint32_t mode);
/* At a '%': the escaped byte and 3 units, or '%' and 1 unit. */
uint32_t bt_decode_pct(const uint8_t *text, uint32_t length, uint8_t *byte, uint32_t mode);
uint32_t bt_base64_decode(const uint8_t *in, uint32_t length, uint8_t *out, uint32_t *room,
                          uint32_t mode, uint32_t flags);
uint32_t bt_url_decode(const uint8_t *in, uint32_t length, uint8_t *out, uint32_t *room,
                       uint32_t mode, uint32_t flags);
uint32_t bt_utf7_decode(const uint8_t *in, uint32_t length, uint8_t *out, uint32_t *room,
                        uint32_t mode, uint32_t *state);

uint32_t bt_html_encode(const uint8_t *in, uint32_t length, uint8_t *out, uint32_t *room,
                        uint32_t mode, uint32_t flags);
uint32_t base64_encode(const uint8_t *in, uint32_t count, uint8_t *out, uint32_t mode);
uint32_t bt_base64_encode(const uint8_t *in, uint32_t length, uint8_t *out, uint32_t *room,
                          uint32_t mode);
uint32_t bt_utf7_encode(const uint8_t *in, uint32_t length, uint8_t *out, uint32_t *room,
                        uint32_t mode, uint32_t classes);

VESK_EXPORT int sapscan_sniff_encoding(const uint8_t *text, uint32_t length, int final);

VESK_C_END

#endif
