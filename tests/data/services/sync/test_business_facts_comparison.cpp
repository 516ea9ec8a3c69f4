/*
 * Checks how a local fund document is compared with the copy read back from the cloud, by
 * asserting the exact message or the absence of one. The first group of tests feeds small
 * hand-written JSON to the comparison functions, mostly through tables of cases whose name is put
 * in the trace on failure. The second group builds large or legacy documents, sends them through
 * the upload form, JSON text and normalisation in `readBack`, and then runs the same comparisons
 * on the result. There the original document and its upload form must both agree with what came
 * back.
 */
#include "data/services/sync/business_facts_comparison.h"

#include "core/json/json_text.h"
#include "data/services/sync/business_facts_document.h"
#include "data/services/sync/cloud_document_normalization.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace varnelo;
using varnelo::testing::json;

namespace {

// A document with something in every module the comparison looks at.
const char* kExpected = R"({
  "funds": [{"code": "000001", "name": "A", "memo": "m"}, {"code": "000002", "name": "B"}],
  "watchCodes": ["000001", "000002"],
  "groups": [{"id": "g1", "name": "G1", "sort": 0, "codes": ["000001", "000002"]},
             {"id": "g2", "name": "G2", "sort": 1, "codes": []}],
  "platformHoldings": {"holding:tiantian:000001": {"share": 10, "costAmount": 12.5}},
  "fundTags": [{"id": "t", "name": "T", "codes": ["000001", "000002"]}],
  "clearedHoldings": {"000002": [{"id": "c", "share": 1, "costAmount": 1, "clearedAt": "t"}]},
  "transactions": {"000001": [
    {"id": "a", "type": "buy", "share": 10, "amount": 12.5, "date": "2024-01-02", "extra": 1},
    {"id": "b", "type": "sell", "share": 1, "amount": 1.3, "date": "2024-02-02", "groupId": "g1"}]},
  "dcaPlans": [{"id": "p", "code": "000001", "holdingKey": "holding:tiantian:000001", "cycle": "weekly",
                "startDate": "2024-01-01", "grossAmount": 100, "feeRate": 0}],
  "dcaExecutions": [{"id": "e", "planId": "p", "code": "000001", "holdingKey": "h", "nominalDate": "n",
                     "status": "executed", "grossAmount": 100, "feeRate": 0}]
})";

// kExpected with one change: `path` (a JSON pointer) set to `value`, or removed when `value` is empty.
Json changed(const char* path, const char* value) {
    // The document is parsed afresh for each call, so a change made for one case can't leak into
    // the next.
    Json document = json(kExpected);
    const Json::json_pointer pointer(path);
    if (std::string_view(value).empty()) {
        Json& parent = document[pointer.parent_pointer()];
        // An array member has to be erased by index, an object member by key. For
        // "/transactions/000001/1" the parent is the trade list and the index is 1, which leaves
        // trade "a" alone in it.
        if (parent.is_array()) {
            parent.erase(std::stoul(pointer.back()));
        } else {
            parent.erase(pointer.back());
        }
    } else {
        // The non-const pointer access creates what is missing, and an index equal to the array's
        // length appends: "/funds/2" adds a third fund to the two in `kExpected`. A misspelled
        // member name would therefore add a new member instead of failing.
        document[pointer] = json(value);
    }
    return document;
}

} // namespace

