/*
 * Tests the SQLite table that keeps one trend snapshot per fund code, with its JSON text, version
 * and save time. Snapshots are checked on the way in, loads run in batches over a list of codes,
 * and deletes name the version they expect, so that a row replaced in the meantime survives. The
 * tests compare the functions' results with the raw table and with a log of the SQL statements
 * run.
 */
#include "data/services/local/cache_database_fixture.h"

#include "core/async/detach.h"
#include "core/json/json_text.h"
#include "data/services/local/trend_snapshot_table.h"
#include "data/services/trends/consecutive_trend_contract.h"

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

namespace {

// Builds a snapshot whose fields agree with each other: from 3 days on it is confirmed with
// direction "up", below that incomplete with a null direction. The version is computed from the
// same values, so snapshots of 3 and 4 days differ in version.
Json snapshot(const std::string& code, std::int64_t days) {
    const std::optional<std::string> direction = days >= 3 ? std::optional<std::string>("up") : std::nullopt;
    const std::string status = days >= 3 ? "confirmed" : "incomplete";
    return Json{{"code", code},
                {"direction", direction ? Json(*direction) : Json()},
                {"days", days},
                {"navDate", "2024-05-10"},
                {"status", status},
                {"source", "eastmoney"},
                {"version", buildConsecutiveTrendVersion(days, direction, "2024-05-10", status)},
                {"calculatedAt", "2024-05-10T15:30:00.000Z"}};
}

// The code plays no part in the version, so a fixed one serves for every fund.
std::string versionOf(std::int64_t days) {
    return snapshot("000000", days)["version"].get<std::string>();
}

} // namespace

using TrendSnapshotTable = CacheDatabaseTest;

TEST_F(TrendSnapshotTable, SavesOnlyValidSnapshotsAndKeepsTheLatestPerFund) {
    const StatementLog log(openCache());
    Json invalid = snapshot("000001", 4);
    // The same number as a floating-point value: days must be a JSON integer, so the snapshot is
    // refused.
    invalid["days"] = 4.0;
    runTask(saveFundTrendSnapshots(database_, {invalid, Json::array()}));
    EXPECT_EQ(log.countStartingWith("BEGIN"), 0u); // nothing was queued

    runTask(saveFundTrendSnapshots(database_, {snapshot("000001", 4), invalid}));
    clock_.advance(1min);
    runTask(saveFundTrendSnapshots(database_, {snapshot("000001", 5)}));
    const auto rows =
        query("SELECT fund_code, payload_json, version, updated_at FROM fund_consecutive_trend_snapshots");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(sqliteText(rows[0][0]), "000001");
    EXPECT_EQ(sqliteText(rows[0][1]), dumpJson(snapshot("000001", 5)));
    EXPECT_EQ(sqliteText(rows[0][2]), versionOf(5));
    EXPECT_EQ(sqliteText(rows[0][3]), "2024-05-10T07:31:00.000Z");
}

TEST_F(TrendSnapshotTable, DeletesARowOnlyWhileItsVersionStillMatches) {
    runTask(saveFundTrendSnapshots(database_,
                                   {snapshot("000001", 4), snapshot("000002", 0), snapshot("000003", 3)}));
    runTask(deleteFundTrendSnapshotsIfVersion(
        database_, {{"000001", versionOf(3)}, // a newer snapshot was saved meanwhile
                    {"000002", versionOf(0)},
                    {" 00003", versionOf(3)}, // not six digits as given
                    {"000003", ""}}));
    // 000001 stays because its stored version is that of 4 days, and 000003 because neither entry
    // meant for it is usable: a malformed code and an empty version match no row.
    EXPECT_EQ(runTask(loadFundTrendSnapshots(database_, {"000001", "000002", "000003"})).size(), 2u);
    EXPECT_TRUE(query("SELECT 1 FROM fund_consecutive_trend_snapshots WHERE fund_code = '000002'").empty());
}

