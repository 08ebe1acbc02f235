// The terminal's one-line progress: what it shows, fitted to the width of
// the terminal so that a refresh overwrites the line instead of wrapping.
#pragma once

#include <cstddef>
#include <string>

struct ProgressLineParts {
    std::string status; // the run's status line ("Downloading '2.zip'")
    unsigned current = 0;
    unsigned total = 0;
    // Each empty when not known yet.
    std::string bytes; // "10.1 MB / 143.8 MB"
    std::string speed; // "2.0 MB/s"
    std::string left;  // "1:06 left"
};

// At most columns - 1 columns (a character in the last column makes some
// terminals wrap). What does not fit goes in this order: the bar narrows,
// the speed, the bytes, the status is shortened with an ellipsis, the time
// left, the bar; the percentages stay to the last.
std::string FitProgressLine(const ProgressLineParts& parts, size_t columns);
