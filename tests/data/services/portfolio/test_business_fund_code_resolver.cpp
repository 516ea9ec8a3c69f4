/*
 * Checks how fund codes, groups, tags and holdings are read from a JSON payload that may use
 * current or legacy keys. The readers share one rule: a current key that is present wins over its
 * legacy counterpart even when its value is malformed, so an emptied list is not refilled from old
 * data. The legacy "sections" list serves two readers, its "all" entries giving the watch list and
 * its ordinary entries the groups. The last test covers the reader that joins the codes of all
 * these sources into one list without duplicates. Tests share no state; each parses its own
 * literals.
 */
#include "data/services/portfolio/business_fund_code_resolver.h"

#include "core/json/json_text.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

using namespace varnelo;
using varnelo::testing::json;

namespace {

using Codes = std::vector<std::string>;

Codes watchCodes(const char* payload) {
    // The codes are compared as a vector, so the cases fix their order as well as their content.
    return watchCodesFromPayload(json(payload)).values();
}

std::string dumpList(const JsonList& list) {
    // Comparing text also pins the key order and the number types, so "sort":5 and "sort":"5"
    // differ.
    return dumpJson(Json(list));
}

} // namespace

// The generations of the watch list and which source wins.
TEST(PayloadFactReaders, WatchCodesPreferTheCurrentKeyThenLegacyForms) {
    struct Case {
        const char* name;
        const char* payload;
        Codes codes;
    };
    // An "all" section settles the search even when it yields no codes, and so does an invalid
    // sections list: one blank code or missing id gives an empty result, not the favorites. Only a
    // valid list without an "all" section lets favorites through. Ids are trimmed, so " all " with
    // A and "all" with B, A join to A, B.
    const Case cases[] = {
        {"empty watchCodes hides favorites", R"({"watchCodes":[],"favorites":["A"]})", {}},
        {"malformed watchCodes hides everything", R"({"watchCodes":"A","favorites":["A"]})", {}},
        {"favorites trimmed and de-duplicated", R"({"favorites":[" A ","","A","B",null]})", {"A", "B"}},
        {"the all section",
         R"({"sections":[{"id":"all","codes":["A"]},{"id":"g1","fundCodes":["B"]}]})",
         {"A"}},
        {"an all section without codes ends the search",
         R"({"sections":[{"id":"all"}],"favorites":["F"],"groups":[{"codes":["G"]}]})",
         {}},
        {"every all section counts",
         R"({"sections":[{"id":" all ","fundCodes":["A"]},{"id":"all","codes":["B","A"]}]})",
         {"A", "B"}},
        {"codes wins over fundCodes even when null",
         R"({"sections":[{"id":"all","codes":null,"fundCodes":["A"]}],"favorites":["F"]})",
         {}},
        {"sections without all fall back to favorites",
         R"({"sections":[{"id":"g1","codes":["B"]}],"favorites":["F"]})",
         {"F"}},
        {"a blank code invalidates the sections",
         R"({"sections":[{"id":"all","codes":["A"," "]}],"favorites":["F"]})",
         {}},
        {"a section without id invalidates them", R"({"sections":[{"codes":["A"]}],"favorites":["F"]})", {}},
        {"groups stand in for the watch list",
         R"({"groups":[{"id":"g","codes":["A","B"]},{"codes":["B","C"]}]})",
         {"A", "B", "C"}},
        {"groups without codes fall back to favorites",
         R"({"groups":[{"id":"g","codes":[]}],"favorites":["F"]})",
         {"F"}},
        {"nothing", R"({})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(watchCodes(c.payload), c.codes);
    }
}

TEST(PayloadFactReaders, LegacyWatchSourceAndValidity) {
    struct Case {
        const char* payload;
        bool validSections;
        bool legacySource;
    };
    // Null codes are valid while a text, a blank code or an entry that is no object spoils the
    // whole list. For "favorites" and "watchCodes" the mere presence of the key makes a source,
    // whatever its value; sections count only when they are valid and hold an "all" entry.
    const Case cases[] = {
        {R"({"sections":[]})", true, false},
        {R"({"sections":[{"id":"all","codes":null}]})", true, true},
        {R"({"sections":[{"id":"g","codes":["A"]}]})", true, false},
        {R"({"sections":[{"id":"all","codes":[""]}]})", false, false},
        {R"({"sections":[{"id":"all","codes":"A"}]})", false, false},
        {R"({"sections":[{"id":"all"},5]})", false, false},
        {R"({"sections":{}})", false, false},
        {R"({"favorites":null})", false, true},
        {R"({"watchCodes":7})", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const Json payload = json(c.payload);
        EXPECT_EQ(hasValidLegacyWatchSections(payload), c.validSections);
        EXPECT_EQ(hasLegacyWatchCodesSource(payload), c.legacySource);
    }
}

TEST(PayloadFactReaders, LegacyGroupsComeFromTheOtherSections) {
    // The "all" entry, the "holding:" id and the "holding-child" kind must not turn into groups;
    // the other three entries do.
    const Json payload =
        json(R"({"sections":[{"id":"all","codes":["A"]},{"id":"holding:alipay"},)"
             R"({"id":"x","kind":"holding-child"},{"id":"g1","name":"Tech","fundCodes":["B","B"," C "]},)"
             R"({"id":"g2","name":null,"sort":"5","codeAddedAt":{"D":"t"},"codes":["D"]},)"
             R"({"id":3,"name":"  ","sort":2.7}]})");
    // Sort values are read leniently: missing gives 0, the text "5" gives 5 and 2.7 is cut to 2. A
    // null name falls back to the id, but a blank one becomes "". The numeric id 3 turns into
    // text, and "codeAddedAt" appears only where the section had it.
    EXPECT_EQ(dumpList(legacyGroupsFromSections(payload)),
              R"([{"id":"g1","name":"Tech","sort":0,"codes":["B","C"]},)"
              R"({"id":"g2","name":"g2","sort":5,"codes":["D"],"codeAddedAt":{"D":"t"}},)"
              R"({"id":"3","name":"","sort":2,"codes":[]}])");
    // With no "groups" key in the payload, the preferred reader answers with the groups made from
    // the sections.
    EXPECT_EQ(dumpList(preferredGroupRecordsFromPayload(payload)),
              dumpList(legacyGroupsFromSections(payload)));
    // An invalid list makes no groups at all.
    EXPECT_TRUE(legacyGroupsFromSections(json(R"({"sections":[{"id":"g","codes":["A",""]}]})")).empty());
}

TEST(PayloadFactReaders, PresentCurrentKeysWinEvenWhenMalformed) {
    const Json groupsAsMap = json(R"({"groups":{"id":"g"},"sections":[{"id":"g1","codes":["B"]}]})");
    // The map under "groups" is no list, yet it still keeps g1 of the sections from being used.
    EXPECT_TRUE(preferredGroupRecordsFromPayload(groupsAsMap).empty());
    // Entries that are not objects are dropped, while unknown keys such as "x" pass through
    // unchanged.
    EXPECT_EQ(dumpList(preferredGroupRecordsFromPayload(json(R"({"groups":[{"id":"g","x":1},3]})"))),
              R"([{"id":"g","x":1}])");

    EXPECT_TRUE(preferredTagRecordsFromPayload(json(R"({"fundTags":[],"tags":[{"codes":["A"]}]})")).empty());
    EXPECT_EQ(preferredTagRecordsFromPayload(json(R"({"tags":[{"codes":["A"]},"x"]})")).size(), 1u);

    // A null still counts as present, so the old "holdings" are not consulted.
    EXPECT_TRUE(
        platformHoldingsFromPayload(json(R"({"platformHoldings":null,"holdings":{"A":{}}})")).empty());
    EXPECT_EQ(dumpJson(platformHoldingsFromPayload(json(R"({"holdings":{"A":{"share":1}}})"))),
              R"({"A":{"share":1}})");
}

TEST(PayloadFactReaders, TagCodes) {
    struct Case {
        const char* tag;
        Codes codes;
    };
    // The choice between "codes" and "fundCodes" also goes by presence: null "codes" give an empty
    // list although "fundCodes" holds C. A tag that is no object has no codes.
    const Case cases[] = {
        {R"({"codes":[" A ","","A","B"]})", {"A", "B"}},
        {R"({"fundCodes":["C"]})", {"C"}},
        {R"({"codes":null,"fundCodes":["C"]})", {}},
        {R"(["A"])", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(fundCodesFromTag(json(c.tag)), c.codes);
    }
}

TEST(PayloadFactReaders, BusinessCodesInTheirOrder) {
    // A holding key may carry a prefix: "holding:alipay:B" contributes just B.
    EXPECT_EQ(businessFundCodesFromPayload(
                  json(R"({"watchCodes":["A"],"holdings":{"holding:alipay:B":{}},"transactions":{"C":[]},)"
                       R"("dcaPlans":[{"code":"D"}],"clearedHoldings":{"E":[]}})"))
                  .values(),
              (Codes{"A", "B", "C", "D", "E"}));
    // The payload lists its keys in reverse, which shows that the order of the result comes from
    // the reader's fixed sequence of sources, from watch codes to cleared holdings. The A repeated
    // in the group is kept once, " C " and " D " are trimmed, and the blank code and the execution
    // that is just 1 are skipped.
    EXPECT_EQ(
        businessFundCodesFromPayload(
            json(
                R"({"clearedHoldings":{"H":[]},"dcaPlans":[{"code":"G"}],"dcaExecutions":[{"code":"F"},1],)"
                R"("fundTags":[{"fundCodes":["E"]}],"transactions":{" D ":[]},"platformHoldings":{" C ":{}},)"
                R"("groups":[{"codes":["B","A"]}],"watchCodes":["A",""]})"))
            .values(),
        (Codes{"A", "B", "C", "D", "E", "F", "G", "H"}));
}
