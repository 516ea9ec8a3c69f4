/*
 * Checks how a fund's streak of rising or falling days is resolved, and which cache key stands for
 * that result. Funds are built as JSON maps, read into FundSummary records, and then passed to the
 * resolver with a fixed clock. A stored snapshot takes precedence over the history, even when it
 * turns out to be unusable. The cache key tests follow from this: with a snapshot the key tracks
 * the snapshot and the latest NAV, otherwise it tracks the lists, their metadata and the latest
 * NAV. A resolver input left out of the key would let an old result be reused.
 */
#include "data/models/fund_models.h"
#include "data/services/trends/consecutive_trend_service.h"
#include "support/fake_clock.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace varnelo;
using varnelo::testing::FakeClock;
using varnelo::testing::json;
using varnelo::testing::utcInstant;

namespace {

using Trend = std::optional<FundConsecutiveTrend>;
constexpr auto kUp = FundConsecutiveTrendType::up;
constexpr auto kDown = FundConsecutiveTrendType::down;

// Rows d1..dn ending 2024-05-10 (d5), with the given changes (null for none).
Json rowsConsecutiveTrend(const std::vector<Json>& growths, int lastDay = 10) {
    Json list = Json::array();
    // The dates run one per day up to lastDay: five changes ending on the 10th start at 10 - 5 + 1
    // = 6. The list must not be longer than lastDay, or the day number would drop below 1.
    const int first = lastDay - static_cast<int>(growths.size()) + 1;
    for (std::size_t i = 0; i < growths.size(); ++i) {
        char date[16];
        std::snprintf(date, sizeof date, "2024-05-%02d", first + static_cast<int>(i));
        // The NAV rises from row to row whatever the change is. The falling-streak case still
        // expects "down", which shows that the direction comes from the growth values and not from
        // comparing NAVs.
        Json row{{"date", date}, {"nav", 1.0 + 0.01 * static_cast<double>(i)}};
        // A null entry leaves the growth key out altogether, giving a row with a valid date and
        // NAV but no daily change.
        if (!growths[i].is_null()) {
            row["growth"] = growths[i];
        }
        list.push_back(row);
    }
    return list;
}

// The version is composed from the same arguments as the fields, so the payload stays consistent
// for any values passed. The contract refuses a confirmed payload of two days, so callers here use
// four or five.
Json confirmed(const std::string& navDate, const std::string& direction, int days) {
    return Json{{"code", "161725"},
                {"direction", direction},
                {"days", days},
                {"navDate", navDate},
                {"status", "confirmed"},
                {"source", "eastmoney"},
                {"version", "7:" + navDate + ":" + direction + ":" + std::to_string(days) + ":confirmed"},
                {"calculatedAt", navDate + "T15:30:00.000Z"}};
}

// The default change of 0.5 is positive and the default NAV date equals the last date of the
// default rows. Cases with a falling streak or other dates must pass their own values, since the
// fund's change and date are checked against the streak.
Json fundMap(const Json& zzl = 0.5, const std::string& jzrq = "2024-05-10") {
    return Json{{"code", "161725"}, {"name", "招商中证白酒指数(LOF)A"}, {"jzrq", jzrq}, {"zzl", zzl}};
}

// The arguments are copies, so the caller's fund and rows stay as they were. The extras sit beside
// allRows as metadata such as hasMoreBefore or records.
Json withHistory(Json fund, Json allRows, Json extra = Json::object()) {
    Json history{{"allRows", std::move(allRows)}};
    for (auto& [key, value] : extra.items()) {
        history[key] = value;
    }
    fund["history"] = std::move(history);
    return fund;
}

} // namespace

struct TrendCase {
    const char* name;
    Json fund;
    Trend expected;
};

