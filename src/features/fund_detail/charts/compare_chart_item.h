#pragma once

#include "features/fund_detail/charts/compare_chart_layout.h"
#include "features/fund_detail/charts/detail_chart_item.h"
#include "features/fund_detail/rank_points.h"

#include <QFont>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace varnelo {

// The points of the compare charts as one value QML can pass along (model → card → chart): shared,
// never changed, equal when their contents are.
class RankPointSet {
    Q_GADGET
    QML_VALUE_TYPE(rankPointSet)
    Q_PROPERTY(bool empty READ isEmpty)

public:
    RankPointSet() = default;
    explicit RankPointSet(std::vector<PercentRankPoint> points);

    const std::vector<PercentRankPoint>& points() const;
    bool isEmpty() const { return points().empty(); }

    bool operator==(const RankPointSet& other) const;

private:
    std::shared_ptr<const std::vector<PercentRankPoint>> points_;
};

// The two charts of the compare tab over the same points (see compare_chart_layout.h): the plot
// filled, grid lines, the area under the line in a rise-coloured gradient and the line with round
// caps and joins (at most 120 points). The tooltip: the point's date, its value ready as text.
class CompareChartItem : public DetailChartItem {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the base of the compare charts")
    Q_PROPERTY(varnelo::RankPointSet points READ points WRITE setPoints NOTIFY pointsChanged)
    Q_PROPERTY(qreal tooltipWidth READ tooltipWidth CONSTANT)

public:
    RankPointSet points() const { return points_; }
    void setPoints(const RankPointSet& points);
    qreal tooltipWidth() const;

    const CompareChartGeometry& geometry() const { return geometry_; }

signals:
    void pointsChanged();

protected:
    CompareChartItem(CompareChartKind kind, QQuickItem* parent);

    void layoutChart(QSizeF size, const PaletteColors& palette) override;
    bool chartHasData() const override;
    void paintLayer(QPainter& painter) const override;
    bool hasFrontLayer() const override;
    void paintFrontLayer(QPainter& painter) const override;
    void paintActiveUnder(QPainter& painter, int index) const override;
    void paintActive(QPainter& painter, int index) const override;
    int indexAt(QPointF position) const override;
    DetailChartTooltip tooltipFor(int index) const override;

private:
    void _paintSeries(QPainter& painter) const;
    void _paintHoverLine(QPainter& painter, int index) const;
    bool _names(int index) const;

    CompareChartKind kind_;
    RankPointSet points_;
    CompareChartGeometry geometry_;
    PaletteColors colors_;
    QFont labelFont_;
};

// "同类中排名": the estimated rank among 6,000 peers, labelled 6,000 at the top to 0 at the bottom.
class RankChartItem : public CompareChartItem {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit RankChartItem(QQuickItem* parent = nullptr);
};

// "优于同类百分比": the share itself, 100 % at the top, without value labels.
class PercentChartItem : public CompareChartItem {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit PercentChartItem(QQuickItem* parent = nullptr);
};

} // namespace varnelo
