/*
 * Splits text files into lines and configured list values into items, returning copies and keeping
 * no state.
 */
#include "updater/formats/Lines.h"

#include <algorithm>
#include <sstream>

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    const auto end = [&] {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        line.clear();
    };
    for (char c : text) {
        if (c == '\n')
            end();
        else
            line += c;
    }
    // A text ending in a line end adds no empty last line: "a\r\nb\n" gives "a" and "b", while
    // "a\n\n" gives "a" and one empty line.
    if (!line.empty())
        end();
    return lines;
}

std::vector<std::string> SplitListValue(const std::string& value) {
    std::string list = value;
    std::replace_if(
        list.begin(), list.end(), [](char c) { return c == ',' || c == ';'; }, ' ');
    std::istringstream words(list);
    std::vector<std::string> items;
    for (std::string item; words >> item;)
        items.push_back(item);
    return items;
}
