/*
 * Checks how fund codes are collected from a state's watch list, holdings and groups, and how
 * loosely typed group JSON is brought into one fixed shape. States are either decoded from a
 * payload or assembled with copyWith, the latter so that raw values reach the service unchanged.
 * Code sets are compared through their value lists, so the order of the codes is part of what is
 * expected.
 */
#include "app/services/fund_scope_service.h"

#include "core/json/json_text.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/portfolio/payload_codec.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

using namespace varnelo;
using varnelo::testing::json;

namespace {

using Codes = std::vector<std::string>;

const FundScopeService scopes;

// A state read the way the controller gets one: decoded from a payload.
std::shared_ptr<const VarneloDataState> scopeStateOf(const char* payload) {
    return PayloadCodec().decode(json(payload));
}

// A state with groups and watch codes exactly as given (decode would not keep blanks in watch codes).
std::shared_ptr<const VarneloDataState> stateWith(const char* groups, CodeSet watchCodes = {}) {
    JsonList list;
    // Copies the groups one by one without sanitizing them, so missing names, duplicate ids and
    // extra fields stay in the state.
    for (const Json& group : json(groups)) {
        list.push_back(group);
    }
    return VarneloDataState::empty()->copyWith(
        {.watchCodes = std::move(watchCodes), .groups = std::move(list)});
}

} // namespace

TEST(FundScopeService, SanitizesGroupsIntoTheCanonicalForm) {
    const Json groups = json(R"([
        {"id":" g1 ","name":" 科技 ","sort":3,"codes":[" A ","A","","holding:alipay:B",null,7],"color":"x"},
        {"id":"g2","sort":1},
        {"id":"  ","name":"空"},
        "g3",
        {"id":"g4","name":"a","sort":3.9},
        {"id":"g5","name":"b","sort":" 4 "},
        {"id":"g6","name":"c","sort":"abc","codes":"A"},
        {"id":"g7","name":"d","sort":true}
    ])");
    // Codes are trimmed and deduplicated, blanks and null are dropped, and the number 7 becomes
    // "7". Entries without a name, with a blank id or that are no object disappear. A sort of 3.9
    // is cut to 3 and " 4 " is read as 4. Where sort is unusable the position among the kept
    // groups is used: g6 is the fourth kept group and gets 3, and g7 gets 4 because true is not
    // taken as a number.
    EXPECT_EQ(dumpJson(Json(scopes.sanitizeGroups(groups))),
              R"([{"id":"g1","name":"科技","sort":3,"codes":["A","holding:alipay:B","7"]},)"
              R"({"id":"g4","name":"a","sort":3,"codes":[]},)"
              R"({"id":"g5","name":"b","sort":4,"codes":[]},)"
              R"({"id":"g6","name":"c","sort":3,"codes":[]},)"
              R"({"id":"g7","name":"d","sort":4,"codes":[]}])");
    EXPECT_TRUE(scopes.sanitizeGroups(json(R"({"id":"g"})")).empty());
    // Reading the groups of a state sanitizes them too: the extra field goes and the missing sort
    // becomes position 0.
    const auto state = stateWith(R"([{"id":"g","name":"n","codes":["A"],"extra":1}])");
    EXPECT_EQ(dumpJson(Json(scopes.groups(*state))), R"([{"id":"g","name":"n","sort":0,"codes":["A"]}])");
}

// Holdings count under a bare code or a prefixed key. Inside a group, " G " is trimmed, while
// holding keys are skipped whatever the case of their prefix, so X and Y do not appear.
TEST(FundScopeService, TrackedCodesComeFromFundsLiveHoldingsAndGroups) {
    const auto state = scopeStateOf(R"({
        "watchCodes": ["W"],
        "platformHoldings": {"holding:alipay:H0": {"share": 0, "costAmount": 5},
                             "H1": {"share": 10, "costAmount": 10},
                             "holding:tiantian:NAN": {"share": 1, "costAmount": "NaN"}},
        "groups": [{"id": "g", "name": "n", "codes": [" G ", "holding:tiantian:X", "HOLDING:alipay:Y", ""]}]
    })");
    // The NaN holding is dropped on decode, but its placeholder fund still tracks the code.
    EXPECT_EQ(scopes.trackedFundCodes(*state).values(), (Codes{"W", "G", "H0", "H1", "NAN"}));

    // Held with a share of 0 is tracked but not a group holding.
    const auto grouped =
        scopeStateOf(R"({"platformHoldings": {"holding:alipay:H0": {"share": 0, "costAmount": 5},
                                                          "holding:tiantian:H1": {"share": 2, "costAmount": 2}},
                                     "groups": [{"id": "g", "name": "n", "codes": ["H0", "H1", "Z"]},
                                                {"id": "h", "name": "m", "codes": ["H1"]}]})");
    // H0 has no share and Z is not held. H1 sits in both groups but is listed once.
    EXPECT_EQ(scopes.groupHoldingCodes(*grouped).values(), (Codes{"H1"}));
    EXPECT_TRUE(scopes.groupHoldingCodes(*scopeStateOf(R"({"groups":[{"id":"g","name":"n","codes":["A"]}]})"))
                    .empty());
}

