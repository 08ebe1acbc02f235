#include "Text.h"

namespace nym {

std::string WithoutCredentials(std::string_view address) {
    const size_t scheme = address.find("://");
    const size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
    const size_t end = address.find_first_of("/?#", host);
    const size_t at =
        address.substr(host, end == std::string_view::npos ? end : end - host).rfind('@');
    std::string out(address);
    if (at != std::string_view::npos)
        out.erase(host, at + 1);
    return out;
}

namespace {

// The length of the well-formed UTF-8 sequence text starts with; 0 when it
// starts with none.
size_t Utf8SequenceLength(std::string_view text) {
    const auto at = [&](size_t n) { return static_cast<unsigned char>(text[n]); };
    const unsigned char lead = at(0);
    if (lead < 0x80)
        return 1;
    const size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                          : lead >= 0xe0 && lead <= 0xef ? 3
                          : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                         : 0;
    if (length == 0 || text.size() < length)
        return 0;
    for (size_t n = 1; n < length; ++n)
        if ((at(n) & 0xc0) != 0x80)
            return 0;
    // Overlong forms, surrogates and code points beyond U+10FFFF.
    if ((lead == 0xe0 && at(1) < 0xa0) || (lead == 0xed && at(1) > 0x9f) ||
        (lead == 0xf0 && at(1) < 0x90) || (lead == 0xf4 && at(1) > 0x8f))
        return 0;
    return length;
}

// Whether text starts with a control: C0, DEL, or a C1 control in UTF-8.
bool StartsWithControl(std::string_view text) {
    const auto byte = static_cast<unsigned char>(text[0]);
    const auto next = text.size() > 1 ? static_cast<unsigned char>(text[1]) : 0;
    return byte < 0x20 || byte == 0x7f || (byte == 0xc2 && next >= 0x80 && next <= 0x9f);
}

} // namespace

bool HasControls(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i)
        if (StartsWithControl(text.substr(i)))
            return true;
    return false;
}

std::string EscapeControls(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](unsigned char byte) {
        out += "\\x";
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 15]);
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const size_t length = Utf8SequenceLength(text.substr(i));
        if (StartsWithControl(text.substr(i))) {
            // The C1 controls in UTF-8 are two bytes (U+009B starts a sequence).
            escape(byte);
            if (byte == 0xc2)
                escape(next);
            i += byte == 0xc2 ? 1 : 0;
        } else if (length == 0) {
            // Not UTF-8: a lone byte from 0x80 up is a control to some terminals.
            escape(byte);
        } else {
            out.append(text.substr(i, length));
            i += length - 1;
        }
    }
    return out;
}

} // namespace nym
