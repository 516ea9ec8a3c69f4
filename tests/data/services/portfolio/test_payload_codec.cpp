/*
 * Checks the codec that turns a stored JSON payload into an immutable-style data state and writes
 * it back. Decoding normalises and filters the sections into typed facts and keeps the payload
 * itself as rawPayload; encoding writes the facts over that payload, so keys the models do not
 * know survive. Many tests compare dumped text rather than values, because key order and number
 * format must be stable too. The later tests cover legacy layouts, broken entries, non-finite
 * numbers and the reduced payload, called the residue, that a state may hold in place of the whole
 * one.
 */
#include "data/services/portfolio/payload_codec.h"

#include "core/json/json_text.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/sync/business_facts_comparison.h"
#include "data/services/sync/business_facts_document.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

using namespace varnelo;
using varnelo::testing::json;

namespace {

using Codes = std::vector<std::string>;

// Shared by all the tests here; being const, it cannot be reassigned or changed through a
// non-const call by one of them.
const PayloadCodec codec;

// Json keeps keys in insertion order, so this list shows where the encoder placed each key and not
// just that it exists.
std::vector<std::string> keysOfPayloadCodec(const Json& map) {
    std::vector<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it) {
        keys.push_back(it.key());
    }
    return keys;
}

// The decoded state is a temporary that lives until encode returns its own Json, so the result
// does not depend on it.
Json roundTrip(const Json& payload) {
    return codec.encode(*codec.decode(payload));
}

// A payload of the current generation with keys the records do not model at every level.
const char* kRichPayload = R"({
  "dataVersion": 7,
  "customSettings": {"notificationSettings": {"fundEnabled": false}},
  "funds": [
    {"code": "000002", "name": "债券", "dwjz": "1.0321", "jzrq": "2025-01-10", "memo": "长期",
     "reminderNavTarget": null, "history": {"allRows": [{"date": "2025-01-10", "nav": 1.0321}]},
     "consecutiveTrendSnapshot": {"days": 3}},
    {"code": "000001", "name": "白酒", "gsz": 1.2, "gszzl": "0.5", "valuationSource": "fundgz"}
  ],
  "watchCodes": ["000002", "000001"],
  "groups": [{"id": "g1", "name": "科技", "sort": 0, "codes": ["000003"], "color": "red"}],
  "platformHoldings": {
    "holding:alipay:000001": {"share": 100, "costAmount": 120.5, "firstPurchaseDate": "2024-03-01",
                              "code": "000001", "platform": "alipay", "source": "ocr"}
  },
  "transactions": {
    "000001": [{"id": "tx1", "type": "buy", "share": 100, "amount": 120.5, "date": "2024-03-01",
                "timestamp": 1709251200000, "platformId": "alipay", "confirmedAt": "x"}]
  },
  "dcaPlans": [{"id": "p1", "code": "000001", "platformId": "alipay", "holdingKey": "holding:alipay:000001",
                "enabled": true, "grossAmount": 100, "feeRate": 0.0015, "cycle": "weekly", "weeklyDay": 3,
                "startDate": "2024-03-04", "createdAt": "c", "updatedAt": "u", "note": "keep"}],
  "dcaExecutions": [{"id": "e1", "planId": "p1", "code": "000004", "status": "executed"}],
  "fundTags": [{"id": "t1", "name": "红利", "theme": "default", "codes": ["000005"]}],
  "clearedHoldings": {"000006": [{"share": 0, "clearedAt": "2024-01-01"}]},
  "fundDailyEarnings": {"all": {"000001": [{"date": "2025-01-10", "earnings": 1.5, "rate": 0.1}]},
                        "g1": {}}
})";

} // namespace

