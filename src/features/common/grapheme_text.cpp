/*
 * Shortens a text to a number of graphemes by stepping from boundary to boundary, so no surrogate
 * pair or combined character is split.
 */
#include "features/common/grapheme_text.h"

#include <QTextBoundaryFinder>

namespace varnelo {

QString firstGraphemes(const QString& text, int count) {
    if (text.size() <= count) {
        return text; // every character takes at least one code unit
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int taken = 0; taken < count; ++taken) {
        const qsizetype next = finder.toNextBoundary();
        // Reached when code units outnumber graphemes, as with two emoji and a count of 3.
        if (next < 0) {
            return text;
        }
        end = next;
    }
    return text.left(end);
}

} // namespace varnelo
