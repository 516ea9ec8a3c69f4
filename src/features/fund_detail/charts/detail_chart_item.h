#pragma once

#include "app/theme/palette_colors.h"

#include <QFont>
#include <QImage>
#include <QLineF>
#include <QPointF>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QString>
#include <QVariantList>
#include <QVector>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace varnelo {

class AppPalette;

// What a chart's tooltip shows and where its card goes (top-left corner, in the chart's
// coordinates). `items` are maps of "label", "color" and "value" (a ready text).
struct DetailChartTooltip {
    bool visible = false;
    QPointF position;
    QString title;
    QVariantList items;

    bool operator==(const DetailChartTooltip&) const = default;
};

// The base of the detail screen's painted charts. A derived chart supplies plain geometry and
// painting; the base keeps them off the paint path:
// - `layoutChart` computes the geometry (a plain struct of the derived chart) when the data, the
//   size, the device ratio or the palette changed: in the polish step before a frame, or at once
//   when the pointer or `activeIndex` needs it. Never during a paint.
// - `paintLayer` paints the static part (grid, labels, series) once per such change into a cached
//   image at the device ratio, and `paintFrontLayer`, when the chart has one, a second image; a
//   paint blits them with the marks of the active index around the front one: `paintActiveUnder`
//   (a hover line or band the series cover), the front layer, then `paintActive` (markers).
// - Pointer input (hover, press, drag, release, cancel, leave) sets `activeIndex` through
//   `indexAt`; the item repaints only when the index changes. `activeIndex` is writable too
//   (tests, the screen grabber); -1 is none, and an index the data does not have shows nothing.
// - The tooltip (`tooltipFor`) is data for a QML card laid over the chart.
// Colours come from the `AppPalette` of the item's QML engine (or `setPaletteColors`).
class DetailChartItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the base of the detail charts")
    Q_PROPERTY(int activeIndex READ activeIndex WRITE setActiveIndex RESET clearActiveIndex NOTIFY
                   activeIndexChanged)
    Q_PROPERTY(bool hasData READ hasData NOTIFY hasDataChanged)
    Q_PROPERTY(bool tooltipVisible READ tooltipVisible NOTIFY tooltipChanged)
    Q_PROPERTY(QPointF tooltipPosition READ tooltipPosition NOTIFY tooltipChanged)
    Q_PROPERTY(QString tooltipTitle READ tooltipTitle NOTIFY tooltipChanged)
    Q_PROPERTY(QVariantList tooltipItems READ tooltipItems NOTIFY tooltipChanged)

public:
    explicit DetailChartItem(QQuickItem* parent = nullptr);
    ~DetailChartItem() override;

    int activeIndex() const { return activeIndex_; }
    void setActiveIndex(int index);
    void clearActiveIndex() { setActiveIndex(-1); }

    // Whether there is a chart to draw (else the card shows its empty text).
    bool hasData() const { return hasData_; }
    bool tooltipVisible() const { return tooltip_.visible; }
    QPointF tooltipPosition() const { return tooltip_.position; }
    QString tooltipTitle() const { return tooltip_.title; }
    QVariantList tooltipItems() const { return tooltip_.items; }

    // Fixed colours instead of the engine's palette (tests and benchmarks without QML).
    void setPaletteColors(const PaletteColors& colors);
    const PaletteColors& paletteColors() const { return palette_; }
    // The device ratio of the cached layer when the item has no window (tests, benchmarks).
    void setFallbackDevicePixelRatio(double ratio);
    double layerDevicePixelRatio() const;

    // Brings geometry, layer and tooltip up to date now (the polish step does it before a frame).
    void ensureLayout();
    const QImage& layer() const { return layer_; }
    const QImage& frontLayer() const { return frontLayer_; }
    // Paints so far (one per frame the item was drawn in).
    int paintCount() const { return paintCount_; }

    void paint(QPainter* painter) final;

signals:
    void activeIndexChanged();
    void hasDataChanged();
    void tooltipChanged();

protected:
    // What ends a selection: a drag always ends it on release; `releaseClears` ends a tap too.
    struct PointerRules {
        bool hoverSelects = true;
        bool releaseClears = false;
        // A pointer over no index clears the selection (else the last index stays).
        bool missClears = false;
    };
    void setPointerRules(PointerRules rules) { rules_ = rules; }

    // The data changed: geometry, layer and tooltip are made again before the next frame.
    void invalidateChart();
    // The tooltip depends on more than the index (the pointer's place): read it again now.
    void refreshTooltip() { _refreshTooltip(); }

    // Label text: the app's font at `pixelSize` logical pixels (fractions allowed; the layer is a
    // 72-dpi device, so a point is a pixel there), its width, and a label drawn vertically centred in
    // a box as high as its size (a line height of 1).
    static QFont chartFont(double pixelSize);
    static double chartTextWidth(const QFont& font, const QString& text);
    // The box of a text wrapped within `width` (draw it with the same flags into that box).
    static QSizeF chartWrappedTextSize(const QFont& font, const QString& text, double width, int flags);
    static void drawChartText(QPainter& painter, const QFont& font, const QRectF& box, const QString& text);
    // A series stroked as a segment list with flat caps: for hundreds of points several times
    // cheaper than a path with joins, and the same to the eye at these widths.
    static void strokeSegments(QPainter& painter, const QVector<QLineF>& segments, QRgb color, double width);

    virtual void layoutChart(QSizeF size, const PaletteColors& palette) = 0;
    virtual bool chartHasData() const = 0;
    virtual void paintLayer(QPainter& painter) const = 0;
    virtual bool hasFrontLayer() const { return false; }
    virtual void paintFrontLayer(QPainter& /*painter*/) const {}
    virtual void paintActiveUnder(QPainter& /*painter*/, int /*index*/) const {}
    virtual void paintActive(QPainter& painter, int index) const = 0;
    // The index under a pointer position, -1 when the pointer is ignored there.
    virtual int indexAt(QPointF position) const = 0;
    virtual DetailChartTooltip tooltipFor(int index) const = 0;

    void componentComplete() override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    void updatePolish() override;
    void hoverEnterEvent(QHoverEvent* event) override;
    void hoverMoveEvent(QHoverEvent* event) override;
    void hoverLeaveEvent(QHoverEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseUngrabEvent() override;

private:
    void _layoutIfStale();
    void _paintInto(QImage& image, QSize pixels, double ratio,
                    const std::function<void(QPainter&)>& paintContent) const;
    void _refreshTooltip();
    void _pointAt(QPointF position);
    bool _hoverMoved(const QHoverEvent* event);
    void _endPress();
    void _followPalette();

    PointerRules rules_;
    PaletteColors palette_;
    QPointer<AppPalette> appPalette_;
    bool fixedPalette_ = false;
    double fallbackRatio_ = 1;
    double layoutRatio_ = 0;

    bool stale_ = true;
    QImage layer_;
    QImage frontLayer_;
    int activeIndex_ = -1;
    bool hasData_ = false;
    DetailChartTooltip tooltip_;
    int paintCount_ = 0;

    bool pressed_ = false;
    bool dragging_ = false;
    QPointF pressPosition_;
    // Where the pointer was (scene) when a press ended: the window re-delivers hover there after
    // each frame that changed items, which must not select again until the pointer moves.
    std::optional<QPointF> heldAt_;
    QPointF lastScenePosition_;
};

} // namespace varnelo
