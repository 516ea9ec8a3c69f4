#pragma once

#include "features/fund_detail/insight_chart_data.h"

#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QRgb>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace varnelo {

// The geometry of an insight chart, from its configuration and size only (no window, no painter):
// insets 34 left, 12 top, 30 bottom and 84 right for the grouped chart (its right axis), else 18;
// one slot per category (at least one), values mapped against the axis maxima.

inline constexpr double kInsightChartLeft = 34;
inline constexpr double kInsightChartTop = 12;
inline constexpr double kInsightChartBottom = 30;
inline constexpr double kInsightChartRightWithAxis = 84;
inline constexpr double kInsightChartRight = 18;
inline constexpr double kInsightHitMargin = 12;
inline constexpr double kInsightLabelFontSize = 11;
// The card gives the chart this height.
inline constexpr double kInsightChartHeight = 228;

struct InsightChartLayout {
    QSizeF size;
    InsightChartType type = InsightChartType::GroupedBarLine;
    double leftInset = kInsightChartLeft;
    double rightInset = kInsightChartRight;
    int slotCount = 1;
    double leftAxisMax = 100;
    std::optional<double> rightAxisMax;
    QRectF plot;
    // Per bar series, the running totals at each slot (stacked charts only).
    std::vector<std::vector<double>> stackedTotals;
    // The last bar series' own value per slot (stacked charts only).
    std::vector<double> topStackValues;

    double slotWidth() const { return plot.width() / slotCount; }
    double groupWidth() const;
    double centerXFor(int slot) const { return plot.left() + slot * slotWidth() + slotWidth() / 2; }
    // Values below 0 sit on the baseline, values above the maximum at the top; a maximum of 0 or
    // less puts everything on the baseline.
    double yForLeft(double value) const { return yFor(value, leftAxisMax); }
    double yFor(double value, double axisMax) const;
    // The last series' own value at a slot (0 without one or outside stacked charts).
    double topStackValueFor(int slot) const;
    // The middle of the top band at a slot: stacked charts of two or more series.
    std::optional<double> stackedCenterYFor(int slot) const;
    // The slot under a point: none outside the plot grown by 12 on every side or left of the first
    // slot / right of the last.
    std::optional<int> hitTest(QPointF point) const;
};

InsightChartLayout layoutInsightChart(const InsightChartConfig& config, QSizeF size);

// A rounded axis maximum with at least 10 % headroom: 10, 20, 50, 100, then multiples of 50;
// 100 for none or all zero.
double niceAxisMax(const std::vector<double>& values);
// Every bar value, then the line's.
std::vector<double> collectInsightValues(const InsightChartConfig& config);
// "%" and "亿": the value rounded (halves away from zero) with the unit; other units: whole
// numbers as integers, else one decimal.
QString formatInsightAxisValue(const QString& unit, double value);
// Two decimals.
QString formatCompactNumber(double value);

// ---- What the painter draws, computed with the layout (text widths from the caller's font).
using InsightTextWidth = std::function<double(const QString&)>;

struct InsightTextBox {
    QStringList lines; // at most two
    QRectF rect;
    Qt::Alignment alignment = Qt::AlignHCenter | Qt::AlignTop;
};

struct InsightBar {
    QRectF rect;
    QRgb color = 0;
    double radius = 0;
};

struct InsightBand {
    QPolygonF polygon;
    QRgb color = 0; // drawn at 90 % opacity
};

struct InsightLinePoints {
    QRgb color = 0;
    std::vector<QPointF> points;
    std::optional<QRgb> fillColor;
    QPolygonF area; // closed down to the baseline when filled
};

struct InsightChartShapes {
    std::vector<double> gridYs; // six, the baseline first
    std::vector<InsightTextBox> leftLabels;
    std::vector<InsightTextBox> rightLabels;
    std::vector<InsightBar> bars;
    std::vector<InsightBand> bands; // top series first, as painted
    std::optional<InsightLinePoints> line;
    std::optional<InsightLinePoints> stackTop; // the stack's top edge with its discs
    // Every category in its slot, wrapped to two lines; where even two lines do not fit a slot,
    // one line on every k-th slot, k slots wide.
    std::vector<InsightTextBox> categoryLabels;
};

InsightChartShapes insightChartShapes(const InsightChartLayout& layout, const InsightChartConfig& config,
                                      const InsightTextWidth& textWidth);

// A text cut into at most two lines of `width`: the first holds what fits, the second the rest,
// shortened with "…" when it does not fit either.
QStringList wrapInsightLabel(const QString& text, double width, const InsightTextWidth& textWidth);

// The hovered slot's band of the bar kinds: slot width - 4 over the whole plot height.
QRectF insightHoveredBand(const InsightChartLayout& layout, int slot);

// A value badge for a text of the given size: 20 wider and 12 higher than the text, vertically
// centred on the anchor; its right edge at the anchor, or centred on it.
QRectF insightValueBadge(QPointF anchor, QSizeF text, bool alignRight);

// ---- The tooltip of a slot.
struct InsightTooltipItem {
    QRgb color = 0;
    QString label;
    double value = 0;
    QString valueText;

    bool operator==(const InsightTooltipItem&) const = default;
};

struct InsightTooltipData {
    QString title; // the category, "--" without one
    std::vector<InsightTooltipItem> items;
    InsightChartType type = InsightChartType::GroupedBarLine;
};

// Bar rows, then the line's; a bar-only chart names its first row "净资产规模"; sorted by value,
// largest first, equal values in their order.
InsightTooltipData insightTooltipData(const InsightChartConfig& config, int slot);
// Two decimals; "亿" and any unit but "%" follow the value.
QString formatInsightTooltipValue(const QString& unit, double value);
// The tooltip card's top-left corner for a pointer: 12 right of it and 88 above, kept within
// [12, max(12, width - 180)] and [10, max(10, height - 110)].
QPointF insightTooltipPosition(QPointF pointer, QSizeF chart);
// The card is 184 wide on a bar-only chart, else 208.
double insightTooltipWidth(InsightChartType type);

} // namespace varnelo
