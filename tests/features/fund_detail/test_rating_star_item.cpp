/*
 * Paints the star item into an off-screen image at several fill values and reads single pixels
 * back, so the cut between gold and empty colour is checked without a window or scene.
 */
#include "features/fund_detail/rating_star_item.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

namespace varnelo {
namespace {

QImage paintStar(double fill) {
    RatingStarItem star;
    star.setSize({40, 40});
    star.setFill(fill);
    QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
    // The white ground makes the corner check meaningful: a pixel still white there shows that the
    // item painted nothing outside its shape.
    image.fill(Qt::white);
    QPainter painter(&image);
    star.paint(&painter);
    return image;
}

TEST(RatingStar, TheGoldStarIsCutAtTheFillFraction) {
    // Points inside the star's body left and right of its centre.
    const QPoint left(14, 24);
    // The star is 40 wide, so a fill of 0.5 cuts at x = 20, between 14 and 26.
    const QPoint right(26, 24);
    const QRgb grey = RatingStarItem::kEmptyColor;
    const QRgb gold = RatingStarItem::kFilledColor;
    const struct {
        double fill;
        QRgb left;
        QRgb right;
    } cases[] = {
        {0, grey, grey},  {0.5, gold, grey}, {1, gold, gold}, {7, gold, gold}, // clamped
        {-1, grey, grey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fill);
        const QImage image = paintStar(c.fill);
        EXPECT_EQ(image.pixel(left), c.left);
        EXPECT_EQ(image.pixel(right), c.right);
        EXPECT_EQ(image.pixel(1, 1), qRgb(255, 255, 255)); // outside the star
    }
}

} // namespace
} // namespace varnelo
