#pragma once

#include <QVariantList>

#include <vector>

namespace varnelo {

// One item of the history pager: a page number, or the gap "..." between numbers that jump.
struct HistoryPagerItem {
    int number = 0; // 0 for a gap
    bool gap = false;

    bool operator==(const HistoryPagerItem&) const = default;
};

// The pager's items for page `current` of `total`: always 1, the last (at most 20) and the current
// page; the first five near the start, the current page's neighbours in the middle, the last five
// near the end; a gap wherever two neighbours differ by more than 1.
std::vector<HistoryPagerItem> historyPagerItems(int current, int total);

// The same items for QML: maps of "number", "gap", "current" (the page shown) and "text".
QVariantList historyPagerItemList(int current, int total);

} // namespace varnelo
