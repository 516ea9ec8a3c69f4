/*
 * Pins down the exact JSON text that the two sanitising functions produce from a user's
 * configuration. Most tests hand a table of cases to expectModule, which sends each payload
 * through module: parse, canonicalise the whole document, pick one key, dump it. Because the whole
 * document is processed, a case for one module can depend on keys of another, as funds do on watch
 * codes and trades on groups. Results are compared as text, so key order, 10 against 10.0, and an
 * absent key against a null one all count.
 */
#include "data/services/sync/business_facts_document.h"

#include "core/json/json_text.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

using namespace varnelo;
using varnelo::testing::json;

namespace {

// The canonical form of one module, as JSON text.
std::string module(const char* payload, const char* key, bool legacyProjection = true) {
    // The key is picked only after the full payload has been canonicalised; cutting the input
    // first would hide the cross-module effects. The projection is on by default because the
    // holdings table needs it: the form made with false has no "holdings" key.
    return dumpJson(jsonField(sanitizeUserConfigPayloadForRemote(json(payload), legacyProjection), key));
}

// The expected text must be spelled just as dumpJson writes it, with fixed key order and doubles
// such as 1.0. The pointers refer to string literals, so they stay valid for the whole run.
struct ModuleCase {
    const char* name;
    const char* payload;
    const char* expected;
};

// EXPECT_EQ rather than ASSERT_EQ lets the remaining cases run after one fails, so a change in a
// rule shows its full effect in a single run.
void expectModule(const char* key, std::initializer_list<ModuleCase> cases) {
    for (const auto& c : cases) {
        // All cases share one assertion line, so without this trace a failure would not tell which
        // row caused it.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(module(c.payload, key), c.expected);
    }
}

} // namespace

// Keys that survive stay where the input had them, and modules the input lacks are appended in a
// fixed order. That is why watchCodes and holdings come early here while funds and groups follow
// updatedAt. favorites, groupHoldings, pendingTrades and both ledger keys vanish, whereas
// customSettings and _syncMeta pass through untouched.
TEST(CanonicalCloudForm, WholeDocumentKeepsOtherKeysInPlaceAndAppendsModules) {
    const char* payload =
        R"({"customSettings":{"theme":"dark"},"favorites":["000009"],"watchCodes":["000002"," 000001 "],)"
        R"("dataVersion":3,"groupHoldings":{},"pendingTrades":[1],"fundRefreshLedger":{},)"
        R"("varnelo_fund_refresh_ledger":{},"holdings":{},"_syncMeta":{"deviceId":"d"},"updatedAt":"u"})";
    // Called with one argument, the function includes the legacy "holdings" key. The watch codes
    // come out trimmed and sorted, " 000001 " ahead of "000002", and each of them also yields a
    // fund whose name falls back to its code.
    EXPECT_EQ(
        dumpJson(sanitizeUserConfigPayloadForRemote(json(payload))),
        R"({"customSettings":{"theme":"dark"},"watchCodes":["000001","000002"],"dataVersion":3,)"
        R"("holdings":{},"_syncMeta":{"deviceId":"d"},"updatedAt":"u",)"
        R"("funds":[{"code":"000001","name":"000001"},{"code":"000002","name":"000002"}],"groups":[],)"
        R"("platformHoldings":{},"tags":[],"fundTags":[],"clearedHoldings":{},"transactions":{},"dcaPlans":[]})");
    // The upload form drops the legacy projection; plan executions appear only when the input has the key.
    EXPECT_EQ(
        dumpJson(sanitizeUserConfigPayloadForRemote(json(R"({"holdings":{},"dcaExecutions":"x"})"), false)),
        R"({"dcaExecutions":[],"funds":[],"groups":[],"watchCodes":[],"platformHoldings":{},"tags":[],)"
        R"("fundTags":[],"clearedHoldings":{},"transactions":{},"dcaPlans":[]})");
    // Not a map at all: every module empty.
    EXPECT_EQ(dumpJson(sanitizeUserConfigPayloadForRemote(json("[1]"), false)),
              R"({"funds":[],"groups":[],"watchCodes":[],"platformHoldings":{},"tags":[],"fundTags":[],)"
              R"("clearedHoldings":{},"transactions":{},"dcaPlans":[]})");
}

