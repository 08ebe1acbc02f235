// The window's arithmetic, free of the toolkit: dialog units to pixels, the
// notice zoom, the progress bar fill and the placing of a caption.
#pragma once

#include <functional>
#include <string>

struct Rect {
    int left, top, right, bottom;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool Contains(double x, double y) const {
        return x >= left && x < right && y >= top && y < bottom;
    }
};

// Pixels of a dialog-unit coordinate at 1.5 pixels per unit, rounded half up.
int Px(int dialogUnits);

// A control rectangle from the dialog layout, each edge rounded as dialog
// rectangles are (so neighbouring controls never overlap or leave a gap).
Rect DialogRect(int x, int y, int width, int height);

// The notice page is drawn for 317 pixels: the zoom in percent that fits a
// frame of this height (integer division).
int NoticeZoom(int frameHeight);

// The widths of a progress bar's fill at a percent: the left part of the fill
// image and the part of the bar it is drawn on.
struct BarFill {
    int sourceWidth;
    int destWidth;
};
BarFill BarFillWidths(int imageWidth, int barWidth, int percent);

// The left edge that centres a caption of the measured width on a control.
double CaptionLeft(int controlWidth, double textWidth);

// At most maxChars characters of UTF-8 text, never cutting a character.
std::string Utf8Prefix(const std::string& text, size_t maxChars);

// The version text the window is sent: "ver %.1f" of the version number.
std::string VersionText(int version);

// The window's client area: 377 x 337 dialog units.
Rect ClientRect();

// The window's status line: the run's status, then the transfer's figures.
struct StatusLineParts {
    std::string status;
    std::string bytes;    // "9.4 MB / 53.7 MB"
    std::string speed;    // "1.9 MB/s (limit 2.0 MB/s)", or the cap alone
    std::string measured; // "1.9 MB/s": the speed without its cap
    std::string time;     // the time left, or that the server is waited for
};
// The line with every part.
std::string FullStatusLine(const StatusLineParts& parts);
// The fullest line that fits: what has no room goes in this order, the cap,
// the speed, the bytes (the step and the time left matter most); the barest
// line when nothing fits.
std::string FitStatusLine(const StatusLineParts& parts,
                          const std::function<bool(const std::string&)>& fits);
