// Small rules shared by every unit: letter case as the launcher compares
// names (ASCII letters only, other bytes kept) and the copy buffer size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nym {

constexpr char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ToLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = LowerAscii(c);
    return out;
}

inline bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

inline bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           EqualNoCase(text.substr(text.size() - suffix.size()), suffix);
}

// An address as it may be logged or shown: any "user:password@" before the
// host taken out (with or without a scheme; text that is no address is
// treated the same way).
std::string WithoutCredentials(std::string_view address);

// A name or line as the terminal may print it: control bytes (below 0x20,
// 0x7f, and the C1 controls in UTF-8) and bytes that are not UTF-8 written as
// \xNN, so that a name from an archive or a server can neither move the
// cursor nor fake another line. Other bytes, UTF-8 and the backslash of pack
// entry names included, are kept.
std::string EscapeControls(std::string_view text);
// Whether text holds a control (below 0x20, 0x7f, a C1 control in UTF-8).
bool HasControls(std::string_view text);

// Entries are copied and rebuilt through one buffer of this size, so memory
// use never grows with an entry's size.
inline constexpr uint32_t kCopyBufferSize = 1048576;

} // namespace nym
