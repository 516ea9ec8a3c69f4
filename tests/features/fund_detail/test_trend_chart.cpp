// The trend chart's geometry, tooltip and painting, without a window.
#include "app/theme/palette_colors.h"
#include "features/fund_detail/charts/detail_chart_style.h"
#include "features/fund_detail/charts/trend_chart_item.h"
#include "features/fund_detail/charts/trend_chart_layout.h"
#include "shared/china_time.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace varnelo {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Day of x = 0 in the lines built here, so a point's x is also its distance in days from this
// date.
const sys_days kChartFirstDay = *parseDateKey("2024-01-01");

// Stands in for font metrics: 6 px for each UTF-16 unit, so label sizes do not depend on the
// machine's fonts. "2024-01" is 42 px wide.
double chartTextWidth6(const QString& text) {
    return 6.0 * static_cast<double>(text.size());
}

// `firstX` moves x and date together. A line that starts later therefore stays on the right days,
// while its own point indexes still begin at 0.
TrendLine chartLine(const char* label, std::uint32_t color, const std::vector<double>& values,
                    int firstX = 0) {
    TrendLine line{label, color, {}};
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int x = firstX + static_cast<int>(i);
        line.points.push_back({static_cast<double>(x), values[i], kChartFirstDay + days(x)});
    }
    return line;
}

// With the defaults each value equals its index, so a tooltip text tells which point was read.
std::vector<double> chartRamp(int count, double start = 0, double step = 1) {
    std::vector<double> values;
    for (int i = 0; i < count; ++i) {
        values.push_back(start + step * i);
    }
    return values;
}

TrendChartGeometry chartLayout(const std::vector<TrendLine>& lines, QSizeF size) {
    return layoutTrendChart(lines, size, chartTextWidth6);
}