// Funds are gathered from the raw input, not from the cleaned modules. In the first case the empty
// trade list of 000001, the plan holding nothing but a code and the empty cleared list of 000005
// still give entries, although those modules drop such content themselves.
TEST(CanonicalCloudForm, FundsAreIdentityAndPreferencesCoveringEveryNamedCode) {
    // Absent, null and empty differ here. A fund without a name gets its code as name, but an
    // empty name leaves the key out. A blank memo becomes null, and a null memo beats a filled
    // remark. A null reminder stays null, while 0, -1, "abc" and "NaN" remove the key; "2.5%" is
    // read as 2.5. The last case fixes the sort to UTF-16 code units: the emoji starts with D83D
    // and so precedes FF21, while UTF-8 byte order would put it last.
    expectModule(
        "funds",
        {
            {"codes named anywhere get an entry",
             R"({"watchCodes":["000003"],"holdings":{"000002":{"share":1,"cost":1}},)"
             R"("transactions":{"000001":[]},"dcaPlans":[{"code":"000004"}],"clearedHoldings":{"000005":[]}})",
             R"([{"code":"000001","name":"000001"},{"code":"000002","name":"000002"},{"code":"000003","name":"000003"},)"
             R"({"code":"000004","name":"000004"},{"code":"000005","name":"000005"}])"},
            {"market data dropped, preferences kept",
             R"({"funds":[{"code":"000001","name":"A","dwjz":1.2,"gsz":1.3,"history":[1],"memo":" m ",)"
             R"("reminderChangeRange":"2.5%","reminderNavTarget":1}]})",
             R"([{"code":"000001","name":"A","memo":"m","reminderChangeRange":2.5,"reminderNavTarget":1.0}])"},
            {"cleared preferences stay null, unusable reminders go",
             R"({"funds":[{"code":"1","memo":"  ","reminderChangeRange":null,"reminderNavTarget":0},)"
             R"({"code":"2","remark":"r","reminderChangeRange":"abc","reminderNavTarget":-1},)"
             R"({"code":"3","memo":null,"remark":"r","reminderNavTarget":"NaN"}]})",
             R"([{"code":"1","name":"1","memo":null,"reminderChangeRange":null},{"code":"2","name":"2","memo":"r"},)"
             R"({"code":"3","name":"3","memo":null}])"},
            {"other code and name keys",
             R"({"funds":[{"CODE":"2","NAME":"B"},{"fund_code":"3","name":null,"NAME":"C"},{"fundCode":"1","name":""}]})",
             R"([{"code":"1"},{"code":"2","name":"B"},{"code":"3","name":"C"}])"},
            {"a later duplicate wins, a fund without code goes",
             R"({"funds":[{"code":"1","name":"old"},{"name":"nobody"},{"code":"1","name":"new"},"x"]})",
             R"([{"code":"1","name":"new"}])"},
            {"sorted in text order", R"({"watchCodes":["b","\uFF21","a","\uD83D\uDE00"]})",
             R"([{"code":"a","name":"a"},{"code":"b","name":"b"},{"code":"😀","name":"😀"},{"code":"Ａ","name":"Ａ"}])"},
        });
}

