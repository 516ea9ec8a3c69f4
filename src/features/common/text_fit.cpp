/*
 * Picks a pixel size for one-line texts by measuring them and keeps the results per text.
 * fitTextPixelSize measures with textLineWidth at each size it tries, starting near the answer
 * instead of walking down from the largest. TextFitCache adds the memory: setFit fixes font, width
 * and size range, then pixelSize looks a text up or measures it once under those values.
 */
#include "features/common/text_fit.h"

#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace varnelo {

namespace {

// A column shows a few hundred distinct texts at most at a time; past this the cache starts over.
constexpr qsizetype kMaxCachedFits = 20000;

} // namespace

double textLineWidth(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setUseDesignMetrics(true);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) {
        line.setLineWidth(1e6);
    }
    layout.endLayout();
    return line.isValid() ? line.naturalTextWidth() : 0.0;
}

int fitTextPixelSize(const QString& text, QFont font, double width, int largest, int smallest) {
    smallest = std::min(smallest, largest);
    font.setPixelSize(largest);
    const double atLargest = textLineWidth(text, font);
    if (atLargest <= width) {
        return largest;
    }
    if (width <= 0 || atLargest <= 0) {
        return smallest;
    }
    // Design metrics scale with the size: start from the proportional guess and step to the fit.
    int size = std::clamp(static_cast<int>(std::floor(largest * width / atLargest)), smallest, largest - 1);
    // With largest 20, a width of 90 and a text 120 wide at 20, the guess is floor(20 * 90 / 120)
    // = 15. If 15 fits, 16 up to 19 are tried; 20 is already known to be too wide.
    font.setPixelSize(size);
    if (textLineWidth(text, font) <= width) {
        while (size + 1 < largest) {
            font.setPixelSize(size + 1);
            if (textLineWidth(text, font) > width) {
                break;
            }
            ++size;
        }
        return size;
    }
    // The guess was too wide. If no smaller size fits either, smallest is returned although the
    // text overflows.
    while (size > smallest) {
        --size;
        font.setPixelSize(size);
        if (textLineWidth(text, font) <= width) {
            return size;
        }
    }
    return smallest;
}

bool TextFitCache::setFit(const QFont& font, double width, int largest, int smallest) {
    if (font == font_ && width == width_ && largest == largest_ && smallest == smallest_) {
        return false;
    }
    font_ = font;
    width_ = width;
    largest_ = largest;
    smallest_ = smallest;
    // The stored sizes hold only for the previous font, width and range.
    sizes_.clear();
    return true;
}

int TextFitCache::pixelSize(const QString& text) const {
    if (const auto found = sizes_.constFind(text); found != sizes_.constEnd()) {
        return found.value();
    }
    if (sizes_.size() >= kMaxCachedFits) {
        sizes_.clear();
    }
    const int size = fitTextPixelSize(text, font_, width_, largest_, smallest_);
    sizes_.insert(text, size);
    return size;
}

} // namespace varnelo
