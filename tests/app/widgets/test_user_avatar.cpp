/*
 * Paints avatars and small icons into in-memory images and checks individual pixels, alongside the
 * geometry helpers that decide what gets drawn. Corner pixels show the clipping, opaque pixels
 * show the colour, and comparing whole images shows that changing the index really changes the
 * picture. The packaged avatar pictures and the logo are loaded from the application's resources,
 * so a missing file fails here.
 */
#include "app/state/avatar_selection_controller.h"
#include "app/widgets/app_icon.h"
#include "app/widgets/triangle_icon.h"
#include "app/widgets/user_avatar.h"

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

namespace varnelo {
namespace {

QImage paintAvatar(UserAvatar& avatar) {
    QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised memory; without this fill the transparent corners and the
    // image comparison would mean nothing.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    avatar.paint(&painter);
    return image;
}

TEST(UserAvatar, EveryPackagedPictureLoads) {
    for (const std::string_view path : avatarPicturePaths()) {
        SCOPED_TRACE(std::string(path));
        // The path is a string_view, which need not end in a zero byte, so its size is passed
        // along.
        const QImage image(QStringLiteral(":/Varnelo/") + QString::fromUtf8(path.data(), path.size()));
        EXPECT_FALSE(image.isNull());
        EXPECT_GE(image.width(), 40);
    }
    EXPECT_FALSE(QImage(QStringLiteral(":/Varnelo/assets/images/app-logo.png")).isNull());
}

TEST(UserAvatar, PaintsThePictureOfTheIndexCutToACircle) {
    UserAvatar avatar;
    EXPECT_EQ(avatar.implicitWidth(), 40.0);
    avatar.setSize(QSizeF(40, 40));
    EXPECT_TRUE(avatar.source().endsWith(QStringLiteral("default-heart.jpg")));
    avatar.setAvatarIndex(40);
    EXPECT_TRUE(avatar.source().endsWith(QStringLiteral("head-4.webp")));
    // A negative index falls back to the picture an avatar has before any index is set.
    avatar.setAvatarIndex(-1);
    EXPECT_TRUE(avatar.source().endsWith(QStringLiteral("default-heart.jpg")));

    avatar.setAvatarIndex(0);
    const QImage painted = paintAvatar(avatar);
    EXPECT_EQ(qAlpha(painted.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(painted.pixel(39, 39)), 0);
    EXPECT_EQ(qAlpha(painted.pixel(20, 20)), 255);
    // The circle has radius 20 around (20, 20). This pixel's centre is about 18.5 away and so
    // fully covered, while the corner pixels are about 27.6 away.
    EXPECT_EQ(qAlpha(painted.pixel(20, 1)), 255);

    // Another index paints another picture.
    avatar.setAvatarIndex(1);
    // The same item paints twice, so a picture kept from the first painting must be replaced when
    // the index changes.
    EXPECT_NE(paintAvatar(avatar), painted);
}

TEST(UserAvatar, CoversTheTargetWithTheCentreOfThePicture) {
    struct Case {
        QSizeF image;
        QSizeF target;
        QRectF expected;
    };
    // The largest centred part with the target's proportions is taken. For 200 x 100 into a square
    // that is 100 x 100, starting at (200 - 100) / 2 = 50. An empty picture gives an empty
    // rectangle.
    const Case cases[] = {
        {{160, 160}, {40, 40}, {0, 0, 160, 160}},
        {{200, 100}, {40, 40}, {50, 0, 100, 100}},
        {{100, 300}, {40, 40}, {0, 100, 100, 100}},
        {{0, 0}, {40, 40}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(coverSourceRect(c.image, c.target), c.expected);
    }
}

TEST(TriangleIcon, PointsUpOrDownWithinItsBox) {
    // Polygon equality compares the points in sequence, so the order of the corners is part of the
    // expectation.
    EXPECT_EQ(trianglePoints({8, 5}, true), QPolygonF({{4, 0}, {8, 5}, {0, 5}}));
    EXPECT_EQ(trianglePoints({8, 5}, false), QPolygonF({{0, 0}, {8, 0}, {4, 5}}));

    TriangleIcon icon;
    icon.setSize({8, 5});
    icon.setColor(QColor(0xFF22C7E8));
    QImage image(8, 5, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    icon.paint(&painter);
    // Ends painting before the pixels are read.
    painter.end();
    // The icon points up unless told otherwise: the middle of the bottom row is filled and the top
    // left corner is empty. Pointing down would reverse both.
    EXPECT_EQ(image.pixel(4, 4), 0xFF22C7E8u);
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
}

TEST(AppIcon, EveryIconTheKitNamesDrawsInTheGivenColour) {
    const char* names[] = {"search",       "sun",           "moon",  "gear",  "bar-chart", "person",
                           "chevron-left", "chevron-right", "close", "check", "info",      "alert"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const QImage image = AppIcon::render(QString::fromLatin1(name), 24, QColor(0xFFD24B40));
        ASSERT_FALSE(image.isNull());
        int inked = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                // Smoothed edges give partly transparent pixels whose colour may be rounded, so
                // the exact comparison is kept to fully opaque ones.
                if (qAlpha(pixel) == 255) {
                    ++inked;
                    EXPECT_EQ(pixel, 0xFFD24B40u);
                }
            }
        }
        // Without this count an icon that drew nothing would pass, since the loop would have
        // compared no pixel.
        EXPECT_GT(inked, 5);
    }
    EXPECT_TRUE(AppIcon::render(QStringLiteral("no-such-icon"), 24, Qt::black).isNull());
}

TEST(AppIcon, EachSizeAndColourDrawsItsOwnImage) {
    // Asked in this order: a drawing kept for one size or colour must not come back for another.
    const struct {
        int side;
        QRgb colour;
    } cases[] = {{24, 0xFFD24B40u}, {24, 0xFF2F6BFFu}, {32, 0xFF2F6BFFu}, {24, 0xFFD24B40u}};
    // The second row changes just the colour and the third just the size; the fourth repeats the
    // first, after other drawings have been made.
    for (const auto& each : cases) {
        SCOPED_TRACE(::testing::Message() << each.side << " " << std::hex << each.colour);
        const QImage image =
            AppIcon::render(QStringLiteral("chevron-right"), each.side, QColor::fromRgba(each.colour));
        ASSERT_EQ(image.size(), QSize(each.side, each.side));
        int inked = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (qAlpha(image.pixel(x, y)) == 255) {
                    ++inked;
                    EXPECT_EQ(image.pixel(x, y), each.colour);
                }
            }
        }
        EXPECT_GT(inked, 5);
    }
}

} // namespace
} // namespace varnelo
