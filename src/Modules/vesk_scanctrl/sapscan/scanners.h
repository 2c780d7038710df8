/* The content callbacks and pre-scan decoders of the content analyser's
 * scanners, and the helpers they share for walking text by units. */
#ifndef SAPSCAN_SCANNERS_H
#define SAPSCAN_SCANNERS_H

#include <stddef.h>
#include <stdint.h>

#include "bt_text.h"
#include "scan_ctx.h"

VESK_C_BEGIN

/* Flags of the value decoders: a numeric reference is pending. No scanner
 * uses these bits. */
#define SCTX_REF_HEX SCTX_BIT(53)
#define SCTX_REF_DEC SCTX_BIT(54)

/* Flags that only the script-detection callback uses in its context. */
#define SCTX_JS_VAR SCTX_BIT(0)
#define SCTX_JS_FUNCTION SCTX_BIT(1)
#define SCTX_VBS_DIM SCTX_BIT(2)
#define SCTX_VBS_BLOCK SCTX_BIT(3)

/* Flags of the markup scanner that the value scanners set. */
#define SCTX_XSL_ATTR_HTML SCTX_BIT(9)
#define SCTX_XSL_ATTR_URI SCTX_BIT(10)
#define SCTX_UTF7_CHARSET SCTX_BIT(19)
#define SCTX_STYLESHEET_URI SCTX_BIT(47)

/* URI context flags. */
#define SCTX_URI_BASE64 SCTX_BIT(0)
#define SCTX_URI_UTF16LE SCTX_BIT(2)
#define SCTX_URI_UTF16BE SCTX_BIT(3)

/* CSS context flags: the url( argument's quotes, and the state that
 * pre_scan_css keeps between chunks. */
#define SCTX_CSS_URL_DQUOTE SCTX_BIT(0)
#define SCTX_CSS_URL_SQUOTE SCTX_BIT(1)
#define SCTX_CSS_SLASH SCTX_BIT(48)
#define SCTX_CSS_STAR SCTX_BIT(49)
#define SCTX_CSS_COMMENT SCTX_BIT(50)
#define SCTX_CSS_DQUOTE SCTX_BIT(51)
#define SCTX_CSS_SQUOTE SCTX_BIT(52)

/* A child context for a value or a text (null when none can be made):
 * created with every fork-exists flag set, since nothing feeds forks of a
 * child, so that a markup scanner in it takes its own reading instead. */
scan_ctx *scan_new_value_ctx(scan_ctx *parent);

uint32_t pre_scan_html_decode(scan_ctx *ctx, const uint8_t *input, uint32_t length,
                              uint32_t *out_length, uint32_t mode, uint32_t flags);
uint32_t strip_invalid_encoding(scan_ctx *ctx, const uint8_t *input, uint32_t length, uint32_t mode,
                                int hex, int drop);
/* The id (a bit mask) of the file tag at pos, or 0; selector non-zero
 * chooses the file tags, zero the leading tags. */
int match_tags(int selector, const uint8_t *window, const uint8_t *pos, const uint8_t *end,
               uint32_t mode);

int32_t scan_js_keyword(scan_ctx *ctx, const uint8_t *history, const uint8_t *cursor,
                        uint32_t length, const uint8_t **out_cursor, uint32_t mode);
int32_t scan_asp_data(scan_ctx *ctx, const uint8_t *history, const uint8_t *cursor, uint32_t length,
                      const uint8_t **out_cursor, uint32_t mode);
int32_t scan_attr_value_buf_for_active_content(scan_ctx *ctx, const uint8_t *history,
                                               const uint8_t *cursor, uint32_t length,
                                               const uint8_t **out_cursor, uint32_t mode);
int32_t scan_uri_buf_for_active_content(scan_ctx *ctx, const uint8_t *history,
                                        const uint8_t *cursor, uint32_t length,
                                        const uint8_t **out_cursor, uint32_t mode);
int32_t scan_css_buf_for_active_content(scan_ctx *ctx, const uint8_t *history,
                                        const uint8_t *cursor, uint32_t length,
                                        const uint8_t **out_cursor, uint32_t mode);
uint32_t pre_scan_css(scan_ctx *ctx, const uint8_t *input, uint32_t length, uint32_t *out_length,
                      uint32_t mode, uint32_t flags);
int32_t scan_meta_content_buf_for_active_content(scan_ctx *ctx, const uint8_t *history,
                                                 const uint8_t *cursor, uint32_t length,
                                                 const uint8_t **out_cursor, uint32_t mode);
/* The content callback of a data: URI's decoded text: the HTML scanner;
 * tests put a recorder here. */
extern content_callback scan_uri_data_callback;
int32_t scan_gifar(scan_ctx *ctx, const uint8_t *history, const uint8_t *cursor, uint32_t length,
                   const uint8_t **out_cursor, uint32_t mode);
int32_t scan_gifar_jar(scan_ctx *ctx, const uint8_t *history, const uint8_t *cursor,
                       uint32_t length, const uint8_t **out_cursor, uint32_t mode);
int32_t scan_pdf_data(scan_ctx *ctx, const uint8_t *history, const uint8_t *cursor, uint32_t length,
                      const uint8_t **out_cursor, uint32_t mode);

VESK_C_END

#ifdef __cplusplus
namespace sapscan {

/* A cursor over [p, end) in one text mode; every read is a whole unit. */
struct Text {
    const uint8_t *p;
    const uint8_t *end;
    uint32_t mode;
    uint32_t u() const { return bt_unit_size(mode); }
    uint32_t left() const { return bt_round((uint32_t)(end - p), mode); }
    bool has(uint32_t units = 1) const { return left() >= units * u(); }
    uint32_t at(uint32_t k = 0) const { return bt_unit(p + k * u(), mode); }
    void step(uint32_t units = 1) { p += units * u(); }
};

inline bool ascii_alnum(uint32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/* The keyword at p starts a word unless the unit before it, when the
 * look-behind reaches it, is an ASCII letter or digit. */
inline bool word_start(const uint8_t *history, const uint8_t *p, uint32_t mode) {
    uint32_t u = bt_unit_size(mode);
    if (!history || p - history < (ptrdiff_t)u)
        return true;
    return !ascii_alnum(bt_unit(p - u, mode));
}

} // namespace sapscan
#endif

#endif