// Exactly one message comes back even where a change touches more than one module. The execution
// added for fund 000009 brings in a fund code that the expected side doesn't refer to, and the
// identity pool is reported, not the executions. The same code in a bare fund record gives no
// message.
TEST(BusinessFactsComparison, NamesTheFirstModuleThatDiffers) {
    struct Case {
        const char* name;
        Json actual;
        // The exact message expected, or nullopt when the two documents hold the same facts.
        std::optional<std::string> mismatch;
    };
    // The equal cases fix what doesn't count: the order of groups, codes and trades, a repeated
    // code inside a group, a missing `codes` list against an empty one, and spaces around a watch
    // code. The kind of a number does count, even in an extra field of a trade: 1 against 1.0 is a
    // difference.
    const Case cases[] = {
        {"the same document", json(kExpected), std::nullopt},
        {"members in other orders",
         changed("/groups", R"([{"id":"g2","name":"G2","sort":1},{"id":"g1","name":"G1","sort":0,)"
                            R"("codes":["000002","000001","000001"]}])"),
         std::nullopt},
        {"watch codes reordered", changed("/watchCodes", R"(["000002"," 000001"])"), std::nullopt},
        {"tag codes reordered", changed("/fundTags/0/codes", R"(["000002","000001"])"), std::nullopt},
        {"trades reordered, their keys too",
         changed("/transactions/000001",
                 R"([{"date":"2024-02-02","groupId":"g1","id":"b","type":"sell","share":1,"amount":1.3},)"
                 R"({"id":"a","type":"buy","share":10,"amount":12.5,"date":"2024-01-02","extra":1}])"),
         std::nullopt},
        {"a fund record nothing else names", changed("/funds/2", R"({"code":"000009","name":"Z"})"),
         std::nullopt},
        {"a fund's memo (checked elsewhere)", changed("/funds/0/memo", R"("other")"), std::nullopt},
        {"holdings (compared elsewhere)", changed("/platformHoldings", "{}"), std::nullopt},
        {"a further watch code", changed("/watchCodes/2", R"("000003")"), "全部观察池与本机不一致"},
        {"a group renamed", changed("/groups/0/name", R"("G")"), "普通分组与本机不一致"},
        {"a group moved", changed("/groups/1/sort", "5"), "普通分组与本机不一致"},
        {"a tag theme", changed("/fundTags/0/theme", R"("red")"), "标签与本机不一致"},
        {"a cleared holding", changed("/clearedHoldings/000002/0/share", "2"), "清仓记录与本机不一致"},
        {"a trade missing", changed("/transactions/000001/1", ""), "交易记录与本机不一致"},
        {"a trade's share", changed("/transactions/000001/0/share", "10.5"), "交易记录与本机不一致"},
        {"a number of another kind", changed("/transactions/000001/0/extra", "1.0"), "交易记录与本机不一致"},
        {"a group id", changed("/groups/0/id", R"("g9")"), "普通分组与本机不一致"},
        {"a plan's amount", changed("/dcaPlans/0/grossAmount", "200"), "定投计划与本机不一致"},
        {"an execution of a further fund only",
         changed("/dcaExecutions/1",
                 R"({"id":"f","planId":"p","code":"000009","holdingKey":"h","nominalDate":"n",)"
                 R"("status":"executed","grossAmount":1,"feeRate":0})"),
         "基金身份池与本机不一致"},
        {"an execution changed", changed("/dcaExecutions/0/status", R"("failed")"), "定投执行与本机不一致"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The set of damaged modules is empty here, so a message can come only from comparing the
        // contents.
        EXPECT_EQ(businessPayloadFactsMismatch(json(kExpected), c.actual, {}), c.mismatch);
    }

    // Without executions in the expected document they are not compared.
    Json expected = json(kExpected);
    // The other side still has its execution, changed to "failed", which gave a message in the
    // table above. Removing the module from the expected side is what silences it.
    expected.erase("dcaExecutions");
    EXPECT_EQ(businessPayloadFactsMismatch(expected, changed("/dcaExecutions/0/status", R"("failed")"), {}),
              std::nullopt);
    // Damaged modules of the read-back come first, in text order.
    EXPECT_EQ(
        businessPayloadFactsMismatch(json(kExpected), json(kExpected), {"tags", "fundTags", "dcaPlans"}),
        "云端返回的 dcaPlans、fundTags、tags 模块损坏");
}

// The facts of a holding are share, total cost, first purchase date and memo, and the message
// names the holding's key and the fact that differs. A different set of holdings gets one general
// message, whether a holding is missing or extra.
TEST(BusinessFactsComparison, HoldingsCompareFactByFact) {
    const char* expected =
        R"({"platformHoldings":{"holding:tiantian:1":{"share":1,"costAmount":2,"firstPurchaseDate":"d","memo":"m"},)"
        R"("holding:alipay:1":{"share":3,"costAmount":4}}})";
    struct Case {
        const char* name;
        const char* actual;
        // Names of modules found damaged in the read-back, passed on as the third argument.
        OrderedStringSet invalid;
        std::optional<std::string> mismatch;
    };
    // In the legacy case the bare key "1" stands for holding:tiantian:1 and "zhifubao" in a key
    // for alipay. The platform in the key wins over the `platform` field, which says tiantian
    // there. Numbers written as text and the names `cost_amount`, `first_purchase_date` and
    // `remark` are read as well. No tolerance covers a share that is off by 1e-9: it is reported.
    const Case cases[] = {
        {"the same holdings in legacy shape",
         R"({"holdings":{"1":{"share":"1","cost_amount":2,"first_purchase_date":"d","remark":"m"},)"
         R"("holding:zhifubao:1":{"platform":"tiantian","share":3,"costAmount":"4"}}})",
         {},
         std::nullopt},
        {"a damaged module", R"({})", {"platformHoldings"}, "云端返回的持仓模块损坏"},
        {"a holding missing",
         R"({"platformHoldings":{"holding:tiantian:1":{"share":1,"costAmount":2}}})",
         {},
         "持仓记录集合不一致"},
        {"a further holding",
         R"({"platformHoldings":{"holding:tiantian:1":{"share":1,"costAmount":2,"firstPurchaseDate":"d","memo":"m"},)"
         R"("holding:alipay:1":{"share":3,"costAmount":4},"holding:alipay:2":{"share":3,"costAmount":4}}})",
         {},
         "持仓记录集合不一致"},
        {"a share off by 1e-9",
         R"({"platformHoldings":{"holding:tiantian:1":{"share":1.000000001,"costAmount":2,"firstPurchaseDate":"d",)"
         R"("memo":"m"},"holding:alipay:1":{"share":3,"costAmount":4}}})",
         {},
         "持仓 holding:tiantian:1 的份额不一致"},
        {"a total cost",
         R"({"platformHoldings":{"holding:tiantian:1":{"share":1,"costAmount":2,"firstPurchaseDate":"d","memo":"m"},)"
         R"("holding:alipay:1":{"share":3,"costAmount":4.5}}})",
         {},
         "持仓 holding:alipay:1 的总成本不一致"},
        {"a first purchase date",
         R"({"platformHoldings":{"holding:tiantian:1":{"share":1,"costAmount":2,"memo":"m"},)"
         R"("holding:alipay:1":{"share":3,"costAmount":4}}})",
         {},
         "持仓 holding:tiantian:1 的首次购买日期不一致"},
        {"a memo",
         R"({"platformHoldings":{"holding:tiantian:1":{"share":1,"costAmount":2,"firstPurchaseDate":"d","remark":"n"},)"
         R"("holding:alipay:1":{"share":3,"costAmount":4}}})",
         {},
         "持仓 holding:tiantian:1 的备注不一致"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both arguments are whole documents, from which the function takes the holdings itself,
        // unlike the legacy check below, which is given the bare maps.
        EXPECT_EQ(platformHoldingFactsMismatch(json(expected), json(c.actual), c.invalid), c.mismatch);
    }
    // An expected document without holdings has nothing to prove.
    EXPECT_EQ(platformHoldingFactsMismatch(json(R"({"watchCodes":[]})"), json(expected), {"holdings"}),
              std::nullopt);
}

// An entry of the old map is matched to one platform holding, then its figures are compared. Fund
// 1 is held on two platforms, so the choice matters: without a platform the entry is held against
// tiantian (1 and 2), and the alipay figures 5 and 6 fail even though such a holding exists.
TEST(BusinessFactsComparison, LegacyProjectionMatchesItsPlatformHolding) {
    const char* platform =
        R"({"holding:tiantian:1":{"share":1,"costAmount":2,"memo":"m"},)"
        R"("holding:alipay:1":{"share":5,"costAmount":6},"holding:alipay:2":{"share":1,"costAmount":1}})";
    struct Case {
        const char* name;
        const char* legacy;
        std::optional<std::string> mismatch;
    };
    // The platform can come from the key or from a field, where "Zhifubao" is accepted for alipay
    // whatever its case. Fund 2 is held on alipay only, so an entry without a platform is compared
    // with that holding, while one naming tiantian is a mismatch. Shares are compared with a
    // tolerance here: 1.000000001 against 1 passes, 1.00000002 doesn't. A fund without holdings
    // and a malformed entry have messages of their own.
    const Case cases[] = {
        {"no platform: the tiantian holding", R"({"1":{"share":1,"costAmount":2,"remark":"m"}})",
         std::nullopt},
        {"no platform, but the alipay figures", R"({"1":{"share":5,"costAmount":6}})",
         "旧版持仓记录与新版持仓不一致"},
        {"the platform it names", R"({"1":{"share":5,"costAmount":6,"platform_id":"Zhifubao"}})",
         std::nullopt},
        {"a platform key", R"({"holding:alipay:1":{"share":5,"costAmount":6}})", std::nullopt},
        {"no tiantian holding: the first", R"({"2":{"share":1,"costAmount":1}})", std::nullopt},
        {"a platform the fund is not held on", R"({"2":{"share":1,"costAmount":1,"platform":"tiantian"}})",
         "旧版持仓记录与新版持仓不一致"},
        {"a share within 1e-8", R"({"1":{"share":1.000000001,"costAmount":2,"memo":"m"}})", std::nullopt},
        {"a share 2e-8 off", R"({"1":{"share":1.00000002,"costAmount":2,"memo":"m"}})",
         "旧版持仓记录与新版持仓不一致"},
        {"a fund not held", R"({"3":{"share":1,"costAmount":1}})", "旧版持仓记录在新版持仓中不存在"},
        {"an entry without cost", R"({"1":{"share":1}})", "旧版持仓记录格式无效"},
        {"an entry that is no map", R"({"1":[1]})", "旧版持仓记录格式无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(legacyHoldingProjectionMismatch(json(platform), json(c.legacy)), c.mismatch);
    }
}

TEST(BusinessFactsComparison, CanonicalJsonIgnoresOrderButNotNumberKinds) {
    // Array elements are sorted by their own canonical text, so the string comes first because its
    // quote mark sorts before digits, and the object last because of its brace. Nested objects
    // have their keys sorted too.
    EXPECT_EQ(canonicalJson(json(R"({"b":[3,1.0,"x",{"z":1,"a":null}],"a":true})")),
              R"({"a":true,"b":["x",1.0,3,{"a":null,"z":1}]})");
    // The order is that of UTF-16 code units, not of UTF-8 bytes. The emoji U+1F600 starts with
    // the unit D83D, which is below FF21, so it comes first; by bytes, F0 would follow EF and the
    // order would be reversed.
    EXPECT_EQ(canonicalJson(json(R"(["\uFF21","\uD83D\uDE00"])")), R"(["😀","Ａ"])");

    struct Case {
        const char* name;
        Json a;
        Json b;
        bool same;
    };
    // Equality follows the written text, not the numeric value: 0.0 and -0.0 compare equal as
    // doubles but differ here, while NaN, unequal even to itself, matches null. Arrays are
    // compared as multisets, so [1,2,1] equals [2,1,1] but [1,2] isn't [1,2,2]. A key holding null
    // isn't the same as a missing key.
    const Case cases[] = {
        {"1 is not 1.0", json("1"), json("1.0"), false},
        {"list order", json("[1,[2,3]]"), json("[[3,2],1]"), true},
        {"key order", json(R"({"a":1,"b":{"c":[1],"d":2}})"), json(R"({"b":{"d":2,"c":[1]},"a":1})"), true},
        {"a repeated element", json("[1,2]"), json("[1,2,2]"), false},
        {"repeats in other orders", json("[1,2,1]"), json("[2,1,1]"), true},
        {"0.0 and -0.0 are written differently", Json(0.0), Json(-0.0), false},
        {"NaN is written as null", Json(std::numeric_limits<double>::quiet_NaN()), Json(), true},
        {"a parsed and a built integer", json("7"), Json(std::int64_t{7}), true},
        {"true is not 1", json("true"), json("1"), false},
        {"a missing key", json(R"({"a":1})"), json(R"({"a":1,"b":null})"), false},
        {"texts", json(R"("a")"), json(R"("a ")"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(canonicalJson(c.a) == canonicalJson(c.b), c.same);
        // `canonicalJsonEquals` has to give the same answer as comparing the two canonical texts.
        // Running both over one table keeps them from drifting apart.
        EXPECT_EQ(canonicalJsonEquals(c.a, c.b), c.same);
    }
}

// Two separate questions are asked of a document: does it hold business records, and does it carry
// the mark of a deliberate clearing. The first case answers no to both, so an empty document
// doesn't count as cleared by itself.
TEST(BusinessFactsComparison, EmptyDocumentsAndTheClearingMark) {
    struct Case {
        const char* document;
        bool meaningful;
        bool cleared;
    };
    // A list or map with one entry is enough to be meaningful, even if that entry is an empty
    // object; settings, a version number and modules of the wrong type don't count. The clearing
    // mark needs the status "cleared" in exactly that case and a `changedAt` that isn't blank,
    // both inside `customSettings`. At the top level it is ignored.
    const Case cases[] = {
        {R"({"funds":[],"platformHoldings":{},"dataVersion":3,"customSettings":{"x":1}})", false, false},
        {R"({"dcaExecutions":[{}]})", true, false},
        {R"({"holdings":{"1":{}}})", true, false},
        {R"({"watchCodes":"1","groups":1})", false, false},
        {R"({"customSettings":{"businessSyncState":{"status":"cleared","changedAt":"2024-01-01T00:00:00Z"}}})",
         false, true},
        {R"({"customSettings":{"businessSyncState":{"status":"Cleared","changedAt":"t"}}})", false, false},
        {R"({"customSettings":{"businessSyncState":{"status":"cleared","changedAt":" "}}})", false, false},
        {R"({"customSettings":{"businessSyncState":{"status":"cleared"}}})", false, false},
        {R"({"businessSyncState":{"status":"cleared","changedAt":"t"}})", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        EXPECT_EQ(hasMeaningfulBusinessPayloadForSync(json(c.document)), c.meaningful);
        EXPECT_EQ(isExplicitlyClearedBusinessPayloadForSync(json(c.document)), c.cleared);
    }
}

namespace {

// A large document in many of the shapes a local payload takes: numbers as texts, integers and
// floating numbers, optional fields present, null or missing, records the cloud form drops, trades
// of deleted groups, names in Chinese and beyond U+FFFF.
Json generatedDocument(int funds) {
    // The fixed seed makes the document the same on every run, so a failure can be repeated.
    // Adding or moving a call of `next` changes the values drawn after it.
    unsigned state = 12345;
    const auto next = [&state](unsigned bound) {
        // Unsigned arithmetic wraps on overflow by definition. The result is taken from the upper
        // bits because the low bits of such a generator repeat after short periods.
        state = state * 1103515245u + 12345u;
        return (state >> 16) % bound;
    };
    const auto codeOf = [](int i) { return std::to_string(100000 + i); };
    Json document =
        json(R"({"dataVersion":12,"updatedAt":"2025-01-02T03:04:05Z","_syncMeta":{"deviceId":"d"},)"
             R"("customSettings":{"notificationSettings":{"fundEnabled":true,"reminderTime":"14:30"},)"
             R"("businessSyncState":{"status":"active"}}})");
    Json fundList = Json::array();
    Json watchCodes = Json::array();
    Json holdings = Json::object();
    Json trades = Json::object();
    Json cleared = Json::object();
    Json plans = Json::array();
    Json executions = Json::array();
    for (int i = 0; i < funds; ++i) {
        const std::string code = codeOf(i);
        Json fund = {
            {"code", code}, {"name", "基金" + code + (i % 7 == 0 ? "😀" : "")}, {"dwjz", 1.0 + i * 0.01}};
        if (i % 3 == 0) {
            // Fund 3 gets a text, funds 0 and 6 an explicit null, and fund 1 has no memo at all.
            fund["memo"] = i % 2 ? Json("备注 " + code) : Json();
        }
        if (i % 4 == 0) {
            // Fund 4 gets the text "2.5%", fund 8 the number 3.
            fund["reminderChangeRange"] = i % 8 ? Json("2.5%") : Json(3);
            fund["reminderNavTarget"] = nullptr;
        }
        fundList.push_back(fund);
        watchCodes.push_back(i % 5 == 0 ? " " + code : code);

        const double share = 100 + next(100000) / 7.0;
        // `std::to_string` writes six decimals, so a share stored as text is already rounded
        // before the upload. Both sides of the comparison start from that text.
        Json holding = {{"share", i % 6 == 0 ? Json(std::to_string(share)) : Json(share)}};
        // The remainder picks the way the cost is given: `cost` without a total for 1,
        // `cost_amount` for 2, `costAmount` for 0 and 3.
        if (i % 4 == 1) {
            holding["cost"] = 1.25;
        } else {
            holding[i % 4 == 2 ? "cost_amount" : "costAmount"] = share * 1.1;
        }
        if (i % 3 == 1) {
            // The branch is taken for remainders 1, 4 and 7 of nine, which gives days 2, 5 and 8,
            // so the leading zero in the text is right.
            holding["first_purchase_date"] = "2024-03-0" + std::to_string(1 + i % 9);
            holding["remark"] = "长期";
        }
        // Funds with an even index use the bare code as key, the others the full platform key.
        holdings[i % 2 ? "holding:tiantian:" + code : code] = holding;
        // Every third fund gets a second holding on another platform. With 300 funds that is 300 +
        // 100 = 400 holdings, the number the round-trip test expects; changing this condition
        // changes that number.
        if (i % 3 == 0) {
            holdings["holding:zhifubao:" + code] = {{"share", 5}, {"costAmount", -2.5}, {"memo", "📈"}};
        }

        Json list = Json::array();
        for (int t = 0; t < 10; ++t) {
            static const char* kTypes[] = {"buy", "sell", "dividend", "convert", "swap"};
            // The entries of a braced list are evaluated from left to right, so the draws for
            // type, share and amount happen in a fixed order.
            Json trade = {
                {"id", "tx-" + code + "-" + std::to_string(t)},
                {"type", kTypes[next(5)]},
                {"share", t % 3 == 0 ? Json(std::to_string(next(1000) / 3.0)) : Json(next(1000))},
                {"amount", next(100000) / 100.0},
                {"date", "2024-05-" + std::to_string(10 + t)},
                {"timestamp", t % 2 ? Json(1714000000000LL + t) : Json(std::to_string(1714000000000LL + t))},
                {"platformId", t % 2 ? "alipay" : "tiantian"},
                {"memo", t % 4 == 0 ? Json() : Json(" 定投 ")},
                {"isDca", t % 3 == 0}};
            // Trade 0 belongs to group g1 and trade 5 to a group that the document doesn't define.
            // The other trades have no `groupId`.
            if (t % 5 == 0) {
                trade["groupId"] = t % 10 == 0 ? "g1" : "deleted-group";
            }
            // An unknown field with mixed content, including a null inside an array, has to
            // survive the trip as well, since extra fields of a trade are compared.
            if (t == 7) {
                trade["extra"] = {{"nested", {1, 2.5, "x", nullptr}}};
            }
            // With 300 funds this removes the date from the last trade of 28 of them (indexes 0,
            // 11, ... 297).
            if (t == 9 && i % 11 == 0) {
                trade.erase("date");
            }
            list.push_back(std::move(trade));
        }
        trades[code] = std::move(list);

        // The second record has nothing but an id, next to a full one, so that one unusable entry
        // is tested without losing its neighbour.
        if (i % 9 == 0) {
            cleared[code] = Json::array({{{"id", "c" + code},
                                          {"share", 10},
                                          {"cost_amount", "12.5"},
                                          {"platformId", "zhifubao"},
                                          {"clearedAt", "2024-06-01"}},
                                         {{"id", "broken"}}});
        }
        // The plan names an alipay holding even where the fund has none: fund 10 isn't divisible
        // by three and has just the one under its bare code. The execution points back to the plan
        // and to trade 0 of the same fund, and gives the fee as 0.0015 where the plan has the text
        // "0.15%".
        if (i % 10 == 0) {
            plans.push_back({{"id", "p" + code},
                             {"code", code},
                             {"holdingKey", "holding:alipay:" + code},
                             {"cycle", i % 20 ? "weekly" : "monthly"},
                             {"startDate", "2024-01-01"},
                             {"grossAmount", i % 30 ? Json(100) : Json("0")},
                             {"feeRate", "0.15%"},
                             {"weeklyDay", 3},
                             {"lastGeneratedNominalDate", "2024-06-05"}});
            executions.push_back({{"id", "e" + code},
                                  {"planId", "p" + code},
                                  {"code", code},
                                  {"holdingKey", "holding:alipay:" + code},
                                  {"nominalDate", "2024-06-05"},
                                  {"status", "executed"},
                                  {"grossAmount", 0},
                                  {"feeRate", 0.0015},
                                  {"tradeDate", "2024-06-05"},
                                  {"transactionId", "tx-" + code + "-0"}});
        }
    }
    document["funds"] = std::move(fundList);
    document["watchCodes"] = std::move(watchCodes);
    // The groups differ in what they lack: the first has no `sort`, the second has it as text, the
    // third has nothing but an id. The codes here and in the tags reach index 4, so at least five
    // funds are needed for them to have fund records.
    document["groups"] = json(R"([{"id":"g1","name":"长期","codes":[")" + codeOf(1) + R"(",")" + codeOf(2) +
                              R"("]},{"id":"g2","name":"短期","sort":"5","codes":[]},{"id":"bad"}])");
    document["holdings"] = std::move(holdings);
    document["transactions"] = std::move(trades);
    document["fundTags"] =
        json(R"([{"id":"t1","name":"红利","codes":[")" + codeOf(3) + R"(",")" + codeOf(1) +
             R"("]},{"name":"科技","theme":"blue","fundCodes":[")" + codeOf(4) + R"("]}])");
    document["clearedHoldings"] = std::move(cleared);
    document["dcaPlans"] = std::move(plans);
    document["dcaExecutions"] = std::move(executions);
    document["favorites"] = Json::array({codeOf(0)});
    document["groupHoldings"] = Json::object();
    return document;
}

