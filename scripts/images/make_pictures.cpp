// Draws the packaged pictures of the app: the 23 avatar pictures and the top-bar logo. They are
// plain generated shapes, so the repository holds no picture taken from anywhere else.
// Build and run from the repository root:
//   g++ -std=c++20 -fPIC scripts/images/make_pictures.cpp $(pkg-config --cflags --libs Qt6Gui) \
//       -o /tmp/make_pictures && QT_QPA_PLATFORM=offscreen /tmp/make_pictures src/assets/images
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QString>

#include <array>
#include <cstdio>

namespace {

// Side, in pixels, of the avatars and the heart. Coordinates in their drawing code are fractions
// of it, so the shapes scale with it; logo() has its own size.
constexpr int kSize = 160;

struct Look {
    QRgb top;
    QRgb bottom;
    QRgb figure;
    int motif; // 0 person, 1 rings, 2 leaf, 3 mountain
};

// One look per numbered picture, in the order of the numbers.
constexpr std::array<int, 22> kNumbers = {2,  3,  4,  5,  7,  8,  9,  10, 11, 12, 13,
                                          14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};

// Spreads consecutive steps around the colour wheel: step 1 gives hue 47, step 7 gives 329 and
// step 8 wraps from 376 to 16. 47 and 360 share no factor, so no hue repeats within 360 steps. The
// step must not be negative, or the remainder would be an invalid hue.
QColor hueColor(int step, int saturation, int value) {
    return QColor::fromHsv((step * 47) % 360, saturation, value);
}

// Relies on the caller having switched the pen off. The shoulders are an ellipse centred at y
// 156.8 with a vertical radius of 48, so the lower edge of the picture cuts it and only the upper
// part shows.
void drawPerson(QPainter& p, QColor figure) {
    p.setBrush(figure);
    p.drawEllipse(QPointF(kSize / 2.0, kSize * 0.40), kSize * 0.17, kSize * 0.17);
    QPainterPath shoulders;
    shoulders.addEllipse(QPointF(kSize / 2.0, kSize * 0.98), kSize * 0.34, kSize * 0.30);
    p.drawPath(shoulders);
}

// The pen draws the rings, so the brush is off. The radii come to 22.4, 40 and 57.6 pixels, with
// the opacity falling from 1.0 to 0.72 and 0.44.
void drawRings(QPainter& p, QColor figure) {
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < 3; ++i) {
        QColor c = figure;
        c.setAlphaF(1.0 - i * 0.28);
        p.setPen(QPen(c, kSize * 0.06));
        p.drawEllipse(QPointF(kSize / 2.0, kSize / 2.0), kSize * (0.14 + i * 0.11),
                      kSize * (0.14 + i * 0.11));
    }
    // Back to no pen, the state in which avatar() hands the painter over.
    p.setPen(Qt::NoPen);
}

