/*
 * Checks how cache records for a fund's detail modules are built and how fetched data is merged
 * into a cached fund. Summaries are made from short JSON literals, passed through the service and
 * read back from the merged raw JSON, where moduleCacheMeta holds one record per module name. The
 * merges write records of the kind buildModuleCacheRecord returns, so the date rules of the first
 * test also explain the merge results. Time comes from a fake clock that stays put.
 */
#include "app/services/fund_detail_cache_service.h"

#include "core/json/json_text.h"
#include "support/fake_clock.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

using namespace varnelo;
using varnelo::testing::FakeClock;
using varnelo::testing::json;
using varnelo::testing::utcInstant;

namespace {

class FundDetailCacheServiceTest : public ::testing::Test {
protected:
    FakeClock clock_{utcInstant(2026, 3, 2, 2)};
    FundDetailCacheService cache_{clock_};

    // Overwrites any code in the literal, but adds the name just where the literal has none at its
    // top level.
    static FundSummary fund(const char* fields) {
        Json map = json(fields);
        map["code"] = "161725";
        if (!map.contains("name")) {
            map["name"] = "招商中证白酒";
        }
        return FundSummary::fromJson(map);
    }
    // Uses at(), which throws for a module without a record, so a missing record fails the test
    // instead of reading as null. The result refers into the summary, which has to outlive it.
    static const Json& recordOf(const FundSummary& fund, const char* module) {
        return fund.raw().at("moduleCacheMeta").at(module);
    }
};

TEST_F(FundDetailCacheServiceTest, RecordsTheDateOfTheNewestData) {
    struct Case {
        const char* data;
        // Json rather than a string, because null (the data is not an object) and an empty string
        // (an object without a date) are different answers.
        Json lastDataDate;
        bool usable;
    };
    // In the first case lastDataDate beats date, and in the second the blanks around the date are
    // trimmed. allRows is preferred to rows, and even an empty allRows keeps rows from being read,
    // hence the empty date there. A row that is a bare string gives no date. Data without a date
    // can still be usable; an empty object or list is not.
    const Case cases[] = {
        {R"({"lastDataDate": "2026-02-27", "date": "2020-01-01"})", "2026-02-27", true},
        {R"({"latestDate": " 2026-02-26 "})", "2026-02-26", true},
        {R"({"lastDate": "2026-02-25"})", "2026-02-25", true},
        {R"({"reportDate": "2025-12-31"})", "2025-12-31", true},
        {R"({"date": "2026-02-24"})", "2026-02-24", true},
        // A present but null key is skipped; an empty one leads to the rows.
        {R"({"lastDataDate": null, "date": "2026-02-23"})", "2026-02-23", true},
        {R"({"lastDataDate": "", "rows": [{"date": "2026-02-20"}]})", "2026-02-20", true},
        {R"({"allRows": [{"date": "2026-02-19"}], "rows": [{"date": "2000-01-01"}]})", "2026-02-19", true},
        {R"({"allRows": [], "rows": [{"date": "2000-01-01"}]})", "", true},
        {R"({"rows": ["2026-02-18"]})", "", true},
        {R"({})", "", false},
        {R"([{"date": "2026-02-17"}])", nullptr, true},
        {R"([])", nullptr, false},
        {R"("text")", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        const Json record = cache_.buildModuleCacheRecord("history", json(c.data));
        EXPECT_EQ(record["lastDataDate"], c.lastDataDate);
        EXPECT_EQ(record["hasUsableLocalData"], c.usable);
        EXPECT_EQ(record["lastCheckedAt"], record["lastUpdatedAt"]);
        const std::string stamp = record["lastCheckedAt"];
        // A stamp such as 2026-01-01T00:00:00.000 has 10 + 1 + 12 = 23 characters, with
        // milliseconds and no zone.
        EXPECT_EQ(stamp.size(), 23U) << stamp;
        EXPECT_EQ(stamp.find('Z'), std::string::npos);
        std::vector<std::string> keys;
        for (const auto& [key, value] : record.items()) {
            keys.push_back(key);
        }
        // The order counts: this list is not alphabetical, so the Json type has to keep keys in
        // the order of insertion.
        EXPECT_EQ(keys, (std::vector<std::string>{"lastCheckedAt", "lastUpdatedAt", "lastDataDate",
                                                  "hasUsableLocalData", "ttlCategory"}));
    }
}

TEST_F(FundDetailCacheServiceTest, TtlCategoriesByModule) {
    for (const char* module : {"history", "trendSeries", "sameRankSeries", "percentRankSeries"}) {
        EXPECT_EQ(FundDetailCacheService::ttlCategoryOf(module), "daily") << module;
    }
    for (const char* module :
         {"positionSeries", "scaleSeries", "assetAllocationSeries", "holderStructureSeries"}) {
        EXPECT_EQ(FundDetailCacheService::ttlCategoryOf(module), "weekly") << module;
    }
    // Every other module, including the realtime ones the screens' notes call "high".
    for (const char* module : {"detail", "rating", "pingzhongdata", "valuation", "realNav", "anything"}) {
        EXPECT_EQ(FundDetailCacheService::ttlCategoryOf(module), "snapshot") << module;
    }
}

// Two rules apply. confirmDays, showImageChart and noValuation keep the cached value even against
// a fetched one, while dataSource and valuationSource give way as soon as the fetch names its own,
// so 3 becomes 2 in the second merge.
TEST_F(FundDetailCacheServiceTest, ANetworkSnapshotKeepsTheFundsOwnSettings) {
    const FundSummary cached = fund(R"({"gsz": 1.0, "dataSource": 3, "confirmDays": 2, "showImageChart": true,
                                       "noValuation": true, "valuationSource": "sina", "memo": "长期"})");
    const FundSummary fetched =
        fund(R"({"gsz": 1.2, "confirmDays": 1, "showImageChart": false, "noValuation": false})");
    const FundSummary merged = cache_.mergeNetworkSnapshot(cached, fetched);
    EXPECT_EQ(merged.gsz(), 1.2);
    EXPECT_EQ(merged.dataSource(), 3);
    EXPECT_EQ(merged.confirmDays(), 2);
    EXPECT_TRUE(merged.showImageChart());
    EXPECT_TRUE(merged.noValuation());
    EXPECT_EQ(merged.raw()["valuationSource"], "sina");
    EXPECT_EQ(merged.raw()["memo"], "长期");

    const FundSummary named =
        cache_.mergeNetworkSnapshot(cached, fund(R"({"dataSource": 2, "valuationSource": "tt"})"));
    EXPECT_EQ(named.dataSource(), 2);
    EXPECT_EQ(named.raw()["valuationSource"], "tt");

    const FundSummary neither = cache_.mergeNetworkSnapshot(fund("{}"), fund("{}"));
    EXPECT_FALSE(neither.raw().contains("valuationSource"));
}

// Module data is found at the top level, in the nested raw block and under the Data_ keys of
// pingzhongdata. History's stored 2025-01-01 therefore gives way to 2026-02-27, the date in its
// fetched rows.
TEST_F(FundDetailCacheServiceTest, ADetailSnapshotRebuildsTheRecordsOfWhatItCarries) {
    const FundSummary cached = fund(R"({"moduleCacheMeta": {"rating": {"lastDataDate": "2025-01-01"},
                                       "history": {"lastDataDate": "2025-01-01"}}})");
    const FundSummary fetched =
        fund(R"({"raw": {"history": {"rows": [{"date": "2026-02-27"}]}, "name": "内层"},
        "detail": {"reportDate": "2025-12-31"},
        "pingzhongdata": {"Data_assetAllocation": {"series": [1]}, "Data_holderStructure": [],
                          "Data_currentFundManager": [{"name": "A"}]}})");
    const FundSummary merged = cache_.mergeDetailSnapshot(cached, fetched);
    // The nested raw block moved up; the fund's own keys win.
    EXPECT_EQ(merged.name(), "招商中证白酒");
    EXPECT_FALSE(merged.raw().contains("raw"));
    EXPECT_EQ(recordOf(merged, "history")["lastDataDate"], "2026-02-27");
    EXPECT_EQ(recordOf(merged, "detail")["lastDataDate"], "2025-12-31");
    EXPECT_EQ(recordOf(merged, "detail")["ttlCategory"], "snapshot");
    EXPECT_EQ(recordOf(merged, "assetAllocationSeries")["ttlCategory"], "weekly");
    // The manager data is a list, and a list gives a null date.
    EXPECT_TRUE(recordOf(merged, "managerSnapshot")["lastDataDate"].is_null());
    // An empty list counts as not carried, so no record is written for it.
    EXPECT_FALSE(merged.raw()["moduleCacheMeta"].contains("holderStructureSeries"));
    // A record of a module the snapshot does not carry stays.
    EXPECT_EQ(recordOf(merged, "rating")["lastDataDate"], "2025-01-01");
}

