/*
 * Reads the whole file into memory and scans it line by line for a bracketed header that matches
 * section, ignoring case and surrounding blanks. Inside that section it returns the integer after
 * "=" on the first line whose key matches. A file that cannot be read gives 0, and so does a
 * missing section or key.
 */
#include "Ini.h"

#include "File.h"

#include <cctype>
#include <climits>
#include <sstream>
#include <strings.h>

namespace nym {

namespace {

std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos)
        return {};
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// Takes an optional sign, then leading digits, and stops at the first non-digit, so "12abc" gives
// 12 and "abc" gives 0. Once the magnitude passes INT_MAX it clamps to INT_MAX or INT_MIN.
int ToInt(const std::string& text) {
    long long value = 0;
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX)
            return negative ? INT_MIN : INT_MAX;
    }
    return static_cast<int>(negative ? -value : value);
}

} // namespace

int GetPrivateProfileInt(const std::string& section, const std::string& key,
                         const std::string& path) {
    std::string text;
    try {
        std::vector<char> data = ReadWholeFile(path);
        text.assign(data.begin(), data.end());
    } catch (const CFileException&) {
        return 0;
    }
    std::istringstream in(text);
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (!line.empty() && line.front() == '[') {
            size_t close = line.find(']');
            // Every header line resets the state, and one without "]" leaves it off; a repeated
            // matching header enters the section again.
            inSection = close != std::string::npos &&
                        strcasecmp(Trim(line.substr(1, close - 1)).c_str(), section.c_str()) == 0;
        } else if (inSection) {
            // A line without "=" inside the section is skipped.
            size_t eq = line.find('=');
            if (eq != std::string::npos &&
                strcasecmp(Trim(line.substr(0, eq)).c_str(), key.c_str()) == 0)
                return ToInt(Trim(line.substr(eq + 1)));
        }
    }
    return 0;
}

} // namespace nym
