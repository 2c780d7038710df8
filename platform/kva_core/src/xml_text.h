// Text helpers of the XML writer and reader: UTF-8 encoding, escaping,
// names compared across wide and UTF-8 forms.
#ifndef KVACORE_XML_TEXT_H
#define KVACORE_XML_TEXT_H

#include <charconv>
#include <cstdint>
#include <string>

#include <wx/string.h>

namespace KvaCore {

inline void AppendUtf8(std::string &out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Code points an XML 1.0 document may carry (tab, LF and CR are escaped
// separately by the caller).
inline bool XmlAllowed(uint32_t c) {
    if (c < 0x20)
        return c == 0x9 || c == 0xA || c == 0xD;
    if (c < 0xD800)
        return true;
    if (c < 0xE000)
        return false;
    if (c == 0xFFFE || c == 0xFFFF)
        return false;
    return c <= 0x10FFFF;
}

inline void AppendName(std::string &out, const wchar_t *name) {
    for (; *name; ++name)
        AppendUtf8(out, static_cast<uint32_t>(*name));
}

template <class Int> inline void AppendDecimal(std::string &out, Int v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// An attribute value: markup characters as entities, tab and line breaks as
// character references (so they survive attribute-value normalisation),
// what XML forbids as U+FFFD.
inline void AppendEscaped(std::string &out, const wxString &value) {
    const wxStringCharType *p = value.wx_str();
    const size_t n = value.length();
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = static_cast<uint32_t>(p[i]);
        if (c >= 0x20 && c < 0x7F && c != '&' && c != '<' && c != '>' && c != '"') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        switch (c) {
        case '&':
            out += "&amp;";
            continue;
        case '<':
            out += "&lt;";
            continue;
        case '>':
            out += "&gt;";
            continue;
        case '"':
            out += "&quot;";
            continue;
        case '\t':
            out += "&#9;";
            continue;
        case '\n':
            out += "&#10;";
            continue;
        case '\r':
            out += "&#13;";
            continue;
        }
        AppendUtf8(out, XmlAllowed(c) ? c : 0xFFFD);
    }
}

// Exact, case-sensitive match of a registered wide name with a UTF-8 name.
inline bool NameEquals(const wchar_t *w, const char *u) {
    std::string enc;
    for (; *w; ++w) {
        uint32_t c = static_cast<uint32_t>(*w);
        if (c < 0x80) {
            if (static_cast<unsigned char>(*u) != c)
                return false;
            ++u;
            continue;
        }
        enc.clear();
        AppendUtf8(enc, c);
        for (char b : enc) {
            if (*u != b)
                return false;
            ++u;
        }
    }
    return *u == '\0';
}

} // namespace KvaCore

#endif
