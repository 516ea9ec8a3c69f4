#pragma once

#include <QColor>
#include <QPolygonF>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace varnelo {

// A filled triangle pointing up or down (the sort indicators of table headers), 8 by 5 unless
// sized otherwise.
class TriangleIcon : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool pointingUp READ pointingUp WRITE setPointingUp NOTIFY shapeChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY shapeChanged)

public:
    explicit TriangleIcon(QQuickItem* parent = nullptr);

    bool pointingUp() const { return pointingUp_; }
    void setPointingUp(bool up);
    QColor color() const { return color_; }
    void setColor(const QColor& color);

    void paint(QPainter* painter) override;

signals:
    void shapeChanged();

private:
    bool pointingUp_ = true;
    QColor color_ = Qt::black;
};

// The corners of the triangle filling `size`: the tip centred on the top edge (up) or the bottom.
QPolygonF trianglePoints(QSizeF size, bool pointingUp);

} // namespace varnelo
