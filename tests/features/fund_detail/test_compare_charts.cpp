// The compare tab's rank and percent charts and the evaluation radar: geometry, pointer, tooltip
// and a few painted pixels, without a window.
#include "app/theme/palette_colors.h"
#include "core/json/json.h"
#include "data/models/fund_models.h"
#include "features/fund_detail/charts/compare_chart_item.h"
#include "features/fund_detail/charts/compare_chart_layout.h"
#include "features/fund_detail/charts/radar_chart_item.h"
#include "features/fund_detail/fund_detail_blocks.h"
#include "features/fund_detail/radar_chart.h"
#include "support/json_literal.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace varnelo {
namespace {

using testing::json;

// Gives every character 6 px whatever the font, so label boxes can be worked out by hand: "10" is
// 12 px wide and "6,000" is 30 px.
double compareTextWidth(const QString& text) {
    return 6.0 * static_cast<double>(text.size());
}

// Turns shares into points on consecutive days from 10 May: index 0 becomes "05-10" and index 2
// "05-12", with the full date as the third field. More than 22 shares would run past the end of
// May.
std::vector<PercentRankPoint> comparePoints(const std::vector<double>& shares) {
    std::vector<PercentRankPoint> points;
    for (std::size_t i = 0; i < shares.size(); ++i) {
        points.push_back({"05-" + std::to_string(10 + i), shares[i], "2024-05-" + std::to_string(10 + i)});
    }
    return points;
}

TEST(CompareChartGeometry, RankMapsSharesOntoTheSixThousandScale) {
    // 400 × 220: plot 42 .. 390 wide, 22 .. 180 high (158).
    const auto geometry = layoutRankChart(comparePoints({87.5, 100, 0, 50}), {400, 220}, compareTextWidth);
    ASSERT_TRUE(geometry.drawable);
    EXPECT_EQ(geometry.plot, QRectF(QPointF(42, 22), QPointF(390, 180)));
    const double height = geometry.plot.height();
    // The rank is (100 − share) / 100 × 6,000, so 87.5 gives 750, an eighth of the scale, at y 180
    // − 19.75 = 160.25. A high share therefore lies low here, while in the percent chart below it
    // lies high.
    EXPECT_DOUBLE_EQ(geometry.points[0].y(), 180 - height / 8); // rank 750
    EXPECT_DOUBLE_EQ(geometry.points[1].y(), 180);              // rank 0 on the bottom line
    EXPECT_DOUBLE_EQ(geometry.points[2].y(), 22);               // rank 6,000 on the top line
    EXPECT_DOUBLE_EQ(geometry.points[0].x(), 42);
    EXPECT_DOUBLE_EQ(geometry.points[3].x(), 390);
    // Steps of 1,000 from 6,000 down to 0 make seven lines, listed from the top, which puts 1,000
    // at index 5.
    ASSERT_EQ(geometry.grid.size(), 7u);
    EXPECT_EQ(geometry.grid.front().label, QStringLiteral("6,000"));
    EXPECT_EQ(geometry.grid[5].label, QStringLiteral("1,000"));
    EXPECT_EQ(geometry.grid.back().label, QStringLiteral("0"));
    EXPECT_DOUBLE_EQ(geometry.grid.back().y, 180);
    // Labels start at x 0, centred on their lines.
    EXPECT_EQ(geometry.grid.front().labelRect, QRectF(0, 22 - 5.5, 30, 11));

    // The percent chart: 100 % at the top, no value labels.
    const auto percent = layoutPercentChart(comparePoints({100, 0, 150}), {400, 220}, compareTextWidth);
    EXPECT_EQ(percent.plot, QRectF(QPointF(18, 12), QPointF(390, 180)));
    EXPECT_DOUBLE_EQ(percent.points[0].y(), 12);
    EXPECT_DOUBLE_EQ(percent.points[1].y(), 180);
    EXPECT_DOUBLE_EQ(percent.points[2].y(), 12); // clamped for drawing
    ASSERT_EQ(percent.grid.size(), 4u);
    EXPECT_TRUE(percent.grid.front().label.isEmpty());
}

TEST(CompareChartGeometry, OnePointIsCentredWithItsTriangleAndOneLabel) {
    for (const auto kind : {CompareChartKind::rank, CompareChartKind::percent}) {
        // The conditional yields a function pointer, so both layout functions have to keep the
        // same signature. The tests further down choose their layout the same way.
        const auto layout = kind == CompareChartKind::rank ? layoutRankChart : layoutPercentChart;
        const auto geometry = layout(comparePoints({50}), {400, 220}, compareTextWidth);
        const QRectF& plot = geometry.plot;
        ASSERT_EQ(geometry.points.size(), 1u);
        EXPECT_DOUBLE_EQ(geometry.points[0].x(), plot.center().x());
        // With a single point the filled area has no second point to run to. It goes from the
        // baseline under the point, up to the point and down to the plot's bottom right corner.
        EXPECT_EQ(geometry.area, QPolygonF({QPointF(plot.center().x(), plot.bottom()), geometry.points[0],
                                            plot.bottomRight()}));
        ASSERT_EQ(geometry.xLabels.size(), 1u);
        // "05-10": the rank chart's month, the percent chart's day.
        EXPECT_EQ(geometry.xLabels[0].text,
                  kind == CompareChartKind::rank ? QStringLiteral("5月") : QStringLiteral("10"));
    }
}

TEST(CompareChartGeometry, TooSmallBoxesDrawNothingAndIgnoreThePointer) {
    struct Case {
        CompareChartKind kind;
        QSizeF size;
        bool drawable;
    };
    // The limits follow from the margins. The rank plot loses 42 px on the left and 10 on the
    // right, so a width of 52 leaves nothing and 53 leaves one pixel; its height loses 22 + 40 =
    // 62. The percent plot loses 18 + 10 = 28 in width and 12 + 40 = 52 in height, so 29 × 53 is
    // the smallest box in whole pixels that draws.
    for (const Case& c : std::vector<Case>{{CompareChartKind::rank, {52, 220}, false},
                                           {CompareChartKind::rank, {53, 220}, true},
                                           {CompareChartKind::rank, {400, 62}, false},
                                           {CompareChartKind::percent, {28, 220}, false},
                                           {CompareChartKind::percent, {29, 53}, true}}) {
        SCOPED_TRACE(c.size.width());
        const auto layout = c.kind == CompareChartKind::rank ? layoutRankChart : layoutPercentChart;
        const auto geometry = layout(comparePoints({10, 20}), c.size, compareTextWidth);
        EXPECT_EQ(geometry.drawable, c.drawable);
        // The middle of the box must give an index exactly when the chart is drawable, so a chart
        // that shows nothing cannot be hovered.
        EXPECT_EQ(compareIndexAt(geometry, c.size.width() / 2).has_value(), c.drawable);
    }
    // Without points a box of ample size is not drawable either.
    EXPECT_FALSE(layoutRankChart({}, {400, 220}, compareTextWidth).drawable);
}

TEST(CompareChartGeometry, HoverSlotsNearestPointsAndTooltipsKeptInside) {
    // Rank, two points over a plot 42 .. 390: the left half selects the first point.
    const auto rank = layoutRankChart(comparePoints({10, 20}), {400, 220}, compareTextWidth);
    struct Hover {
        double x;
        int index;
    };
    // The plot is 348 px wide, so the two halves meet at 42 + 174 = 216. Positions outside the
    // plot, such as 0 and 400, still select the end points.
    for (const Hover& h : std::vector<Hover>{{0, 0}, {215.9, 0}, {216.1, 1}, {400, 1}}) {
        SCOPED_TRACE(h.x);
        EXPECT_EQ(compareIndexAt(rank, h.x), h.index);
    }
    // Percent, three points at 18, 204, 390: the nearest one.
    const auto percent = layoutPercentChart(comparePoints({10, 20, 30}), {400, 220}, compareTextWidth);
    // The points are 186 px apart, so the choice changes at 111 and 297, halfway between
    // neighbours. The probes sit one pixel to either side of these.
    for (const Hover& h : std::vector<Hover>{{0, 0}, {110, 0}, {112, 1}, {296, 1}, {298, 2}, {500, 2}}) {
        SCOPED_TRACE(h.x);
        EXPECT_EQ(compareIndexAt(percent, h.x), h.index);
    }
    // Tooltips: centred on the point, left edge within 10 .. W − width.
    EXPECT_DOUBLE_EQ(compareTooltipLeft(rank, 200), 128);
    // The rank tooltip is 144 px wide. Centring it on 42 would put its left edge at −30, which is
    // raised to 10.
    EXPECT_DOUBLE_EQ(compareTooltipLeft(rank, 42), 10);
    // Centring on 390 would give 318, and the right edge would leave the item, so the left edge
    // stops at 256.
    EXPECT_DOUBLE_EQ(compareTooltipLeft(rank, 390), 400 - 144);
    EXPECT_DOUBLE_EQ(compareTooltipLeft(percent, 390), 400 - 156);
    const auto narrow = layoutPercentChart(comparePoints({10}), {120, 220}, compareTextWidth);
    // The box is narrower than the 156 px tooltip, so the upper limit, 120 − 156 = −36, falls
    // below the lower one. The lower limit has to win; std::clamp does not allow limits in this
    // order.
    EXPECT_DOUBLE_EQ(compareTooltipLeft(narrow, 100), 10);
}

TEST(CompareChartGeometry, PercentLabelsStayInTheirBand) {
    const auto geometry = layoutPercentChart(comparePoints({1, 2}), {400, 220}, compareTextWidth);
    ASSERT_EQ(geometry.xLabels.size(), 2u);
    // "10" at x 18: its 32 px box at 8 + 2, the text centred in it; the band 198 .. 210.
    EXPECT_EQ(geometry.xLabels[0].text, QStringLiteral("10"));
    // The 32 px box starts at 10 and the text is 12 px wide, which leaves 10 px on either side and
    // puts the text at x 20. Vertically, 10 px of text in the 12 px band leaves one pixel above,
    // hence 199.
    EXPECT_EQ(geometry.xLabels[0].rect, QRectF(8 + 2 + 10, 199, 12, 10));
    // The last at x 390: its box clamped to W − 32.
    EXPECT_DOUBLE_EQ(geometry.xLabels[1].rect.center().x(), 8 + 368 + 16);
}

// --- Painting: a few probe pixels.

constexpr double kCompareRatio = 2;

// Takes logical coordinates and reads the device pixel that contains them: (120, 101) at ratio 2
// is pixel (240, 202). Rounding down keeps a fractional position such as 56.5 inside its own
// pixel.
QRgb comparePixel(const QImage& image, double x, double y) {
    return image.pixel(static_cast<int>(std::floor(x * kCompareRatio)),
                       static_cast<int>(std::floor(y * kCompareRatio)));
}

// Paints the item into an image of `size` logical pixels. The ratio has to be set before the
// painter is created, so that the item draws in logical units on the doubled bitmap. The
// background shows wherever the item paints nothing.
QImage comparePaint(DetailChartItem& item, QSize size, QRgb background) {
    QImage image(size * kCompareRatio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(kCompareRatio);
    image.fill(background);
    QPainter painter(&image);
    item.paint(&painter);
    return image;
}

// Allows a difference of 6 per colour channel, since blending at edges shifts a colour slightly.
// Alpha is not compared.
bool compareNear(QRgb actual, QRgb expected) {
    return std::abs(qRed(actual) - qRed(expected)) <= 6 && std::abs(qGreen(actual) - qGreen(expected)) <= 6 &&
           std::abs(qBlue(actual) - qBlue(expected)) <= 6;
}

TEST(CompareChartPaint, LineHoverAndTooltipInEachTheme) {
    for (const char* mode : {"steel-blue", "dark"}) {
        SCOPED_TRACE(mode);
        const PaletteColors& palette = paletteColorsForMode(QString::fromLatin1(mode));
        RankChartItem item;
        item.setPaletteColors(palette);
        // No window exists to supply a ratio, so the item gets the one the image uses.
        item.setFallbackDevicePixelRatio(kCompareRatio);
        item.setSize({400, 220});
        // A flat line at rank 3,000.
        item.setPoints(RankPointSet(comparePoints({50, 50, 50, 50, 50})));
        // With no window whose frames could drive it, the test asks for the layout itself after
        // changing the points.
        item.ensureLayout();
        EXPECT_TRUE(item.hasData());
        // Rank 3,000 is half the scale, so the line lies at 22 + 158 / 2 = 101.
        const double lineY = 101;
        // Kept as the picture without hover marks, to compare with the one painted after the index
        // is set.
        const QImage plain = comparePaint(item, {400, 220}, palette.surface);
        EXPECT_PRED2(compareNear, comparePixel(plain, 120, lineY), palette.rise);
        EXPECT_FALSE(item.tooltipVisible());

        item.setActiveIndex(2);
        EXPECT_TRUE(item.tooltipVisible());
        EXPECT_EQ(item.tooltipTitle(), QStringLiteral("2024-05-12"));
        // The tooltip writes the rank without the thousands separator that the grid labels carry.
        EXPECT_EQ(item.tooltipItems().front().toMap().value("value").toString(), QStringLiteral("3000"));
        // Five points over 348 px are 87 px apart, so index 2 is at 42 + 2 × 87 = 216. Half the
        // 144 px tooltip is taken off to centre it.
        EXPECT_EQ(item.tooltipPosition(), QPointF(216 - 72, 34));
        const QImage active = comparePaint(item, {400, 220}, palette.surface);
        // The dot at the point, its ring in the surface colour, the hover line above it.
        EXPECT_PRED2(compareNear, comparePixel(active, 216, lineY), palette.rise);
        // The flat line passes through this spot in the rise colour, so finding the surface colour
        // shows that the ring is painted over the line.
        EXPECT_PRED2(compareNear, comparePixel(active, 216 + 4.6, lineY), palette.surface);
        // Compared with the plain picture and not with a named colour, so the test holds however
        // the hover line is blended.
        EXPECT_NE(comparePixel(active, 216, 40), comparePixel(plain, 216, 40));

        // New points without the kept index: no marks, no tooltip.
        item.setPoints(RankPointSet(comparePoints({50, 50})));
        item.ensureLayout();
        EXPECT_FALSE(item.tooltipVisible());
        // The index survives the change to two points although it is now out of range. Code that
        // uses it has to check it against the number of points.
        EXPECT_EQ(item.activeIndex(), 2);
    }
}

// A share of 120 is drawn at the top edge as if it were 100, but the tooltip must show the value
// as it came.
TEST(CompareChartPaint, ThePercentTooltipShowsTheShareUnclamped) {
    PercentChartItem item;
    item.setPaletteColors(paletteColorsForMode(QStringLiteral("mist-purple")));
    item.setSize({400, 220});
    item.setPoints(RankPointSet(comparePoints({120, 40.5})));
    item.setActiveIndex(0);
    item.ensureLayout();
    ASSERT_TRUE(item.tooltipVisible());
    EXPECT_EQ(item.tooltipItems().front().toMap().value("value").toString(), QStringLiteral("120.00"));
    // The first point is at x 18 and half of the 156 px tooltip is 78, so the left edge would be
    // −60 and is raised to 10.
    EXPECT_EQ(item.tooltipPosition(), QPointF(10, 54));
}

// --- The evaluation radar.

TEST(EvaluationRadar, MetricsScoresAndTheCompositeLine) {
    struct Case {
        const char* name;
        const char* evaluation;
        std::vector<RadarMetric> metrics;
        std::string scoreText;
    };
    // Categories and data are paired by position, and the first case has five against four, so "e"
    // is dropped. A null name becomes "--". Values may be numbers or texts with spaces or a
    // percent sign: "85%" counts as 85. What is not a finite number, such as "x", "NaN" or
    // "Infinity", scores 0 in a metric, while in `avr` it empties the composite text.
    const std::vector<Case> cases = {
        {"the shorter list counts",
         R"({"categories": ["a", " b ", null, "d", "e"], "data": [1, "85%", "x", "NaN"],
            "avr": 72.5})",
         {{"a", 1}, {"b", 85}, {"--", 0}, {"d", 0}},
         "综合评分 72.50"},
        {"a text score",
         R"({"categories": ["a"], "data": [" 60 "], "avr": " 61.5% "})",
         {{"a", 60}},
         "综合评分 61.50"},
        {"no avr hides the line only", R"({"categories": ["a"], "data": [1]})", {{"a", 1}}, ""},
        {"Infinity is no score",
         R"({"categories": ["a"], "data": ["Infinity"], "avr": "Infinity"})",
         {{"a", 0}},
         ""},
        {"empty categories", R"({"categories": [], "data": [1]})", {}, ""},
        {"data not a list", R"({"categories": ["a"], "data": "1"})", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json evaluation = json(c.evaluation);
        EXPECT_EQ(radarMetricsOf(evaluation), c.metrics);
        EXPECT_EQ(radarCompositeText(evaluation), c.scoreText);
    }
}

TEST(EvaluationRadar, TheSnapshotsRawMapElseTheScript) {
    // The script holds an evaluation in every case of the table, so the name of the first metric
    // tells which source was used.
    const Json script = json(R"({"Data_performanceEvaluation": {"categories": ["脚本"], "data": [1]}})");
    struct Case {
        const char* name;
        const char* fund;
        std::string first;
    };
    for (
        const Case& c : std::vector<Case>{
            {"the cached raw map",
             R"({"code": "1", "performanceEvaluationSnapshot": {"raw": {"categories": ["缓存"], "data": [2]}}})",
             "缓存"},
            {"a snapshot without raw falls back",
             R"({"code": "1", "performanceEvaluationSnapshot": {"lastUpdatedDay": "2024-01-01"}})", "脚本"},
            {"no snapshot", R"({"code": "1"})", "脚本"}}) {
        SCOPED_TRACE(c.name);
        const FundSummary fund = FundSummary::fromJson(json(c.fund));
        const auto metrics = radarMetricsOf(performanceEvaluationDataOf(&fund, script));
        ASSERT_EQ(metrics.size(), 1u);
        EXPECT_EQ(metrics[0].name, c.first);
    }
    const FundSummary bare = FundSummary::fromJson(json(R"({"code": "1"})"));
    // With neither a snapshot nor a script entry the result is an empty list, not an error.
    EXPECT_TRUE(radarMetricsOf(performanceEvaluationDataOf(&bare, Json::object())).empty());
}

TEST(EvaluationRadar, GeometryAxesRingsAndScores) {
    const auto nameSize = [](const QString&) { return QSizeF(40, 16); };
    // Four metrics: up, right, down, left.
    const std::vector<RadarMetric> metrics = {{"a", 120}, {"b", -5}, {"c", 50}, {"d", 100}};
    const RadarGeometry geometry = layoutRadar(metrics, {400, 250}, nameSize);
    ASSERT_TRUE(geometry.drawable);
    EXPECT_EQ(geometry.centre, QPointF(200, 131));
    EXPECT_DOUBLE_EQ(geometry.radius, 75);
    // Points placed by angle carry small rounding residues, so positions closer than 1e-9 count as
    // equal.
    const auto near = [](QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()) < 1e-9; };
    // The first axis points straight up and the rest follow clockwise, 90 degrees apart for four
    // metrics.
    EXPECT_PRED2(near, geometry.spokeEnds[0], QPointF(200, 56));  // up
    EXPECT_PRED2(near, geometry.spokeEnds[1], QPointF(275, 131)); // right
    EXPECT_PRED2(near, geometry.spokeEnds[2], QPointF(200, 206)); // down
    EXPECT_PRED2(near, geometry.spokeEnds[3], QPointF(125, 131)); // left
    ASSERT_EQ(geometry.rings.size(), 4u);
    // The rings are listed from the inside and lie a quarter of the radius apart: the first is
    // 18.75 px out, at y 112.25.
    EXPECT_PRED2(near, geometry.rings[0][0], QPointF(200, 131 - 75.0 / 4));
    // 120 on the outer ring, −5 at the centre, 50 halfway.
    EXPECT_PRED2(near, geometry.scores[0], geometry.spokeEnds[0]);
    EXPECT_PRED2(near, geometry.scores[1], geometry.centre);
    // The third axis points down, so a score of 50 lies half of 75 px below the centre.
    EXPECT_PRED2(near, geometry.scores[2], QPointF(200, 131 + 37.5));
    // Names centred 26 px beyond the ring.
    EXPECT_PRED2(near, geometry.nameRects[1].center(), QPointF(275 + 26, 131));

