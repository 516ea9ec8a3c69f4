/*
 * Draws a blurred rounded rectangle into an image on the CPU and keeps that image in a Quick item
 * until something it depends on changes. The free functions do the drawing: sharp coverage first,
 * then three box blurs over rows and columns, then colour. The item's setters, size changes and
 * window changes lead to _invalidate, which marks the image stale; the next polish or paint
 * rebuilds it once through _ensureImage.
 */
#include "app/widgets/soft_shadow.h"

#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace varnelo {

namespace {

// No blur gives 0 rather than 0.5, which makes softShadowImage skip blurring and keep a sharp
// edge.
double _shadowSigma(double blur) {
    return blur > 0 ? blur * 0.57735 + 0.5 : 0;
}

// Widths of three box blurs whose sum of variances is that of a Gaussian of `sigma`.
std::array<int, 3> _boxWidths(double sigma) {
    constexpr int passes = 3;
    // A box of width w has variance (w * w - 1) / 12, so this is the width at which three equal
    // boxes reach sigma squared. It is rarely a whole number, hence the mix of two odd widths
    // around it; odd widths keep each box centred on its pixel.
    const double ideal = std::sqrt(12 * sigma * sigma / passes + 1);
    int lower = static_cast<int>(std::floor(ideal));
    if (lower % 2 == 0) {
        --lower;
    }
    const int upper = lower + 2;
    // Solves for how many boxes take the lower width. For sigma 6.27 the ideal is 12.59, so the
    // widths are 11 and 13; the count is 0.66, rounded to 1, giving 11, 13, 13.
    const double lowerCount =
        (12 * sigma * sigma - passes * lower * lower - 4 * passes * lower - 3 * passes) / (-4.0 * lower - 4);
    const int m = static_cast<int>(std::lround(lowerCount));
    std::array<int, 3> widths{};
    for (int i = 0; i < passes; ++i) {
        widths[static_cast<std::size_t>(i)] = i < m ? lower : upper;
    }
    return widths;
}

// One box blur of radius `r` along a line of `count` values `stride` apart; outside is 0.
void _boxBlurLine(float* values, int count, int stride, int r, std::vector<float>& scratch) {
    if (r <= 0 || count <= 0) {
        return;
    }
    // The results overwrite `values`, while the sliding window still needs the original samples
    // behind it, so it reads from this copy.
    scratch.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        scratch[static_cast<std::size_t>(i)] = values[static_cast<std::ptrdiff_t>(i) * stride];
    }
    const float scale = 1.0F / static_cast<float>(2 * r + 1);
    float sum = 0;
    // The window for index 0 reaches from -r to r; only its part inside the line adds anything.
    for (int i = 0; i <= std::min(r, count - 1); ++i) {
        sum += scratch[static_cast<std::size_t>(i)];
    }
    for (int i = 0; i < count; ++i) {
        values[static_cast<std::ptrdiff_t>(i) * stride] = sum * scale;
        const int entering = i + r + 1;
        const int leaving = i - r;
        if (entering < count) {
            sum += scratch[static_cast<std::size_t>(entering)];
        }
        if (leaving >= 0) {
            sum -= scratch[static_cast<std::size_t>(leaving)];
        }
    }
}

} // namespace

double softShadowReach(const SoftShadowSpec& spec) {
    const double offset = std::max(std::abs(spec.offset.x()), std::abs(spec.offset.y()));
    // For blur 10 and offset (0, 3), sigma is 6.27 and the reach is ceil(18.82 + 3) = 22.
    return std::ceil(3 * _shadowSigma(spec.blur) + offset);
}

