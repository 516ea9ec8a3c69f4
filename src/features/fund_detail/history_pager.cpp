/*
 * Turns a current page and a page count into the numbers and gaps of the pager. historyPagerItems
 * first collects the numbers worth showing, then walks them in order and puts a gap wherever they
 * jump; historyPagerItemList wraps the result for QML.
 */
#include "features/fund_detail/history_pager.h"

#include <QVariantMap>

#include <algorithm>
#include <set>

namespace varnelo {

namespace {
constexpr int kHistoryPagerLastShown = 20;
} // namespace

std::vector<HistoryPagerItem> historyPagerItems(int current, int total) {
    // A total of 0 or less also gives the single page 1.
    if (total <= 1) {
        return {HistoryPagerItem{.number = 1}};
    }
    const int last = std::min(total, kHistoryPagerLastShown);
    // The set sorts and drops duplicates, so the branches below may insert freely. Page 10 of 20
    // gives 1, gap, 9, 10, 11, gap, 20.
    std::set<int> numbers{1, last, current};
    if (current <= 4) {
        for (int number = 1; number <= std::min(last, 5); ++number) {
            numbers.insert(number);
        }
    } else if (current < last - 3) {
        numbers.insert(current - 1);
        numbers.insert(current + 1);
    } else {
        for (int number = std::max(last - 4, 1); number <= last; ++number) {
            numbers.insert(number);
        }
    }
    std::vector<HistoryPagerItem> items;
    int previous = 0;
    for (const int number : numbers) {
        // A previous of 0 means no number yet, so no gap precedes the first.
        if (previous != 0 && number - previous > 1) {
            items.push_back(HistoryPagerItem{.gap = true});
        }
        items.push_back(HistoryPagerItem{.number = number});
        previous = number;
    }
    return items;
}

QVariantList historyPagerItemList(int current, int total) {
    QVariantList list;
    for (const HistoryPagerItem& item : historyPagerItems(current, total)) {
        list.append(QVariantMap{
            {QStringLiteral("number"), item.number},
            {QStringLiteral("gap"), item.gap},
            {QStringLiteral("current"), !item.gap && item.number == current},
            {QStringLiteral("text"), item.gap ? QStringLiteral("...") : QString::number(item.number)}});
    }
    return list;
}

} // namespace varnelo
