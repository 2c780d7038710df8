/* Small exported utilities of the framework: random GUID text, shell-safe
 * command lines and the release of counted string arrays. */
#ifndef VESK_COMMON_H
#define VESK_COMMON_H

#include <stddef.h>

#include "vesk_defs.h"

VESK_C_BEGIN

/* "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX" (upper-case hex, Y one of 8 9 A B),
 * allocated; the caller frees it with free. NULL when out of memory. The host
 * seeds rand. */
VESK_EXPORT char *vesk_gen_guid(void);

/* Copies text into buf with each single quote written as '\'' (for use inside
 * single quotes). Returns the length it wanted to write: a value >= size means
 * the text was cut. Never writes past size bytes; size 0 writes nothing. */
VESK_EXPORT int escape_snprintf(char *buf, size_t size, const char *text);

/* 'dir/name' 'arg'... tail: every word but the tail single-quoted, so any
 * character stays inside its word. name and tail may be NULL or empty; args is
 * NULL-terminated (or NULL). 0 when the whole line and its NUL fitted, -1 when
 * it was cut (buf then holds a NUL-terminated prefix). */
VESK_EXPORT int vesk_gen_cmdline(char *buf, size_t size, const char *dir, const char *name,
                                 const char *const *args, const char *tail);

/* Frees the non-NULL entries among the first count, then the array. */
VESK_EXPORT void vesk_free_string_array(char **array, size_t count);

VESK_C_END

#endif
