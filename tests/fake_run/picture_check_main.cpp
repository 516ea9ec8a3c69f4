// Checks the grabber's pictures: every named PNG exists in DIR and is not one flat colour.
//   varnelo_picture_check DIR name.png...
// Prints one line per failure; exit code 1 when any.

#include <QImage>
#include <QString>

#include <cstdio>

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: varnelo_picture_check DIR name.png...\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    int failures = 0;
    for (int i = 2; i < argc; ++i) {
        const QString path = dir + QLatin1Char('/') + QString::fromLocal8Bit(argv[i]);
        const QImage image(path);
        if (image.isNull()) {
            std::printf("missing or unreadable: %s\n", qPrintable(path));
            ++failures;
            continue;
        }
        const QRgb first = image.pixel(0, 0);
        bool varied = false;
        for (int y = 0; y < image.height() && !varied; ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (image.pixel(x, y) != first) {
                    varied = true;
                    break;
                }
            }
        }
        if (!varied) {
            std::printf("one flat colour: %s\n", qPrintable(path));
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
