// Two devices of one user editing the same cloud document through the real business-facts client
// and the backend fake: no edit of either device may be lost.

#include "app/services/controller_port_adapters.h"
#include "core/supabase/supabase_fixture.h"
#include "data/services/portfolio/payload_codec.h"
#include "data/services/sync/user_config_sync_service.h"
#include "support/controller_fakes.h"
#include "support/json_literal.h"

using namespace varnelo;
using namespace varnelo::testing;

namespace {

using Strings = std::vector<std::string>;

// Both devices belong to one signed-in user and share one document in the backend fake, while each
// keeps its own cache, queue, persistence and controller. SetUp gives them the same starting
// payload and version, so after one device uploads, the other still holds the older version and
// its next commit runs into the conflict path.
struct TwoDevicesTest : SupabaseFixture {
    // One device: its own backend client, facts client and local stores, and a controller over them.
    struct Device {
        // Stays null for device A, which signs in through sharedClient(). It is declared before
        // facts because B's facts service holds a raw pointer to it, and members are destroyed in
        // reverse order.
        std::unique_ptr<SupabaseClient> ownClient;
        std::optional<UserConfigSyncService> facts;
        std::optional<UserConfigSyncAdapter> cloud;
        FakeAccount account;
        FakeLocalCache cache;
        FakePersistence persistence;
        FakeSyncQueue queue;
        FakeMarketData market;
        FakeReminderSettings reminders;
        FakeTrendSnapshots trends;
        std::unique_ptr<ObservedController> controller;

        // Builds the edited state from a JSON copy, so the controller's current state is untouched
        // until commit. The code goes into both funds and watchCodes: with ["000001"] held,
        // "000002" gives ["000001", "000002"]. Duplicates are not filtered here.
        std::shared_ptr<const VarneloDataState> withWatched(const std::string& code) const {
            Json payload = controller->encodeStateWithFundSnapshots(*controller->state());
            payload["funds"].push_back(Json{{"code", code}, {"name", "基金" + code}});
            payload["watchCodes"].push_back(code);
            return PayloadCodec().decode(payload);
        }
        // The edit starts from what this device holds now, not from the cloud, so a stale device
        // commits a stale list plus its own code.
        bool add(const std::string& code) {
            return runTask(controller->commit(withWatched(code), {.syncRemote = true,
                                                                  .entityType = "fund",
                                                                  .entityId = code,
                                                                  .opType = "upsert",
                                                                  .operationPatch = Json{{"code", code}}}));
        }
        Strings watched() const { return controller->state()->watchCodes->values(); }
    };

    std::string user;
    std::unique_ptr<Device> a;
    std::unique_ptr<Device> b;

    void SetUp() override {
        SupabaseFixture::SetUp();
        user = signIn(sharedClient(), "ada@example.com").user.id;
        a = std::make_unique<Device>();
        a->facts.emplace(clock);
        b = std::make_unique<Device>();
        b->ownClient = newClient();
        // B gets a second session for the same user id, so both devices address the same document.
        const Json session = fake.issueSession(user);
        runTask(b->ownClient->auth().setSession(session["refresh_token"], session["access_token"]));
        SupabaseClient* client = b->ownClient.get();
        b->facts.emplace(clock, [client] { return client; });

        // Both devices start from the same document, taken in from the cloud.
        Json start =
            json(R"({"funds": [{"code": "000001", "name": "基金000001"}], "watchCodes": ["000001"]})");
        // The version returned by the upload is stored in the payload before it is copied into
        // both caches; without it the devices would not start from the version the cloud holds.
        start["dataVersion"] = runTask(a->facts->savePayload("seed", start, user));
        a->cache.deviceId = "device-a";
        b->cache.deviceId = "device-b";
        for (Device* device : {a.get(), b.get()}) {
            device->cloud.emplace(*device->facts);
            device->cache.payloads[user] = start;
            device->cache.cloudHydrated.insert(user);
            device->account.signIn(user);
            device->controller = std::make_unique<ObservedController>(VarneloControllerDependencies{
                .clock = clock,
                .account = device->account,
                .localCache = device->cache,
                .persistence = device->persistence,
                .syncQueue = device->queue,
                .cloudFacts = *device->cloud,
                .marketData = device->market,
                .reminderSettings = device->reminders,
                .trends = device->trends,
                .releaseIdentity = "1.0.0+1",
                .initialState = nullptr,
            });
            runTask(device->controller->initialize());
            // Set only after initialize() has finished, so the hooks are switched on for the
            // commits in the test.
            device->controller->runSyncHooks = true;
        }
    }

    void TearDown() override {
        for (Device* device : {a.get(), b.get()}) {
            // Pending persistence work is drained while the controller still exists, and both
            // controllers go before the base fixture is torn down.
            runTask(device->persistence.drainFuture());
            device->controller.reset();
        }
        SupabaseFixture::TearDown();
    }

    // Reads the fake's document directly, so the result does not depend on what either device
    // believes.
    Strings cloudWatchCodes() { return fake.document(user)["watchCodes"].get<Strings>(); }
};

} // namespace

TEST_F(TwoDevicesTest, EditsOfBothDevicesOnTheSameDocumentAreAllKept) {
    EXPECT_TRUE(a->add("000002"));
    EXPECT_EQ(cloudWatchCodes(), (Strings{"000001", "000002"}));

    // B has not taken A's change in: its upload conflicts, B pulls and merges (keeping its own edit)
    // and uploads again.
    EXPECT_TRUE(b->add("000003"));
    EXPECT_EQ(cloudWatchCodes(), (Strings{"000001", "000002", "000003"}));
    // 000002 was added only on A, so finding it here shows that the merge reached B's own state as
    // well as the cloud.
    EXPECT_EQ(b->watched(), (Strings{"000001", "000002", "000003"}));
    EXPECT_TRUE(b->queue.pending[user].empty());
    // B's stored copy must carry the version of its merged upload, or its next edit would start
    // from an outdated one.
    EXPECT_EQ(b->persistence.written[user]["dataVersion"], fake.document(user)["dataVersion"]);

    // And the other way round.
    EXPECT_TRUE(a->add("000004"));
    // Now A is the stale side: it last held 000001 and 000002, and must pick up 000003 while
    // keeping its new 000004.
    EXPECT_EQ(cloudWatchCodes(), (Strings{"000001", "000002", "000003", "000004"}));
    EXPECT_EQ(a->watched(), (Strings{"000001", "000002", "000003", "000004"}));
    EXPECT_EQ(a->controller->state()->lastSyncMessage, "已同步到云端");
}
