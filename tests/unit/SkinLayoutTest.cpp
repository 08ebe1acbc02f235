// The window's arithmetic: dialog units to pixels, the notice zoom, the
// progress bar fill, captions and the version text.
#include "ui/SkinLayout.h"
#include "updater/run/RunPoster.h"

#include <gtest/gtest.h>

// The zoom is height * 100 / 317, rounded down: 396 gives 124.9, so 124, and 316 gives 99.
TEST(SkinLayout, NoticeZoomFitsThePageToTheFrame) {
    const struct {
        int height, zoom;
    } cases[] = {{317, 100}, {396, 124}, {634, 200}, {316, 99}, {0, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(NoticeZoom(c.height), c.zoom) << c.height;
}

// One dialog unit is 1.5 pixels, rounded half up: 33 gives 49.5, so 50, and 377 gives 565.5, so
// 566.
TEST(SkinLayout, DialogUnitsRoundHalfUp) {
    const struct {
        int units, pixels;
    } cases[] = {{0, 0}, {1, 2}, {2, 3}, {33, 50}, {244, 366}, {377, 566}, {337, 506}};
    for (const auto& c : cases)
        EXPECT_EQ(Px(c.units), c.pixels) << c.units;
    // Edges are rounded, not sizes: neighbours share their edge.
    const Rect option = DialogRect(251, 290, 52, 19), close = DialogRect(305, 290, 48, 19);
    EXPECT_EQ(option.left, 377);
    EXPECT_EQ(option.Width(), 78);
    EXPECT_EQ(close.Width(), 72);
    EXPECT_EQ(DialogRect(80, 293, 11, 12).Width(), 17);
    EXPECT_EQ(DialogRect(148, 293, 10, 11).Width(), 15);
    EXPECT_EQ(DialogRect(23, 260, 212, 7).Height(), 11);
}

// Both widths are the percent share, rounded down, with the percent clamped to 0..100. For
// example, 33% of 318 is 104.94, so 104, and 150% fills the whole bar.
TEST(SkinLayout, BarFillCoversItsShareOfTheBar) {
    const struct {
        int imageWidth, barWidth, percent, source, dest;
    } cases[] = {
        {318, 318, 0, 0, 0},     {318, 318, 100, 318, 318}, {318, 318, 50, 159, 159},
        {100, 318, 33, 33, 104}, {318, 318, 1, 3, 3},       {318, 318, 150, 318, 318},
        {318, 318, -5, 0, 0},
    };
    for (const auto& c : cases) {
        const BarFill fill = BarFillWidths(c.imageWidth, c.barWidth, c.percent);
        EXPECT_EQ(fill.sourceWidth, c.source) << c.percent;
        EXPECT_EQ(fill.destWidth, c.dest) << c.percent;
    }
}

TEST(SkinLayout, CaptionsAreCentredAndCutBetweenCharacters) {
    // The left edge is width / 2 in integer arithmetic, less half the text width: 153 gives 76,
    // then 76 − 50.25.
    EXPECT_DOUBLE_EQ(CaptionLeft(78, 40), 19);
    EXPECT_DOUBLE_EQ(CaptionLeft(153, 100.5), 76 - 50.25);
    const struct {
        const char* text;
        size_t chars;
        const char* prefix;
    } cases[] = {
        {"Close", 3, "Clo"}, {"Настройки", 3, "Нас"}, {"닫기", 1, "닫"}, {"Отмена", 128, "Отмена"},
        {"", 5, ""},
    };
    // The count is in characters, not bytes. Three Cyrillic letters take 6 bytes, and a text
    // shorter than the count comes back whole.
    for (const auto& c : cases)
        EXPECT_EQ(Utf8Prefix(c.text, c.chars), c.prefix) << c.text;
    const std::string latin(200, 'x');
    std::string hangul;
    for (int i = 0; i < 130; ++i)
        hangul += "가";
    EXPECT_EQ(Utf8Prefix(hangul, 128).size(), 128u * 3);
    EXPECT_EQ(Utf8Prefix(latin, 128).size(), 128u);
}

TEST(SkinLayout, VersionTextHasOneDecimal) {
    EXPECT_EQ(VersionText(327812), "ver 327812.0");
}

// 9856614 / 1048576 shows as 9.4 MB. The full line is 75 characters, so at 70 the cap goes (58
// left), at 50 the speed goes (48 left), and at 40 the byte counts go (30 left). The status and
// the time left always stay.
TEST(SkinLayout, StatusLineGivesUpTheCapThenTheSpeedThenTheBytes) {
    // A 4 MB/s cap, 9.4 of 53.7 MB down: the figures as the run words them.
    TransferFigures figures;
    figures.active = true;
    figures.done = 9856614;
    figures.total = 56308531;
    figures.rateLimit = 4 * 1024 * 1024;
    figures.secondsLeft = 10;
    struct Case {
        double bytesPerSecond;
        size_t room; // characters
        const char* shown;
    } cases[] = {
        {4194304, 80,
         "Downloading '1.zip'  9.4 MB / 53.7 MB  4.0 MB/s (limit 4.0 MB/s)  0:10 left"},
        // Short of room for the cap, not for the speed.
        {4194304, 70, "Downloading '1.zip'  9.4 MB / 53.7 MB  4.0 MB/s  0:10 left"},
        {4194304, 50, "Downloading '1.zip'  9.4 MB / 53.7 MB  0:10 left"},
        {4194304, 40, "Downloading '1.zip'  0:10 left"},
        // The speed not measured yet: the cap stands alone, and goes alone.
        {0, 64, "Downloading '1.zip'  9.4 MB / 53.7 MB  limit 4.0 MB/s  0:10 left"},
        {0, 60, "Downloading '1.zip'  9.4 MB / 53.7 MB  0:10 left"},
    };
    // With no speed measured, the cap appears as "limit 4.0 MB/s". The whole line is then exactly
    // 64 characters, so at 60 it is dropped.
    for (const Case& c : cases) {
        figures.bytesPerSecond = c.bytesPerSecond;
        const TransferText text = DescribeTransfer(figures, "waiting");
        const StatusLineParts parts{"Downloading '1.zip'", text.bytes, text.speed, text.measured,
                                    text.time};
        EXPECT_EQ(
            FitStatusLine(parts, [&](const std::string& line) { return line.size() <= c.room; }),
            c.shown)
            << c.room;
    }
}
