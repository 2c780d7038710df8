/*
 * Holds the tag lists, text patterns and character classes that the scanners search with, and
 * compiles them into matchers. The raw lists are constant; kSets and kStrs tie each one to its
 * matcher objects, and sapscan_tables_build() walks these rows to fill the objects, once for byte
 * signatures and three times, for 8-bit text, UTF-16LE and UTF-16BE, for the others. The character
 * tables are cleared and then filled from kChars. Building has to come before a scan uses the
 * objects, and sapscan_tables_free() walks the same rows to release them.
 */
#include "sapscan_tables.h"

#include "vesk_log.h"

// The length comes from sizeof less the closing NUL, not from strlen, so tags with NUL bytes
// inside keep their full length. It is stored in 8 bits, which limits a tag to 255 bytes.
#define TAG(s, id)                                                                                 \
    { 0, s, (uint8_t)(sizeof(s) - 1), id }
// Stops before the XHTML version, so one tag covers the DOCTYPE of every version that starts this
// way. Both HTML file tag lists use it.
#define XHTML_DOCTYPE "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML"

// The literals with a NUL are split in two because "\02" would be read as a single octal escape;
// joined, "CAR\0" and "2.00" give 8 bytes. The four CAR spellings share id 1, and ids 4, 5 and 6
// are the byte-order marks of UTF-8, UTF-16LE and UTF-16BE.
const bt_tag utf8_file_type_tags[9] = {TAG("CAR 2.00", 1),
                                       TAG("CAR 2.01", 1),
                                       TAG("CAR\0"
                                           "2.00",
                                           1),
                                       TAG("CAR\0"
                                           "2.01",
                                           1),
                                       TAG("\x50\x02\x00", 2),
                                       TAG("iTut", 3),
                                       TAG("\xEF\xBB\xBF", 4),
                                       TAG("\xFF\xFE", 5),
                                       TAG("\xFE\xFF", 6)};

// PDF lets a character of a name be written as # and two hex digits, so /JS has several spellings:
// J as itself, #4a or #4A, times S as itself or #53, makes six. Both cases of the hex digit are
// listed because this set is built without BT_NOCASE.
const bt_tag utf8_pdf_js_tags[6] = {TAG("/JS", 7),   TAG("/#4aS", 7),   TAG("/#4AS", 7),
                                    TAG("/J#53", 7), TAG("/#4a#53", 7), TAG("/#4A#53", 7)};

// The id tells the scanner what was met, so spellings to be treated alike share one, as the three
// comment openers do with 12. Some tags begin with another tag that has a different id: "<!--[if"
// is 13 but starts with "<!--", which is 12. Ids are also reused by other lists, so changing one
// here means checking those too.
const bt_tag utf8_html_script_tags[26] = {TAG("<script", 1),
                                          TAG("<applet", 2),
                                          TAG("<object", 3),
                                          TAG("<embed", 4),
                                          TAG("<?xml-stylesheet", 11),
                                          TAG("<!--", 12),
                                          TAG("<!--!>", 12),
                                          TAG("<!---!>", 12),
                                          TAG("<!--[if", 13),
                                          TAG("<![if", 14),
                                          TAG("<![endif]-->", 15),
                                          TAG("<iframe", 16),
                                          TAG("<xsl:element", 26),
                                          TAG("<xsl:attribute", 27),
                                          TAG("</xsl:attribute", 47),
                                          TAG("<xsl:value-of", 48),
                                          TAG("<xsl:text", 49),
                                          TAG("<noframes", 32),
                                          TAG("<noscript", 33),
                                          TAG("<style", 30),
                                          TAG("<textarea", 31),
                                          TAG("<title", 29),
                                          TAG("<meta", 34),
                                          TAG("</iframe", 43),
                                          TAG("</noframes", 44),
                                          TAG("</noscript", 45)};

