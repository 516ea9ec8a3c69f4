#include "app/widgets/resource_picture.h"

#include <QFileInfo>
#include <QImageReader>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>

namespace varnelo {

namespace {

// The picture of `path` read at `size` (fitted to it keeping the aspect ratio; its own size when
// `size` is empty); null when it cannot be read.
QImage _readPictureAs(const QString& path, QSize size, const QByteArray& format) {
    QImageReader reader(path, format);
    // Told the format, the reader asks only that format's plugin, if any, before its built-in
    // handlers. Left to detect it, it loads every image-format plugin of the system to ask each
    // (10 libraries here, about 10 ms of the first frame's polish for the header's logo).
    reader.setAutoDetectImageFormat(format.isEmpty());
    if (!size.isEmpty()) {
        const QSize own = reader.size();
        reader.setScaledSize(own.isValid() ? own.scaled(size, Qt::KeepAspectRatio) : size);
    }
    return reader.read();
}

QImage _readPicture(const QString& path, QSize size) {
    const QByteArray suffix = QFileInfo(path).suffix().toLower().toLatin1();
    if (!suffix.isEmpty()) {
        QImage picture = _readPictureAs(path, size, suffix);
        if (!picture.isNull()) {
            return picture;
        }
    }
    // No suffix, or one that does not name what the file holds.
    return _readPictureAs(path, size, {});
}

// The largest rectangle of the picture's aspect ratio that fits in the item, centred.
QRectF _fittedRect(QSizeF picture, QSizeF item) {
    if (picture.isEmpty() || item.isEmpty()) {
        return {};
    }
    const QSizeF fitted = picture.scaled(item, Qt::KeepAspectRatio);
    return {(item.width() - fitted.width()) / 2, (item.height() - fitted.height()) / 2, fitted.width(),
            fitted.height()};
}

} // namespace

ResourcePicture::ResourcePicture(QQuickItem* parent)
    : QQuickItem(parent) {
    setFlag(ItemHasContents);
}

void ResourcePicture::setSource(const QUrl& source) {
    if (source == source_) {
        return;
    }
    source_ = source;
    emit sourceChanged();
    _reload();
}

void ResourcePicture::setSourceSize(const QSize& size) {
    if (size == sourceSize_) {
        return;
    }
    sourceSize_ = size;
    emit sourceSizeChanged();
    _reload();
}

void ResourcePicture::_reload() {
    stale_ = true;
    polish();
}

void ResourcePicture::updatePolish() {
    // Read on the UI thread, before the sync: the render thread only uploads it.
    if (!stale_) {
        return;
    }
    stale_ = false;
    const QString path =
        source_.scheme() == QLatin1String("qrc") ? QLatin1Char(':') + source_.path() : source_.toLocalFile();
    picture_ = path.isEmpty() ? QImage() : _readPicture(path, sourceSize_);
    textureStale_ = true;
    setImplicitSize(picture_.width(), picture_.height());
    update();
}

void ResourcePicture::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size()) {
        update();
    }
}

QSGNode* ResourcePicture::updatePaintNode(QSGNode* node, UpdatePaintNodeData*) {
    auto* image = static_cast<QSGImageNode*>(node);
    if (picture_.isNull() || width() <= 0 || height() <= 0) {
        delete image;
        return nullptr;
    }
    if (image == nullptr) {
        image = window()->createImageNode();
        image->setOwnsTexture(true);
        image->setFiltering(QSGTexture::Linear);
        textureStale_ = true;
    }
    if (textureStale_) {
        textureStale_ = false;
        image->setTexture(window()->createTextureFromImage(picture_));
    }
    image->setRect(_fittedRect(picture_.size(), size()));
    return image;
}

} // namespace varnelo
