// A refresh run's final save is handed off: the run ends once its outcome is published and the save
// queued. What counts is what lands on disk: the real stores (the cache database and the key-value
// file in a temporary data folder) under the real persistence coordinator, as the app wires them.

#include "app/services/controller_port_adapters.h"
#include "app/services/local_state_persistence_coordinator.h"
#include "app/state/varnelo_controller.h"
#include "core/async/run_task.h"
#include "core/sqlite/sqlite_database.h"
#include "core/storage/key_value_store.h"
#include "data/services/local/app_cache_database.h"
#include "data/services/local/local_cache_service.h"
#include "data/services/portfolio/payload_codec.h"
#include "data/services/refresh/fund_refresh_ledger.h"
#include "support/controller_fakes.h"
#include "support/fake_clock.h"
#include "support/pending_task.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <QSemaphore>
#include <QTemporaryDir>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace varnelo::testing {
namespace {

using namespace std::chrono_literals;

// Monday 2026-03-02 10:00 in China: a valuation session.
const Instant kMonday1000 = utcInstant(2026, 3, 2, 2);
constexpr const char* kUser = "u1";
const std::vector<std::string> kCodes = {"000001", "000002", "000003"};

Json watchList() {
    Json payload = Json{{"funds", Json::array()}, {"watchCodes", Json::array()}};
    for (const std::string& code : kCodes) {
        payload["funds"].push_back(Json{{"code", code}, {"name", "基金" + code}});
        payload["watchCodes"].push_back(code);
    }
    return payload;
}

// The app's stores over the files of one data folder.
struct Stores {
    explicit Stores(FakeClock& clock, const QString& folder)
        : keyValues(folder + "/settings.json", clock)
        , database(clock)
        , cache(keyValues, clock, database) {
        runTask(database.open());
        runTask(database.migrationSettled());
    }

    // Every handed-off write landed, then the files are closed: the app's shut-down.
    void close() {
        runTask(coordinator.drainFuture());
        runTask(LocalCacheService::payloadHistoryHandOffsIdle());
        runTask(LocalCacheService::ledgerSavesIdle());
        runTask(database.close());
    }

    JsonFileKeyValueStore keyValues;
    AppCacheDatabase database;
    LocalCacheService cache;
    LocalStatePersistenceCoordinator coordinator{cache};
};

// The fund's estimate in a stored payload, or none.
std::optional<double> storedEstimate(const Json& payload, const std::string& code) {
    for (const Json& fund : payload.value("funds", Json::array())) {
        if (fund.value("code", "") == code && fund.contains("gsz")) {
            return fund.at("gsz").get<double>();
        }
    }
    return std::nullopt;
}

class RefreshFinalSaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        localAppData_.emplace("LOCALAPPDATA", folder_.path().toUtf8());
        stores_ = std::make_unique<Stores>(clock_, folder_.path());
        fakes_.account.signIn(kUser);
        cachePort_ = std::make_unique<LocalCacheServiceAdapter>(stores_->cache);
        persistencePort_ = std::make_unique<LocalStatePersistenceAdapter>(stores_->coordinator);
        market_.answer = [this](const FakeMarketData::Fetch& fetch) {
            return FundSummary::fromJson(Json{{"code", fetch.code},
                                              {"name", "基金" + fetch.code},
                                              {"gsz", estimate_},
                                              {"gszzl", 0.5},
                                              {"gztime", "2026-03-02 10:00:00"}});
        };
        controller_ = std::make_unique<VarneloController>(VarneloControllerDependencies{
            .clock = clock_,
            .account = fakes_.account,
            .localCache = *cachePort_,
            .persistence = *persistencePort_,
            .syncQueue = fakes_.queue,
            .cloudFacts = fakes_.cloud,
            .marketData = market_,
            .reminderSettings = fakes_.reminderSettings,
            .trends = fakes_.trends,
            .releaseIdentity = "1.2.0+7",
            .initialState = PayloadCodec().decode(watchList()),
        });
    }

    void TearDown() override {
        releaseWorker();
        quit();
    }

    // The app's shut-down: the controller goes first, then the stores let their queues land.
    void quit() {
        controller_.reset();
        if (stores_) {
            stores_->close();
            stores_.reset();
        }
    }

    // Holds the database worker: no write lands until releaseWorker().
    void holdWorker() {
        holding_ = std::make_unique<PendingTask<void>>(stores_->database.read([this](SqliteConnection&) {
            held_.release();
            release_.acquire();
        }));
        held_.acquire();
    }
    void releaseWorker() {
        if (holding_) {
            release_.release();
            ASSERT_TRUE(holding_->wait());
            holding_.reset();
        }
    }

    // A manual refresh (every fund fetched) answering `estimate`, run until it has ended.
    void refresh(double estimate) {
        estimate_ = estimate;
        PendingTask<void> run(controller_->runScheduledRefresh(ScheduledRefreshTrigger::manual));
        for (int step = 0; step < 100 && !run.isDone(); ++step) {
            clock_.advance(16ms);
        }
        ASSERT_TRUE(run.isDone()) << "the run waited for the disk";
        if (run.error()) {
            std::rethrow_exception(run.error());
        }
    }

    // After a quit, the payload as the next start reads it.
    Json storedPayload() {
        quit();
        Stores next(clock_, folder_.path());
        const Json payload = runTask(next.cache.loadPayload(kUser));
        runTask(next.database.close());
        return payload;
    }

    FakeClock clock_{kMonday1000};
    QTemporaryDir folder_;
    std::optional<ScopedEnv> localAppData_;
    std::unique_ptr<Stores> stores_;
    FakeCollaborators fakes_;
    FakeMarketData market_;
    std::unique_ptr<LocalCacheServiceAdapter> cachePort_;
    std::unique_ptr<LocalStatePersistenceAdapter> persistencePort_;
    double estimate_ = 1.1;
    std::unique_ptr<VarneloController> controller_;
    QSemaphore held_;
    QSemaphore release_;
    std::unique_ptr<PendingTask<void>> holding_;
};