// The state is built without decoding, so no placeholder fund exists to keep a rejected holding's
// code. The NaN cost and the negative share therefore leave no trace, and the padded key comes out
// trimmed.
TEST(FundScopeService, TrackedCodesSkipHoldingsThatDoNotCount) {
    HoldingMap holdings;
    holdings.insertOrAssign("holding:tiantian:NAN",
                            HoldingEntry::fromJson(json(R"({"share":1,"costAmount":"NaN"})")));
    holdings.insertOrAssign("holding:alipay:NEG",
                            HoldingEntry::fromJson(json(R"({"share":-1,"costAmount":1})")));
    holdings.insertOrAssign(" LIVE ", HoldingEntry::fromJson(json(R"({"share":1,"costAmount":1})")));
    const auto state = VarneloDataState::empty()->copyWith({.holdings = std::move(holdings)});
    EXPECT_EQ(scopes.trackedFundCodes(*state).values(), (Codes{"LIVE"}));
}

TEST(FundScopeService, WatchScopes) {
    const auto state = stateWith(R"([{"id":"g1","name":"科技","codes":["A"," B ","holding:tiantian:C"]},)"
                                 R"({"id":"g2","codes":["B","D"]},{"id":"g1","name":"重复","codes":["E"]}])",
                                 CodeSet{" B ", "A", "holding:alipay:Z", "  "});
    // Watch codes are taken as they stand and group codes are trimmed, which is why " B " and "B"
    // both appear. Blanks and holding keys are left out.
    EXPECT_EQ(scopes.allGroupFundCodes(*state).values(), (Codes{" B ", "A", "B", "D", "E"}));
    // Two groups carry the id g1 and the first one wins, so E is missing here although the full
    // list above has it.
    EXPECT_EQ(scopes.groupFundCodes(*state, "g1").values(), (Codes{"A", "B"}));
    // The requested id is compared without trimming.
    EXPECT_TRUE(scopes.groupFundCodes(*state, " g1").empty());

    struct Case {
        const char* name;
        ObservationScope scope;
        Codes codes;
    };
    // A group scope without a usable id yields nothing instead of widening to all codes, and the
    // "all" scope ignores the group id it is given.
    const Case cases[] = {
        {"group", {.scope = "group", .groupId = "g2"}, {"B", "D"}},
        {"group with a blank id is not the watch list", {.scope = "group", .groupId = "  "}, {}},
        {"group without an id", {.scope = "group"}, {}},
        {"all", {.scope = "all", .groupId = "g2"}, {" B ", "A", "B", "D", "E"}},
        {"another scope", {.scope = "holding"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scopes.observationCodes(*state, c.scope).values(), c.codes);
    }

    // The code is trimmed before the lookup, so it matches both groups. The second has no name and
    // is reported under a placeholder.
    EXPECT_EQ(scopes.relatedGroupNames(*state, " B "), (Codes{"科技", "未命名分组"}));
    // C occurs only inside a holding key, which does not make it a member of the group.
    EXPECT_TRUE(scopes.relatedGroupNames(*state, "C").empty());
    EXPECT_TRUE(scopes.relatedGroupNames(*state, "").empty());
    EXPECT_TRUE(scopes.containsFund(*state, " D "));
    EXPECT_FALSE(scopes.containsFund(*state, "Z"));
    EXPECT_FALSE(scopes.containsFund(*state, " "));
}