// Element names without the opening bracket. The first four keep the ids they have with the
// bracket in utf8_html_script_tags, so script is 1 in both lists.
const bt_tag utf8_html_xsl_script_tags[6] = {TAG("script", 1), TAG("applet", 2), TAG("object", 3),
                                             TAG("embed", 4),  TAG("%", 38),     TAG("?php", 39)};

// Seventeen of these attributes share id 18. The other five have ids of their own: srcdoc 17, name
// 28, content 35, charset 36 and style 40.
const bt_tag utf8_html_attr_tags[22] = {
    TAG("action", 18),   TAG("background", 18), TAG("cite", 18),     TAG("classid", 18),
    TAG("codebase", 18), TAG("data", 18),       TAG("dynsrc", 18),   TAG("formaction", 18),
    TAG("href", 18),     TAG("icon", 18),       TAG("longdesc", 18), TAG("lowsrc", 18),
    TAG("manifest", 18), TAG("name", 28),       TAG("profile", 18),  TAG("poster", 18),
    TAG("src", 18),      TAG("srcdoc", 17),     TAG("usemap", 18),   TAG("content", 35),
    TAG("style", 40),    TAG("charset", 36)};

// Each closing tag carries the id of its opening tag in utf8_html_script_tags, not an id of its
// own: "</title" is 29, like "<title". The open element's id can so be compared directly with the
// one found here. "</iframe" is therefore 16 here but 43 in utf8_html_script_tags.
const bt_tag utf8_html_pcdata_end_tags[8] = {
    TAG("</iframe", 16), TAG("</noframes", 32), TAG("</noscript", 33), TAG("</script", 1),
    TAG("</style", 30),  TAG("</textarea", 31), TAG("</title", 29),    TAG("<!--", 12)};

// The ids are bit masks with the values of the DT_ flags in sapscan_dtype.h, so the two have to
// change together. "<script" is 6, which is DT_HTML (2) and DT_SCRIPT (4) at once, and
// "<HTA:APPLICATION" is 256, DT_HTA.
const bt_tag utf8_html_file_tags[14] = {TAG("<a href", 2),      TAG("<body", 2),
                                        TAG("<head", 2),        TAG("<html", 2),
                                        TAG("<img", 2),         TAG("<pre", 2),
                                        TAG("<table", 2),       TAG("<title", 2),
                                        TAG("<script", 6),      TAG("<?xml", 8),
                                        TAG("<svg", 16),        TAG("<xsl:stylesheet", 32),
                                        TAG(XHTML_DOCTYPE, 64), TAG("<HTA:APPLICATION", 256)};

const bt_tag utf8_vbs_tags[2] = {TAG("sub", 128), TAG("if", 128)};

// http and https share id 20; the other schemes are told apart. The colon belongs to each tag, so
// the bare word "data" does not match.
const bt_tag utf8_uri_scheme_tags[5] = {TAG("data:", 19), TAG("http://", 20), TAG("https://", 20),
                                        TAG("javascript:", 21), TAG("vbscript:", 22)};

// A plain utf-16 gets the id of the little-endian form, 24; only utf-16be has the other byte
// order's id, 25.
const bt_tag utf8_uri_charset_tags[4] = {TAG("utf-8", 23), TAG("utf-16", 24), TAG("utf-16le", 24),
                                         TAG("utf-16be", 25)};

// "<%--" starts with "<%" but has its own id, which tells an ASP comment from a code block.
const bt_tag utf8_asp_tags[3] = {TAG("<%", 5), TAG("<%--", 37), TAG("<?php", 6)};

// The bracket is part of each tag, so the word url alone in a style sheet is no match.
const bt_tag utf8_css_tags[2] = {TAG("url(", 41), TAG("expression(", 42)};

// The ids follow the block numbers of a SWIFT message, 49 plus the number: block 4, "{4:", is 53.
const bt_tag utf8_swift_tags[5] = {TAG("{1:", 50), TAG("{2:", 51), TAG("{3:", 52), TAG("{4:", 53),
                                   TAG("{5:", 54)};

