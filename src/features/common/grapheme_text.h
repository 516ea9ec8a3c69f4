#pragma once

#include <QString>

namespace varnelo {

// The first `count` characters of `text` as a reader counts them (whole graphemes: an emoji with
// its modifiers or a letter with its accents is one); the whole text when it is not longer.
QString firstGraphemes(const QString& text, int count);

} // namespace varnelo
