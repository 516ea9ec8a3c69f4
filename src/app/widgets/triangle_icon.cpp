/*
 * Paints a solid triangle that fills the item, taking its corners from trianglePoints on each
 * paint. The setters ignore equal values; otherwise they store the value, emit the shared signal
 * and ask for a repaint.
 */
#include "app/widgets/triangle_icon.h"

#include <QPainter>

namespace varnelo {

TriangleIcon::TriangleIcon(QQuickItem* parent)
    : QQuickPaintedItem(parent) {
    setImplicitSize(8, 5);
    setAntialiasing(true);
}

void TriangleIcon::setPointingUp(bool up) {
    if (up == pointingUp_) {
        return;
    }
    pointingUp_ = up;
    emit shapeChanged();
    update();
}

void TriangleIcon::setColor(const QColor& color) {
    if (color == color_) {
        return;
    }
    color_ = color;
    emit shapeChanged();
    update();
}

QPolygonF trianglePoints(QSizeF size, bool pointingUp) {
    const double w = size.width();
    const double h = size.height();
    if (pointingUp) {
        // At 8 by 5, up gives (4, 0), (8, 5), (0, 5) and down gives (0, 0), (8, 0), (4, 5).
        return QPolygonF({QPointF(w / 2, 0), QPointF(w, h), QPointF(0, h)});
    }
    return QPolygonF({QPointF(0, 0), QPointF(w, 0), QPointF(w / 2, h)});
}

void TriangleIcon::paint(QPainter* painter) {
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(color_);
    painter->drawPolygon(trianglePoints(size(), pointingUp_));
}

} // namespace varnelo
