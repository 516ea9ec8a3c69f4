/*
 * Checks that a state is not altered in place: copyWith builds a new one from the old state and a
 * set of changes, and whatever is not given keeps its value. Collections are compared with
 * isSameAs as well as by content, so needless copying of an unchanged collection would be noticed.
 * Messages have separate clear flags, because an absent optional already means "keep" and cannot
 * also mean "remove".
 */
#include "data/models/varnelo_data_state.h"

#include "support/json_literal.h"

#include <gtest/gtest.h>

using namespace varnelo;
using varnelo::testing::json;

namespace {

// Fills fields with values that differ from those of the empty state, so a copy that lost one
// would show it. The state is built as a mutable object but returned as a pointer to const, after
// which the tests can only read it.
std::shared_ptr<const VarneloDataState> sampleState() {
    auto state = std::make_shared<VarneloDataState>();
    state->rawPayload = json(R"({"watchCodes":["A"]})");
    state->watchCodes = CodeSet{"A"};
    state->favorites = CodeSet{"A"};
    ClearedHoldingMap cleared;
    cleared.insertOrAssign("C", JsonList{json(R"({"share":0})")});
    state->clearedHoldings = std::move(cleared);
    state->lastSyncAt = Instant{std::chrono::seconds(1'700'000'000)};
    state->lastSyncMessage = "已同步";
    state->syncOverlayMessage = "同步中";
    state->refreshWindow = MarketRefreshWindow::realNavSessionPeak;
    return state;
}

} // namespace

TEST(VarneloDataState, EmptyStateHasNothingAndIsIdle) {
    const auto state = VarneloDataState::empty();
    EXPECT_TRUE(state->rawPayload->is_object());
    // A null value would also report itself as empty, so the check for an object above is needed
    // too.
    EXPECT_TRUE(state->rawPayload->empty());
    EXPECT_TRUE(state->fundsByCode->empty());
    EXPECT_TRUE(state->watchCodes->empty());
    EXPECT_FALSE(state->lastSyncAt);
    EXPECT_FALSE(state->lastSyncMessage);
    EXPECT_FALSE(state->isSyncingFromCloud);
    EXPECT_EQ(state->refreshWindow, MarketRefreshWindow::idle);
}

TEST(VarneloDataState, CopyWithoutArgumentsIsANewStateSharingEveryCollection) {
    const auto state = sampleState();
    const auto copy = state->copyWith({});
    // This compares pointers: even without changes the result has to be a separate object.
    EXPECT_NE(copy, state);
    EXPECT_TRUE(copy->rawPayload.isSameAs(state->rawPayload));
    EXPECT_TRUE(copy->watchCodes.isSameAs(state->watchCodes));
    EXPECT_TRUE(copy->clearedHoldings.isSameAs(state->clearedHoldings));
    EXPECT_EQ(copy->lastSyncAt, state->lastSyncAt);
    EXPECT_EQ(copy->lastSyncMessage, "已同步");
    EXPECT_EQ(copy->syncOverlayMessage, "同步中");
    EXPECT_EQ(copy->refreshWindow, MarketRefreshWindow::realNavSessionPeak);
}

TEST(VarneloDataState, CopyWithReplacesOnlyWhatIsGiven) {
    const auto state = sampleState();
    // Designated initialisers must follow the order in which the fields are declared, so keep that
    // order when adding one.
    const auto copy = state->copyWith({.watchCodes = CodeSet{"B"}, .isSyncingFromCloud = true});
    EXPECT_EQ(*copy->watchCodes, (CodeSet{"B"}));
    EXPECT_EQ(*copy->favorites, (CodeSet{"A"}));
    EXPECT_TRUE(copy->isSyncingFromCloud);
    // The original is read again after the copy, because other holders of the same pointer must go
    // on seeing A and no running sync.
    EXPECT_EQ(*state->watchCodes, (CodeSet{"A"}));
    EXPECT_FALSE(state->isSyncingFromCloud);
    EXPECT_TRUE(copy->clearedHoldings.isSameAs(state->clearedHoldings));
}

TEST(VarneloDataState, OnlyTheMessagesCanBeCleared) {
    struct Case {
        const char* name;
        VarneloDataStateChanges changes;
        std::optional<std::string> syncMessage;
        std::optional<std::string> overlayMessage;
    };
    // A clear flag wins over a text given with it: "x" together with clearLastSyncMessage gives no
    // message. Each row lists both messages, so touching the wrong one fails as well.
    const Case cases[] = {
        {"new message", {.lastSyncMessage = "x"}, "x", "同步中"},
        {"clear wins over a new message",
         {.lastSyncMessage = "x", .clearLastSyncMessage = true},
         std::nullopt,
         "同步中"},
        {"clear overlay",
         {.syncOverlayMessage = "y", .clearSyncOverlayMessage = true},
         "已同步",
         std::nullopt},
        {"nothing given keeps both", {.lastRefreshAt = Instant{}}, "已同步", "同步中"},
    };
    const auto state = sampleState();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto copy = state->copyWith(c.changes);
        EXPECT_EQ(copy->lastSyncMessage, c.syncMessage);
        EXPECT_EQ(copy->syncOverlayMessage, c.overlayMessage);
        // Times can be replaced but never cleared.
        EXPECT_EQ(copy->lastSyncAt, state->lastSyncAt);
    }
}
