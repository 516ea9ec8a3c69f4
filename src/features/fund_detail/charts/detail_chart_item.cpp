/*
 * Drives a chart that is laid out and painted into images once, then shown again cheaply while the
 * pointer moves over it. A change of size, palette, window or pixel ratio goes through
 * invalidateChart, and the next polish, paint or pointer lookup calls _layoutIfStale, which has
 * the subclass lay out before it paints the layers. Hover and press events turn a position into
 * the active index, which updates the tooltip and repaints only the marks around the kept layers.
 * A press takes precedence over hover until _endPress.
 */
#include "features/fund_detail/charts/detail_chart_item.h"

#include "app/theme/app_fonts.h"
#include "app/theme/app_palette.h"
#include "features/fund_detail/charts/detail_chart_style.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QStyleHints>

#include <cmath>
#include <functional>

namespace varnelo {

namespace {

// 72 dots per inch: a font's point size is its pixel size on the layer and in measurements.
constexpr int _kLayerDotsPerMeter = 2835;

// Measuring against an image with the layers' resolution gives the same text widths as painting
// into them; the screen's resolution would scale point sizes differently.
const QImage& _measureDevice() {
    static const QImage device = [] {
        QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
        image.setDotsPerMeterX(_kLayerDotsPerMeter);
        image.setDotsPerMeterY(_kLayerDotsPerMeter);
        return image;
    }();
    return device;
}

} // namespace

QFont DetailChartItem::chartFont(double pixelSize) {
    QFont font = appFont();
    // Set as a point size, which also takes fractions; it equals pixels because layers and
    // measurements use 72 dots per inch.
    font.setPointSizeF(pixelSize);
    return font;
}

double DetailChartItem::chartTextWidth(const QFont& font, const QString& text) {
    return QFontMetricsF(font, &_measureDevice()).horizontalAdvance(text);
}

QSizeF DetailChartItem::chartWrappedTextSize(const QFont& font, const QString& text, double width,
                                             int flags) {
    return QFontMetricsF(font, &_measureDevice()).boundingRect(QRectF(0, 0, width, 1e4), flags, text).size();
}

void DetailChartItem::drawChartText(QPainter& painter, const QFont& font, const QRectF& box,
                                    const QString& text) {
    const QFontMetricsF metrics(font, &_measureDevice());
    // Centres ascent plus descent in the box: with a box 11 high, ascent 10 and descent 3, the
    // text starts 1 px above the box and the baseline lies 9 px below its top.
    const double baseline =
        box.top() + (box.height() - metrics.ascent() - metrics.descent()) / 2 + metrics.ascent();
    painter.setFont(font);
    painter.drawText(QPointF(box.left(), baseline), text);
}

void DetailChartItem::strokeSegments(QPainter& painter, const QVector<QLineF>& segments, QRgb color,
                                     double width) {
    QPen pen(QColor::fromRgba(color), width);
    pen.setCapStyle(Qt::FlatCap);
    painter.setPen(pen);
    painter.drawLines(segments);
}

DetailChartItem::DetailChartItem(QQuickItem* parent)
    : QQuickPaintedItem(parent)
    , palette_(paletteColorsForMode(QString())) {
    setAntialiasing(true);
    setAcceptHoverEvents(true);
    setAcceptedMouseButtons(Qt::LeftButton);
}

DetailChartItem::~DetailChartItem() = default;

void DetailChartItem::setActiveIndex(int index) {
    // Every negative index becomes -1, so two different misses do not count as a change.
    index = std::max(index, -1);
    if (index == activeIndex_) {
        return;
    }
    activeIndex_ = index;
    emit activeIndexChanged();
    _refreshTooltip();
    // Only a repaint is needed: the layers do not depend on the active index and stay as they are.
    update();
}

void DetailChartItem::setPaletteColors(const PaletteColors& colors) {
    // Set before the equality check, so even colours equal to the current ones stop the item from
    // following the app palette, now and in componentComplete.
    fixedPalette_ = true;
    if (appPalette_) {
        disconnect(appPalette_, nullptr, this, nullptr);
        appPalette_.clear();
    }
    if (colors == palette_) {
        return;
    }
    palette_ = colors;
    invalidateChart();
}

void DetailChartItem::setFallbackDevicePixelRatio(double ratio) {
    if (ratio <= 0 || ratio == fallbackRatio_) {
        return;
    }
    fallbackRatio_ = ratio;
    invalidateChart();
}

double DetailChartItem::layerDevicePixelRatio() const {
    return window() ? window()->effectiveDevicePixelRatio() : fallbackRatio_;
}

// Marks and schedules only, so several changes before the next frame cost one layout. polish()
// leads to updatePolish, and update() to a repaint.
void DetailChartItem::invalidateChart() {
    stale_ = true;
    polish();
    update();
}

void DetailChartItem::_layoutIfStale() {
    const double ratio = layerDevicePixelRatio();
    // The ratio is compared as well, so layers made for another pixel density are replaced even if
    // nothing called invalidateChart.
    if (!stale_ && ratio == layoutRatio_) {
        return;
    }
    stale_ = false;
    layoutRatio_ = ratio;
    layoutChart(size(), palette_);
    // Rounded up so that the layer covers the whole item: 100.5 wide at ratio 1.5 is 150.75, hence
    // 151 pixels.
    const QSize pixels(static_cast<int>(std::ceil(width() * ratio)),
                       static_cast<int>(std::ceil(height() * ratio)));
    // Null layers tell paint to draw nothing, and drop a picture of data that is gone.
    if (!chartHasData() || pixels.isEmpty()) {
        layer_ = QImage();
        frontLayer_ = QImage();
        return;
    }
    _paintInto(layer_, pixels, ratio, [this](QPainter& painter) { paintLayer(painter); });
    if (hasFrontLayer()) {
        _paintInto(frontLayer_, pixels, ratio, [this](QPainter& painter) { paintFrontLayer(painter); });
    } else {
        frontLayer_ = QImage();
    }
}

void DetailChartItem::_paintInto(QImage& image, QSize pixels, double ratio,
                                 const std::function<void(QPainter&)>& paintContent) const {
    // The image is reused while size and ratio stay the same. Its ratio lets the subclass paint in
    // item units, and its dots per meter make font sizes match the measurements.
    if (image.size() != pixels || image.devicePixelRatio() != ratio) {
        image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.setDotsPerMeterX(_kLayerDotsPerMeter);
        image.setDotsPerMeterY(_kLayerDotsPerMeter);
    }
    // A reused image still holds the last picture, and a new one has undefined content.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    paintContent(painter);
}

void DetailChartItem::ensureLayout() {
    _layoutIfStale();
    const bool hasData = chartHasData();
    // Whether there is data is settled after the layout, and the signal is sent only when the
    // answer differs from the last one announced.
    if (hasData != hasData_) {
        hasData_ = hasData;
        emit hasDataChanged();
    }
    _refreshTooltip();
}

void DetailChartItem::_refreshTooltip() {
    // Subclasses may place the tooltip from their laid-out geometry, so that must be current
    // first. Called from ensureLayout, this returns at once.
    _layoutIfStale();
    // Nothing to draw: no tooltip either, whatever the index.
    DetailChartTooltip tooltip =
        activeIndex_ >= 0 && chartHasData() ? tooltipFor(activeIndex_) : DetailChartTooltip();
    if (!tooltip.visible) {
        // Brings every hidden tooltip to one form, so leftover text or position in it does not
        // count as a change.
        tooltip = DetailChartTooltip();
    }
    if (tooltip == tooltip_) {
        return;
    }
    tooltip_ = std::move(tooltip);
    emit tooltipChanged();
}

void DetailChartItem::paint(QPainter* painter) {
    // Normally the polish step has laid the chart out already; a paint without one (a test painting
    // into an image) lays it out first.
    _layoutIfStale();
    ++paintCount_;
    if (layer_.isNull()) {
        return;
    }
    // Taken from the layer's pixels, not from the item's size, so the image is not stretched: 151
    // pixels at ratio 1.5 are drawn 100.67 wide.
    const QRectF area(QPointF(0, 0), QSizeF(layer_.size()) / layer_.devicePixelRatio());
    painter->drawImage(area, layer_);
    const bool active = activeIndex_ >= 0;
    if (active || !frontLayer_.isNull()) {
        painter->setRenderHint(QPainter::Antialiasing);
    }
    // The active marks are drawn live in two steps, one beneath and one above the front layer, so
    // a new index needs no new layer.
    if (active) {
        paintActiveUnder(*painter, activeIndex_);
    }
    if (!frontLayer_.isNull()) {
        painter->drawImage(area, frontLayer_);
    }
    if (active) {
        paintActive(*painter, activeIndex_);
    }
}

void DetailChartItem::componentComplete() {
    QQuickPaintedItem::componentComplete();
    // Colours given through setPaletteColors before completion win over the app palette.
    if (fixedPalette_) {
        return;
    }
    appPalette_ = qmlAppPalette(qmlEngine(this));
    if (appPalette_) {
        connect(appPalette_, &AppPalette::colorsChanged, this, &DetailChartItem::_followPalette);
        // The connection reports later changes only, so the current colours are taken over here.
        _followPalette();
    }
}

void DetailChartItem::_followPalette() {
    if (!appPalette_ || appPalette_->colors() == palette_) {
        return;
    }
    palette_ = appPalette_->colors();
    invalidateChart();
}

void DetailChartItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    // A mere move keeps the layers, since they depend on the size and not on the position.
    if (newGeometry.size() != oldGeometry.size()) {
        invalidateChart();
    }
}

