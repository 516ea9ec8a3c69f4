/*
 * Tests the helpers that read a fund's raw JSON blocks: turning series values into China dates,
 * finding a block on the top level or under "raw", judging whether a stored module is out of date,
 * and merging the funds known from several places into the one on display. The staleness tests
 * write their records through the controller's own cache service, so writer and reader are checked
 * against each other. Time comes from fake clocks, and the machine's zone is set where a stamp
 * without a zone is read.
 */
#include "features/fund_detail/fund_detail_blocks.h"

#include "app/services/fund_detail_cache_service.h"
#include "core/json/json.h"
#include "data/models/fund_models.h"
#include "shared/china_time.h"
#include "support/china_instant.h"
#include "support/fake_clock.h"
#include "support/json_literal.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <ctime>

namespace varnelo {
namespace {

// Dereferences the parse result unchecked, so it takes only well-formed date keys.
std::chrono::sys_days detailBlocksDay(const char* key) {
    return *parseDateKey(key);
}

TEST(DetailSeriesDay, ReadsEpochNumbersAsChinaDatesWithinTheWindow) {
    const auto today = detailBlocksDay("2024-06-14");
    struct Case {
        Json value;
        const char* expected; // "" for none
    };
    // Numbers below 10^11 in size are read as seconds, larger ones as milliseconds: 978307200 and
    // 978307200000 both give 2001-01-01T00:00Z, which is 08:00 on the same day in China. The upper
    // end of the window is inclusive at two days past `today`, so from 2024-06-14 the 16th passes
    // and the 17th does not.
    const Case cases[] = {
        {Json(978307200000LL), "2001-01-01"},  // milliseconds before 2001 stay milliseconds
        {Json(978307200LL), "2001-01-01"},     // the same instant in seconds
        {Json("978307200000"), "2001-01-01"},  // a text of digits
        {Json(1718294400000LL), "2024-06-14"}, // 2024-06-13T16:00Z is the 14th in China
        {Json(99999999999LL), ""},             // 10^11 - 1 reads as seconds: year 5138
        {Json(-86400000LL), ""},               // before 1990
        {Json(1e16), ""},                      // far beyond the window
        {Json("2024-06-16"), "2024-06-16"},    // today + 2 days still counts
        {Json("2024-06-17"), ""},
        {Json("2024-03-01 15:00:00"), "2024-03-01"},
        {Json("abc"), ""},
        {Json(), ""},
        {Json(std::nan("")), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const auto day = detailSeriesDay(c.value, today);
        // Wrapped in a string to compare the text; comparing the bare pointers would test
        // addresses.
        if (std::string(c.expected).empty()) {
            EXPECT_FALSE(day.has_value());
        } else {
            // An assertion, not an expectation: it ends the test before the next line would
            // dereference an empty day.
            ASSERT_TRUE(day.has_value());
            EXPECT_EQ(dateKeyOf(*day), c.expected);
        }
    }
}

using testing::chinaInstant;
using testing::FakeClock;
using testing::json;

FundSummary blocksFund(const char* literal) {
    return FundSummary::fromJson(json(literal));
}

// The choice is made block by block: "raw" holds a "detail", so the nested one wins, but no
// "rating", so the top-level one is still found. A block of another kind, such as a list, reads as
// an empty map, which lets callers look up keys without checking for null.
TEST(DetailBlocks, ReadTheNestedRawMapOverTheTopLevelAndGiveEmptyMapsForOtherKinds) {
    // A fetched snapshot keeps its blocks under "raw"; the controller's cache keeps them on top.
    const FundSummary fund = blocksFund(R"({"code": "161725", "name": "白酒",
        "detail": {"from": "top"}, "rating": {"Jjpj": {}}, "managerSnapshot": [1, 2],
        "pingzhongdata": {"Data_performanceEvaluation": {"avr": 70}},
        "raw": {"detail": {"from": "nested"}, "performanceEvaluationSnapshot": {"raw": "not a map"}}})");
    EXPECT_EQ(detailBlockOf(&fund), json(R"({"from": "nested"})"));
    EXPECT_EQ(ratingDataOf(&fund), json(R"({"Jjpj": {}})"));
    EXPECT_EQ(managerSnapshotOf(&fund), Json::object()); // a list is no block
    EXPECT_EQ(detailRawOf(&fund)["detail"], json(R"({"from": "nested"})"));
    EXPECT_EQ(detailRawOf(nullptr), Json::object());
    // The snapshot's "raw" is no map, so the script's evaluation counts.
    EXPECT_EQ(performanceEvaluationDataOf(&fund, pingzhongdataOf(&fund)), json(R"({"avr": 70})"));

    // The opposite case: the stored snapshot has a usable "raw" map, so the evaluation comes from
    // there even though the script data is empty.
    const FundSummary snapshot = blocksFund(R"({"code": "161725",
        "performanceEvaluationSnapshot": {"raw": {"avr": 81}}})");
    EXPECT_EQ(performanceEvaluationDataOf(&snapshot, Json::object()), json(R"({"avr": 81})"));
}

// An empty map, a list in place of a map and a filled "trendSeries" do not count. A rating with
// one key does, although that key's value is itself empty, and a script block counts under "raw"
// as well.
TEST(DetailBlocks, CountOnlyANonEmptyDetailScriptOrRatingMapAsACachedSnapshot) {
    const struct {
        const char* fund;
        bool cached;
    } cases[] = {
        {R"({"code": "1"})", false},
        {R"({"code": "1", "detail": {}, "rating": [], "trendSeries": {"rows": [1]}})", false},
        {R"({"code": "1", "rating": {"Jjpj": {}}})", true},
        {R"({"code": "1", "raw": {"pingzhongdata": {"fS_name": "x"}}})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fund);
        const FundSummary fund = blocksFund(c.fund);
        EXPECT_EQ(hasCachedDetailSnapshot(&fund), c.cached);
    }
    EXPECT_FALSE(hasCachedDetailSnapshot(nullptr));
}

// A fund whose "detail" module was stored by the controller's cache service at `storedAt`.
FundSummary storedDetail(Instant storedAt) {
    // The cache service stamps a record with its clock's time, so this private clock backdates the
    // record while the caller's clock, which judges the age, stays at the test's now.
    FakeClock stamping(storedAt);
    const FundDetailCacheService cache(stamping);
    Json raw = json(R"({"code": "161725", "name": "白酒", "detail": {"FTYPE": "指数型"}})");
    // Indexing creates the missing "moduleCacheMeta" map on the way.
    raw["moduleCacheMeta"]["detail"] = cache.buildModuleCacheRecord("detail", raw["detail"]);
    return FundSummary::fromJson(raw);
}

// The machine's zone for the test's lifetime.
class DetailBlocksZone {
public:
    explicit DetailBlocksZone(const char* zone)
        : env_("TZ", QByteArray(zone)) {
        // Makes the C library take over the new TZ value, so local time conversions after this
        // line use `zone`.
        tzset();
    }
    ~DetailBlocksZone() { tzset(); }

private:
    testing::ScopedEnv env_;
};

// storedDetail() runs inside the zone loop, so a stamp is written and read back under the same
// machine zone; the verdicts must then agree in all three zones. The limit itself is stale: an age
// of 71:59:59 is fresh and 72:00:00 is not. A stamp in the future has a negative age and counts as
// fresh.
TEST(DetailStaleness, ReadsTheControllersLocalStampAndComparesOnTheLifetime) {
    const Instant now = chinaInstant(2026, 3, 2, 10);
    const Duration threeDays = std::chrono::hours(72);
    for (const char* zone : {"Asia/Shanghai", "America/Los_Angeles", "UTC"}) {
        SCOPED_TRACE(zone);
        DetailBlocksZone machineZone(zone);
        FakeClock clock(now);
        const struct {
            const char* name;
            Instant storedAt;
            bool stale;
        } cases[] = {
            {"3 days - 1 s", now - threeDays + std::chrono::seconds(1), false},
            {"exactly 3 days", now - threeDays, true},
            {"a week", now - 7 * std::chrono::hours(24), true},
            {"in the future", now + std::chrono::hours(5), false},
            {"just now", now, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const FundSummary fund = storedDetail(c.storedAt);
            EXPECT_EQ(shouldRefreshModule(&fund, "detail", std::nullopt, clock), c.stale);
        }
        // A lifetime of the caller's own: the holdings group tests "detail" at 7 days.
        const FundSummary fourDays = storedDetail(now - std::chrono::hours(96));
        EXPECT_TRUE(shouldRefreshModule(&fourDays, "detail", std::nullopt, clock));
        EXPECT_FALSE(shouldRefreshModule(&fourDays, "detail", 7 * std::chrono::hours(24), clock));
    }
}

// The 09:00 stamps lie within a day of the clock's 10:00 in any machine zone, far below the
// rating's three days, so it is the flag that forces those refreshes. The flag has to be a JSON
// true; the text "true" does not pass. The other cases lack a readable time, a record that is a
// map, or the record altogether.
TEST(DetailStaleness, RefreshesWithoutAUsableRecord) {
    FakeClock clock(chinaInstant(2026, 3, 2, 10));
    const char* const cases[] = {
        R"({"code": "1"})",
        R"({"code": "1", "moduleCacheMeta": {"rating": {"lastUpdatedAt": "2026-03-02T09:00:00.000",
            "hasUsableLocalData": false}}})",
        R"({"code": "1", "moduleCacheMeta": {"rating": {"lastUpdatedAt": "2026-03-02T09:00:00.000",
            "hasUsableLocalData": "true"}}})",
        R"({"code": "1", "moduleCacheMeta": {"rating": {"lastUpdatedAt": "yesterday",
            "hasUsableLocalData": true}}})",
        R"({"code": "1", "moduleCacheMeta": {"rating": {"hasUsableLocalData": true}}})",
        R"({"code": "1", "moduleCacheMeta": {"rating": "fresh"}})",
    };
    for (const char* literal : cases) {
        SCOPED_TRACE(literal);
        const FundSummary fund = blocksFund(literal);
        EXPECT_TRUE(shouldRefreshModule(&fund, "rating", std::nullopt, clock));
    }
    EXPECT_TRUE(shouldRefreshModule(nullptr, "rating", std::nullopt, clock));
}

