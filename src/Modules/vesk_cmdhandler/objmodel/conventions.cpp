// The UTF-8 decoding shared by every UTF-8 setter.
#include "conventions.h"

#include <cstring>

namespace KvaPluginAm {

wxString Utf8OrEmpty(const char *text) {
    if (!text)
        return wxString();
    size_t len = std::strlen(text);
    if (!KvaCore::IsValidUtf8(text, len))
        return wxString();
    return wxString::FromUTF8Unchecked(text, len);
}

} // namespace KvaPluginAm