// Output keys have the form holding:platform:code, with zhifubao folded into alipay and tiantian
// as the platform when neither key nor record names one. A full key overrides the platform in the
// record, and a plain key overrides the record's code, so "x" wins over 000002.
TEST(CanonicalCloudForm, HoldingsEndUnderTheirPlatformKey) {
    // Where only a unit cost is given, the amount is share times cost: share 2 at cost 1.5 gives
    // costAmount 3.0. A share must be a number that is not negative and a cost must be finite, but
    // costAmount -5 is accepted. A note is written under both memo and remark. In the last case
    // the plain 000001 and holding:tiantian:000001 meet on one key, so share 3 replaces share 1
    // yet keeps first place.
    expectModule(
        "platformHoldings",
        {
            {"plain code on alipay",
             R"({"holdings":{"000001":{"platform":"zhifubao","share":"10","costAmount":12.5,"memo":"m"}}})",
             R"({"holding:alipay:000001":{"code":"000001","platform":"alipay","share":10.0,"costAmount":12.5,)"
             R"("memo":"m","remark":"m"}})"},
            {"the key names the platform whatever the record says",
             R"({"platformHoldings":{"holding:alipay:000001":{"platform":"tiantian","share":1,"cost_amount":2,)"
             R"("first_purchase_date":"2024-01-02","remark":"r"}}})",
             R"({"holding:alipay:000001":{"code":"000001","platform":"alipay","share":1.0,"costAmount":2.0,)"
             R"("firstPurchaseDate":"2024-01-02","memo":"r","remark":"r"}})"},
            {"platformHoldings wins over holdings; a plain key is the code",
             R"({"platformHoldings":{"x":{"code":"000002","platform_id":"ALIPAY","share":2,"cost":1.5}},)"
             R"("holdings":{"000001":{"share":1,"cost":1}}})",
             R"({"holding:alipay:x":{"code":"x","platform":"alipay","share":2.0,"costAmount":3.0}})"},
            {"unusable holdings dropped, a negative cost kept",
             R"({"platformHoldings":{"a":{"share":1},"b":{"share":-1,"cost":1},"c":{"share":"x","cost":1},)"
             R"("d":{"share":1,"costAmount":-5},"e":"text","f":{"share":1,"cost":"Infinity"},)"
             R"("holding:tiantian:":{"share":1,"cost":1}}})",
             R"({"holding:tiantian:d":{"code":"d","platform":"tiantian","share":1.0,"costAmount":-5.0}})"},
            {"one holding per key: the last wins at the place of the first",
             R"({"holdings":{"000001":{"share":1,"cost":1},"000002":{"share":2,"cost":1},)"
             R"("holding:tiantian:000001":{"share":3,"cost":1}}})",
             R"({"holding:tiantian:000001":{"code":"000001","platform":"tiantian","share":3.0,"costAmount":3.0},)"
             R"("holding:tiantian:000002":{"code":"000002","platform":"tiantian","share":2.0,"costAmount":2.0}})"},
        });
}

// The projection is keyed by plain code and so has room for one holding per code. Code 1 takes the
// tiantian record although alipay comes first; code 2 has only alipay and uses that. The unit cost
// is derived back from the amount, 3 / 2 = 1.5, and is 0.0 for a share of 0, where a division
// would have no usable result. The note appears only as remark.
TEST(CanonicalCloudForm, LegacyProjectionCarriesTheTiantianHolding) {
    expectModule(
        "holdings",
        {
            {"tiantian wins whatever the order",
             R"({"platformHoldings":{"holding:alipay:1":{"share":4,"costAmount":2,"remark":"a"},)"
             R"("holding:tiantian:1":{"share":2,"costAmount":3,"firstPurchaseDate":"d","memo":"m"},)"
             R"("holding:alipay:2":{"share":0,"costAmount":5,"memo":"n"}}})",
             R"({"1":{"code":"1","share":2.0,"costAmount":3.0,"cost":1.5,"firstPurchaseDate":"d","remark":"m"},)"
             R"("2":{"code":"2","share":0.0,"costAmount":5.0,"cost":0.0,"remark":"n"}})"},
        });
}

