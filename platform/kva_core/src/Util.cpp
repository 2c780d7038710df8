// Hex conversion and the file-open helper.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "KvaCore/Crypt.h"

namespace KvaCore {

// Each byte becomes two digits, high nibble first: 0x1F gives "1f", or "1F" with upper set. A zero
// len gives an empty string.
wxString toHexString(const unsigned char *data, size_t len, bool upper) {
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    s.resize(len * 2);
    for (size_t i = 0; i < len; ++i) {
        s[2 * i] = digits[data[i] >> 4];
        s[2 * i + 1] = digits[data[i] & 0xF];
    }
    return wxString::FromAscii(s.data(), s.size());
}

// Returns -1 for a non-digit, which fromHexString tests before it joins two nibbles.
static int HexValue(wxUniChar c) {
    unsigned v = static_cast<unsigned>(c.GetValue());
    if (v >= '0' && v <= '9')
        return static_cast<int>(v - '0');
    if (v >= 'a' && v <= 'f')
        return static_cast<int>(v - 'a' + 10);
    if (v >= 'A' && v <= 'F')
        return static_cast<int>(v - 'A' + 10);
    return -1;
}

// out is emptied first, so a false return leaves no bytes in it. An empty string succeeds with
// zero bytes.
bool fromHexString(const wxString &hex, wxMemoryBuffer &out) {
    out.Clear();
    size_t n = hex.length();
    if (n % 2 != 0)
        return false;
    // The extra byte keeps the requested size above zero for empty input.
    auto *dst = static_cast<unsigned char *>(out.GetWriteBuf(n / 2 + 1));
    for (size_t i = 0; i < n; i += 2) {
        int hi = HexValue(hex[i]);
        int lo = HexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            // This closes the GetWriteBuf call with length zero, dropping the pairs already
            // decoded.
            out.UngetWriteBuf(0);
            return false;
        }
        // "a7" gives hi 10 and lo 7, so 10 << 4 | 7 is 0xA7.
        dst[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
    }
    out.UngetWriteBuf(n / 2);
    return true;
}

// Only the first mode character and a '+' count, so "rb" opens as "r". Failure returns null with
// errno set.
FILE *kvFopen(const char *path, const char *mode) {
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    bool plus = std::strchr(mode, '+') != nullptr;
    int flags;
    const char *fmode;
    switch (mode[0]) {
    case 'r':
        flags = plus ? O_RDWR : O_RDONLY;
        fmode = plus ? "r+" : "r";
        break;
    case 'w':
        flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        fmode = plus ? "w+" : "w";
        break;
    case 'a':
        flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        fmode = plus ? "a+" : "a";
        break;
    default:
        errno = EINVAL;
        return nullptr;
    }
    // O_NOFOLLOW makes open fail when the last path component is a symbolic link. The 0600 mode
    // matters only when the file is created.
    int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, fmode);
    if (!f) {
        // close may overwrite errno, so the fdopen error is saved across it.
        int e = errno;
        close(fd);
        errno = e;
    }
    return f;
}

} // namespace KvaCore
