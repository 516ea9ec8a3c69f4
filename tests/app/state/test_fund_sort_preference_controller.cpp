/*
 * Pins down how the controller loads, changes and saves a sort field with its direction, using an
 * in-memory fake as the store. Loading is asynchronous: initialize() starts it, and the tests pump
 * events until isLoaded() before they look at the result. After that, selectField and toggleOrder
 * update the shown preference and write both keys before they return, so the store can be read
 * straight after a call. The store is created before the controller that refers to it, and values
 * meant to be loaded are put in before initialize().
 */
#include "app/state/fund_sort_preference_controller.h"
#include "core/errors/app_exception.h"
#include "support/fake_key_value_store.h"
#include "support/pending_task.h"

#include <gtest/gtest.h>

namespace varnelo {
namespace {

using testing::FakeKeyValueStore;

constexpr const char* kSortFieldKey = "varnelo.apk.fund.sort.field";
constexpr const char* kSortAscendingKey = "varnelo.apk.fund.sort.ascending";

// A failed ASSERT leaves only this helper, not the calling test, which would go on with a
// controller that is not loaded.
void loadSortPreference(FundSortPreferenceController& controller) {
    controller.initialize();
    ASSERT_TRUE(testing::processEventsUntil([&] { return controller.isLoaded(); }));
}

TEST(FundSortPreference, LoadsTheStoredChoiceOrTheDefaults) {
    struct Case {
        const char* name;
        std::optional<std::string> field;
        std::optional<bool> ascending;
        FundSortPreference expected;
    };
    // Field and direction are checked separately: "bogus" with true gives {"custom", true}, so a
    // rejected field does not discard the stored direction.
    const Case cases[] = {
        {"nothing stored", std::nullopt, std::nullopt, {"custom", false}},
        {"both stored", "todayProfit", true, {"todayProfit", true}},
        {"unknown field keeps the direction", "bogus", true, {"custom", true}},
        {"field only", "holdingProfitRate", std::nullopt, {"holdingProfitRate", false}},
        {"names are case sensitive", "TodayGrowth", false, {"custom", false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyValueStore store;
        if (c.field) {
            store.setString(kSortFieldKey, *c.field);
        }
        if (c.ascending) {
            store.setBool(kSortAscendingKey, *c.ascending);
        }
        FundSortPreferenceController controller(store);
        loadSortPreference(controller);
        EXPECT_EQ(controller.preference(), c.expected);
    }
}

TEST(FundSortPreference, SelectingAFieldIsAlwaysDescendingAndSavesBothKeys) {
    FakeKeyValueStore store;
    store.setString(kSortFieldKey, "todayProfit");
    store.setBool(kSortAscendingKey, true);
    FundSortPreferenceController controller(store);
    loadSortPreference(controller);

    // Choosing the field that is already active does not flip it: todayProfit goes from ascending
    // to descending here, and would stay descending if chosen again.
    controller.selectField("todayProfit");
    EXPECT_EQ(controller.preference(), (FundSortPreference{"todayProfit", false}));
    EXPECT_EQ(store.getString(kSortFieldKey), "todayProfit");
    EXPECT_EQ(store.getBool(kSortAscendingKey), false);

    // Makes the order ascending first, so that the next selection has a direction to reset.
    controller.toggleOrder();
    controller.selectField("code");
    EXPECT_EQ(controller.preference(), (FundSortPreference{"code", false}));
    EXPECT_EQ(store.getString(kSortFieldKey), "code");
}

TEST(FundSortPreference, AnUnknownFieldChangesAndWritesNothing) {
    FakeKeyValueStore store;
    FundSortPreferenceController controller(store);
    loadSortPreference(controller);
    // Counted after the load, so only what the two rejected selections do can change the numbers.
    const int writesBefore = store.writeCount();
    const int revisionBefore = controller.revision();

    controller.selectField("name");
    controller.selectField("");
    EXPECT_EQ(controller.preference(), FundSortPreference{});
    EXPECT_EQ(store.writeCount(), writesBefore);
    EXPECT_EQ(controller.revision(), revisionBefore);
}

TEST(FundSortPreference, TogglingTwiceReturnsAndWritesBothKeysEachTime) {
    FakeKeyValueStore store;
    FundSortPreferenceController controller(store);
    loadSortPreference(controller);

    controller.toggleOrder();
    EXPECT_EQ(controller.preference(), (FundSortPreference{"custom", true}));
    EXPECT_EQ(store.getBool(kSortAscendingKey), true);
    controller.toggleOrder();
    EXPECT_EQ(controller.preference(), (FundSortPreference{"custom", false}));
    EXPECT_EQ(store.getBool(kSortAscendingKey), false);
    // Two toggles times two keys; the load itself must write nothing for this total to hold.
    EXPECT_EQ(store.writeCount(), 4);
}

TEST(FundSortPreference, AChoiceBeforeTheLoadFinishesWins) {
    FakeKeyValueStore store;
    store.setString(kSortFieldKey, "todayTotal");
    store.setBool(kSortAscendingKey, true);
    FundSortPreferenceController controller(store);
    // No events are pumped between these two calls, so the selection comes while the load is
    // unfinished and the stored todayTotal, ascending, must not replace it.
    controller.initialize();
    controller.selectField("code");
    ASSERT_TRUE(testing::processEventsUntil([&] { return controller.isLoaded(); }));

    EXPECT_EQ(controller.preference(), (FundSortPreference{"code", false}));
    EXPECT_EQ(store.getString(kSortFieldKey), "code");
    EXPECT_EQ(store.getBool(kSortAscendingKey), false);
}

TEST(FundSortPreference, AFailedWriteKeepsTheShownChoiceAndReachesTheCaller) {
    FakeKeyValueStore store;
    FundSortPreferenceController controller(store);
    loadSortPreference(controller);
    // Set only after the load, so the failure hits the selection's own write.
    store.failWrites();
    EXPECT_THROW(controller.selectField("todayGrowth"), AppException);
    EXPECT_EQ(controller.field(), "todayGrowth");
    store.heal();
    EXPECT_FALSE(store.contains(kSortFieldKey));
}

} // namespace
} // namespace varnelo