TEST(ConsecutiveTrendResolution, ResolvesFromTheStoredSnapshotOrTheHistory) {
    // The clock also limits future NAV dates. 48 hours from here is 10:00 UTC on 12 May, so the
    // case dated 13 May is refused although its rows would otherwise form a streak.
    const FakeClock clock{utcInstant(2024, 5, 10, 10)}; // 18:00 in China
    const Json upRows = rowsConsecutiveTrend({-0.4, 0.3, 0.2, 0.6, 0.5});
    Json invalidSnapshot = confirmed("2024-05-10", "up", 4);
    // The trailing blank makes the snapshot fail validation. The case using it also has a history
    // with four rising days, yet expects no result: a bad snapshot does not fall back to the
    // history.
    invalidSnapshot["version"] = "7:2024-05-10:up:4:confirmed ";
    // The top-level list has four rows and would give 3 days, because its oldest row is not
    // counted. The nested list has six rows, wins by its count, and gives 5 days after the fall in
    // its first row.
    Json nestedMore = withHistory(fundMap(), rowsConsecutiveTrend({0.1, 0.1, 0.1, 0.1}));
    nestedMore["raw"] =
        Json{{"history", Json{{"allRows", rowsConsecutiveTrend({-1.0, 0.1, 0.1, 0.1, 0.1, 0.1})}}}};
    // Both lists have four rows, but the top-level one ends on the 9th, a day before the NAV date,
    // and could give no result. The nested one ends on the 10th and yields 3.
    Json nestedLater = withHistory(fundMap(), rowsConsecutiveTrend({-1.0, 0.1, 0.1, 0.1}, 9));
    nestedLater["raw"] = Json{{"history", Json{{"allRows", rowsConsecutiveTrend({-1.0, 0.1, 0.1, 0.1})}}}};
    // Row count and last date are equal here. The nested list ends with -0.1, which contradicts
    // the fund's 0.5, so choosing it would give no streak instead of 3.
    Json tieTopWins = withHistory(fundMap(), rowsConsecutiveTrend({-1.0, 0.1, 0.1, 0.1}));
    tieTopWins["raw"] = Json{{"history", Json{{"allRows", rowsConsecutiveTrend({0.1, 0.1, 0.1, -0.1})}}}};
    // The row for the 10th has no change, and the extra row of the same date supplies 1.2. The
    // streak is then the 8th, 9th and 10th.
    Json duplicateFill = rowsConsecutiveTrend({-1.0, 0.1, 0.1, nullptr});
    duplicateFill.push_back(Json{{"date", "2024-05-10"}, {"nav", 1.1}, {"growth", 1.2}});
    // The 10th already has a change of 0.3, so the later -1.2 is ignored. Had it replaced the
    // first, the newest day would be a fall and the expected 3 rising days would be lost.
    Json duplicateFirst = rowsConsecutiveTrend({-1.0, 0.1, 0.1, 0.3});
    duplicateFirst.push_back(Json{{"date", "2024-05-10"}, {"nav", 1.1}, {"growth", -1.2}});
    Json unsorted = rowsConsecutiveTrend({-0.4, 0.3, 0.2, 0.6, 0.5});
    std::reverse(unsorted.begin(), unsorted.end());

    // The history walk goes back from the newest row and never counts the oldest. For upRows it
    // counts 0.5, 0.6, 0.2 and 0.3, then stops at the oldest row. That result stands only if no
    // older records exist, since the streak might otherwise reach further back. A break before the
    // oldest row, like -0.3 in {0.4, -0.3, 0.2, 0.6, 0.5}, settles the count at 3 either way.
    const TrendCase cases[] = {
        {"a valid confirmed snapshot of the NAV date",
         [] {
             Json f = fundMap();
             f["consecutiveTrendSnapshot"] = confirmed("2024-05-10", "up", 4);
             return f;
         }(),
         FundConsecutiveTrend{kUp, 4}},
        {"an invalid snapshot hides a long streak in the history",
         [&] {
             Json f = withHistory(fundMap(), upRows);
             f["consecutiveTrendSnapshot"] = invalidSnapshot;
             return f;
         }(),
         std::nullopt},
        {"a snapshot older than the NAV date",
         [] {
             Json f = fundMap();
             f["consecutiveTrendSnapshot"] = confirmed("2024-05-09", "up", 4);
             return f;
         }(),
         std::nullopt},
        {"a snapshot newer than the NAV date",
         [] {
             // A snapshot dated after the fund's NAV date is still used; it is the older one, in
             // the case above, that is dropped.
             Json f = fundMap(0.5, "2024-05-09");
             f["consecutiveTrendSnapshot"] = confirmed("2024-05-10", "up", 4);
             return f;
         }(),
         FundConsecutiveTrend{kUp, 4}},
        {"same date, no change that day",
         [] {
             Json f = fundMap(0);
             f["consecutiveTrendSnapshot"] = confirmed("2024-05-10", "up", 4);
             return f;
         }(),
         std::nullopt},
        {"same date, the day went the other way",
         [] {
             Json f = fundMap(-0.2);
             f["consecutiveTrendSnapshot"] = confirmed("2024-05-10", "up", 4);
             return f;
         }(),
         std::nullopt},
        {"same date, the day's change unknown",
         [] {
             // An unknown change does not contradict a snapshot, so the stored streak stands. The
             // history is stricter: the same unknown change with upRows gives no result.
             Json f = fundMap(nullptr);
             f["consecutiveTrendSnapshot"] = confirmed("2024-05-10", "down", 5);
             return f;
         }(),
         FundConsecutiveTrend{kDown, 5}},
        {"a snapshot that is not confirmed",
         [] {
             Json f = fundMap();
             f["consecutiveTrendSnapshot"] = json(R"({"code":"161725","direction":null,"days":0,
                 "navDate":"2024-05-10","status":"incomplete","source":"eastmoney",
                 "version":"7:2024-05-10:none:0:incomplete","calculatedAt":"2024-05-10T15:30:00.000Z"})");
             return f;
         }(),
         std::nullopt},
        {"four rising days after any first day", withHistory(fundMap(), upRows),
         FundConsecutiveTrend{kUp, 4}},
        {"the walk reached the oldest row while older records exist",
         withHistory(fundMap(), upRows, Json{{"hasMoreBefore", true}}), std::nullopt},
        {"more records than rows counts as older records",
         withHistory(fundMap(), upRows, Json{{"records", 6}}), std::nullopt},
        {"records read as absent fall back to the preview count",
         withHistory(fundMap(), upRows, Json{{"records", "many"}, {"previewRecords", 9}}), std::nullopt},
        {"a break inside the rows settles the streak despite older records",
         withHistory(fundMap(), rowsConsecutiveTrend({0.4, -0.3, 0.2, 0.6, 0.5}),
                     Json{{"hasMoreBefore", true}}),
         FundConsecutiveTrend{kUp, 3}},
        {"a falling streak", withHistory(fundMap(-0.5), rowsConsecutiveTrend({0.4, -0.3, -0.2, -0.6, -0.5})),
         FundConsecutiveTrend{kDown, 4}},
        {"three rows are too few (the oldest never counts)",
         withHistory(fundMap(), rowsConsecutiveTrend({0.1, 0.3, 0.5})), std::nullopt},
        {"four rows are the least", withHistory(fundMap(), rowsConsecutiveTrend({0.1, 0.2, 0.3, 0.5})),
         FundConsecutiveTrend{kUp, 3}},
        {"no change on the NAV date row",
         withHistory(fundMap(), rowsConsecutiveTrend({-1.0, 0.1, 0.2, 0.3, nullptr})), std::nullopt},
        {"a zero change on the NAV date row",
         withHistory(fundMap(), rowsConsecutiveTrend({-1.0, 0.1, 0.2, 0.3, 0})), std::nullopt},
        {"the fund's own change is 0", withHistory(fundMap(0), upRows), std::nullopt},
        {"the fund's own change disagrees", withHistory(fundMap(-0.5), upRows), std::nullopt},
        {"the fund's own change is unknown", withHistory(fundMap(nullptr), upRows), std::nullopt},
        {"the newest row is a day before the NAV date", withHistory(fundMap(0.5, "2024-05-11"), upRows),
         std::nullopt},
        {"a NAV date more than 48 hours ahead",
         withHistory(fundMap(0.5, "2024-05-13"), rowsConsecutiveTrend({-1.0, 1, 1, 1}, 13)), std::nullopt},
        {"rows in any order", withHistory(fundMap(), unsorted), FundConsecutiveTrend{kUp, 4}},
        {"a later row of the same date fills a missing change", withHistory(fundMap(), duplicateFill),
         FundConsecutiveTrend{kUp, 3}},
        {"of two changes on one date the first counts", withHistory(fundMap(), duplicateFirst),
         FundConsecutiveTrend{kUp, 3}},
        {"rows without a valid date or NAV are skipped",
         withHistory(
             fundMap(),
             [] {
                 Json list = rowsConsecutiveTrend({-1.0, 0.1, 0.1, 0.1});
                 // The three inserted entries fail in different ways: a malformed date, a NAV that
                 // is not a number, and an entry that is not an object. Each carries or suggests
                 // the 8th, inside the streak, and the count of 3 must come out as if they were
                 // absent.
                 list.insert(list.begin() + 2, Json{{"date", "2024-5-08"}, {"nav", 1}, {"growth", -3}});
                 list.insert(list.begin() + 2, Json{{"date", "2024-05-08"}, {"nav", "--"}, {"growth", -3}});
                 list.insert(list.begin() + 2, Json("2024-05-08"));
                 return list;
             }()),
         FundConsecutiveTrend{kUp, 3}},
        {"the nested history with more valid rows", nestedMore, FundConsecutiveTrend{kUp, 5}},
        {"as many rows: the nested one ending later", nestedLater, FundConsecutiveTrend{kUp, 3}},
        {"as many rows ending together: the top-level one", tieTopWins, FundConsecutiveTrend{kUp, 3}},
        {"only a performance series (no daily changes)",
         [] {
             Json f = fundMap();
             // These rows have the same shape as history rows and would give 4 rising days there.
             // Under trendSeries they must not be taken for a history.
             f["trendSeries"] = Json{{"rows", rowsConsecutiveTrend({0.1, 0.1, 0.1, 0.1, 0.1})}};
             return f;
         }(),
         std::nullopt},
    };
    for (const TrendCase& c : cases) {
        SCOPED_TRACE(c.name);
        const FundSummary fund = FundSummary::fromJson(c.fund);
        EXPECT_EQ(resolveFundConsecutiveTrend(fund, clock), c.expected);
        // The snapshot-only resolution never looks at the history.
        const Trend snapshotOnly = resolveFundConsecutiveTrendSnapshot(fund, clock);
        // A stored snapshot decides the result alone, so both resolvers must agree when one is
        // present. Without one, the snapshot-only resolver returns nothing even where the history
        // gives a streak.
        if (jsonField(c.fund, "consecutiveTrendSnapshot").is_object()) {
            EXPECT_EQ(snapshotOnly, c.expected);
        } else {
            EXPECT_EQ(snapshotOnly, std::nullopt);
        }
    }
}

