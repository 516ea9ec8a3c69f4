// Cold start of a signed-in user: VarneloController from construction to its first publication
// (initialize), over a real cache database file whose stored payload holds 500 funds, 1,000
// holdings and 10,000 trades, against loading the stored row and decoding it alone. The network
// collaborators are the real clients without a backend; a start never calls them. Every measured
// run gets new stores over the same files (a new database connection, no baseline in memory), as a
// process start does.
// Run: build/dev/bench/bench_cold_start [rounds]

#include "../common/heavy_business_payload.h"
#include "app/services/controller_port_adapters.h"
#include "app/services/local_state_persistence_coordinator.h"
#include "app/state/varnelo_controller.h"
#include "core/async/clock.h"
#include "core/async/run_task.h"
#include "core/errors/app_exception.h"
#include "core/storage/key_value_store.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/local/app_cache_database.h"
#include "data/services/local/local_cache_service.h"
#include "data/services/local/notification_service.h"
#include "data/services/portfolio/payload_codec.h"
#include "data/services/sync/sync_operation_store.h"
#include "data/services/sync/user_config_sync_service.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

using namespace varnelo;
using namespace varnelo::bench;

namespace {

constexpr int kBenchFunds = 500;
constexpr const char* kUser = "bench-user";
constexpr const char* kRelease = "1.0.0+1";

[[noreturn]] void _refuse() {
    throw AppException("不在基准测试之内");
}

// Always signed in as the bench user; a start asks nothing else of it.
class SignedInAccount final : public AccountPort {
public:
    AppSessionState currentSession() const override {
        return AppSessionState{kUser, "bench@example.com", true};
    }
    QCoro::Task<> sendOtp(std::string) override {
        _refuse();
        co_return;
    }
    QCoro::Task<> verifyOtp(std::string, std::string, OtpType) override {
        _refuse();
        co_return;
    }
    QCoro::Task<UsernameLoginResult> signInWithUsername(std::string, std::string) override {
        _refuse();
        co_return UsernameLoginResult{};
    }
    QCoro::Task<RegistrationStartResult> startRegistration(std::string, std::string, std::string) override {
        _refuse();
        co_return RegistrationStartResult{};
    }
    QCoro::Task<> finalizeRegistration(std::string, std::string) override {
        _refuse();
        co_return;
    }
    QCoro::Task<> signOut() override {
        _refuse();
        co_return;
    }
};

// No stored trend snapshots and no web API: the bench times the load of the business payload.
class NoTrendSnapshots final : public ConsecutiveTrendPort {
public:
    QCoro::Task<TrendSnapshotsByCode> loadCached(std::vector<std::string>) override {
        co_return TrendSnapshotsByCode{};
    }
    QCoro::Task<ConsecutiveTrendBatchResult> fetchBatch(std::vector<std::string>, bool, KnownTrendVersions,
                                                        LatestOfficialNavs) override {
        throw AppException("连涨连跌服务不可用");
        co_return ConsecutiveTrendBatchResult{};
    }
    QCoro::Task<> save(std::vector<ConsecutiveTrendSnapshot>) override { co_return; }
    void cancelRemoteRequests() override {}
    QCoro::Task<TrendSnapshotsByCode> loadLocalSnapshots(std::vector<std::string>,
                                                         LatestOfficialNavs) override {
        co_return TrendSnapshotsByCode{};
    }
    QCoro::Task<TrendSnapshotsByCode> refreshMissingTails(std::vector<std::string>, LatestOfficialNavs,
                                                          std::function<void(std::vector<std::string>)>,
                                                          std::vector<std::string>) override {
        co_return TrendSnapshotsByCode{};
    }
    void cancelLocalRequests() override {}
};

struct Stores {
    Clock& clock = Clock::system();
    JsonFileKeyValueStore keyValues;
    AppCacheDatabase database{clock};
    LocalCacheService cache{keyValues, clock, database};
    LocalStatePersistenceCoordinator coordinator{cache};
    SyncOperationStore queue{clock};
    UserConfigSyncService cloud{clock, [] { return static_cast<SupabaseClient*>(nullptr); }};
    SignedInAccount account;
    LocalCacheServiceAdapter cachePort{cache};
    LocalStatePersistenceAdapter persistencePort{coordinator};
    SyncOperationStoreAdapter queuePort{queue};
    UserConfigSyncAdapter cloudPort{cloud};
    FundApiServiceAdapter marketPort;
    AppNotificationService notifications{keyValues};
    AppNotificationServiceAdapter reminderPort{notifications};
    NoTrendSnapshots trendPort;

