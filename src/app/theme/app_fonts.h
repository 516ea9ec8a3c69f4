#pragma once

#include <QFont>
#include <QStringList>

namespace varnelo {

// The families of the app's font in the order they are tried: the Windows and macOS Chinese fonts
// first, then "Noto Sans CJK SC" so Linux shows Chinese instead of boxes, then the generic family.
const QStringList& appFontFamilies();

// `base` with the app's families.
QFont appFont(QFont base = QFont());

// Makes the app's font the default of the application (call after the application object exists).
void applyAppFont();

} // namespace varnelo