void DetailChartItem::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickPaintedItem::itemChange(change, value);
    // Both can change the pixel ratio of the layers: entering or leaving a window switches between
    // its ratio and the fallback.
    if (change == ItemDevicePixelRatioHasChanged || change == ItemSceneChange) {
        invalidateChart();
    }
}

void DetailChartItem::updatePolish() {
    ensureLayout();
}

void DetailChartItem::_pointAt(QPointF position) {
    // indexAt may read the laid-out geometry, which can still be stale if the pointer event comes
    // before the polish.
    _layoutIfStale();
    if (!chartHasData()) {
        return;
    }
    const int index = indexAt(position);
    // Without missClears, a position that hits nothing leaves the current selection standing.
    if (index >= 0 || rules_.missClears) {
        setActiveIndex(index);
    }
}

// Qt Quick sends a hover move at the last pointer position after every frame that changed items
// (so items moving under a still pointer notice it). After a press ended that is no movement: the
// slot a click just cleared would come back with the next frame.
bool DetailChartItem::_hoverMoved(const QHoverEvent* event) {
    // Recorded before the held check, because _endPress needs the last position and an ungrab
    // brings none. Scene coordinates are compared since the item's own shift when it moves under a
    // still pointer.
    lastScenePosition_ = event->scenePosition();
    if (heldAt_ && *heldAt_ == event->scenePosition()) {
        return false;
    }
    heldAt_.reset();
    return true;
}