TEST_F(TrendSnapshotTable, WritesReachTheQueueInCallOrder) {
    openCache();
    // Neither call is awaited before the next starts: the delete must still see the saved row.
    auto saving = saveFundTrendSnapshots(database_, {snapshot("000001", 4)});
    auto deleting = deleteFundTrendSnapshotsIfVersion(database_, {{"000001", versionOf(4)}});
    auto savingAgain = saveFundTrendSnapshots(database_, {snapshot("000002", 4)});
    // A QCoro task starts when it is called, so all three are under way before the first wait. Had
    // the delete run ahead of the first save, 000001 would still be in the table.
    runTask(std::move(saving));
    runTask(std::move(deleting));
    runTask(std::move(savingAgain));
    EXPECT_EQ(names(query("SELECT fund_code FROM fund_consecutive_trend_snapshots")),
              std::vector<std::string>{"000002"});
}

TEST_F(TrendSnapshotTable, LoadsInSlicesOf200Codes) {
    std::vector<Json> snapshots;
    std::vector<std::string> codes;
    for (int i = 0; i < 450; ++i) {
        const std::string code = std::to_string(100000 + i);
        snapshots.push_back(snapshot(code, 4));
        // One code is padded with spaces; the load trims it and returns the row under the bare
        // code.
        codes.push_back(i == 7 ? " " + code + " " : code);
    }
    codes.push_back("10000");  // five digits
    codes.push_back("100001"); // a repeat
    runTask(saveFundTrendSnapshots(database_, snapshots));

    const StatementLog log(openCache());
    const auto loaded = runTask(loadFundTrendSnapshots(database_, codes));
    EXPECT_EQ(loaded.size(), 450u);
    EXPECT_EQ(loaded.at("100007"), snapshot("100007", 4));
    std::vector<std::size_t> placeholders;
    for (const auto& sql :
         log.startingWith("SELECT fund_code, payload_json, version FROM fund_consecutive")) {
        placeholders.push_back(static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?')));
    }
    // Of 452 codes the five-digit one and the repeat drop out, which leaves 450 in slices of 200,
    // 200 and 50, with one placeholder per code.
    EXPECT_EQ(placeholders, (std::vector<std::size_t>{200, 200, 50}));

    EXPECT_TRUE(runTask(loadFundTrendSnapshots(database_, {"12345", "abcdef", ""})).empty());
}

TEST_F(TrendSnapshotTable, AnUndecodableRowIsDeletedAListIsLeftAlone) {
    const std::string now = "2024-05-10T07:30:00.000Z";
    // The rows are inserted by SQL, past the checks of the save. Broken JSON is deleted by its
    // version, so 000001 goes but 000003, whose version is empty, stays; neither is returned.
    // 000002 is valid JSON of the wrong kind and is only skipped, and 000004 is returned although
    // it holds nothing but a code.
    exec("INSERT INTO fund_consecutive_trend_snapshots VALUES ('000001', '{not json', 'v1', ?)", {now});
    exec("INSERT INTO fund_consecutive_trend_snapshots VALUES ('000002', '[1, 2]', 'v2', ?)", {now});
    exec("INSERT INTO fund_consecutive_trend_snapshots VALUES ('000003', '{not json', '', ?)", {now});
    exec("INSERT INTO fund_consecutive_trend_snapshots VALUES ('000004', '{\"code\": \"000004\"}', 'v4', ?)",
         {now});

    const auto loaded = runTask(loadFundTrendSnapshots(database_, {"000001", "000002", "000003", "000004"}));
    EXPECT_EQ(loaded, (std::map<std::string, Json>{{"000004", Json{{"code", "000004"}}}}));
    EXPECT_EQ(names(query("SELECT fund_code FROM fund_consecutive_trend_snapshots ORDER BY fund_code")),
              (std::vector<std::string>{"000002", "000003", "000004"}));
}
