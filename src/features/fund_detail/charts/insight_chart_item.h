#pragma once

#include "features/fund_detail/charts/detail_chart_item.h"
#include "features/fund_detail/charts/insight_chart_layout.h"
#include "features/fund_detail/insight_chart_data.h"

#include <QFont>
#include <QLineF>
#include <QPainterPath>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace varnelo {

// An insight chart's configuration as one value QML can pass along (page model → card → chart):
// shared, never changed, equal when the contents are. What the card shows around the chart is
// read from it.
class InsightChartData {
    Q_GADGET
    QML_VALUE_TYPE(insightChartData)
    Q_PROPERTY(bool hasData READ hasData)
    Q_PROPERTY(QString emptyText READ emptyText)
    Q_PROPERTY(QString title READ title)
    Q_PROPERTY(bool showLegend READ showLegend)
    Q_PROPERTY(bool showTitle READ showTitle)
    // One {"label", "color", "isLine"} per bar series, then the line's.
    Q_PROPERTY(QVariantList legend READ legend)

public:
    InsightChartData() = default;
    explicit InsightChartData(InsightChartConfig config);

    const InsightChartConfig& config() const;
    bool hasData() const { return config().hasData(); }
    QString emptyText() const { return config().emptyText; }
    QString title() const { return config().title; }
    bool showLegend() const { return config().showLegend; }
    bool showTitle() const { return config().showTitle; }
    QVariantList legend() const;

    bool operator==(const InsightChartData& other) const;

private:
    std::shared_ptr<const InsightChartConfig> config_;
};

// One insight chart: grid, axis labels, the series in one of four kinds and the category labels;
// for the active slot a band (bar kinds), a guide line, enlarged markers (line kinds) or, stacked,
// a guide at the top band's middle with value badges. Hover, press and drag select the slot under
// the pointer; leaving it, a release and a pointer beside the slots clear the selection. The
// tooltip follows the pointer.
class InsightChartItem : public DetailChartItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(varnelo::InsightChartData config READ config WRITE setConfig NOTIFY configChanged)
    Q_PROPERTY(qreal tooltipWidth READ tooltipWidth NOTIFY configChanged)
    // The bar-only chart's tooltip lists "label: value" lines without colour dots.
    Q_PROPERTY(bool tooltipPlain READ tooltipPlain NOTIFY configChanged)

public:
    explicit InsightChartItem(QQuickItem* parent = nullptr);

    InsightChartData config() const { return config_; }
    void setConfig(const InsightChartData& config);
    qreal tooltipWidth() const { return insightTooltipWidth(config_.config().type); }
    bool tooltipPlain() const { return config_.config().type == InsightChartType::BarOnly; }

    const InsightChartLayout& chartLayout() const { return layout_; }
    const InsightChartShapes& shapes() const { return shapes_; }

signals:
    void configChanged();

protected:
    void layoutChart(QSizeF size, const PaletteColors& palette) override;
    bool chartHasData() const override;
    void paintLayer(QPainter& painter) const override;
    bool hasFrontLayer() const override;
    void paintFrontLayer(QPainter& painter) const override;
    void paintActiveUnder(QPainter& painter, int index) const override;
    void paintActive(QPainter& painter, int index) const override;
    int indexAt(QPointF position) const override;
    DetailChartTooltip tooltipFor(int index) const override;

    void hoverEnterEvent(QHoverEvent* event) override;
    void hoverMoveEvent(QHoverEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    struct Colors {
        QRgb baseline = 0;
        QRgb grid = 0;
        QRgb label = 0;
        QRgb band = 0;
        QRgb guide = 0;
        QRgb badge = 0;
        QRgb badgeText = 0;
        QRgb disc = 0;
    };
    // A series line as the painter strokes it: segments when long, else a joined polyline.
    struct Stroke {
        QRgb color = 0;
        QVector<QLineF> segments;
        QPolygonF polyline;
    };
    void _buildFront(const PaletteColors& palette);
    void _paintBackground(QPainter& painter) const;
    void _paintBars(QPainter& painter, double ratio) const;
    void _paintMarkers(QPainter& painter, double ratio, const std::vector<QPointF>& points, double outer,
                       double inner, QRgb color) const;
    void _followPointer(QPointF position);
    void _drawBadge(QPainter& painter, QPointF anchor, const QString& text, bool alignRight) const;

    InsightChartData config_;
    InsightChartLayout layout_;
    InsightChartShapes shapes_;
    Colors colors_;
    // Built with the layout: the bands in the opaque colours they show over the card, their upper
    // edges, and the series line.
    std::vector<std::pair<QPolygonF, QRgb>> bands_;
    std::vector<std::pair<QVector<QLineF>, QRgb>> bandEdges_;
    std::optional<Stroke> stroke_;
    QFont labelFont_;
    QFont badgeFont_;
    // Where the pointer selected the active slot; none when it was set without one.
    std::optional<QPointF> pointer_;
};

} // namespace varnelo
