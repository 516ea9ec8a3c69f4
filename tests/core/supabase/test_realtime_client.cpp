/*
 * Drives a realtime channel against the loopback fake: a signed-in client joins a channel limited
 * to its own user id, and the callbacks append to two vectors that the tests read. Sign-in comes
 * first because the user id goes into both the topic and the row filter. Socket traffic moves on
 * the real event loop, so results are polled for, while the back-off runs on the fake clock and
 * passes when a test advances it.
 */
#include "core/supabase/supabase_fixture.h"
#include "support/pending_task.h"

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

namespace {

// Neither vector is cleared during a test, so statuses[1] is the second report since its start.
// The callbacks write through this; the client is a local of the test body and is gone before the
// fixture.
struct RealtimeTest : SupabaseFixture {
    std::vector<RealtimeSubscribeStatus> statuses;
    std::vector<Json> records;

    // The change handler is in place before the join goes out, so a row sent right after it has
    // somewhere to go.
    std::shared_ptr<RealtimeChannel> subscribeEvents(SupabaseClient& client, const std::string& userId) {
        auto channel = client.channel("user-notification-preferences:" + userId);
        channel->onPostgresChanges(PostgresChangeFilter{"INSERT", "public",
                                                        "user_notification_preference_events",
                                                        "user_id=eq." + userId},
                                   [this](const Json& change) { records.push_back(change["record"]); });
        channel->subscribe(
            [this](RealtimeSubscribeStatus status, const std::string&) { statuses.push_back(status); });
        return channel;
    }

    // The count is a total since the test began, not a number of further reports, and a larger
    // total passes too, so callers check the entries themselves.
    bool waitForStatuses(std::size_t count) {
        return processEventsUntil([&] { return statuses.size() >= count; });
    }
};

using Status = RealtimeSubscribeStatus;

} // namespace

TEST_F(RealtimeTest, InsertedEventsOfTheUserArriveAndOthersAreIgnored) {
    auto client = newClient();
    const std::string me = signIn(*client, "olga@example.com").user.id;
    const std::string other = fake.addUser("piet@example.com");
    auto channel = subscribeEvents(*client, me);
    ASSERT_TRUE(waitForStatuses(1));
    EXPECT_EQ(statuses, std::vector<Status>{Status::subscribed});

    // The socket carries the project key and the frame version; the join carries the user's token.
    ASSERT_FALSE(fake.requests().empty());
    const auto upgrade = std::find_if(fake.requests().begin(), fake.requests().end(),
                                      [](const auto& r) { return r.path == "/realtime/v1/websocket"; });
    ASSERT_NE(upgrade, fake.requests().end());
    EXPECT_EQ(upgrade->queryValue("apikey"), QString::fromLatin1(SupabaseFake::kAnonKey));
    EXPECT_EQ(upgrade->queryValue("vsn"), QStringLiteral("1.0.0"));
    const Json join = fake.realtimeFrames().front();
    EXPECT_EQ(join["event"], "phx_join");
    EXPECT_EQ(join["topic"], "realtime:user-notification-preferences:" + me);
    EXPECT_EQ(join["payload"]["access_token"], client->auth().currentSession()->accessToken);

    runTask(client->rpc("publish_user_notification_preference_event",
                        Json{{"p_payload", {{"kind", "notification_settings"}}}}));
    ASSERT_TRUE(processEventsUntil([&] { return records.size() == 1; }));
    EXPECT_EQ(records[0]["user_id"], me);
    EXPECT_EQ(records[0]["payload"]["kind"], "notification_settings");

    // A row of another user that reaches the channel anyway is dropped here; the next own row is not.
    fake.pushRawInsert("realtime:user-notification-preferences:" + me, "user_notification_preference_events",
                       Json{{"id", 99}, {"user_id", other}, {"payload", Json::object()}});
    fake.insertEvent(me, Json{{"kind", "fund_preferences"}});
    // The foreign row was pushed first. Had it passed the filter, it would take index 1 or raise
    // the size to 3, and the checks below catch both.
    ASSERT_TRUE(processEventsUntil([&] { return records.size() >= 2; }));
    // A predicate that stays false spends the full 100 ms on events, giving a surplus record time
    // to show up before the exact size is checked.
    processEventsUntil([] { return false; }, 100ms);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["payload"]["kind"], "fund_preferences");

    runTask(client->removeChannel(channel));
    EXPECT_TRUE(fake.joinedTopics().empty());
    EXPECT_EQ(statuses.back(), Status::closed);
}

