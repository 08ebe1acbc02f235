#include "ui/ProgressLine.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr size_t kWideBar = 24;
constexpr size_t kNarrowBar = 10;
constexpr size_t kShortStatus = 16;

// Columns of UTF-8 text: one per character (continuation bytes do not count).
size_t Columns(const std::string& text) {
    return static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The text cut to at most columns, its end replaced by an ellipsis when cut.
std::string Shortened(const std::string& text, size_t columns) {
    if (Columns(text) <= columns)
        return text;
    if (columns == 0)
        return {};
    std::string kept;
    size_t count = 0;
    for (char c : text) {
        const bool starts = (c & 0xC0) != 0x80;
        if (starts && ++count > columns - 1)
            break;
        kept += c;
    }
    return kept + "\xE2\x80\xA6";
}

struct Layout {
    size_t bar = kWideBar; // 0: no bar
    size_t statusColumns = std::string::npos;
    bool speed = true, bytes = true, left = true;
};

std::string Compose(const ProgressLineParts& parts, const Layout& layout) {
    std::string line = Shortened(parts.status, layout.statusColumns);
    if (layout.bar > 0) {
        const size_t filled = std::min<size_t>(parts.current, 100) * layout.bar / 100;
        line += " [" + std::string(filled, '#') + std::string(layout.bar - filled, '-') + "]";
    }
    char percent[16];
    std::snprintf(percent, sizeof percent, " %3u%%", parts.current);
    line += percent;
    for (const auto& [shown, text] :
         {std::pair{layout.bytes, &parts.bytes}, std::pair{layout.speed, &parts.speed},
          std::pair{layout.left, &parts.left}})
        if (shown && !text->empty())
            line += "  " + *text;
    std::snprintf(percent, sizeof percent, "  total %3u%%", parts.total);
    return line + percent;
}

} // namespace

std::string FitProgressLine(const ProgressLineParts& parts, size_t columns) {
    const size_t room = columns > 0 ? columns - 1 : 0;
    // Each step gives up a little more than the one before it.
    const auto steps = {
        +[](Layout& l) { l.bar = kNarrowBar; }, +[](Layout& l) { l.speed = false; },
        +[](Layout& l) { l.bytes = false; },    +[](Layout& l) { l.statusColumns = kShortStatus; },
        +[](Layout& l) { l.left = false; },     +[](Layout& l) { l.bar = 0; },
    };
    Layout layout;
    std::string line = Compose(parts, layout);
    for (auto step = steps.begin(); Columns(line) > room && step != steps.end(); ++step) {
        (*step)(layout);
        line = Compose(parts, layout);
    }
    // What is left over after a step goes back to the status and the bar.
    if (layout.statusColumns != std::string::npos) {
        const size_t used = Columns(line);
        layout.statusColumns += room > used ? room - used : 0;
        line = Compose(parts, layout);
    }
    if (Columns(line) > room) {
        // The status alone gives way to the percentages.
        const size_t over = Columns(line) - room;
        const size_t status = std::min(layout.statusColumns, Columns(parts.status));
        layout.statusColumns = status > over ? status - over : 0;
        line = Compose(parts, layout);
    }
    return Columns(line) > room ? Shortened(line, room) : line;
}
