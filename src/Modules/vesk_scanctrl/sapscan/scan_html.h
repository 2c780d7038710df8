/* The markup scanner's shared data: its flags, the character classes it
 * searches with, the child scans of values and texts, and the state
 * routines of tags and attributes that the text states hand over to. */
#ifndef SAPSCAN_SCAN_HTML_H
#define SAPSCAN_SCAN_HTML_H

#include <stdint.h>

#include "sapscan_tables.h"
#include "scan_ctx.h"
#include "scanners.h"

namespace sapscan {
namespace html {

constexpr uint64_t SQUOTE = SCTX_BIT(0);
constexpr uint64_t DQUOTE = SCTX_BIT(1);
constexpr uint64_t IFRAME = SCTX_BIT(2);
constexpr uint64_t XML_STYLESHEET = SCTX_BIT(3);
constexpr uint64_t VALUE_HTML = SCTX_BIT(4);
constexpr uint64_t VALUE_URI = SCTX_BIT(5);
constexpr uint64_t XSL_ELEMENT = SCTX_BIT(6);
constexpr uint64_t XSL_ATTRIBUTE = SCTX_BIT(7);
constexpr uint64_t VALUE_XSL_NAME = SCTX_BIT(8);
constexpr uint64_t XSL_ATTR_HTML = SCTX_XSL_ATTR_HTML;
constexpr uint64_t XSL_ATTR_URI = SCTX_XSL_ATTR_URI;
constexpr uint64_t IN_XSL_ATTRIBUTE = SCTX_BIT(11);
constexpr uint64_t RAW_TEXT = SCTX_BIT(12);
constexpr uint64_t META = SCTX_BIT(13);
constexpr uint64_t VALUE_META_CONTENT = SCTX_BIT(14);
constexpr uint64_t VALUE_STYLE = SCTX_BIT(15);
constexpr uint64_t STYLE = SCTX_BIT(16);
constexpr uint64_t COND_REVEAL = SCTX_BIT(18);
constexpr uint64_t UTF7_CHARSET = SCTX_UTF7_CHARSET;
constexpr uint64_t RAW_COMMENT = SCTX_BIT(20);
constexpr uint64_t BQUOTE = SCTX_BIT(21);
constexpr uint64_t VALUE_META_CHARSET = SCTX_BIT(22);
constexpr uint64_t COLLECT_VALUE = SCTX_BIT(38);

constexpr uint64_t VALUE_KINDS =
    VALUE_HTML | VALUE_URI | VALUE_XSL_NAME | VALUE_META_CONTENT | VALUE_STYLE | VALUE_META_CHARSET;
constexpr uint64_t PER_ATTRIBUTE = SQUOTE | DQUOTE | BQUOTE | VALUE_KINDS | COLLECT_VALUE;
constexpr uint64_t PER_TAG =
    PER_ATTRIBUTE | IFRAME | XML_STYLESHEET | XSL_ELEMENT | XSL_ATTRIBUTE | META | STYLE;
constexpr uint64_t XSL_CONTENT = XSL_ATTR_HTML | XSL_ATTR_URI | IN_XSL_ATTRIBUTE;
/* Every fork-exists flag: a value's or a text's child cannot fork, so it
 * takes its own reading wherever it would have asked for one. */
constexpr uint64_t ALL_FORKS = SCTX_HAS_SERVER_SCRIPT | SCTX_HAS_IE | SCTX_HAS_OPEN_COMMENT |
                               SCTX_HAS_UTF7 | SCTX_HAS_PCDATA_COMMENT | SCTX_HAS_IGNORED |
                               SCTX_HAS_OPEN_QUOTE;

/* Masks of bt_chars_html_chars. */
constexpr uint16_t C_GT = 0x001;
constexpr uint16_t C_BLANK = 0x002;
constexpr uint16_t C_SQUOTE = 0x004;
constexpr uint16_t C_DQUOTE = 0x008;
constexpr uint16_t C_EQ = 0x010;
constexpr uint16_t C_SLASH = 0x020;
constexpr uint16_t C_NULVT = 0x040;
constexpr uint16_t C_NUL = 0x080;
constexpr uint16_t C_LT = 0x100;
constexpr uint16_t C_BQUOTE = 0x200;

/* Fork requests. */
constexpr int32_t FORK_SERVER_SCRIPT = -2;
constexpr int32_t FORK_IE = -3;
constexpr int32_t FORK_COND_HIDDEN = -4;
constexpr int32_t FORK_COND_REVEAL = -5;
constexpr int32_t FORK_OPEN_COMMENT = -6;
constexpr int32_t FORK_UTF7 = -7;
constexpr int32_t FORK_PCDATA_COMMENT = -8;
constexpr int32_t FORK_IGNORED = -9;
constexpr int32_t FORK_OPEN_QUOTE = -10;

/* The class mask of a unit: a unit above 0xFF is in no class. */
inline uint16_t cls(uint32_t unit) {
    return unit < 256 ? bt_chars_html_chars[unit] : 0;
}
inline bool is(uint32_t unit, uint16_t mask) {
    return (cls(unit) & mask) != 0;
}
inline bool ie(const scan_ctx *c) {
    return (c->flags & SCTX_IE) != 0;
}
/* NUL and VT are read leniently here, or an alternative reading exists. */
inline bool lenient(const scan_ctx *c) {
    return (c->flags & (SCTX_IE | SCTX_HAS_IE)) != 0;
}
inline int32_t done(Text t, const uint8_t **out, int32_t rc) {
    *out = t.p;
    return rc;
}
inline uint32_t find(Text t, uint16_t mask) {
    return bt_chars_find(bt_chars_html_chars, mask, t.p, t.left(), t.mode);
}
inline uint32_t skip(Text t, uint16_t mask) {
    return bt_chars_skip(bt_chars_html_chars, mask, t.p, t.left(), t.mode);
}

/* 1 matched (*p set), 0 more input needed, -1 no match. */
int match_set(scan_ctx *ctx, const bt_gstrs *sets, const char *name, const Text &t,
              const bt_str **p);

/* What a child scans: one row each of the table in scan_html.cpp. */
enum class ChildKind {
    ValueHtml,
    ValueUri,
    ValueMetaContent,
    ValueStyle,
    XslElementName,
    XslAttributeName,
    MetaCharset,
    StyleText,
    XslContentHtml,
    XslContentUri
};

/* Hands [p, p+length) to the context's child by `kind`; returns what the
 * child took and puts its finding (> 0) in *found. */
uint32_t feed_child(scan_ctx *ctx, ChildKind kind, const uint8_t *p, uint32_t length, uint32_t mode,
                    bool final, int32_t *found);
/* The child is replaced by a new context for the next value or text. */
void new_child(scan_ctx *ctx);
void drop_child(scan_ctx *ctx);

int32_t end_of_tag(scan_ctx *ctx, Text t, const uint8_t **out);
int32_t end_of_attribute(scan_ctx *ctx, Text t, const uint8_t **out);

int32_t scan_html_tag_name(scan_ctx *ctx, Text t, const uint8_t **out);
int32_t scan_html_elem(scan_ctx *ctx, Text t, const uint8_t **out);
int32_t scan_html_attr_name(scan_ctx *ctx, Text t, const uint8_t **out);
int32_t scan_html_attr_space_equal(scan_ctx *ctx, Text t, const uint8_t **out);
int32_t scan_html_attr_equal_space(scan_ctx *ctx, Text t, const uint8_t **out);
int32_t scan_html_attr_value(scan_ctx *ctx, Text t, const uint8_t **out);

/* The first fork of a type in the context's list, or null. */
scan_fork *first_fork(scan_ctx *ctx, uint8_t type);

} // namespace html
} // namespace sapscan

int32_t scan_html_xslt(scan_ctx *ctx, uint32_t mode);

#endif