    EXPECT_FALSE(layoutRadar({}, {400, 250}, nameSize).drawable);
}

TEST(EvaluationRadar, PaintsInTheHighlightColourAndIgnoresThePointer) {
    const PaletteColors& palette = paletteColorsForMode(QStringLiteral("almond-warm"));
    RadarChartItem item;
    item.setPaletteColors(palette);
    item.setFallbackDevicePixelRatio(kCompareRatio);
    item.setSize({400, 250});
    // Full scores on all four axes make the polygon a diamond with its tips on the outer ring, the
    // top one at (200, 56).
    item.setMetrics(RadarMetricSet({{"收益率", 100}, {"抗风险", 100}, {"稳定性", 100}, {"择时能力", 100}}));
    item.ensureLayout();
    EXPECT_TRUE(item.hasData());
    const QImage image = comparePaint(item, {400, 250}, palette.surface);
    // The score polygon's outline on the outer ring, the fill inside it.
    EXPECT_PRED2(compareNear, comparePixel(image, 200, 56.5), palette.warning);
    // The probe is 20 px right of and 9 px below the centre, well inside the diamond, whose edges
    // satisfy |dx| + |dy| = 75. The fill must differ both from the surface and from the full
    // highlight colour, as a translucent fill does.
    const QRgb fill = comparePixel(image, 220, 140);
    EXPECT_NE(fill, palette.surface);
    EXPECT_FALSE(compareNear(fill, palette.warning));
    // An active index brings up the tooltip in the other two charts but must have no effect here.
    item.setActiveIndex(1);
    EXPECT_FALSE(item.tooltipVisible());
}

} // namespace
} // namespace varnelo
