/*
 * Turns an avatar index into a resource path and paints that picture, cropped to a centred circle.
 * The path is worked out anew in source, while paint keeps the decoded image and loads again only
 * when the path differs from the last one.
 */
#include "app/widgets/user_avatar.h"

#include "app/state/avatar_selection_controller.h"

#include <QPainter>
#include <QPainterPath>

#include <optional>

namespace varnelo {

UserAvatar::UserAvatar(QQuickItem* parent)
    : QQuickPaintedItem(parent) {
    setImplicitSize(kSide, kSide);
    setAntialiasing(true);
}

void UserAvatar::setAvatarIndex(const QVariant& index) {
    if (index == avatarIndex_) {
        return;
    }
    avatarIndex_ = index;
    emit avatarIndexChanged();
    update();
}

void UserAvatar::setEmail(const QString& email) {
    if (email == email_) {
        return;
    }
    email_ = email;
    emit emailChanged();
}

QString UserAvatar::source() const {
    std::optional<std::int64_t> index;
    // An unset, null or non-numeric value leaves `index` empty; text holding a whole number counts
    // as a number.
    bool isNumber = false;
    const qint64 value = avatarIndex_.toLongLong(&isNumber);
    if (avatarIndex_.isValid() && !avatarIndex_.isNull() && isNumber) {
        index = value;
    }
    const std::string_view path = avatarPicturePath(index);
    return QStringLiteral(":/Varnelo/") + QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size()));
}

QRectF coverSourceRect(QSizeF imageSize, QSizeF target) {
    if (imageSize.isEmpty() || target.isEmpty()) {
        return {};
    }
    // The larger scale fills both directions and crops the excess. A 200 by 100 image in a 40 by
    // 40 target scales by 0.4, so the middle 100 by 100 part, from (50, 0), is used.
    const double scale = std::max(target.width() / imageSize.width(), target.height() / imageSize.height());
    const QSizeF shown(target.width() / scale, target.height() / scale);
    return {QPointF((imageSize.width() - shown.width()) / 2, (imageSize.height() - shown.height()) / 2),
            shown};
}

void UserAvatar::paint(QPainter* painter) {
    const QString path = source();
    if (path != imageSource_) {
        // Stored before loading, so a picture that fails to load is not read again at each paint.
        imageSource_ = path;
        image_ = QImage(path);
    }
    const double side = std::min(width(), height());
    if (image_.isNull() || side <= 0) {
        return;
    }
    // The largest centred square: an item of 60 by 40 gets a side of 40 at (10, 0).
    const QRectF target((width() - side) / 2, (height() - side) / 2, side, side);
    QPainterPath circle;
    circle.addEllipse(target);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setClipPath(circle);
    painter->drawImage(target, image_, coverSourceRect(image_.size(), target.size()));
}

} // namespace varnelo