// The closing colon keeps the variants apart: ":25:" cannot match at the start of ":25A:". Option
// letters have ids of their own, so :60A: gives 59 and :60F: gives 60.
const bt_tag utf8_swift_mt940_tags[9] = {TAG(":20:", 55),  TAG(":25:", 56),  TAG(":25A:", 57),
                                         TAG(":28C:", 58), TAG(":60A:", 59), TAG(":60F:", 60),
                                         TAG(":62A:", 61), TAG(":62F:", 62), TAG(":86:", 63)};

// Event-handler attribute names, all of id 10.
const bt_tag utf8_html_event_tags[130] = {TAG("onabort", 10),
                                          TAG("onactivate", 10),
                                          TAG("onafterprint", 10),
                                          TAG("onafterupdate", 10),
                                          TAG("onbeforeactivate", 10),
                                          TAG("onbeforecopy", 10),
                                          TAG("onbeforecut", 10),
                                          TAG("onbeforedeactivate", 10),
                                          TAG("onbeforeeditfocus", 10),
                                          TAG("onbeforepaste", 10),
                                          TAG("onbeforeprint", 10),
                                          TAG("onbeforeunload", 10),
                                          TAG("onbeforeupdate", 10),
                                          TAG("onbegin", 10),
                                          TAG("onblur", 10),
                                          TAG("onbounce", 10),
                                          TAG("oncanplay", 10),
                                          TAG("oncanplaythrough", 10),
                                          TAG("oncellchange", 10),
                                          TAG("onchange", 10),
                                          TAG("onclick", 10),
                                          TAG("oncontextmenu", 10),
                                          TAG("oncontrolselect", 10),
                                          TAG("oncopy", 10),
                                          TAG("oncut", 10),
                                          TAG("ondataavailable", 10),
                                          TAG("ondatasetchanged", 10),
                                          TAG("ondatasetcomplete", 10),
                                          TAG("ondblclick", 10),
                                          TAG("ondeactivate", 10),
                                          TAG("ondrag", 10),
                                          TAG("ondragdrop", 10),
                                          TAG("ondragend", 10),
                                          TAG("ondragenter", 10),
                                          TAG("ondragleave", 10),
                                          TAG("ondragover", 10),
                                          TAG("ondragstart", 10),
                                          TAG("ondrop", 10),
                                          TAG("ondurationchange", 10),
                                          TAG("onemptied", 10),
                                          TAG("onend", 10),
                                          TAG("onended", 10),
                                          TAG("onerror", 10),
                                          TAG("onerrorupdate", 10),
                                          TAG("onfilterchange", 10),
                                          TAG("onfinish", 10),
                                          TAG("onfocus", 10),
                                          TAG("onfocusin", 10),
                                          TAG("onfocusout", 10),
                                          TAG("onhashchange", 10),
                                          TAG("onhelp", 10),
                                          TAG("oninput", 10),
                                          TAG("oninvalid", 10),
                                          TAG("onkeydown", 10),
                                          TAG("onkeypress", 10),
                                          TAG("onkeyup", 10),
                                          TAG("onlayoutcomplete", 10),
                                          TAG("onload", 10),
                                          TAG("onloadeddata", 10),
                                          TAG("onloadedmetadata", 10),
                                          TAG("onloadstart", 10),
                                          TAG("onlosecapture", 10),
                                          TAG("onmediacomplete", 10),
                                          TAG("onmediaerror", 10),
                                          TAG("onmessage", 10),
                                          TAG("onmousedown", 10),
                                          TAG("onmouseenter", 10),
                                          TAG("onmouseleave", 10),
                                          TAG("onmousemove", 10),
                                          TAG("onmouseout", 10),
                                          TAG("onmouseover", 10),
                                          TAG("onmouseup", 10),
                                          TAG("onmousewheel", 10),
                                          TAG("onmove", 10),
                                          TAG("onmoveend", 10),
                                          TAG("onmovestart", 10),
                                          TAG("onoffline", 10),
                                          TAG("ononline", 10),
                                          TAG("onopen", 10),
                                          TAG("onoutofsync", 10),
                                          TAG("onpagehide", 10),
                                          TAG("onpageshow", 10),
                                          TAG("onpaste", 10),
                                          TAG("onpause", 10),
                                          TAG("onplay", 10),
                                          TAG("onplaying", 10),
                                          TAG("onpopstate", 10),
                                          TAG("onprogress", 10),
                                          TAG("onpropertychange", 10),
                                          TAG("onratechange", 10),
                                          TAG("onreadystatechange", 10),
                                          TAG("onrepeat", 10),
                                          TAG("onreset", 10),
                                          TAG("onresize", 10),
                                          TAG("onresizeend", 10),
                                          TAG("onresizestart", 10),
                                          TAG("onresume", 10),
                                          TAG("onreverse", 10),
                                          TAG("onrowsdelete", 10),
                                          TAG("onrowexit", 10),
                                          TAG("onrowsinserted", 10),
                                          TAG("onrowenter", 10),
                                          TAG("onscroll", 10),
                                          TAG("onsearch", 10),
                                          TAG("onseeked", 10),
                                          TAG("onseeking", 10),
                                          TAG("onselect", 10),
                                          TAG("onselectionchange", 10),
                                          TAG("onselectstart", 10),
                                          TAG("onshow", 10),
                                          TAG("onstalled", 10),
                                          TAG("onstart", 10),
                                          TAG("onstop", 10),
                                          TAG("onstorage", 10),
                                          TAG("onsubmit", 10),
                                          TAG("onsuspend", 10),
                                          TAG("onsyncrestored", 10),
                                          TAG("ontimeupdate", 10),
                                          TAG("ontoggle", 10),
                                          TAG("ontouchcancel", 10),
                                          TAG("ontouchend", 10),
                                          TAG("ontouchmove", 10),
                                          TAG("ontouchstart", 10),
                                          TAG("ontrackchange", 10),
                                          TAG("onundo", 10),
                                          TAG("onunload", 10),
                                          TAG("onurlflip", 10),
                                          TAG("onvolumechange", 10),
                                          TAG("onwaiting", 10),
                                          TAG("onwheel", 10)};
