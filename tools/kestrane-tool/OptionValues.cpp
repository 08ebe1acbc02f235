/*
 * Turns option text into checked numbers. ReadWholeNumber parses digits with an overflow guard,
 * and the option readers build on it (or on ParseRevisionNumber for revisions) to add each
 * option's range. A refused value yields nullopt after Refuse prints one line on stderr naming the
 * option, the text and the reason.
 */
#include "OptionValues.h"

#include "updater/formats/RevisionLists.h"

#include <cstdio>

namespace {

// Prints one line on stderr, for example: --port "0": not a port number from 1 to 65535.
void Refuse(const char* option, const std::string& text, const std::string& why) {
    std::fprintf(stderr, "%s \"%s\": %s\n", option, text.c_str(), why.c_str());
}

} // namespace

std::optional<uint64_t> ReadWholeNumber(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Checked before multiplying, since value * 10 + digit fits only while value is at most
        // (UINT64_MAX - digit) / 10. For example, "18446744073709551616" reaches value
        // 1844674407370955161 with digit 6, above the bound 1844674407370955160, and returns
        // nullopt instead of wrapping.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<uint32_t> ReadRevisionOption(const std::string& text, const char* option) {
    uint32_t revision = 0;
    switch (ParseRevisionNumber(text, &revision)) {
    case RevisionText::ok:
        return revision;
    case RevisionText::notANumber:
        // The leading-zero reason is chosen only for all-digit texts longer than one character
        // that start with 0, such as "007". Texts such as "0x7" or "abc" get the digits-only
        // reason.
        Refuse(option, text,
               text.size() > 1 && text[0] == '0' && ReadWholeNumber(text)
                   ? "write it without leading zeros"
                   : "not a whole number (digits 0-9 only)");
        break;
    case RevisionText::zero:
        Refuse(option, text,
               "out of range: from 1 to " + std::to_string(kLargestRevision) +
                   " (revision 0 is the installation before any patch)");
        break;
    case RevisionText::tooLarge:
        Refuse(option, text,
               "out of range: from 1 to " + std::to_string(kLargestRevision) +
                   ", the largest that launchers keep");
        break;
    }
    return std::nullopt;
}

std::optional<uint64_t> ReadVolumeSizeOption(const std::string& text) {
    const std::optional<uint64_t> value = ReadWholeNumber(text);
    if (!value) {
        Refuse("--volume-size", text, "not a whole number of bytes");
        return std::nullopt;
    }
    // The upper bound 0xffffffff is 4294967295. With the lower bound, 65535 is refused and 65536
    // accepted.
    if (*value < kMinVolumeSize || *value > 0xffffffffull) {
        Refuse("--volume-size", text, "out of range: from 65536 bytes (64 KiB) to 4294967295");
        return std::nullopt;
    }
    return value;
}

std::optional<int> ReadPortOption(const std::string& text) {
    const std::optional<uint64_t> value = ReadWholeNumber(text);
    // ReadWholeNumber accepts up to 64 bits, so the port range is checked here before the value is
    // narrowed to int.
    if (!value || *value == 0 || *value > 65535) {
        Refuse("--port", text, "not a port number from 1 to 65535");
        return std::nullopt;
    }
    return static_cast<int>(*value);
}