TEST(PayloadCodec, EmptyPayloadDecodesToTheEmptyState) {
    const Instant synced{std::chrono::seconds(1'736'500'000)};
    // The sync time and message are handed in beside the payload and must come out unchanged,
    // while the fields not given take their defaults: idle, not syncing, no refresh time.
    const auto state = codec.decode(Json::object(), {.lastSyncAt = synced, .lastSyncMessage = "已同步"});
    EXPECT_TRUE(state->rawPayload->is_object());
    EXPECT_TRUE(state->rawPayload->empty());
    EXPECT_TRUE(state->fundsByCode->empty());
    EXPECT_TRUE(state->holdings->empty());
    EXPECT_TRUE(state->watchCodes->empty());
    EXPECT_TRUE(state->groups->empty());
    EXPECT_EQ(state->refreshWindow, MarketRefreshWindow::idle);
    EXPECT_FALSE(state->isSyncingFromCloud);
    EXPECT_EQ(state->lastSyncAt, synced);
    EXPECT_FALSE(state->lastRefreshAt);
    EXPECT_EQ(state->lastSyncMessage, "已同步");
    // A payload that is not even a map decodes the same way.
    EXPECT_TRUE(codec.decode(json("[1]"))->rawPayload->empty());
}

TEST(PayloadCodec, DecodesEveryFactOfARichPayload) {
    const auto state = codec.decode(json(kRichPayload));
    // The two listed funds come first in payload order. Placeholders follow: 000003 from the
    // group, 000005 from the tag, 000004 from the plan execution and 000006 from the cleared
    // holdings.
    Codes funds;
    for (const auto& entry : *state->fundsByCode) {
        funds.push_back(entry.first);
    }
    // Payload order, then placeholders in the order the data refers to them.
    EXPECT_EQ(funds, (Codes{"000002", "000001", "000003", "000005", "000004", "000006"}));
    // A placeholder has no name of its own, so it carries its code as the name.
    EXPECT_EQ(state->fundsByCode->find("000003")->name(), "000003");
    EXPECT_EQ(state->watchCodes->values(), (Codes{"000002", "000001"}));
    EXPECT_EQ(*state->favorites, *state->watchCodes);
    ASSERT_TRUE(state->holdings->find("holding:alipay:000001"));
    EXPECT_EQ(state->holdings->find("holding:alipay:000001")->firstPurchaseDate(), "2024-03-01");
    // The stored trade has no "code", so it takes the key of the list it sits in.
    EXPECT_EQ(state->transactions->find("000001")->front().code(), "000001");
    EXPECT_EQ(state->dcaPlans->front().weeklyDay(), 3);
    EXPECT_EQ(state->tags->size(), 1u);
    EXPECT_EQ(state->clearedHoldings->find("000006")->size(), 1u);
    // The "all" scope is also exposed as the unscoped earnings map, which is why the lookup needs
    // no scope name.
    EXPECT_EQ(state->fundDailyEarnings->find("000001")->front().earnings, 1.5);
    // A scope with no points is kept as an empty map.
    ASSERT_TRUE(state->scopedFundDailyEarnings->find("g1"));
    EXPECT_TRUE(state->scopedFundDailyEarnings->find("g1")->empty());
}

TEST(PayloadCodec, RoundTripKeepsEveryKeyTheRecordsDoNotModel) {
    const Json original = json(kRichPayload);
    const Json encoded = roundTrip(original);

    EXPECT_EQ(encoded["dataVersion"], 7);
    // Execution records, custom settings and daily earnings must come through with equal content,
    // whichever of them the codec models.
    EXPECT_TRUE(jsonDeepEquals(encoded["customSettings"], original["customSettings"]));
    EXPECT_TRUE(jsonDeepEquals(encoded["dcaExecutions"], original["dcaExecutions"]));
    EXPECT_TRUE(jsonDeepEquals(encoded["fundDailyEarnings"], original["fundDailyEarnings"]));
    EXPECT_EQ(encoded["groups"][0]["color"], "red");

    const Json& funds = encoded["funds"];
    // Ascending code order, referenced funds only (000004 through the plan execution).
    Codes codes;
    // The payload lists 000002 before 000001, so this fails if the encoder keeps the payload's
    // fund order. The four funds after them are placeholders that now appear in the output.
    for (const Json& fund : funds) {
        codes.push_back(fund["code"].get<std::string>());
    }
    EXPECT_EQ(codes, (Codes{"000001", "000002", "000003", "000004", "000005", "000006"}));
    EXPECT_EQ(funds[0]["valuationSource"], "fundgz");
    EXPECT_EQ(funds[1]["memo"], "长期");
    // An explicit null is kept as null; dropping the key would lose the difference between a
    // cleared value and one that was never set.
    EXPECT_TRUE(funds[1]["reminderNavTarget"].is_null());
    EXPECT_EQ(funds[1]["history"]["allRows"][0]["nav"], 1.0321);
    // Trend snapshots have their own table.
    EXPECT_FALSE(funds[1].contains("consecutiveTrendSnapshot"));

    // The input has only "platformHoldings". The encoder writes the same records under "holdings"
    // as well, and the two sections must stay equal.
    const Json& holding = encoded["holdings"]["holding:alipay:000001"];
    EXPECT_EQ(holding["source"], "ocr");
    EXPECT_EQ(holding["firstPurchaseDate"], "2024-03-01");
    EXPECT_TRUE(jsonDeepEquals(encoded["platformHoldings"], encoded["holdings"]));
    EXPECT_EQ(encoded["transactions"]["000001"][0]["confirmedAt"], "x");
    EXPECT_EQ(encoded["dcaPlans"][0]["note"], "keep");
    // Tags are likewise written twice, though the input names only "fundTags".
    EXPECT_TRUE(jsonDeepEquals(encoded["fundTags"], encoded["tags"]));

    // Decoding the written payload and writing it again changes nothing.
    EXPECT_EQ(dumpJson(roundTrip(encoded)), dumpJson(encoded));
    // Nor does a trip through stored text.
    EXPECT_EQ(dumpJson(roundTrip(*parseJson(dumpJson(encoded)))), dumpJson(encoded));
}

// Trades written by this app, by an older one (another key order, an alias) and by a newer one (keys
// this app does not model, anywhere in the map): a stored payload and the cloud document made of it
// come back byte for byte, and the sync's comparisons see no change.
TEST(PayloadCodec, TradesOfEveryWriterRoundTripByteForByte) {
    // The first round trip brings the hand-written text into the codec's own form, and only that
    // form is held to byte equality. The trades differ on purpose: "a" is complete, "b" lacks some
    // fields, "c" has "fundCode" in place of "code", and "d" carries unknown keys between and
    // after the known ones.
    const Json stored = roundTrip(json(R"({
      "dataVersion": 3, "x-newer": {"k": [1, 2.5, null]},
      "funds": [{"code": "000001", "name": "白酒", "valuationSource": "fundgz", "memo": "长期"}],
      "watchCodes": ["000001"],
      "transactions": {
        "000001": [
          {"id": "a", "code": "000001", "type": "buy", "share": 10.5, "amount": 100.0, "date": "2025-01-02",
           "timestamp": 1735776000000, "platformId": "alipay", "isDca": false, "isHistoryOnly": false},
          {"id": "b", "code": "000001", "type": "sell", "share": 1.0, "date": "2025-01-03", "timestamp": 1,
           "memo": "m", "isDca": true},
          {"type": "buy", "id": "c", "fundCode": "000001", "amount": 5.0, "date": "2025-01-04",
           "timestamp": 2},
          {"id": "d", "code": "000001", "confirmedAt": "2025-01-05T10:00:00Z", "type": "buy", "share": 2.0,
           "date": "2025-01-05", "timestamp": 3, "isDca": false, "isHistoryOnly": false,
           "v3": {"lots": [{"n": 1}]}}
        ]
      }
    })"));
    // Text is compared instead of values so that a moved key or a 100.0 turned into 100 is caught.
    const std::string storedText = dumpJson(stored);
    EXPECT_EQ(dumpJson(roundTrip(stored)), storedText);
    // Going through text as well shows that parsing does not alter number types or key order.
    EXPECT_EQ(dumpJson(roundTrip(*parseJson(storedText))), storedText);
    const Json& trades = stored["transactions"]["000001"];
    // The codec reads a trade with "code" first; the rest keep their order.
    EXPECT_EQ(keysOfPayloadCodec(trades[0]), (Codes{"code", "id", "type", "share", "amount", "date",
                                                    "timestamp", "platformId", "isDca", "isHistoryOnly"}));
    // Trade "c" gains a leading "code" while its "fundCode" alias stays where it was. The two
    // flags it lacked are added at the end.
    EXPECT_EQ(keysOfPayloadCodec(trades[2]), (Codes{"code", "type", "id", "fundCode", "amount", "date",
                                                    "timestamp", "isDca", "isHistoryOnly"}));
    // With "code" moved to the front, "id" comes second, so the unknown "confirmedAt" keeps its
    // place right after them instead of being pushed to the end.
    EXPECT_EQ(keysOfPayloadCodec(trades[3])[2], "confirmedAt");
    EXPECT_EQ(dumpJson(trades[3]["v3"]), R"({"lots":[{"n":1}]})");
    EXPECT_EQ(stored["x-newer"], json(R"({"k": [1, 2.5, null]})"));

    // The document is decoded, encoded and sanitised a second time. If the codec altered anything
    // the sanitiser lets through, the second copy would differ from the first.
    const Json document = sanitizeUserConfigPayloadForRemote(stored, false);
    const Json again = sanitizeUserConfigPayloadForRemote(roundTrip(document), false);
    EXPECT_EQ(dumpJson(again), dumpJson(document));
    // Both comparisons report a difference through their optional, so nullopt means that the extra
    // trip is not taken for an edit.
    EXPECT_EQ(businessPayloadFactsMismatch(document, again, {}), std::nullopt);
    EXPECT_EQ(unmergedCloudChange(document, document, again), std::nullopt);
}

TEST(PayloadCodec, ExistingKeysKeepTheirPlaceAndNewOnesFollowInStepOrder) {
    // The input mixes sections the codec writes, unknown keys and legacy ones, in an order the
    // encoder would not choose itself.
    const Json encoded =
        roundTrip(json(R"({"customSettings":{},"transactions":{},"favorites":["A"],"x":1,"pendingTrades":[],)"
                       R"("groupHoldings":{},"notificationSettings":{"k":1}})"));
    // "customSettings", "transactions", "x" and "notificationSettings" keep their relative order.
    // "favorites", "pendingTrades" and "groupHoldings" are removed, and the sections that were
    // absent are appended in the encoder's fixed order, even when empty.
    EXPECT_EQ(
        keysOfPayloadCodec(encoded),
        (Codes{"customSettings", "transactions", "x", "notificationSettings", "funds", "watchCodes",
               "holdings", "platformHoldings", "dcaPlans", "groups", "tags", "fundTags", "clearedHoldings"}));
    // With no "watchCodes" in the payload the codes come from "favorites", so removing that key
    // loses nothing.
    EXPECT_EQ(encoded["watchCodes"], json(R"(["A"])"));
    EXPECT_EQ(encoded["notificationSettings"]["k"], 1);
}

TEST(PayloadCodec, PlaceholdersAreWrittenAndUnreferencedFundsAreNot) {
    // Z is listed as a fund but nothing refers to it; A is watched but has no fund entry.
    const auto state = codec.decode(json(R"({"watchCodes":["A"],"funds":[{"code":"Z","name":"孤儿"}]})"));
    ASSERT_TRUE(state->fundsByCode->find("Z"));
    EXPECT_EQ(state->fundsByCode->find("A")->name(), "A");
    const Json encoded = codec.encode(*state);
    // Decoding kept Z in the state, yet the encoder writes only referenced funds. A is written as
    // a placeholder with the model's default fields.
    EXPECT_EQ(dumpJson(encoded["funds"]),
              R"([{"code":"A","name":"A","dataSource":1,"showImageChart":false,"noValuation":false}])");
}

TEST(PayloadCodec, SortsWatchCodesAndFunds) {
    // Codes sort as text, not as numbers or in the order they were added, so "10" comes before
    // "A".
    const Json encoded = roundTrip(json(R"({"watchCodes":["B","A","C","10"]})"));
    EXPECT_EQ(encoded["watchCodes"], json(R"(["10","A","B","C"])"));
    EXPECT_EQ(encoded["funds"][0]["code"], "10");
}

TEST(PayloadCodec, RepairsGarbledNamesInItsOwnCopyOnly) {
    // The entry uses upper-case keys and has two names, of which the lower-case one is garbled.
    const Json payload = json(R"({"watchCodes":["1"],"funds":[{"CODE":"1","name":"白酒锟","NAME":"白酒"}]})");
    const Json before = payload;
    const auto state = codec.decode(payload);
    EXPECT_EQ(state->fundsByCode->find("1")->name(), "白酒");
    // The repair also reaches rawPayload, including the lower-case "code" key, so both views of
    // the state agree.
    EXPECT_EQ((*state->rawPayload)["funds"][0]["name"], "白酒");
    EXPECT_EQ((*state->rawPayload)["funds"][0]["code"], "1");
    // The caller's Json must stay untouched, since decode works on its own copy.
    EXPECT_EQ(dumpJson(payload), dumpJson(before));
    EXPECT_EQ(codec.encode(*state)["funds"][0]["name"], "白酒");
}

TEST(PayloadCodec, LaterFundEntryReplacesTheEarlierInPlace) {
    // " A " is trimmed and so is the same fund as "A". The last entry has no code and is skipped.
    const auto state = codec.decode(
        json(R"({"funds":[{"code":"A","name":"旧"},{"code":"B"},{"code":" A ","name":"新"},{"name":"x"}]})"));
    Codes codes;
    for (const auto& entry : *state->fundsByCode) {
        codes.push_back(entry.first);
    }
    // The replacement takes over the first entry's position: A still stands before B although its
    // data came later.
    EXPECT_EQ(codes, (Codes{"A", "B"}));
    EXPECT_EQ(state->fundsByCode->find("A")->name(), "新");
}

TEST(PayloadCodec, DropsWhatDoesNotCountOnDecode) {
    // Each section mixes entries that count with ones that do not: blank keys, wrong JSON types, a
    // negative share, and plans lacking an id or a code.
    const auto state = codec.decode(json(R"({
        "holdings": {"000001": {"share": 10, "costAmount": 12}, "000002": {"share": -5, "costAmount": 1},
                     " ": {"share": 1, "costAmount": 1}, "000003": 7},
        "transactions": {"  ": [{"id": "t"}], "A": [], "B": [{"id": "b", "code": "X"}, 3], "C": {}},
        "dcaPlans": [{"code": "A", "holdingKey": "holding:tiantian:A"}, {"id": "p", "holdingKey": "k"}, 5],
        "clearedHoldings": {"D": [], "E": [1, {"share": 0}]}
    })"));
    Codes holdingKeys;
    for (const auto& entry : *state->holdings) {
        holdingKeys.push_back(entry.first);
    }
    EXPECT_EQ(holdingKeys, (Codes{"holding:tiantian:000001"}));
    Codes tradeCodes;
    for (const auto& entry : *state->transactions) {
        tradeCodes.push_back(entry.first);
    }
    // The empty list under A is kept, while C is dropped because its value is a map and not a
    // list. In B the number 3 is skipped and the one real trade remains.
    EXPECT_EQ(tradeCodes, (Codes{"A", "B"}));
    EXPECT_TRUE(state->transactions->find("A")->empty());
    // The trade's own code wins over the key it is stored under.
    EXPECT_EQ(state->transactions->find("B")->front().code(), "X");
    // The first plan has no id, the second no code, and the third is not a map.
    EXPECT_TRUE(state->dcaPlans->empty());
    // Unlike trades, a fund with an empty list of cleared holdings is not kept.
    EXPECT_FALSE(state->clearedHoldings->contains("D"));
    EXPECT_EQ(state->clearedHoldings->find("E")->size(), 1u);

    const Json encoded = codec.encode(*state);
    // The bare code is written under its canonical key, the numbers become doubles, and the unit
    // cost is derived as 12 / 10 = 1.2.
    EXPECT_EQ(dumpJson(encoded["holdings"]),
              R"({"holding:tiantian:000001":{"share":10.0,"costAmount":12.0,"cost":1.2}})");
    EXPECT_TRUE(jsonDeepEquals(encoded["platformHoldings"], encoded["holdings"]));
}

TEST(PayloadCodec, EarningsScopesKeepOnlyDatedPoints) {
    struct Case {
        const char* earnings;
        const char* scopes;
    };
    // A blank date drops the point, and a code left with no points disappears while its scope
    // stays. The date's format is not checked, so "d" passes. A blank code is dropped, as is a
    // scope whose value is not a map, like "g".
    const Case cases[] = {
        {R"({"all":{"A":[{"date":"","earnings":1}]}})", R"({"all":{}})"},
        {R"({"all":{"A":[{"date":"d","earnings":"2"},7]," ":[{"date":"d"}]},"g":[]})", R"({"all":{"A":1}})"},
        {R"([])", R"({})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.earnings);
        Json payload = Json::object();
        payload["fundDailyEarnings"] = json(c.earnings);
        const auto state = codec.decode(payload);
        Json sizes = Json::object();
        // Only the number of points per code is collected, which keeps the expected text short and
        // still shows which scopes and codes exist.
        for (const auto& [scope, byCode] : *state->scopedFundDailyEarnings) {
            sizes[scope] = Json::object();
            for (const auto& [code, points] : byCode) {
                sizes[scope][code] = points.size();
            }
        }
        EXPECT_EQ(dumpJson(sizes), c.scopes);
    }
}

TEST(PayloadCodec, EncodesFactsOverAnotherPayload) {
    const auto state = codec.decode(json(R"({"watchCodes":["A"],"customSettings":{"v":1}})"));
    // Only two facts are set. The fund map comes from a state that watched A alone, so it holds no
    // entry for B.
    BusinessFacts facts{.fundsByCode = state->fundsByCode, .watchCodes = CodeSet{"A", "B"}};
    const Json merged = json(R"({"customSettings":{"v":2},"dataVersion":3,"watchCodes":["Q"]})");
    // Settings and unknown keys come from the payload passed in, not from the one the facts were
    // decoded from: "v" is 2 and not 1. The watch codes come from the facts and replace "Q".
    const Json encoded = codec.encodeBusinessFacts(facts, merged);
    EXPECT_EQ(encoded["customSettings"]["v"], 2);
    EXPECT_EQ(encoded["dataVersion"], 3);
    EXPECT_EQ(encoded["watchCodes"], json(R"(["A","B"])"));
    // B has no fund in the facts, so only A is written.
    EXPECT_EQ(encoded["funds"].size(), 1u);
    // The payload passed in is only a base; the encoder must not write into it.
    EXPECT_EQ(merged["watchCodes"], json(R"(["Q"])"));
}

// What a state keeps of its payload could drop the sections the codec writes: an encode reads only
// their keys (for their place), never their values. Over a payload whose written sections are null, or
// hold something else entirely, the same facts give the same bytes as over the whole payload.
TEST(PayloadCodec, WrittenSectionsOfTheRawPayloadDoNotReachTheEncode) {
    // These are the sections the encoder writes. One that is added there but not here would go
    // unchecked by this test.
    const char* const writtenKeys[] = {"funds",        "watchCodes",     "holdings", "platformHoldings",
                                       "transactions", "dcaPlans",       "groups",   "tags",
                                       "fundTags",     "clearedHoldings"};
    // The payloads cover a rich one, the same after an encode, one with legacy keys and
    // unreferenced leftovers, and one that holds nothing but legacy sections.
    const Json payloads[] = {
        json(kRichPayload),
        roundTrip(json(kRichPayload)),
        json(
            R"({"customSettings":{},"transactions":{"A":[{"id":"t","type":"buy","share":1}]},"favorites":["A"],)"
            R"("x":1,"pendingTrades":[],"groupHoldings":{},"holdings":{"A":{"share":2}},"dcaExecutions":)"
            R"([{"code":"B"}]})"),
        json(
            R"({"sections":[{"id":"all","codes":["A","  ","B"]},{"id":"g1","name":"科技","fundCodes":["C"]}]})"),
    };
    for (const Json& payload : payloads) {
        const auto state = codec.decode(payload);
        // The reference text: every variant below must encode to exactly these bytes.
        const std::string whole = dumpJson(codec.encode(*state));
        Json nulled = *state->rawPayload;
        Json foreign = *state->rawPayload;
        for (const char* key : writtenKeys) {
            // Only keys already present are overwritten. Adding a missing one would give it a
            // place in the key order and change the output for a reason this test is not about.
            if (nulled.contains(key)) {
                nulled[key] = nullptr;
                foreign[key] = json(R"({"stale":[1,2]})");
            }
        }
        SCOPED_TRACE(dumpJson(payload));
        // The facts are passed one by one, so the payload with nulls can contribute nothing but
        // key places and the keys the codec does not write.
        EXPECT_EQ(dumpJson(codec.encodeBusinessFacts(BusinessFacts{.fundsByCode = state->fundsByCode,
                                                                   .watchCodes = state->watchCodes,
                                                                   .groups = state->groups,
                                                                   .holdings = state->holdings,
                                                                   .transactions = state->transactions,
                                                                   .dcaPlans = state->dcaPlans,
                                                                   .tags = state->tags,
                                                                   .clearedHoldings = state->clearedHoldings},
                                                     nulled)),
                  whole);
        // Here the foreign sections sit inside the state itself; copyWith swaps the payload and
        // leaves the decoded facts as they are.
        EXPECT_EQ(dumpJson(codec.encode(*state->copyWith({.rawPayload = foreign}))), whole);
        // The residue the codec cuts: marked by a null "funds", which a payload no encode wrote lacks.
        const std::optional<Json> residue = codec.residueOf(*state->rawPayload);
        // The first two payloads have "funds" and must give a residue. The other two lack it, so
        // there is nothing to mark and no residue is returned.
        ASSERT_EQ(residue.has_value(), state->rawPayload->contains("funds"));
        if (residue) {
            const auto kept = state->copyWith({.rawPayload = *residue});
            EXPECT_TRUE(PayloadCodec::isResidue(*residue));
            // A state that holds only the residue must still encode to the full text, and
            // wholePayload must rebuild the same text from it.
            EXPECT_EQ(dumpJson(codec.encode(*kept)), whole);
            std::optional<Json> holder;
            EXPECT_EQ(dumpJson(codec.wholePayload(*kept, holder)), whole);
        }
    }
}

// A legacy watch list with one blank code used to be unreadable as a whole, and the next encode then
// wrote an empty "watchCodes" over it: the user's list was gone for good. The blank is now skipped.
TEST(PayloadCodec, LegacySectionsWithABlankCodeAreReadNotLost) {
    // The blank sits in the "all" list and a null in the group's list, so both kinds of unusable
    // code are covered. The group also uses the older key "fundCodes".
    const Json legacy = json(R"({"sections":[{"id":"all","codes":["A","  ","B"]},)"
                             R"({"id":"g1","name":"科技","fundCodes":["C",null]}],"favorites":["A","B"]})");
    const Json before = legacy;
    const auto state = codec.decode(legacy);
    EXPECT_EQ(state->watchCodes->values(), (Codes{"A", "B"}));
    // The "all" section becomes the watch list and not a group, so only g1 is left.
    ASSERT_EQ(state->groups->size(), 1u);
    // The group's codes move from "fundCodes" to "codes", without the null.
    EXPECT_EQ((*state->groups)[0]["codes"], json(R"(["C"])"));
    // A code known only from a legacy group still gets a placeholder fund.
    EXPECT_TRUE(state->fundsByCode->contains("C"));
    EXPECT_EQ(dumpJson(legacy), dumpJson(before));

    const Json encoded = codec.encode(*state);
    EXPECT_EQ(encoded["watchCodes"], json(R"(["A","B"])"));
    EXPECT_EQ(encoded["groups"][0]["id"], "g1");
    // Decoding the encoded payload shows that the list survives a save and not merely the first
    // read.
    const auto again = codec.decode(encoded);
    EXPECT_EQ(again->watchCodes->values(), (Codes{"A", "B"}));
    EXPECT_EQ(again->groups->size(), 1u);

    // The same through the facts reader alone, without touching its argument.
    EXPECT_EQ(codec.decodeBusinessFacts(legacy).watchCodes->values(), (Codes{"A", "B"}));
    EXPECT_EQ(dumpJson(legacy), dumpJson(before));
}

TEST(PayloadCodec, SectionsBrokenBeyondBlankCodesStayUnread) {
    // The entry "junk" is not a map, and that makes the whole section list unreadable, including
    // the "all" entry whose only flaw is a blank code.
    const auto state = codec.decode(json(R"({"sections":[{"id":"all","codes":["A",""]},"junk"]})"));
    EXPECT_TRUE(state->watchCodes->empty());
    // The decoder leaves them as they were for the sync to judge.
    EXPECT_EQ((*state->rawPayload)["sections"][0]["codes"], json(R"(["A",""])"));
}

// Plans from before plans carried a holding key used to be dropped on decode and then overwritten.
TEST(PayloadCodec, PlanWithoutHoldingKeyGetsTheKeyOfItsPlatformAndCode) {
    struct Case {
        const char* plan;
        const char* holdingKey;
    };
    // A missing or blank holding key is built from the platform and the trimmed code, with
    // tiantian when no platform is given: zhifubao and " 000001 " become "holding:alipay:000001".
    // A key that is already there is kept.
    const Case cases[] = {
        {R"({"id":"p","code":" 000001 ","platformId":"zhifubao"})", "holding:alipay:000001"},
        {R"({"id":"p","code":"000001"})", "holding:tiantian:000001"},
        {R"({"id":"p","code":"000001","holdingKey":"  "})", "holding:tiantian:000001"},
        {R"({"id":"p","code":"000001","holdingKey":"holding:alipay:000001"})", "holding:alipay:000001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plan);
        Json payload = Json::object();
        // Two unusable plans go in beside each case, one without an id and one without a code, to
        // show that filling in the key does not let them through.
        payload["dcaPlans"] =
            Json::array({json(c.plan), json(R"({"code":"000002"})"), json(R"({"id":"q"})")});
        const auto state = codec.decode(payload);
        ASSERT_EQ(state->dcaPlans->size(), 1u);
        EXPECT_EQ(state->dcaPlans->front().holdingKey(), c.holdingKey);
        const Json encoded = codec.encode(*state);
        ASSERT_EQ(encoded["dcaPlans"].size(), 1u);
        // The derived key is also written out, so the next load finds it in the payload.
        EXPECT_EQ(encoded["dcaPlans"][0]["holdingKey"], c.holdingKey);
    }
}

// A lenient read of "NaN" or "Infinity" is written as absent, so a save never fails and the encoded
// map equals what a reload gives.
TEST(PayloadCodec, NonFiniteNumbersAreWrittenAsAbsent) {
    // Non-finite values are given as strings because JSON has no literal for them. "month1" is a
    // numeric string too and shows that lenient reading still works for ordinary numbers.
    const Json payload = json(R"({"watchCodes":["1"],
        "funds":[{"code":"1","dwjz":"NaN","lastNav":"-Infinity","week1":"Infinity","zzl":"NaN","month1":"2"}],
        "transactions":{"1":[{"id":"t","amount":"NaN","share":"Infinity","price":1.5}]},
        "holdings":{"1":{"share":10,"costAmount":"NaN"},"2":{"share":"NaN","costAmount":1}},
        "dcaPlans":[{"id":"p","code":"1","grossAmount":"NaN"}],
        "fundDailyEarnings":{"all":{"1":[{"date":"d","earnings":"NaN"}]}}})");
    const Json encoded = roundTrip(payload);
    const Json& fund = encoded["funds"][0];
    EXPECT_FALSE(fund.contains("dwjz"));
    EXPECT_FALSE(fund.contains("lastNav"));
    EXPECT_FALSE(fund.contains("week1"));
    EXPECT_EQ(fund["month1"], 2.0);
    const Json& trade = encoded["transactions"]["1"][0];
    EXPECT_FALSE(trade.contains("amount"));
    EXPECT_FALSE(trade.contains("share"));
    EXPECT_EQ(trade["price"], 1.5);
    // Holdings whose numbers are not finite do not count and are dropped on decode.
    EXPECT_TRUE(encoded["holdings"].empty());
    EXPECT_FALSE(encoded["dcaPlans"][0].contains("grossAmount"));

    const std::string text = dumpJson(encoded);
    // Searching the whole text also covers fields not checked one by one above, such as "zzl" and
    // the earnings point.
    EXPECT_EQ(text.find("null"), std::string::npos);
    // Saved and loaded again, an absent number reads as the field's missing value (a plan amount of 0)
    // and everything else is as written.
    const Json reloaded = roundTrip(*parseJson(text));
    EXPECT_EQ(reloaded["dcaPlans"][0]["grossAmount"], 0.0);
    // Starts from the first encode and changes only the plan amount, so any other difference after
    // the reload fails the comparison. The assignment appends "grossAmount" as the plan's last
    // key, and the reload has to place it there too.
    Json expected = encoded;
    expected["dcaPlans"][0]["grossAmount"] = 0.0;
    EXPECT_EQ(dumpJson(reloaded), dumpJson(expected));
}
