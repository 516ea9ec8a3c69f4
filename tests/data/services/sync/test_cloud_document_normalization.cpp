/*
 * Covers the way in from the cloud: a raw reply is normalised, then judged for modules that are
 * broken and for modules it does not carry. Normalising keeps a module absent if the reply lacks
 * it, instead of filling in an empty one. The invalid check needs the raw reply together with its
 * own normalised form, while the missing check reads the raw reply alone. A module that is present
 * but broken is normally reported as invalid and not as missing.
 */
#include "data/services/sync/cloud_document_normalization.h"

#include "core/json/json_text.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

using namespace varnelo;
using varnelo::testing::json;

namespace {

using Names = std::vector<std::string>;

// Results are compared in order, so this sequence is part of the expectation. Paired keys appear
// under one name: holdings also stands for platformHoldings, and fundTags for tags.
const Names kAllMissing = {"funds",        "watchCodes", "groups",        "holdings", "clearedHoldings",
                           "transactions", "dcaPlans",   "dcaExecutions", "fundTags"};

// kAllMissing without the given modules.
Names missingExcept(std::initializer_list<const char*> present) {
    Names names;
    // Walking the full list, not the argument, keeps the expected order however the caller lists
    // the names.
    for (const auto& name : kAllMissing) {
        // Comparing a std::string with a const char* compares the characters, so it does not
        // matter that the pointers differ.
        if (std::find(present.begin(), present.end(), name) == present.end()) {
            names.push_back(name);
        }
    }
    return names;
}

} // namespace

