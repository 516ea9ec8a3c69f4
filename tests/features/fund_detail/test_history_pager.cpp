// The history pager's items as one table.
#include "features/fund_detail/history_pager.h"

#include <gtest/gtest.h>

#include <string>

namespace varnelo {
namespace {

// "1 2 3 ... 20": numbers, and "..." for a gap.
std::string pagerText(int current, int total) {
    // An empty text means that no item has been written yet, so the space goes in front of each
    // later item and none is left at either end.
    std::string text;
    for (const HistoryPagerItem& item : historyPagerItems(current, total)) {
        if (!text.empty()) {
            text += ' ';
        }
        text += item.gap ? std::string("...") : std::to_string(item.number);
    }
    return text;
}

// Of 20 pages, 1 and 4 show the first five numbers and 17 to 20 the last five, while 5, 10 and 16
// show one neighbour on each side. A gap stands only where the numbers jump: 3 of 6 runs from 5 to
// 6 without one, and 5 of 7 has one that hides the 2 alone. A total of 0 still shows page 1.
TEST(HistoryPager, ShowsTheEndsTheCurrentPageAndItsNeighboursWithGapsWhereNumbersJump) {
    struct Case {
        int current;
        int total;
        const char* expected;
    };
    const Case cases[] = {
        {1, 0, "1"},
        {1, 1, "1"},
        {1, 2, "1 2"},
        {2, 3, "1 2 3"},
        {1, 20, "1 2 3 4 5 ... 20"},
        {4, 20, "1 2 3 4 5 ... 20"},
        {5, 20, "1 ... 4 5 6 ... 20"},
        {10, 20, "1 ... 9 10 11 ... 20"},
        {16, 20, "1 ... 15 16 17 ... 20"},
        {17, 20, "1 ... 16 17 18 19 20"},
        {18, 20, "1 ... 16 17 18 19 20"},
        {20, 20, "1 ... 16 17 18 19 20"},
        // Numbers past 20 are left out, except the current page.
        {30, 40, "1 ... 16 17 18 19 20 ... 30"},
        {3, 6, "1 2 3 4 5 6"},
        {5, 7, "1 ... 3 4 5 6 7"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(std::to_string(row.current) + " of " + std::to_string(row.total));
        EXPECT_EQ(pagerText(row.current, row.total), row.expected);
    }
}

// A gap is an item too: on page 10 of 20 it takes index 1, right after page 1, with dots as its
// text and never marked current.
TEST(HistoryPager, QmlItemsMarkTheCurrentNumberOnly) {
    const QVariantList items = historyPagerItemList(2, 3);
    ASSERT_EQ(items.size(), 3);
    EXPECT_FALSE(items[0].toMap().value("current").toBool());
    EXPECT_TRUE(items[1].toMap().value("current").toBool());
    EXPECT_EQ(items[1].toMap().value("text").toString(), QStringLiteral("2"));
    const QVariantList gapped = historyPagerItemList(10, 20);
    EXPECT_EQ(gapped[1].toMap().value("text").toString(), QStringLiteral("..."));
    EXPECT_FALSE(gapped[1].toMap().value("current").toBool());
}

} // namespace
} // namespace varnelo
