/*
 * Saves fund history rows through the service, mostly reads the table back with SQL of its own,
 * and checks how the rows return to callers, by fund code or inside a payload. The stored form is
 * thus tested apart from the service's own reading. The limits seen here are 60 dates per fund,
 * 200 rows per transaction and ten rows per fund when loading by code. The last test covers the
 * JSON helpers alone, without a database.
 */
#include "data/services/local/cache_database_fixture.h"

#include "core/errors/app_exception.h"
#include "core/json/json_text.h"
#include "data/services/local/fund_sequence_cache_service.h"
#include "shared/china_time.h"
#include "support/log_capture.h"

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

namespace {

Json row(int offset, double nav = 1.0) {
    return Json{{"date", dayKey(offset)}, {"nav", nav}, {"growth", 0.5}};
}

// Oldest row first, with nav rising by 0.01: rows(2) gives day 0 with 1.00 and day 1 with 1.01.
// Stored rows come back newest first, so expectations list them the other way round.
std::vector<Json> rows(int count, int firstOffset = 0) {
    std::vector<Json> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(row(firstOffset + i, 1.0 + i / 100.0));
    }
    return out;
}

// Six digits for every i from 0 to 899999, as the calls that take a fund code demand.
std::string code(int i) {
    return std::to_string(100000 + i);
}

} // namespace

class FundSequenceCache : public CacheDatabaseTest {
protected:
    // False means that a write failed; the service reports that through its result and not by
    // throwing.
    bool save(FundHistoryRowsByCode histories) {
        return runTask(service_.saveFundHistories(std::move(histories)));
    }

    // The date keys sort as text in the order of time, so the newest comes first.
    std::vector<std::string> storedDates(const std::string& fund) {
        return names(query(
            "SELECT row_date FROM fund_history_rows WHERE fund_code = ? ORDER BY row_date DESC", {fund}));
    }

    // Gives a null Json for a missing row, so that a comparison fails instead of the test breaking
    // off.
    Json storedRow(const std::string& fund, const std::string& date) {
        const auto found = query(
            "SELECT row_json FROM fund_history_rows WHERE fund_code = ? AND row_date = ?", {fund, date});
        return found.empty() ? Json() : *parseJson(*sqliteText(found.front().front()));
    }

    // The time tells whether a row was written again. at(0) throws when the row is missing, so an
    // absent row cannot pass for an unchanged one.
    std::string storedTime(const std::string& fund, const std::string& date) {
        return names(query("SELECT updated_at FROM fund_history_rows WHERE fund_code = ? AND row_date = ?",
                           {fund, date}))
            .at(0);
    }

    const FundSequenceCacheService service_{database_};
};

TEST_F(FundSequenceCache, KeepsTheNewest60DistinctDatesAndTheLaterRowOfARepeatedDate) {
    // Days 0 to 71. The newest 60 of them are days 12 to 71, whatever the repeated rows add.
    std::vector<Json> list = rows(72);
    list.push_back(row(71, 9.0));                             // repeats the newest date
    list.push_back(row(20, 9.0));                             // repeats a date that is cut anyway
    list.push_back(Json{{"FSRQ", dayKey(70)}, {"nav", 7.0}}); // another member name for the date
    list.push_back(Json{{"nav", 1.0}});                       // no date
    list.push_back(Json("not a row"));
    ASSERT_TRUE(save({{code(1), list}}));

    const auto dates = storedDates(code(1));
    ASSERT_EQ(dates.size(), 60u);
    EXPECT_EQ(dates.front(), dayKey(71));
    EXPECT_EQ(dates.back(), dayKey(12));
    EXPECT_EQ(storedRow(code(1), dayKey(71))["nav"], 9.0);
    // Within one list the later row replaces the earlier one as a whole: the growth of day 70 is
    // gone. Only against a row already stored are members merged, as the next test shows.
    EXPECT_EQ(storedRow(code(1), dayKey(70)), (Json{{"FSRQ", dayKey(70)}, {"nav", 7.0}}));
}