    explicit Stores(const QString& folder)
        : keyValues(folder + "/settings.json") {}
};

// From construction to the first publication.
double controllerStartMillis(const QString& folder) {
    Stores stores(folder);
    const auto start = SteadyClock::now();
    VarneloController controller({
        .clock = stores.clock,
        .account = stores.account,
        .localCache = stores.cachePort,
        .persistence = stores.persistencePort,
        .syncQueue = stores.queuePort,
        .cloudFacts = stores.cloudPort,
        .marketData = stores.marketPort,
        .reminderSettings = stores.reminderPort,
        .trends = stores.trendPort,
        .releaseIdentity = kRelease,
        .initialState = nullptr,
    });
    std::optional<double> published;
    QObject::connect(&controller, &VarneloController::stateChanged, &controller, [&published, start] {
        if (!published) {
            published = millisecondsSince(start);
        }
    });
    runTask(controller.initialize());
    runTask(stores.coordinator.drainFuture());
    runTask(LocalCacheService::payloadHistoryHandOffsIdle());
    runTask(stores.database.close());
    if (!published || controller.state()->fundsByCode->size() != static_cast<std::size_t>(kBenchFunds)) {
        std::fprintf(stderr, "the start did not publish the stored funds\n");
        std::exit(1);
    }
    return *published;
}

// Loading the stored row (history rows included) and decoding it.
double loadAndDecodeMillis(const QString& folder, std::size_t& sink) {
    Stores stores(folder);
    const auto start = SteadyClock::now();
    const Json payload = runTask(stores.cache.loadPayload(kUser));
    const auto state = PayloadCodec().decode(payload);
    const double millis = millisecondsSince(start);
    sink += state->fundsByCode->size();
    runTask(stores.database.close());
    return millis;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    QTemporaryDir folder;
    if (!folder.isValid()) {
        std::fprintf(stderr, "无法创建临时目录\n");
        return 1;
    }
    qputenv("LOCALAPPDATA", folder.path().toUtf8());

    const std::string text = heavyPayloadText(kBenchFunds);
    {
        Stores stores(folder.path());
        runTask(stores.cache.savePayload(Json::parse(text), kUser));
        runTask(LocalCacheService::payloadHistoryHandOffsIdle());
        runTask(stores.database.migrationSettled());
        stores.cache.saveValuationDayMarker(stores.clock.now(), kUser);
        runTask(stores.database.close());
    }
    // The first start marks the funds for this release and writes the ledger; the measured ones
    // find everything current, as every later start of the same release does.
    controllerStartMillis(folder.path());

    std::vector<double> starts;
    std::vector<double> loads;
    std::size_t sink = 0;
    for (int round = 0; round < rounds; ++round) {
        starts.push_back(controllerStartMillis(folder.path()));
        loads.push_back(loadAndDecodeMillis(folder.path(), sink));
    }

    const double start = median(starts);
    const double load = median(loads);
    printPayloadSummary(text, kBenchFunds);
    std::printf("controller start to first publication: %.1f ms (median of %d; goal < 150 ms)\n", start,
                rounds);
    std::printf("stored row load + decode alone:        %.1f ms (median of %d)\n", load, rounds);
    std::printf("ratio: %.2fx (goal: within 2x)\n", start / load);
    return sink == 0 ? 1 : 0;
}
