/*
 * Exercises the SQLite layer on real database files: error codes and names, bound values,
 * rollback, the versioned open with its hooks, and the worker that runs a job on another thread.
 * The database tests share a fixture with a temporary folder, and several open the same file again
 * by name to see what an earlier connection left in it. The worker test needs no file.
 */
#include "core/async/run_task.h"
#include "core/sqlite/sqlite_database.h"
#include "core/sqlite/sqlite_versioned_open.h"
#include "core/sqlite/sqlite_worker.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace varnelo;

namespace {

// Connections are local to the test bodies, so they are closed before dir_ is destroyed and
// removes its folder.
class SqliteTest : public ::testing::Test {
protected:
    std::string path(const char* name) const {
        return (dir_.path() + QLatin1Char('/') + QLatin1String(name)).toStdString();
    }
    // Two calls with the same name give two separate connections to one file, which the lock test
    // depends on.
    std::unique_ptr<SqliteConnection> open(const char* name) {
        return SqliteConnection::open(path(name), SqliteConnection::Mode::readWriteCreate);
    }
    QTemporaryDir dir_;
};

int userVersion(SqliteConnection& db) {
    return static_cast<int>(*sqliteInt(db.query("PRAGMA user_version").front().front()));
}

} // namespace

TEST_F(SqliteTest, ErrorsNameTheSqliteCode) {
    QFile garbage(QString::fromStdString(path("garbage.db")));
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    garbage.write(QByteArray(4096, 'x'));
    garbage.close();
    // Opening succeeds because SQLite does not read the file's header until it is needed; the
    // error comes with the first query.
    auto notADatabase = SqliteConnection::open(path("garbage.db"), SqliteConnection::Mode::readOnly);
    try {
        notADatabase->query("SELECT name FROM sqlite_master");
        FAIL() << "no error";
    } catch (const SqliteError& e) {
        EXPECT_EQ(e.primaryCode(), 26);
        EXPECT_NE(std::string(e.what()).find("SQLITE_NOTADB"), std::string::npos) << e.what();
    }

    // A second connection meets the first one's write lock without waiting.
    auto holder = open("locked.db");
    holder->execute("CREATE TABLE t (v TEXT)");
    auto other = open("locked.db");
    // Both connections are used from this thread, so a wait could never see the lock released.
    // With 0 the insert fails at once.
    other->query("PRAGMA busy_timeout = 0");
    // Declared after holder, so it is destroyed first and the transaction ends while its
    // connection still exists.
    SqliteTransaction lock(*holder, SqliteTransaction::Kind::exclusive);
    try {
        other->execute("INSERT INTO t (v) VALUES ('x')");
        FAIL() << "no error";
    } catch (const SqliteError& e) {
        EXPECT_EQ(sqliteCodeName(e.code()), "SQLITE_BUSY");
        const std::string text = e.what();
        EXPECT_NE(text.find("SQLITE_BUSY"), std::string::npos) << text;
        EXPECT_NE(text.find("database is locked"), std::string::npos) << text;
    }
}

TEST_F(SqliteTest, BoundValuesRoundTripAndAnUncommittedTransactionRollsBack) {
    auto db = open("values.db");
    // v has no declared type, so SQLite converts nothing; a TEXT column would hand the numbers
    // back as text.
    db->execute("CREATE TABLE t (k TEXT PRIMARY KEY, v)");
    // The integer is -(2^53 + 1), which a double cannot hold, so a detour through double would
    // change it. The text with the quote would break a statement built by joining strings.
    const std::vector<SqliteValue> values = {nullptr, std::int64_t{-9007199254740993}, 0.1,
                                             std::string("x'); DROP TABLE t; --"), std::string("基金\u00A0")};
    for (std::size_t i = 0; i < values.size(); ++i) {
        db->execute("INSERT INTO t (k, v) VALUES (?, ?)", {SqliteValue(std::to_string(i)), values[i]});
    }
    // The keys are the texts "0" to "4", so they sort as inserted. With eleven values "10" would
    // come before "2".
    const auto rows = db->query("SELECT v FROM t ORDER BY k");
    ASSERT_EQ(rows.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(rows[i].front(), values[i]) << i;
    }

    {
        // Leaves its scope without a commit, which has to undo the DELETE.
        SqliteTransaction transaction(*db);
        db->execute("DELETE FROM t");
    }
    EXPECT_EQ(db->query("SELECT k FROM t").size(), values.size());
}

TEST_F(SqliteTest, VersionedOpenCreatesUpgradesAndLeavesNewerFiles) {
    std::vector<std::string> calls;
    SqliteOpenHooks hooks;
    hooks.version = 2;
    hooks.configure = [&](SqliteConnection&) { calls.push_back("configure"); };
    hooks.onCreate = [&](SqliteConnection& db) {
        calls.push_back("create");
        db.execute("CREATE TABLE t (v TEXT)");
    };
    hooks.onUpgrade = [&](SqliteConnection&, int from, int to) {
        calls.push_back("upgrade " + std::to_string(from) + "->" + std::to_string(to));
    };
    hooks.onOpen = [&](SqliteConnection&) { calls.push_back("open"); };

    {
        auto db = openVersionedSqliteDatabase(path("v.db"), hooks);
        EXPECT_EQ(userVersion(*db), 2);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"configure", "create", "open"}));

    calls.clear();
    // The returned connection is a temporary and is closed at the end of this statement, before
    // the file is opened again.
    openVersionedSqliteDatabase(path("v.db"), hooks);
    EXPECT_EQ(calls, (std::vector<std::string>{"configure", "open"}));

    // A plain connection runs no hooks, so it can set the version back to 1, below the 2 in hooks,
    // and make the next open upgrade.
    open("v.db")->execute("PRAGMA user_version = 1");
    calls.clear();
    openVersionedSqliteDatabase(path("v.db"), hooks);
    EXPECT_EQ(calls, (std::vector<std::string>{"configure", "upgrade 1->2", "open"}));

    // 3 is above 2: neither create nor upgrade may run, and the file keeps its number.
    open("v.db")->execute("PRAGMA user_version = 3");
    calls.clear();
    {
        auto db = openVersionedSqliteDatabase(path("v.db"), hooks);
        EXPECT_EQ(userVersion(*db), 3);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"configure", "open"}));
}

TEST_F(SqliteTest, AFailingCreateHookLeavesNoVersionBehind) {
    SqliteOpenHooks hooks;
    // The first statement succeeds and the second fails. The checks below want the table gone as
    // well, so the hook's work has to be rolled back as a whole.
    hooks.onCreate = [](SqliteConnection& db) {
        db.execute("CREATE TABLE t (v TEXT)");
        db.execute("INSERT INTO missing_table VALUES (1)");
    };
    EXPECT_THROW(openVersionedSqliteDatabase(path("failing.db"), hooks), SqliteError);
    auto db = open("failing.db");
    EXPECT_EQ(userVersion(*db), 0);
    EXPECT_FALSE(db->tableExists("t"));
}

TEST(SqliteWorker, RunsOffTheCallingThreadAndRethrows) {
    QThread* const caller = QThread::currentThread();
    const bool elsewhere =
        runTask(runOnSqliteWorker([caller] { return QThread::currentThread() != caller; }));
    EXPECT_TRUE(elsewhere);
    // The declared int gives the job a result type; a body that just throws would be deduced as
    // void.
    EXPECT_THROW(runTask(runOnSqliteWorker([]() -> int { throw SqliteError(5, "database is locked"); })),
                 SqliteError);
}