TEST_F(FundSequenceCache, MergesIntoTheStoredRowAndSkipsRowsThatWouldNotChange) {
    const std::string date = dayKey(3);
    ASSERT_TRUE(
        save({{code(1), {Json{{"date", date}, {"nav", 1.25}, {"growth", 0.4}, {"source", "lsjz"}}}}}));
    const std::string firstWrite = storedTime(code(1), date);

    struct Case {
        const char* name;
        Json incoming;
        bool rewritten;
        Json stored;
    };
    // The cases build on each other, as they all save to the same row. A null growth does not
    // erase the stored 0.4, and a member that is missing from the new row, here "source", stays.
    const Case cases[] = {
        {"same nav, growth null, extra member missing",
         Json{{"date", date}, {"nav", 1.25}, {"growth", nullptr}}, false,
         Json{{"date", date}, {"nav", 1.25}, {"growth", 0.4}, {"source", "lsjz"}}},
        {"equal except for the key order",
         Json{{"source", "lsjz"}, {"growth", 0.4}, {"nav", 1.25}, {"date", date}}, false,
         Json{{"date", date}, {"nav", 1.25}, {"growth", 0.4}, {"source", "lsjz"}}},
        {"a new growth", Json{{"date", date}, {"nav", 1.25}, {"growth", -0.3}}, true,
         Json{{"date", date}, {"nav", 1.25}, {"growth", -0.3}, {"source", "lsjz"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = storedTime(code(1), date);
        // Moves the clock, so that a row that is written again gets another time; without it a
        // rewrite could not be told from a skipped row.
        clock_.advance(1h);
        ASSERT_TRUE(save({{code(1), {c.incoming}}}));
        EXPECT_EQ(storedTime(code(1), date) != before, c.rewritten);
        EXPECT_EQ(storedRow(code(1), date).dump(), c.stored.dump());
    }
    // Only the last case writes, so this also shows that updated_at moves when a member really
    // changes.
    EXPECT_NE(firstWrite, storedTime(code(1), date));
}

TEST_F(FundSequenceCache, WritesAtMost200RowsPerTransaction) {
    struct Case {
        const char* name;
        std::vector<int> rowsPerFund;
        std::size_t transactions;
    };
    // Funds are not split between transactions: three of 60 make 180, and the fourth would make
    // 240. Five of 40 fill the 200 exactly. 150 rows are cut to 60 before they are counted, so 60
    // + 60 + 60 + 20 is 200 again.
    const Case cases[] = {
        {"four funds of 60", {60, 60, 60, 60}, 2},
        {"five funds of 40", {40, 40, 40, 40, 40}, 1},
        {"six funds of 40", {40, 40, 40, 40, 40, 40}, 2},
        {"150 rows count as 60", {150, 60, 60, 20}, 1},
        {"nothing to write", {}, 0},
    };
    // Runs on through all cases, so each saves funds that are new to the table and no row is
    // skipped as unchanged.
    int fund = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FundHistoryRowsByCode histories;
        for (const int count : c.rowsPerFund) {
            histories.emplace_back(code(fund++), rows(count));
        }
        // The argument opens the cache and waits for its migration before the log begins, so their
        // transactions are not counted.
        const StatementLog log(openCache());
        EXPECT_TRUE(save(std::move(histories)));
        EXPECT_EQ(log.countStartingWith("BEGIN"), c.transactions);
    }
}

TEST_F(FundSequenceCache, SaveFundHistoriesTakesOnlySixDigitKeysAsGiven) {
    // Nothing is trimmed here: " 123456" is refused for its space. Refused keys and a fund without
    // rows are left out without making the save fail.
    ASSERT_TRUE(save({{"12345", rows(2)},
                      {" 123456", rows(2)},
                      {"12345a", rows(2)},
                      {"654321", rows(2)},
                      {"000001", {}}}));
    EXPECT_EQ(names(query("SELECT DISTINCT fund_code FROM fund_history_rows")),
              std::vector<std::string>{"654321"});
}

TEST_F(FundSequenceCache, SavePayloadHistoriesTakesEveryCodedFundWithRows) {
    // Unlike the call above, this one trims the code and accepts one of five digits. Rows are
    // found below "history" as well as below "raw"; an entry without a code, without rows or of
    // another kind is passed over.
    const Json payload = {
        {"funds",
         {Json{{"code", " 12345 "}, {"history", {{"allRows", rows(3)}}}},
          Json{{"code", "000002"}, {"raw", {{"history", {{"allRows", rows(2)}}}}}},
          Json{{"code", ""}, {"history", {{"allRows", rows(2)}}}},
          Json{{"code", "000004"}, {"history", {{"allRows", Json::array()}}}}, Json("not an entry")}}};
    EXPECT_TRUE(runTask(service_.savePayloadHistories(payload)));
    EXPECT_EQ(names(query(
                  "SELECT fund_code, COUNT(*) FROM fund_history_rows GROUP BY fund_code ORDER BY fund_code")),
              (std::vector<std::string>{"000002", "12345"}));

    // An absent, an empty and a wrongly typed list of funds all count as success and start no
    // transaction.
    for (const Json& nothing : {Json::object(), Json{{"funds", Json::array()}}, Json{{"funds", "x"}}}) {
        const StatementLog log(openCache());
        EXPECT_TRUE(runTask(service_.savePayloadHistories(nothing)));
        EXPECT_EQ(log.countStartingWith("BEGIN"), 0u);
    }
}

TEST_F(FundSequenceCache, AFailedWriteYieldsFalseAndIsLogged) {
    ASSERT_TRUE(save({{code(1), rows(1)}}));
    // Refuses every insert for fund 100002 inside SQLite, so the failure strikes in the middle of
    // a real save.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON fund_history_rows WHEN NEW.fund_code = '100002' BEGIN "
         "SELECT RAISE(ABORT, 'disk trouble'); END");
    const LogCapture log;
    EXPECT_FALSE(save({{code(3), rows(60)},
                       {code(4), rows(60)},
                       {code(5), rows(60)}, // first batch
                       {code(2), rows(60)}, // fails
                       {code(6), rows(60)}}));
    EXPECT_TRUE(log.contains(QStringLiteral("disk trouble")));
    // The first row and the first batch of three funds stay. Funds 2 and 6 form the second batch,
    // 120 rows, and are lost together.
    EXPECT_EQ(count("fund_history_rows"), 1 + 180);
}

TEST_F(FundSequenceCache, LoadsTheNewestTenRowsPerSixDigitCode) {
    ASSERT_TRUE(save({{code(1), rows(15)}, {code(2), rows(3)}}));
    // The code with a space and the one of letters are ignored, and code(3) has no rows: it is
    // absent from the result instead of having an empty list.
    const auto loaded =
        runTask(service_.loadFundHistories({code(1), " " + code(1), "abcdef", code(2), code(3)}));
    ASSERT_EQ(loaded.size(), 2u);
    ASSERT_EQ(loaded.at(code(1)).size(), 10u);
    // Of days 0 to 14 the newest ten are 14 down to 5.
    EXPECT_EQ(loaded.at(code(1)).front()["date"], dayKey(14));
    EXPECT_EQ(loaded.at(code(1)).back()["date"], dayKey(5));
    EXPECT_EQ(loaded.at(code(2)).size(), 3u);
    EXPECT_TRUE(runTask(service_.loadFundHistories({"12345", ""})).empty());
}

TEST_F(FundSequenceCache, MoreCodesThanOneStatementCanHoldAreReadOneByOne) {
    ASSERT_TRUE(save({{code(1), rows(12)}}));
    std::vector<std::string> codes;
    for (int i = 0; i < 33000; ++i) { // beyond SQLite's 32766 statement arguments
        codes.push_back(code(i));
    }
    // Must give the same result as a short list: one fund with rows, cut to ten.
    const auto loaded = runTask(service_.loadFundHistories(codes));
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded.at(code(1)).size(), 10u);
}