TEST(DetailStaleness, ReadsStoredTimesWithAndWithoutZone) {
    // Stamps without a zone are read as the machine's local time, so the zone is pinned to make
    // 10:00 mean 10:00 in China. The stamps with "Z" or an offset carry their own: 02:00Z is the
    // same instant.
    DetailBlocksZone machineZone("Asia/Shanghai");
    const struct {
        const char* text;
        std::optional<Instant> instant;
    } cases[] = {
        {"2026-03-02T10:00:00.000", chinaInstant(2026, 3, 2, 10)},
        {"2026-03-02 10:00:00", chinaInstant(2026, 3, 2, 10)},
        {"2026-03-02T10:00:00.000123", chinaInstant(2026, 3, 2, 10, 0, 0, 123)},
        {"2026-03-02T02:00:00Z", chinaInstant(2026, 3, 2, 10)},
        {"2026-03-02T10:00:00+08:00", chinaInstant(2026, 3, 2, 10)},
        {"", std::nullopt},
        {"2026-13-02T10:00:00", std::nullopt},
        {"soon", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseModuleCacheTime(c.text), c.instant);
    }
}

// The last entry stands for names without a lifetime of their own, which get three days. The
// series that follow the daily value last one day, the position, scale, allocation and holder
// series seven.
TEST(DetailStaleness, GivesEachModuleItsLifetime) {
    const Duration day = std::chrono::hours(24);
    const struct {
        const char* module;
        Duration lifetime;
    } cases[] = {
        {"detail", 3 * day},
        {"history", day},
        {"periodReturns", day},
        {"trendSeries", day},
        {"sameRankSeries", day},
        {"percentRankSeries", day},
        {"positionSeries", 7 * day},
        {"scaleSeries", 7 * day},
        {"assetAllocationSeries", 7 * day},
        {"holderStructureSeries", 7 * day},
        {"rating", 3 * day},
        {"managerSnapshot", 3 * day},
        {"anything else", 3 * day},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        EXPECT_EQ(defaultModuleLifetime(c.module), c.lifetime);
    }
}

