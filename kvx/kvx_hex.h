// One hexadecimal digit's value, or -1.
#ifndef KVX_HEX_H
#define KVX_HEX_H

// Accepts both letter cases by range checks, so 'b' and 'B' both give 11.
static inline int kvx_hexdigit(int c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

#endif