QImage softShadowImage(QSizeF size, double devicePixelRatio, const SoftShadowSpec& spec) {
    const double ratio = devicePixelRatio > 0 ? devicePixelRatio : 1;
    const int width = static_cast<int>(std::ceil(size.width() * ratio));
    const int height = static_cast<int>(std::ceil(size.height() * ratio));
    if (width <= 0 || height <= 0) {
        return {};
    }
    const double reach = softShadowReach(spec);
    // With a reach of 22 and offset (0, 3), a size of 144 by 84 leaves a shape of 100 by 40 at
    // (22, 25). A size of at most twice the reach leaves none, and the image stays transparent.
    const QRectF shape =
        QRectF(QPointF(0, 0), size).adjusted(reach, reach, -reach, -reach).translated(spec.offset);

    QImage coverage(width, height, QImage::Format_Alpha8);
    coverage.fill(0);
    if (!shape.isEmpty()) {
        QPainter painter(&coverage);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(ratio, ratio);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        // Caps the radius at half the shorter side, where the ends become full half circles.
        const double radius = std::min({spec.radius, shape.width() / 2, shape.height() / 2});
        painter.drawRoundedRect(shape, radius, radius);
    }

    // The blur works on floats so that rounding to 8 bits does not add up over its six passes.
    std::vector<float> alpha(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        const uchar* line = coverage.constScanLine(y);
        for (int x = 0; x < width; ++x) {
            alpha[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)] = line[x] / 255.0F;
        }
    }
    // The blur runs on device pixels, so sigma grows with the ratio.
    const double sigma = _shadowSigma(spec.blur) * ratio;
    if (sigma > 0) {
        std::vector<float> scratch;
        for (const int boxWidth : _boxWidths(sigma)) {
            const int r = (boxWidth - 1) / 2;
            for (int y = 0; y < height; ++y) {
                _boxBlurLine(alpha.data() + static_cast<std::ptrdiff_t>(y) * width, width, 1, r, scratch);
            }
            for (int x = 0; x < width; ++x) {
                // A column is a line whose neighbours lie one row, `width` values, apart.
                _boxBlurLine(alpha.data() + x, height, width, r, scratch);
            }
        }
    }

    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    // The spec may hold a colour in another model, such as HSV; the channels below are read as
    // RGB.
    const QColor color = spec.color.toRgb();
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            // Adding and subtracting floats in the running sum can leave values slightly outside
            // 0..1.
            const float a = std::clamp(alpha[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                             static_cast<std::size_t>(x)],
                                       0.0F, 1.0F);
            // Coverage scales the colour's own alpha: 0.5 of alpha 31 gives 16. The image format
            // needs premultiplied channels.
            line[x] =
                qPremultiply(qRgba(color.red(), color.green(), color.blue(),
                                   static_cast<int>(std::lround(a * static_cast<float>(color.alpha())))));
        }
    }
    image.setDevicePixelRatio(ratio);
    return image;
}

SoftShadow::SoftShadow(QQuickItem* parent)
    : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void SoftShadow::setColor(const QColor& color) {
    SoftShadowSpec spec = spec_;
    spec.color = color;
    _changeSpec(spec);
}

void SoftShadow::setBlur(qreal blur) {
    SoftShadowSpec spec = spec_;
    spec.blur = std::max<qreal>(0, blur);
    _changeSpec(spec);
}

void SoftShadow::setOffsetX(qreal x) {
    SoftShadowSpec spec = spec_;
    spec.offset.setX(x);
    _changeSpec(spec);
}

void SoftShadow::setOffsetY(qreal y) {
    SoftShadowSpec spec = spec_;
    spec.offset.setY(y);
    _changeSpec(spec);
}

void SoftShadow::setRadius(qreal radius) {
    SoftShadowSpec spec = spec_;
    spec.radius = std::max<qreal>(0, radius);
    _changeSpec(spec);
}

// The setters pass a changed copy here, so an equal value causes neither a signal nor a redraw.
// The spec is stored before the signal, so handlers read the new values, `reach` included.
void SoftShadow::_changeSpec(const SoftShadowSpec& spec) {
    if (spec == spec_) {
        return;
    }
    spec_ = spec;
    emit shadowChanged();
    _invalidate();
}

void SoftShadow::_invalidate() {
    stale_ = true;
    polish();
    update();
}

void SoftShadow::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    // The image depends on the size alone, so a mere move keeps it.
    if (newGeometry.size() != oldGeometry.size()) {
        _invalidate();
    }
}

void SoftShadow::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickPaintedItem::itemChange(change, value);
    // Both changes can alter the ratio that _devicePixelRatio reads from the window.
    if (change == ItemDevicePixelRatioHasChanged || change == ItemSceneChange) {
        _invalidate();
    }
}

void SoftShadow::updatePolish() {
    _ensureImage();
}

double SoftShadow::_devicePixelRatio() const {
    return window() ? window()->effectiveDevicePixelRatio() : 1.0;
}

void SoftShadow::_ensureImage() {
    if (!stale_) {
        return;
    }
    stale_ = false;
    // A null image, as for an empty size, is kept too and not tried again until the next
    // _invalidate.
    image_ = softShadowImage(size(), _devicePixelRatio(), spec_);
}

void SoftShadow::paint(QPainter* painter) {
    // Does nothing when updatePolish has already built the image.
    _ensureImage();
    if (!image_.isNull()) {
        painter->drawImage(QRectF(QPointF(0, 0), size()), image_);
    }
}

} // namespace varnelo