// The ids are the same bit masks as in utf8_html_file_tags, but this list has many more elements,
// and "<script" is plain 2 here instead of 6. Short tags such as "<b" are also the start of
// "<body" and "<br"; as all of these give 2, it does not matter which of them matched.
const bt_tag utf8_html_file_leading_tags[34] = {
    TAG("<a", 2),           TAG("<abbr", 2),
    TAG("<acronym", 2),     TAG("<address", 2),
    TAG("<applet", 2),      TAG("<area", 2),
    TAG("<b", 2),           TAG("<base", 2),
    TAG("<bdo", 2),         TAG("<big", 2),
    TAG("<blockquote", 2),  TAG("<body", 2),
    TAG("<br", 2),          TAG("<button", 2),
    TAG("<div", 2),         TAG("<font", 2),
    TAG("<h1", 2),          TAG("<head", 2),
    TAG("<html", 2),        TAG("<iframe", 2),
    TAG("<img", 2),         TAG("<meta", 2),
    TAG("<p", 2),           TAG("<param", 2),
    TAG("<pre", 2),         TAG("<script", 2),
    TAG("<style", 2),       TAG("<table", 2),
    TAG("<title", 2),       TAG("<?xml", 8),
    TAG("<svg", 16),        TAG("<xsl:stylesheet", 32),
    TAG(XHTML_DOCTYPE, 64), TAG("<HTA:APPLICATION", 256)};

// The objects without an index exist in mode 0 only, because they match signatures that are
// compared byte for byte and case-sensitively.
bt_gstrs bt_gstrs_file_type_tags;
bt_gstrs bt_gstrs_pdf_js;
bt_str bt_str_pkzip;
bt_str bt_str_pdf_script;
bt_str bt_str_gif_89;
bt_str bt_str_gif_87;