// The plot runs from 42 px to 10 px before the right edge, so a width of 52 leaves it no room and
// 53 is the first that can be drawn.
TEST(TrendChartGeometry, AChartNarrowerThan52PixelsPaintsNothingAndIgnoresThePointer) {
    const std::vector<TrendLine> lines = {chartLine("基金", 0xFF5E7FF1, chartRamp(5))};
    for (const double width : {40.0, 52.0, 53.0}) {
        SCOPED_TRACE(width);
        const TrendChartGeometry geometry = chartLayout(lines, {width, 176});
        const bool drawable = width > 52;
        EXPECT_EQ(geometry.drawable, drawable);
        EXPECT_EQ(trendIndexAt(geometry, lines, {width / 2, 50}).has_value(), drawable);
        // Index 2 exists in the line at each of these widths, so only the geometry can turn the
        // tooltip off.
        EXPECT_EQ(trendTooltipData(geometry, lines, 2).has_value(), drawable);
    }

    TrendChartItem item;
    item.setSize({51, 176});
    item.setLines(TrendLineSet(lines));
    item.setActiveIndex(2);
    item.ensureLayout();
    // Having data depends on the lines alone; the tooltip also needs a chart wide enough to draw.
    EXPECT_TRUE(item.hasData());
    EXPECT_FALSE(item.tooltipVisible());
    QImage painted(51, 176, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so the comparison needs this fill.
    painted.fill(Qt::transparent);
    // The copy shares its pixels with `painted` until the painter writes, and keeps the blank
    // state from then on.
    const QImage blank = painted;
    QPainter painter(&painted);
    item.paint(&painter);
    // Painting has to be finished before the pixels are compared.
    painter.end();
    EXPECT_EQ(painted, blank);
}

TEST(TrendChartGeometry, ThePointerPicksTheNearestPointFromEdgeToEdge) {
    const std::vector<TrendLine> lines = {chartLine("基金", 0xFF5E7FF1, chartRamp(11))};
    const TrendChartGeometry geometry = chartLayout(lines, {400, 176}); // step 34.8
    // The plot spans 42 to 390, and 348 px over 10 gaps make the step. Exactly half way, at 2.5
    // steps, the later point wins; positions left or right of the plot take the first or last
    // point.
    const std::pair<double, int> cases[] = {
        {0, 0},    {42, 0},   {42 + 34.8 * 2.4, 2}, {42 + 34.8 * 2.5, 3}, {42 + 34.8 * 2.6, 3},
        {390, 10}, {600, 10},
    };
    for (const auto& [x, index] : cases) {
        EXPECT_EQ(trendIndexAt(geometry, lines, {x, 80}), index) << "x " << x;
    }
}

TEST(TrendChartGeometry, TheTooltipStaysEightPixelsInsideTheChart) {
    const std::vector<TrendLine> lines = {chartLine("基金", 0xFF5E7FF1, chartRamp(11))};
    struct Case {
        double width;
        int index;
        double left;
    };
    // The card is 204 px wide and centred on its point, then held inside the margins. Point 5 of
    // the 400 px chart is at 42 + 174 = 216, so the card starts at 114; point 10 would put it at
    // 288, and it is held at 400 - 204 - 8 = 188. Below 220 px both margins cannot be kept, and
    // the left one wins, as at 150.
    const Case cases[] = {
        {400, 0, 8}, {400, 5, 42 + 174 - 102}, {400, 10, 400 - 212}, {220, 0, 8}, {220, 10, 8}, {150, 5, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " #" + std::to_string(c.index));
        const auto tooltip = trendTooltipData(chartLayout(lines, {c.width, 176}), lines, c.index);
        ASSERT_TRUE(tooltip.has_value());
        EXPECT_DOUBLE_EQ(tooltip->position.x(), c.left);
        EXPECT_DOUBLE_EQ(tooltip->position.y(), 6);
    }
}

TEST(TrendChartGeometry, ATickLabelWithinTwoPixelsOfTheLastIsSkippedButKeepsItsGridLine) {
    // Ticks 0, 1, 2 and 2.69 (values 0 to 2.4).
    const std::vector<TrendLine> lines = {chartLine("基金", 0xFF5E7FF1, {0, 0.6, 1.2, 1.8, 2.4})};
    struct Case {
        double height;
        std::vector<QString> labels;
    };
    // Labels are placed from the lowest tick up, so it is the top one, 2.7%, that gives way when
    // the height shrinks and its neighbour 2% comes too close.
    const Case cases[] = {
        {176, {"0%", "1%", "2%", "2.7%"}},
        {100, {"0%", "1%", "2%"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        const TrendChartGeometry geometry = chartLayout(lines, {300, c.height});
        // The count is the same at both heights: dropping a label must not drop its line.
        EXPECT_EQ(geometry.gridYs.size(), 4U);
        std::vector<QString> labels;
        for (const TrendAxisLabel& label : geometry.yLabels) {
            labels.push_back(label.text);
            EXPECT_EQ(label.rect.left(), 2);
            EXPECT_GE(label.rect.top(), 11);
        }
        EXPECT_EQ(labels, c.labels);
    }
}

TEST(TrendChartGeometry, DateLabelsSitOnTheBottomEdgeInsideTheChartWithoutRunningIntoEachOther) {
    // 420 days: six "yyyy-MM" labels of 42 px each.
    const std::vector<TrendLine> lines = {chartLine("基金", 0xFF5E7FF1, chartRamp(420))};
    struct Case {
        double width;
        std::size_t labels;
    };
    // At 300 px the last label would be centred at 290 and reach 311, so it is moved left to
    // 258..300. The one before it spans about 219..261 and would run into it. The inner label is
    // dropped, not the last, which leaves five. At 120 px only the two ends fit.
    const Case cases[] = {{600, 6}, {300, 5}, {120, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const TrendChartGeometry geometry = chartLayout(lines, {c.width, 176});
        // front(), back() and the loop need the labels to be there, so a wrong count ends the
        // test.
        ASSERT_EQ(geometry.xLabels.size(), c.labels);
        EXPECT_EQ(geometry.xLabels.front().text, QStringLiteral("2024-01"));
        EXPECT_EQ(geometry.xLabels.back().text, QStringLiteral("2025-02"));
        for (std::size_t i = 0; i < geometry.xLabels.size(); ++i) {
            const QRectF& rect = geometry.xLabels[i].rect;
            EXPECT_DOUBLE_EQ(rect.bottom(), 176);
            EXPECT_GE(rect.left(), 0);
            EXPECT_LE(rect.right(), c.width);
            // The first label has no neighbour on its left; each later one needs a gap of at least
            // 2 px.
            if (i > 0) {
                EXPECT_GE(rect.left(), geometry.xLabels[i - 1].rect.right() + 2) << "label " << i;
            }
        }
    }
    // Inner labels are centred under their points (position 168 of 420).
    EXPECT_DOUBLE_EQ(chartLayout(lines, {600, 176}).xLabels[2].rect.center().x(),
                     chartLayout(lines, {600, 176}).mapX(168));
}

TEST(TrendChartTooltip, ValuesAndLabelsAreShortenedAsTheLegendShowsThem) {
    // Two decimals, unless the rounded value is whole: then the decimals go, and -0.001 loses its
    // sign too.
    const std::pair<double, const char*> values[] = {
        {3.5, "3.50"}, {12, "12"}, {-0.4, "-0.40"}, {-0.001, "0"}};
    for (const auto& [value, text] : values) {
        EXPECT_EQ(formatTrendTooltipValue(value), QString::fromUtf8(text)) << value;
    }
    // The cut counts characters, not bytes: ten are kept, so a name of ten stays whole and an
    // eleventh is lost. Outer spaces are trimmed, but a label of spaces alone is returned as it
    // is.
    const std::pair<const char*, const char*> labels[] = {
        {"招商中证白酒指数(LOF)A", "招商中证白酒指数(L"},
        {"一二三四五六七八九十", "一二三四五六七八九十"},
        {"一二三四五六七八九十一", "一二三四五六七八九十"},
        {" 沪深300 ", "沪深300"},
        {"同类平均", "同类平均"},
        {"   ", "   "},
    };
    for (const auto& [label, shown] : labels) {
        EXPECT_EQ(compactTrendLegendLabel(QString::fromUtf8(label)), QString::fromUtf8(shown)) << label;
    }
}

TEST(TrendChartTooltip, EveryLineIsReadAtTheReferencePointsDay) {
    // The fund has 100 days; the peer line starts on day 40, so its own index 50 is day 90.
    const std::vector<TrendLine> lines = {
        chartLine("基金", 0xFF5E7FF1, chartRamp(100)),
        chartLine("同类平均", 0xFFB2D62E, chartRamp(60, 1000), 40),
    };
    // The second line's values start at 1000 and its x at 40, so its value on day d is 1000 + d -
    // 40. Reading it by the first line's index would give 1050 for index 50.
    const TrendChartGeometry geometry = chartLayout(lines, {600, 176});

    const auto onDay50 = trendTooltipData(geometry, lines, 50);
    ASSERT_TRUE(onDay50.has_value());
    EXPECT_EQ(onDay50->dateText, QString::fromStdString(dateKeyOf(kChartFirstDay + days(50))));
    ASSERT_EQ(onDay50->items.size(), 2U);
    EXPECT_EQ(onDay50->items[0].value, QStringLiteral("50"));
    EXPECT_EQ(onDay50->items[1].label, QStringLiteral("同类平均"));
    EXPECT_EQ(onDay50->items[1].value, QStringLiteral("1010")); // the peer's day 50, not its day 90
    EXPECT_EQ(onDay50->items[1].color, 0xFFB2D62EU);

    // Day 10 lies before the second line's first point, so that line gets no row at all rather
    // than an empty one.
    const auto onDay10 = trendTooltipData(geometry, lines, 10);
    ASSERT_TRUE(onDay10.has_value());
    ASSERT_EQ(onDay10->items.size(), 1U);
    EXPECT_EQ(onDay10->items[0].label, QStringLiteral("基金"));

    // The markers follow the same rule.
    const auto selection = trendActiveSelection(geometry, lines, 50);
    ASSERT_TRUE(selection.has_value());
    ASSERT_EQ(selection->points.size(), 2U);
    // A selection holds the line's own point index: day 50 is point 50 - 40 = 10.
    EXPECT_EQ(selection->points[1].point, 10U);
    EXPECT_DOUBLE_EQ(geometry.lines[1].points[10].x(), selection->x);
    EXPECT_EQ(trendActiveSelection(geometry, lines, 10)->points.size(), 1U);
    // The reference line ends at index 99, so 100 is the first index without a day.
    EXPECT_FALSE(trendTooltipData(geometry, lines, 100).has_value());
}

// A line needs two points before there is a segment to draw, but a single point still has a value
// for its day. The chart as a whole has data as soon as one line can be drawn.
TEST(TrendChartTooltip, AShortLineIsListedButNotDrawn) {
    TrendChartItem item;
    item.setSize({400, 176});
    item.setLines(
        TrendLineSet({chartLine("基金", 0xFF5E7FF1, {1, 2}), chartLine("沪深300", 0xFF5A6187, {3})}));
    item.setActiveIndex(0);
    item.ensureLayout();
    EXPECT_TRUE(item.hasData());
    EXPECT_EQ(item.geometry().lines[0].segments.size(), 1);
    // The geometry keeps an entry for a line it does not draw, so indexes into the geometry and
    // into the lines stay the same.
    EXPECT_TRUE(item.geometry().lines[1].segments.isEmpty());
    ASSERT_TRUE(item.tooltipVisible());
    // Both lines have a point at x = 0, the active day, so both are listed.
    EXPECT_EQ(item.tooltipItems().size(), 2);

    // Lines of single points have nothing to draw: no chart, no tooltip.
    item.setLines(TrendLineSet({chartLine("基金", 0xFF5E7FF1, {1}), chartLine("沪深300", 0xFF5A6187, {3})}));
    item.ensureLayout();
    EXPECT_FALSE(item.hasData());
    EXPECT_FALSE(item.tooltipVisible());
}

// Setting lines does not reset the index. While the new lines have no such point the tooltip is
// hidden, and it returns once a later set reaches that index again.
TEST(TrendChartTooltip, TheActiveIndexOutlivesNewLinesThatLackIt) {
    TrendChartItem item;
    item.setSize({400, 176});
    item.setLines(TrendLineSet({chartLine("基金", 0xFF5E7FF1, chartRamp(10))}));
    item.setActiveIndex(5);
    item.ensureLayout();
    EXPECT_TRUE(item.tooltipVisible());

    // Three points end at index 2, short of the active 5.
    item.setLines(TrendLineSet({chartLine("基金", 0xFF5E7FF1, chartRamp(3))}));
    item.ensureLayout();
    EXPECT_EQ(item.activeIndex(), 5);
    EXPECT_FALSE(item.tooltipVisible());

    item.setLines(TrendLineSet({chartLine("基金", 0xFF5E7FF1, chartRamp(10, 1))}));
    item.ensureLayout();
    ASSERT_TRUE(item.tooltipVisible());
    // The new ramp starts at 1, so index 5 holds 6. The first set held 5 there, which would show
    // here if the old tooltip were still in use.
    EXPECT_EQ(item.tooltipItems().front().toMap().value(QStringLiteral("value")).toString(),
              QStringLiteral("6"));
}

// --- Painting into an image: a few probe pixels.

constexpr double kProbeRatio = 2;

// Takes chart coordinates and scales them to the image's physical pixels: x = 100 reads column
// 200. Flooring picks the pixel that contains the position.
QRgb probePixel(const QImage& image, double x, double y) {
    return image.pixel(static_cast<int>(std::floor(x * kProbeRatio)),
                       static_cast<int>(std::floor(y * kProbeRatio)));
}

// 800 x 352 physical pixels at ratio 2 are the 400 x 176 chart. The ratio has to be set before the
// painter is opened, as the painter takes its scale from the image; the item then paints in chart
// coordinates.
QImage paintChart(TrendChartItem& item, QRgb background) {
    QImage image(QSize(800, 352), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(kProbeRatio);
    image.fill(background);
    QPainter painter(&image);
    item.paint(&painter);
    return image;
}

// Colours are compared as #AARRGGBB text, so a failed check prints something readable.
std::string probeText(QRgb color) {
    return QColor::fromRgba(color).name(QColor::HexArgb).toStdString();
}

// Antialiased curves come within a few steps of their colour.
bool probeNear(QRgb actual, QRgb expected) {
    // Alpha is held to the same limit as the colours, so a half transparent pixel does not pass
    // for a solid one.
    return std::abs(qRed(actual) - qRed(expected)) <= 4 && std::abs(qGreen(actual) - qGreen(expected)) <= 4 &&
           std::abs(qBlue(actual) - qBlue(expected)) <= 4 && std::abs(qAlpha(actual) - qAlpha(expected)) <= 4;
}

TEST(TrendChartPaint, GridLinesAndMarkersTakeTheThemesColours) {
    // A flat stretch at 5 between points 0 and 2; ticks 4.4, 6, 8 and 10.6. The peer line has no
    // point on day 1 and passes it at 9.
    const std::vector<TrendLine> lines = {
        chartLine("基金", 0xFF5E7FF1, {5, 5, 5, 10}),
        TrendLine{"同类平均", 0xFFB2D62E, {{0, 9, kChartFirstDay}, {3, 9, kChartFirstDay + days(3)}}},
    };
    // Both themes run through the same probes: expected grid, ring and hover colours come from the
    // palette, while the curves keep the colours of their lines.
    for (const char* mode : {"steel-blue", "dark"}) {
        SCOPED_TRACE(mode);
        const PaletteColors& palette = paletteColorsForMode(QString::fromLatin1(mode));
        const DetailChartColors colors = detailChartColors(palette);
        TrendChartItem item;
        item.setPaletteColors(palette);
        // The item is in no window here, so the ratio is given by hand; it turns the 400 x 176
        // item into the 800 x 352 layer checked below.
        item.setFallbackDevicePixelRatio(kProbeRatio);
        item.setSize({400, 176});
        item.setLines(TrendLineSet(lines));
        // Geometry and layer are read straight from the item, with no paint before them, so the
        // layout has to be brought up to date first.
        item.ensureLayout();
        const TrendChartGeometry& geometry = item.geometry();
        ASSERT_EQ(geometry.gridYs.size(), 4U);
        EXPECT_EQ(item.layer().size(), QSize(800, 352));

        const QImage plain = paintChart(item, palette.surface);
        const double flatY = geometry.mapY(5);
        // x = 380 is close to the right end at 390, where the curves are near 10 and 9. The grid
        // line of tick 6 is free of them there.
        EXPECT_EQ(probeText(probePixel(plain, 380, geometry.gridYs[1])), probeText(colors.grid));
        // The points lie 116 px apart, at 42, 158, 274 and 390, so x = 100 is on the flat stretch.
        EXPECT_EQ(probeText(probePixel(plain, 100, flatY)), probeText(0xFF5E7FF1));
        EXPECT_EQ(probeText(probePixel(plain, 150, (geometry.gridYs[2] + geometry.gridYs[3]) / 2)),
                  probeText(palette.surface));

        item.setActiveIndex(1);
        // `plain` was painted before the index was set, so the two images differ only by the
        // overlay.
        const QImage active = paintChart(item, palette.surface);
        const double markerX = geometry.mapX(1);
        // The centre of the marker has the line's colour, and 4 px to its right lies the ring
        // around it.
        EXPECT_PRED2(probeNear, probePixel(active, markerX, flatY), 0xFF5E7FF1);
        EXPECT_PRED2(probeNear, probePixel(active, markerX + 4, flatY), colors.markerRing);
        EXPECT_EQ(probeText(probePixel(active, markerX, 20)), probeText(colors.hoverLine));
        // The lines lie over the hover line; a line without a point that day has no marker there.
        EXPECT_EQ(probeText(probePixel(active, markerX, geometry.mapY(9))), probeText(0xFFB2D62E));
        // Nothing of the overlay reaches the cached layer.
        EXPECT_EQ(probeText(probePixel(plain, markerX, 20)), probeText(palette.surface));
    }
    // On a white card the colours are the screen's own; the dark theme has darker ones.
    EXPECT_EQ(detailChartColors(paletteColorsForMode(QStringLiteral("mist-purple"))).grid, 0xFFECEEF3U);
    EXPECT_EQ(detailChartColors(paletteColorsForMode(QStringLiteral("steel-blue"))).selectedShadow,
              0x293B6EA8U);
    EXPECT_NE(detailChartColors(paletteColorsForMode(QStringLiteral("dark"))).grid, 0xFFECEEF3U);
}

// The layer is cached, so a new palette must invalidate it although lines, size and index stay the
// same. Only setPaletteColors() comes between the two probes.
TEST(TrendChartPaint, APaletteChangeRepaintsTheLayer) {
    const PaletteColors& light = paletteColorsForMode(QStringLiteral("coral-ivory"));
    const PaletteColors& dark = paletteColorsForMode(QStringLiteral("dark"));
    TrendChartItem item;
    item.setPaletteColors(light);
    item.setFallbackDevicePixelRatio(kProbeRatio);
    item.setSize({400, 176});
    item.setLines(TrendLineSet({chartLine("基金", 0xFF5E7FF1, {5, 5, 5, 10})}));
    item.ensureLayout();
    // Copied out before the change; the colours do not move the grid, so one position serves both
    // probes.
    const double gridY = item.geometry().gridYs[1];
    EXPECT_EQ(probeText(probePixel(item.layer(), 380, gridY)), probeText(detailChartColors(light).grid));

    item.setPaletteColors(dark);
    item.ensureLayout();
    EXPECT_EQ(probeText(probePixel(item.layer(), 380, gridY)), probeText(detailChartColors(dark).grid));
}

} // namespace
} // namespace varnelo