// A bare list has no date, so its new record would hold null; the stored 2026-01-01 is kept
// instead, while the check time is renewed.
TEST_F(FundDetailCacheServiceTest, ArtifactsKeepAStoredDateTheNewRecordLacks) {
    const FundSummary cached = fund(R"({"trendSeries": [1, 2], "moduleCacheMeta": {"trendSeries":
        {"lastCheckedAt": "2026-01-01T00:00:00.000", "lastDataDate": "2026-01-01", "hasUsableLocalData": true}}})");
    const FundSummary merged =
        cache_.mergeArtifacts(cached, json(R"({"trendSeries": [1, 2, 3], "rating": null})"));
    EXPECT_EQ(merged.raw()["trendSeries"], json("[1, 2, 3]"));
    const Json& record = recordOf(merged, "trendSeries");
    EXPECT_EQ(record["lastDataDate"], "2026-01-01");
    EXPECT_NE(record["lastCheckedAt"], "2026-01-01T00:00:00.000");
    EXPECT_FALSE(merged.raw().contains("rating"));

    // Nulls only: nothing changes, no record is written.
    const FundSummary plain = fund(R"({"gsz": 1.0})");
    const FundSummary unchanged = cache_.mergeArtifacts(plain, json(R"({"history": null})"));
    EXPECT_TRUE(jsonDeepEquals(unchanged.toJson(), plain.toJson()));
    // An empty list never replaces stored data, but its record says there is nothing usable.
    const FundSummary emptied = cache_.mergeArtifacts(cached, json(R"({"trendSeries": []})"));
    EXPECT_EQ(emptied.raw()["trendSeries"], json("[1, 2]"));
    // The flag describes the list just fetched, not the stored [1, 2] that was kept, so the two
    // can disagree.
    EXPECT_EQ(recordOf(emptied, "trendSeries")["hasUsableLocalData"], false);
}

} // namespace