// The index of these arrays is the mode, in the order of kModeFlags: 0 for 8-bit text, 1 for
// UTF-16LE and 2 for UTF-16BE. sapscan_get_encoding() returns the same numbers for a byte-order
// mark.
bt_gstrs bt_gstrs_html_script_tags[3];
bt_gstrs bt_gstrs_html_xsl_script_tags[3];
bt_gstrs bt_gstrs_html_event_tags[3];
bt_gstrs bt_gstrs_html_attr_tags[3];
bt_gstrs bt_gstrs_html_pcdata_end_tags[3];
bt_gstrs bt_gstrs_html_file_tags[3];
bt_gstrs bt_gstrs_html_file_leading_tags[3];
bt_gstrs bt_gstrs_vbs_tags[3];
bt_gstrs bt_gstrs_uri_scheme_tags[3];
bt_gstrs bt_gstrs_uri_charset_tags[3];
bt_gstrs bt_gstrs_asp_tags[3];
bt_gstrs bt_gstrs_css_tags[3];
bt_gstrs bt_gstrs_swift_tags[3];
bt_gstrs bt_gstrs_swift_mt940_tags[3];

// The patterns use the same mode index as the tag sets above.
bt_str bt_str_html_comment_end[3];
bt_str bt_str_html_comment_excl_end[3];
bt_str bt_str_html_cond_reveal_end[3];
// Built from the same text as bt_str_meta_content_charset, but as a separate object with its own
// build and release.
bt_str bt_str_uri_charset[3];
bt_str bt_str_uri_base64[3];
bt_str bt_str_meta_content_url[3];
bt_str bt_str_meta_content_charset[3];
bt_str bt_str_meta_content_utf7[3];
bt_str bt_str_js_var[3];
bt_str bt_str_js_function[3];
bt_str bt_str_vbs_dim[3];
bt_str bt_str_vbs_end[3];
bt_str bt_str_asp_rem[3];
bt_str bt_str_asp_comment_end[3];
bt_str bt_str_asp_php[3];

// Each table gives a character a mask of the classes it is in. The bits have a meaning only within
// one table: 0x10 marks "=" in the html table but ")" in the css table.
bt_chars bt_chars_html_chars;
bt_chars bt_chars_uri_chars;
bt_chars bt_chars_meta_content_chars;
bt_chars bt_chars_js_chars;
bt_chars bt_chars_asp_chars;
bt_chars bt_chars_css_chars;
bt_chars bt_chars_pdf_chars;
bt_chars bt_chars_swift_chars;