TEST_F(FundSequenceCache, HydratesEachFundWhereItsHistoryLives) {
    // Fund 1 has more rows than are kept, so its hydrated history shows 60, starting with day 69.
    ASSERT_TRUE(save({{code(1), rows(70)}, {code(2), rows(2)}, {code(3), rows(2)}, {code(4), rows(2)}}));
    // One entry for each place the rows can go: an existing "history", a "raw" without one,
    // neither of them, and a "raw" history beside a null one. Then a fund without stored rows and
    // an entry that is no object.
    const Json payload = {
        {"funds",
         {Json{{"code", code(1)}, {"history", {{"latest", 1}, {"allRows", Json::array()}}}},
          Json{{"code", " " + code(2)}, {"raw", {{"name", "x"}}}}, Json{{"code", code(3)}},
          Json{{"code", code(4)}, {"history", nullptr}, {"raw", {{"history", {{"latest", 2}}}}}},
          Json{{"code", code(5)}, {"history", {{"latest", 3}}}}, Json(42)}},
        {"watchCodes", {code(1)}}};
    const Json hydrated = runTask(service_.hydratePayload(payload));

    const Json& funds = hydrated["funds"];
    ASSERT_EQ(funds.size(), 6u);
    EXPECT_EQ(funds[0]["history"]["latest"], 1);
    EXPECT_EQ(funds[0]["history"]["allRows"].size(), 60u);
    EXPECT_EQ(funds[0]["history"]["allRows"][0]["date"], dayKey(69));
    EXPECT_EQ(funds[1]["raw"],
              (Json{{"name", "x"}, {"history", {{"allRows", {row(1, 1.01), row(0, 1.0)}}}}}));
    // With neither "history" nor "raw" in the entry, a new "history" is made at the top.
    EXPECT_EQ(funds[2], (Json{{"code", code(3)}, {"history", {{"allRows", {row(1, 1.01), row(0, 1.0)}}}}}));
    // The null "history" does not count as a place; the rows go beside the "latest" already in
    // "raw".
    EXPECT_EQ(funds[3]["raw"]["history"], (Json{{"latest", 2}, {"allRows", {row(1, 1.01), row(0, 1.0)}}}));
    EXPECT_EQ(funds[4], payload["funds"][4]); // nothing stored
    EXPECT_EQ(funds[5], 42);
    EXPECT_EQ(hydrated["watchCodes"], payload["watchCodes"]);

    for (const Json& nothing : {Json{{"watchCodes", Json::array()}}, Json{{"funds", Json::array()}}}) {
        EXPECT_EQ(runTask(service_.hydratePayload(nothing)), nothing);
    }
    // A history of the wrong kind where the rows would go leaves the whole payload as it was, also
    // the funds before it that could take their rows.
    const Json broken = {{"funds", {Json{{"code", code(1)}, {"history", "text"}}}}};
    EXPECT_EQ(runTask(service_.hydratePayload(broken)), broken);
    // Fund 3 comes first and could take its rows, so a result filled entry by entry would differ
    // from the input here.
    const Json brokenLater = {{"funds", {Json{{"code", code(3)}}, Json{{"code", code(1)}, {"history", 7}}}}};
    EXPECT_EQ(runTask(service_.hydratePayload(brokenLater)), brokenLater);

    // A fund listed twice gets its rows in both entries.
    const Json listedTwice = {{"funds", {Json{{"code", code(2)}}, Json{{"code", code(2)}}}}};
    const Json twice = runTask(service_.hydratePayload(listedTwice));
    EXPECT_EQ(twice["funds"][0]["history"]["allRows"].size(), 2u);
    EXPECT_EQ(twice["funds"][1]["history"]["allRows"], twice["funds"][0]["history"]["allRows"]);
}

