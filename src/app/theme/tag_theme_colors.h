#pragma once

#include <QRgb>
#include <QString>

namespace varnelo {

struct PaletteColors;

// The three colours of one tag badge.
struct TagThemeColors {
    QRgb background = 0;
    QRgb border = 0;
    QRgb text = 0;

    bool operator==(const TagThemeColors&) const = default;
};

// The colours of a tag's theme name, compared in lower case; "blue" is drawn like "cyan". Any
// other name ("default" included) takes the muted fill, border and secondary text of `palette`.
TagThemeColors tagThemeColors(const QString& name, const PaletteColors& palette);

} // namespace varnelo
