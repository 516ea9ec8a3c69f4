#pragma once

#include <QImage>
#include <QQuickItem>
#include <QSize>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace varnelo {

// A picture of the app's resources ("qrc:/..."), read at `sourceSize` (fitted, keeping its aspect
// ratio) and drawn centred in the item at the largest size that fits, smoothly scaled: what an
// Image with PreserveAspectFit shows. It does not go through Qt Quick's image loader, whose first
// use loads every image-format plugin of the system (14-24 ms of the first frame, for the header's
// logo alone), nor into the scene graph's shared texture atlas.
class ResourcePicture : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(QSize sourceSize READ sourceSize WRITE setSourceSize NOTIFY sourceSizeChanged)

public:
    explicit ResourcePicture(QQuickItem* parent = nullptr);

    QUrl source() const { return source_; }
    void setSource(const QUrl& source);
    QSize sourceSize() const { return sourceSize_; }
    void setSourceSize(const QSize& size);

signals:
    void sourceChanged();
    void sourceSizeChanged();

protected:
    void updatePolish() override;
    QSGNode* updatePaintNode(QSGNode* node, UpdatePaintNodeData* data) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    void _reload();

    QUrl source_;
    QSize sourceSize_;
    // Read at the polish after a change; null when the source cannot be read.
    QImage picture_;
    bool stale_ = false;
    bool textureStale_ = false;
};

} // namespace varnelo
