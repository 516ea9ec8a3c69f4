/*
 * Renders blurred, offset shadows into images and samples single pixels to check their extent,
 * colour and symmetry. The reach computed from a spec is the margin the image needs around the
 * shape, so the rendering test sizes its image from it and derives its sample points from the same
 * number.
 */
#include "app/widgets/soft_shadow.h"

#include <QImage>
#include <gtest/gtest.h>

namespace varnelo {
namespace {

int shadowAlphaAt(const QImage& image, double x, double y) {
    // Callers pass logical coordinates, while pixel() wants device pixels: at ratio 2 the point
    // (44, 34) reads pixel (88, 68).
    const double ratio = image.devicePixelRatio();
    return qAlpha(image.pixel(static_cast<int>(x * ratio), static_cast<int>(y * ratio)));
}

// The pixel mirrored across the image's vertical middle.
int shadowMirroredAlphaAt(const QImage& image, double x, double y) {
    const double ratio = image.devicePixelRatio();
    // The last column is width - 1, so in an image 88 pixels wide column 11 mirrors to 76.
    return qAlpha(image.pixel(image.width() - 1 - static_cast<int>(x * ratio), static_cast<int>(y * ratio)));
}

TEST(SoftShadow, ReachesThreeSigmaOfTheBlurPlusTheOffset) {
    // Three sigma plus the larger absolute offset, rounded up: 3 x 3.96 + 2 = 13.88 gives 14.
    // Without blur the offset alone counts, so {-4, 1} gives 4.
    const std::pair<SoftShadowSpec, double> cases[] = {
        {{QColor(0, 0, 0, 40), 6, {0, 2}, 9}, 14},   // sigma 3.96
        {{QColor(0, 0, 0, 40), 10, {0, 3}, 10}, 22}, // sigma 6.27
        {{QColor(0, 0, 0, 40), 0, {0, 0}, 10}, 0},
        {{QColor(0, 0, 0, 40), 0, {-4, 1}, 10}, 4},
    };
    for (const auto& [spec, reach] : cases) {
        EXPECT_EQ(softShadowReach(spec), reach) << spec.blur;
    }
}

TEST(SoftShadow, IsSolidUnderTheShapeAndFadesOutsideItTowardTheOffset) {
    const SoftShadowSpec spec{QColor(0x3B, 0x6E, 0xA8, 0x80), 6, {0, 2}, 9};
    const double reach = softShadowReach(spec); // 14: a 60 x 40 shape
    // The margin goes on both sides: 60 + 28 by 40 + 28 is an 88 x 68 item.
    const QSizeF size(60 + 2 * reach, 40 + 2 * reach);
    for (const double ratio : {1.0, 2.0}) {
        SCOPED_TRACE(ratio);
        const QImage image = softShadowImage(size, ratio, spec);
        ASSERT_EQ(image.size(), (size * ratio).toSize());
        EXPECT_EQ(image.devicePixelRatio(), ratio);
        const double cx = size.width() / 2;
        const double cy = size.height() / 2;
        // The middle of the shape carries the colour at its own opacity.
        EXPECT_NEAR(shadowAlphaAt(image, cx, cy + 2), 0x80, 2);
        // The pixels hold colour already multiplied by alpha, about half strength here, so it is
        // divided out before comparing.
        const QRgb middle =
            qUnpremultiply(image.pixel(static_cast<int>(cx * ratio), static_cast<int>(cy * ratio)));
        EXPECT_NEAR(qRed(middle), 0x3B, 2);
        EXPECT_NEAR(qGreen(middle), 0x6E, 2);
        EXPECT_NEAR(qBlue(middle), 0xA8, 2);
        // Nothing reaches the corners of the item.
        EXPECT_LE(shadowAlphaAt(image, 0, 0), 1);
        EXPECT_LE(shadowAlphaAt(image, size.width() - 1, size.height() - 1), 1);
        // Moved down: more shadow below the shape than above it, the same on both sides.
        const int above = shadowAlphaAt(image, cx, reach - 3);
        // Both samples lie 3 units outside the shape, at y = 11 and y = 57. The shadow, moved down
        // by 2, spans 16 to 56, so the lower sample is 1 unit from it and the upper one 5.
        const int below = shadowAlphaAt(image, cx, size.height() - reach + 3);
        EXPECT_GT(below, above);
        EXPECT_GT(above, 0);
        EXPECT_GT(shadowAlphaAt(image, reach - 3, cy), 0);
        EXPECT_NEAR(shadowAlphaAt(image, reach - 3, cy), shadowMirroredAlphaAt(image, reach - 3, cy), 1);
    }
}

TEST(SoftShadow, WithoutBlurItIsTheShapeItself) {
    const SoftShadowSpec spec{QColor(0, 0, 0, 255), 0, {0, 0}, 0};
    const QImage image = softShadowImage({20, 10}, 1, spec);
    EXPECT_EQ(shadowAlphaAt(image, 0, 0), 255);
    EXPECT_EQ(shadowAlphaAt(image, 19, 9), 255);
    // A shape with no width yields a null image.
    EXPECT_TRUE(softShadowImage({0, 10}, 1, spec).isNull());
}

} // namespace
} // namespace varnelo
