/*
 * Parses and writes the signed release manifest and holds the number, time and line helpers the
 * signed plain-text formats share. Parse hands each item line from ReadItemLines to a lambda that
 * sets a field or adds a file, refusing unknown, repeated or malformed lines. Text writes the
 * fields back in a fixed order with files sorted by name, in the form Parse accepts.
 */
#include "updater/formats/ReleaseManifest.h"

#include "updater/formats/Lines.h"

#include <cstdio>
#include <ctime>
#include <functional>
#include <sstream>

namespace {

constexpr char kHeader[] = "kestrane-release 1";

constexpr size_t kMostDigits = 19; // every such number fits 64 bits
constexpr uint64_t kLargestSerial = 9999999999999999999ull;

} // namespace

bool ReadUnsignedDecimal(const std::string& text, uint64_t* out) {
    // At most 19 digits keep the value below 2^64, so the loop cannot overflow; leading zeros are
    // accepted, and "007" reads as 7.
    if (text.empty() || text.size() > kMostDigits)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
}

std::string FormatUtc(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

bool ParseUtc(const std::string& text, int64_t* seconds) {
    std::tm tm{};
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
        consumed != static_cast<int>(text.size()))
        return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    *seconds = static_cast<int64_t>(timegm(&tm));
    // timegm normalises out-of-range fields, so the round trip refuses them:
    // "2027-02-30T10:00:00Z" becomes March 2, formats differently and fails.
    return FormatUtc(*seconds) == text; // no out-of-range fields
}

bool ReadItemLines(const std::string& text, const char* header,
                   const std::function<bool(const std::string&)>& item) {
    bool seen = false;
    for (const std::string& line : SplitLines(text)) {
        if (line.empty() || line[0] == '#')
            continue;
        // The first line that is neither empty nor a comment must be the header; a text holding
        // only comments or blank lines has none and is refused.
        if (!seen) {
            if (line != header)
                return false;
            seen = true;
        } else if (!item(line)) {
            return false;
        }
    }
    return seen;
}

bool SplitItemWords(const std::string& line, size_t count, std::vector<std::string>* words,
                    std::string* rest) {
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t space = line.find(' ', at);
        // Two spaces in a row or too few words fail: with count 2, "a b my file" gives the words
        // "a" and "b" and the rest "my file".
        if (space == std::string::npos || space == at)
            return false;
        words->push_back(line.substr(at, space - at));
        at = space + 1;
    }
    *rest = line.substr(at);
    return !rest->empty();
}

std::optional<CReleaseManifest> CReleaseManifest::Parse(const std::string& text) {
    CReleaseManifest out;
    bool serial = false, expires = false;
    if (!ReadItemLines(text, kHeader, [&](const std::string& line) {
            std::istringstream words(line);
            std::string word, a, b, c, extra;
            words >> word >> a;
            // Serial, expires and product may each appear once with exactly one value; a second
            // such line or an extra word refuses the manifest.
            if (word == "serial" && !serial && !(words >> extra))
                return serial = ReadUnsignedDecimal(a, &out.serial);
            if (word == "expires" && !expires && !(words >> extra))
                return expires = ParseUtc(a, &out.expires);
            if (word == "product" && out.product.empty() && !(words >> extra))
                return !(out.product = a).empty();
            if (word == "file" && (words >> b >> c) && !(words >> extra)) {
                ReleaseFile file;
                return ReadUnsignedDecimal(b, &file.size) &&
                       nym::HexDecode(c, file.sha256.data(), 32) &&
                       out.files.emplace(a, file).second;
            }
            return false;
        }))
        return std::nullopt;
    // serial and expires are required; product and files may be absent.
    if (!serial || !expires)
        return std::nullopt;
    return out;
}

std::string CReleaseManifest::Text() const {
    std::string text = std::string(kHeader) + "\nserial " + std::to_string(serial) + "\nexpires " +
                       FormatUtc(expires) + "\n";
    if (!product.empty())
        text += "product " + product + "\n";
    for (const auto& [name, file] : files)
        text += "file " + name + " " + std::to_string(file.size) + " " +
                nym::HexEncode(file.sha256.data(), file.sha256.size()) + "\n";
    return text;
}

bool CReleaseManifest::NextSerial() {
    // The cap is the largest 19-digit number because ReadUnsignedDecimal reads no more digits, so
    // a larger serial could not be parsed back.
    if (serial >= kLargestSerial)
        return false;
    ++serial;
    return true;
}

const ReleaseFile* CReleaseManifest::Find(const std::string& name) const {
    auto it = files.find(name);
    return it == files.end() ? nullptr : &it->second;
}

std::optional<std::string> CReleaseManifest::ContentName(const std::string& name) const {
    const ReleaseFile* file = Find(name);
    if (!file)
        return std::nullopt;
    std::string content = ContentListName(nym::HexEncode(file->sha256.data(), file->sha256.size()));
    const ReleaseFile* copy = Find(content);
    // The content copy must be listed with the same size and SHA-256 as the named file, otherwise
    // no content name is offered.
    if (!copy || copy->size != file->size || copy->sha256 != file->sha256)
        return std::nullopt;
    return content;
}
