/*
 * Checks the move of old fund history, kept as one JSON list for a fund, into a table with one row
 * for a date. A helper fills the legacy table, and a fixture method checks the state that a
 * finished move must leave. The move runs in slices, each in its own transaction, and writes its
 * record last, so a run that breaks off leaves no record and starts again at the next open. Tests
 * reach it through openCache(), which runs it in the background, or call it directly after
 * deleting the record.
 */
#include "data/services/local/cache_database_fixture.h"

#include "core/json/json_text.h"
#include "data/services/local/legacy_history_migration.h"
#include "shared/china_time.h"
#include "support/log_capture.h"

#include <QDir>

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

namespace {

// Three funds of 150 dated rows each, plus rows and entries that carry nothing to migrate.
void fillLegacyTable(SqliteConnection& db) {
    db.execute("CREATE TABLE IF NOT EXISTS fund_history_cache (fund_code TEXT PRIMARY KEY, rows_json TEXT, "
               "updated_at TEXT)");
    db.execute(
        "CREATE INDEX IF NOT EXISTS idx_fund_history_cache_updated_at ON fund_history_cache (updated_at)");
    for (int fund = 1; fund <= 3; ++fund) {
        Json rows = Json::array();
        for (int i = 0; i < 150; ++i) {
            // Fund 2 spells its keys FSRQ and DWJZ, the other two use date and nav, so the move
            // has to find the date under both names.
            rows.push_back(fund == 2 ? Json{{"FSRQ", dayKey(i)}, {"DWJZ", "1.0"}}
                                     : Json{{"date", dayKey(i)}, {"nav", 1.5}});
        }
        // Three rows without a usable date: no date key, a month 13, and a text in place of an
        // object. The total therefore stays 3 x 150 = 450.
        if (fund == 3) {
            rows.push_back(Json{{"nav", 1.0}});
            rows.push_back(Json{{"date", "2024-13-01"}, {"nav", 1.0}});
            rows.push_back("not a row");
        }
        const SqliteValue updatedAt =
            fund == 2 ? SqliteValue(nullptr) : SqliteValue("2023-06-01T00:00:00.000Z");
        // The move must trim the padded code, since expectMigrated() looks for '000002' without
        // spaces.
        db.execute(
            "INSERT INTO fund_history_cache VALUES (?, ?, ?)",
            {SqliteValue(" 00000" + std::to_string(fund) + " "), SqliteValue(dumpJson(rows)), updatedAt});
    }
    // A blank code, broken JSON and a null list bring the table to six entries. They yield no
    // rows, yet must not stop the move.
    db.execute("INSERT INTO fund_history_cache VALUES ('  ', '[{\"date\": \"2024-01-01\"}]', NULL)");
    db.execute("INSERT INTO fund_history_cache VALUES ('000009', '{broken', NULL)");
    db.execute("INSERT INTO fund_history_cache VALUES ('000010', NULL, NULL)");
}

} // namespace

class LegacyHistoryMigration : public CacheDatabaseTest {
protected:
    void expectMigrated() {
        EXPECT_EQ(count("fund_history_rows"), 450);
        EXPECT_FALSE(query("SELECT 1 FROM cache_migrations WHERE migration_key = ?",
                           {std::string(kLegacyHistoryMigrationKey)})
                         .empty());
        // The pattern also matches the index idx_fund_history_cache_updated_at, so neither the
        // table nor its index may remain.
        EXPECT_TRUE(query("SELECT name FROM sqlite_master WHERE name LIKE '%fund_history_cache%'").empty());
        const auto fsrqRow =
            query("SELECT row_json, updated_at FROM fund_history_rows WHERE fund_code = '000002' "
                  "AND row_date = ?",
                  {dayKey(3)});
        ASSERT_EQ(fsrqRow.size(), 1u);
        // The row's JSON arrives as it was, FSRQ key included; the date is merely copied out into
        // row_date.
        EXPECT_EQ(sqliteText(fsrqRow[0][0]), dumpJson(Json{{"FSRQ", dayKey(3)}, {"DWJZ", "1.0"}}));
        EXPECT_EQ(sqliteText(fsrqRow[0][1]), "2024-05-10T07:30:00.000Z"); // its legacy time was null
        EXPECT_EQ(
            names(query("SELECT DISTINCT updated_at FROM fund_history_rows WHERE fund_code = '000001'")),
            std::vector<std::string>{"2023-06-01T00:00:00.000Z"});
    }
};