// Group codes are trimmed, freed of duplicates and sorted, unlike tag codes, which keep their
// order. The groups themselves stay in input order even when their sort values disagree with it.
TEST(CanonicalCloudForm, GroupsAndWatchCodes) {
    // A missing sort is the index among the groups kept: "x" has no name and is dropped, so "d" is
    // fourth and gets 3, not 4. "7" is read as 7 and 2.9 is cut to 2. Legacy sections are more
    // lenient, as a missing name falls back to the id, but "all" and the holding-root kind never
    // become groups.
    expectModule(
        "groups",
        {
            {"sort from the position among kept groups, texts, numbers",
             R"({"groups":[{"id":"a","name":"A","codes":["2"," 1 ","2","",null]},{"id":"x"},)"
             R"({"id":"b","name":"B","sort":"7","codeAddedAt":{"1":1}},{"id":"c","name":"C","sort":2.9,"codes":"1"},)"
             R"({"id":" d ","name":"D"}]})",
             R"([{"id":"a","name":"A","sort":0,"codes":["1","2"]},{"id":"b","name":"B","sort":7,"codes":[]},)"
             R"({"id":"c","name":"C","sort":2,"codes":[]},{"id":"d","name":"D","sort":3,"codes":[]}])"},
            {"legacy sections",
             R"({"sections":[{"id":"all","codes":["1"]},{"id":"g","fundCodes":["2","1"],"codeAddedAt":{}},)"
             R"({"id":"h","kind":"holding-root"}]})",
             R"([{"id":"g","name":"g","sort":0,"codes":["1","2"]}])"},
        });
    // With no watchCodes key, the list comes from favorites or from the codes of the section with
    // id "all", the one that the groups table leaves out.
    expectModule("watchCodes",
                 {
                     {"favorites", R"({"favorites":["2","1"," 2"]})", R"(["1","2"])"},
                     {"the all section", R"({"sections":[{"id":"all","codes":["b","a"]}]})", R"(["a","b"])"},
                 });
}

// When both lists are present fundTags is the source, so the tag "old" found only under tags
// disappears.
TEST(CanonicalCloudForm, TagsKeepTheirCodeOrderAndAreWrittenTwice) {
    const char* payload =
        R"({"tags":[{"id":"old","name":"old","codes":["9"]}],)"
        R"("fundTags":[{"id":"t","name":"T","codes":["2","1","2"]},{"name":"N","fundCodes":["3"],"theme":"red"},)"
        R"({"id":"e","name":"E","codes":[""," "]},{"id":"x","codes":["1"]},"t"]})";
    // Codes keep the order of first appearance, "2","1","2" giving "2","1". The second tag has no
    // id and takes its name instead, and a missing theme becomes "default". Tags with only blank
    // codes, without a name, or that are not maps are dropped.
    const char* expected = R"([{"id":"t","name":"T","theme":"default","codes":["2","1"]},)"
                           R"({"id":"N","name":"N","theme":"red","codes":["3"]}])";
    EXPECT_EQ(module(payload, "tags"), expected);
    // Both keys must hold the same text, so a reader of either one sees the same tags.
    EXPECT_EQ(module(payload, "fundTags"), expected);
}

// Unlike current holdings, a cleared record keeps its platform spelling, "Zhifubao" included, and
// the outer key is only trimmed, not rebuilt.
TEST(CanonicalCloudForm, ClearedHoldings) {
    // For a key such as holding:alipay:2 the platform is taken from the key, but the code stays
    // the whole key. Zero share and zero cost are valid here. A record needs an id, a clearing
    // time and a share that is not negative; a key whose list ends up empty is removed, so the
    // second case collapses to an empty map.
    expectModule(
        "clearedHoldings",
        {
            {"platform kept as written, else from the key",
             R"({"clearedHoldings":{" 1 ":[{"id":"c1","share":1,"cost_amount":2,"platform":"Zhifubao",)"
             R"("clearedAt":"t","remark":"r"},{"id":"c2","share":2,"cost":1.5,"platformId":"x","clearedAt":"t",)"
             R"("first_purchase_date":"d"}],"holding:alipay:2":[{"id":"c3","share":0,"costAmount":0,"clearedAt":"t"}]}})",
             R"({"1":[{"id":"c1","code":"1","platform":"Zhifubao","share":1.0,"costAmount":2.0,"memo":"r",)"
             R"("remark":"r","clearedAt":"t"},{"id":"c2","code":"1","platform":"x","share":2.0,"costAmount":3.0,)"
             R"("firstPurchaseDate":"d","clearedAt":"t"}],"holding:alipay:2":[{"id":"c3","code":"holding:alipay:2",)"
             R"("platform":"alipay","share":0.0,"costAmount":0.0,"clearedAt":"t"}]})"},
            {"incomplete records and empty lists go",
             R"({"clearedHoldings":{"1":[{"share":1,"cost":1,"clearedAt":"t"},{"id":"a","share":1,"cost":1},)"
             R"({"id":"b","share":-1,"cost":1,"clearedAt":"t"},7],"2":[],"3":{"id":"x"}," ":[{"id":"c"}]}})",
             R"({})"},
        });
}

