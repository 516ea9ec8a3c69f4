/*
 * Draws one star outline twice, an empty one in full and a filled one clipped to a share of the
 * width. setFill bounds that share and asks for a repaint only when it changes.
 */
#include "features/fund_detail/rating_star_item.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace varnelo {

RatingStarItem::RatingStarItem(QQuickItem* parent)
    : QQuickPaintedItem(parent) {
    setImplicitSize(14, 14);
    setAntialiasing(true);
}

void RatingStarItem::setFill(qreal fill) {
    // NaN and both infinities become 0; a stored NaN would never equal itself and so would signal
    // on every call.
    fill = std::isfinite(fill) ? std::clamp(fill, 0.0, 1.0) : 0.0;
    if (fill == fill_) {
        return;
    }
    fill_ = fill;
    emit fillChanged();
    update();
}

QPolygonF ratingStarPoints(QSizeF size) {
    const double outer = std::min(size.width(), size.height()) / 2;
    const double inner = outer * 0.45;
    // The lower tips reach only 0.81 of the outer radius, so the centre moves down to balance the
    // star: 7.56 instead of 7 at 14 × 14.
    const QPointF centre(size.width() / 2, size.height() / 2 + outer * 0.08);
    QPolygonF points;
    for (int i = 0; i < 10; ++i) {
        const double radius = i % 2 == 0 ? outer : inner;
        const double angle = -std::numbers::pi / 2 + i * std::numbers::pi / 5;
        points << centre + QPointF(radius * std::cos(angle), radius * std::sin(angle));
    }
    return points;
}

void RatingStarItem::paint(QPainter* painter) {
    const QPolygonF star = ratingStarPoints(size());
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor::fromRgba(kEmptyColor));
    painter->drawPolygon(star);
    if (fill_ > 0) {
        painter->save();
        painter->setClipRect(QRectF(0, 0, fill_ * width(), height()));
        painter->setBrush(QColor::fromRgba(kFilledColor));
        painter->drawPolygon(star);
        painter->restore();
    }
}

} // namespace varnelo
