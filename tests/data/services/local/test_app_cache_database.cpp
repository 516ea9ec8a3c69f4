#include "data/services/local/cache_database_fixture.h"

#include "core/async/detach.h"
#include "core/errors/app_exception.h"
#include "data/services/local/fund_sequence_cache_service.h"
#include "shared/china_time.h"

#include <QDir>
#include <QFile>
#include <QSemaphore>

#include <atomic>

using namespace varnelo;
using namespace varnelo::testing;

namespace {

// Turns each task's result into text, "ok" or the message of its exception, so one failing task
// does not end the loop and outcomes[i] belongs to tasks[i]. `outcomes` must outlive the
// coroutine, which is why callers run it to its end with runTask.
QCoro::Task<> awaitAll(std::vector<QCoro::Task<>> tasks, std::vector<std::string>* outcomes) {
    for (auto& task : tasks) {
        try {
            co_await std::move(task);
            outcomes->push_back("ok");
        } catch (const std::exception& e) {
            outcomes->push_back(e.what());
        }
    }
}

// Row i is dated i days after 2024-01-01, so the rows of one call have distinct dates and none
// replaces another.
Json historyRows(int count) {
    Json rows = Json::array();
    for (int i = 0; i < count; ++i) {
        rows.push_back({{"date", dayKey(i)}, {"nav", 1.0 + i / 1000.0}, {"growth", 0.1}});
    }
    return rows;
}

} // namespace

using CacheDatabase = CacheDatabaseTest;

TEST_F(CacheDatabase, ANewFileGetsTheWholeSchema) {
    openCache();
    // The whole list is compared, so a table too many fails here just as a missing one does.
    EXPECT_EQ(names(query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")),
              (std::vector<std::string>{"cache_migrations", "fund_consecutive_trend_snapshots",
                                        "fund_history_rows", "ranking_cache", "user_payload_cache"}));
    // SQLite can add sqlite_autoindex entries of its own for primary keys; the name filter keeps
    // them out of the list.
    EXPECT_EQ(
        names(
            query("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name")),
        (std::vector<std::string>{"idx_fund_history_rows_updated_at", "idx_fund_trend_snapshots_updated_at",
                                  "idx_ranking_cache_updated_at", "idx_user_payload_cache_updated_at"}));
    EXPECT_EQ(sqliteInt(query("PRAGMA user_version").front().front()), 1);
    // The busy timeout belongs to a connection and not to the file, so it has to be read through
    // the cache's own connection.
    EXPECT_EQ(sqliteInt(query("PRAGMA busy_timeout").front().front()), 5000);
    EXPECT_EQ(sqliteText(query("PRAGMA journal_mode").front().front()), "wal");
}

TEST_F(CacheDatabase, OnlyUserPayloadJobsWaitForTheDisk) {
    openCache();
    std::vector<std::int64_t> synchronous; // FULL is 2, NORMAL 1
    // Reads the level from inside the job, because it is a setting of the shared connection that
    // changes from one kind of job to the other.
    const auto record = [&synchronous](const CacheWriteContext& context) {
        synchronous.push_back(*sqliteInt(context.db.query("PRAGMA synchronous").front().front()));
    };
    runTask(database_.enqueueWrite(record));
    runTask(database_.enqueueUserPayloadWrite(record));
    // This job throws before it records anything, so the list below has three entries. The last
    // one must be 1 again: the level has to be set back after a payload job that failed, too.
    EXPECT_THROW(runTask(database_.enqueueUserPayloadWrite(
                     [](const CacheWriteContext&) { throw AppException("失败"); })),
                 AppException);
    runTask(database_.enqueueWrite(record));
    EXPECT_EQ(synchronous, (std::vector<std::int64_t>{1, 2, 1}));
}

TEST_F(CacheDatabase, AFileOfAnOlderBuildGainsTheTrendTableAndKeepsItsRows) {
    {
        // SQLite creates a missing file but not a missing folder.
        QDir().mkpath(QString::fromStdString(dataFolder()));
        auto old = SqliteConnection::open(cachePath(), SqliteConnection::Mode::readWriteCreate);
        old->execute("CREATE TABLE ranking_cache (cache_key TEXT PRIMARY KEY, payload_json TEXT NOT NULL, "
                     "updated_at TEXT NOT NULL)");
        old->execute("INSERT INTO ranking_cache VALUES ('round', '{}', '2024-01-01T00:00:00.000Z')");
        // The same version number as a new file has, so the number alone cannot tell the open that
        // the trend table is missing.
        old->execute("PRAGMA user_version = 1");
    }
    openCache();
    EXPECT_EQ(count("ranking_cache"), 1);
    EXPECT_EQ(count("fund_consecutive_trend_snapshots"), 0);
    EXPECT_FALSE(
        query("SELECT name FROM sqlite_master WHERE name = 'idx_fund_trend_snapshots_updated_at'").empty());
}

TEST_F(CacheDatabase, CallersDuringTheOpenShareOneConnection) {
    std::vector<std::shared_ptr<SqliteConnection>> seen;
    // A task's body runs at once up to its first suspension, so both detached callers have asked
    // for the connection before the third call below is made.
    const auto collect = [&seen, this]() -> QCoro::Task<> {
        auto opening = database_.open();
        seen.push_back(co_await std::move(opening));
    };
    detach(collect(), "test");
    detach(collect(), "test");
    const auto third = runTask(database_.open());
    // Both detached callers must have been resumed by the time the third one has its connection;
    // the indexing below relies on it.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(seen[0], third);
    EXPECT_EQ(seen[1], third);
    // Later callers get the remembered connection, again and again.
    EXPECT_EQ(runTask(database_.open()), third);
    EXPECT_EQ(runTask(database_.open()), third);
}

TEST_F(CacheDatabase, AFailedOpenIsNotRememberedByReadsOrWrites) {
    {
        // The relative folder makes the open fail. It applies to this block only, so the write
        // after it runs against the fixture's folder again.
        const ScopedEnv relative("LOCALAPPDATA", "relative/folder");
        EXPECT_THROW(runTask(database_.open()), AppException);
        try {
            runTask(database_.enqueueWrite([](const CacheWriteContext&) {}));
            FAIL() << "no error";
        } catch (const AppException& e) {
            // The message names the variable, which shows that the write's caller receives the
            // error of the open itself.
            EXPECT_NE(std::string(e.what()).find("LOCALAPPDATA"), std::string::npos) << e.what();
        }
    }
    // The same database object has now failed twice. A remembered failure would be thrown again
    // here; instead the write opens the file anew.
    runTask(database_.enqueueWrite([](const CacheWriteContext& context) {
        context.db.execute("INSERT INTO cache_migrations VALUES ('probe', ?)",
                           {SqliteValue(context.nowIso())});
    }));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(cachePath())));
    EXPECT_EQ(
        *sqliteText(
            query("SELECT applied_at FROM cache_migrations WHERE migration_key = 'probe'").front().front()),
        "2024-05-10T07:30:00.000Z");
}