TEST(ConsecutiveTrendResolution, TypeNames) {
    EXPECT_EQ(enumValueName(FundConsecutiveTrendType::down), "down");
    EXPECT_EQ(fundConsecutiveTrendTypeFromName("up"), FundConsecutiveTrendType::up);
    // Names are matched with regard to case, in line with the payload rules, which refuse "UP" as
    // a direction.
    EXPECT_EQ(fundConsecutiveTrendTypeFromName("UP"), std::nullopt);
    EXPECT_EQ(enumText(FundConsecutiveTrendType::up), "FundConsecutiveTrendType.up");
}

// The change function edits a copy of the base map in place, and keyChanges says whether the key
// must differ once its identity parts are masked.
struct KeyCase {
    const char* name;
    std::function<void(Json&)> change;
    bool keyChanges;
};

TEST(ConsecutiveTrendCacheKey, ChangesWithEveryInputOfTheResolution) {
    // The base fills all four lists, the history and the series at top level and under raw, so
    // that the cases below can alter each of them separately.
    Json base = withHistory(fundMap(), rowsConsecutiveTrend({-0.4, 0.3, 0.2, 0.6, 0.5}),
                            Json{{"hasMoreBefore", false}, {"records", 5}, {"recentWindowLoaded", true}});
    base["raw"] = Json{{"history", Json{{"allRows", rowsConsecutiveTrend({0.1, 0.2})}}},
                       {"trendSeries", Json{{"rows", rowsConsecutiveTrend({1})}}}};
    base["trendSeries"] = Json{{"rows", rowsConsecutiveTrend({1, 2})}};
    const FundSummary original = FundSummary::fromJson(base);
    const std::string key = fundConsecutiveTrendCacheKey(original);

    // A copy of a record is the same record; reading the same map again makes another one.
    const FundSummary copy = original;
    EXPECT_EQ(fundConsecutiveTrendCacheKey(copy), key);
    EXPECT_NE(fundConsecutiveTrendCacheKey(FundSummary::fromJson(base)), key);

    // Without lists the key does not depend on the record's identity.
    EXPECT_EQ(fundConsecutiveTrendCacheKey(FundSummary::fromJson(fundMap())),
              fundConsecutiveTrendCacheKey(FundSummary::fromJson(fundMap())));

    // Apart from the identity part, what makes the key change.
    const auto withoutIdentity = [](const FundSummary& fund) {
        std::string text = fundConsecutiveTrendCacheKey(fund);
        // Parts 1, 3, 5 and 7 are identity numbers.
        std::vector<std::string> parts;
        std::size_t start = 0;
        // Each round cuts the text up to the next colon and continues behind it. The piece after
        // the last colon is added once the loop ends, because no colon follows it.
        for (std::size_t colon; (colon = text.find(':', start)) != std::string::npos; start = colon + 1) {
            parts.push_back(text.substr(start, colon - start));
        }
        parts.push_back(text.substr(start));
        std::string rest;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // Index 0, 2, 4 and 6 are the first, third, fifth and seventh parts. The limit of 8
            // keeps later parts at even positions in the comparison, as they hold content and not
            // identity.
            rest += (i < 8 && i % 2 == 0) ? std::string("#") : parts[i];
            rest += '|';
        }
        return rest;
    };
    const std::string stable = withoutIdentity(original);
    // The key describes a list without reading its middle rows, so editing row 2 leaves the masked
    // key unchanged, while edits to the last row (index 4 of five, or 1 of two in the nested list)
    // do change it. An edited middle row is still noticed through the identity numbers, provided
    // it comes with a newly read record.
    const KeyCase cases[] = {
        {"nothing", [](Json&) {}, false},
        {"a middle row edited", [](Json& f) { f["history"]["allRows"][2]["growth"] = -5.0; }, false},
        {"a row added",
         [](Json& f) {
             f["history"]["allRows"].push_back(Json{{"date", "2024-05-11"}, {"nav", 2}});
         },
         true},
        {"the first row removed", [](Json& f) { f["history"]["allRows"].erase(0); }, true},
        {"the last row's change", [](Json& f) { f["history"]["allRows"][4]["growth"] = 0.51; }, true},
        {"the nested history's last row", [](Json& f) { f["raw"]["history"]["allRows"][1]["nav"] = 3; },
         true},
        {"the top-level series", [](Json& f) { f["trendSeries"]["rows"][0]["date"] = "2024-05-01"; }, true},
        {"the nested series grows", [](Json& f) { f["raw"]["trendSeries"]["rows"].push_back(1); }, true},
        {"older records appear", [](Json& f) { f["history"]["hasMoreBefore"] = true; }, true},
        {"the record count", [](Json& f) { f["history"]["records"] = 6; }, true},
        {"the preview count", [](Json& f) { f["history"]["previewRecords"] = 6; }, true},
        {"the recent window", [](Json& f) { f["history"]["recentWindowLoaded"] = false; }, true},
        {"the nested history's metadata", [](Json& f) { f["raw"]["history"]["records"] = 2; }, true},
        {"the NAV date", [](Json& f) { f["jzrq"] = "2024-05-09"; }, true},
        {"the day's change", [](Json& f) { f["zzl"] = 0.6; }, true},
        {"the history list removed", [](Json& f) { f.erase("history"); }, true},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from a fresh copy keeps one case's edit from affecting the next.
        Json changed = base;
        c.change(changed);
        EXPECT_EQ(withoutIdentity(FundSummary::fromJson(changed)) != stable, c.keyChanges);
    }
}

