/*
 * Manages heap buffers shared through an atomic reference count, and converts digests to
 * hexadecimal text and back, two digits per byte.
 */
#include "vesk_buffer.h"

#include <stdlib.h>

vesk_buffer *vesk_buffer_alloc(void *data) {
    vesk_buffer *buf = (vesk_buffer *)calloc(1, sizeof(*buf));
    if (buf)
        buf->data = data;
    return buf;
}

vesk_buffer *vesk_buffer_addref(vesk_buffer *buf) {
    __atomic_add_fetch(&buf->ref_count, 1, __ATOMIC_SEQ_CST);
    return buf;
}

void vesk_buffer_release(vesk_buffer *buf) {
    if (!buf)
        return;
    // The fetch gives the count before the subtraction, so 1 marks the last holder, and
    // acquire-release ordering makes other holders' writes visible before the frees. A release
    // with no earlier addref takes 0 to -1 and frees nothing.
    if (__atomic_fetch_sub(&buf->ref_count, 1, __ATOMIC_ACQ_REL) == 1) {
        free(buf->data);
        free(buf);
    }
}

void hash_binary_to_string(const unsigned char *bin, char *out, size_t n, int lower) {
    const char *digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[bin[i] >> 4];
        out[2 * i + 1] = digits[bin[i] & 0x0f];
    }
    out[2 * n] = '\0';
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

int hash_string_to_binary(const char *text, unsigned char *out, size_t n) {
    for (size_t i = 0; i < n; i++) {
        /* A NUL gives -1 here, so the reads never pass the text's end. */
        int hi = hex_value(text[2 * i]);
        if (hi < 0)
            return -1;
        int lo = hex_value(text[2 * i + 1]);
        if (lo < 0)
            return -1;
        // The first digit is the high half: "a7" gives 10 << 4 | 7, which is 0xa7.
        out[i] = (unsigned char)(hi << 4 | lo);
    }
    return 0;
}
