/*
 * Checks how a user's avatar index moves between a controller, the key-value store and the picture
 * path. A controller starts on the default index and loads the stored one on a later event-loop
 * turn, so tests call `settle` before expecting the stored value. Each tap moves the index on by
 * one and writes it under a key ending in the user id. The tests read that key straight from the
 * fake store, to tell what was saved from what is shown.
 */
#include "app/state/avatar_selection_controller.h"
#include "core/errors/app_exception.h"
#include "data/services/local/app_cache_database.h"
#include "data/services/local/local_cache_service.h"
#include "support/fake_clock.h"
#include "support/fake_key_value_store.h"
#include "support/pending_task.h"

#include <gtest/gtest.h>

namespace varnelo {
namespace {

using testing::FakeClock;
using testing::FakeKeyValueStore;

class AvatarSelectionTest : public ::testing::Test {
protected:
    // Lets the load that each new controller starts on a later turn finish.
    static void settle(AvatarSelectionController& controller) {
        // A fatal assertion leaves only this helper, so after a timeout the calling test still
        // runs its remaining checks.
        ASSERT_TRUE(testing::processEventsUntil([&] { return controller.isLoaded(); }));
    }

    // Declaration order matters: the clock and the store must exist before the database and the
    // cache built from them. GoogleTest makes a new fixture for each test, so no saved index
    // carries over.
    FakeClock clock_{testing::utcInstant(2026, 3, 2, 1)};
    FakeKeyValueStore store_;
    AppCacheDatabase database_{clock_};
    LocalCacheService cache_{store_, clock_, database_};
};

TEST(AvatarPicturePath, TakesAnyIndexModulo23AndTheDefaultWithoutOne) {
    struct Case {
        std::optional<std::int64_t> index;
        std::string_view path;
    };
    // Negative indexes wrap upwards, unlike the plain C++ remainder: -24 % 23 is -1, and adding 23
    // gives entry 22.
    const Case cases[] = {
        {std::nullopt, "assets/images/avatars/default-heart.jpg"},
        {0, "assets/images/avatars/head-10.webp"},
        {10, "assets/images/avatars/head-2.webp"},
        {21, "assets/images/avatars/head-9.webp"},
        {22, "assets/images/avatars/default-heart.jpg"},
        {23, "assets/images/avatars/head-10.webp"},
        {40, "assets/images/avatars/head-4.webp"},       // entry 17
        {-1, "assets/images/avatars/default-heart.jpg"}, // entry 22
        {-24, "assets/images/avatars/default-heart.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index ? std::to_string(*c.index) : "none");
        EXPECT_EQ(avatarPicturePath(c.index), c.path);
    }
    EXPECT_EQ(resolveUserAvatarAsset(), "assets/images/avatars/default-heart.jpg");
}

TEST_F(AvatarSelectionTest, WithoutAStoredIndexTapsWalkAllPicturesBackToTheDefault) {
    AvatarSelectionController controller({"user-a", "a@example.com"}, cache_);
    settle(controller);
    EXPECT_EQ(controller.avatarIndex(), kDefaultAvatarIndex);

    controller.next();
    EXPECT_EQ(controller.avatarIndex(), 0);
    EXPECT_EQ(store_.getInt("varnelo_avatar_index_user-a"), 0);
    // One tap is already done, so this loop makes 22 more: index 0 goes up to 22, the default.
    for (int tap = 1; tap < 23; ++tap) {
        controller.next();
    }
    EXPECT_EQ(controller.avatarIndex(), kDefaultAvatarIndex);
    EXPECT_EQ(store_.getInt("varnelo_avatar_index_user-a"), kDefaultAvatarIndex);
}

TEST_F(AvatarSelectionTest, TheStoredIndexReplacesTheDefaultUncheckedAndTheNextTapWraps) {
    cache_.saveAvatarIndex(40, "user-a");
    AvatarSelectionController controller({"user-a", "a@example.com"}, cache_);
    EXPECT_EQ(controller.avatarIndex(), kDefaultAvatarIndex); // until the load's turn
    settle(controller);
    EXPECT_EQ(controller.avatarIndex(), 40);
    // The stored 40 is reduced only now: (40 + 1) % 23 = 18.
    controller.next();
    EXPECT_EQ(controller.avatarIndex(), 18);
}

TEST_F(AvatarSelectionTest, ATapBeforeTheStoredIndexLoadsWins) {
    cache_.saveAvatarIndex(5, "user-a");
    AvatarSelectionController controller({"user-a", "a@example.com"}, cache_);
    // No event has been processed since construction, so the load is still pending and the tap
    // counts from the default: 22 goes to 0, not 5 to 6.
    controller.next();
    EXPECT_EQ(controller.avatarIndex(), 0);
    settle(controller);
    EXPECT_EQ(controller.avatarIndex(), 0);
    EXPECT_EQ(store_.getInt("varnelo_avatar_index_user-a"), 0);
}

TEST_F(AvatarSelectionTest, UsersKeepSeparateChoicesAndAnotherEmailSharesTheUsersIndex) {
    AvatarSelectionRegistry registry(cache_);
    AvatarSelectionController& first = registry.controllerFor({"user-a", "a@example.com"});
    AvatarSelectionController& second = registry.controllerFor({"user-b", "b@example.com"});
    settle(first);
    settle(second);
    first.next();
    first.next();
    second.next();
    EXPECT_EQ(store_.getInt("varnelo_avatar_index_user-a"), 1);
    EXPECT_EQ(store_.getInt("varnelo_avatar_index_user-b"), 0);
    EXPECT_EQ(&registry.controllerFor({"user-a", "a@example.com"}), &first);

    // The e-mail tells controllers apart in the registry but is not part of the storage key, so
    // this new controller loads the 1 that `first` saved.
    AvatarSelectionController& otherEmail = registry.controllerFor({"user-a", "new@example.com"});
    EXPECT_NE(&otherEmail, &first);
    settle(otherEmail);
    EXPECT_EQ(otherEmail.avatarIndex(), 1);
}

TEST_F(AvatarSelectionTest, AFailedLoadKeepsTheDefaultAndAFailedSaveKeepsTheShownPicture) {
    cache_.saveAvatarIndex(3, "user-a");
    // Reads must fail before the controller exists, since its load starts at construction. A
    // failed load still ends in `isLoaded()`, otherwise `settle` would time out.
    store_.failReads();
    AvatarSelectionController controller({"user-a", "a@example.com"}, cache_);
    settle(controller);
    EXPECT_EQ(controller.avatarIndex(), kDefaultAvatarIndex);

    store_.heal();
    store_.failWrites();
    // The index moves on even though the save throws: 0 is shown while the store keeps 3.
    EXPECT_THROW(controller.next(), AppException);
    EXPECT_EQ(controller.avatarIndex(), 0);
    store_.heal();
    EXPECT_EQ(store_.getInt("varnelo_avatar_index_user-a"), 3);
}

TEST_F(AvatarSelectionTest, AnEmptyUserIdNeverWritesAKey) {
    // An id of spaces alone counts as empty; taps still change the picture in memory.
    AvatarSelectionController controller({"  ", ""}, cache_);
    settle(controller);
    controller.next();
    EXPECT_EQ(controller.avatarIndex(), 0);
    EXPECT_TRUE(store_.keys().empty());
}

} // namespace
} // namespace varnelo
