// The engine as a whole, headless: the real controller over the real stores (SQLite files and the
// key-value file in a temporary data folder), the real backend client against the backend fake and
// the real fund-data and trend clients against the fund-data fake, on a fake clock at Monday 10:00
// in China. Each test tells one part of a user's day; what counts is what the fakes received and
// what is stored on disk.

#include "app/services/controller_port_adapters.h"
#include "app/services/local_state_persistence_coordinator.h"
#include "app/services/portfolio_trade_service.h"
#include "app/state/varnelo_controller.h"
#include "core/async/detach.h"
#include "core/storage/key_value_store.h"
#include "core/supabase/realtime_client.h"
#include "core/supabase/session_secret_store.h"
#include "core/supabase/supabase_client.h"
#include "data/models/fund_models.h"
#include "data/services/local/app_cache_database.h"
#include "data/services/local/app_database.h"
#include "data/services/local/local_cache_service.h"
#include "data/services/local/notification_service.h"
#include "data/services/market/fund_api_service.h"
#include "data/services/sync/supabase_auth_service.h"
#include "data/services/sync/sync_operation_store.h"
#include "data/services/sync/user_config_sync_service.h"
#include "data/services/trends/consecutive_trend_snapshot_service.h"
#include "data/services/trends/local_consecutive_trend_service.h"
#include "fakes/fund_data_fake.h"
#include "fakes/supabase_fake.h"
#include "support/controller_fixture.h"
#include "support/fake_key_value_store.h"
#include "support/fixed_access_token_source.h"
#include "support/scoped_env.h"

#include <QTemporaryDir>

using namespace varnelo;
using namespace varnelo::testing;

namespace {

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr const char* kEmail = "ada@example.com";
constexpr const char* kLiquor = "161725";
constexpr const char* kCsi300 = "000051";

// The controller with every engine step it starts noted in one journal ("refresh:coldStart",
// "flush", ...), each step then run for real.
class JournaledController final : public VarneloController {
public:
    using VarneloController::VarneloController;

    Strings journal;

    // The entries starting with one of the prefixes, in order.
    Strings entries(std::initializer_list<std::string_view> prefixes) const {
        Strings out;
        for (const std::string& entry : journal) {
            for (std::string_view prefix : prefixes) {
                if (entry.starts_with(prefix)) {
                    out.push_back(entry);
                    break;
                }
            }
        }
        return out;
    }
    bool noted(const std::string& entry) const {
        return std::find(journal.begin(), journal.end(), entry) != journal.end();
    }
    // Some refresh call has not ended yet.
    bool refreshing() const { return entries({"refresh:"}).size() > entries({"refreshed:"}).size(); }

    QCoro::Task<> runScheduledRefresh(ScheduledRefreshTrigger trigger) override {
        const std::string name(enumValueName(trigger));
        journal.push_back("refresh:" + name);
        auto running = VarneloController::runScheduledRefresh(trigger);
        co_await std::move(running);
        journal.push_back("refreshed:" + name);
    }
    QCoro::Task<> flushPendingSyncOperations() override {
        journal.push_back("flush");
        auto flushing = VarneloController::flushPendingSyncOperations();
        co_await std::move(flushing);
    }
    QCoro::Task<> reconcileRemoteBusinessFactsSilently(bool fromRealtimeReconnect) override {
        journal.push_back("reconcile");
        auto reconciling = VarneloController::reconcileRemoteBusinessFactsSilently(fromRealtimeReconnect);
        co_await std::move(reconciling);
        journal.push_back("reconciled");
    }

protected:
    QCoro::Task<> hydratePublicSnapshotsThenRefresh(std::string userId, bool refreshAfterHydration,
                                                    ScheduledRefreshTrigger trigger) override {
        journal.push_back("publicSnapshots:" + std::string(enumValueName(trigger)));
        auto hydrating = VarneloController::hydratePublicSnapshotsThenRefresh(std::move(userId),
                                                                              refreshAfterHydration, trigger);
        co_await std::move(hydrating);
    }
    void scheduleInitialRemoteHydration(std::optional<SyncMeta> syncMeta, std::string userId,
                                        bool showSyncOverlay) override {
        journal.push_back("firstCloudLoad");
        VarneloController::scheduleInitialRemoteHydration(std::move(syncMeta), std::move(userId),
                                                          showSyncOverlay);
    }
};

// One installation of the app: its stores over the files of its data folder, its clients, and the
// controller over them, wired as the app wires them. `client` is the backend client of the device
// (the process-wide one for the main device).
struct Device {
    Device(const QString& folder, FakeClock& clock, const FundDataFake& market,
           UserConfigSyncService::ClientSource client, QString webApiBaseUrl)
        : clock(clock)
        , keyValues(folder + "/settings.json", clock)
        , facts(clock, std::move(client))
        , auth(clock, std::move(webApiBaseUrl))
        , fundApi(clock, &cache, market.hosts())
        , remoteTrends(clock, market.hosts().webApiBaseUrl, database, trendToken)
        , localTrends(LocalConsecutiveTrendService::overFundApiService(clock, database, fundApi)) {}

