#include "app/widgets/app_icon.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QQuickWindow>
#include <QSvgRenderer>

#include <cmath>
#include <mutex>

namespace varnelo {

AppIcon::AppIcon(QQuickItem* parent)
    : QQuickPaintedItem(parent) {
    setImplicitSize(20, 20);
    setAntialiasing(true);
}

void AppIcon::setName(const QString& name) {
    if (name == name_) {
        return;
    }
    name_ = name;
    emit nameChanged();
    update();
    polish();
}

void AppIcon::setColor(const QColor& color) {
    if (color == color_) {
        return;
    }
    color_ = color;
    emit colorChanged();
    update();
    polish();
}

namespace {

// Every row of a list draws the same few icons: each is read from its SVG once per size and colour.
// Painting runs on the render threads, one per window.
struct IconCache {
    std::mutex mutex;
    QHash<QString, QImage> images;
};

IconCache& _iconCache() {
    static IconCache cache;
    return cache;
}

QImage _renderIcon(const QString& name, int side, const QColor& color) {
    const QString path = QStringLiteral(":/Varnelo/assets/icons/%1.svg").arg(name);
    if (side <= 0 || name.isEmpty() || !QFile::exists(path)) {
        return {};
    }
    QSvgRenderer renderer(path);
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, side, side));
    // Keep the icon's shape, take the colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
    return image;
}

} // namespace

QImage AppIcon::render(const QString& name, int side, const QColor& color) {
    constexpr qsizetype kMostKept = 256;
    QString key = name;
    key.append(QLatin1Char('/')).append(QString::number(side)).append(QLatin1Char('/'));
    key.append(QString::number(static_cast<qulonglong>(quint64{color.rgba64()}), 16));
    IconCache& cache = _iconCache();
    {
        const std::lock_guard lock(cache.mutex);
        if (const auto found = cache.images.constFind(key); found != cache.images.cend()) {
            return *found;
        }
    }
    QImage image = _renderIcon(name, side, color);
    const std::lock_guard lock(cache.mutex);
    if (cache.images.size() >= kMostKept) {
        cache.images.clear();
    }
    cache.images.insert(key, image);
    return image;
}

int AppIcon::_pixelSide() const {
    const double ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    return static_cast<int>(std::ceil(std::min(width(), height()) * ratio));
}

void AppIcon::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size()) {
        polish();
    }
}

void AppIcon::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickPaintedItem::itemChange(change, value);
    if (change == ItemVisibleHasChanged && value.boolValue) {
        polish();
    }
}

void AppIcon::updatePolish() {
    // Otherwise the render thread draws the SVG in the sync, while the UI thread waits for it: at
    // the first frame every icon's picture is new. A hidden icon makes none until it shows.
    if (isVisible()) {
        render(name_, _pixelSide(), color_);
    }
}

void AppIcon::paint(QPainter* painter) {
    const double side = std::min(width(), height());
    const QImage image = render(name_, _pixelSide(), color_);
    if (image.isNull()) {
        return;
    }
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(QRectF((width() - side) / 2, (height() - side) / 2, side, side), image);
}

} // namespace varnelo