TEST(FundHistoryShape, TransformsBothHistoriesAndWritesOnePlace) {
    const Json entry = {{"code", "000001"},
                        {"history", {{"allRows", {1}}, {"previewRows", {2}}}},
                        {"raw", {{"history", {{"allRows", {3}}}}, {"detail", {}}}}};
    // The function is given each history as a copy, and what it returns takes that history's
    // place.
    const Json transformed = transformFundHistories(entry, [](Json history) {
        history.erase("allRows");
        return history;
    });
    // The history in "raw" is left as an empty object and not removed, and "detail" beside it is
    // untouched.
    EXPECT_EQ(transformed, (Json{{"code", "000001"},
                                 {"history", {{"previewRows", {2}}}},
                                 {"raw", {{"history", Json::object()}, {"detail", {}}}}}));
    // With a history in both places, the one at the top is returned; the one in "raw" serves only
    // when there is none at the top.
    EXPECT_EQ(fundHistoryFromPayload(entry), entry["history"]);
    EXPECT_EQ(fundHistoryFromPayload(Json{{"raw", {{"history", {{"a", 1}}}}}}), (Json{{"a", 1}}));
    EXPECT_EQ(fundHistoryFromPayload(Json{{"history", "x"}}), std::nullopt);

    // A null history in "raw" counts as not there yet and becomes an object with the rows, whereas
    // a number in its place is an error.
    EXPECT_EQ(
        writeFundHistoryRowsToPayload(Json{{"raw", {{"history", nullptr}}}}, {Json{{"date", "2024-01-01"}}}),
        (Json{{"raw", {{"history", {{"allRows", {{{"date", "2024-01-01"}}}}}}}}}));
    EXPECT_THROW(writeFundHistoryRowsToPayload(Json{{"raw", {{"history", 5}}}}, {}), AppException);
}