// Works on true arrays only; with a pointer it would give a wrong count.
#define ROWS(a) (sizeof(a) / sizeof((a)[0]))
// One matcher for mode 0, matched with case. The object's name becomes a string for the log, and
// its address is taken so that single objects and arrays fit the same row type.
#define SET1(v, s)                                                                                 \
    { #s, v, ROWS(v), &s, 1, 0 }
// Three matchers that ignore case. The array itself is passed, so sets[m] is the matcher of mode
// m.
#define SET3(v, s)                                                                                 \
    { #s, v, ROWS(v), s, 3, BT_NOCASE }
// The text has to be a string literal, as its length comes from sizeof: "PK\x03\x04" counts 4.
#define STR1(t, p)                                                                                 \
    { #p, t, sizeof(t) - 1, &p, 1, 0 }
#define STR3(t, p)                                                                                 \
    { #p, t, sizeof(t) - 1, p, 3, BT_NOCASE }

namespace {

// In the order of building: the mode-0 sets, then the three-mode ones.
const sapscan_set_row kSets[] = {
    SET1(utf8_file_type_tags, bt_gstrs_file_type_tags),
    SET1(utf8_pdf_js_tags, bt_gstrs_pdf_js),
    SET3(utf8_html_script_tags, bt_gstrs_html_script_tags),
    SET3(utf8_html_xsl_script_tags, bt_gstrs_html_xsl_script_tags),
    SET3(utf8_html_event_tags, bt_gstrs_html_event_tags),
    SET3(utf8_html_attr_tags, bt_gstrs_html_attr_tags),
    SET3(utf8_html_pcdata_end_tags, bt_gstrs_html_pcdata_end_tags),
    SET3(utf8_html_file_tags, bt_gstrs_html_file_tags),
    SET3(utf8_html_file_leading_tags, bt_gstrs_html_file_leading_tags),
    SET3(utf8_vbs_tags, bt_gstrs_vbs_tags),
    SET3(utf8_uri_scheme_tags, bt_gstrs_uri_scheme_tags),
    SET3(utf8_uri_charset_tags, bt_gstrs_uri_charset_tags),
    SET3(utf8_asp_tags, bt_gstrs_asp_tags),
    SET3(utf8_css_tags, bt_gstrs_css_tags),
    SET3(utf8_swift_tags, bt_gstrs_swift_tags),
    SET3(utf8_swift_mt940_tags, bt_gstrs_swift_mt940_tags),
};
// sapscan_tables_build() relies on the positions: rows 0 and 1 have one object, rows from 2 on
// have three. The check guards only the count, so a new row also has to go into the right part of
// the list, and a new mode-0 row means changing the indices there.
static_assert(ROWS(kSets) == 16, "two mode-0 sets and fourteen in three modes");

const sapscan_str_row kStrs[] = {
    STR1("PK\x03\x04", bt_str_pkzip),
    STR1("/SCRIPT", bt_str_pdf_script),
    STR1("GIF89a", bt_str_gif_89),
    STR1("GIF87a", bt_str_gif_87),
    STR3("-->", bt_str_html_comment_end),
    STR3("--!>", bt_str_html_comment_excl_end),
    STR3("<![endif]>", bt_str_html_cond_reveal_end),
    STR3("charset", bt_str_uri_charset),
    STR3("base64", bt_str_uri_base64),
    STR3("url", bt_str_meta_content_url),
    STR3("charset", bt_str_meta_content_charset),
    STR3("utf-7", bt_str_meta_content_utf7),
    STR3("var", bt_str_js_var),
    STR3("function", bt_str_js_function),
    STR3("dim", bt_str_vbs_dim),
    STR3("end", bt_str_vbs_end),
    STR3("rem", bt_str_asp_rem),
    STR3("--%>", bt_str_asp_comment_end),
    STR3("<?php", bt_str_asp_php),
};
// The same holds here, with rows 0 to 3 in mode 0 and the three-mode patterns from row 4. A
// one-object row placed after that would be written past its object in modes 1 and 2.
static_assert(ROWS(kStrs) == 19, "four mode-0 patterns and fifteen in three modes");

// Indexed by mode and combined with the flags of the row: an HTML set in mode 1 is built with
// BT_NOCASE and BT_UTF16LE.
const uint32_t kModeFlags[3] = {0, BT_UTF16LE, BT_UTF16BE};

// Puts count characters into the classes of mask in one table. The count is explicit because the
// characters may include NUL, and the generated lists have no terminator to rely on.
struct chars_row {
    uint16_t *table;
    const char *chars;
    uint32_t count;
    uint16_t mask;
};

char g_ctl_chars[31]; // the control bytes 1 to 31 but TAB, LF and CR
// Holds 127 to 255, which is 129 values.
char g_high_chars[129];
// Holds 1 to 32, so 32 of the 33 places are used; kChars passes 32.
char g_low_chars[33];
// Exactly full: 26 small letters, 26 capitals, 10 digits, "_" and "$" make 64. Another character
// needs a larger array and a new count in kChars.
char g_js_ident[64];

// Has to run before the rows of kChars are added, since those hold only pointers to these arrays.
// Running it again after a shutdown writes the same values.
void fill_generated() {
    // Ends at 28, the 31 control characters less the three left out, which is the count kChars
    // gives for this list.
    int n = 0;
    for (int c = 1; c < 32; c++)
        if (c != '\t' && c != '\n' && c != '\r')
            g_ctl_chars[n++] = (char)c;
    for (int c = 127; c < 256; c++)
        g_high_chars[c - 127] = (char)c;
    // Starts at 1, so NUL is not in the list, while the space, 32, is.
    for (int c = 1; c <= 32; c++)
        g_low_chars[c - 1] = (char)c;
    n = 0;
    for (int c = 'a'; c <= 'z'; c++)
        g_js_ident[n++] = (char)c;
    for (int c = 'A'; c <= 'Z'; c++)
        g_js_ident[n++] = (char)c;
    for (int c = '0'; c <= '9'; c++)
        g_js_ident[n++] = (char)c;
    g_js_ident[n++] = '_';
    g_js_ident[n++] = '$';
}

// Counts with sizeof, so "\0" is one character and "\0\v" two, where strlen would give 0.
#define CH(t, s, m)                                                                                \
    { t, s, sizeof(s) - 1, m }
// A character may stand in several rows and needs the bits of all of them: NUL is in the html
// table under 0x040 and 0x080, and "d" in the js table under 0x01 and, through g_js_ident, under
// 0x02. Some rows list the first letters of patterns, such as "ueUE" for url( and expression( in
// either case, or "dDeEfFv" for dim, end, function and var. A new pattern with another first
// letter has to be added to such a row as well.
const chars_row kChars[] = {
    CH(bt_chars_html_chars, ">", 0x001),
    CH(bt_chars_html_chars, " \t\r\n\f", 0x002),
    CH(bt_chars_html_chars, "'", 0x004),
    CH(bt_chars_html_chars, "\"", 0x008),
    CH(bt_chars_html_chars, "=", 0x010),
    CH(bt_chars_html_chars, "/", 0x020),
    CH(bt_chars_html_chars, "\0\v", 0x040),
    CH(bt_chars_html_chars, "\0", 0x080),
    CH(bt_chars_html_chars, "<", 0x100),
    CH(bt_chars_html_chars, "`", 0x200),
    CH(bt_chars_uri_chars, " \t\r\n\v\f", 0x04),
    CH(bt_chars_uri_chars, ",;", 0x08),
    CH(bt_chars_uri_chars, "`", 0x10),
    {bt_chars_uri_chars, g_low_chars, 32, 0x10},
    CH(bt_chars_meta_content_chars, " \t\r\n\v\f", 0x1),
    CH(bt_chars_meta_content_chars, ";,", 0x2),
    CH(bt_chars_js_chars, "dDeEfFv", 0x01),
    {bt_chars_js_chars, g_js_ident, 64, 0x02},
    CH(bt_chars_js_chars, " \t\f\v", 0x04),
    CH(bt_chars_js_chars, "\r\n", 0x08),
    CH(bt_chars_js_chars, "(){", 0x10),
    {bt_chars_asp_chars, g_high_chars, 129, 0x001},
    {bt_chars_asp_chars, g_ctl_chars, 28, 0x001},
    CH(bt_chars_asp_chars, "'/Rr<%\"\\", 0x002),
    CH(bt_chars_asp_chars, "\n", 0x004),
    CH(bt_chars_asp_chars, "*", 0x008),
    CH(bt_chars_asp_chars, "-", 0x010),
    CH(bt_chars_asp_chars, "\"", 0x020),
    CH(bt_chars_asp_chars, "<", 0x040),
    CH(bt_chars_asp_chars, "\\", 0x100),
    CH(bt_chars_css_chars, "ueUE", 0x01),
    CH(bt_chars_css_chars, " \t\r\n\f", 0x02),
    CH(bt_chars_css_chars, "'", 0x04),
    CH(bt_chars_css_chars, "\"", 0x08),
    CH(bt_chars_css_chars, ")", 0x10),
    CH(bt_chars_css_chars, "/", 0x20),
    CH(bt_chars_pdf_chars, " \t\r\n\f\v", 0x1),
    CH(bt_chars_swift_chars, " \t", 0x1),
    CH(bt_chars_swift_chars, "\n", 0x2),
    CH(bt_chars_swift_chars, "{}", 0x4),
};

// Every table named in kChars has to be listed here too, as only these are initialised before the
// rows are added.
uint16_t *const kCharTables[] = {
    bt_chars_html_chars, bt_chars_uri_chars, bt_chars_meta_content_chars, bt_chars_js_chars,
    bt_chars_asp_chars,  bt_chars_css_chars, bt_chars_pdf_chars,          bt_chars_swift_chars};

// Compiles the set of one row for mode m, which indexes both r.sets and kModeFlags and so has to
// be below r.modes. A failure is logged and does not stop the build, so the log names each set
// that failed.
int build_set(const sapscan_set_row &r, int m, int *first) {
    int rc = bt_gstrs_init(&r.sets[m], r.tags, r.count, r.flags | kModeFlags[m]);
    if (rc != 0) {
        VESK_LOG(3, "bt_gstrs_init(%s[%d]) failed: %d\n", r.name, m, rc);
        // Keeps the earliest error: if one set fails with -3 and a later one with -5, *first stays
        // -3.
        if (*first == 0)
            *first = rc;
    }
    return rc;
}

// Does for a single pattern what build_set() does for a tag set, with the same first, so one error
// code covers both kinds.
int build_str(const sapscan_str_row &r, int m, int *first) {
    int rc = bt_str_init(&r.patterns[m], r.text, r.length, r.flags | kModeFlags[m]);
    if (rc != 0) {
        VESK_LOG(3, "bt_str_init(%s[%d]) failed: %d\n", r.name, m, rc);
        if (*first == 0)
            *first = rc;
    }
    return rc;
}

} // namespace

// Gives out the static list itself, so the caller must not free it. The modes field of a row tells
// how many entries of sets may be used.
const sapscan_set_row *sapscan_set_rows(size_t *count) {
    *count = ROWS(kSets);
    return kSets;
}

// As above for the patterns; here it is the patterns array that modes limits.
const sapscan_str_row *sapscan_str_rows(size_t *count) {
    *count = ROWS(kStrs);
    return kStrs;
}

// Returns 0, or the first error after trying everything, which is 44 sets and 49 patterns. Nothing
// is undone on failure: what did build stays allocated until sapscan_tables_free().
int sapscan_tables_build(void) {
    int first = 0;
    // Mode 0 only: file types and the PDF and archive signatures.
    build_set(kSets[0], 0, &first);
    build_str(kStrs[0], 0, &first);
    build_set(kSets[1], 0, &first);
    // Rows 1 to 3 are the remaining mode-0 patterns; row 0 is built above, between the two sets.
    for (size_t i = 1; i < 4; i++)
        build_str(kStrs[i], 0, &first);
    // Starts behind the mode-0 rows, at 2 for sets and 4 for patterns, because those have no
    // object for modes 1 and 2.
    for (int m = 0; m < 3; m++) {
        for (size_t i = 2; i < ROWS(kSets); i++)
            build_set(kSets[i], m, &first);
        for (size_t i = 4; i < ROWS(kStrs); i++)
            build_str(kStrs[i], m, &first);
    }
    fill_generated();
    // All tables are initialised before the first row is added, because several rows go into one
    // table and a later initialisation would lose the earlier ones.
    for (uint16_t *t : kCharTables)
        bt_chars_init(t);
    // These calls give no result that is checked, so the character tables have no part in the
    // returned error.
    for (const chars_row &r : kChars)
        bt_chars_add(r.table, r.chars, r.count, r.mask);
    return first;
}

// Goes by the modes of each row, so a single object is released once and an array three times. The
// character tables are static arrays and need no release; the next build initialises them again.
void sapscan_tables_free(void) {
    for (const sapscan_set_row &r : kSets)
        for (int m = 0; m < r.modes; m++)
            bt_gstrs_fini(&r.sets[m]);
    for (const sapscan_str_row &r : kStrs)
        for (int m = 0; m < r.modes; m++)
            bt_str_fini(&r.patterns[m]);
}
