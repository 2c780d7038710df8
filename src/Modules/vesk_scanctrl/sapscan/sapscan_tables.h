/* The content analyser's shared tables: vocabularies as data, the pattern
 * sets and single patterns built from them at start-up, and the
 * character-class tables. Written only by start-up and shutdown. */
#ifndef SAPSCAN_TABLES_H
#define SAPSCAN_TABLES_H

#include <stddef.h>
#include <stdint.h>

#include "bt_match.h"
#include "bt_text.h"

VESK_C_BEGIN

extern const bt_tag utf8_file_type_tags[9];
extern const bt_tag utf8_pdf_js_tags[6];
extern const bt_tag utf8_html_script_tags[26];
extern const bt_tag utf8_html_xsl_script_tags[6];
extern const bt_tag utf8_html_event_tags[130];
extern const bt_tag utf8_html_attr_tags[22];
extern const bt_tag utf8_html_pcdata_end_tags[8];
extern const bt_tag utf8_html_file_tags[14];
extern const bt_tag utf8_html_file_leading_tags[34];
extern const bt_tag utf8_vbs_tags[2];
extern const bt_tag utf8_uri_scheme_tags[5];
extern const bt_tag utf8_uri_charset_tags[4];
extern const bt_tag utf8_asp_tags[3];
extern const bt_tag utf8_css_tags[2];
extern const bt_tag utf8_swift_tags[5];
extern const bt_tag utf8_swift_mt940_tags[9];

extern bt_gstrs bt_gstrs_file_type_tags;
extern bt_gstrs bt_gstrs_pdf_js;
extern bt_str bt_str_pkzip;
extern bt_str bt_str_pdf_script;
extern bt_str bt_str_gif_89;
extern bt_str bt_str_gif_87;

extern bt_gstrs bt_gstrs_html_script_tags[3];
extern bt_gstrs bt_gstrs_html_xsl_script_tags[3];
extern bt_gstrs bt_gstrs_html_event_tags[3];
extern bt_gstrs bt_gstrs_html_attr_tags[3];
extern bt_gstrs bt_gstrs_html_pcdata_end_tags[3];
extern bt_gstrs bt_gstrs_html_file_tags[3];
extern bt_gstrs bt_gstrs_html_file_leading_tags[3];
extern bt_gstrs bt_gstrs_vbs_tags[3];
extern bt_gstrs bt_gstrs_uri_scheme_tags[3];
extern bt_gstrs bt_gstrs_uri_charset_tags[3];
extern bt_gstrs bt_gstrs_asp_tags[3];
extern bt_gstrs bt_gstrs_css_tags[3];
extern bt_gstrs bt_gstrs_swift_tags[3];
extern bt_gstrs bt_gstrs_swift_mt940_tags[3];

extern bt_str bt_str_html_comment_end[3];
extern bt_str bt_str_html_comment_excl_end[3];
extern bt_str bt_str_html_cond_reveal_end[3];
extern bt_str bt_str_uri_charset[3];
extern bt_str bt_str_uri_base64[3];
extern bt_str bt_str_meta_content_url[3];
extern bt_str bt_str_meta_content_charset[3];
extern bt_str bt_str_meta_content_utf7[3];
extern bt_str bt_str_js_var[3];
extern bt_str bt_str_js_function[3];
extern bt_str bt_str_vbs_dim[3];
extern bt_str bt_str_vbs_end[3];
extern bt_str bt_str_asp_rem[3];
extern bt_str bt_str_asp_comment_end[3];
extern bt_str bt_str_asp_php[3];

extern bt_chars bt_chars_html_chars;
extern bt_chars bt_chars_uri_chars;
extern bt_chars bt_chars_meta_content_chars;
extern bt_chars bt_chars_js_chars;
extern bt_chars bt_chars_asp_chars;
extern bt_chars bt_chars_css_chars;
extern bt_chars bt_chars_pdf_chars;
extern bt_chars bt_chars_swift_chars;

/* One row per built set: its vocabulary and where it is built. */
typedef struct sapscan_set_row {
    const char *name;
    const bt_tag *tags;
    uint32_t count;
    bt_gstrs *sets; /* one, or three indexed by mode */
    int modes;      /* 1 or 3 */
    uint32_t flags; /* without the mode flags */
} sapscan_set_row;

typedef struct sapscan_str_row {
    const char *name;
    const char *text;
    uint32_t length;
    bt_str *patterns; /* one, or three indexed by mode */
    int modes;
    uint32_t flags;
} sapscan_str_row;

const sapscan_set_row *sapscan_set_rows(size_t *count);
const sapscan_str_row *sapscan_str_rows(size_t *count);

/* Builds and frees every table above (bt_decode_init's tables aside);
 * returns 0 or the first failure, each failure logged. */
int sapscan_tables_build(void);
void sapscan_tables_free(void);

VESK_C_END

#endif