    // Opens both databases in the data folder LOCALAPPDATA names now; they stay open there.
    void openStores() {
        runTask(database.open());
        runTask(database.migrationSettled());
        runTask(queue.open());
    }

    JournaledController& start(const std::string& releaseIdentity) {
        controller = std::make_unique<JournaledController>(VarneloControllerDependencies{
            .clock = clock,
            .account = accountPort,
            .localCache = cachePort,
            .persistence = persistencePort,
            .syncQueue = queuePort,
            .cloudFacts = cloudPort,
            .marketData = marketPort,
            .reminderSettings = reminderPort,
            .trends = trendPort,
            .releaseIdentity = releaseIdentity,
            .initialState = nullptr,
        });
        return *controller;
    }

    // The reminder-settings feed of the shell: the user's preference events go to the controller.
    void followPreferenceEvents(const std::string& userId) {
        feed = facts.subscribeNotificationPreferenceEvents(
            userId,
            [this, userId](const Json& event) {
                Json copy = event;
                copy["userId"] = userId;
                detach(controller->applyRemoteNotificationPreferenceEvent(std::move(copy)),
                       "实时偏好事件处理失败");
            },
            [this](bool subscribed) { feedSubscribed = subscribed; });
    }

    // What is stored for the user: the payload as the next start reads it, and the queued edits.
    Json storedPayload(const std::string& userId) { return runTask(cache.loadPayload(userId)); }
    std::vector<SyncOperationRecord> queuedEdits(const std::string& userId) {
        return runTask(queue.pendingOperations(userId));
    }

    // Lets every write land, then closes the files.
    void shutDown() {
        if (feed) {
            runTask(facts.unsubscribeNotificationPreferenceEvents(feed));
            feed.reset();
        }
        if (controller) {
            controller->dispose();
            runTask(coordinator.drainFuture());
        }
        runTask(LocalCacheService::payloadHistoryHandOffsIdle());
        runTask(LocalCacheService::ledgerSavesIdle());
        runTask(database.close());
        runTask(queue.close());
    }

    FakeClock& clock;
    JsonFileKeyValueStore keyValues;
    AppCacheDatabase database{clock};
    LocalCacheService cache{keyValues, clock, database};
    LocalStatePersistenceCoordinator coordinator{cache};
    SyncOperationStore queue{clock};
    UserConfigSyncService facts;
    SupabaseAuthService auth;
    FundApiService fundApi;
    FixedAccessTokenSource trendToken{FundDataFake::kDefaultAccessToken};
    ConsecutiveTrendSnapshotService remoteTrends;
    std::unique_ptr<LocalConsecutiveTrendService> localTrends;
    AppNotificationService notifications{keyValues};

    AccountServiceAdapter accountPort{auth};
    LocalCacheServiceAdapter cachePort{cache};
    LocalStatePersistenceAdapter persistencePort{coordinator};
    SyncOperationStoreAdapter queuePort{queue};
    UserConfigSyncAdapter cloudPort{facts};
    FundApiServiceAdapter marketPort{fundApi};
    AppNotificationServiceAdapter reminderPort{notifications};
    ConsecutiveTrendServicesAdapter trendPort{remoteTrends, *localTrends};

