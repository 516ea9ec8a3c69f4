/*
 * Checks how a freshly fetched fund record is merged into the held one. A record has two parts,
 * estimate and official NAV, which are picked separately by date and time; the merge joins the
 * picks with the held identity and settings, and clears a pending flag only when the answer is
 * good enough for the hour. Further tests ask which parts are due for a refresh and keep out dates
 * beyond a plausible window. The refresh schedule, the current time and two flags, real NAV first
 * and valuation second, steer the merge.
 */
#include "core/json/json_text.h"
#include "data/models/fund_models.h"
#include "data/services/refresh/fund_realtime_merge_service.h"
#include "data/services/refresh/fund_refresh_metadata.h"

#include <gtest/gtest.h>

using namespace varnelo;
using State = ValuationCompletionState;

namespace {

const FundRealtimeMergeService kMerge;

ChinaWallTime china(int day, int hour, int minute) {
    return ChinaWallTime::fromFields(2024, 3, day, hour, minute);
}

// 2024-03-04 is a Monday, 2024-03-05 a Tuesday, 2024-03-01 the Friday before.
const ChinaWallTime kMonday1458 = china(4, 14, 58);

// Fills in a code where the test gives none, so a case names only the fields it is about. The map
// is taken by value, so the caller's copy stays as it was.
FundSummary fundRealtimeMerge(Json map) {
    if (!map.contains("code")) {
        map["code"] = "000001";
    }
    return FundSummary::fromJson(map);
}

// The change is a fixed 0.5, so it is gsz and gztime that tell which record was picked.
Json estimate(double gsz, const char* gztime) {
    return {{"gsz", gsz}, {"gszzl", 0.5}, {"gztime", gztime}};
}

Json nav(const char* jzrq, double dwjz) {
    return {{"jzrq", jzrq}, {"dwjz", dwjz}, {"zzl", 1.0}, {"lastNav", dwjz - 0.01}};
}

// Works on a copy and returns it, so calls can be nested and one base record can serve several
// rows.
Json with(Json map, const char* key, Json value) {
    map[key] = std::move(value);
    return map;
}

} // namespace

// An estimate counts only if it can be read as one of today: a missing record, Friday's estimate
// and a bare clock time all give none. An ordinary estimate of today ranks as the fallback, while
// the strict state is reached by the record that carries today as its verified date.
TEST(FundRealtimeMerge, CompletionStateRanksEstimates) {
    EXPECT_EQ(kMerge.resolveValuationCompletionState(nullptr, kMonday1458), State::none);
    const FundSummary other = fundRealtimeMerge(estimate(1.2, "2024-03-01 15:00"));
    EXPECT_EQ(kMerge.resolveValuationCompletionState(&other, kMonday1458), State::none);
    const FundSummary unreadable = fundRealtimeMerge(estimate(1.2, "14:50"));
    EXPECT_EQ(kMerge.resolveValuationCompletionState(&unreadable, kMonday1458), State::none);
    const FundSummary today = fundRealtimeMerge(estimate(1.2, "2024-03-04 14:50"));
    EXPECT_EQ(kMerge.resolveValuationCompletionState(&today, kMonday1458), State::fallbackCloseSnapshot);
    const FundSummary verified = fundRealtimeMerge(
        with(estimate(1.2, "2024-03-04 15:30"), "closeValuationVerifiedDate", "2024-03-04"));
    EXPECT_EQ(kMerge.resolveValuationCompletionState(&verified, kMonday1458), State::strictCloseSnapshot);
    EXPECT_EQ(enumText(State::strictCloseSnapshot), "ValuationCompletionState.strictCloseSnapshot");
}

