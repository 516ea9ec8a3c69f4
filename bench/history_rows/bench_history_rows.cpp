// Writes 500 funds x 60 history rows through the cache API and, in the same run, the same rows
// with one raw prepared INSERT in one transaction on a file set up like the cache database; prints
// both and their ratio. A user payload save is queued right after each history save starts: its
// wait shows it runs after the batch that is running, not behind the whole save.
// Three rounds, each on new funds and a new raw file; the median ratio is the figure to quote.

#include "core/async/clock.h"
#include "core/async/run_task.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/sqlite/sqlite_database.h"
#include "data/services/local/app_cache_database.h"
#include "data/services/local/fund_sequence_cache_service.h"
#include "data/services/local/legacy_history_migration.h"
#include "shared/china_time.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

using namespace varnelo;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kFunds = 500;
constexpr int kRowsPerFund = 60;
constexpr int kRounds = 3;

double millisSince(SteadyClock::time_point start, SteadyClock::time_point end = SteadyClock::now()) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

FundHistoryRowsByCode makeHistories(int round) {
    FundHistoryRowsByCode histories;
    const auto firstDay = std::chrono::sys_days(std::chrono::year(2024) / 1 / 1);
    for (int fund = 0; fund < kFunds; ++fund) {
        std::vector<Json> rows;
        for (int i = 0; i < kRowsPerFund; ++i) {
            rows.push_back(Json{{"date", dateKeyOf(firstDay + std::chrono::days(i))},
                                {"nav", 1.0 + fund / 1000.0 + i / 10000.0},
                                {"growth", (i % 7 - 3) / 10.0}});
        }
        histories.emplace_back(std::to_string(100000 + round * 10000 + fund), std::move(rows));
    }
    return histories;
}

struct ApiRun {
    double millis = 0;
    bool saved = false;
    double payloadWaitMillis = 0;
    double payloadLeadMillis = 0; // how long before the history save ended the payload job started
};

ApiRun apiSave(FundHistoryRowsByCode histories) {
    AppCacheDatabase& database = AppCacheDatabase::shared();
    const FundSequenceCacheService service{database};
    ApiRun run;
    const auto start = SteadyClock::now();
    auto saving = service.saveFundHistories(std::move(histories)); // its first batch is running now
    std::atomic<SteadyClock::rep> payloadStartedAt{0};
    const auto payloadQueuedAt = SteadyClock::now();
    auto payloadSave =
        database.enqueueUserPayloadWrite([&payloadStartedAt](const CacheWriteContext& context) {
            payloadStartedAt = SteadyClock::now().time_since_epoch().count();
            context.db.execute(
                "INSERT OR REPLACE INTO user_payload_cache (user_id, payload_json, updated_at) VALUES "
                "(?, ?, ?)",
                {SqliteValue("bench-user"), SqliteValue("{\"funds\":[]}"), SqliteValue(context.nowIso())});
        });
    runTask(std::move(payloadSave));
    run.saved = runTask(std::move(saving));
    const auto end = SteadyClock::now();
    const auto payloadStart = SteadyClock::time_point(SteadyClock::duration(payloadStartedAt.load()));
    run.millis = millisSince(start, end);
    run.payloadWaitMillis = millisSince(payloadQueuedAt, payloadStart);
    run.payloadLeadMillis = millisSince(payloadStart, end);
    return run;
}

double rawInsertMillis(const std::string& path, const FundHistoryRowsByCode& histories) {
    auto db = SqliteConnection::open(path, SqliteConnection::Mode::readWriteCreate);
    configureCacheConnection(*db);
    ensureCacheTables(*db);
    const auto start = SteadyClock::now();
    SqliteTransaction transaction(*db);
    auto insert =
        db->prepare("INSERT OR REPLACE INTO fund_history_rows (fund_code, row_date, row_json, updated_at) "
                    "VALUES (?, ?, ?, ?)");
    const std::string now = toIsoUtc(Clock::system().now());
    for (const auto& [code, rows] : histories) {
        for (const Json& row : rows) {
            insert.reset();
            insert.bind(1, code).bind(2, row["date"].get<std::string>()).bind(3, dumpJson(row)).bind(4, now);
            insert.run();
        }
    }
    transaction.commit();
    return millisSince(start);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    if (!folder.isValid()) {
        std::fprintf(stderr, "无法创建临时目录\n");
        return 1;
    }
    qputenv("LOCALAPPDATA", folder.path().toUtf8());
    // Open first, and let the one-off migration settle, so neither is measured.
    runTask(AppCacheDatabase::shared().open());
    runTask(AppCacheDatabase::shared().migrationSettled());

    std::printf("history rows: %d funds x %d rows = %d rows per round\n", kFunds, kRowsPerFund,
                kFunds * kRowsPerFund);
    std::vector<double> ratios;
    bool allSaved = true;
    for (int round = 0; round < kRounds; ++round) {
        const FundHistoryRowsByCode histories = makeHistories(round);
        const ApiRun api = apiSave(histories); // a caller hands over a copy of its own
        const double raw =
            rawInsertMillis(folder.path().toStdString() + "/raw_" + std::to_string(round) + ".db", histories);
        allSaved = allSaved && api.saved;
        ratios.push_back(api.millis / raw);
        std::printf(
            "round %d: cache API %7.1f ms%s | raw INSERT %7.1f ms | ratio %.2fx | payload save waited "
            "%.1f ms, started %.1f ms before the history save ended\n",
            round + 1, api.millis, api.saved ? "" : " (FAILED)", raw, ratios.back(), api.payloadWaitMillis,
            api.payloadLeadMillis);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("median ratio API / raw: %.2fx (goal: within 2x)\n", ratios[ratios.size() / 2]);
    return allSaved ? 0 : 1;
}