    std::unique_ptr<JournaledController> controller;
    std::shared_ptr<RealtimeChannel> feed;
    bool feedSubscribed = false;
};

// The record of `code` in a payload's "funds"; null when absent.
Json fundIn(const Json& payload, const std::string& code) {
    for (const Json& fund : jsonField(payload, "funds")) {
        if (asString(jsonField(fund, "code")) == code) {
            return fund;
        }
    }
    return nullptr;
}

// The codes of the group named `name` in a payload; empty when there is no such group.
Strings groupCodesEngineEndToEnd(const Json& payload, const std::string& name) {
    for (const Json& group : jsonField(payload, "groups")) {
        if (asString(jsonField(group, "name")) == name) {
            Strings codes = jsonField(group, "codes").get<Strings>();
            std::sort(codes.begin(), codes.end());
            return codes;
        }
    }
    return {};
}

// Whether a group of that name is in the payload.
bool hasGroup(const Json& payload, const std::string& name) {
    const Json& groups = jsonField(payload, "groups");
    return std::any_of(groups.begin(), groups.end(),
                       [&name](const Json& group) { return asString(jsonField(group, "name")) == name; });
}

FundSummary fundNamed(const std::string& code, const std::string& name) {
    return FundSummary::fromJson(Json{{"code", code}, {"name", name}});
}

class EngineEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        ASSERT_TRUE(backend_.listen());
        ASSERT_TRUE(market_.listen());
        dataFolder_.emplace("LOCALAPPDATA", (root_.path() + "/main").toUtf8());
        resetAppDatabasePathsForTests();
        userId_ = backend_.addUser(kEmail);
        // The user's document, as the phone left it: two funds, one of them in a group.
        Json document = cloudDocument({kCsi300, kLiquor});
        document["funds"] = Json::array({Json{{"code", kLiquor}, {"name", "招商中证白酒指数(LOF)A"}},
                                         Json{{"code", kCsi300}, {"name", "华夏沪深300ETF联接A"}}});
        document["groups"] = Json::array({Json{{"id", "g-core"}, {"name", "核心"}, {"codes", {kLiquor}}}});
        seedCloud(std::move(document));
    }

    void TearDown() override {
        for (std::unique_ptr<Device>* device : {&other_, &device_}) {
            if (*device) {
                // Work still under way ends first (its throttles run on the fake clock).
                if ((*device)->controller) {
                    EXPECT_TRUE(settle([&] { return quiet(*(*device)->controller); }));
                }
                (*device)->shutDown();
                device->reset();
            }
        }
        SupabaseClient::resetShared();
        resetAppDatabasePathsForTests();
    }

    // ---- The story's steps.

    // Starts the app on this machine (again): the stores over the main data folder, the process-wide
    // backend client with the session stored there, a new controller and its first load.
    JournaledController& launch() {
        if (device_) {
            EXPECT_TRUE(settle([&] { return quiet(*device_->controller); }));
            device_->shutDown();
            device_.reset();
            SupabaseClient::resetShared();
        }
        device_ = std::make_unique<Device>(root_.path() + "/main", clock_, market_,
                                           UserConfigSyncService::ClientSource(),
                                           backend_.settings().webApiBaseUrl);
        device_->openStores();
        SupabaseClient* client = runTask(SupabaseClient::initializeShared(
            backend_.clientConfig(), clock_, std::make_unique<KeyValueSecretStore>(device_->keyValues)));
        EXPECT_NE(client, nullptr);
        JournaledController& controller = device_->start(kRelease);
        runTask(controller.initialize());
        return controller;
    }

    // Signs in with the e-mail code on the profile page and waits until the first cloud load and
    // the refresh it starts have ended.
    void signIn(const std::string& email = kEmail) {
        JournaledController& controller = *device_->controller;
        runTask(controller.sendOtp(email));
        runTask(controller.verifyOtp(email, backend_.lastCode(email).value_or("")));
        ASSERT_TRUE(
            settle([&] { return controller.noted("refreshed:cloudHydration") && quiet(controller); }));
        runTask(device_->coordinator.drainFuture());
    }

    // No refresh, source selection or trend batch is running: what the start set off has ended.
    static bool quiet(const JournaledController& controller) {
        return !controller.refreshing() && !controller.isSourceSelectionRunning() &&
               !controller.isTrendDrainRunning();
    }

    // A fresh install signed in, with the cloud document taken in and refreshed.
    JournaledController& signedIn() {
        JournaledController& controller = launch();
        signIn();
        return controller;
    }

    // A second device of the same user in a data folder of its own, with its own backend session,
    // signed in and loaded.
    Device& otherDevice() {
        {
            ScopedEnv folder("LOCALAPPDATA", (root_.path() + "/other").toUtf8());
            resetAppDatabasePathsForTests();
            otherClient_ = std::make_unique<SupabaseClient>(
                backend_.clientConfig(), clock_, std::make_unique<KeyValueSecretStore>(otherSessionStore_));
            SupabaseClient* client = otherClient_.get();
            other_ = std::make_unique<Device>(
                root_.path() + "/other", clock_, market_, [client] { return client; },
                backend_.settings().webApiBaseUrl);
            other_->openStores();
        }
        // Later opens of the main device resolve its own folder again.
        resetAppDatabasePathsForTests();
        const Json session = backend_.issueSession(userId_);
        runTask(otherClient_->auth().setSession(session["refresh_token"], session["access_token"]));
        JournaledController& controller = other_->start(kRelease);
        runTask(controller.initialize());
        EXPECT_TRUE(settle([&] {
            return controller.hydratedUserId() == userId_ && controller.noted("refreshed:cloudHydration") &&
                   quiet(controller);
        }));
        return *other_;
    }

    // Writes the user's cloud document from a device outside the test (the phone).
    void seedCloud(Json document, std::optional<std::string> userId = std::nullopt) {
        const std::string user = userId.value_or(userId_);
        FakeKeyValueStore phoneSessions;
        SupabaseClient phone(backend_.clientConfig(), clock_,
                             std::make_unique<KeyValueSecretStore>(phoneSessions));
        const Json session = backend_.issueSession(user);
        runTask(phone.auth().setSession(session["refresh_token"], session["access_token"]));
        UserConfigSyncService facts(clock_, [&phone] { return &phone; });
        runTask(facts.savePayload("phone", std::move(document), user));
    }

    // Runs the event loop until `condition` holds, firing the fake clock's short timers (the
    // progress throttle, pauses between retries) as they come due. Long timers, such as the upload
    // retries, move only when a test advances the clock.
    bool settle(const std::function<bool()>& condition) {
        return processEventsUntil(
            [&] {
                if (condition()) {
                    return true;
                }
                if (const std::optional<Instant> due = clock_.nextDue(); due && *due - clock_.now() <= 1s) {
                    clock_.advanceTo(*due);
                }
                return condition();
            },
            kRealTimeLimit);
    }

    Json cloud() const { return backend_.document(userId_); }
    int uploads() const { return backend_.hits("/rest/v1/rpc/replace_user_business_facts_v2"); }

    FakeClock clock_{kMondayMorning};
    QTemporaryDir root_;
    SupabaseFake backend_{clock_};
    FundDataFake market_{clock_};
    std::optional<ScopedEnv> dataFolder_;
    std::string userId_;
    std::unique_ptr<Device> device_;
    FakeKeyValueStore otherSessionStore_;
    std::unique_ptr<SupabaseClient> otherClient_;
    std::unique_ptr<Device> other_;
};

} // namespace