// Generations of the payload that older versions wrote: sections, favorites, tags, holdings under
// bare codes, snake_case fields, other code keys.
const char* kLegacyDocuments[] = {
    R"({"sections":[{"id":"all","codes":["000001","000002"]},)"
    R"({"id":"g1","name":"老分组","fundCodes":["000002"],"codeAddedAt":{"000002":1}},)"
    R"({"id":"holding","kind":"holding-root"},{"id":"g2","sort":"3"}],)"
    R"("favorites":["000009"],)"
    R"("funds":[{"CODE":"000001","NAME":"甲","remark":"旧备注"},{"fund_code":"000002"}],)"
    R"("tags":[{"id":"t","name":"T","fundCodes":["000001"]}],)"
    R"("holdings":{"000001":{"share":"10","cost":"1.5","first_purchase_date":"2023-01-01"},)"
    R"("holding:zhifubao:000002":{"share":3,"cost_amount":3.3,"platform_id":"zhifubao"}},)"
    R"("transactions":{"000001":[{"id":"a","fundCode":"000001","type":"buy","share":"10","amount":"15",)"
    R"("date":"2023-01-01","timestamp":"1672531200000","groupId":"g1"}]},)"
    R"("clearedHoldings":{"000002":[{"id":"c","share":"1","cost_amount":"1.1","platformId":"zhifubao",)"
    R"("clearedAt":"2023-05-05","first_purchase_date":"2023-01-01"}]},)"
    R"("dcaPlans":[{"id":"p","code":"000001","holdingKey":"000001","cycle":"monthly","startDate":"2023-01-01",)"
    R"("grossAmount":"500","feeRate":"0.1%","monthlyDay":"8"}],)"
    R"("groupHoldings":{"g1":["000002"]},"pendingTrades":[{"id":"x"}],"fundRefreshLedger":{}})",

    R"({"favorites":["000003"," 000004 "],"holdings":{"000003":{"share":1,"costAmount":1,"platform":"alipay"}},)"
    R"("tags":[{"name":"N","codes":["000004"]}],"transactions":{"000004":[{"id":"b","code":"000004",)"
    R"("type":"sell","share":1,"amount":1,"date":"2023-02-02","isDca":"true"}]}})",
};

