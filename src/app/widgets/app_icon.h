#pragma once

#include <QColor>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace varnelo {

// One of the app's line icons (assets/icons/<name>.svg) drawn in one colour. Painted in C++: the
// icons are recoloured without shader effects, which the software renderer lacks.
class AppIcon : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit AppIcon(QQuickItem* parent = nullptr);

    QString name() const { return name_; }
    void setName(const QString& name);
    QColor color() const { return color_; }
    void setColor(const QColor& color);

    void paint(QPainter* painter) override;
    // Makes the picture paint() draws on the UI thread, before the scene graph's sync.
    void updatePolish() override;

    // The icon `name` at `side` pixels in `color`; a null image for an unknown name.
    static QImage render(const QString& name, int side, const QColor& color);

signals:
    void nameChanged();
    void colorChanged();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    // The side of the picture drawn, in device pixels.
    int _pixelSide() const;

    QString name_;
    QColor color_ = Qt::black;
};

} // namespace varnelo