TEST(ConsecutiveTrendCacheKey, ASnapshotKeyFollowsTheSnapshotAndTheLatestNav) {
    Json base = withHistory(fundMap(), rowsConsecutiveTrend({-0.4, 0.3, 0.2, 0.6, 0.5}));
    base["consecutiveTrendSnapshot"] = confirmed("2024-05-10", "up", 4);
    const std::string key = fundConsecutiveTrendCacheKey(FundSummary::fromJson(base));
    // The prefix consists of the snapshot's version, which itself contains colons, followed by its
    // status, direction and days. What follows depends on the fund's latest NAV, as the checks
    // below show.
    EXPECT_TRUE(key.starts_with("snapshot:7:2024-05-10:up:4:confirmed:confirmed:up:4:")) << key;
    // The history plays no part while a snapshot is stored.
    Json rowsChanged = base;
    rowsChanged["history"]["allRows"].erase(0);
    EXPECT_EQ(fundConsecutiveTrendCacheKey(FundSummary::fromJson(rowsChanged)), key);

    // A newer NAV makes the stored snapshot outdated: the badge must be resolved again.
    const FakeClock clock{utcInstant(2024, 5, 13, 10)};
    Json newerNav = base;
    newerNav["jzrq"] = "2024-05-13";
    const FundSummary newer = FundSummary::fromJson(newerNav);
    EXPECT_NE(fundConsecutiveTrendCacheKey(newer), key);
    EXPECT_EQ(resolveFundConsecutiveTrend(newer, clock), std::nullopt);
    Json otherChange = base;
    // On the snapshot's own date, a change of -0.5 contradicts the rising streak and turns the
    // result from 4 days up into none, so the key has to reflect the day's change.
    otherChange["zzl"] = -0.5;
    EXPECT_NE(fundConsecutiveTrendCacheKey(FundSummary::fromJson(otherChange)), key);
    Json otherSnapshot = base;
    // Five days instead of four alter both the version and the days part, so a result cached for
    // the old snapshot is not found under the new key.
    otherSnapshot["consecutiveTrendSnapshot"] = confirmed("2024-05-10", "up", 5);
    EXPECT_NE(fundConsecutiveTrendCacheKey(FundSummary::fromJson(otherSnapshot)), key);
}
