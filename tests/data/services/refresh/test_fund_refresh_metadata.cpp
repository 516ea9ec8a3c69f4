/*
 * These tests build fund records as JSON maps, run them through the static helpers of
 * FundRefreshMetadata and check the resulting keys or answers. The writing helpers change a map in
 * place, except markPending, which returns a changed copy. Most reading helpers take a FundSummary
 * parsed from the map, so a value passes through the model's own parsing before it is judged. The
 * pending flags and the close valuation evidence are linked: putting the valuation back to pending
 * removes the evidence.
 */
#include "core/json/json_text.h"
#include "data/models/fund_models.h"
#include "data/services/refresh/fund_refresh_metadata.h"

#include <gtest/gtest.h>

using namespace varnelo;
using Meta = FundRefreshMetadata;

namespace {

// Takes the map by value, so the shared base record stays unchanged from row to row. The date is
// fixed, while version, source and method are Json values, which lets a row pass a number, a text
// or null.
Json closeValuationEvidence(Json map, Json version, Json sourceId, Json method) {
    map["closeValuationVerifiedDate"] = "2024-03-04";
    map["closeValuationPolicyVersion"] = std::move(version);
    map["closeValuationSourceId"] = std::move(sourceId);
    map["closeValuationFinalizationMethod"] = std::move(method);
    return map;
}

} // namespace