// A first sign-in on a new machine takes the cloud document in and refreshes what it brought; the
// next start refreshes what is stored (coldStart) and, after loading the cloud again, once more
// (cloudHydration).
TEST_F(EngineEndToEndTest, ASignInTakesTheCloudInAndARestartRefreshesColdAndAfterTheCloudLoad) {
    JournaledController& fresh = launch();
    EXPECT_EQ(fresh.state()->lastSyncMessage, kSignedOutText);

    signIn();
    // Nothing was stored here, so only the cloud's funds were refreshed, after the first load.
    EXPECT_EQ(fresh.entries({"firstCloudLoad", "refresh:c"}),
              (Strings{"firstCloudLoad", "refresh:cloudHydration"}));
    const Json stored = device_->storedPayload(userId_);
    EXPECT_EQ(watchCodesIn(stored), (Strings{kCsi300, kLiquor}));
    EXPECT_EQ(groupCodesEngineEndToEnd(stored, "核心"), (Strings{kLiquor}));
    // The refresh fetched each fund's official NAV, and what it brought is stored.
    for (const char* code : {kLiquor, kCsi300}) {
        EXPECT_GE(market_.hits(QString("/api/funds/%1/real-nav").arg(code)), 1) << code;
        EXPECT_EQ(asString(jsonField(fundIn(stored, code), "jzrq")), "2026-02-26") << code;
    }
    // Taking the cloud in uploads nothing.
    EXPECT_EQ(uploads(), 1);

    JournaledController& restarted = launch();
    ASSERT_TRUE(settle([&] { return restarted.noted("refreshed:cloudHydration") && quiet(restarted); }));
    EXPECT_EQ(restarted.state()->watchCodes->values(), (Strings{kCsi300, kLiquor}));
    // The stored funds' public snapshots, then the cold-start refresh; the cloud load runs beside
    // them and ends with its own refresh (whichever is asked for second queues behind the first).
    const Strings steps =
        restarted.entries({"publicSnapshots", "firstCloudLoad", "refresh:c", "refreshed:c"});
    const auto at = [&steps](const std::string& entry) {
        return std::find(steps.begin(), steps.end(), entry) - steps.begin();
    };
    EXPECT_EQ(restarted.entries({"publicSnapshots"}), (Strings{"publicSnapshots:coldStart"}));
    EXPECT_EQ(restarted.entries({"firstCloudLoad"}).size(), 1u);
    EXPECT_LT(at("publicSnapshots:coldStart"), at("refresh:coldStart"));
    EXPECT_LT(at("firstCloudLoad"), at("refresh:cloudHydration"));
    EXPECT_LT(at("refreshed:coldStart"), static_cast<long>(steps.size())) << ::testing::PrintToString(steps);
    EXPECT_LT(at("refreshed:cloudHydration"), static_cast<long>(steps.size()));
    EXPECT_EQ(uploads(), 1);
}

// An edit goes through the whole commit path: published, stored, queued, uploaded, and the queue
// is empty again once the cloud holds it.
TEST_F(EngineEndToEndTest, AFundAddedToAGroupReachesTheCloudDocument) {
    JournaledController& app = signedIn();
    const std::optional<std::string> group = runTask(app.createPortfolioGroup("定投"));
    ASSERT_TRUE(group);
    runTask(app.addFundsToScope({fundNamed(kCsi300, "华夏沪深300ETF联接A")}, *group));

    EXPECT_EQ(groupCodesEngineEndToEnd(cloud(), "定投"), (Strings{kCsi300}));
    EXPECT_EQ(groupCodesEngineEndToEnd(cloud(), "核心"), (Strings{kLiquor}));
    runTask(device_->coordinator.drainFuture());
    EXPECT_EQ(groupCodesEngineEndToEnd(device_->storedPayload(userId_), "定投"), (Strings{kCsi300}));
    EXPECT_TRUE(device_->queuedEdits(userId_).empty());
    EXPECT_TRUE(app.state()->lastSyncMessage.value_or("").ends_with("已同步到云端"))
        << app.state()->lastSyncMessage.value_or("<none>");
}

