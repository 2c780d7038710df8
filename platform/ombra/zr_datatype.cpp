// Data types from an object's first bytes, numbered as scan control's
// data-type table expects them.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "zr_internal.h"

namespace zr {

namespace {

// Names an object's format by comparing its first bytes with a table of signatures, then falls
// back to a text test and reports -2 when nothing fits. classify works on the head alone;
// classify_object takes the whole object and adds the ISO check, whose mark lies far beyond the
// head. is_archive_type then tells callers such as ZRCleanVirus whether the type is a container.
struct Magic {
    const char *bytes;
    size_t len;
    size_t offset;
    int16_t type;
    int16_t sub;
};

constexpr int16_t kZip = 4003, kJar = 4049, kGzip = 2003, kTar = 20, kRar = 25;
// Archive and compression formats the engine opens; numbers past those that
// scan control's table names are the engine's own.
constexpr int16_t kCpio = 11, kBzip2 = 121, kXz = 2004, kLzma = 2005, k7zip = 4006, kCab = 4007,
                  kIso = 4008, kLha = 4009, kXar = 4010, kAr = 4011, kZstd = 4012, kLz4 = 4013;
// A container format must be listed here as well as in kMagic; otherwise ZRCleanVirus would treat
// it as plain bytes and edit it.
constexpr int16_t kArchives[] = {kZip,  kJar, kGzip, kTar, kRar, kCpio, kBzip2, kXz, kLzma,
                                 k7zip, kCab, kIso,  kLha, kXar, kAr,   kZstd,  kLz4};
// ISO 9660: the first volume descriptor's identifier, 32 KiB in.
constexpr size_t kIsoMarkAt = 32769;

// The first matching row wins, so order matters when rows overlap. Lengths are explicit because
// some marks contain zero bytes. The literal split in the kXz row is needed: a hex escape would
// otherwise swallow the digit that follows it.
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
    {"7z\xbc\xaf\x27\x1c", 6, 0, k7zip, 0},
    {"MSCF", 4, 0, kCab, 0},
    {"070707", 6, 0, kCpio, 0},
    {"070701", 6, 0, kCpio, 0},
    {"070702", 6, 0, kCpio, 0},
    {"\xc7\x71", 2, 0, kCpio, 0},
    {"\x71\xc7", 2, 0, kCpio, 0},
    {"-lh", 3, 2, kLha, 0},
    {"-lz", 3, 2, kLha, 0},
    {"xar!", 4, 0, kXar, 0},
    {"!<arch>\n", 8, 0, kAr, 0},
    {"BZh", 3, 0, kBzip2, 0},
    {"\xfd"
     "7zXZ\0",
     6, 0, kXz, 0},
    {"\x5d\0\0", 3, 0, kLzma, 0},
    {"\x28\xb5\x2f\xfd", 4, 0, kZstd, 0},
    {"\x04\x22\x4d\x18", 4, 0, kLz4, 0},
    {"MZ", 2, 0, 7, 0},
};
static_assert(sizeof(kMagic) / sizeof(kMagic[0]) == 29, "magic table");

bool contains_nocase(const unsigned char *p, size_t len, const char *needle) {
    size_t n = strlen(needle);
    // Written as i + n <= len because len - n would wrap for a buffer shorter than the needle.
    for (size_t i = 0; i + n <= len; i++)
        if (strncasecmp(reinterpret_cast<const char *>(p + i), needle, n) == 0)
            return true;
    return false;
}

// Bytes from 0x7f up pass, so UTF-8 counts as text, while UTF-16 with zero bytes does not. An
// empty buffer passes too, which is why classify tests len first.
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

ZRDT classify_object(const unsigned char *data, size_t len) {
    ZRDT t = classify(data, std::min(len, sizeof(ZRFD::head)));
    // Tried only when the head gave unknown or text, so a match in kMagic takes precedence. The
    // object needs at least 32769 + 5 = 32774 bytes.
    if ((t.type == -2 || t.type == 28) && len >= kIsoMarkAt + 5 &&
        memcmp(data + kIsoMarkAt, "CD001", 5) == 0)
        return {kIso, 0};
    return t;
}

bool is_archive_type(int16_t dt) {
    return std::find(std::begin(kArchives), std::end(kArchives), dt) != std::end(kArchives);
}

} // namespace zr