TEST(FundRefreshMetadata, PendingOnlyWhenExactlyTrue) {
    struct Case {
        const char* label;
        Json value;
        bool pending;
    };
    // Only a JSON boolean true counts as pending. The text "true" and the number 1 must read as
    // false, so a loosely typed record does not set off a refresh.
    const Case cases[] = {
        {"boolean true", true, true}, {"text true", "true", false},    {"number 1", 1, false},
        {"text 1", "1", false},       {"boolean false", false, false}, {"null", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The same value goes under both flags, so each row checks both readers.
        const FundSummary fund = FundSummary::fromJson(
            {{"code", "000001"}, {"valuationPendingRefresh", c.value}, {"realNavPendingRefresh", c.value}});
        EXPECT_EQ(Meta::valuationPending(&fund), c.pending);
        EXPECT_EQ(Meta::realNavPending(fund), c.pending);
    }
    // The valuation reader takes a pointer and answers false for null; the NAV reader takes a
    // reference, so its empty case is a record without the key.
    EXPECT_FALSE(Meta::valuationPending(nullptr));
    EXPECT_FALSE(Meta::realNavPending(FundSummary::fromJson({{"code", "000001"}})));
}

TEST(FundRefreshMetadata, CurrentCloseValuationEvidence) {
    // The record's dataSource of 2 is what the stored source id has to match for the evidence to
    // count.
    const Json base = {{"code", "000001"}, {"dataSource", 2}};
    struct Case {
        const char* label;
        Json map;
        bool expected;
    };
    // Evidence is current when the stored version is 2, the stored source id equals dataSource and
    // the method is a known one. Numbers stored as text and blanks around the method are accepted.
    // With dataSource 2 and a stored source id of 1, the evidence belongs to another source and no
    // longer holds.
    const Case cases[] = {
        {"current", closeValuationEvidence(base, 2, 2, "window_closed"), true},
        {"terminal time, numbers as text", closeValuationEvidence(base, "2", "2", " source_terminal_time "),
         true},
        {"source changed since", closeValuationEvidence(base, 2, 1, "window_closed"), false},
        {"older rules", closeValuationEvidence(base, 1, 2, "window_closed"), false},
        {"no version", closeValuationEvidence(base, nullptr, 2, "window_closed"), false},
        {"unknown method", closeValuationEvidence(base, 2, 2, "manual"), false},
        {"nothing stored", base, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const FundSummary fund = FundSummary::fromJson(c.map);
        EXPECT_EQ(Meta::hasCurrentCloseValuationEvidence(&fund), c.expected);
    }
    EXPECT_FALSE(Meta::hasCurrentCloseValuationEvidence(nullptr));
}

TEST(FundRefreshMetadata, VerifyThenKeepPendingWritesTheFourKeysTogether) {
    Json map = {{"code", "000001"}, {"dataSource", 3}, {"valuationPendingRefresh", true}};
    Meta::completeValuation(map);
    // The source id 3 equals the record's dataSource, which is why the evidence reads as current
    // further down.
    Meta::verifyCloseValuation(map, "2024-03-04", "window_closed", 3);
    const FundSummary verified = FundSummary::fromJson(map);
    EXPECT_FALSE(Meta::valuationPending(&verified));
    EXPECT_EQ(Meta::closeValuationVerifiedDate(&verified), "2024-03-04");
    EXPECT_EQ(Meta::closeValuationFinalizationMethod(verified), "window_closed");
    // The caller never passes a version; verifyCloseValuation writes the current one itself.
    EXPECT_EQ(Meta::closeValuationPolicyVersion(verified), 2);
    EXPECT_EQ(Meta::closeValuationSourceId(verified), 3);
    EXPECT_TRUE(Meta::hasCurrentCloseValuationEvidence(&verified));

    // Going back to pending must remove all four evidence keys and set the flag again, which
    // leaves exactly the map this test began with. A leftover key would fail the deep comparison.
    Meta::keepValuationPending(map);
    EXPECT_TRUE(
        jsonDeepEquals(map, {{"code", "000001"}, {"dataSource", 3}, {"valuationPendingRefresh", true}}));

    // With no evidence to remove, the flag is simply added.
    Json bare = {{"code", "000002"}};
    Meta::keepValuationPending(bare);
    EXPECT_TRUE(jsonDeepEquals(bare, {{"code", "000002"}, {"valuationPendingRefresh", true}}));
    Meta::completeRealNav(bare);
    // Completion stores an explicit false instead of removing the key.
    EXPECT_EQ(bare["realNavPendingRefresh"], false);
    EXPECT_EQ(Meta::closeValuationVerifiedDate(nullptr), "");

    // Writers leave a value that is not a map alone.
    Json list = Json::array();
    Meta::completeValuation(list);
    Meta::keepValuationPending(list);
    Meta::verifyCloseValuation(list, "2024-03-04", "window_closed", 1);
    EXPECT_TRUE(list.empty());
}

TEST(FundRefreshMetadata, MarkPendingCopiesAndCleansLegacyNesting) {
    struct Case {
        const char* label;
        Json map;
        std::optional<std::string> identity;
        Json expected;
    };
    // Both flags end up true in every row, whatever they were before. A missing or empty identity
    // leaves the stored one as it is, and only a text with content replaces it. Under "raw", the
    // two flags and the identity are stripped: a map emptied by this is dropped, one that still
    // holds gsz stays with gsz alone, and a list is not touched.
    const Case cases[] = {
        {"empty identity keeps the stored one",
         {{"code", "000001"}, {"releaseRefreshIdentity", "1.0.0+1"}},
         std::string(),
         {{"code", "000001"},
          {"releaseRefreshIdentity", "1.0.0+1"},
          {"valuationPendingRefresh", true},
          {"realNavPendingRefresh", true}}},
        {"no identity",
         {{"code", "000001"}},
         std::nullopt,
         {{"code", "000001"}, {"valuationPendingRefresh", true}, {"realNavPendingRefresh", true}}},
        {"new identity",
         {{"code", "000001"}, {"releaseRefreshIdentity", "1.0.0+1"}, {"valuationPendingRefresh", false}},
         std::string("1.1.0+2"),
         {{"code", "000001"},
          {"releaseRefreshIdentity", "1.1.0+2"},
          {"valuationPendingRefresh", true},
          {"realNavPendingRefresh", true}}},
        {"legacy copy with only the flags is dropped",
         {{"code", "000001"},
          {"raw",
           {{"valuationPendingRefresh", true},
            {"realNavPendingRefresh", false},
            {"releaseRefreshIdentity", "x"}}}},
         std::nullopt,
         {{"code", "000001"}, {"valuationPendingRefresh", true}, {"realNavPendingRefresh", true}}},
        {"legacy copy keeps its other data",
         {{"code", "000001"}, {"raw", {{"valuationPendingRefresh", true}, {"gsz", 1.2}}}},
         std::nullopt,
         {{"code", "000001"},
          {"raw", {{"gsz", 1.2}}},
          {"valuationPendingRefresh", true},
          {"realNavPendingRefresh", true}}},
        {"legacy list left alone",
         {{"code", "000001"}, {"raw", {1, 2}}},
         std::nullopt,
         {{"code", "000001"},
          {"raw", {1, 2}},
          {"valuationPendingRefresh", true},
          {"realNavPendingRefresh", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The copy is taken before the call so that the last check can prove that markPending left
        // its input unchanged.
        const Json before = c.map;
        const Json marked = Meta::markPending(c.map, c.identity);
        EXPECT_TRUE(jsonDeepEquals(marked, c.expected)) << dumpJson(marked);
        EXPECT_EQ(c.map, before);
    }
}

TEST(FundRefreshMetadata, ReleaseIdentityComparesTrimmedText) {
    // The blanks are in the stored text, so the trimming has to happen on the stored side for the
    // first check to pass.
    const Json map = {{"releaseRefreshIdentity", " 1.2.0+7 "}};
    EXPECT_TRUE(Meta::hasReleaseIdentity(map, "1.2.0+7"));
    EXPECT_FALSE(Meta::hasReleaseIdentity(map, "1.2.0+8"));
    // A record without an identity matches the empty text.
    EXPECT_TRUE(Meta::hasReleaseIdentity(Json::object(), ""));
}