TEST_F(CacheDatabase, UserPayloadJobsOvertakeTheQueueButNotEachOther) {
    openCache();
    // Keeps the first job, and with it the worker, busy while the others are queued. Otherwise
    // history jobs could be done before a payload job was there to overtake them.
    QSemaphore gate;
    std::vector<std::string> order; // touched only by jobs, one at a time
    const auto job = [&order](std::string name) {
        return [&order, name](const CacheWriteContext&) { order.push_back(name); };
    };
    std::vector<QCoro::Task<>> tasks;
    tasks.push_back(database_.enqueueWrite([&gate, &order](const CacheWriteContext&) {
        gate.acquire();
        order.push_back("running");
    }));
    tasks.push_back(database_.enqueueWrite(job("history 1")));
    tasks.push_back(database_.enqueueWrite(job("history 2")));
    tasks.push_back(database_.enqueueUserPayloadWrite(job("payload 1")));
    tasks.push_back(database_.enqueueWrite(job("history 3")));
    tasks.push_back(database_.enqueueWrite(job("history 4")));
    tasks.push_back(database_.enqueueWrite(job("history 5")));
    tasks.push_back(database_.enqueueWrite(job("history 6")));
    tasks.push_back(database_.enqueueUserPayloadWrite(job("payload 2")));
    // Must come before the tasks are awaited: with the worker still waiting in acquire(), none of
    // them could finish and the test would hang.
    gate.release();
    std::vector<std::string> outcomes;
    runTask(awaitAll(std::move(tasks), &outcomes));
    // "payload 2" was queued last, yet it runs ahead of all six history jobs; within each kind the
    // order of queueing stays.
    EXPECT_EQ(order, (std::vector<std::string>{"running", "payload 1", "payload 2", "history 1", "history 2",
                                               "history 3", "history 4", "history 5", "history 6"}));
    EXPECT_EQ(outcomes, std::vector<std::string>(9, "ok"));
}

TEST_F(CacheDatabase, AFailingJobFailsOnlyItsCaller) {
    openCache();
    std::vector<QCoro::Task<>> tasks;
    tasks.push_back(
        database_.enqueueWrite([](const CacheWriteContext&) { throw AppException("写入任务失败"); }));
    // The second failure comes from SQLite and not from the job's own throw, so both sources of
    // errors are covered before a job that must still succeed.
    tasks.push_back(database_.enqueueWrite([](const CacheWriteContext& context) {
        context.db.execute("INSERT INTO missing_table VALUES (1)");
    }));
    tasks.push_back(database_.enqueueWrite([](const CacheWriteContext& context) {
        context.db.execute("INSERT INTO cache_migrations VALUES ('after failures', ?)",
                           {SqliteValue(context.nowIso())});
    }));
    std::vector<std::string> outcomes;
    runTask(awaitAll(std::move(tasks), &outcomes));
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0], "写入任务失败");
    EXPECT_NE(outcomes[1].find("SQLITE_ERROR"), std::string::npos) << outcomes[1];
    EXPECT_NE(outcomes[1].find("no such table: missing_table"), std::string::npos) << outcomes[1];
    EXPECT_EQ(outcomes[2], "ok");
    EXPECT_EQ(query("SELECT 1 FROM cache_migrations WHERE migration_key = 'after failures'").size(), 1u);
}