// An absent module must stay absent: the second row has favorites but gets no funds entry, since
// the reply has no funds key. An empty sections list, on the other hand, does produce an empty
// groups list.
TEST(CloudDocumentNormalization, KeepsOnlyTheModulesTheReplyCarries) {
    struct Case {
        const char* name;
        const char* raw;
        const char* normalized;
    };
    // A dataVersion of 0 or -3 is dropped, while "7" becomes 7. Of customSettings only
    // notificationSettings and businessSyncState remain, always in that order, and the key goes if
    // neither is there. Unlike the legacy projection of the upload side, holdings here repeats the
    // platform map with its full keys. A groupId is removed only when the reply has groups to
    // check against, since otherwise a valid link would be lost.
    const Case cases[] = {
        {"nothing but a version 0", R"({"dataVersion":0})", "{}"},
        {"version, time, watch list from favorites, two custom settings",
         R"({"other":1,"customSettings":{"theme":"dark","businessSyncState":{"status":"cleared"},)"
         R"("notificationSettings":{"fundEnabled":false}},"favorites":["2","1"],"sections":[],"_syncMeta":{},)"
         R"("updatedAt":" u ","dataVersion":"7"})",
         R"({"dataVersion":7,"updatedAt":"u","groups":[],"watchCodes":["1","2"],)"
         R"("customSettings":{"notificationSettings":{"fundEnabled":false},"businessSyncState":{"status":"cleared"}}})"},
        {"custom settings with nothing the cloud keeps",
         R"({"customSettings":{"theme":"dark"},"dataVersion":-3})", "{}"},
        {"both holding keys carry the platform bucket; funds cover every code",
         R"({"holdings":{"1":{"share":1,"cost":2}},"funds":[{"code":"2","dwjz":1}]})",
         R"({"funds":[{"code":"1","name":"1"},{"code":"2","name":"2"}],)"
         R"("holdings":{"holding:tiantian:1":{"code":"1","platform":"tiantian","share":1.0,"costAmount":2.0}},)"
         R"("platformHoldings":{"holding:tiantian:1":{"code":"1","platform":"tiantian","share":1.0,"costAmount":2.0}}})"},
        {"tags written twice, modules in their fixed order",
         R"({"dcaExecutions":"x","dcaPlans":[],"transactions":{},"clearedHoldings":[],)"
         R"("tags":[{"id":"t","name":"T","codes":["1"]}]})",
         R"({"tags":[{"id":"t","name":"T","theme":"default","codes":["1"]}],)"
         R"("fundTags":[{"id":"t","name":"T","theme":"default","codes":["1"]}],"clearedHoldings":{},)"
         R"("transactions":{},"dcaPlans":[],"dcaExecutions":[]})"},
        {"a reply without groups cannot judge group ids",
         R"({"transactions":{"1":[{"id":"a","type":"buy","share":1,"amount":1,"date":"d","groupId":"g"}]}})",
         R"({"transactions":{"1":[{"id":"a","type":"buy","share":1.0,"amount":1.0,"date":"d","groupId":"g",)"
         R"("code":"1","timestamp":0,"isDca":false,"isHistoryOnly":false}]}})"},
        {"with groups a deleted group's id is cleared",
         R"({"groups":[],"transactions":{"1":[{"id":"a","type":"buy","share":1,"amount":1,"date":"d","groupId":"g"}]}})",
         R"({"groups":[],"transactions":{"1":[{"id":"a","type":"buy","share":1.0,"amount":1.0,"date":"d",)"
         R"("code":"1","timestamp":0,"isDca":false,"isHistoryOnly":false}]}})"},
        {"not a map", "[]", "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison is on dumped text, so the fixed module order is tested along with the
        // content.
        EXPECT_EQ(dumpJson(normalizeUserConfigPayloadFromCloud(json(c.raw))), c.normalized);
    }
}

// A module is invalid when normalising would lose or contradict something in it, not merely
// because it changes. A fund list that grows from one to two entries passes, and so does a trade
// that only loses its deleted group's id.
TEST(CloudDocumentNormalization, NamesInvalidAndMissingModules) {
    struct Case {
        const char* name;
        const char* raw;
        // Paired keys are reported together: a fault in either holdings map names holdings and
        // platformHoldings, and a fault in either tag list names tags and fundTags.
        Names invalid;
        // An empty or even null module still counts as carried, so it is not listed here.
        Names missing;
    };
    // Sections stand in for both groups and the watch list. If they are broken and groups is
    // absent, both are invalid and both also count as missing; beside a groups key only watchCodes
    // suffers. Two entries for one holding are invalid because they collapse into one, and so is a
    // legacy holding the platform map lacks, as that map wins. zhifubao against alipay, or tag
    // codes in another order, is no conflict. In the last row every key is present, so nothing is
    // missing.
    const Case cases[] = {
        {"empty document", R"({"dataVersion":0})", {}, kAllMissing},
        {"a fund without code",
         R"({"funds":[{"code":"1"},{"name":"x"}]})",
         {"funds"},
         missingExcept({"funds"})},
        {"funds that are not a list", R"({"funds":{"code":"1"}})", {"funds"}, missingExcept({"funds"})},
        {"a fund list longer after normalising is fine",
         R"({"funds":[{"CODE":"1"}],"watchCodes":["2"]})",
         {},
         missingExcept({"funds", "watchCodes"})},
        {"a group without a name",
         R"({"groups":[{"id":"g","name":"G"},{"id":"h"}]})",
         {"groups"},
         missingExcept({"groups"})},
        {"a group with a blank code",
         R"({"groups":[{"id":"g","name":"G","codes":["1",""]}]})",
         {"groups"},
         missingExcept({"groups"})},
        {"a group whose codes are no list",
         R"({"groups":[{"id":"g","name":"G","codes":"1"}]})",
         {"groups"},
         missingExcept({"groups"})},
        {"a blank watch code", R"({"watchCodes":["1",""]})", {"watchCodes"}, missingExcept({"watchCodes"})},
        {"an empty watch list", R"({"watchCodes":[]})", {}, missingExcept({"watchCodes"})},
        {"a null watch list", R"({"watchCodes":null})", {"watchCodes"}, missingExcept({"watchCodes"})},
        {"a blank favorite", R"({"favorites":[" "]})", {"watchCodes"}, missingExcept({"watchCodes"})},
        {"broken sections without groups",
         R"({"sections":[{"codes":["1"]}]})",
         {"watchCodes", "groups"},
         kAllMissing},
        {"broken sections beside groups",
         R"({"sections":[{"id":""}],"groups":[]})",
         {"watchCodes"},
         missingExcept({"groups"})},
        {"sections that pass count as groups and watch list",
         R"({"sections":[{"id":"all","codes":["1"]}]})",
         {},
         missingExcept({"groups", "watchCodes"})},
        {"a holding without cost",
         R"({"platformHoldings":{"holding:tiantian:1":{"share":1}}})",
         {"holdings", "platformHoldings"},
         missingExcept({"holdings"})},
        {"holdings that are not a map",
         R"({"holdings":[1]})",
         {"holdings", "platformHoldings"},
         missingExcept({"holdings"})},
        {"two entries for one holding",
         R"({"holdings":{"1":{"share":1,"cost":1},"holding:tiantian:1":{"share":1,"cost":1}}})",
         {"holdings", "platformHoldings"},
         missingExcept({"holdings"})},
        {"a legacy holding the platform map lacks",
         R"({"platformHoldings":{"holding:tiantian:1":{"share":1,"cost":1}},"holdings":{"2":{"share":1,"cost":1}}})",
         {"holdings", "platformHoldings"},
         missingExcept({"holdings"})},
        {"legacy and platform holdings that agree",
         R"({"platformHoldings":{"holding:alipay:1":{"share":1,"costAmount":1}},)"
         R"("holdings":{"1":{"share":1,"costAmount":1,"platform":"zhifubao"}}})",
         {},
         missingExcept({"holdings"})},
        {"a tag without codes",
         R"({"fundTags":[{"id":"t","name":"T","codes":["1"]},{"id":"u","name":"U"}]})",
         {"tags", "fundTags"},
         missingExcept({"fundTags"})},
        {"tag lists that differ",
         R"({"tags":[{"id":"t","name":"T","codes":["1"]}],"fundTags":[{"id":"t","name":"T","codes":["1","2"]}]})",
         {"tags", "fundTags"},
         missingExcept({"fundTags"})},
        {"tag lists that agree up to order",
         R"({"tags":[{"id":"t","name":"T","codes":["2","1"]}],"fundTags":[{"id":"t","name":"T","codes":["1","2"]}]})",
         {},
         missingExcept({"fundTags"})},
        {"a null tag list",
         R"({"fundTags":null,"tags":[]})",
         {"tags", "fundTags"},
         missingExcept({"fundTags"})},
        {"tag codes that are no list",
         R"({"tags":[{"id":"t","name":"T","codes":"1"}]})",
         {"tags", "fundTags"},
         missingExcept({"fundTags"})},
        {"a blank tag code",
         R"({"tags":[{"id":"t","name":"T","fundCodes":["1"," "]}]})",
         {"tags", "fundTags"},
         missingExcept({"fundTags"})},
        {"a trade without id",
         R"({"transactions":{"1":[{"type":"buy","share":1,"amount":1,"date":"d"}]}})",
         {"transactions"},
         missingExcept({"transactions"})},
        {"one of two trades cut",
         R"({"transactions":{"1":[{"id":"a","type":"buy","share":1,"amount":1,"date":"d"},{"id":"b","type":"x"}]}})",
         {"transactions"},
         missingExcept({"transactions"})},
        {"a trade of a deleted group is kept",
         R"({"groups":[],"transactions":{"1":[{"id":"a","type":"buy","share":1,"amount":1,"date":"d","groupId":"g"}]}})",
         {},
         missingExcept({"groups", "transactions"})},
        {"an empty trade map", R"({"transactions":{}})", {}, missingExcept({"transactions"})},
        {"trades that are no map",
         R"({"transactions":[]})",
         {"transactions"},
         missingExcept({"transactions"})},
        {"a cleared holding without clearing time",
         R"({"clearedHoldings":{"1":[{"id":"c","share":1,"cost":1}]}})",
         {"clearedHoldings"},
         missingExcept({"clearedHoldings"})},
        {"a plan with no amount",
         R"({"dcaPlans":[{"id":"p","code":"1","holdingKey":"h","cycle":"daily","startDate":"s","grossAmount":1,)"
         R"("feeRate":0},{"id":"q","code":"1","holdingKey":"h","cycle":"daily","startDate":"s","grossAmount":0,)"
         R"("feeRate":0}]})",
         {"dcaPlans"},
         missingExcept({"dcaPlans"})},
        {"executions that are no list",
         R"({"dcaExecutions":{}})",
         {"dcaExecutions"},
         missingExcept({"dcaExecutions"})},
        {"everything broken, in the order of the checks",
         R"({"dcaExecutions":1,"dcaPlans":1,"transactions":1,"clearedHoldings":1,"tags":1,"holdings":1,)"
         R"("watchCodes":[""],"groups":1,"funds":1})",
         {"funds", "groups", "watchCodes", "holdings", "platformHoldings", "tags", "fundTags",
          "clearedHoldings", "transactions", "dcaPlans", "dcaExecutions"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsed once so that the normalised form and the check start from the same document; the
        // check is only meaningful for a matching pair.
        const Json raw = json(c.raw);
        // The names must come in the order the checks run. Broken sections give watchCodes before
        // groups, whereas in the last row a broken groups key is listed ahead of watchCodes.
        EXPECT_EQ(invalidUserConfigModulesFromCloud(raw, normalizeUserConfigPayloadFromCloud(raw)).values(),
                  c.invalid);
        // This takes no normalised form: whether a module is carried depends on the reply itself.
        EXPECT_EQ(missingCloudBusinessModules(raw).values(), c.missing);
    }
}