// The newest source that has a usable value wins per field. For `dwjz` that goes 1.0, 1.2, 1.3;
// `gsz` and `year1` exist only in the initial fund, `jzrq` only in the state's and `gszzl` only in
// the loaded one, so each survives the merge.
TEST(DetailDisplayFund, MergesStateOverInitialAndLoadedOverBothFieldByField) {
    const auto fund = [](const char* literal) { return std::optional<FundSummary>(blocksFund(literal)); };
    const auto initial =
        fund(R"({"code": "161725", "name": "排行榜名", "dwjz": 1.0, "gsz": 1.1, "year1": 5})");
    const auto state = fund(R"({"code": "161725", "name": "自选名", "dwjz": 1.2, "jzrq": "2026-02-27"})");
    const auto loaded = fund(R"({"code": "161725", "name": "", "dwjz": 1.3, "gszzl": 0.5})");

    const auto all = resolveFundDetailDisplayFund(initial, loaded, state);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->name(), "自选名"); // an empty newer name never wins
    EXPECT_EQ(all->dwjz(), 1.3);
    EXPECT_EQ(all->gsz(), 1.1);
    EXPECT_EQ(all->gszzl(), 0.5);
    EXPECT_EQ(all->jzrq(), "2026-02-27");
    EXPECT_EQ(all->year1(), 5);

    // A failed load (none) keeps what the route and the controller hold.
    const auto failed = resolveFundDetailDisplayFund(initial, std::nullopt, state);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->dwjz(), 1.2);
    EXPECT_EQ(failed->gsz(), 1.1);
    // The state's fund alone, the loaded fund alone, nothing.
    EXPECT_EQ(resolveFundDetailDisplayFund(std::nullopt, std::nullopt, state)->name(), "自选名");
    EXPECT_EQ(resolveFundDetailDisplayFund(std::nullopt, loaded, std::nullopt)->dwjz(), 1.3);
    EXPECT_FALSE(resolveFundDetailDisplayFund(std::nullopt, std::nullopt, std::nullopt));

    // A cached detail load hands back the state's own fund: the display fund is that fund, with
    // the same raw map (cards that skip an unchanged map skip it), not a merged copy.
    const auto same = resolveFundDetailDisplayFund(std::nullopt, state, state);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->identity(), state->identity());
    // Compares addresses, since an equal copy of the map would not let a card recognise it as
    // unchanged.
    EXPECT_EQ(&same->raw(), &state->raw());
    EXPECT_EQ(same->dwjz(), 1.2);
}

} // namespace
} // namespace varnelo
