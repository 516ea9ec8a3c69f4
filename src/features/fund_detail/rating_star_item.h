#pragma once

#include <QColor>
#include <QPolygonF>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace varnelo {

// One rating star of the detail header: a grey star with a gold one over it, cut at `fill` of its
// width. Painted with QPainter (the software renderer draws no shader effects).
class RatingStarItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(qreal fill READ fill WRITE setFill NOTIFY fillChanged)

public:
    // The screen's fixed star colours.
    static constexpr QRgb kEmptyColor = 0xFFE6E6E6;
    static constexpr QRgb kFilledColor = 0xFFF5C542;

    explicit RatingStarItem(QQuickItem* parent = nullptr);

    // Clamped to 0 .. 1.
    qreal fill() const { return fill_; }
    void setFill(qreal fill);

    void paint(QPainter* painter) override;

signals:
    void fillChanged();

private:
    qreal fill_ = 0;
};

// The five-pointed star filling `size`, its top point centred on the top edge.
QPolygonF ratingStarPoints(QSizeF size);

} // namespace varnelo
