/*
 * Computes where everything in an insight chart goes from the configuration, the size and a
 * text-measuring function, without a painter. layoutInsightChart comes first and fixes the plot,
 * slots, axis maxima and stacked totals; insightChartShapes turns that into grid lines, labels,
 * bars, lines and bands. Both need the same configuration, since the bands look up their series by
 * the position of their totals. The other functions serve the selected slot: the hit test, the
 * hovered band, value badges and the tooltip's text and place. Non-finite values count as 0, and
 * series values beyond an axis are drawn at its end.
 */
#include "features/fund_detail/charts/insight_chart_layout.h"

#include <algorithm>
#include <cmath>

namespace varnelo {
namespace {

constexpr double _kInsightAxisLabelWidth = 28;
// Half of a label box's height: the box is centred on its grid line, 8 above and 8 below.
constexpr double _kInsightAxisLabelHalfHeight = 8;
constexpr double _kInsightCategoryGap = 8;
constexpr double _kInsightCategoryLineHeight = 14;
// Space kept between the texts of neighbouring category labels.
constexpr double _kInsightCategorySpacing = 6;
// A lone bar takes 0.7 of its slot up to this width: 56 in a slot of 80, but 64, not 70, in a slot
// of 100.
constexpr double _kInsightBarOnlyCap = 64;
constexpr double _kInsightGroupedBarCap = 18;
constexpr double _kInsightGroupedBarGap = 4;
constexpr double _kInsightTooltipOffsetX = 12;
constexpr double _kInsightTooltipOffsetY = 88;

// NaN passes through std::clamp unchanged and would end up in the coordinates, so values are
// cleaned before any arithmetic.
double _insightFinite(double value) {
    return std::isfinite(value) ? value : 0;
}

// The value at a slot, none when the list is shorter.
std::optional<double> _insightValueAt(const std::vector<double>& values, int slot) {
    // The sign is tested before the cast, which would turn a negative slot into a huge index.
    if (slot < 0 || static_cast<std::size_t>(slot) >= values.size()) {
        return std::nullopt;
    }
    return _insightFinite(values[static_cast<std::size_t>(slot)]);
}

// Values beyond the last slot are ignored, and slots beyond the last value get no point or bar.
int _insightPointCount(const InsightChartLayout& layout, const std::vector<double>& values) {
    return std::min(layout.slotCount, static_cast<int>(values.size()));
}

// A value of 30 on an axis to 50 in a plot 200 high gives 120. Negative values give 0, so no bar
// hangs below the baseline.
double _insightBarHeight(const InsightChartLayout& layout, double value) {
    // A configured maximum may be 0, which must not become a divisor.
    if (layout.leftAxisMax <= 0) {
        return 0;
    }
    return layout.plot.height() * std::clamp(value / layout.leftAxisMax, 0.0, 1.0);
}

// Points sit at the slots' centres and may be fewer than the slots. `axisMax` is passed in because
// a line may use the right axis or the left one.
InsightLinePoints _insightLinePoints(const InsightChartLayout& layout, const InsightLineSeries& series,
                                     double axisMax, bool fill) {
    InsightLinePoints line;
    line.color = series.color;
    const int count = _insightPointCount(layout, series.values);
    for (int i = 0; i < count; ++i) {
        line.points.emplace_back(layout.centerXFor(i),
                                 layout.yFor(_insightFinite(series.values[i]), axisMax));
    }
    // Closes the area along the plot's bottom: from under the first point, through all points, to
    // under the last. fillColor is set only here, so its presence tells the painter that the area
    // exists.
    if (fill && series.fillColor && !line.points.empty()) {
        line.fillColor = series.fillColor;
        line.area.append(QPointF(line.points.front().x(), layout.plot.bottom()));
        for (const QPointF& point : line.points) {
            line.area.append(point);
        }
        line.area.append(QPointF(line.points.back().x(), layout.plot.bottom()));
    }
    return line;
}

void _insightCategoryLabels(InsightChartShapes& shapes, const InsightChartLayout& layout,
                            const InsightChartConfig& config, const InsightTextWidth& textWidth) {
    // Counts the real categories; slotCount is 1 even when there are none.
    const int count = std::min(layout.slotCount, static_cast<int>(config.categories.size()));
    if (count == 0) {
        return;
    }
    const double slot = layout.slotWidth();
    double widest = 0;
    for (int i = 0; i < count; ++i) {
        widest = std::max(widest, textWidth(config.categories[i]));
    }
    // One line each: a second would fall below the chart (its bottom inset holds one). Every label
    // when each text stays 6 px from the next, else every k-th.
    const double room = slot - _kInsightCategorySpacing;
    // In slots 20 wide with a widest text of 36, the room is 14, so the step is ceil(42 / 20) = 3
    // and labels 0, 3, 6 and so on are drawn.
    const int step =
        widest <= room ? 1
                       : std::max(1, static_cast<int>(std::ceil((widest + _kInsightCategorySpacing) / slot)));
    // Starts at the first category, so the last one is labelled only when the step lands on it:
    // ten categories at a step of 3 end on index 9, eleven still end there.
    for (int i = 0; i < count; i += step) {
        const double width = slot * step;
        InsightTextBox box;
        // The step was chosen so that the widest text fits this width, so wrapInsightLabel gives
        // back a single line here.
        box.lines = wrapInsightLabel(config.categories[i], step == 1 ? room : width, textWidth);
        box.rect = QRectF(layout.centerXFor(i) - width / 2, layout.plot.bottom() + _kInsightCategoryGap,
                          width, _kInsightCategoryLineHeight * box.lines.size());
        shapes.categoryLabels.push_back(std::move(box));
    }
}

} // namespace

// In a slot 100 wide the group of bars takes 46 when a line is drawn over them, and 70 in other
// kinds.
double InsightChartLayout::groupWidth() const {
    return slotWidth() * (type == InsightChartType::GroupedBarLine ? 0.46 : 0.7);
}

double InsightChartLayout::yFor(double value, double axisMax) const {
    // Written as a negated comparison so that a NaN maximum also ends at the baseline.
    if (!(axisMax > 0)) {
        return plot.bottom();
    }
    // y grows downwards, so the height is taken off the bottom. With the bottom at 170 and a
    // height of 150, 30 on an axis to 50 gives 170 - 90 = 80.
    return plot.bottom() - plot.height() * std::clamp(_insightFinite(value) / axisMax, 0.0, 1.0);
}

// Gives 0 for a slot out of range, and for kinds that are not stacked, where the list is empty.
double InsightChartLayout::topStackValueFor(int slot) const {
    if (slot < 0 || slot >= static_cast<int>(topStackValues.size())) {
        return 0;
    }
    return topStackValues[static_cast<std::size_t>(slot)];
}

// Needs two series, because the middle is taken between the last total and the one before it.
// Totals of 70 and 40 give the height for 55.
std::optional<double> InsightChartLayout::stackedCenterYFor(int slot) const {
    if (type != InsightChartType::StackedArea || stackedTotals.size() < 2 || slot < 0 || slot >= slotCount) {
        return std::nullopt;
    }
    const double top = stackedTotals.back()[static_cast<std::size_t>(slot)];
    const double below = stackedTotals[stackedTotals.size() - 2][static_cast<std::size_t>(slot)];
    return yForLeft(below + (top - below) / 2);
}

std::optional<int> InsightChartLayout::hitTest(QPointF point) const {
    const QRectF grown =
        plot.adjusted(-kInsightHitMargin, -kInsightHitMargin, kInsightHitMargin, kInsightHitMargin);
    // Tests the plot's width first, which keeps the division below from using an empty plot. The
    // right and bottom edges are excluded.
    if (!(plot.width() > 0) || point.x() < grown.left() || point.x() >= grown.right() ||
        point.y() < grown.top() || point.y() >= grown.bottom()) {
        return std::nullopt;
    }
    // floor, not a plain cast: a pointer slightly left of the plot gives -1 and is rejected, where
    // truncation would give slot 0.
    const int slot = static_cast<int>(std::floor((point.x() - plot.left()) / slotWidth()));
    if (slot < 0 || slot >= slotCount) {
        return std::nullopt;
    }
    return slot;
}

// Fills in the geometry that the later functions read. Right inset and plot depend on the type, so
// the type has to be known before the plot is set.
InsightChartLayout layoutInsightChart(const InsightChartConfig& config, QSizeF size) {
    InsightChartLayout layout;
    layout.size = size;
    layout.type = config.type;
    layout.rightInset =
        config.type == InsightChartType::GroupedBarLine ? kInsightChartRightWithAxis : kInsightChartRight;
    layout.slotCount = std::max(1, static_cast<int>(config.categories.size()));
    // A configured maximum is taken as it is. Otherwise it comes from the values of all series,
    // the line's included even when the line gets its own axis below.
    layout.leftAxisMax = config.leftAxisMax ? *config.leftAxisMax : niceAxisMax(collectInsightValues(config));
    // A right axis needs a line, at least one bar series and a right unit. Without it rightAxisMax
    // stays unset and the line is measured on the left axis.
    if (config.lineSeries && !config.barSeries.empty() && !config.rightUnit.isEmpty()) {
        layout.rightAxisMax = niceAxisMax(config.lineSeries->values);
    }
    // A size smaller than the insets gives a negative width or height here, so users of the plot
    // test for greater than 0.
    layout.plot = QRectF(QPointF(layout.leftInset, kInsightChartTop),
                         QPointF(size.width() - layout.rightInset, size.height() - kInsightChartBottom));
    // Running sums, one list per series: values 10, 20 and 30 at a slot become 10, 30 and 60. Each
    // list has one entry per slot, which lets stackedCenterYFor index it without a further check.
    if (config.type == InsightChartType::StackedArea && !config.barSeries.empty()) {
        std::vector<double> below(static_cast<std::size_t>(layout.slotCount), 0.0);
        for (const InsightBarSeries& series : config.barSeries) {
            std::vector<double> totals = below;
            for (int i = 0; i < layout.slotCount; ++i) {
                // A missing value adds 0, so the band has no thickness there but its outline stays
                // complete.
                totals[static_cast<std::size_t>(i)] += _insightValueAt(series.values, i).value_or(0);
            }
            layout.stackedTotals.push_back(totals);
            below = std::move(totals);
        }
        // Kept apart from the totals, which no longer show the last series' own value; the value
        // badge displays it.
        for (int i = 0; i < layout.slotCount; ++i) {
            layout.topStackValues.push_back(_insightValueAt(config.barSeries.back().values, i).value_or(0));
        }
    }
    return layout;
}

// Rounds up to a limit that five grid steps divide evenly. 42 is padded to 46.2 and gives 50; 95
// becomes 104.5, which is past the fixed limits and gives ceil(2.09) * 50 = 150. Signs are
// ignored, so -42 also gives 50.
double niceAxisMax(const std::vector<double>& values) {
    double largest = 0;
    for (const double value : values) {
        largest = std::max(largest, std::abs(_insightFinite(value)));
    }
    // No values, or nothing but zeros, still needs an axis to draw the grid on.
    if (largest <= 0) {
        return 100;
    }
    const double padded = largest * 1.1;
    for (const double limit : {10.0, 20.0, 50.0, 100.0}) {
        if (padded <= limit) {
            return limit;
        }
    }
    return std::ceil(padded / 50) * 50;
}

std::vector<double> collectInsightValues(const InsightChartConfig& config) {
    std::vector<double> values;
    for (const InsightBarSeries& series : config.barSeries) {
        values.insert(values.end(), series.values.begin(), series.values.end());
    }
    if (config.lineSeries) {
        values.insert(values.end(), config.lineSeries->values.begin(), config.lineSeries->values.end());
    }
    return values;
}

// The two units tested here are rounded to whole numbers; others keep one decimal when the value
// is not whole. A grid value of 1.4 thus reads as 1 with "%", and as 1.4 with another unit.
QString formatInsightAxisValue(const QString& unit, double value) {
    value = _insightFinite(value);
    if (unit == QStringLiteral("%") || unit == QStringLiteral("亿")) {
        return QString::number(static_cast<long long>(std::round(value))) + unit;
    }
    if (value == std::floor(value)) {
        return QString::number(static_cast<long long>(value)) + unit;
    }
    return QString::number(value, 'f', 1) + unit;
}

QString formatCompactNumber(double value) {
    return QString::number(_insightFinite(value), 'f', 2);
}

// Splits a text into at most two lines. A text that fits, or a single character that cannot be
// split, comes back as it is.
QStringList wrapInsightLabel(const QString& text, double width, const InsightTextWidth& textWidth) {
    if (textWidth(text) <= width || text.size() < 2) {
        return {text};
    }
    // The first line gets at least one character even if that is too wide, and the loop's bound
    // leaves at least one for the second.
    qsizetype fits = 1;
    while (fits + 1 < text.size() && textWidth(text.left(fits + 1)) <= width) {
        ++fits;
    }
    // Break after a dash when the first line has one ("2024-" / "06-30").
    const qsizetype dash = text.left(fits).lastIndexOf(QLatin1Char('-'));
    // With room for eight characters, "2024-06-30" breaks into "2024-06-" and "30". A dash in
    // first place does not count, as it would leave the first line with nothing but the dash.
    if (dash > 0) {
        fits = dash + 1;
    }
    QString rest = text.mid(fits);
    if (textWidth(rest) > width) {
        const QString ellipsis = QStringLiteral("…");
        // Shortens until the text and its ellipsis fit, but keeps one character, so a very narrow
        // width can still be exceeded.
        while (rest.size() > 1 && textWidth(rest + ellipsis) > width) {
            rest.chop(1);
        }
        rest += ellipsis;
    }
    return {text.left(fits), rest};
}

InsightChartShapes insightChartShapes(const InsightChartLayout& layout, const InsightChartConfig& config,
                                      const InsightTextWidth& textWidth) {
    InsightChartShapes shapes;
    // Returns with no grid lines; the chart item takes an empty gridYs as a sign that there is
    // nothing to draw or hit.
    if (!(layout.plot.width() > 0) || !(layout.plot.height() > 0)) {
        return shapes;
    }
    const QRectF& plot = layout.plot;
    // Six lines for five equal steps, bottom first: an axis to 50 is labelled 0, 10, 20, 30, 40,
    // 50. The painter relies on the first being the baseline.
    for (int i = 0; i <= 5; ++i) {
        const double y = plot.bottom() - plot.height() * i / 5;
        shapes.gridYs.push_back(y);
        shapes.leftLabels.push_back({{formatInsightAxisValue(config.leftUnit, layout.leftAxisMax * i / 5)},
                                     QRectF(0, y - _kInsightAxisLabelHalfHeight, _kInsightAxisLabelWidth,
                                            2 * _kInsightAxisLabelHalfHeight),
                                     Qt::AlignRight | Qt::AlignVCenter});
        // Right labels share the left axis's grid lines, so each line carries one value from
        // either scale.
        if (layout.rightAxisMax) {
            shapes.rightLabels.push_back(
                {{formatInsightAxisValue(config.rightUnit, *layout.rightAxisMax * i / 5)},
                 QRectF(plot.right() + 10, y - _kInsightAxisLabelHalfHeight, layout.rightInset - 10,
                        2 * _kInsightAxisLabelHalfHeight),
                 Qt::AlignLeft | Qt::AlignVCenter});
        }
    }
    const double slot = layout.slotWidth();
    switch (config.type) {
    case InsightChartType::BarOnly:
        // This kind draws the first series only.
        if (!config.barSeries.empty()) {
            const InsightBarSeries& series = config.barSeries.front();
            const double width = std::min(slot * 0.7, _kInsightBarOnlyCap);
            for (int i = 0; i < _insightPointCount(layout, series.values); ++i) {
                const double height = _insightBarHeight(layout, _insightFinite(series.values[i]));
                shapes.bars.push_back(
                    {QRectF(layout.centerXFor(i) - width / 2, plot.bottom() - height, width, height),
                     series.color, 2});
            }
        }
        break;
    case InsightChartType::GroupedBarLine: {
        const double group = layout.groupWidth();
        const double count = static_cast<double>(config.barSeries.size());
        // The extra 0.4 sets aside part of the group for gaps, and the lower limit of 1 covers a
        // chart without bars. Two series in a slot of 100 get 46 / 2.4 = 19.2, held to 18, so the
        // second bar starts 22 after the first.
        const double width = std::min(group / std::max(count + 0.4, 1.0), _kInsightGroupedBarCap);
        for (int i = 0; i < layout.slotCount; ++i) {
            for (std::size_t j = 0; j < config.barSeries.size(); ++j) {
                const auto value = _insightValueAt(config.barSeries[j].values, i);
                // A missing value draws no bar but keeps its place, so the bars of a series stay
                // at the same offset in each slot.
                if (!value) {
                    continue;
                }
                const double height = _insightBarHeight(layout, *value);
                const double left = layout.centerXFor(i) - group / 2 +
                                    static_cast<double>(j) * (width + _kInsightGroupedBarGap);
                shapes.bars.push_back(
                    {QRectF(left, plot.bottom() - height, width, height), config.barSeries[j].color, 3});
            }
        }
        if (config.lineSeries && !config.lineSeries->values.empty()) {
            shapes.line = _insightLinePoints(layout, *config.lineSeries,
                                             layout.rightAxisMax.value_or(layout.leftAxisMax), false);
        }
        break;
    }
    case InsightChartType::LineArea:
        // Without values `line` stays unset, and the item then draws neither stroke nor markers.
        if (config.lineSeries && !config.lineSeries->values.empty()) {
            shapes.line = _insightLinePoints(layout, *config.lineSeries, layout.leftAxisMax, true);
        }
        break;
    case InsightChartType::StackedArea:
        // Counts down from the last series, so the topmost band comes first. The comparison
        // happens before the decrement, which keeps the unsigned index from wrapping inside the
        // loop.
        for (std::size_t s = layout.stackedTotals.size(); s-- > 0;) {
            InsightBand band;
            band.color = config.barSeries[s].color;
            // Upper edge from left to right, then the lower edge back, so the polygon closes
            // without crossing itself. The item takes the first slotCount corners as the upper
            // edge.
            for (int i = 0; i < layout.slotCount; ++i) {
                band.polygon.append(
                    QPointF(layout.centerXFor(i), layout.yForLeft(layout.stackedTotals[s][i])));
            }
            for (int i = layout.slotCount; i-- > 0;) {
                // The lowest band rests on the plot's bottom; each other band reuses the totals
                // below it, so neighbours meet without a gap.
                const double below = s == 0 ? plot.bottom() : layout.yForLeft(layout.stackedTotals[s - 1][i]);
                band.polygon.append(QPointF(layout.centerXFor(i), below));
            }
            shapes.bands.push_back(std::move(band));
        }
        // The top band's upper edge again, as a line with markers in the last series' colour.
        if (!layout.stackedTotals.empty()) {
            InsightLinePoints top;
            top.color = config.barSeries.back().color;
            for (int i = 0; i < layout.slotCount; ++i) {
                top.points.emplace_back(layout.centerXFor(i),
                                        layout.yForLeft(layout.stackedTotals.back()[i]));
            }
            shapes.stackTop = std::move(top);
        }
        break;
    }
    _insightCategoryLabels(shapes, layout, config, textWidth);
    return shapes;
}

// Leaves 2 free on each side of the slot: a slot 40 wide gets a band of 36. A slot out of range
// gives an empty rectangle.
QRectF insightHoveredBand(const InsightChartLayout& layout, int slot) {
    if (slot < 0 || slot >= layout.slotCount) {
        return {};
    }
    const double width = layout.slotWidth();
    return QRectF(layout.centerXFor(slot) - width / 2 + 2, layout.plot.top(), width - 4,
                  layout.plot.height());
}

// Adds 10 on each side and 6 above and below the text, so a text of 40 by 14 gets a badge of 60 by
// 26.
QRectF insightValueBadge(QPointF anchor, QSizeF text, bool alignRight) {
    const double width = text.width() + 20;
    const double height = text.height() + 12;
    const double left = alignRight ? anchor.x() - width : anchor.x() - width / 2;
    return QRectF(left, anchor.y() - height / 2, width, height);
}

QString formatInsightTooltipValue(const QString& unit, double value) {
    const QString number = QString::number(_insightFinite(value), 'f', 2);
    if (unit.isEmpty() || unit == QStringLiteral("%")) {
        return number;
    }
    return number + unit;
}

// Lists only series that have a value at the slot; a shorter series is left out, not shown as 0.
InsightTooltipData insightTooltipData(const InsightChartConfig& config, int slot) {
    InsightTooltipData data;
    data.type = config.type;
    data.title =
        slot >= 0 && slot < config.categories.size() ? config.categories[slot] : QStringLiteral("--");
    const QString barUnit = config.barTooltipUnit.value_or(config.leftUnit);
    for (const InsightBarSeries& series : config.barSeries) {
        if (const auto value = _insightValueAt(series.values, slot)) {
            data.items.push_back(
                {series.color, series.name, *value, formatInsightTooltipValue(barUnit, *value)});
        }
    }
    if (config.lineSeries) {
        if (const auto value = _insightValueAt(config.lineSeries->values, slot)) {
            // The line's tooltip unit comes first, then the right axis's unit, then the left's,
            // which matches the axis the line is read on.
            const QString unit = config.lineTooltipUnit.value_or(
                config.rightUnit.isEmpty() ? config.leftUnit : config.rightUnit);
            // A bar-only chart would list its line as the change against the period before.
            const QString label = config.type == InsightChartType::BarOnly ? QStringLiteral("较上期环比")
                                                                           : config.lineSeries->name;
            data.items.push_back(
                {config.lineSeries->color, label, *value, formatInsightTooltipValue(unit, *value)});
        }
    }
    // Has to run before the sort, while the front item is still the first one added.
    if (config.type == InsightChartType::BarOnly && !data.items.empty()) {
        data.items.front().label = QStringLiteral("净资产规模");
    }
    // Largest value first; on a tie the bars keep their order and stay ahead of the line. The
    // values are already finite, which the comparison needs, as a NaN would break its ordering.
    std::stable_sort(
        data.items.begin(), data.items.end(),
        [](const InsightTooltipItem& a, const InsightTooltipItem& b) { return a.value > b.value; });
    return data;
}

// Places the tooltip to the right of and above the pointer: (100, 150) gives (112, 62) where there
// is room. The inner max keeps the upper limit from falling below the lower one on a small chart,
// which std::clamp does not allow.
QPointF insightTooltipPosition(QPointF pointer, QSizeF chart) {
    const double left =
        std::clamp(pointer.x() + _kInsightTooltipOffsetX, 12.0, std::max(12.0, chart.width() - 180));
    const double top =
        std::clamp(pointer.y() - _kInsightTooltipOffsetY, 10.0, std::max(10.0, chart.height() - 110));
    return {left, top};
}

double insightTooltipWidth(InsightChartType type) {
    return type == InsightChartType::BarOnly ? 184 : 208;
}

} // namespace varnelo
