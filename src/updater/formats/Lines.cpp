#include "updater/formats/Lines.h"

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
    if (!line.empty())
        end();
    return lines;
}
