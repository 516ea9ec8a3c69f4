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
    map.insertOrAssign("b", 4);
    std::vector<std::pair<std::string, int>> entries(map.begin(), map.end());
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, int>>{{"b", 4}, {"a", 2}, {"c", 3}}));

    EXPECT_TRUE(map.erase("b"));
    EXPECT_FALSE(map.erase("b"));
    ASSERT_TRUE(map.find("c"));
    EXPECT_EQ(*map.find("c"), 3);
    map.insertOrAssign("d", 5);
    EXPECT_EQ(*map.find("d"), 5);
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map.begin()->first, "a");
}

TEST(OrderedStringSet, KeepsFirstInsertionOrder) {
    OrderedStringSet set{"b", "a", "b"};
    EXPECT_FALSE(set.insert("a"));
    EXPECT_TRUE(set.insert("c"));
    EXPECT_EQ(set.values(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_TRUE(set.erase("b"));
    EXPECT_FALSE(set.contains("b"));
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
