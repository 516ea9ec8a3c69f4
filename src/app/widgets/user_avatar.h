#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace varnelo {

// The profile picture of an avatar index, cut to a circle. Painted in C++ because shader effects
// fail on the software renderer. An index outside 0..22 is taken modulo 23; none shows the default
// picture. The e-mail is kept for callers and does not change the drawing.
class UserAvatar : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariant avatarIndex READ avatarIndex WRITE setAvatarIndex NOTIFY avatarIndexChanged)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(QString source READ source NOTIFY avatarIndexChanged)

public:
    static constexpr double kSide = 40.0;

    explicit UserAvatar(QQuickItem* parent = nullptr);

    QVariant avatarIndex() const { return avatarIndex_; }
    void setAvatarIndex(const QVariant& index);
    QString email() const { return email_; }
    void setEmail(const QString& email);
    // The resource path of the picture shown (":/Varnelo/assets/images/avatars/...").
    QString source() const;

    void paint(QPainter* painter) override;

signals:
    void avatarIndexChanged();
    void emailChanged();

private:
    QVariant avatarIndex_;
    QString email_;
    QImage image_;
    QString imageSource_;
};

// The part of an image of `imageSize` that covers `target` when scaled to fill it, centred.
QRectF coverSourceRect(QSizeF imageSize, QSizeF target);

} // namespace varnelo