// The check that follows an upload: the upload form, sent as JSON text, read back, normalised.
struct ReadBack {
    // The upload form before it becomes text, kept so that the tests can compare against it as
    // well as against the original document.
    Json sent;
    Json normalized;
    // Modules that were judged damaged in the reply; empty after a faithful round trip.
    OrderedStringSet invalid;
};

ReadBack readBack(const Json& document) {
    ReadBack back;
    back.sent = sanitizeUserConfigPayloadForRemote(document, false);
    // Going through text matters: what is compared later has been written and parsed like a real
    // reply, not merely copied in memory.
    const auto reply = parseJson(dumpJson(back.sent));
    // An ASSERT can't be used in a function that returns a value. After a failed parse the
    // function therefore goes on with an empty object, and the failure is still recorded.
    EXPECT_TRUE(reply.has_value());
    back.normalized = normalizeUserConfigPayloadFromCloud(reply.value_or(Json::object()));
    // This needs both the raw reply and its normalised form, so normalisation has to run first.
    back.invalid = invalidUserConfigModulesFromCloud(reply.value_or(Json::object()), back.normalized);
    return back;
}

std::size_t tradeCount(const Json& document) {
    std::size_t count = 0;
    // The trades are stored as one list per fund code, so the sizes of the lists are added up.
    for (const Json& list : jsonField(document, "transactions")) {
        count += list.size();
    }
    return count;
}

} // namespace

