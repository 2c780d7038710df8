// Small helpers of the content analyser's tests: byte strings, widening
// ASCII to the 16-bit modes, and the tables built once per test program.
#ifndef SAPSCAN_TEST_UTIL_H
#define SAPSCAN_TEST_UTIL_H

#include <stdint.h>

#include <string>

#include "sapscan.h"

using Bytes = std::string;

inline const uint8_t *U(const Bytes &b) {
    return reinterpret_cast<const uint8_t *>(b.data());
}
inline uint32_t L(const Bytes &b) {
    return static_cast<uint32_t>(b.size());
}

// ASCII (or Latin-1) text in a text mode: one byte, or a unit in the mode's
// byte order.
inline Bytes Widen(const Bytes &ascii, uint32_t mode) {
    if (mode == 0)
        return ascii;
    Bytes out;
    for (unsigned char c : ascii) {
        if (mode == 1) {
            out += static_cast<char>(c);
            out += '\0';
        } else {
            out += '\0';
            out += static_cast<char>(c);
        }
    }
    return out;
}

inline Bytes Upper(Bytes s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 0x20);
    return s;
}

#endif
