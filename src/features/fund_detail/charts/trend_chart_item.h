#pragma once

#include "features/fund_detail/charts/detail_chart_item.h"
#include "features/fund_detail/charts/detail_chart_style.h"
#include "features/fund_detail/charts/trend_chart_layout.h"
#include "features/fund_detail/trend_lines.h"

#include <QFont>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace varnelo {

// The lines of a trend chart as one value QML can pass along (page model → card → chart): shared,
// never changed, equal when their contents are.
class TrendLineSet {
    Q_GADGET
    QML_VALUE_TYPE(trendLineSet)
    // One {"label", "color"} per line, the label cut as the legend shows it.
    Q_PROPERTY(QVariantList legend READ legend)
    Q_PROPERTY(bool empty READ isEmpty)

public:
    TrendLineSet() = default;
    explicit TrendLineSet(std::vector<TrendLine> lines);

    const std::vector<TrendLine>& lines() const;
    bool isEmpty() const { return lines().empty(); }
    QVariantList legend() const;

    bool operator==(const TrendLineSet& other) const;

private:
    std::shared_ptr<const std::vector<TrendLine>> lines_;
};

// The performance trend chart: grid and tick labels, date labels, the lines, and for the active
// index a hover line with a marker on each line's point of that day. Below 52 px of width it paints
// nothing and ignores the pointer.
class TrendChartItem : public DetailChartItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(varnelo::TrendLineSet lines READ lines WRITE setLines NOTIFY linesChanged)
    Q_PROPERTY(qreal tooltipWidth READ tooltipWidth CONSTANT)

public:
    explicit TrendChartItem(QQuickItem* parent = nullptr);

    TrendLineSet lines() const { return lines_; }
    void setLines(const TrendLineSet& lines);
    qreal tooltipWidth() const { return kTrendTooltipWidth; }

    const TrendChartGeometry& geometry() const { return geometry_; }

signals:
    void linesChanged();

protected:
    void layoutChart(QSizeF size, const PaletteColors& palette) override;
    bool chartHasData() const override;
    void paintLayer(QPainter& painter) const override;
    bool hasFrontLayer() const override { return true; }
    void paintFrontLayer(QPainter& painter) const override;
    void paintActiveUnder(QPainter& painter, int index) const override;
    void paintActive(QPainter& painter, int index) const override;
    int indexAt(QPointF position) const override;
    DetailChartTooltip tooltipFor(int index) const override;

private:
    TrendLineSet lines_;
    TrendChartGeometry geometry_;
    DetailChartColors colors_;
    QFont axisFont_;
};

} // namespace varnelo