TEST(FundRealtimeMerge, PicksTheBetterEstimate) {
    struct Case {
        const char* label;
        Json held;
        Json fetched;
        FundRealtimeSnapshot expected;
    };
    // The day is compared before the clock: 09:31 on Monday beats 15:00 on Friday. Within today a
    // verified estimate holds against a later one; otherwise the later time wins and a tie goes to
    // the fetched record. An unreadable time loses to a readable one, even an old one, and when
    // neither can be read nothing is replaced. A gszzl missing from the winner is filled from the
    // held record.
    const Case cases[] = {
        {"later estimate of today wins",
         estimate(1.1, "2024-03-04 14:50"),
         estimate(1.2, "2024-03-04 14:55"),
         {.gsz = 1.2, .gszzl = 0.5, .gztime = "2024-03-04 14:55"}},
        {"earlier estimate loses",
         estimate(1.1, "2024-03-04 14:50"),
         estimate(1.2, "2024-03-04 14:45"),
         {.gsz = 1.1, .gszzl = 0.5, .gztime = "2024-03-04 14:50"}},
        {"equal times go to the fetched one",
         estimate(1.1, "2024-03-04 14:50"),
         estimate(1.2, "2024-03-04 14:50"),
         {.gsz = 1.2, .gszzl = 0.5, .gztime = "2024-03-04 14:50"}},
        {"verified estimate of today stays",
         with(estimate(1.1, "2024-03-04 14:50"), "closeValuationVerifiedDate", "2024-03-04"),
         estimate(1.2, "2024-03-04 14:55"),
         {.gsz = 1.1, .gszzl = 0.5, .gztime = "2024-03-04 14:50"}},
        {"today's estimate beats yesterday's later clock time",
         estimate(1.1, "2024-03-01 15:00"),
         estimate(1.2, "2024-03-04 09:31"),
         {.gsz = 1.2, .gszzl = 0.5, .gztime = "2024-03-04 09:31"}},
        {"missing change is taken from the held record",
         estimate(1.1, "2024-03-04 14:50"),
         {{"gsz", 1.2}, {"gztime", "2024-03-04 14:55"}},
         {.gsz = 1.2, .gszzl = 0.5, .gztime = "2024-03-04 14:55"}},
        {"readable time beats an unreadable one",
         estimate(1.1, "later"),
         estimate(1.2, "2024-03-01 10:00"),
         {.gsz = 1.2, .gszzl = 0.5, .gztime = "2024-03-01 10:00"}},
        {"neither readable: held stays",
         estimate(1.1, "x"),
         estimate(1.2, "y"),
         {.gsz = 1.1, .gszzl = 0.5, .gztime = "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The order of the arguments matters: held first, fetched second, since ties and
        // unreadable times are settled by that role.
        const FundRealtimeSnapshot picked = kMerge.pickBestValuationSnapshot(
            fundRealtimeMerge(c.held), fundRealtimeMerge(c.fetched), kMonday1458);
        EXPECT_EQ(picked.gsz, c.expected.gsz);
        EXPECT_EQ(picked.gszzl, c.expected.gszzl);
        EXPECT_EQ(picked.gztime, c.expected.gztime);
        // The snapshot holds the estimate part alone, so picking an estimate decides nothing about
        // the NAV.
        EXPECT_FALSE(picked.dwjz || picked.jzrq || picked.zzl || picked.lastNav);
    }
}

TEST(FundRealtimeMerge, PicksOfficialNavsByDateWithoutMixingDates) {
    struct Case {
        const char* label;
        ChinaWallTime now;
        Json held;
        Json fetched;
        std::optional<std::string> jzrq;
        std::optional<double> dwjz;
        std::optional<double> lastNav;
    };
    // At 20:00 a NAV of the same day can already be expected, so today and the trading day before
    // are both plausible dates.
    const ChinaWallTime tuesday = china(5, 20, 0);
    const ChinaWallTime monday = china(4, 20, 0);
    // Today's date ranks first, then the trading day before, which on Monday is Friday. A date
    // after today loses although it is the larger: on the 5th, the 6th gives way to the 4th. Equal
    // dates go to the fetched record, and only then are its gaps filled: 1.51 without a lastNav
    // takes 1.49 from the held NAV of the same day, but stays without one when the held NAV is a
    // day older.
    const Case cases[] = {
        {"yesterday's fetched NAV loses to today's held one", tuesday, nav("2024-03-05", 1.5),
         nav("2024-03-04", 1.4), "2024-03-05", 1.5, 1.49},
        {"previous trading day beats three days ago", tuesday, nav("2024-03-01", 1.3), nav("2024-03-04", 1.4),
         "2024-03-04", 1.4, 1.39},
        {"Friday held beats Thursday fetched on Monday", monday, nav("2024-03-01", 1.3),
         nav("2024-02-29", 1.2), "2024-03-01", 1.3, 1.29},
        {"today's fetched NAV replaces today's held one", tuesday, nav("2024-03-05", 1.5),
         nav("2024-03-05", 1.51), "2024-03-05", 1.51, 1.5},
        {"a dated NAV beats an undated one",
         tuesday,
         {{"dwjz", 1.0}},
         nav("2024-02-20", 1.1),
         "2024-02-20",
         1.1,
         1.09},
        {"previous trading day beats a held date from the future", tuesday, nav("2024-03-06", 9.9),
         nav("2024-03-04", 1.4), "2024-03-04", 1.4, 1.39},
        {"same date: the winner's gaps are filled",
         tuesday,
         nav("2024-03-05", 1.5),
         {{"jzrq", "2024-03-05"}, {"dwjz", 1.51}, {"zzl", 1.0}},
         "2024-03-05",
         1.51,
         1.49},
        {"another date: gaps stay empty",
         tuesday,
         nav("2024-03-04", 1.4),
         {{"jzrq", "2024-03-05"}, {"dwjz", 1.51}, {"zzl", 1.0}},
         "2024-03-05",
         1.51,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const FundRealtimeSnapshot picked =
            kMerge.pickBestRealNavSnapshot(fundRealtimeMerge(c.held), fundRealtimeMerge(c.fetched), c.now);
        EXPECT_EQ(picked.jzrq, c.jzrq);
        EXPECT_EQ(picked.dwjz, c.dwjz);
        EXPECT_EQ(picked.lastNav, c.lastNav);
        EXPECT_FALSE(picked.gsz || picked.gszzl || picked.gztime);
    }
}

TEST(FundRealtimeMerge, MergeKeepsIdentityAndSourceChoice) {
    Json heldMap = with(with(estimate(1.1, "2024-03-04 14:50"), "name", "华夏成长"), "week1", 1.5);
    heldMap.update(nav("2024-03-01", 1.3));
    heldMap["dataSource"] = 3;
    heldMap["valuationSource"] = "sina_ds3";
    heldMap["confirmDays"] = 2;
    heldMap["showImageChart"] = true;
    heldMap["noValuation"] = false;
    heldMap["history"] = Json::array({1});
    heldMap["memo"] = "长期持有";
    const FundSummary held = fundRealtimeMerge(heldMap);

    // The two records disagree on code, name, source and history, so the expectations below show
    // from which side a field is taken.
    Json fetchedMap = with(estimate(1.2, "2024-03-04 14:55"), "code", "000099");
    fetchedMap["name"] = "000099"; // a name that is only the code
    fetchedMap["month1"] = 3.5;
    fetchedMap["dataSource"] = 1;
    fetchedMap["valuationSource"] = "fundgz";
    fetchedMap["history"] = Json::array({1, 2});
    const FundSummary fetched = fundRealtimeMerge(fetchedMap);

    const auto& decision = resolveRefreshSchedule(kMonday1458);
    // Real NAV is off and valuation is on, so the estimate moves to 14:55 while the NAV of 1 March
    // stays.
    const FundSummary merged = kMerge.mergeFundRealtime(&held, decision, fetched, kMonday1458, false, true);
    EXPECT_EQ(merged.code(), "000001");
    EXPECT_EQ(merged.name(), "华夏成长");
    EXPECT_EQ(merged.gsz(), 1.2);
    EXPECT_EQ(merged.gztime(), "2024-03-04 14:55");
    EXPECT_EQ(merged.jzrq(), "2024-03-01");
    // The choice of source stays with the held record although the fetched one names another;
    // otherwise a mere refresh could switch a fund to a different source.
    EXPECT_EQ(merged.dataSource(), 3);
    EXPECT_EQ(merged.raw().at("valuationSource"), "sina_ds3");
    EXPECT_EQ(merged.confirmDays(), 2);
    EXPECT_TRUE(merged.showImageChart());
    // Period figures are merged one by one: week1 is absent from the answer and stays, month1 is
    // new and comes in.
    EXPECT_EQ(merged.week1(), 1.5);
    EXPECT_EQ(merged.month1(), 3.5);
    // The fetched history replaces the held one as a whole, while a key that the answer lacks,
    // such as memo, is carried over in the raw map.
    EXPECT_EQ(merged.raw().at("history"), Json::array({1, 2}));
    EXPECT_EQ(merged.raw().at("memo"), "长期持有");

    Json renamed = fetchedMap;
    // Unlike the bare code above, this is a proper name, so it replaces the held one, with the
    // spaces around it dropped.
    renamed["name"] = " 华夏成长混合 ";
    EXPECT_EQ(kMerge.mergeFundRealtime(&held, decision, fundRealtimeMerge(renamed), kMonday1458, false, true)
                  .name(),
              "华夏成长混合");

    // A held record without a source name does not take the fetched one.
    const FundSummary noSourceName = fundRealtimeMerge(estimate(1.1, "2024-03-04 14:50"));
    EXPECT_FALSE(kMerge.mergeFundRealtime(&noSourceName, decision, fetched, kMonday1458, false, true)
                     .toJson()
                     .contains("valuationSource"));
}

TEST(FundRealtimeMerge, NonFiniteFetchedNumbersCountAsAbsent) {
    Json heldMap = estimate(1.1, "2024-03-04 14:50");
    heldMap.update(nav("2024-03-01", 1.3));
    heldMap.update(Json{{"week1", 1.5}, {"month1", -2.5}, {"year1", 10.0}});
    const FundSummary held = fundRealtimeMerge(heldMap);
    const auto& decision = resolveRefreshSchedule(kMonday1458);
    const char* keys[] = {"dwjz", "lastNav", "zzl", "gsz", "gszzl", "week1", "month1", "year1"};
    // 1e999 is written like an ordinary number but lies beyond the range of a double, so it
    // belongs with the named infinities.
    const char* texts[] = {"NaN", "Infinity", "-Infinity", "1e999"};
    for (const char* key : keys) {
        for (const char* text : texts) {
            SCOPED_TRACE(std::string(key) + " = " + text);
            // The same NAV date and a newer estimate: the fetched record wins both parts.
            Json fetchedMap = estimate(1.2, "2024-03-04 14:55");
            fetchedMap.update(nav("2024-03-01", 1.3));
            // One field at a time is spoiled, as text, while the rest of the record stays as it
            // is. The spoiled field must then be treated as a gap and filled from the held record.
            fetchedMap[key] = text;
            const FundSummary merged = kMerge.mergeFundRealtime(
                &held, decision, fundRealtimeMerge(fetchedMap), kMonday1458, true, true);
            // What a save and the next load make of it.
            const auto saved = parseJson(dumpJson(merged.toJson()));
            ASSERT_TRUE(saved);
            // JSON has no way to write NaN or infinity, so one that slipped into the merged record
            // would not come back as the held number. With gsz spoiled, for example, the held 1.1
            // must survive although 14:55 is the newer time.
            EXPECT_EQ((*saved)[key], heldMap[key]);
        }
    }
}

TEST(FundRealtimeMerge, UnpickedPartsKeepTheHeldValues) {
    // At midday nothing is due for a complete record, so only the flags decide what is picked.
    const ChinaWallTime midday = china(4, 12, 0);
    Json heldMap = estimate(1.1, "2024-03-04 11:29");
    heldMap.update(nav("2024-03-01", 1.3));
    const FundSummary held = fundRealtimeMerge(heldMap);
    Json fetchedMap = estimate(1.2, "2024-03-04 11:30");
    fetchedMap.update(nav("2024-03-04", 1.4));
    const auto& decision = resolveRefreshSchedule(midday);

    // The fetched record is newer in both parts, 11:30 against 11:29 and 4 March against the 1st,
    // so it would win either pick; with both flags off neither part is taken from it.
    const FundSummary untouched =
        kMerge.mergeFundRealtime(&held, decision, fundRealtimeMerge(fetchedMap), midday, false, false);
    EXPECT_EQ(untouched.gsz(), 1.1);
    EXPECT_EQ(untouched.jzrq(), "2024-03-01");
    // The parts move independently: the NAV advances to 4 March while the estimate keeps its older
    // value.
    const FundSummary navOnly =
        kMerge.mergeFundRealtime(&held, decision, fundRealtimeMerge(fetchedMap), midday, true, false);
    EXPECT_EQ(navOnly.gsz(), 1.1);
    EXPECT_EQ(navOnly.jzrq(), "2024-03-04");

    // Without a held record the fetched one comes back unchanged.
    const FundSummary fetched = fundRealtimeMerge(fetchedMap);
    EXPECT_EQ(kMerge.mergeFundRealtime(nullptr, decision, fetched, midday, false, false).toJson(),
              fetched.toJson());
}

TEST(FundRealtimeMerge, ValuationFlagClearsOnlyForTheSoughtDay) {
    struct Case {
        const char* label;
        ChinaWallTime now;
        const char* heldTime;
        const char* fetchedTime;
        bool applyValuation;
        bool stillPending;
    };
    // To clear the flag, the call must be for a valuation, the estimate must not lose to the held
    // one, and its day must suit the hour. At 14:00 Friday's newer estimate is accepted; at 16:30,
    // after the close, the same answer leaves the flag set and Monday's is needed.
    const Case cases[] = {
        {"previous day's estimate after the close", china(4, 16, 30), "2024-03-01 14:00", "2024-03-01 15:00",
         true, true},
        {"previous day's estimate in the afternoon", china(4, 14, 0), "2024-03-01 14:00", "2024-03-01 15:00",
         true, false},
        {"today's estimate after the close", china(4, 16, 30), "2024-03-04 14:00", "2024-03-04 16:05", true,
         false},
        {"today's estimate in the evening", china(4, 20, 0), "2024-03-04 14:00", "2024-03-04 16:05", true,
         false},
        {"older than the held estimate", china(4, 14, 0), "2024-03-04 13:55", "2024-03-04 13:50", true, true},
        {"not a valuation answer", china(4, 14, 0), "2024-03-04 13:50", "2024-03-04 13:55", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const FundSummary held =
            fundRealtimeMerge(with(estimate(1.1, c.heldTime), "valuationPendingRefresh", true));
        const FundSummary merged = kMerge.mergeFundRealtime(&held, resolveRefreshSchedule(c.now),
                                                            fundRealtimeMerge(estimate(1.2, c.fetchedTime)),
                                                            c.now, false, c.applyValuation);
        EXPECT_EQ(FundRefreshMetadata::valuationPending(&merged), c.stillPending);
    }
    // An estimate without figures completes nothing.
    const FundSummary held =
        fundRealtimeMerge(with(estimate(1.1, "2024-03-04 13:50"), "valuationPendingRefresh", true));
    // The time is newer than the held 13:50, but with neither gsz nor gszzl there is no estimate
    // to accept. Clearing the flag here would drop the request for one with nothing gained.
    const FundSummary merged = kMerge.mergeFundRealtime(&held, resolveRefreshSchedule(china(4, 14, 0)),
                                                        fundRealtimeMerge({{"gztime", "2024-03-04 13:55"}}),
                                                        china(4, 14, 0), false, true);
    EXPECT_TRUE(FundRefreshMetadata::valuationPending(&merged));
}

TEST(FundRealtimeMerge, RealNavFlagClearsOnlyForACompleteCurrentNav) {
    struct Case {
        const char* label;
        ChinaWallTime now;
        const char* heldDate;
        Json fetched;
        bool applyRealNav;
        bool stillPending;
    };
    // How fresh the NAV must be depends on the window: at 20:00 on Tuesday that day's is needed,
    // at 15:30 Monday's is enough, and on Saturday Friday's is. A NAV older than the held one
    // leaves the flag set, and so does one with only a date and dwjz: its gaps cannot be filled
    // from the held NAV, which is of another date.
    const Case cases[] = {
        {"yesterday's NAV in a real-NAV window", china(5, 20, 0), "2024-03-01", nav("2024-03-04", 1.4), true,
         true},
        {"yesterday's NAV in the close snapshot window", china(5, 15, 30), "2024-03-01",
         nav("2024-03-04", 1.4), true, false},
        {"today's NAV in a real-NAV window", china(5, 20, 0), "2024-03-04", nav("2024-03-05", 1.5), true,
         false},
        {"Friday's NAV on Saturday", china(2, 10, 0), "2024-02-29", nav("2024-03-01", 1.3), true, false},
        {"older than the held NAV", china(5, 15, 30), "2024-03-04", nav("2024-03-01", 1.3), true, true},
        {"incomplete NAV",
         china(5, 15, 30),
         "2024-03-01",
         {{"jzrq", "2024-03-04"}, {"dwjz", 1.4}},
         true,
         true},
        {"not a NAV answer", china(5, 15, 30), "2024-03-01", nav("2024-03-04", 1.4), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const FundSummary held = fundRealtimeMerge(with(nav(c.heldDate, 1.2), "realNavPendingRefresh", true));
        // Valuation is off in all rows, so the outcome rests on the NAV part alone.
        const FundSummary merged = kMerge.mergeFundRealtime(
            &held, resolveRefreshSchedule(c.now), fundRealtimeMerge(c.fetched), c.now, c.applyRealNav, false);
        EXPECT_EQ(FundRefreshMetadata::realNavPending(merged), c.stillPending);
    }
}

TEST(FundRealtimeMerge, RefreshNeeds) {
    // The cases keep pointers to these decisions, so they are bound to names that outlive the
    // table.
    const auto& weekday1458 = resolveRefreshSchedule(kMonday1458);
    const ChinaWallTime monday20 = china(4, 20, 0);
    const auto& evening = resolveRefreshSchedule(monday20);
    const auto& midday = resolveRefreshSchedule(china(4, 12, 0));
    const ChinaWallTime saturday = china(2, 10, 0);
    const auto& weekend = resolveRefreshSchedule(saturday);

    // Complete in both parts, with Monday's estimate and Friday's NAV, so nothing is due at midday
    // and what a row expects follows from its own hour or its own change to this record.
    Json complete = estimate(1.1, "2024-03-04 11:29");
    complete.update(nav("2024-03-01", 1.3));
    struct Case {
        const char* label;
        std::optional<Json> held;
        const RefreshScheduleDecision* decision;
        ChinaWallTime now;
        FundRealtimeDecision expected;
    };
    // The expected pairs give real NAV first, then valuation. At 20:00 Friday's NAV is out of date
    // and Monday's ends the need; on Saturday Friday's is already the newest to expect, so only
    // the estimate is asked for. A pending flag, or a JSON null in a needed field, forces a
    // refresh even at midday, while noValuation overrides both the session and the pending flag.
    const Case cases[] = {
        {"no held record", std::nullopt, &midday, china(4, 12, 0), {true, true}},
        {"complete record at midday", complete, &midday, china(4, 12, 0), {false, false}},
        {"session refreshes estimates", complete, &weekday1458, kMonday1458, {false, true}},
        {"evening wants today's NAV", complete, &evening, monday20, {true, false}},
        {"evening with today's NAV",
         with(complete, "jzrq", "2024-03-04"),
         &evening,
         monday20,
         {false, false}},
        {"weekend: both flags set", complete, &weekend, saturday, {false, true}},
        {"marked pending",
         with(with(complete, "valuationPendingRefresh", true), "realNavPendingRefresh", true),
         &midday,
         china(4, 12, 0),
         {true, true}},
        {"no estimates even when pending",
         with(with(complete, "valuationPendingRefresh", true), "noValuation", true),
         &weekday1458,
         kMonday1458,
         {false, false}},
        {"estimate change missing",
         with(complete, "gszzl", nullptr),
         &midday,
         china(4, 12, 0),
         {false, true}},
        {"NAV date missing", with(complete, "jzrq", nullptr), &midday, china(4, 12, 0), {true, false}},
        {"NAV incomplete", with(complete, "zzl", nullptr), &midday, china(4, 12, 0), {true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The optional owns the record and current points into it, so it must live to the end of
        // the loop body. A null pointer stands for having no held record.
        const std::optional<FundSummary> held =
            c.held ? std::optional(fundRealtimeMerge(*c.held)) : std::nullopt;
        const FundSummary* current = held ? &*held : nullptr;
        // The combined answer must agree with the two single questions; holding them all to one
        // expectation keeps them from drifting apart.
        const FundRealtimeDecision diagnostics = kMerge.buildRealtimeDiagnostics(current, *c.decision, c.now);
        EXPECT_EQ(diagnostics.needsRealNav, c.expected.needsRealNav);
        EXPECT_EQ(diagnostics.needsValuation, c.expected.needsValuation);
        EXPECT_EQ(kMerge.needsRealNavRefresh(current, *c.decision, c.now), c.expected.needsRealNav);
        EXPECT_EQ(kMerge.needsValuationRefresh(current, *c.decision), c.expected.needsValuation);
    }
}

TEST(FundRealtimeMerge, FarFutureAnd1970DatesAreIgnored) {
    // Monday 2026-03-02 10:35; the window of outside dates runs from 1990-01-01 to 2026-03-04.
    const ChinaWallTime now = ChinaWallTime::fromFields(2026, 3, 2, 10, 35);
    const auto& decision = resolveRefreshSchedule(now);
    // The flag starts set and the estimate is Friday's, so the later results show whether an
    // answer was accepted or passed over.
    Json heldMap = with(estimate(1.1, "2026-02-27 15:00"), "valuationPendingRefresh", true);
    heldMap.update(nav("2026-02-27", 1.3));
    const FundSummary held = fundRealtimeMerge(heldMap);

    // A far-future estimate is ignored and completes nothing: the held one stays, still pending.
    const FundSummary afterFuture = kMerge.mergeFundRealtime(
        &held, decision, fundRealtimeMerge(estimate(9.99, "2099-12-31 15:00")), now, false, true);
    EXPECT_EQ(afterFuture.gztime(), "2026-02-27 15:00");
    EXPECT_EQ(afterFuture.gsz(), 1.1);
    EXPECT_TRUE(FundRefreshMetadata::valuationPending(&afterFuture));

    // The genuine estimate of the morning is then judged against the held one, not against 2099.
    const FundSummary afterGenuine = kMerge.mergeFundRealtime(
        &afterFuture, decision, fundRealtimeMerge(estimate(1.2, "2026-03-02 10:30")), now, false, true);
    EXPECT_EQ(afterGenuine.gztime(), "2026-03-02 10:30");
    EXPECT_EQ(afterGenuine.gsz(), 1.2);
    EXPECT_FALSE(FundRefreshMetadata::valuationPending(&afterGenuine));

    struct Case {
        const char* label;
        // Points at held or broken, which must outlive the table, or is null for no held record.
        const FundSummary* current;
        Json fetched;
        std::optional<std::string> gztime;
        std::optional<std::string> jzrq;
        std::optional<double> dwjz;
        bool stillPending;
    };
    // A record cached before the window was applied, holding a far-future estimate and NAV.
    Json brokenMap = with(estimate(9.99, "2099-12-31 15:00"), "valuationPendingRefresh", true);
    brokenMap.update(nav("2099-12-31", 9.99));
    const FundSummary broken = fundRealtimeMerge(brokenMap);
    Json genuine = estimate(1.2, "2026-03-02 10:30");
    genuine.update(nav("2026-02-27", 1.31));
    // The window includes its last day: 4 March, two days after the 2nd, is accepted in both parts
    // and clears the flag. Dates outside it leave the held values in place, or empty fields when
    // there is no held record. Held dates are judged too: 2099 in the cache gives way to 2 March
    // and 27 February, so a bad date once stored cannot block later refreshes.
    const Case cases[] = {
        {"a far-future NAV", &held, nav("2099-12-31", 9.99), "2026-02-27 15:00", "2026-02-27", 1.3, true},
        {"a 1970 NAV and estimate", &held, with(nav("1970-01-01", 8.8), "gztime", "1970-01-01 15:00"),
         "2026-02-27 15:00", "2026-02-27", 1.3, true},
        {"two days ahead is still inside", &held, with(nav("2026-03-04", 1.4), "gztime", "2026-03-04 09:30"),
         "2026-03-04 09:30", "2026-03-04", 1.4, false},
        {"a far-future record without a held one", nullptr,
         with(nav("2099-12-31", 9.99), "gztime", "2099-12-31 15:00"), std::nullopt, std::nullopt,
         std::nullopt, false},
        {"a held far-future record gives way to genuine values", &broken, genuine, "2026-03-02 10:30",
         "2026-02-27", 1.31, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Json fetchedMap = c.fetched;
        if (!fetchedMap.contains("gsz")) {
            // Gives a record without an estimate usable figures, so that its time alone decides.
            // The far-future NAV row has no gztime at all, and figures without a time neither
            // displace the held time nor clear the flag.
            fetchedMap.update(Json{{"gsz", 9.99}, {"gszzl", 0.5}});
        }
        const FundSummary merged =
            kMerge.mergeFundRealtime(c.current, decision, fundRealtimeMerge(fetchedMap), now, true, true);
        EXPECT_EQ(merged.gztime(), c.gztime);
        EXPECT_EQ(merged.jzrq(), c.jzrq);
        EXPECT_EQ(merged.dwjz(), c.dwjz);
        EXPECT_EQ(FundRefreshMetadata::valuationPending(&merged), c.stillPending);
        if (!c.gztime) {
            // When the time is refused its figures must go with it; a gsz of 9.99 left behind
            // would have no day by which to judge it.
            EXPECT_FALSE(merged.gsz() || merged.gszzl());
        }
    }
}