TEST_F(LegacyHistoryMigration, WithoutALegacyTableOnlyTheRecordIsWritten) {
    openCache();
    EXPECT_EQ(names(query("SELECT applied_at FROM cache_migrations WHERE migration_key = ?",
                          {std::string(kLegacyHistoryMigrationKey)})),
              std::vector<std::string>{"2024-05-10T07:30:00.000Z"});
    EXPECT_EQ(count("fund_history_rows"), 0);

    // The next process stops at the record.
    runTask(database_.close());
    // A record written anew at this second open would carry 2024-05-11.
    clock_.advance(24h);
    openCache();
    EXPECT_EQ(names(query("SELECT applied_at FROM cache_migrations")),
              std::vector<std::string>{"2024-05-10T07:30:00.000Z"});
}

TEST_F(LegacyHistoryMigration, MovesTheRowsInSlicesThenDropsTheLegacyTable) {
    const auto db = openCache();
    // A legacy table written by an older build that the record does not cover yet.
    exec("DELETE FROM cache_migrations");
    onCache([](SqliteConnection& connection) { fillLegacyTable(connection); });

    // Created after the legacy table is filled, so the count covers the migration's own
    // transactions.
    const StatementLog log(db);
    runTask(migrateLegacyFundHistoryInBatches(database_));
    EXPECT_EQ(log.countStartingWith("BEGIN"), 4u); // slices of 200, 200 and 50 rows, then the record
    expectMigrated();
}

TEST_F(LegacyHistoryMigration, AFailedSliceIsLoggedAndTheNextProcessRepeatsTheWholeMigration) {
    {
        QDir().mkpath(QString::fromStdString(dataFolder()));
        auto file = SqliteConnection::open(cachePath(), SqliteConnection::Mode::readWriteCreate);
        ensureCacheTables(*file);
        fillLegacyTable(*file);
        // The first slice takes 150 rows of fund 1 and 50 of fund 2. The second holds the other
        // 100 of fund 2 and 100 of fund 3, so the abort rolls back both halves and 200 rows
        // remain.
        file->execute("CREATE TRIGGER refuse_third_fund BEFORE INSERT ON fund_history_rows WHEN "
                      "NEW.fund_code = '000003' BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
    }
    {
        const LogCapture log;
        openCache(); // the migration runs in the background after the open
        EXPECT_TRUE(log.contains(QStringLiteral("历史净值旧缓存迁移失败")));
        EXPECT_TRUE(log.contains(QStringLiteral("disk trouble")));
    }
    EXPECT_EQ(count("fund_history_rows"), 200); // the first slice stays
    EXPECT_EQ(count("cache_migrations"), 0);
    EXPECT_EQ(count("fund_history_cache"), 6);

    // The repeat meets the 200 rows that the first run left and must still end at 450, so writing
    // a row twice may not double it.
    exec("DROP TRIGGER refuse_third_fund");
    runTask(database_.close());
    openCache();
    expectMigrated();
}

TEST(LegacyHistoryRows, DecodeOnlyListsOfObjects) {
    // No value, a map and broken JSON decode to an empty list rather than an error; in a readable
    // list, entries that are not objects are dropped.
    EXPECT_TRUE(decodeLegacyHistoryRows(std::nullopt).empty());
    EXPECT_TRUE(decodeLegacyHistoryRows("{\"date\": \"2024-01-01\"}").empty());
    EXPECT_TRUE(decodeLegacyHistoryRows("[{").empty());
    EXPECT_EQ(decodeLegacyHistoryRows("[1, {\"a\": 1}, null, {\"b\": 2}]"),
              (std::vector<Json>{Json{{"a", 1}}, Json{{"b", 2}}}));
}