TEST_F(RefreshFinalSaveTest, TheRunEndsBeforeItsSaveLandsAndTheSaveLandsAfterIt) {
    holdWorker();
    refresh(1.25);
    EXPECT_EQ(controller_->state()->fundsByCode->find("000001")->gsz(), 1.25) << "the outcome is shown";
    EXPECT_TRUE(stores_->coordinator.isDraining()) << "the save is queued, not written";

    releaseWorker();
    const Json stored = storedPayload();
    for (const std::string& code : kCodes) {
        EXPECT_EQ(storedEstimate(stored, code), 1.25) << code;
    }
}

TEST_F(RefreshFinalSaveTest, TwoRunsBackToBackLandInOrder) {
    holdWorker();
    refresh(1.25);
    refresh(1.5);
    EXPECT_EQ(controller_->state()->fundsByCode->find("000002")->gsz(), 1.5);

    releaseWorker();
    const Json stored = storedPayload();
    for (const std::string& code : kCodes) {
        EXPECT_EQ(storedEstimate(stored, code), 1.5) << code << ": the earlier run's save landed last";
    }
}

TEST_F(RefreshFinalSaveTest, AQuitRightAfterARunStillWritesItsSave) {
    holdWorker();
    refresh(1.25);
    // The controller goes while the write still waits for the worker.
    controller_.reset();
    releaseWorker();

    const Json stored = storedPayload();
    for (const std::string& code : kCodes) {
        EXPECT_EQ(storedEstimate(stored, code), 1.25) << code;
    }
}

// The sync records and the ledger are written to the settings file on a worker: a quit right after
// the run still leaves them on disk, as the next start reads them.
TEST_F(RefreshFinalSaveTest, AQuitRightAfterARunLeavesItsSyncRecordsAndLedgerOnDisk) {
    refresh(1.25);
    const auto shown = controller_->state();
    ASSERT_TRUE(shown->lastRefreshAt.has_value());
    ASSERT_TRUE(shown->lastSyncMessage.has_value());
    quit();

    Stores next(clock_, folder_.path());
    const SyncMeta stored = next.cache.loadSyncMeta(kUser);
    EXPECT_EQ(stored.lastRefreshAt, shown->lastRefreshAt);
    EXPECT_EQ(stored.lastSyncMessage, shown->lastSyncMessage);
    const FundRefreshLedger ledger = next.cache.loadFundRefreshLedger(kUser);
    for (const std::string& code : kCodes) {
        EXPECT_NE(ledger.entryFor(code), nullptr) << code;
    }
    runTask(next.database.close());
}

} // namespace
} // namespace varnelo::testing
