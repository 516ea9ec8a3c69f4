#pragma once

#include "features/fund_detail/charts/detail_chart_item.h"
#include "features/fund_detail/radar_chart.h"

#include <QFont>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace varnelo {

// The radar's metrics as one value QML can pass along: shared, never changed, equal by content.
class RadarMetricSet {
    Q_GADGET
    QML_VALUE_TYPE(radarMetricSet)
    Q_PROPERTY(bool empty READ isEmpty)

public:
    RadarMetricSet() = default;
    explicit RadarMetricSet(std::vector<RadarMetric> metrics);

    const std::vector<RadarMetric>& metrics() const;
    bool isEmpty() const { return metrics().empty(); }

    bool operator==(const RadarMetricSet& other) const;

private:
    std::shared_ptr<const std::vector<RadarMetric>> metrics_;
};

// The evaluation radar: four rings, the spokes, the score polygon and the metric names, all in the
// palette's highlight. It has no hover: the pointer is ignored.
class RadarChartItem : public DetailChartItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(varnelo::RadarMetricSet metrics READ metrics WRITE setMetrics NOTIFY metricsChanged)

public:
    explicit RadarChartItem(QQuickItem* parent = nullptr);

    RadarMetricSet metrics() const { return metrics_; }
    void setMetrics(const RadarMetricSet& metrics);

    const RadarGeometry& geometry() const { return geometry_; }

signals:
    void metricsChanged();

protected:
    void layoutChart(QSizeF size, const PaletteColors& palette) override;
    bool chartHasData() const override;
    void paintLayer(QPainter& painter) const override;
    void paintActive(QPainter& painter, int index) const override;
    int indexAt(QPointF position) const override;
    DetailChartTooltip tooltipFor(int index) const override;

private:
    RadarMetricSet metrics_;
    RadarGeometry geometry_;
    QRgb highlight_ = 0;
    QFont nameFont_;
};

} // namespace varnelo