void DetailChartItem::hoverEnterEvent(QHoverEvent* event) {
    // During a press the mouse events choose the point, so hover stays out.
    if (_hoverMoved(event) && rules_.hoverSelects && !pressed_) {
        _pointAt(event->position());
    }
}

void DetailChartItem::hoverMoveEvent(QHoverEvent* event) {
    if (_hoverMoved(event) && rules_.hoverSelects && !pressed_) {
        _pointAt(event->position());
    }
}

void DetailChartItem::hoverLeaveEvent(QHoverEvent* /*event*/) {
    heldAt_.reset();
    // A press that is dragged outside keeps its selection; its release or ungrab decides what
    // happens then.
    if (!pressed_) {
        clearActiveIndex();
    }
}

void DetailChartItem::mousePressEvent(QMouseEvent* event) {
    pressed_ = true;
    dragging_ = false;
    // A new press ends the hold left by the previous one, so it selects even at the same spot.
    heldAt_.reset();
    pressPosition_ = event->position();
    lastScenePosition_ = event->scenePosition();
    event->accept();
    _pointAt(event->position());
}

void DetailChartItem::mouseMoveEvent(QMouseEvent* event) {
    if (!pressed_) {
        return;
    }
    lastScenePosition_ = event->scenePosition();
    const QPointF moved = event->position() - pressPosition_;
    // Decided once per press: with a start distance of 10, a move of (12, 3) has length 15 and
    // starts a drag that keeps the grab, while (3, 12) leaves it open for the page to take.
    if (!dragging_ && moved.manhattanLength() >= QGuiApplication::styleHints()->startDragDistance()) {
        dragging_ = true;
        // A sideways drag belongs to the chart; an upward one still scrolls the page.
        setKeepMouseGrab(std::abs(moved.x()) > std::abs(moved.y()));
    }
    _pointAt(event->position());
}

void DetailChartItem::mouseReleaseEvent(QMouseEvent* event) {
    if (!pressed_) {
        return;
    }
    lastScenePosition_ = event->scenePosition();
    // Read before _endPress, which resets it. A plain click keeps its selection unless
    // releaseClears is set; a drag does not.
    const bool wasDrag = dragging_;
    _endPress();
    if (wasDrag || rules_.releaseClears) {
        clearActiveIndex();
    }
}

// Another item took the grab (the page scrolls) or the press was cancelled: the press ends here.
void DetailChartItem::mouseUngrabEvent() {
    // An ungrab that follows a normal release finds pressed_ already false and leaves the clicked
    // selection alone.
    if (pressed_) {
        _endPress();
        clearActiveIndex();
    }
}

void DetailChartItem::_endPress() {
    pressed_ = false;
    dragging_ = false;
    setKeepMouseGrab(false);
    // Holds hover at this position until the pointer moves, leaves or presses again; _hoverMoved
    // does the comparison.
    heldAt_ = lastScenePosition_;
}

} // namespace varnelo
