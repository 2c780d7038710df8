// Data types from an object's first bytes, numbered as scan control's
// data-type table expects them.
#include <strings.h>

#include <cstring>

#include "zr_internal.h"

namespace zr {

namespace {

struct Magic {
    const char *bytes;
    size_t len;
    size_t offset;
    int16_t type;
    int16_t sub;
};

constexpr int16_t kZip = 4003, kJar = 4049, kGzip = 2003, kTar = 20, kRar = 25;

constexpr Magic kMagic[] = {
    {"GIF87a", 6, 0, 6005, 0},
    {"GIF89a", 6, 0, 6005, 0},
    {"\xff\xd8\xff", 3, 0, 4002, 0},
    {"%PDF-", 5, 0, 6015, 0},
    {"PK\x03\x04", 4, 0, kZip, 0},
    {"PK\x05\x06", 4, 0, kZip, 0},
    {"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8, 0, 1, 0},
    {"{\\rtf", 5, 0, 6008, 0},
    {"\x89PNG\r\n\x1a\n", 8, 0, 34, 0},
    {"\x1f\x8b", 2, 0, kGzip, 0},
    {"ustar", 5, 257, kTar, 0},
    {"Rar!\x1a\x07", 6, 0, kRar, 0},
    {"MZ", 2, 0, 7, 0},
};
static_assert(sizeof(kMagic) / sizeof(kMagic[0]) == 13, "magic table");

bool contains_nocase(const unsigned char *p, size_t len, const char *needle) {
    size_t n = strlen(needle);
    for (size_t i = 0; i + n <= len; i++)
        if (strncasecmp(reinterpret_cast<const char *>(p + i), needle, n) == 0)
            return true;
    return false;
}

bool looks_like_text(const unsigned char *p, size_t len) {
    for (size_t i = 0; i < len; i++) {
        unsigned char c = p[i];
        if (c == 0)
            return false;
        if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f')
            return false;
    }
    return true;
}

} // namespace

ZRDT classify(const unsigned char *head, size_t len, bool) {
    for (const auto &m : kMagic) {
        if (len >= m.offset + m.len && memcmp(head + m.offset, m.bytes, m.len) == 0) {
            if (m.type == kZip && contains_nocase(head, len, "META-INF/"))
                return {kJar, 0};
            return {m.type, m.sub};
        }
    }
    if (len > 0 && looks_like_text(head, len)) {
        bool html = contains_nocase(head, len, "<html") ||
                    contains_nocase(head, len, "<!doctype html") ||
                    contains_nocase(head, len, "<script");
        return {28, static_cast<int16_t>(html ? 1 : 0)};
    }
    return {-2, -1};
}

bool is_archive_type(int16_t dt) {
    return dt == kZip || dt == kJar || dt == kGzip || dt == kTar || dt == kRar;
}

} // namespace zr
