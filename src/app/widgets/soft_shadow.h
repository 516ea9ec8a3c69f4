#pragma once

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace varnelo {

// What a soft shadow looks like: a rounded rectangle of `color`, moved by `offset` and blurred by
// `blur` (the blur radius of CSS and of the detail screen's texts: a Gaussian of
// sigma = blur * 0.57735 + 0.5).
struct SoftShadowSpec {
    QColor color = QColor(0, 0, 0, 0x1F);
    double blur = 0;
    QPointF offset;
    double radius = 0;

    bool operator==(const SoftShadowSpec&) const = default;
};

// How far the shadow reaches beyond the shape that casts it: three sigma of the blur plus the
// larger offset, whole pixels.
double softShadowReach(const SoftShadowSpec& spec);

// The shadow of the shape that fills `size` less `softShadowReach` on every side, drawn at
// `devicePixelRatio` (the image carries that ratio). Three box blurs stand for the Gaussian.
QImage softShadowImage(QSizeF size, double devicePixelRatio, const SoftShadowSpec& spec);

// A blurred rounded rectangle under a card, a chip or a button, painted in C++ because shader
// effects do not draw on the software renderer. Fill the shape that casts it and reach beyond:
//     SoftShadow { anchors.fill: card; anchors.margins: -reach; radius: 10; blur: 10; offsetY: 3 }
class SoftShadow : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // A faint black unless set.
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY shadowChanged)
    Q_PROPERTY(qreal blur READ blur WRITE setBlur NOTIFY shadowChanged)
    Q_PROPERTY(qreal offsetX READ offsetX WRITE setOffsetX NOTIFY shadowChanged)
    Q_PROPERTY(qreal offsetY READ offsetY WRITE setOffsetY NOTIFY shadowChanged)
    // The corner radius of the shape that casts the shadow.
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY shadowChanged)
    Q_PROPERTY(qreal reach READ reach NOTIFY shadowChanged)

public:
    explicit SoftShadow(QQuickItem* parent = nullptr);

    QColor color() const { return spec_.color; }
    void setColor(const QColor& color);
    qreal blur() const { return spec_.blur; }
    void setBlur(qreal blur);
    qreal offsetX() const { return spec_.offset.x(); }
    void setOffsetX(qreal x);
    qreal offsetY() const { return spec_.offset.y(); }
    void setOffsetY(qreal y);
    qreal radius() const { return spec_.radius; }
    void setRadius(qreal radius);
    qreal reach() const { return softShadowReach(spec_); }

    void paint(QPainter* painter) override;

signals:
    void shadowChanged();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    void updatePolish() override;

private:
    void _changeSpec(const SoftShadowSpec& spec);
    void _invalidate();
    void _ensureImage();
    double _devicePixelRatio() const;

    SoftShadowSpec spec_;
    QImage image_;
    bool stale_ = true;
};

} // namespace varnelo