// A note written on the other device arrives as a preference event over the realtime feed and is
// applied and stored here, without being queued or uploaded again.
TEST_F(EngineEndToEndTest, AMemoWrittenOnAnotherDeviceIsApplied) {
    JournaledController& app = signedIn();
    device_->followPreferenceEvents(userId_);
    ASSERT_TRUE(settle([&] { return device_->feedSubscribed; }));
    Device& phone = otherDevice();
    const int uploadsBefore = uploads();

    runTask(phone.controller->updateFundMemo(kLiquor, "白酒长期拿"));
    const auto memoHere = [&] {
        return asString(jsonField(fundIn(app.encodeStateWithFundSnapshots(*app.state()), kLiquor), "memo"));
    };
    ASSERT_TRUE(settle([&] { return memoHere() == "白酒长期拿"; })) << memoHere();

    runTask(device_->coordinator.drainFuture());
    EXPECT_EQ(asString(jsonField(fundIn(device_->storedPayload(userId_), kLiquor), "memo")), "白酒长期拿");
    EXPECT_EQ(asString(jsonField(fundIn(cloud(), kLiquor), "memo")), "白酒长期拿");
    EXPECT_TRUE(device_->queuedEdits(userId_).empty());
    EXPECT_EQ(uploads(), uploadsBefore);
}

// Leaving the foreground while a refresh chunk is half answered drops the chunk: the new NAV the
// answered fund brought is shown, but never stored.
TEST_F(EngineEndToEndTest, GoingToTheBackgroundInTheMiddleOfAChunkSavesNothing) {
    JournaledController& app = signedIn();
    const Json storedBefore = device_->storedPayload(userId_);
    const std::optional<Instant> refreshedBefore = device_->cache.loadSyncMeta(userId_).lastRefreshAt;
    ASSERT_EQ(asString(jsonField(fundIn(storedBefore, kLiquor), "jzrq")), "2026-02-26");

    // Friday's NAV of one fund comes out; the other fund's NAV request never gets an answer.
    market_.script(QString("/api/funds/%1/real-nav").arg(kLiquor),
                   FakeReply::json(Json{{"success", true},
                                        {"data",
                                         {{"fundcode", kLiquor},
                                          {"name", "招商中证白酒指数(LOF)A"},
                                          {"dwjz", 0.6912},
                                          {"jzrq", "2026-02-27"},
                                          {"zzl", 0.66},
                                          {"lastNav", 0.6867}}}}),
                   -1);
    market_.script(QString("/api/funds/%1/real-nav").arg(kCsi300), FakeReply::failure(FakeFault::noReply),
                   -1);
    PendingTask<void> refresh(app.runScheduledRefresh(ScheduledRefreshTrigger::manual));
    const auto shownNavDate = [&] {
        const FundSummary* fund = app.state()->fundsByCode->find(kLiquor);
        return fund != nullptr ? fund->jzrq().value_or("") : std::string();
    };
    ASSERT_TRUE(settle([&] { return shownNavDate() == "2026-02-27"; })) << shownNavDate();
    ASSERT_TRUE(settle([&] { return market_.hits(QString("/api/funds/%1/real-nav").arg(kCsi300)) >= 2; }));
    ASSERT_FALSE(refresh.isDone());

    app.setAppForeground(false);
    ASSERT_TRUE(settle([&] { return refresh.isDone(); }));
    refresh.get();
    runTask(device_->coordinator.drainFuture());
    EXPECT_EQ(dumpJson(device_->storedPayload(userId_)), dumpJson(storedBefore));
    EXPECT_EQ(device_->cache.loadSyncMeta(userId_).lastRefreshAt, refreshedBefore);
}

// Back in the foreground: the public snapshots, then the queue, then a resume refresh together
// with a silent reconcile, and only after both the cloudHydration refresh.
TEST_F(EngineEndToEndTest, ReturningFromTheBackgroundRunsItsStepsInOrder) {
    JournaledController& app = signedIn();
    app.setAppForeground(false);
    clock_.advance(10min);
    app.journal.clear();
    const int pullsBefore = backend_.hits("/rest/v1/rpc/get_user_business_facts_v2");

    app.setAppForeground(true);
    PendingTask<void> resume(app.resumeFromBackground());
    ASSERT_TRUE(settle([&] { return resume.isDone(); }));
    resume.get();

    const Strings steps = app.entries({"publicSnapshots", "flush", "refresh", "reconcile"});
    ASSERT_GE(steps.size(), 4u) << ::testing::PrintToString(steps);
    EXPECT_EQ(Strings(steps.begin(), steps.begin() + 4),
              (Strings{"publicSnapshots:resume", "flush", "refresh:resume", "reconcile"}));
    const auto at = [&steps](const std::string& entry) {
        return std::find(steps.begin(), steps.end(), entry) - steps.begin();
    };
    ASSERT_LT(at("refresh:cloudHydration"), static_cast<long>(steps.size()))
        << ::testing::PrintToString(steps);
    EXPECT_GT(at("refresh:cloudHydration"), at("refreshed:resume"));
    EXPECT_GT(at("refresh:cloudHydration"), at("reconciled"));
    // The reconcile read the cloud document.
    EXPECT_GT(backend_.hits("/rest/v1/rpc/get_user_business_facts_v2"), pullsBefore);
}

