#pragma once

#include <QFont>
#include <QHash>
#include <QString>

namespace varnelo {

// The width `text` takes on one line in `font`, laid out as a Text item lays it out (design
// metrics, no wrap).
double textLineWidth(const QString& text, const QFont& font);

// The largest whole pixel size from `largest` down to `smallest` at which `text` fits `width` on
// one line in `font`; `smallest` when none does. What a Text item's HorizontalFit picks, measured
// once instead of in several layouts every time a delegate shows the text.
int fitTextPixelSize(const QString& text, QFont font, double width, int largest, int smallest);

// Fits of many texts in one font and width (the cells of one column), each measured once. A new
// width, size or font drops what was measured.
class TextFitCache {
public:
    // False when the fit was already this one.
    bool setFit(const QFont& font, double width, int largest, int smallest);
    int pixelSize(const QString& text) const;

private:
    QFont font_;
    double width_ = 0;
    int largest_ = 0;
    int smallest_ = 0;
    mutable QHash<QString, int> sizes_;
};

} // namespace varnelo
