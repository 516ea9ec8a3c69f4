#pragma once

#include "data/services/market/fund_history_document.h"

#include <QPointF>
#include <QRectF>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varnelo {

// The geometry of the history screen's line chart of daily changes, from the rows and the size
// only (no window, no painter). Rows are drawn in their order, newest first: the newest day is at
// the left. A row without a growth counts as a change of 0.

// The painter's insets.
inline constexpr double kHistoryChartLeft = 34;
inline constexpr double kHistoryChartRight = 8;
inline constexpr double kHistoryChartTop = 18;
inline constexpr double kHistoryChartBottom = 30;
// The pointer and the tooltip map with a left inset of 28, not the painter's 34: a pointer over the
// first point still selects it, and the tooltip sits a little left of the point.
inline constexpr double kHistoryPointerLeft = 28;
inline constexpr double kHistoryPointerRight = 8;
inline constexpr double kHistoryAxisFontSize = 10;
inline constexpr double kHistoryDateLabelMaxWidth = 52;
// The tooltip is placed as if 118 wide, drawn 96 wide, 48 from the top, at least 10 from the left.
inline constexpr double kHistoryTooltipPlacingWidth = 118;
inline constexpr double kHistoryTooltipWidth = 96;
inline constexpr double kHistoryTooltipTop = 48;
inline constexpr double kHistoryTooltipMinLeft = 10;

using HistoryTextWidth = std::function<double(const QString&)>;

// ceil(max(largest absolute change, 1)) + 1, kept within 4 .. 8.
int historyChartBound(const std::vector<FundHistoryRow>& rows);
// The grid values -bound, -bound + 2, ... up to bound (an odd bound has no zero line).
std::vector<int> historyChartGridValues(int bound);
// "0%", "-4%", "4%".
QString historyGridLabel(int value);
// The distinct indices 0, n / 3, 2n / 3 and n - 1, ascending.
std::vector<int> historyDateLabelIndices(int rowCount);
// "MM-dd" of an ISO date or date-time; else the characters 5..9 of a text of at least 10; else the
// text itself.
QString historyAxisDateText(const std::string& date);
// "yyyy-MM-dd" of an ISO date or date-time; else the text itself.
QString historyTooltipDateText(const std::string& date);
// "--" for none; "+" only above 0, two decimals and "%".
QString formatHistoryGrowthPercent(std::optional<double> growth);

// The row under a pointer at x on a chart `width` wide; none without rows or plot width.
std::optional<int> historyChartIndexAt(int rowCount, double width, double x);
// The tooltip's top-left for the row at `index`.
QPointF historyTooltipPosition(int rowCount, double width, int index);

struct HistoryGridLine {
    int value = 0;
    double y = 0;
    QString label;
    QRectF labelRect;
};

struct HistoryDateLabel {
    int index = 0;
    QString text;
    QRectF rect;
};

struct HistoryChartGeometry {
    bool drawable = false; // a plot area and at least one row
    QSizeF size;
    QRectF plot;
    int bound = 4;
    std::vector<HistoryGridLine> grid;
    std::vector<QPointF> points; // one per row, in the rows' order
    std::vector<HistoryDateLabel> dates;

    double mapY(double change) const;
};

HistoryChartGeometry layoutHistoryChart(const std::vector<FundHistoryRow>& rows, QSizeF size,
                                        const HistoryTextWidth& textWidth);

} // namespace varnelo