void drawLeaf(QPainter& p, QColor figure) {
    QPainterPath leaf;
    // Two curves from the lower-left stem to the upper-right tip and back form a closed outline.
    // The vein is drawn after the fill, or the fill would hide it.
    leaf.moveTo(kSize * 0.25, kSize * 0.75);
    leaf.cubicTo(kSize * 0.22, kSize * 0.30, kSize * 0.55, kSize * 0.20, kSize * 0.78, kSize * 0.22);
    leaf.cubicTo(kSize * 0.80, kSize * 0.50, kSize * 0.62, kSize * 0.80, kSize * 0.25, kSize * 0.75);
    p.setBrush(figure);
    p.drawPath(leaf);
    p.setPen(QPen(QColor(255, 255, 255, 150), kSize * 0.025, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(kSize * 0.27, kSize * 0.73), QPointF(kSize * 0.70, kSize * 0.30));
    p.setPen(Qt::NoPen);
}

void drawMountain(QPainter& p, QColor figure) {
    p.setBrush(QColor(255, 255, 255, 200));
    p.drawEllipse(QPointF(kSize * 0.68, kSize * 0.32), kSize * 0.09, kSize * 0.09);
    QPainterPath hills;
    // The outline runs up the left edge, over the ridge and down the right edge. Smaller y is
    // higher, so the peaks are at y 64 and 80 with the valley between them at 99.2.
    hills.moveTo(0, kSize);
    hills.lineTo(0, kSize * 0.72);
    hills.lineTo(kSize * 0.35, kSize * 0.40);
    hills.lineTo(kSize * 0.55, kSize * 0.62);
    hills.lineTo(kSize * 0.72, kSize * 0.50);
    hills.lineTo(kSize, kSize * 0.78);
    hills.lineTo(kSize, kSize);
    hills.closeSubpath();
    p.setBrush(figure);
    p.drawPath(hills);
}

QImage avatar(int step) {
    QImage image(kSize, kSize, QImage::Format_ARGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient background(0, 0, kSize, kSize);
    background.setColorAt(0, hueColor(step, 70, 250));
    background.setColorAt(1, hueColor(step + 3, 120, 215));
    // A new QImage holds undefined pixels; this fill covers them all before a figure is drawn.
    p.fillRect(image.rect(), background);
    p.setPen(Qt::NoPen);
    const QColor figure = hueColor(step + 7, 170, 130);
    // The motifs take turns: steps 0, 4 and 8 are persons, 1, 5 and 9 are rings.
    switch (step % 4) {
    case 0:
        drawPerson(p, figure);
        break;
    case 1:
        drawRings(p, figure);
        break;
    case 2:
        drawLeaf(p, figure);
        break;
    default:
        drawMountain(p, figure);
        break;
    }
    return image;
}

QImage heart() {
    // No alpha channel is needed, since JPEG stores no transparency and the gradient fills the
    // whole picture.
    QImage image(kSize, kSize, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QRadialGradient background(QPointF(kSize * 0.5, kSize * 0.4), kSize * 0.8);
    background.setColorAt(0, QColor(0xFF, 0xF1, 0xF3));
    background.setColorAt(1, QColor(0xF7, 0xC6, 0xD0));
    p.fillRect(image.rect(), background);
    QPainterPath path;
    const double s = kSize;
    // Starts at the bottom tip, goes up the left side to the notch at x 0.5 and returns down the
    // right. The right half mirrors the left, for example 0.12 against 0.88, so change both
    // together.
    path.moveTo(s * 0.5, s * 0.78);
    path.cubicTo(s * 0.12, s * 0.52, s * 0.18, s * 0.22, s * 0.36, s * 0.24);
    path.cubicTo(s * 0.44, s * 0.25, s * 0.49, s * 0.31, s * 0.5, s * 0.36);
    path.cubicTo(s * 0.51, s * 0.31, s * 0.56, s * 0.25, s * 0.64, s * 0.24);
    path.cubicTo(s * 0.82, s * 0.22, s * 0.88, s * 0.52, s * 0.5, s * 0.78);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xE2, 0x4A, 0x68));
    p.drawPath(path);
    return image;
}

QImage logo() {
    constexpr int size = 128;
    QImage image(size, size, QImage::Format_ARGB32);
    // The rounded square leaves a 4 pixel margin and its corners uncovered; without this fill they
    // would show undefined pixels.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient background(0, 0, size, size);
    background.setColorAt(0, QColor(0x3B, 0x82, 0xF6));
    background.setColorAt(1, QColor(0x2F, 0x5D, 0x8B));
    p.setPen(Qt::NoPen);
    p.setBrush(background);
    p.drawRoundedRect(QRectF(4, 4, size - 8, size - 8), 28, 28);
    // A "V" drawn as a rising line: the fund curve the app is about.
    QPainterPath mark;
    mark.moveTo(size * 0.22, size * 0.34);
    mark.lineTo(size * 0.46, size * 0.74);
    mark.lineTo(size * 0.80, size * 0.26);
    p.setPen(QPen(Qt::white, size * 0.11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(mark);
    p.setPen(Qt::NoPen);
    // The dot sits on the last point of the line. Its radius of 9.6 pixels exceeds half the pen
    // width, 7.04, so it covers the round line end.
    p.setBrush(QColor(0xF0, 0xB4, 0x29));
    p.drawEllipse(QPointF(size * 0.80, size * 0.26), size * 0.075, size * 0.075);
    return image;
}

// Quality 90 governs the loss in WebP and JPEG; for PNG it changes only the compression. A missing
// folder or a format without an installed Qt writer also returns false.
bool save(const QImage& image, const QString& path, const char* format) {
    if (!image.save(path, format, 90)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Qt takes its own options out of argc and argv here, so the check below counts only what is
    // left.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_pictures OUT_DIR (the folder of app-logo.png)\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    bool ok = true;
    for (std::size_t i = 0; i < kNumbers.size(); ++i) {
        // The position picks the colours and motif, the number only the file name: position 4
        // becomes head-7, as there is no 6. Inserting a number therefore changes the later
        // pictures. The &= still calls save() after a failure, so one bad file does not stop the
        // rest.
        ok &= save(avatar(static_cast<int>(i)),
                   QStringLiteral("%1/avatars/head-%2.webp").arg(out).arg(kNumbers[i]), "webp");
    }
    ok &= save(heart(), out + QStringLiteral("/avatars/default-heart.jpg"), "jpg");
    ok &= save(logo(), out + QStringLiteral("/app-logo.png"), "png");
    return ok ? 0 : 1;
}
