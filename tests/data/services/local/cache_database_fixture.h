#pragma once

#include "core/async/run_task.h"
#include "core/sqlite/sqlite_database.h"
#include "core/sqlite/sqlite_worker.h"
#include "data/services/local/app_cache_database.h"
#include "data/services/local/legacy_history_migration.h"
#include "shared/china_time.h"
#include "support/fake_clock.h"
#include "support/scoped_env.h"

#include <QSemaphore>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo::testing {

// The date key `days` after 2024-01-01: history rows need real, distinct dates.
inline std::string dayKey(int days) {
    return dateKeyOf(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1) + std::chrono::days(days));
}

// A cache database of its own for each test: LOCALAPPDATA points into a temporary folder, the
// database runs on a FakeClock, and its connection is closed again afterwards.
class CacheDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.isValid());
        localAppData_.emplace("LOCALAPPDATA", root_.path().toUtf8());
    }

    void TearDown() override { runTask(database_.close()); }

    std::string root() const { return root_.path().toStdString(); }
    std::string dataFolder() const { return root() + "/Varnelo/data"; }
    std::string cachePath() const { return dataFolder() + "/" + kCacheDatabaseFileName; }

    // The open connection, once the migration scheduled by the open has settled.
    std::shared_ptr<SqliteConnection> openCache() {
        auto db = runTask(database_.open());
        runTask(database_.migrationSettled());
        return db;
    }

    // Runs `work` with the connection on the database worker.
    template <typename F>
    auto onCache(F work) {
        openCache();
        return runTask(database_.read(std::move(work)));
    }

    void exec(const std::string& sql, std::vector<SqliteValue> args = {}) {
        onCache([sql, args](SqliteConnection& db) { db.execute(sql, args); });
    }

    std::vector<std::vector<SqliteValue>> query(const std::string& sql, std::vector<SqliteValue> args = {}) {
        return onCache([sql, args](SqliteConnection& db) { return db.query(sql, args); });
    }

    std::int64_t count(const std::string& table) {
        return *sqliteInt(query("SELECT COUNT(*) FROM " + table).front().front());
    }

    // The first column of each row as text.
    static std::vector<std::string> names(const std::vector<std::vector<SqliteValue>>& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) {
            out.push_back(sqliteText(row.front()).value_or("<null>"));
        }
        return out;
    }

    FakeClock clock_{utcInstant(2024, 5, 10, 7, 30)};
    AppCacheDatabase database_{clock_};

private:
    QTemporaryDir root_;
    std::optional<ScopedEnv> localAppData_;
};

// The SQL text of every statement the cache connection starts while it lives.
class StatementLog {
public:
    explicit StatementLog(std::shared_ptr<SqliteConnection> db)
        : db_(std::move(db))
        , state_(std::make_shared<State>()) {
        runTask(runOnSqliteWorker([db = db_, state = state_] {
            db->setTrace([state](std::string_view sql) {
                const std::lock_guard lock(state->mutex);
                state->statements.emplace_back(sql);
            });
        }));
    }
    ~StatementLog() {
        runTask(runOnSqliteWorker([db = db_] { db->setTrace({}); }));
    }
    StatementLog(const StatementLog&) = delete;
    StatementLog& operator=(const StatementLog&) = delete;

    std::vector<std::string> startingWith(std::string_view prefix) const {
        const std::lock_guard lock(state_->mutex);
        std::vector<std::string> matching;
        std::copy_if(state_->statements.begin(), state_->statements.end(), std::back_inserter(matching),
                     [prefix](const std::string& sql) { return sql.starts_with(prefix); });
        return matching;
    }
    std::size_t countStartingWith(std::string_view prefix) const { return startingWith(prefix).size(); }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> statements;
    };
    std::shared_ptr<SqliteConnection> db_;
    std::shared_ptr<State> state_;
};

// Holds the database worker inside the first statement that starts with `prefix`, until released:
// a test then knows which job is running while it queues the next ones, whatever the speed of the
// machine.
class WorkerGate {
public:
    WorkerGate(std::shared_ptr<SqliteConnection> db, std::string prefix)
        : db_(std::move(db))
        , state_(std::make_shared<State>()) {
        runTask(runOnSqliteWorker([db = db_, state = state_, prefix = std::move(prefix)] {
            db->setTrace([state, prefix](std::string_view sql) {
                if (!sql.starts_with(prefix) || state->passed.exchange(true)) {
                    return;
                }
                state->held.release();
                state->open.acquire();
            });
        }));
    }
    ~WorkerGate() {
        release();
        runTask(runOnSqliteWorker([db = db_] { db->setTrace({}); }));
    }
    WorkerGate(const WorkerGate&) = delete;
    WorkerGate& operator=(const WorkerGate&) = delete;

    // Blocks until the worker has reached the statement (a real wait on the worker thread).
    void waitUntilHeld() { state_->held.acquire(); }
    void release() {
        if (!state_->released.exchange(true)) {
            state_->open.release();
        }
    }

private:
    struct State {
        QSemaphore held;
        QSemaphore open;
        std::atomic<bool> passed{false};
        std::atomic<bool> released{false};
    };
    std::shared_ptr<SqliteConnection> db_;
    std::shared_ptr<State> state_;
};

} // namespace varnelo::testing