TEST_F(RealtimeTest, DroppedSocketReportsAnErrorAndRejoinsOnceAfterTheBackOff) {
    auto client = newClient();
    const std::string me = signIn(*client, "quin@example.com").user.id;
    auto channel = subscribeEvents(*client, me);
    ASSERT_TRUE(waitForStatuses(1));

    fake.dropRealtimeSockets();
    ASSERT_TRUE(waitForStatuses(2));
    EXPECT_EQ(statuses[1], Status::channelError);
    // The fake clock has not moved since the drop, so the rejoin is still waiting for its
    // back-off.
    EXPECT_EQ(fake.joinCount(), 1);
    clock.advance(1s);
    ASSERT_TRUE(waitForStatuses(3));
    EXPECT_EQ(statuses, (std::vector<Status>{Status::subscribed, Status::channelError, Status::subscribed}));
    EXPECT_EQ(fake.joinCount(), 2);
    EXPECT_EQ(fake.realtimeSocketCount(), 1);

    // And the feed works on the new socket.
    fake.insertEvent(me, Json{{"kind", "notification_settings"}});
    ASSERT_TRUE(processEventsUntil([&] { return records.size() == 1; }));
    runTask(client->removeChannel(channel));
}

TEST_F(RealtimeTest, RefusedJoinIsRetriedWithBackOff) {
    auto client = newClient();
    const std::string me = signIn(*client, "rosa@example.com").user.id;
    // Joins go out at 0 s (refused), 1 s (refused) and 3 s (accepted), as the wait grows from 1 s
    // to 2 s.
    fake.refuseJoins(2);
    auto channel = subscribeEvents(*client, me);
    ASSERT_TRUE(waitForStatuses(1));
    EXPECT_EQ(statuses[0], Status::channelError);
    clock.advance(1s);
    ASSERT_TRUE(waitForStatuses(2));
    EXPECT_EQ(statuses[1], Status::channelError);
    clock.advance(1s);
    // One second into the 2 s wait, this gives a premature third join real time to reach the fake.
    processEventsUntil([] { return false; }, 50ms);
    EXPECT_EQ(fake.joinCount(), 2); // the second retry waits 2 s
    clock.advance(1s);
    ASSERT_TRUE(waitForStatuses(3));
    EXPECT_EQ(statuses[2], Status::subscribed);
    EXPECT_EQ(fake.joinCount(), 3);
    runTask(client->removeChannel(channel));
}

TEST_F(RealtimeTest, RenewedTokenReachesJoinedChannels) {
    auto client = newClient();
    const std::string me = signIn(*client, "sami@example.com").user.id;
    auto channel = subscribeEvents(*client, me);
    ASSERT_TRUE(waitForStatuses(1));

    const SupabaseSession renewed = runTask(client->auth().refreshSession());
    ASSERT_TRUE(processEventsUntil([&] { return fake.realtimeFrames().back()["event"] == "access_token"; }));
    EXPECT_EQ(fake.realtimeFrames().back()["payload"]["access_token"], renewed.accessToken);
    // No further status means the token was handed over on the existing join, without leaving and
    // rejoining.
    EXPECT_EQ(statuses, std::vector<Status>{Status::subscribed});
    runTask(client->removeChannel(channel));
}

TEST_F(RealtimeTest, ALeaveStillWaitingForItsReplyEndsWhenTheClientGoes) {
    auto client = newClient();
    const std::string me = signIn(*client, "tove@example.com").user.id;
    auto channel = subscribeEvents(*client, me);
    ASSERT_TRUE(waitForStatuses(1));

    // No event is processed meanwhile, so the server's reply to the leave cannot arrive.
    PendingTask<void> leaving(client->removeChannel(channel));
    // The removal must be pending at this point, or destroying the client would prove nothing.
    ASSERT_FALSE(leaving.isDone());
    client.reset();
    // Left waiting, the removal (and whoever awaits it) would never end and its frame would leak.
    EXPECT_TRUE(leaving.isDone());
    // The abandoned leave counts as a normal end: its awaiter resumes without an exception.
    EXPECT_EQ(leaving.error(), nullptr);
}