TEST_F(CacheDatabase, APayloadSaveRunsRightAfterTheHistoryBatchThatIsRunning) {
    FundHistoryRowsByCode histories;
    // Ten funds of 60 rows make batches of 180, 180, 180 and 60 rows, since a fourth fund would
    // bring a batch to 240, above the limit of 200.
    for (int fund = 0; fund < 10; ++fund) {
        histories.emplace_back(std::to_string(100000 + fund), historyRows(60).get<std::vector<Json>>());
    }
    const FundSequenceCacheService service{database_};
    // The cache is opened first, so that the gate meets the first insert of the save and not a
    // statement of the open.
    WorkerGate gate(openCache(), "INSERT OR REPLACE INTO fund_history_rows");
    auto saving = service.saveFundHistories(std::move(histories));
    gate.waitUntilHeld(); // the first batch is running, the next ones are not queued yet
    // -1 tells a job that did not run from one that saw an empty table. Atomic because the worker
    // writes it and the test thread reads it.
    std::atomic<std::int64_t> rowsSeenByPayload{-1};
    auto payload = database_.enqueueUserPayloadWrite([&rowsSeenByPayload](const CacheWriteContext& context) {
        rowsSeenByPayload =
            *sqliteInt(context.db.query("SELECT COUNT(*) FROM fund_history_rows").front().front());
        context.db.execute("INSERT OR REPLACE INTO user_payload_cache VALUES ('user-1', '{}', ?)",
                           {SqliteValue(context.nowIso())});
    });
    gate.release();
    // The payload is awaited before the save. Its count of 180 shows that the running batch was
    // finished and the second had not begun.
    runTask(std::move(payload));
    EXPECT_EQ(rowsSeenByPayload, 180); // one batch of three funds
    EXPECT_TRUE(runTask(std::move(saving)));
    // The remaining three batches still follow after the payload job.
    EXPECT_EQ(count("fund_history_rows"), 600);
}

TEST_F(CacheDatabase, PayloadSaveAndLoadLeaveNoPagesOfTheRowCached) {
    // A payload row of many pages, beside a table whose pages stay cached as before.
    const std::string payload = R"({"notes":")" + std::string(3 * 1024 * 1024, 'x') + R"("})";
    // Asks on the worker, where the connection is used, how much its page cache holds.
    const auto cached = [this] {
        return runTask(database_.read([](SqliteConnection& db) { return db.cachedPageBytes(); }));
    };
    runTask(database_.saveUserPayloadJson("u1", payload));
    // The row has 3 MiB, so keeping its pages would push the figure far above 256 KiB. Checked
    // after the save and again after the load, as both pass through those pages.
    EXPECT_LT(cached(), 256 * 1024);
    EXPECT_EQ(runTask(database_.loadUserPayloadJson("u1")), payload);
    EXPECT_LT(cached(), 256 * 1024);
}

TEST_F(CacheDatabase, PayloadRowsAreKeyedByTheTrimmedUserId) {
    runTask(database_.saveUserPayloadJson(" u1 ", R"({"a":1})"));
    EXPECT_EQ(runTask(database_.loadUserPayloadJson("u1")), R"({"a":1})");
    EXPECT_EQ(runTask(database_.loadUserPayloadJson("\tu1  ")), R"({"a":1})");
    EXPECT_EQ(runTask(database_.loadUserPayloadJson("u2")), std::nullopt);
    // Comparing with a list of one also shows that the loads added no row.
    EXPECT_EQ(names(query("SELECT updated_at FROM user_payload_cache")),
              std::vector<std::string>{"2024-05-10T07:30:00.000Z"});
    EXPECT_EQ(runTask(database_.loadUserPayloadJson(" ")), std::nullopt);

    // Blank ids are accepted without an error and change nothing: the row of u1 is still the only
    // one afterwards.
    runTask(database_.saveUserPayloadJson("  ", "{}"));
    runTask(database_.deleteUserPayloadJson(""));
    EXPECT_EQ(count("user_payload_cache"), 1);

    runTask(database_.saveUserPayloadJson("u2", "{}"));
    runTask(database_.deleteUserPayloadJson(" u1"));
    EXPECT_EQ(names(query("SELECT user_id FROM user_payload_cache")), std::vector<std::string>{"u2"});
    runTask(database_.clearUserPayloadJsonCache());
    EXPECT_EQ(count("user_payload_cache"), 0);
}