// Generates 300 funds with ten trades each and expects no difference after the round trip, then
// shows that the comparison would have noticed one.
TEST(BusinessFactsRoundTrip, ALargeDocumentReadsBackWithTheSameFacts) {
    const Json document = generatedDocument(300);
    const ReadBack back = readBack(document);
    EXPECT_TRUE(back.invalid.empty()) << dumpJson(Json(back.invalid.values()));
    // The raw local document must compare equal too, although its numbers, keys and field names
    // are written differently from the read-back.
    for (const Json* expected : {&back.sent, &document}) {
        EXPECT_EQ(platformHoldingFactsMismatch(*expected, back.normalized, back.invalid), std::nullopt);
        EXPECT_EQ(businessPayloadFactsMismatch(*expected, back.normalized, back.invalid), std::nullopt);
    }
    // Not vacuous: the trades came through (those without a date or with an unknown type stay out,
    // those of the deleted group stay in), and a lost one is noticed.
    EXPECT_GT(tradeCount(back.normalized), 2000u);
    EXPECT_EQ(tradeCount(back.normalized), tradeCount(back.sent));
    // `back` is const, and the const `operator[]` requires the key to be present.
    EXPECT_EQ(back.normalized["platformHoldings"].size(), 400u);
    Json damaged = back.normalized;
    // Drops the first trade of the first fund's list, in a copy, so that `back` stays intact for
    // the comparison below.
    damaged["transactions"].begin()->erase(0);
    EXPECT_EQ(businessPayloadFactsMismatch(back.sent, damaged, {}), "交易记录与本机不一致");
}

// Runs the same round trip on the old payload shapes, whose raw form must also agree with its
// normalised read-back.
TEST(BusinessFactsRoundTrip, EveryLegacyGenerationReadsBackWithTheSameFacts) {
    for (const char* text : kLegacyDocuments) {
        SCOPED_TRACE(text);
        const Json document = json(text);
        const ReadBack back = readBack(document);
        EXPECT_TRUE(back.invalid.empty()) << dumpJson(Json(back.invalid.values()));
        for (const Json* expected : {&back.sent, &document}) {
            EXPECT_EQ(platformHoldingFactsMismatch(*expected, back.normalized, back.invalid), std::nullopt);
            EXPECT_EQ(businessPayloadFactsMismatch(*expected, back.normalized, back.invalid), std::nullopt);
        }
        // Comparing facts alone could pass if both sides ignored the trade; the count proves that
        // it arrived.
        EXPECT_EQ(tradeCount(back.normalized), 1u);
    }
}
