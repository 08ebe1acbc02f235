/*
 * Converts the window's dialog-unit layout to pixels and works out the notice zoom, the
 * progress-bar fill and caption placement, all without the toolkit. DialogRect rounds each edge
 * through Px rather than the width, and ClientRect builds on it. The status-line helpers join the
 * run's status with its transfer figures, and FitStatusLine tries successively barer lines against
 * the caller's fits test.
 */
#include "SkinLayout.h"

#include <cstdio>
#include <initializer_list>

int Px(int dialogUnits) {
    // For example, 5 units give 16 / 2 = 8 pixels, with 7.5 rounded up.
    return (3 * dialogUnits + 1) / 2;
}

Rect DialogRect(int x, int y, int width, int height) {
    return {Px(x), Px(y), Px(x + width), Px(y + height)};
}

int NoticeZoom(int frameHeight) {
    // The notice frame's height of 366 - 50 = 316 pixels gives 31600 / 317 = 99.
    return frameHeight * 100 / 317;
}

BarFill BarFillWidths(int imageWidth, int barWidth, int percent) {
    if (percent < 0)
        percent = 0;
    if (percent > 100)
        percent = 100;
    return {
        static_cast<int>(static_cast<unsigned>(imageWidth) * static_cast<unsigned>(percent) / 100u),
        barWidth * percent / 100};
}

double CaptionLeft(int controlWidth, double textWidth) {
    // controlWidth / 2 is integer division, so a width of 153 starts from 76.
    return controlWidth / 2 - textWidth / 2;
}

std::string Utf8Prefix(const std::string& text, size_t maxChars) {
    size_t chars = 0, at = 0;
    while (at < text.size()) {
        // A character starts at every byte that is not a continuation byte.
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
            // Stops at the first byte of character maxChars + 1, so the last kept character's
            // continuation bytes stay with it.
            if (chars == maxChars)
                break;
            ++chars;
        }
        ++at;
    }
    return text.substr(0, at);
}

std::string VersionText(int version) {
    char text[64];
    // The int becomes a double, so 7 gives "ver 7.0".
    std::snprintf(text, sizeof text, "ver %.1f", static_cast<double>(version));
    return text;
}

Rect ClientRect() {
    return DialogRect(0, 0, 377, 337);
}

namespace {

std::string JoinStatusLine(const std::string& status,
                           std::initializer_list<const std::string*> figures) {
    std::string text = status;
    for (const std::string* part : figures)
        if (!part->empty())
            text += "  " + *part;
    return text;
}

} // namespace

std::string FullStatusLine(const StatusLineParts& parts) {
    return JoinStatusLine(parts.status, {&parts.bytes, &parts.speed, &parts.time});
}

std::string FitStatusLine(const StatusLineParts& parts,
                          const std::function<bool(const std::string&)>& fits) {
    const std::string choices[] = {
        FullStatusLine(parts),
        JoinStatusLine(parts.status, {&parts.bytes, &parts.measured, &parts.time}),
        JoinStatusLine(parts.status, {&parts.bytes, &parts.time}),
    };
    for (const std::string& choice : choices)
        if (fits(choice))
            return choice;
    // This is returned whether or not it fits.
    return JoinStatusLine(parts.status, {&parts.time});
}