// Trades are open records: unknown keys survive, known ones are converted where they stand, and
// missing defaults are added at the end. In the first case timestamp "5" becomes 5 in place, while
// code and isHistoryOnly are appended.
TEST(CanonicalCloudForm, TradesAreRecordsAndKeepDeletedGroupsOut) {
    // A groupId that names no group, or is blank, is removed without losing the trade. A code that
    // contradicts the outer key does lose it: trade "d" says "2" under key "1". The last case
    // shows that fundCode is not held to that check and is kept as an extra key. Share may be
    // negative, as for the convert trade, but share, amount, date, id and a known type are all
    // required.
    expectModule(
        "transactions",
        {
            {"typed fields, other keys kept, nulls removed",
             R"({"transactions":{"000001":[{"id":"t1","type":"buy","share":"10","amount":12,"date":"2024-01-02",)"
             R"("timestamp":"5","extra":{"k":1},"memo":null,"isDca":1}]}})",
             R"({"000001":[{"id":"t1","type":"buy","share":10.0,"amount":12.0,"date":"2024-01-02","timestamp":5,)"
             R"("extra":{"k":1},"isDca":true,"code":"000001","isHistoryOnly":false}]})"},
            {"a trade of a deleted group stays without its group",
             R"({"groups":[{"id":"g1","name":"G"}],"transactions":{"1":[)"
             R"({"id":"a","type":"sell","share":1,"amount":1,"date":"d","groupId":"g1"},)"
             R"({"id":"b","type":"dividend","share":0,"amount":0,"date":"d","groupId":"gone"},)"
             R"({"id":"c","type":"convert","share":-1,"amount":1,"date":"d","groupId":" "}]}})",
             R"({"1":[{"id":"a","type":"sell","share":1.0,"amount":1.0,"date":"d","groupId":"g1","code":"1",)"
             R"("timestamp":0,"isDca":false,"isHistoryOnly":false},{"id":"b","type":"dividend","share":0.0,)"
             R"("amount":0.0,"date":"d","code":"1","timestamp":0,"isDca":false,"isHistoryOnly":false},)"
             R"({"id":"c","type":"convert","share":-1.0,"amount":1.0,"date":"d","code":"1","timestamp":0,)"
             R"("isDca":false,"isHistoryOnly":false}]})"},
            {"incomplete or foreign trades go, and a code left without trades",
             R"({"transactions":{"1":[{"type":"buy","share":1,"amount":1,"date":"d"},)"
             R"({"id":"a","type":"swap","share":1,"amount":1,"date":"d"},{"id":"b","type":"buy","amount":1,"date":"d"},)"
             R"({"id":"c","type":"buy","share":1,"amount":1},{"id":"d","code":"2","type":"buy","share":1,"amount":1,)"
             R"("date":"d"},{"id":"e","type":"buy","share":1,"amount":"x","date":"d"}],"2":"x"," ":[]}})",
             R"({})"},
            {"the key is the code",
             R"({"transactions":{" 7 ":[{"id":"a","fundCode":"9","type":"buy","share":1,"amount":1,"date":"d"}]}})",
             R"({"7":[{"id":"a","fundCode":"9","type":"buy","share":1.0,"amount":1.0,"date":"d","code":"7",)"
             R"("timestamp":0,"isDca":false,"isHistoryOnly":false}]})"},
        });
}

