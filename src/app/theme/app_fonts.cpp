/*
 * Keeps one family list, built on first use, and swaps it into a copy of the given font, so the
 * application default changes its families and keeps its size and weight.
 */
#include "app/theme/app_fonts.h"

#include <QGuiApplication>

namespace varnelo {

const QStringList& appFontFamilies() {
    static const QStringList families = {
        QStringLiteral("Microsoft YaHei"),  QStringLiteral("PingFang SC"),
        QStringLiteral("Hiragino Sans GB"), QStringLiteral("Source Han Sans SC"),
        QStringLiteral("SimSun"),           QStringLiteral("Noto Sans CJK SC"),
        QStringLiteral("sans-serif")};
    return families;
}

QFont appFont(QFont base) {
    base.setFamilies(appFontFamilies());
    return base;
}

void applyAppFont() {
    QGuiApplication::setFont(appFont(QGuiApplication::font()));
}

} // namespace varnelo
