/*
 * Produces random GUID text and single-quoted shell command lines, and frees string arrays. The
 * line builders append through put, sharing one running position that passes the buffer size once
 * something is cut. That position alone carries the overflow, so the callers test it at the end
 * instead of checking every append.
 */
#include "vesk_common.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "vesk_log.h"

char *vesk_gen_guid(void) {
    static const char alphabet[] = "0123456789ABCDEF";
    VESK_LOG(7, "[VESKCommon] >>>vesk_gen_guid");
    char *guid = (char *)malloc(37);
    if (!guid) {
        VESK_LOG(3, "[VESKCommon] Memory allocation failed");
        return NULL;
    }
    for (int i = 0; i < 36; i++)
        guid[i] = alphabet[rand() % 16];
    // The fixed characters overwrite random ones, so these lines must follow the loop.
    guid[8] = guid[13] = guid[18] = guid[23] = '-';
    guid[14] = '4';
    guid[19] = alphabet[8 + rand() % 4];
    guid[36] = '\0';
    VESK_LOG(7, "[VESKCommon] Generated GUID -> %s", guid);
    VESK_LOG(7, "[VESKCommon] <<<vesk_gen_guid");
    return guid;
}

namespace {

/* Appends len bytes at *pos, bounded by the room left (always NUL-terminated
 * while there is room). *pos advances by what was wanted, so a value >= size
 * tells that something was cut; nothing is written once *pos reaches size. */
void put(char *buf, size_t size, size_t *pos, const char *src, size_t len) {
    if (*pos < size) {
        // One byte is kept for the NUL: with size 8, position 5 and len 4, two bytes are copied,
        // the NUL lands at 7 and the position becomes 9.
        size_t room = size - *pos - 1;
        size_t n = len < room ? len : room;
        memcpy(buf + *pos, src, n);
        buf[*pos + n] = '\0';
    }
    *pos += len;
}

void put_str(char *buf, size_t size, size_t *pos, const char *s) {
    put(buf, size, pos, s, strlen(s));
}

void put_escaped(char *buf, size_t size, size_t *pos, const char *text) {
    // Stops once the buffer is full, so after a cut the position need not be the full length.
    while (*pos < size) {
        const char *quote = strchr(text, '\'');
        if (!quote) {
            put_str(buf, size, pos, text);
            return;
        }
        put(buf, size, pos, text, (size_t)(quote - text));
        // Closes the quoted word, adds an escaped quote and reopens it, so it's becomes it'\''s.
        put(buf, size, pos, "'\\''", 4);
        text = quote + 1;
    }
}

} // namespace

int escape_snprintf(char *buf, size_t size, const char *text) {
    if (size == 0)
        return 0;
    size_t pos = 0;
    put_escaped(buf, size, &pos, text ? text : "");
    return pos > INT_MAX ? INT_MAX : (int)pos;
}

int vesk_gen_cmdline(char *buf, size_t size, const char *dir, const char *name,
                     const char *const *args, const char *tail) {
    size_t pos = 0;
    put_str(buf, size, &pos, "'");
    put_escaped(buf, size, &pos, dir ? dir : "");
    if (name && *name) {
        put_str(buf, size, &pos, "/");
        put_escaped(buf, size, &pos, name);
    }
    put_str(buf, size, &pos, "'");
    for (; args && *args && pos < size; args++) {
        put_str(buf, size, &pos, " '");
        put_escaped(buf, size, &pos, *args);
        put_str(buf, size, &pos, "'");
    }
    // The tail goes in unescaped, so the shell interprets it and its caller must do any quoting.
    if (tail && *tail) {
        put_str(buf, size, &pos, " ");
        put_str(buf, size, &pos, tail);
    }
    // A position equal to size is already a cut, because the NUL took the last character's place.
    return pos < size ? 0 : -1;
}

void vesk_free_string_array(char **array, size_t count) {
    if (!array)
        return;
    for (size_t i = 0; i < count; i++)
        free(array[i]);
    free(array);
}