// Plans and executions are closed records, in contrast to trades: unknown keys such as extra and x
// are dropped and the output order is fixed.
TEST(CanonicalCloudForm, PlansAndExecutions) {
    // An unreadable scheduleVersion becomes 1, and a missing platformId stays empty even though
    // the holding key names alipay. lastGeneratedNominalDate is copied as it is, here a map. Each
    // plan in the second case fails for one reason: zero amount, unknown cycle, fee rate that is
    // not a number, no holding key.
    expectModule(
        "dcaPlans",
        {
            {"fixed shape, defaults, unchanged nominal date",
             R"({"dcaPlans":[{"extra":1,"updatedAt":"u","id":"p","code":"1","holdingKey":"holding:alipay:1",)"
             R"("cycle":"weekly","startDate":"s","grossAmount":"100","feeRate":0,"weeklyDay":"3","monthlyDay":null,)"
             R"("scheduleVersion":"x","lastGeneratedNominalDate":{"d":1},"enabled":"true"}]})",
             R"([{"id":"p","code":"1","platformId":"","holdingKey":"holding:alipay:1","enabled":true,)"
             R"("grossAmount":100.0,"feeRate":0.0,"cycle":"weekly","startDate":"s","weeklyDay":3,)"
             R"("scheduleVersion":1,"lastGeneratedNominalDate":{"d":1},"createdAt":"","updatedAt":"u"}])"},
            {"incomplete plans go",
             R"({"dcaPlans":[{"id":"p","code":"1","holdingKey":"h","cycle":"weekly","startDate":"s","grossAmount":0,)"
             R"("feeRate":0},{"id":"q","code":"1","holdingKey":"h","cycle":"yearly","startDate":"s","grossAmount":1,)"
             R"("feeRate":0},{"id":"r","code":"1","holdingKey":"h","cycle":"daily","startDate":"s","grossAmount":1,)"
             R"("feeRate":"NaN"},{"id":"s","code":"1","cycle":"daily","startDate":"s","grossAmount":1,"feeRate":0}]})",
             "[]"},
            {"not a list", R"({"dcaPlans":{"id":"p"}})", "[]"},
        });
    // Zero is a valid grossAmount for an execution although it disqualifies a plan. The second
    // record goes because "done" is not an accepted status. A null tradeDate is left out, while
    // error is passed on whatever its shape.
    expectModule(
        "dcaExecutions",
        {
            {"a zero amount stays",
             R"({"dcaExecutions":[{"id":"e","planId":"p","code":"1","holdingKey":"h","nominalDate":"n",)"
             R"("status":"waiting_nav","grossAmount":0,"feeRate":"0.1","tradeDate":null,"error":{"m":1},"x":1},)"
             R"({"id":"f","planId":"p","code":"1","holdingKey":"h","nominalDate":"n","status":"done",)"
             R"("grossAmount":1,"feeRate":0}]})",
             R"([{"id":"e","planId":"p","scheduleVersion":1,"userId":"","code":"1","platformId":"","holdingKey":"h",)"
             R"("nominalDate":"n","grossAmount":0.0,"feeRate":0.1,"status":"waiting_nav","error":{"m":1},)"
             R"("createdAt":""}])"},
        });
}

// Three patches for code 2 merge into one, each adding the field it carries. Code 1 disappears
// because a name alone is no preference.
TEST(FundPreferencePatches, MergePerFundAndDropEmptyOnes) {
    // Unusable values act differently here than in the funds module: reminder 0 and "x" become
    // null instead of dropping the key, and an empty remark becomes a null memo. The null
    // therefore stays visible as a cleared preference.
    const Json patches = json(
        R"([{"code":"2","memo":" note "},{"code":"1","name":"only a name"},{"CODE":"2","reminderNavTarget":"1.2%"},)"
        R"({"code":"3","remark":"","reminderChangeRange":0,"name":" N "},{"code":"2","name":"B"},{"name":"x"},)"
        R"({"code":"4","reminderChangeRange":null,"reminderNavTarget":"x"},7])");
    EXPECT_EQ(dumpJson(sanitizeFundPreferencePatches(patches)),
              R"([{"code":"2","name":"B","memo":"note","reminderNavTarget":1.2},)"
              R"({"code":"3","name":"N","memo":null,"reminderChangeRange":null},)"
              R"({"code":"4","reminderChangeRange":null,"reminderNavTarget":null}])");
    // A lone patch object is not taken as a list of one; the result is an empty list.
    EXPECT_EQ(dumpJson(sanitizeFundPreferencePatches(json(R"({"code":"1","memo":"m"})"))), "[]");
}