// The backend refuses two uploads: the edit stays queued and stored, and goes up by itself 30 s
// after the first failure, then 60 s after the second.
TEST_F(EngineEndToEndTest, FailedUploadsAreRetriedAfter30AndThen60Seconds) {
    JournaledController& app = signedIn();
    backend_.script("/rest/v1/rpc/replace_user_business_facts_v2",
                    FakeReply::json(Json{{"message", "upstream unavailable"}}, 503), 2);
    const int before = uploads();

    ASSERT_TRUE(runTask(app.createPortfolioGroup("定投")));
    EXPECT_EQ(uploads(), before + 1);
    EXPECT_TRUE(VarneloController::isPendingSyncFailureMessage(app.state()->lastSyncMessage.value_or("")))
        << app.state()->lastSyncMessage.value_or("<none>");
    EXPECT_EQ(device_->queuedEdits(userId_).size(), 1u);
    EXPECT_FALSE(hasGroup(cloud(), "定投"));

    // Each retry goes up exactly when its delay has passed, not before.
    int attempt = 1;
    for (const auto delay : {30s, 60s}) {
        // The timer of this retry is armed once the failure is recorded.
        ASSERT_TRUE(
            settle([&] { return app.hasPendingSyncRetry() && app.pendingSyncRetryCount() == attempt; }));
        ++attempt;
        const int sent = uploads();
        clock_.advance(delay - 1s);
        EXPECT_FALSE(processEventsUntil([&] { return uploads() > sent; }, 200ms)) << delay.count();
        clock_.advance(1s);
        ASSERT_TRUE(settle([&] { return uploads() > sent; })) << delay.count();
    }
    ASSERT_TRUE(settle([&] { return !app.hasPendingSyncRetry() && app.pendingSyncRetryCount() == 0; }));
    EXPECT_TRUE(hasGroup(cloud(), "定投"));
    EXPECT_TRUE(device_->queuedEdits(userId_).empty());
    EXPECT_EQ(uploads(), before + 3);
}

// Signing out removes this machine's copy only; signing in again takes the same cloud document in
// and uploads nothing over it.
TEST_F(EngineEndToEndTest, SigningOutAndInAgainLeavesTheCloudDocumentIntact) {
    JournaledController& app = signedIn();
    const Json cloudBefore = cloud();
    const int uploadsBefore = uploads();

    runTask(app.signOut());
    EXPECT_EQ(app.state()->lastSyncMessage, kSignedOutText);
    EXPECT_TRUE(app.state()->watchCodes->values().empty());
    EXPECT_TRUE(device_->storedPayload(userId_).empty());
    EXPECT_EQ(dumpJson(cloud()), dumpJson(cloudBefore));

    app.journal.clear();
    signIn();
    EXPECT_EQ(app.state()->watchCodes->values(), (Strings{kCsi300, kLiquor}));
    EXPECT_EQ(groupCodesEngineEndToEnd(device_->storedPayload(userId_), "核心"), (Strings{kLiquor}));
    EXPECT_EQ(dumpJson(cloud()), dumpJson(cloudBefore));
    EXPECT_EQ(uploads(), uploadsBefore);
}

// Two devices edit the same cloud document, each from a copy that lacks the other's last edit: each
// later upload conflicts, takes the other edit in and goes up with both. Once each device has
// reconciled, both hold every edit.
TEST_F(EngineEndToEndTest, TwoDevicesEditingTheSameDocumentOverwriteNothing) {
    JournaledController& app = signedIn();
    Device& phone = otherDevice();
    const std::vector<std::string> everyFund{"000001", kCsi300, kLiquor};

    // The phone follows one more fund; this machine, not knowing, makes a new group.
    runTask(phone.controller->addFundsToScope({fundNamed("000001", "华夏成长混合")}, ""));
    EXPECT_EQ(watchCodesIn(cloud()), everyFund);
    ASSERT_TRUE(runTask(app.createPortfolioGroup("定投")));
    EXPECT_EQ(watchCodesIn(cloud()), everyFund);
    EXPECT_TRUE(hasGroup(cloud(), "定投"));

    // And the other way round: the phone, not knowing the new group, makes one of its own a little
    // later (group ids are made from the time).
    clock_.advance(5s);
    ASSERT_TRUE(runTask(phone.controller->createPortfolioGroup("长期")));
    EXPECT_EQ(watchCodesIn(cloud()), everyFund);
    EXPECT_TRUE(hasGroup(cloud(), "定投"));
    EXPECT_TRUE(hasGroup(cloud(), "长期"));
    EXPECT_EQ(groupCodesEngineEndToEnd(cloud(), "核心"), (Strings{kLiquor}));

    for (Device* device : {device_.get(), &phone}) {
        PendingTask<void> reconciled(device->controller->reconcileRemoteBusinessFactsSilently(false));
        ASSERT_TRUE(settle([&] { return reconciled.isDone(); }));
        reconciled.get();
        runTask(device->coordinator.drainFuture());
        const Json stored = device->storedPayload(userId_);
        EXPECT_EQ(watchCodesIn(stored), everyFund);
        EXPECT_TRUE(hasGroup(stored, "定投") && hasGroup(stored, "长期"));
        EXPECT_TRUE(device->queuedEdits(userId_).empty());
    }
}

