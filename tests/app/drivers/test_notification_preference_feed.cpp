/*
 * Checks how the feed joins two ways of keeping preferences current: a realtime channel per
 * session and a poll whose pace depends on that channel. Setting a session subscribes and polls at
 * once. The tests then play the server by calling the stored callbacks, move the fake clock, and
 * read polls and reconciles from the controller's journal. A new session, sign-out or dispose must
 * remove the channel.
 */
#include "app/drivers/app_foreground_state.h"
#include "app/drivers/notification_preference_feed.h"
#include "app/drivers/shell_controller_fake.h"
#include "core/async/run_task.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

namespace varnelo::testing {
namespace {

using namespace std::chrono_literals;

// A channel per subscription whose callbacks the test calls, and the removals it saw.
class PreferenceEventsFake final : public PreferenceEventSource {
public:
    struct Subscription {
        std::string userId;
        std::function<void(const Json&)> onEvent;
        std::function<void(bool)> onStatus;
        // Each subscription gets its own pointer, so two channels never compare equal while both
        // are alive.
        std::shared_ptr<int> channel = std::make_shared<int>(0);
    };

    std::vector<Subscription> subscriptions;
    int removed = 0;
    std::optional<std::string> signedInUser;

    Channel subscribe(const std::string& userId, std::function<void(const Json&)> onEvent,
                      std::function<void(bool)> onStatus) override {
        // The channel is not listed here, so its default initializer makes it.
        subscriptions.push_back({userId, std::move(onEvent), std::move(onStatus)});
        return subscriptions.back().channel;
    }
    // Counts calls only; which channel was handed in is not checked.
    QCoro::Task<> unsubscribe(Channel) override {
        ++removed;
        co_return;
    }
    std::optional<std::string> currentUserId() const override { return signedInUser; }
};

AppSessionState signedInAs(const std::string& userId) {
    AppSessionState session;
    session.userId = userId;
    session.email = userId + "@example.com";
    session.isSignedIn = true;
    return session;
}

class NotificationPreferenceFeedTest : public ::testing::Test {
protected:
    int polls() const { return controller_.count("poll"); }
    // The newest subscription. There must be one already, and the reference is void once another
    // subscribe grows the vector.
    PreferenceEventsFake::Subscription& channel() { return events_.subscriptions.back(); }

    FakeClock clock_{utcInstant(2026, 3, 2, 2)};
    ShellControllerFake controller_;
    PreferenceEventsFake events_;
    AppForegroundState foreground_;
    NotificationPreferenceFeed feed_{clock_, controller_, events_, foreground_};
};

TEST_F(NotificationPreferenceFeedTest, PollsEverySixtySecondsUntilSubscribedThenEveryFiveMinutes) {
    // What the event source answers for the current user is set apart from the session, so a test
    // can make the two differ.
    events_.signedInUser = "u1";
    feed_.setSession(signedInAs("u1"));
    ASSERT_EQ(events_.subscriptions.size(), 1U);
    EXPECT_EQ(channel().userId, "u1");
    EXPECT_EQ(polls(), 1) << "a poll at once in the foreground";
    clock_.advance(60s);
    EXPECT_EQ(polls(), 2);

    channel().onStatus(true);
    // 299 s and then 1 s hit the five-minute mark exactly; a timer still at 60 s would have polled
    // four times by then.
    clock_.advance(299s);
    EXPECT_EQ(polls(), 2);
    clock_.advance(1s);
    EXPECT_EQ(polls(), 3);

    channel().onStatus(false);
    clock_.advance(60s);
    EXPECT_EQ(polls(), 4) << "a dropped channel polls every 60 s again";
}

TEST_F(NotificationPreferenceFeedTest, OnlyALaterSubscriptionOfTheSameSignedInUserReconciles) {
    events_.signedInUser = "u1";
    feed_.setSession(signedInAs("u1"));
    channel().onStatus(true);
    EXPECT_EQ(controller_.count("reconcile:reconnect"), 0) << "the first subscription is the start";
    channel().onStatus(false);
    channel().onStatus(true);
    EXPECT_EQ(controller_.count("reconcile:reconnect"), 1);

    // The feed's session is still that of u1, but the source now names another user, so the
    // renewed subscription must not reconcile and the count stays at 1.
    events_.signedInUser = "someone-else";
    channel().onStatus(false);
    channel().onStatus(true);
    EXPECT_EQ(controller_.count("reconcile:reconnect"), 1);
}

TEST_F(NotificationPreferenceFeedTest, EventsGoToTheControllerWithTheFeedsUser) {
    feed_.setSession(signedInAs("u1"));
    // The payload names another user on purpose: the feed has to put its own user id over it and
    // pass the other fields on unchanged.
    channel().onEvent(Json{{"userId", "forged"}, {"_eventId", 7}});
    ASSERT_EQ(controller_.events.size(), 1U);
    EXPECT_EQ(controller_.events[0]["userId"], "u1");
    EXPECT_EQ(controller_.events[0]["_eventId"], 7);
}

TEST_F(NotificationPreferenceFeedTest, BackgroundStopsThePollAndTheReturnPollsAtOnce) {
    feed_.setSession(signedInAs("u1"));
    foreground_.setForeground(false);
    EXPECT_FALSE(feed_.hasPollTimer());
    clock_.advance(10min);
    EXPECT_EQ(polls(), 1);
    foreground_.setForeground(true);
    EXPECT_EQ(polls(), 2);
    clock_.advance(60s);
    EXPECT_EQ(polls(), 3);
}

TEST_F(NotificationPreferenceFeedTest, EverySessionValueRebuildsAndSignOutLeavesNothing) {
    feed_.setSession(signedInAs("u1"));
    // A copy, because the next subscribe may move the vector's elements and because the old
    // callbacks are called after the channel was replaced.
    PreferenceEventsFake::Subscription first = channel();
    // An equal session is still a new value: the feed drops the first channel and subscribes
    // again.
    feed_.setSession(signedInAs("u1"));
    EXPECT_EQ(events_.subscriptions.size(), 2U);
    EXPECT_EQ(events_.removed, 1);
    // The old channel's callbacks no longer reach the controller.
    first.onEvent(Json{{"_eventId", 1}});
    EXPECT_TRUE(controller_.events.empty());

    feed_.setSession(AppSessionState::signedOut());
    EXPECT_EQ(events_.removed, 2);
    EXPECT_FALSE(feed_.hasChannel());
    EXPECT_FALSE(feed_.hasPollTimer());
    // Both sessions polled when they were set, so the test compares with the count so far, not
    // with a fixed number.
    const int pollsBefore = polls();
    clock_.advance(10min);
    EXPECT_EQ(polls(), pollsBefore);
    EXPECT_EQ(events_.subscriptions.size(), 2U);
}

TEST_F(NotificationPreferenceFeedTest, AFailedPollStillRearmsTheTimer) {
    controller_.failing = {"poll"};
    feed_.setSession(signedInAs("u1"));
    clock_.advance(60s);
    clock_.advance(60s);
    // One poll at once and one after each 60 s, all of them failing: a timer armed only after
    // success would have stopped at 1.
    EXPECT_EQ(polls(), 3);
    runTask(feed_.dispose());
    EXPECT_EQ(events_.removed, 1);
    clock_.advance(10min);
    EXPECT_EQ(polls(), 3);
}

} // namespace
} // namespace varnelo::testing
