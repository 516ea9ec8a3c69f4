/*
 * Tests a text for ASCII digits, refusing an empty one, and strips trailing slashes, so "a//"
 * becomes "a".
 */
#include "core/text/plain_text.h"

#include <algorithm>

namespace varnelo {

bool isAsciiDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isAsciiDigit);
}

QString withoutTrailingSlash(const QString& base) {
    QString trimmed = base.trimmed();
    while (trimmed.endsWith(QLatin1Char('/'))) {
        trimmed.chop(1);
    }
    return trimmed;
}

} // namespace varnelo
