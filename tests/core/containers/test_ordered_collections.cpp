/*
 * Checks string-keyed collections that iterate in the order of insertion, and a value holder whose
 * copies share one object. The map tests alternate changes with look-ups, because an erasure moves
 * the later entries forward while their keys must still lead to them. The set follows the same
 * order, and the holder is checked for sharing and for what a move leaves behind.
 */
#include "core/containers/ordered_map.h"
#include "core/containers/ordered_set.h"
#include "core/containers/shared_value.h"

#include <gtest/gtest.h>

using namespace varnelo;

TEST(OrderedStringMap, AssigningKeepsThePlaceAndErasingKeepsLookUpsRight) {
    OrderedStringMap<int> map;
    map.insertOrAssign("b", 1);
    map.insertOrAssign("a", 2);
    map.insertOrAssign("c", 3);
    // The key is there already, so its value changes where it stands: b stays first, now with 4.
    map.insertOrAssign("b", 4);
    std::vector<std::pair<std::string, int>> entries(map.begin(), map.end());
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, int>>{{"b", 4}, {"a", 2}, {"c", 3}}));

    EXPECT_TRUE(map.erase("b"));
    EXPECT_FALSE(map.erase("b"));
    // Erasing b moved c from place 2 to place 1; a look-up that still used the old place would
    // miss it.
    ASSERT_TRUE(map.find("c"));
    EXPECT_EQ(*map.find("c"), 3);
    map.insertOrAssign("d", 5);
    EXPECT_EQ(*map.find("d"), 5);
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map.begin()->first, "a");
}

// Past the index's first sizes: every key is found after the index grows and after erasures shift
// the positions behind them, and a copy changed afterwards leaves the original as it was.
TEST(OrderedStringMap, ManyKeysStayFoundThroughGrowthErasuresAndCopies) {
    OrderedStringMap<int> map;
    for (int i = 0; i < 1000; ++i) {
        map.insertOrAssign(std::to_string(100000 + i), i);
    }
    // Takes out 0, 3, 6 up to 999, which is 334 keys, and leaves 666.
    for (int i = 0; i < 1000; i += 3) {
        ASSERT_TRUE(map.erase(std::to_string(100000 + i)));
    }
    OrderedStringMap<int> copy = map;
    copy.insertOrAssign("100001", -1);
    copy.insertOrAssign("new", 7);
    ASSERT_TRUE(copy.erase("100002"));

    EXPECT_EQ(map.size(), 666u);
    int previous = -1;
    for (const auto& [key, value] : map) {
        EXPECT_GT(value, previous); // insertion order kept
        previous = value;
    }
    for (int i = 0; i < 1000; ++i) {
        SCOPED_TRACE(i);
        const int* found = map.find(std::to_string(100000 + i));
        if (i % 3 == 0) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(*found, i);
        }
    }
    EXPECT_FALSE(map.contains("new"));
    EXPECT_FALSE(copy.contains("100002"));
    for (const auto& [key, value] :
         {std::pair<std::string, int>{"100001", -1}, {"new", 7}, {"100998", 998}}) {
        SCOPED_TRACE(key);
        const int* found = copy.find(key);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(*found, value);
    }
    // Again 666: "new" added one, "100002" took one away, and "100001" was there already and just
    // changed its value.
    EXPECT_EQ(copy.size(), 666u);
}

TEST(OrderedStringSet, KeepsFirstInsertionOrder) {
    OrderedStringSet set{"b", "a", "b"};
    EXPECT_FALSE(set.insert("a"));
    EXPECT_TRUE(set.insert("c"));
    EXPECT_EQ(set.values(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_TRUE(set.erase("b"));
    EXPECT_FALSE(set.contains("b"));
    // Erasing gave up the place as well, so b comes back at the end.
    EXPECT_TRUE(set.insert("b"));
    EXPECT_EQ(set.values(), (std::vector<std::string>{"a", "c", "b"}));
}

TEST(SharedValue, CopiesShareAndMovesLeaveAValue) {
    SharedValue<std::vector<int>> original(std::vector<int>{1, 2});
    SharedValue<std::vector<int>> copy = original;
    EXPECT_TRUE(copy.isSameAs(original));
    SharedValue<std::vector<int>> moved = std::move(original);
    EXPECT_TRUE(moved.isSameAs(copy));
    // A moved-from value still holds its collection rather than a null pointer.
    EXPECT_EQ(original->size(), 2u); // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(SharedValue<std::vector<int>>()->empty());
}
