/*
 * Computes the history chart's geometry and texts from its arguments alone, without painting.
 * layoutHistoryChart sets the bound and the plot rectangle first, because mapY reads both to place
 * grid lines and points; the date labels come last, as they are centred on the points. Text width
 * comes in as a function, so no font is needed here. historyChartIndexAt and
 * historyTooltipPosition work from the row count and width, without the geometry.
 */
#include "features/fund_detail/charts/history_line_chart_layout.h"

#include "features/common/form_numbers.h"

#include <QDate>
#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace varnelo {

namespace {

constexpr int kHistoryMinBound = 4;
constexpr int kHistoryMaxBound = 8;
constexpr int kHistoryGridStep = 2;
constexpr double kHistoryLabelX = 2;
constexpr double kHistoryDateLabelBottomGap = 2;

double _change(const FundHistoryRow& row) {
    return row.growth.value_or(0.0);
}

// The day of an ISO-8601 date or date-time ("2024-03-01", "2024-03-01T09:30:00", with a space too).
std::optional<QDate> _isoDay(const std::string& text) {
    const QString value = QString::fromStdString(text).trimmed();
    // Qt's ISO reader also takes "2024/03/01"; only dashes make an ISO date here.
    static const QRegularExpression isoShape(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}(?:[T ].*)?$"));
    // Tests the shape only: "2024-02-30" passes here and still ends as nullopt, since it is no
    // real day.
    if (!isoShape.match(value).hasMatch()) {
        return std::nullopt;
    }
    const QDate date = QDate::fromString(value, Qt::ISODate);
    if (date.isValid()) {
        return date;
    }
    QString dateTime = value;
    if (dateTime.size() > 10 && dateTime.at(10) == QLatin1Char(' ')) {
        dateTime[10] = QLatin1Char('T');
    }
    const QDateTime parsed = QDateTime::fromString(dateTime, Qt::ISODateWithMs);
    if (parsed.isValid()) {
        return parsed.date();
    }
    return std::nullopt;
}

double _pointX(int index, int rowCount, double plotLeft, double plotWidth) {
    // A single row sits in the middle, which also keeps rowCount - 1 from being a zero divisor.
    // Otherwise the rows span the full width: with 4 rows over 300, index 1 is 100 from the left.
    if (rowCount < 2) {
        return plotLeft + plotWidth / 2;
    }
    return plotLeft + index * plotWidth / (rowCount - 1);
}

} // namespace

int historyChartBound(const std::vector<FundHistoryRow>& rows) {
    double largest = 0;
    for (const FundHistoryRow& row : rows) {
        largest = std::max(largest, std::abs(_change(row)));
    }
    // A largest change of 4.2 gives 5 + 1 = 6, 2.3 gives 4, and 9.5 would give 11 but stops at 8.
    // Clamping before the cast keeps a huge change from overflowing the int.
    const double bound = std::ceil(std::max(largest, 1.0)) + 1;
    return static_cast<int>(std::clamp(bound, double(kHistoryMinBound), double(kHistoryMaxBound)));
}

std::vector<int> historyChartGridValues(int bound) {
    std::vector<int> values;
    // Steps of 2 from -bound end exactly on bound, as the span is twice the bound: 5 gives -5, -3,
    // -1, 1, 3, 5.
    for (int value = -bound; value <= bound; value += kHistoryGridStep) {
        values.push_back(value);
    }
    return values;
}

QString historyGridLabel(int value) {
    return QString::number(value) + QLatin1Char('%');
}

std::vector<int> historyDateLabelIndices(int rowCount) {
    if (rowCount <= 0) {
        return {};
    }
    // Ten rows give 0, 3, 6, 9. Two rows give 0, 0, 1, 1, reduced to 0, 1 below; std::unique drops
    // only neighbouring duplicates, so it relies on sorted order.
    std::vector<int> indices{0, rowCount / 3, 2 * rowCount / 3, rowCount - 1};
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    return indices;
}

QString historyAxisDateText(const std::string& date) {
    if (const auto day = _isoDay(date)) {
        return day->toString(QStringLiteral("MM-dd"));
    }
    const QString text = QString::fromStdString(date);
    if (text.size() >= 10) {
        // Cuts month and day out by position when the text did not read as ISO: "2024/03/01"
        // becomes "03/01".
        return text.mid(5, 5);
    }
    return text;
}

QString historyTooltipDateText(const std::string& date) {
    if (const auto day = _isoDay(date)) {
        return day->toString(QStringLiteral("yyyy-MM-dd"));
    }
    return QString::fromStdString(date);
}

