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
        if (byte < 0x20 || byte == 0x7f) {
            escape(byte);
        } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
            // The C1 controls in UTF-8 (U+0080 to U+009F; U+009B starts a sequence).
            escape(byte);
            escape(next);
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

} // namespace nym
