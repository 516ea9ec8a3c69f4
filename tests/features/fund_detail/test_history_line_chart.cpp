// The history screen's line chart: scale, labels, pointer and tooltip as tables, then a few probe
// pixels of the painted item.
#include "app/theme/palette_colors.h"
#include "features/fund_detail/charts/detail_chart_style.h"
#include "features/fund_detail/charts/history_line_chart_item.h"
#include "features/fund_detail/charts/history_line_chart_layout.h"

#include <QDate>
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace varnelo {
namespace {

// A fixed 6 px per character stands in for font metrics, so label rectangles come out the same on
// every machine: "03-29" is 30 wide. The geometry tests rely on that number.
double historyTextWidth6(const QString& text) {
    return 6.0 * static_cast<double>(text.size());
}

// Rows dated back from 2024-03-29, newest first, with the given changes (NaN: none).
std::vector<FundHistoryRow> historyRows(const std::vector<double>& changes) {
    // Each row gets NAV 1.5 and the calendar day before the row above it, weekends included. Four
    // changes therefore run from 2024-03-29 to 2024-03-26, and an empty list gives no rows.
    std::vector<FundHistoryRow> rows;
    QDate day(2024, 3, 29);
    for (const double change : changes) {
        FundHistoryRow row{day.toString(Qt::ISODate).toStdString(), 1.5, std::nullopt};
        // NaN compares unequal even to itself, so it has to be found with isnan. The row is still
        // added, with its growth left empty, which keeps row indices in step with the list of
        // changes.
        if (!std::isnan(change)) {
            row.growth = change;
        }
        rows.push_back(row);
        day = day.addDays(-1);
    }
    return rows;
}

// `count` must not be negative, as the cast to an unsigned size would turn it into a huge length.
std::vector<FundHistoryRow> flatRows(int count, double change = 0.1) {
    return historyRows(std::vector<double>(static_cast<std::size_t>(count), change));
}

// The largest change counts by its size, whatever its sign: -3.2 gives 5 and 5.5 gives 7. No rows
// or small changes stay at 4, while 9.5 and -30 stop at 8, beyond which a change no longer widens
// the scale.
TEST(HistoryChartScale, TheBoundFollowsTheLargestChangeWithinFourToEight) {
    struct Case {
        std::vector<double> changes;
        int bound;
        std::vector<int> grid;
    };
    // Grid values climb from minus the bound in steps of 2, so an odd bound has no zero line: 5
    // gives -1 and 1 around the middle, where 4 gives -2, 0 and 2.
    const Case cases[] = {
        {{0.3, -0.4, 0.1}, 4, {-4, -2, 0, 2, 4}},
        {{}, 4, {-4, -2, 0, 2, 4}},
        {{1.0}, 4, {-4, -2, 0, 2, 4}},
        {{1.2, -3.2}, 5, {-5, -3, -1, 1, 3, 5}},
        {{5.5}, 7, {-7, -5, -3, -1, 1, 3, 5, 7}},
        {{9.5, -2}, 8, {-8, -6, -4, -2, 0, 2, 4, 6, 8}},
        {{-30}, 8, {-8, -6, -4, -2, 0, 2, 4, 6, 8}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(::testing::PrintToString(row.changes));
        const int bound = historyChartBound(historyRows(row.changes));
        EXPECT_EQ(bound, row.bound);
        // The grid is built from the computed bound, not the expected one, so a wrong bound shows
        // up in both checks.
        EXPECT_EQ(historyChartGridValues(bound), row.grid);
    }
    // Axis labels carry no plus sign, unlike the growth texts of the tooltip.
    EXPECT_EQ(historyGridLabel(0), QStringLiteral("0%"));
    EXPECT_EQ(historyGridLabel(-4), QStringLiteral("-4%"));
    EXPECT_EQ(historyGridLabel(6), QStringLiteral("6%"));
}

TEST(HistoryChartLabels, DatesAtAThirdApartAndTextsAsTheyParse) {
    // The inner labels sit at thirds of the row count cut to whole numbers: 40 / 3 gives 13 and 80
    // / 3 gives 26, with the last row, 39, closing the list. For short lists some of these
    // coincide, and each index is kept once.
    EXPECT_EQ(historyDateLabelIndices(40), (std::vector<int>{0, 13, 26, 39}));
    EXPECT_EQ(historyDateLabelIndices(2), (std::vector<int>{0, 1}));
    EXPECT_EQ(historyDateLabelIndices(1), (std::vector<int>{0}));
    EXPECT_EQ(historyDateLabelIndices(0), (std::vector<int>{}));

    struct Case {
        const char* date;
        const char* axis;
        const char* tooltip;
    };
    // A time after the date is dropped and slashes stay slashes. A day that does not exist, such
    // as 2024-02-30, still yields its own text, not a blank or a shifted date.
    const Case cases[] = {
        {"2024-03-01", "03-01", "2024-03-01"},
        {"2024-03-01T09:30:00", "03-01", "2024-03-01"},
        {"2024-03-01 09:30:00", "03-01", "2024-03-01"},
        {"2024/03/01", "03/01", "2024/03/01"},
        {"03/01", "03/01", "03/01"},
        {"2024-02-30", "02-30", "2024-02-30"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.date);
        EXPECT_EQ(historyAxisDateText(row.date), QString::fromUtf8(row.axis));
        EXPECT_EQ(historyTooltipDateText(row.date), QString::fromUtf8(row.tooltip));
    }

    // A missing change and a zero change must stay distinct: "--" against "0.00%". Zero takes no
    // sign, while a rise gets an explicit plus.
    EXPECT_EQ(formatHistoryGrowthPercent(std::nullopt), QStringLiteral("--"));
    EXPECT_EQ(formatHistoryGrowthPercent(1.234), QStringLiteral("+1.23%"));
    EXPECT_EQ(formatHistoryGrowthPercent(0.0), QStringLiteral("0.00%"));
    EXPECT_EQ(formatHistoryGrowthPercent(-0.5), QStringLiteral("-0.50%"));
}

TEST(HistoryChartGeometry, PointsRunFromTheNewestOnTheLeftAndLabelsStayInside) {
    const std::vector<FundHistoryRow> rows = historyRows({2, std::nan(""), -2, 1});
    const HistoryChartGeometry geometry = layoutHistoryChart(rows, {600, 176}, historyTextWidth6);
    ASSERT_TRUE(geometry.drawable);
    // The plot leaves 34 on the left, 8 on the right, 18 above and 30 below. Its height of 128
    // covers -4 to +4, which makes 16 px for each percentage point.
    EXPECT_EQ(geometry.plot, QRectF(34, 18, 558, 128));
    ASSERT_EQ(geometry.points.size(), 4U);
    EXPECT_DOUBLE_EQ(geometry.points[0].x(), 34);
    EXPECT_DOUBLE_EQ(geometry.points[3].x(), 592);
    // Bound 4: +2 a quarter down, a missing change on the zero line, -2 three quarters down.
    EXPECT_DOUBLE_EQ(geometry.points[0].y(), 18 + 32);
    EXPECT_DOUBLE_EQ(geometry.points[1].y(), 18 + 64);
    EXPECT_DOUBLE_EQ(geometry.points[2].y(), 18 + 96);
    ASSERT_EQ(geometry.grid.size(), 5U);
    // The grid starts with the lowest value, so its front is the -4 line on the plot's bottom
    // edge, 18 + 128 = 146.
    EXPECT_DOUBLE_EQ(geometry.grid.front().y, 146);
    EXPECT_EQ(geometry.grid.front().labelRect.left(), 2);
    EXPECT_DOUBLE_EQ(geometry.grid.front().labelRect.center().y(), 146);

    ASSERT_EQ(geometry.dates.size(), 4U); // 0, 4/3 = 1, 8/3 = 2 and 3
    EXPECT_EQ(geometry.dates.front().text, QStringLiteral("03-29"));
    EXPECT_DOUBLE_EQ(geometry.dates.front().rect.center().x(), 34);
    EXPECT_DOUBLE_EQ(geometry.dates.front().rect.bottom(), 174);
    // The newest at the left, the oldest at the right edge, kept inside the chart.
    EXPECT_EQ(geometry.dates.back().text, QStringLiteral("03-26"));
    // Centred under the last point at 592, a text 30 wide would end at 607, past the chart's 600,
    // so the label is moved left to end at the edge.
    EXPECT_DOUBLE_EQ(geometry.dates.back().rect.right(), 600);

    // One row: the point in the middle, its label under it.
    const HistoryChartGeometry single = layoutHistoryChart(historyRows({0.5}), {600, 176}, historyTextWidth6);
    ASSERT_EQ(single.points.size(), 1U);
    // With one row there is no gap between first and last to divide the width by, so this case
    // needs a position of its own.
    EXPECT_DOUBLE_EQ(single.points[0].x(), 34 + 558 / 2.0);
    ASSERT_EQ(single.dates.size(), 1U);
    EXPECT_DOUBLE_EQ(single.dates[0].rect.center().x(), 34 + 558 / 2.0);

    // No plot area: nothing to draw.
    EXPECT_FALSE(layoutHistoryChart(rows, {42, 176}, historyTextWidth6).drawable);
    // The margins alone take 34 + 8 = 42 of the width and 18 + 30 = 48 of the height. Both sizes
    // are thus the exact limit at which the plot shrinks to zero.
    EXPECT_FALSE(layoutHistoryChart(rows, {600, 48}, historyTextWidth6).drawable);
}

// The same rows span the same days at every width: a narrow window keeps all four labels, each
// inside the chart and clear of its neighbours.
TEST(HistoryChartGeometry, TheSameRowsGetTheSameDateLabelsAtEveryWidth) {
    const std::vector<FundHistoryRow> rows = flatRows(40);
    // The narrowest width leaves a plot of 342 - 42 = 300, so labels 13 rows apart stand 100 px
    // from each other, against a text width of 30.
    for (const double width : {342.0, 600.0, 1052.0}) {
        SCOPED_TRACE(width);
        const HistoryChartGeometry geometry = layoutHistoryChart(rows, {width, 176}, historyTextWidth6);
        ASSERT_EQ(geometry.dates.size(), 4U);
        const std::vector<int> indices{0, 13, 26, 39};
        for (std::size_t i = 0; i < indices.size(); ++i) {
            EXPECT_EQ(geometry.dates[i].index, indices[i]);
            EXPECT_EQ(geometry.dates[i].text,
                      historyAxisDateText(rows[static_cast<std::size_t>(indices[i])].date));
            EXPECT_GE(geometry.dates[i].rect.left(), 0);
            EXPECT_LE(geometry.dates[i].rect.right(), width);
            if (i > 0) {
                // Neighbours may touch but not overlap.
                EXPECT_LE(geometry.dates[i - 1].rect.right(), geometry.dates[i].rect.left());
            }
        }
        EXPECT_EQ(geometry.dates.front().text, QStringLiteral("03-29"));
        // Index 39 is 39 days before 2024-03-29, counted through a February of 29 days.
        EXPECT_EQ(geometry.dates.back().text, QStringLiteral("02-19"));
    }
}

TEST(HistoryChartPointer, MapsWithItsOwnInsetAndPlacesTheTooltipInside) {
    struct Case {
        int rows;
        double width;
        double x;
        std::optional<int> index;
    };
    // The pointer scale starts at 28 and is 600 - 36 = 564 wide, while the painter starts at 34.
    // With 40 rows a step is about 14.5 px, so the 6 px difference stays below half a step: (34 -
    // 28) * 39 / 564 = 0.41 rounds to 0. Positions outside clamp to the end rows; no rows, or a
    // width of 36 that leaves no scale, give no index.
    const Case cases[] = {
        {40, 600, 34, 0},   // the painter's first point
        {40, 600, 592, 39}, // the painter's last point
        {40, 600, 0, 0},
        {40, 600, 800, 39},
        {40, 600, 28 + 564.0 / 39 * 10.4, 10},
        {40, 600, 28 + 564.0 / 39 * 10.5, 11}, // halves away from zero
        {1, 600, 500, 0},
        {0, 600, 300, std::nullopt},
        {40, 36, 10, std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(std::to_string(row.rows) + " rows, x " + std::to_string(row.x));
        EXPECT_EQ(historyChartIndexAt(row.rows, row.width, row.x), row.index);
    }

    struct Tip {
        int rows;
        double width;
        int index;
        double left;
    };
    // The tooltip is centred by taking 59 off the row's pointer position, then held between 10 and
    // width - 128. Index 39 would start at 592 - 59 = 533 and is held at 472; index 0 would start
    // at -31 and is held at 10. When the upper limit drops below 10, as at width 100, the left
    // limit wins.
    const Tip tips[] = {
        {40, 600, 39, 600 - 128}, // near the right edge
        {40, 600, 0, 10},         // near the left edge
        {40, 600, 20, 28 + 20 * 564.0 / 39 - 59},
        {1, 600, 0, 28 + 282 - 59},
        {40, 100, 20, 10}, // narrower than the tooltip: at 10
        {40, 30, 5, 10},   // no plot width
    };
    for (const Tip& row : tips) {
        SCOPED_TRACE(std::to_string(row.width) + " wide, index " + std::to_string(row.index));
        const QPointF position = historyTooltipPosition(row.rows, row.width, row.index);
        EXPECT_DOUBLE_EQ(position.x(), row.left);
        EXPECT_DOUBLE_EQ(position.y(), 48);
    }
}

TEST(HistoryChartTooltip, ShowsTheRowsDateNavAndChangeInItsColour) {
    const PaletteColors& palette = paletteColorsForMode(QStringLiteral("steel-blue"));
    HistoryLineChartItem item;
    item.setPaletteColors(palette);
    item.setSize({600, 176});
    std::vector<FundHistoryRow> rows = historyRows({0.8, -1.25, std::nan("")});
    // A NAV with more decimals than the tooltip shows: 1.2345 must read "1.23".
    rows[1].nav = 1.2345;
    item.setRows(HistoryChartRowSet(rows));

    struct Case {
        int index;
        const char* date;
        const char* nav;
        const char* change;
        QRgb color;
    };
    // The row without a change shows "--" in the rise colour, so a missing value is not treated as
    // a fall.
    const Case cases[] = {
        {0, "2024-03-29", "1.50", "+0.80%", palette.rise},
        {1, "2024-03-28", "1.23", "-1.25%", palette.fall},
        {2, "2024-03-27", "1.50", "--", palette.rise},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.index);
        item.setActiveIndex(row.index);
        // No window drives this item, so the layout step is run by hand after each change and
        // before the tooltip is read.
        item.ensureLayout();
        ASSERT_TRUE(item.tooltipVisible());
        EXPECT_EQ(item.tooltipTitle(), QString::fromUtf8(row.date));
        // An empty tooltip list yields an empty map here, so the checks below fail on their texts
        // without an invalid access.
        const QVariantMap tip = item.tooltipItems().value(0).toMap();
        EXPECT_EQ(tip.value("value").toString(), QString::fromUtf8(row.nav));
        EXPECT_EQ(tip.value("change").toString(), QString::fromUtf8(row.change));
        EXPECT_EQ(tip.value("color").value<QColor>().rgba(), row.color);
    }

    // The selection outlives new rows that lack it, showing nothing, and comes back with them.
    item.setRows(HistoryChartRowSet(historyRows({0.5, 0.6})));
    item.ensureLayout();
    // Index 2 lies past the two new rows, yet it is kept, not reset or clamped to 1. That is what
    // lets the tooltip return once five rows arrive.
    EXPECT_EQ(item.activeIndex(), 2);
    EXPECT_FALSE(item.tooltipVisible());
    item.setRows(HistoryChartRowSet(flatRows(5)));
    item.ensureLayout();
    EXPECT_TRUE(item.tooltipVisible());
    item.clearActiveIndex();
    item.ensureLayout();
    EXPECT_FALSE(item.tooltipVisible());
}

// --- Painting into an image: a few probe pixels.

constexpr double kHistoryProbeRatio = 2;

// Takes chart coordinates and reads the device pixel that contains them: x 89.8 becomes 179.6 and
// then column 179. The point must lie inside the 600 by 176 chart.
QRgb historyProbe(const QImage& image, double x, double y) {
    return image.pixel(static_cast<int>(std::floor(x * kHistoryProbeRatio)),
                       static_cast<int>(std::floor(y * kHistoryProbeRatio)));
}

QImage paintHistoryChart(HistoryLineChartItem& item, QRgb background) {
    QImage image(QSize(1200, 352), QImage::Format_ARGB32_Premultiplied);
    // 1200 by 352 pixels at ratio 2 make a 600 by 176 chart. The ratio is set before the painter
    // opens, so the item paints in its own coordinates.
    image.setDevicePixelRatio(kHistoryProbeRatio);
    // A new QImage holds undefined pixels, and probes of empty spots expect exactly this
    // background.
    image.fill(background);
    QPainter painter(&image);
    item.paint(&painter);
    return image;
}

// Comparing as text makes a failed check print both colours in hex, alpha included.
std::string historyColorText(QRgb color) {
    return QColor::fromRgba(color).name(QColor::HexArgb).toStdString();
}

// Smoothed edges blend with what lies beneath, so each channel may differ by up to 6. Alpha is not
// compared.
bool historyColorNear(QRgb actual, QRgb expected) {
    return std::abs(qRed(actual) - qRed(expected)) <= 6 && std::abs(qGreen(actual) - qGreen(expected)) <= 6 &&
           std::abs(qBlue(actual) - qBlue(expected)) <= 6;
}

TEST(HistoryChartPaint, TheLineGridAndSelectionTakeTheirColoursInLightAndDarkThemes) {
    // A flat stretch at +1 between the first three rows, so the line is level there.
    const std::vector<FundHistoryRow> rows = historyRows({1, 1, 1, -3, 2, 0.5});
    for (const char* mode : {"almond-warm", "dark"}) {
        SCOPED_TRACE(mode);
        const PaletteColors& palette = paletteColorsForMode(QString::fromLatin1(mode));
        const DetailChartColors colors = detailChartColors(palette);
        HistoryLineChartItem item;
        item.setPaletteColors(palette);
        // Matches the ratio of the target image, as there is no window to take one from.
        item.setFallbackDevicePixelRatio(kHistoryProbeRatio);
        item.setSize({600, 176});
        item.setRows(HistoryChartRowSet(rows));
        item.ensureLayout();
        const HistoryChartGeometry& geometry = item.geometry();
        // The probes below depend on this bound: with 4 there is a grid line at -2 and none at 3,
        // whereas a bound of 5 would reverse that.
        ASSERT_EQ(geometry.bound, 4);

        const QImage plain = paintHistoryChart(item, palette.surface);
        const double levelY = geometry.mapY(1);
        // Halfway between two points at the same height, the stroke is level and clear of any
        // joint.
        const double midX = (geometry.points[0].x() + geometry.points[1].x()) / 2;
        EXPECT_PRED2(historyColorNear, historyProbe(plain, midX, levelY), HistoryLineChartItem::kLineColor);
        // The -2 % grid line, away from the line.
        EXPECT_EQ(historyColorText(historyProbe(plain, 590, geometry.mapY(-2) + 0.25)),
                  historyColorText(colors.grid));
        // +3 lies midway between the grid lines at 2 and 4 and well above the line at +1, so only
        // background can show.
        EXPECT_EQ(historyColorText(historyProbe(plain, midX, geometry.mapY(3))),
                  historyColorText(palette.surface));

        // Row 1 sits inside the level stretch, so the line passes straight through the marker's
        // centre.
        item.setActiveIndex(1);
        item.ensureLayout();
        const QImage active = paintHistoryChart(item, palette.surface);
        const QPointF point = geometry.points[1];
        EXPECT_PRED2(historyColorNear, historyProbe(active, point.x(), point.y()),
                     HistoryLineChartItem::kLineColor);
        // 3.8 px from the centre the probe has left the marker's filled middle and lands on its
        // ring.
        EXPECT_PRED2(historyColorNear, historyProbe(active, point.x() + 3.8, point.y()), colors.markerRing);
        // The same height was plain background between the points, so here the colour can only
        // come from the vertical line through the selected row.
        EXPECT_PRED2(historyColorNear, historyProbe(active, point.x() + 0.25, geometry.mapY(3)),
                     colors.hoverLine);
        // The selection is no part of the cached layer.
        EXPECT_EQ(historyColorText(historyProbe(plain, point.x() + 0.25, geometry.mapY(3))),
                  historyColorText(palette.surface));
    }
}

} // namespace
} // namespace varnelo