namespace {

// The holdings module of a payload or cloud document, whichever key it uses.
Json holdingsIn(const Json& payload) {
    const Json& platform = jsonField(payload, "platformHoldings");
    return platform.is_object() ? platform : jsonField(payload, "holdings");
}

double holdingShareIn(const Json& payload, const std::string& key) {
    return asDouble(jsonField(jsonField(holdingsIn(payload), key), "share")).value_or(-1);
}

std::size_t tradeCountIn(const Json& payload, const std::string& code) {
    const Json& trades = jsonField(jsonField(payload, "transactions"), code);
    return trades.is_array() ? trades.size() : 0;
}

bool hasPlanIn(const Json& payload, const std::string& id) {
    const Json& plans = jsonField(payload, "dcaPlans");
    return std::any_of(plans.begin(), plans.end(),
                       [&id](const Json& plan) { return asString(jsonField(plan, "id")) == id; });
}

} // namespace

// One install through a day: two devices of one user and a second user on the same install, with
// restarts in between. Edits made while a refresh, the first cloud load or the public snapshots
// wait, a manual pull and push, and an edit queued across a sign-out and sign-in: each one stays on
// screen, on disk and in the cloud, and nothing of one user reaches the other.
TEST_F(EngineEndToEndTest, ADayOfTwoDevicesAndTwoUsersLosesNoEdit) {
    const std::string holdingKey = std::string("holding:tiantian:") + kLiquor;
    JournaledController* app = &signedIn();
    const auto storedHere = [&] {
        runTask(device_->coordinator.drainFuture());
        return device_->storedPayload(userId_);
    };

    // A holding saved while a refresh waits for a NAV.
    const QString liquorNav = QString("/api/funds/%1/real-nav").arg(kLiquor);
    market_.script(liquorNav, FakeReply::json(Json{{"success", true},
                                                   {"data",
                                                    {{"fundcode", kLiquor},
                                                     {"name", "招商中证白酒指数(LOF)A"},
                                                     {"dwjz", 0.6912},
                                                     {"jzrq", "2026-02-27"},
                                                     {"zzl", 0.66},
                                                     {"lastNav", 0.6867}}}})
                                  .after(10s));
    const int navHits = market_.hits(liquorNav);
    PendingTask<void> refresh(app->runScheduledRefresh(ScheduledRefreshTrigger::manual));
    ASSERT_TRUE(settle([&] { return market_.hits(liquorNav) > navHits; }));
    runTask(
        app->saveHolding(fundNamed(kLiquor, "招商中证白酒指数(LOF)A"), "tiantian", 1000, 0.7, std::nullopt));
    clock_.advance(10s);
    ASSERT_TRUE(settle([&] { return refresh.isDone(); }));
    refresh.get();
    EXPECT_NE(app->state()->holdings->find(holdingKey), nullptr);
    EXPECT_EQ(holdingShareIn(storedHere(), holdingKey), 1000.0);
    EXPECT_EQ(holdingShareIn(cloud(), holdingKey), 1000.0);

    // After a restart, a trade while the first cloud load waits for a (by then stale) document.
    const QString pull = "/rest/v1/rpc/get_user_business_facts_v2";
    backend_.script(pull, FakeReply::json(cloud()).after(5s));
    const int pulls = backend_.hits(pull);
    app = &launch();
    ASSERT_TRUE(settle([&] { return backend_.hits(pull) > pulls; }));
    runTask(app->applyFundTrade({.fund = fundNamed(kLiquor, "招商中证白酒指数(LOF)A"),
                                 .platform = "tiantian",
                                 .type = "buy",
                                 .share = 100,
                                 .amount = 70,
                                 .date = kToday}));
    // Whether the load then merges the stale document or gives up, the trade stays.
    clock_.advance(5s);
    ASSERT_TRUE(settle([&] { return quiet(*app); }));
    EXPECT_EQ(app->state()->holdings->find(holdingKey)->share(), 1100.0);
    EXPECT_EQ(tradeCountIn(storedHere(), kLiquor), 1u);
    EXPECT_EQ(tradeCountIn(cloud(), kLiquor), 1u);
    EXPECT_EQ(holdingShareIn(cloud(), holdingKey), 1100.0);

    // The phone starts a plan; this machine pulls it in by hand, then pushes its data back.
    Device& phone = otherDevice();
    Json plan = Json{{"id", "p-phone"},
                     {"code", kLiquor},
                     {"platformId", "tiantian"},
                     {"holdingKey", holdingKey},
                     {"enabled", true},
                     {"grossAmount", 100},
                     {"cycle", "weekly"},
                     {"startDate", kToday},
                     {"weeklyDay", 1},
                     {"scheduleVersion", 1},
                     {"createdAt", "2026-03-02T02:00:00.000Z"}};
    runTask(phone.controller->saveDcaPlan(DcaPlan::fromJson(plan)));
    ASSERT_TRUE(hasPlanIn(cloud(), "p-phone"));
    EXPECT_TRUE(runTask(app->pullRemoteToLocal()));
    EXPECT_TRUE(hasPlanIn(storedHere(), "p-phone"));
    EXPECT_EQ(tradeCountIn(storedHere(), kLiquor), 1u);
    EXPECT_TRUE(runTask(app->pushLocalToRemote()));
    EXPECT_TRUE(hasPlanIn(cloud(), "p-phone"));
    EXPECT_EQ(tradeCountIn(cloud(), kLiquor), 1u);
    EXPECT_EQ(holdingShareIn(cloud(), holdingKey), 1100.0);

    // After another restart, a note written while the public snapshots of the start never arrive.
    const QString snapshots = "/api/funds/refresh-state";
    market_.script(snapshots, FakeReply::failure(FakeFault::noReply), -1);
    const int snapshotHits = market_.hits(snapshots);
    app = &launch();
    ASSERT_TRUE(settle([&] { return market_.hits(snapshots) > snapshotHits; }));
    runTask(app->updateFundMemo(kCsi300, "长期持有"));
    clock_.advance(60s);
    ASSERT_TRUE(settle([&] { return quiet(*app); }));
    market_.clearScripts();
    EXPECT_EQ(asString(jsonField(fundIn(app->encodeStateWithFundSnapshots(*app->state()), kCsi300), "memo")),
              "长期持有");
    EXPECT_EQ(asString(jsonField(fundIn(storedHere(), kCsi300), "memo")), "长期持有");
    EXPECT_EQ(asString(jsonField(fundIn(cloud(), kCsi300), "memo")), "长期持有");
    EXPECT_EQ(tradeCountIn(storedHere(), kLiquor), 1u);

    // A new group the backend refuses stays queued across a sign-out and the next sign-in, then
    // goes up onto the cloud's document.
    backend_.script("/rest/v1/rpc/replace_user_business_facts_v2",
                    FakeReply::json(Json{{"message", "upstream unavailable"}}, 503));
    ASSERT_TRUE(runTask(app->createPortfolioGroup("定投")));
    ASSERT_EQ(device_->queuedEdits(userId_).size(), 1u);
    runTask(app->signOut());
    app->journal.clear();
    signIn();
    ASSERT_TRUE(settle([&] { return device_->queuedEdits(userId_).empty() && quiet(*app); }));
    const Json afterSignIn = cloud();
    EXPECT_TRUE(hasGroup(afterSignIn, "定投"));
    EXPECT_EQ(groupCodesEngineEndToEnd(afterSignIn, "核心"), (Strings{kLiquor}));
    EXPECT_EQ(watchCodesIn(afterSignIn), (Strings{kCsi300, kLiquor}));
    EXPECT_EQ(holdingShareIn(afterSignIn, holdingKey), 1100.0);
    EXPECT_EQ(tradeCountIn(afterSignIn, kLiquor), 1u);
    EXPECT_TRUE(hasPlanIn(afterSignIn, "p-phone"));
    EXPECT_TRUE(hasGroup(storedHere(), "定投"));

    // A second user on this install sees only their own data, and nothing of theirs reaches the
    // first user's document or the other way round.
    const std::string beaEmail = "bea@example.com";
    const std::string bea = backend_.addUser(beaEmail);
    seedCloud(cloudDocument({"000001"}), bea);
    runTask(app->signOut());
    app->journal.clear();
    signIn(beaEmail);
    EXPECT_EQ(app->state()->watchCodes->values(), (Strings{"000001"}));
    EXPECT_EQ(app->state()->holdings->size(), 0u);
    runTask(app->addFundsToScope({fundNamed(kCsi300, "华夏沪深300ETF联接A")}, ""));
    EXPECT_EQ(watchCodesIn(backend_.document(bea)), (Strings{"000001", kCsi300}));
    EXPECT_EQ(holdingsIn(backend_.document(bea)), Json::object());
    EXPECT_EQ(dumpJson(cloud()), dumpJson(afterSignIn));

    // Back to the first user: everything is there again.
    runTask(app->signOut());
    app->journal.clear();
    signIn();
    EXPECT_EQ(app->state()->watchCodes->values(), (Strings{kCsi300, kLiquor}));
    EXPECT_EQ(app->state()->holdings->find(holdingKey)->share(), 1100.0);
    EXPECT_EQ(dumpJson(cloud()), dumpJson(afterSignIn));
}
