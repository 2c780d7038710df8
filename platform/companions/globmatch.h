/* libglobmatch stand-in: UTF-8 wildcard matching. Only '*' is special (any
 * run of bytes, '/' included); everything else, case included, must match
 * byte for byte. */
#ifndef GLOBMATCH_H
#define GLOBMATCH_H

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero when text matches pattern; 0 otherwise or for a NULL argument. */
int match_wildcard_utf8(const char *pattern, const char *text);

#ifdef __cplusplus
}
#endif

#endif
