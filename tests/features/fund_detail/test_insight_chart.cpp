// The insight chart's geometry, tooltip and painting, without a window.
#include "app/theme/palette_colors.h"
#include "features/fund_detail/charts/insight_chart_item.h"
#include "features/fund_detail/charts/insight_chart_layout.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace varnelo {
namespace {

// A fixed width per character keeps the label tests independent of installed fonts: a date such as
// "2025-01-30" has ten characters and is 60 wide.
double insightTextWidth6(const QString& text) {
    return 6.0 * static_cast<double>(text.size());
}

// The axis is fixed at 30, so a value of 15 fills half the plot. Without values each category gets
// 10; a given list may be shorter or longer than the categories, which some tests use. The date
// pattern has room for one digit, so labels keep the same width only up to nine categories.
InsightChartConfig insightBarOnly(int categories, std::vector<double> values = {}) {
    InsightChartConfig config;
    config.type = InsightChartType::BarOnly;
    for (int i = 0; i < categories; ++i) {
        config.categories.append(QStringLiteral("2025-0%1-30").arg(i + 1));
    }
    if (values.empty()) {
        values.assign(static_cast<std::size_t>(categories), 10);
    }
    config.barSeries.push_back({QStringLiteral("净资产"), 0xFF5470D8, std::move(values)});
    config.leftUnit = QStringLiteral("亿");
    config.barTooltipUnit = QStringLiteral("亿");
    config.leftAxisMax = 30;
    return config;
}

// Every bar is 40, so the tooltip's order for equal values can be checked. No line is set; a test
// that needs one adds it.
InsightChartConfig insightGrouped(int categories, int series) {
    InsightChartConfig config;
    config.type = InsightChartType::GroupedBarLine;
    for (int i = 0; i < categories; ++i) {
        config.categories.append(QStringLiteral("Q%1").arg(i + 1));
    }
    for (int j = 0; j < series; ++j) {
        config.barSeries.push_back({QStringLiteral("序列%1").arg(j), 0xFF5470D8,
                                    std::vector<double>(static_cast<std::size_t>(categories), 40)});
    }
    config.leftUnit = QStringLiteral("%");
    config.rightUnit = QStringLiteral("亿");
    config.leftAxisMax = 100;
    return config;
}

// At most three series can be asked for, since the count indexes the list directly. They stack in
// this order from the bottom, and with all three each date adds up to 100: 0.1 + 30.1 + 69.8 and
// 0.2 + 40 + 59.8.
InsightChartConfig insightHolders(int seriesCount) {
    InsightChartConfig config;
    config.type = InsightChartType::StackedArea;
    config.categories = {QStringLiteral("2025-06-30"), QStringLiteral("2025-12-31")};
    const std::vector<std::pair<const char*, std::vector<double>>> all = {
        {"内部持有比例", {0.1, 0.2}}, {"机构持有比例", {30.1, 40}}, {"个人持有比例", {69.8, 59.8}}};
    for (int i = 0; i < seriesCount; ++i) {
        config.barSeries.push_back({QString::fromUtf8(all[i].first), 0xFF7CC576, all[i].second});
    }
    config.leftUnit = QStringLiteral("%");
    config.leftAxisMax = 100;
    config.barTooltipUnit = QString();
    return config;
}

// The largest magnitude is raised by a tenth and then rounded up to a step. 9 becomes 9.9 and fits
// 10, while 9.1 becomes 10.01 and needs 20. A negative value counts by its size, so -30 becomes 33
// and takes 50. NaN is skipped, and a list that is empty or all zeros gets 100.
TEST(InsightChartLayout, NiceAxisMaximaLeaveTenPercentHeadroom) {
    const std::pair<std::vector<double>, double> cases[] = {
        {{9}, 10},   {{9.1}, 20},  {{18.2}, 50}, {{45.4}, 50},  {{45.5}, 100}, {{90.9}, 100},
        {{91}, 150}, {{137}, 200}, {{-30}, 50},  {{0, 0}, 100}, {{}, 100},     {{NAN, 5}, 10},
    };
    for (const auto& [values, max] : cases) {
        EXPECT_EQ(niceAxisMax(values), max) << (values.empty() ? -1 : values[0]);
    }
}

// Six labels mark the fifths of the axis. Amounts in 亿 are rounded to whole numbers, with halves
// going up, so neighbours may repeat on a short axis, while 份 keeps one decimal and drops a
// trailing zero.
TEST(InsightChartLayout, AxisLabelsFollowTheUnit) {
    const struct {
        QString unit;
        double max;
        QStringList labels;
    } cases[] = {
        {"%", 100, {"0%", "20%", "40%", "60%", "80%", "100%"}},
        {"亿", 90, {"0亿", "18亿", "36亿", "54亿", "72亿", "90亿"}},
        {"亿", 2.5, {"0亿", "1亿", "1亿", "2亿", "2亿", "3亿"}}, // 0.5 → 1, 1.5 → 2, 2.5 → 3
        {"份", 2.5, {"0份", "0.5份", "1份", "1.5份", "2份", "2.5份"}},
    };
    for (const auto& c : cases) {
        QStringList labels;
        for (int i = 0; i <= 5; ++i) {
            labels.append(formatInsightAxisValue(c.unit, c.max * i / 5));
        }
        EXPECT_EQ(labels, c.labels) << c.unit.toStdString() << " " << c.max;
    }
}

TEST(InsightChartLayout, BarWidthsFollowTheSlotsAndTheirCaps) {
    const struct {
        const char* name;
        InsightChartConfig config;
        double width;
        double slot;
        double bar;
        double secondBarOffset; // from the first bar of the slot, grouped charts
    } cases[] = {
        {"bars only, 4 categories", insightBarOnly(4), 300, 62, 43.4, 0},
        {"bars only, 2 categories: capped at 64", insightBarOnly(2), 300, 124, 64, 0},
        {"grouped, 3 × 2: capped at 18, 4 apart", insightGrouped(3, 2), 418, 100, 18, 22},
        {"grouped, 2 × 1: capped at 18", insightGrouped(2, 1), 600, 241, 18, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const InsightChartLayout layout = layoutInsightChart(c.config, {c.width, 228});
        EXPECT_DOUBLE_EQ(layout.slotWidth(), c.slot);
        const InsightChartShapes shapes = insightChartShapes(layout, c.config, insightTextWidth6);
        ASSERT_FALSE(shapes.bars.empty());
        EXPECT_NEAR(shapes.bars[0].rect.width(), c.bar, 1e-9);
        // A lone bar is centred in its slot; in a grouped chart the first bar need not be.
        if (c.config.type == InsightChartType::BarOnly) {
            EXPECT_DOUBLE_EQ(shapes.bars[0].rect.center().x(), layout.centerXFor(0));
        }
        if (c.secondBarOffset > 0) {
            EXPECT_DOUBLE_EQ(shapes.bars[1].rect.left() - shapes.bars[0].rect.left(), c.secondBarOffset);
            EXPECT_DOUBLE_EQ(layout.groupWidth(), 46);
        }
    }
}

// On an axis of 30, -5 is held at the baseline with no height, 45 is cut at the top of the plot
// and 15 reaches exactly half. A missing fourth value gives no bar at all, unlike the negative
// one, which keeps a bar of height zero.
TEST(InsightChartLayout, ValuesOutsideTheAxisStayOnItAndShortListsLeaveSlotsEmpty) {
    InsightChartConfig config = insightBarOnly(4, {-5, 45, 15});
    const InsightChartLayout layout = layoutInsightChart(config, {300, 228});
    const InsightChartShapes shapes = insightChartShapes(layout, config, insightTextWidth6);
    ASSERT_EQ(shapes.bars.size(), 3U); // the fourth slot has no value
    EXPECT_DOUBLE_EQ(shapes.bars[0].rect.height(), 0);
    EXPECT_DOUBLE_EQ(shapes.bars[1].rect.top(), layout.plot.top());
    EXPECT_DOUBLE_EQ(shapes.bars[2].rect.height(), layout.plot.height() / 2);
    // With 0 as the second argument the value lands on the baseline instead of being divided by
    // zero.
    EXPECT_DOUBLE_EQ(layout.yFor(50, 0), layout.plot.bottom());

    InsightChartConfig line;
    line.type = InsightChartType::LineArea;
    line.categories = {"a", "b"};
    line.lineSeries = InsightLineSeries{"股票仓位", 0xFF5470D8, {-10, 50, 70}, 0x225470D8};
    line.leftAxisMax = 100;
    const InsightChartLayout lineLayout = layoutInsightChart(line, {300, 228});
    const InsightChartShapes lineShapes = insightChartShapes(lineLayout, line, insightTextWidth6);
    ASSERT_TRUE(lineShapes.line);
    ASSERT_EQ(lineShapes.line->points.size(), 2U); // the value beyond the last slot is not drawn
    EXPECT_DOUBLE_EQ(lineShapes.line->points[0].y(), lineLayout.plot.bottom());
    // The fill has two more corners than the line has points, which close the shape.
    EXPECT_EQ(lineShapes.line->area.size(), 4);
}

// The tolerance helps only above and below: ten below the plot still hits, thirteen does not.
// Beside the plot it finds no slot to return, so x = 24 and x = 287 give none. Inside, the slot is
// the whole part of the distance divided by 62: (189 - 34) / 62 = 2.5 gives slot 2.
TEST(InsightChartLayout, TheHitTestAllowsTwelvePixelsAroundThePlotButNoSlotBesideIt) {
    const InsightChartConfig config = insightBarOnly(4);
    const InsightChartLayout layout = layoutInsightChart(config, {300, 228}); // plot 34..282, 12..198
    const struct {
        QPointF point;
        std::optional<int> slot;
    } cases[] = {
        {{34 - 10, 100}, std::nullopt}, // in the margin left of the first slot
        {{40, 198 + 10}, 0},
        {{34 + 62 * 2.5, 198 + 10}, 2},
        {{40, 198 + 13}, std::nullopt},
        {{40, 12 - 11}, 0},
        {{281.9, 100}, 3},
        {{282 + 5, 100}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(layout.hitTest(c.point), c.slot) << c.point.x() << "," << c.point.y();
    }
}

// The slot count does not drop to zero, so the slot width stays defined and equals the whole plot,
// 248. The single value is still drawn as a bar, while the tooltip has no category to name and
// shows dashes.
TEST(InsightChartLayout, WithoutCategoriesOneSlotSpansThePlotAndNoLabelIsDrawn) {
    InsightChartConfig config = insightBarOnly(0, {12});
    const InsightChartLayout layout = layoutInsightChart(config, {300, 228});
    EXPECT_EQ(layout.slotCount, 1);
    EXPECT_DOUBLE_EQ(layout.slotWidth(), 248);
    const InsightChartShapes shapes = insightChartShapes(layout, config, insightTextWidth6);
    EXPECT_TRUE(shapes.categoryLabels.empty());
    EXPECT_EQ(shapes.bars.size(), 1U);
    EXPECT_EQ(insightTooltipData(config, 0).title, QStringLiteral("--"));
}

TEST(InsightChartLayout, CategoryLabelsTakeOneLineAndThinOutUntilTheirTextsStandApart) {
    // "2025-01-30" is 60 wide; neighbouring texts keep 6 apart. Every label in a 68 slot; every
    // second in 62 (all would leave 2 between texts); every second in 41, every third in 31,
    // every seventh in 10.3. The chart's bottom inset holds one line.
    const struct {
        int categories;
        double width;
        std::size_t labels;
        int lines;
    } cases[] = {{4, 324, 4, 1}, {4, 300, 2, 1}, {6, 300, 3, 1}, {8, 300, 3, 1}, {24, 300, 4, 1}};
    for (const auto& c : cases) {
        // The leading colons pick GoogleTest's namespace, because varnelo has a testing namespace
        // of its own.
        SCOPED_TRACE(::testing::Message() << c.categories << " in " << c.width);
        // Starting from no categories leaves the series empty, so the chart draws labels and no
        // bars. The loop then adds one fixed date, which keeps every label 60 wide even for 24
        // categories.
        InsightChartConfig config = insightBarOnly(0);
        for (int i = 0; i < c.categories; ++i) {
            config.categories.append(QStringLiteral("2025-01-30"));
        }
        const InsightChartLayout layout = layoutInsightChart(config, {c.width, 228});
        const InsightChartShapes shapes = insightChartShapes(layout, config, insightTextWidth6);
        // The counts follow from the step, beginning with the first label: every third of eight
        // keeps 0, 3 and 6, and every seventh of 24 keeps 0, 7, 14 and 21.
        ASSERT_EQ(shapes.categoryLabels.size(), c.labels);
        EXPECT_EQ(shapes.categoryLabels[0].lines.size(), c.lines);
        // A label's box can be wider than its text, so the spacing is measured from the text's own
        // edges, half the widest line on either side of the box's centre.
        const auto textHalf = [](const InsightTextBox& box) {
            double widest = 0;
            for (const QString& line : box.lines) {
                widest = std::max(widest, insightTextWidth6(line));
            }
            return widest / 2;
        };
        for (std::size_t i = 1; i < shapes.categoryLabels.size(); ++i) {
            const InsightTextBox& left = shapes.categoryLabels[i - 1];
            const InsightTextBox& right = shapes.categoryLabels[i];
            EXPECT_EQ(left.lines.join(QString()), QStringLiteral("2025-01-30"));
            // The boxes may touch but not overlap; the tiny allowance covers rounding in the slot
            // positions.
            EXPECT_LE(left.rect.right(), right.rect.left() + 1e-9);
            EXPECT_GE((right.rect.center().x() - textHalf(right)) - (left.rect.center().x() + textHalf(left)),
                      6 - 1e-9);
        }
    }
    // A width of 40 holds six characters, yet the break comes after the hyphen at five, not in the
    // middle of the month.
    EXPECT_EQ(wrapInsightLabel("2025-01-30", 40, insightTextWidth6), (QStringList{"2025-", "01-30"}));
}

// On the first date the two lower bands reach 0.1 + 30.1 = 30.2, and the top band of 69.8 has its
// middle at 30.2 + 34.9 = 65.1. A single series gives no position. The running totals are indexed
// by series and then by slot, so [2][1] is the full height of the second date.
TEST(InsightChartLayout, AStackHoveredShowsItsTopBandsMiddleOnlyWithTwoSeriesOrMore) {
    const InsightChartLayout one = layoutInsightChart(insightHolders(1), {300, 228});
    EXPECT_FALSE(one.stackedCenterYFor(0));
    const InsightChartLayout three = layoutInsightChart(insightHolders(3), {300, 228});
    ASSERT_TRUE(three.stackedCenterYFor(0));
    EXPECT_DOUBLE_EQ(*three.stackedCenterYFor(0), three.yForLeft(30.2 + 69.8 / 2));
    EXPECT_DOUBLE_EQ(three.topStackValueFor(0), 69.8);
    EXPECT_EQ(formatCompactNumber(three.topStackValueFor(0)), QStringLiteral("69.80"));
    EXPECT_DOUBLE_EQ(three.stackedTotals[2][1], 100);
}

// The holders are stored from the smallest to the largest and come out reversed. The bar-only
// tooltip adds 规模 to the series name, so its label differs from the one in the config.
TEST(InsightChartTooltip, RowsAreSortedByValueWithTheChartsUnits) {
    const InsightTooltipData holder = insightTooltipData(insightHolders(3), 0);
    std::vector<std::pair<QString, QString>> rows;
    for (const InsightTooltipItem& item : holder.items) {
        rows.emplace_back(item.label, item.valueText);
    }
    const std::vector<std::pair<QString, QString>> expected = {
        {"个人持有比例", "69.80"}, {"机构持有比例", "30.10"}, {"内部持有比例", "0.10"}};
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(holder.title, QStringLiteral("2025-06-30"));

    const InsightTooltipData scale = insightTooltipData(insightBarOnly(2, {12.5, 3}), 0);
    ASSERT_EQ(scale.items.size(), 1U);
    EXPECT_EQ(scale.items[0].label + QStringLiteral(": ") + scale.items[0].valueText,
              QStringLiteral("净资产规模: 12.50亿"));

    // Equal values keep their order; a slot beyond the categories has a dashed title and no rows.
    InsightChartConfig equal = insightGrouped(1, 3);
    EXPECT_EQ(insightTooltipData(equal, 0).items[2].label, QStringLiteral("序列2"));
    EXPECT_EQ(insightTooltipData(equal, 0).items[0].valueText, QStringLiteral("40.00"));
    EXPECT_EQ(insightTooltipData(equal, 5).title, QStringLiteral("--"));
    EXPECT_TRUE(insightTooltipData(equal, 5).items.empty());

    // Values get two decimals. A percent sign is left off in the tooltip although the axis labels
    // show it, while the other units are appended.
    const std::pair<QString, QString> units[] = {
        {"", "3.50"}, {"%", "3.50"}, {"亿", "3.50亿"}, {"份", "3.50份"}};
    for (const auto& [unit, text] : units) {
        EXPECT_EQ(formatInsightTooltipValue(unit, 3.5), text);
    }
}

// The sweep also covers pointers outside the chart, so both limits are reached on each axis. At a
// width of 191 there is no room left to move the card, and its x stays at the left limit of 12.
TEST(InsightChartTooltip, TheCardStaysWithinTheChart) {
    for (double y = -50; y <= 400; y += 25) {
        const QPointF at = insightTooltipPosition({100, y}, {300, 228});
        EXPECT_GE(at.y(), 10);
        EXPECT_LE(at.y(), 118);
    }
    for (double x = -50; x <= 400; x += 25) {
        const QPointF wide = insightTooltipPosition({x, 100}, {300, 228});
        EXPECT_GE(wide.x(), 12);
        EXPECT_LE(wide.x(), 120);
        EXPECT_EQ(insightTooltipPosition({x, 100}, {191, 228}).x(), 12);
    }
    // Away from the limits the card sits 12 to the right of the pointer and 88 above it.
    EXPECT_EQ(insightTooltipPosition({50, 150}, {300, 228}), QPointF(62, 62));
}

// ---- Painting into an image.

constexpr double kInsightRatio = 2;

// Positions are given in the chart's own units, while QImage::pixel counts physical pixels, hence
// the scaling. Rounding down picks the pixel that contains the point: 2.5 becomes pixel 5 at ratio
// 2.
QRgb insightProbe(const QImage& image, double x, double y) {
    return image.pixel(static_cast<int>(std::floor(x * kInsightRatio)),
                       static_cast<int>(std::floor(y * kInsightRatio)));
}

// The image is the 300 by 228 chart at ratio 2. Its size, the ratio and the item's size set in
// insightPaintBoth must change together, or the probes would read the wrong places.
QImage insightPaint(InsightChartItem& item, QRgb background) {
    QImage image(QSize(600, 456), QImage::Format_ARGB32_Premultiplied);
    // Set before the painter opens, so that the item paints in chart units and not in physical
    // pixels.
    image.setDevicePixelRatio(kInsightRatio);
    image.fill(background);
    QPainter painter(&image);
    item.paint(&painter);
    return image;
}

// A few steps per channel are allowed for blending and rounding. Alpha is not compared.
bool insightNear(QRgb actual, QRgb expected) {
    return std::abs(qRed(actual) - qRed(expected)) <= 6 && std::abs(qGreen(actual) - qGreen(expected)) <= 6 &&
           std::abs(qBlue(actual) - qBlue(expected)) <= 6;
}

// Blends a colour over an opaque one, channel by channel. A red of 84 at 0x22 / 255 over 255 gives
// 11.2 + 221 = 232.2, rounded to 232.
QRgb insightOver(QRgb top, double alpha, QRgb below) {
    const auto mix = [&](int a, int b) { return static_cast<int>(std::lround(a * alpha + b * (1 - alpha))); };
    return qRgb(mix(qRed(top), qRed(below)), mix(qGreen(top), qGreen(below)), mix(qBlue(top), qBlue(below)));
}

// The item is kept beside its images because the tests ask its layout and shapes where to probe.
struct InsightPainted {
    std::unique_ptr<InsightChartItem> item;
    QImage plain;
    QImage active;
};

// The same item is painted twice, first with no slot active and then with the given one, so
// whatever differs between the images is a hover mark. The size and config have to be set before
// the layout is made, and the layout before painting. Tests that need no hover pass -1 and use the
// plain image.
InsightPainted insightPaintBoth(const InsightChartConfig& config, const PaletteColors& palette, int active) {
    InsightPainted painted{std::make_unique<InsightChartItem>(), {}, {}};
    painted.item->setPaletteColors(palette);
    painted.item->setFallbackDevicePixelRatio(kInsightRatio);
    painted.item->setSize({300, 228});
    painted.item->setConfig(InsightChartData(config));
    painted.item->ensureLayout();
    painted.plain = insightPaint(*painted.item, palette.surface);
    painted.item->setActiveIndex(active);
    painted.active = insightPaint(*painted.item, palette.surface);
    return painted;
}

TEST(InsightChartPaint, EachKindDrawsItsSeriesAndTheHoverMarks) {
    for (const char* mode : {"steel-blue", "dark"}) {
        SCOPED_TRACE(mode);
        const PaletteColors& palette = paletteColorsForMode(QString::fromLatin1(mode));
        {
            // Bars only: the bar in its colour, the hovered band beside it, the guide through it.
            const InsightPainted bars = insightPaintBoth(insightBarOnly(4, {15, 15, 15, 15}), palette, 1);
            const InsightChartLayout& layout = bars.item->chartLayout();
            // The bar reaches 21.7 to either side of x and the slot 31, so x - 10 lies in the bar
            // and x + 26 in the free strip beside it. The bars fill the lower half of the plot: y
            // = 180 is at bar height, while 30 and 60 are above it, where only the guide and the
            // hovered band can show.
            const double x = layout.centerXFor(1);
            EXPECT_PRED2(insightNear, insightProbe(bars.plain, x - 10, 180), 0xFF5470D8);
            EXPECT_PRED2(insightNear, insightProbe(bars.plain, x + 26, 180), palette.surface);
            EXPECT_NE(insightProbe(bars.active, x + 26, 180), insightProbe(bars.plain, x + 26, 180));
            EXPECT_PRED2(insightNear, insightProbe(bars.active, x + 0.25, 30),
                         insightProbe(bars.active, x + 0.25, 60));
            EXPECT_NE(insightProbe(bars.active, x + 0.25, 30), insightProbe(bars.plain, x + 0.25, 30));
        }
        {
            // Line over an area: the fill below the line, a marker on each point, larger when hovered.
            InsightChartConfig line;
            line.type = InsightChartType::LineArea;
            line.categories = {"a", "b", "c", "d"};
            line.lineSeries = InsightLineSeries{"股票仓位", 0xFF5470D8, {50, 50, 50, 50}, 0x225470D8};
            line.leftAxisMax = 100;
            const InsightPainted painted = insightPaintBoth(line, palette, 2);
            const InsightChartLayout& layout = painted.item->chartLayout();
            // All four values are equal, so the line is level and one y serves for every slot.
            const double y = layout.yForLeft(50);
            // 20 to the side is clear of the marker, and 40 down is inside the fill, whose own
            // alpha of 0x22 decides the blend.
            EXPECT_PRED2(insightNear, insightProbe(painted.plain, layout.centerXFor(1) + 20, y + 40),
                         insightOver(0xFF5470D8, 0x22 / 255.0, palette.surface));
            EXPECT_PRED2(insightNear, insightProbe(painted.plain, layout.centerXFor(2), y), 0xFF5470D8);
            // 2.5 to 3 px from the centre: the white ring of a marker, the colour of a hovered one.
            EXPECT_PRED2(insightNear, insightProbe(painted.plain, layout.centerXFor(2) + 2.5, y),
                         palette.surface);
            EXPECT_PRED2(insightNear, insightProbe(painted.active, layout.centerXFor(2) + 2.5, y),
                         0xFF5470D8);
        }
        {
            // Stacked: the top band at 90 %, its badge at the left of the plot when hovered.
            const InsightPainted stacked = insightPaintBoth(insightHolders(3), palette, 0);
            const InsightChartLayout& layout = stacked.item->chartLayout();
            // Halfway between the two dates the lower bands end at about 35, so the value 60 lies
            // well inside the top band there and away from the marks at either slot.
            const double x = (layout.centerXFor(0) + layout.centerXFor(1)) / 2;
            const double y = layout.yForLeft(60);
            EXPECT_PRED2(insightNear, insightProbe(stacked.plain, x, y),
                         insightOver(0xFF7CC576, 0.9, palette.surface));
            const double badgeY = *layout.stackedCenterYFor(0);
            // The plain image shows the bare card at this spot, which ties the change in the other
            // image to the badge.
            EXPECT_PRED2(insightNear, insightProbe(stacked.plain, 4, badgeY), palette.surface);
            EXPECT_FALSE(insightNear(insightProbe(stacked.active, 4, badgeY), palette.surface));
        }
    }
}

TEST(InsightChartPaint, GroupedBarsKeepTheirSeriesColoursUnderTheLine) {
    const PaletteColors& palette = paletteColorsForMode(QStringLiteral("steel-blue"));
    InsightChartConfig config = insightGrouped(4, 3);
    const QRgb colors[] = {0xFF5470D8, 0xFFB8D93B, 0xFF5A5D80};
    for (std::size_t j = 0; j < 3; ++j) {
        config.barSeries[j].color = colors[j];
        config.barSeries[j].values = {20, 40, 60, 80};
    }
    config.lineSeries =
        InsightLineSeries{QStringLiteral("净资产"), 0xFFFF8A34, {10, 10, 10, 10}, std::nullopt};
    const InsightPainted painted = insightPaintBoth(config, palette, -1);
    const std::vector<InsightBar>& bars = painted.item->shapes().bars;
    ASSERT_EQ(bars.size(), 12U);
    // Bars are listed slot by slot with the series in order inside each, so the index modulo 3
    // gives the series and its colour.
    for (std::size_t i = 0; i < bars.size(); ++i) {
        SCOPED_TRACE(i);
        // Low in the bar: above the baseline, below the line.
        const QPointF probe(bars[i].rect.center().x(), bars[i].rect.bottom() - 3);
        EXPECT_PRED2(insightNear, insightProbe(painted.plain, probe.x(), probe.y()), colors[i % 3]);
    }
    // The line's markers lie over the bars: a dot in the line's colour ringed by the card's.
    const QPointF point = painted.item->shapes().line->points[1];
    EXPECT_PRED2(insightNear, insightProbe(painted.plain, point.x(), point.y()), 0xFFFF8A34);
    EXPECT_PRED2(insightNear, insightProbe(painted.plain, point.x() + 3, point.y()), palette.surface);
}

TEST(InsightChartPaint, CrowdedMarkersEachCoverTheDotBeforeThem) {
    // 60 points on a 300 wide chart: about 4 px apart, so each marker's ring reaches into the dot
    // before it and the markers must be drawn one after the other.
    const PaletteColors& palette = paletteColorsForMode(QStringLiteral("steel-blue"));
    InsightChartConfig line;
    line.type = InsightChartType::LineArea;
    for (int i = 0; i < 60; ++i) {
        line.categories.append(QString::number(i));
    }
    line.lineSeries = InsightLineSeries{"股票仓位", 0xFF5470D8, std::vector<double>(60, 50), std::nullopt};
    line.leftAxisMax = 100;
    const InsightPainted painted = insightPaintBoth(line, palette, -1);
    const InsightChartLayout& layout = painted.item->chartLayout();
    // Guards the premise: with wider slots the markers would no longer reach into one another and
    // the probes below would say nothing about their order.
    ASSERT_LT(layout.slotWidth(), 6.4);
    const double y = layout.yForLeft(50);
    for (const int i : {10, 30}) {
        SCOPED_TRACE(i);
        const double x = layout.centerXFor(i);
        // With slots of about 4, both probes lie about 3 from a neighbouring centre, within its
        // ring. On the left the dot still shows because it was painted over the earlier ring; on
        // the right the next marker has covered it. Drawing all rings first, or going from right
        // to left, would change one of the two.
        EXPECT_PRED2(insightNear, insightProbe(painted.plain, x - 1, y), 0xFF5470D8);
        EXPECT_PRED2(insightNear, insightProbe(painted.plain, x + 1, y), palette.surface);
    }
}

// Changing the config does not reset the selection: index 3 stays although only slots 0 and 1
// remain. The tooltip therefore stays open, with dashes as its title and no rows.
TEST(InsightChartPaint, ASelectionBeyondNewCategoriesDrawsNothingAndShowsADashedTooltip) {
    const PaletteColors& palette = paletteColorsForMode(QStringLiteral("steel-blue"));
    InsightPainted painted = insightPaintBoth(insightBarOnly(4), palette, 3);
    EXPECT_TRUE(painted.item->tooltipVisible());
    painted.item->setConfig(InsightChartData(insightBarOnly(2)));
    painted.item->ensureLayout();
    EXPECT_EQ(painted.item->activeIndex(), 3);
    EXPECT_TRUE(painted.item->tooltipVisible());
    EXPECT_EQ(painted.item->tooltipTitle(), QStringLiteral("--"));
    EXPECT_TRUE(painted.item->tooltipItems().isEmpty());
    // Painted while index 3 is still active, then compared with the chart after clearing it. The
    // images must match in every pixel, so the stale index leaves no mark.
    const QImage after = insightPaint(*painted.item, palette.surface);
    painted.item->clearActiveIndex();
    EXPECT_EQ(after, insightPaint(*painted.item, palette.surface));
}

} // namespace
} // namespace varnelo