QString formatHistoryGrowthPercent(std::optional<double> growth) {
    if (!growth || !std::isfinite(*growth)) {
        return QStringLiteral("--");
    }
    return QString::fromStdString(formatSigned(*growth, PlusSign::aboveZero, 2)) + QLatin1Char('%');
}

std::optional<int> historyChartIndexAt(int rowCount, double width, double x) {
    const double plotWidth = width - kHistoryPointerLeft - kHistoryPointerRight;
    if (rowCount <= 0 || plotWidth <= 0) {
        return std::nullopt;
    }
    const double offset = std::clamp(x - kHistoryPointerLeft, 0.0, plotWidth);
    // With 4 rows over 300 a step is 100: offset 149 picks row 1 and 150 picks row 2. A single
    // row's step is the whole width, so its right half rounds to 1 and the clamp below brings it
    // back to 0.
    const double step = rowCount >= 2 ? plotWidth / (rowCount - 1) : plotWidth;
    const long index = std::lround(offset / step);
    return static_cast<int>(std::clamp<long>(index, 0, rowCount - 1));
}

QPointF historyTooltipPosition(int rowCount, double width, int index) {
    const double plotWidth = width - kHistoryPointerLeft - kHistoryPointerRight;
    double anchor = kHistoryPointerLeft;
    if (plotWidth > 0) {
        anchor = _pointX(index, rowCount, kHistoryPointerLeft, plotWidth);
    }
    // std::clamp needs an upper limit not below the lower one; on a chart too narrow for the card
    // both become kHistoryTooltipMinLeft and the card stays there.
    const double highest =
        std::max(width - kHistoryTooltipPlacingWidth - kHistoryTooltipMinLeft, kHistoryTooltipMinLeft);
    const double left = std::clamp(anchor - kHistoryTooltipPlacingWidth / 2, kHistoryTooltipMinLeft, highest);
    return {left, kHistoryTooltipTop};
}

double HistoryChartGeometry::mapY(double change) const {
    // Maps +bound to the top, 0 to the middle and -bound to the bottom: with bound 4, a change of
    // 2 gives (2 + 4) / 8 = 0.75, a quarter of the height below the top. The bound must not be 0;
    // historyChartBound returns at least 4.
    return plot.top() + (1 - (change + bound) / (2.0 * bound)) * plot.height();
}

HistoryChartGeometry layoutHistoryChart(const std::vector<FundHistoryRow>& rows, QSizeF size,
                                        const HistoryTextWidth& textWidth) {
    HistoryChartGeometry geometry;
    geometry.size = size;
    const double plotWidth = size.width() - kHistoryChartLeft - kHistoryChartRight;
    const double plotHeight = size.height() - kHistoryChartTop - kHistoryChartBottom;
    geometry.bound = historyChartBound(rows);
    // A size with no room returns with size and bound set but an empty plot, which paintLayer
    // takes as nothing to draw.
    if (plotWidth <= 0 || plotHeight <= 0) {
        return geometry;
    }
    geometry.plot = QRectF(kHistoryChartLeft, kHistoryChartTop, plotWidth, plotHeight);
    geometry.drawable = !rows.empty();
    for (const int value : historyChartGridValues(geometry.bound)) {
        HistoryGridLine line;
        line.value = value;
        line.y = geometry.mapY(value);
        line.label = historyGridLabel(value);
        line.labelRect = QRectF(kHistoryLabelX, line.y - kHistoryAxisFontSize / 2, textWidth(line.label),
                                kHistoryAxisFontSize);
        geometry.grid.push_back(std::move(line));
    }
    const int count = static_cast<int>(rows.size());
    geometry.points.reserve(rows.size());
    for (int index = 0; index < count; ++index) {
        // Points keep the order and count of the rows, so a row index is also a point index, here
        // for the date labels and later for the active marks.
        geometry.points.emplace_back(_pointX(index, count, kHistoryChartLeft, plotWidth),
                                     geometry.mapY(_change(rows[static_cast<std::size_t>(index)])));
    }
    const double labelTop = size.height() - kHistoryDateLabelBottomGap - kHistoryAxisFontSize;
    for (const int index : historyDateLabelIndices(count)) {
        HistoryDateLabel label;
        label.index = index;
        label.text = historyAxisDateText(rows[static_cast<std::size_t>(index)].date);
        const double width = std::min(textWidth(label.text), kHistoryDateLabelMaxWidth);
        // Centred on its point, but kept inside the chart: the last label would lose its end.
        const double left = std::clamp(geometry.points[static_cast<std::size_t>(index)].x() - width / 2, 0.0,
                                       std::max(0.0, size.width() - width));
        label.rect = QRectF(left, labelTop, width, kHistoryAxisFontSize);
        geometry.dates.push_back(std::move(label));
    }
    return geometry;
}

} // namespace varnelo
