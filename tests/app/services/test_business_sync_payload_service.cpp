/*
 * Tests how a cloud document is merged into a local payload and how a state is turned into the
 * document that goes up. Tables of JSON literals are parsed and passed through applyRemotePayload
 * with different RemoteMergeOptions, and small lookup helpers read the result back. Plain merges
 * come first, then merges with queued local operations that the cloud does not reflect yet, and
 * last buildUploadPayload, which takes a state decoded by PayloadCodec. The fixture supplies the
 * service and a fixed clock, so the time written into an upload is predictable.
 */
#include "app/services/business_sync_payload_service.h"

#include "core/json/json_text.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/portfolio/payload_codec.h"
#include "data/services/sync/cloud_document_normalization.h"
#include "support/fake_clock.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace varnelo;
using namespace varnelo::testing;

namespace {

using Codes = std::vector<std::string>;

// A local payload with every business module filled.
const char* const kLocalPayload = R"({
  "funds":[{"code":"000001","name":"本地甲","gsz":1.23}],
  "watchCodes":["000001"],
  "groups":[{"id":"g-local","name":"本地组","sort":0,"codes":["000001"]}],
  "holdings":{"holding:tiantian:000001":{"code":"000001","platform":"tiantian","share":10.0,"costAmount":12.0}},
  "platformHoldings":{"holding:tiantian:000001":{"code":"000001","platform":"tiantian","share":10.0,"costAmount":12.0}},
  "tags":[{"id":"t-local","name":"本地标签","theme":"default","codes":["000001"]}],
  "fundTags":[{"id":"t-local","name":"本地标签","theme":"default","codes":["000001"]}],
  "clearedHoldings":{"000001":[{"id":"c-local","share":5.0,"costAmount":6.0,"clearedAt":"2024-01-02"}]},
  "transactions":{"000001":[{"id":"tx-local","code":"000001","type":"buy","share":1.0,"amount":1.0,"date":"2024-01-01"}]},
  "dcaPlans":[{"id":"p-local","code":"000001","holdingKey":"holding:tiantian:000001","cycle":"monthly",
               "startDate":"2024-01-01","grossAmount":100.0,"feeRate":0.0}],
  "dcaExecutions":[{"id":"e-local","planId":"p-local","code":"000001","holdingKey":"holding:tiantian:000001",
                    "nominalDate":"2024-02-01","status":"executed","grossAmount":100.0,"feeRate":0.0}],
  "customSettings":{"theme":"dark"}
})";

// One business module as the merge table varies it: the key the result is read under, the raw
// cloud keys, and a good, a damaged and an empty cloud value.
struct ModuleCase {
    // Also the name put into invalidRemoteModules, so it must be spelled as the service knows the
    // module.
    const char* module;
    const char* resultKey;
    // Each key listed here gets the same value in the cloud document.
    std::vector<const char*> cloudKeys;
    // Uses other funds and ids than the local payload (000002 and 000003 against 000001), so a
    // result taken from the cloud cannot pass for a local one.
    const char* good;
    // Still valid JSON, but of no use as the module: a bare string where a list belongs, or only
    // records that lack a field or hold text in place of a number.
    const char* damaged;
    // A list or an object, as the module's own shape requires. It says that the cloud holds
    // nothing, which is not the same as sending no key.
    const char* empty;
};

// A row added here also needs a non-empty value under its resultKey in kLocalPayload. local.at()
// throws if the key is absent, and an empty local value would make the local and empty outcomes
// look alike.
const ModuleCase kModules[] = {
    {"watchCodes", "watchCodes", {"watchCodes"}, R"(["000003","000002"])", R"("000002")", "[]"},
    {"groups",
     "groups",
     {"groups"},
     R"([{"id":"g-cloud","name":"云组","sort":0,"codes":["000002"]}])",
     R"([{"name":"没有编号"}])",
     "[]"},
    {"platformHoldings",
     "platformHoldings",
     {"platformHoldings"},
     R"({"holding:alipay:000002":{"code":"000002","platform":"alipay","share":3.0,"costAmount":4.0}})",
     R"({"holding:alipay:000002":{"share":"很多"}})",
     "{}"},
    {"fundTags",
     "fundTags",
     {"fundTags"},
     R"([{"id":"t-cloud","name":"云标签","theme":"default","codes":["000002"]}])",
     R"([{"name":"没有代码"}])",
     "[]"},
    {"clearedHoldings",
     "clearedHoldings",
     {"clearedHoldings"},
     R"({"000002":[{"id":"c-cloud","share":2.0,"costAmount":3.0,"clearedAt":"2024-03-01"}]})",
     R"({"000002":[{"id":"c-cloud"}]})",
     "{}"},
    {"transactions",
     "transactions",
     {"transactions"},
     R"({"000002":[{"id":"tx-cloud","code":"000002","type":"sell","share":1.0,"amount":2.0,"date":"2024-03-01"}]})",
     R"({"000002":[{"type":"buy"}]})",
     "{}"},
    {"dcaPlans",
     "dcaPlans",
     {"dcaPlans"},
     R"([{"id":"p-cloud","code":"000002","holdingKey":"holding:alipay:000002","cycle":"weekly",
          "startDate":"2024-03-01","grossAmount":50.0,"feeRate":0.0}])",
     R"([{"id":"p-cloud"}])",
     "[]"},
    {"dcaExecutions",
     "dcaExecutions",
     {"dcaExecutions"},
     R"([{"id":"e-cloud","planId":"p-cloud","code":"000002","holdingKey":"holding:alipay:000002",
          "nominalDate":"2024-03-08","status":"scheduled","grossAmount":50.0,"feeRate":0.0}])",
     R"([{"id":"e-cloud"}])",
     "[]"},
};

// missing sends no key at all. namedInvalid sends the good value but lists the module in
// invalidRemoteModules, so only the option can cause its rejection.
enum class Variant { missing, empty, damaged, namedInvalid, good };
// local expects the value from before the merge, empty expects no entries, and cloud expects the
// normalised cloud value.
enum class Outcome { local, empty, cloud };

struct VariantCase {
    const char* name;
    Variant variant;
    Outcome withoutPreserve;
    Outcome withPreserve;
};

// The two outcome columns differ only for the explicitly empty module: an empty cloud value clears
// the local one unless preservation is on. Preservation does not hold back good cloud data, so the
// last row reads cloud in both columns.
const VariantCase kVariants[] = {
    {"module missing", Variant::missing, Outcome::local, Outcome::local},
    {"module explicitly empty", Variant::empty, Outcome::empty, Outcome::local},
    {"module damaged", Variant::damaged, Outcome::local, Outcome::local},
    {"module named invalid", Variant::namedInvalid, Outcome::local, Outcome::local},
    {"module good", Variant::good, Outcome::cloud, Outcome::cloud},
};

class BusinessSyncPayloadServiceTest : public ::testing::Test {
protected:
    // Must stay declared before service_, which is constructed from it: members are initialised in
    // declaration order.
    FakeClock clock_{utcInstant(2024, 5, 10, 7, 30)};
    BusinessSyncPayloadService service_{clock_};
};

// Builds one queued operation for RemoteMergeOptions. The patch is parsed before the function
// returns, so the caller's text need not live longer than the call.
SyncOperationRecord op(std::string entityType, std::string entityId, std::string opType, const char* patch) {
    SyncOperationRecord record;
    // Has to come before the moves below, after which neither string can be relied on. An
    // operation on fund 000003 gets the id fund:000003.
    record.operationId = entityType + ":" + entityId;
    record.userId = "user-1";
    record.entityType = std::move(entityType);
    record.entityId = std::move(entityId);
    record.opType = std::move(opType);
    record.patch = json(patch);
    return record;
}

// Scans the funds in order and returns a pointer into payload, so the payload must outlive the
// result; null means that no fund has the code. at() throws if the funds key or a record's code is
// missing, which fails the test.
const Json* fundOf(const Json& payload, const std::string& code) {
    for (const Json& fund : payload.at("funds")) {
        if (fund.at("code") == code) {
            return &fund;
        }
    }
    return nullptr;
}

// Keeps the list order, so comparing the result also checks the order of the codes. An entry that
// is not a string throws.
Codes codesOf(const Json& list) {
    Codes codes;
    for (const Json& code : list) {
        codes.push_back(code.get<std::string>());
    }
    return codes;
}

// Keeps order and repeats, so a fund listed twice shows up in a comparison.
Codes fundCodes(const Json& payload) {
    Codes codes;
    for (const Json& fund : payload.at("funds")) {
        codes.push_back(fund.at("code").get<std::string>());
    }
    return codes;
}

// Works like fundOf for records keyed by id: the pointer refers into list, and null means no
// match.
const Json* recordWithId(const Json& list, const std::string& id) {
    for (const Json& record : list) {
        if (record.at("id") == id) {
            return &record;
        }
    }
    return nullptr;
}

bool contains(const Codes& codes, const std::string& code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

} // namespace

// Runs 8 modules by 5 variants by 2 preserve settings, 80 combinations in all. Each cloud document
// carries at most one module, so a change anywhere else in the result is a side effect.
TEST_F(BusinessSyncPayloadServiceTest, AppliesOnlyPresentValidModulesAndPreservesNonEmptyLocalOnes) {
    const Json local = json(kLocalPayload);
    for (const ModuleCase& module : kModules) {
        for (const VariantCase& variant : kVariants) {
            for (const bool preserve : {false, true}) {
                // The assertions below are shared by all combinations, so only this trace tells
                // which one failed.
                SCOPED_TRACE(std::string(module.module) + ", " + variant.name +
                             (preserve ? ", preserving" : ""));
                Json cloud = Json::object();
                RemoteMergeOptions options{.preserveLocalModules = preserve};
                // missing, namedInvalid and good all fall through to the good value. For missing
                // it is never stored, because the next block skips that variant.
                const char* value = variant.variant == Variant::empty     ? module.empty
                                    : variant.variant == Variant::damaged ? module.damaged
                                                                          : module.good;
                if (variant.variant != Variant::missing) {
                    for (const char* key : module.cloudKeys) {
                        cloud[key] = json(value);
                    }
                }
                if (variant.variant == Variant::namedInvalid) {
                    // The cloud value is well formed here; naming the module is what must make the
                    // merge ignore it.
                    options.invalidRemoteModules.insert(module.module);
                }

                const Json merged = service_.applyRemotePayload(local, cloud, options);
                // Built in the local payload itself, the merge is the same to the key order.
                EXPECT_EQ(service_.applyRemotePayload(Json(local), cloud, options), merged);

                const Outcome outcome = preserve ? variant.withPreserve : variant.withoutPreserve;
                const Json& actual = merged.at(module.resultKey);
                switch (outcome) {
                case Outcome::local:
                    EXPECT_TRUE(jsonDeepEquals(actual, local.at(module.resultKey))) << dumpJson(actual);
                    break;
                case Outcome::empty:
                    EXPECT_TRUE(actual.empty()) << dumpJson(actual);
                    break;
                case Outcome::cloud:
                    // The raw literal would not do as the expectation, because applied modules are
                    // written in normalised form. This table sends watch code 000003 before
                    // 000002, for instance, and WritesAppliedModulesInTheLocalForm shows such
                    // codes coming back in ascending order.
                    EXPECT_TRUE(jsonDeepEquals(
                        actual, normalizeUserConfigPayloadFromCloud(cloud).at(module.resultKey)))
                        << dumpJson(actual);
                    // Guards the table itself: if a good value normalised to the local one, the
                    // check above would pass even for a merge that ignored the cloud.
                    EXPECT_FALSE(jsonDeepEquals(actual, local.at(module.resultKey)));
                    break;
                }
                // The other modules and the local-only keys pass through.
                EXPECT_EQ(merged.at("customSettings"), local.at("customSettings"));
                // Holds for the good rows too. Their values name 000002, but the cloud sends no
                // funds key in this test, and the local fund list stays at 000001 alone.
                EXPECT_TRUE(jsonDeepEquals(merged.at("funds"), local.at("funds")));
            }
        }
    }
}

// The cloud refers to funds in three ways: by a record in funds, a code in a group and a holding
// key. Each must leave a fund entry in the result, filled from the local record where there is
// one.
TEST_F(BusinessSyncPayloadServiceTest, MergesFundRecordsFieldByField) {
    // Nothing in the cloud names 000009, which makes it the entry that preserveLocalModules
    // decides on.
    const Json local = json(R"({"funds":[
        {"code":"000001","name":"旧名","gsz":1.5,"gztime":"2024-05-10 14:30","memo":"本地备注","reminderNavTarget":1.2},
        {"code":"000002","name":"乙","memo":"留着"},
        {"code":"000003","name":"丙","dwjz":2.5},
        {"code":"000009","name":"只在本地"}]})");
    // memo is null for 000001 but absent for 000002, and the merge has to tell the two apart. The
    // holding record has no code field, so 000005 can be read only from its key.
    const Json cloud = json(R"({
        "funds":[{"code":"000001","name":"新名","memo":null},{"code":"000002","name":"乙"}],
        "groups":[{"id":"g","name":"组","codes":["000003","000004"]}],
        "platformHoldings":{"holding:alipay:000005":{"share":1,"costAmount":1}}})");

    struct Case {
        bool preserve;
        Codes codes;
    };
    // Without preservation the result is the cloud's set: 000001 and 000002 from funds, 000003 and
    // 000004 from the group, 000005 from the holding. With it, the local 000009 follows at the
    // end.
    for (const Case& c : {Case{false, {"000001", "000002", "000003", "000004", "000005"}},
                          Case{true, {"000001", "000002", "000003", "000004", "000005", "000009"}}}) {
        SCOPED_TRACE(c.preserve ? "preserving local modules" : "cloud wins");
        const Json merged = service_.applyRemotePayload(local, cloud, {.preserveLocalModules = c.preserve});
        EXPECT_EQ(service_.applyRemotePayload(Json(local), cloud, {.preserveLocalModules = c.preserve}),
                  merged);
        EXPECT_EQ(fundCodes(merged), c.codes);
        const Json& renamed = *fundOf(merged, "000001");
        EXPECT_EQ(renamed.at("name"), "新名");
        // The cloud record carries neither gsz nor gztime, so the local values have to survive
        // while the name beside them is replaced.
        EXPECT_EQ(renamed.at("gsz"), 1.5);
        EXPECT_EQ(renamed.at("gztime"), "2024-05-10 14:30");
        EXPECT_FALSE(renamed.contains("memo")) << "a null memo from the cloud clears the local one";
        EXPECT_EQ(renamed.at("reminderNavTarget"), 1.2) << "a reminder the cloud does not name stays";
        // The cloud record leaves memo out, which is no order to clear it, unlike the null above.
        EXPECT_EQ(fundOf(merged, "000002")->at("memo"), "留着");
        EXPECT_EQ(fundOf(merged, "000003")->at("dwjz"), 2.5)
            << "a code named by a cloud group keeps its local entry";
        // Neither side has a record of 000004, so the entry is made from the code alone, which
        // also serves as its name.
        EXPECT_EQ(*fundOf(merged, "000004"), json(R"({"code":"000004","name":"000004"})"));
    }

    // A fund list whose entries all lack a code is damaged: the local funds stay as they are.
    const Json damaged = service_.applyRemotePayload(local, json(R"({"funds":[{"name":"没有代码"}]})"));
    EXPECT_EQ(damaged.at("funds"), local.at("funds"));
}

// The cloud document mixes usable values with ones that must be repaired, dropped or ignored
// before they are stored locally.
TEST_F(BusinessSyncPayloadServiceTest, WritesAppliedModulesInTheLocalForm) {
    // The cloud document below does not mention pendingTrades or groupHoldings, and the merge
    // still removes both. The holdings entry is keyed by a bare fund code and must give way to the
    // form keyed by platform and code.
    const Json local = json(R"({"dataVersion":3,"updatedAt":"old","pendingTrades":[1],"groupHoldings":{"a":1},
                                "watchCodes":["000001"],"holdings":{"000001":{"share":1,"cost":1}}})");
    const Json cloud = json(R"({
        "dataVersion":0,"updatedAt":"2024-05-10T08:00:00Z",
        "watchCodes":["000003","HOLDING:alipay:000001"," 000002 "],
        "platformHoldings":{"holding:tiantian:000002":{"share":2,"costAmount":3},
                            "holding:alipay:000003":{"share":-1,"costAmount":3}}})");

    const Json merged = service_.applyRemotePayload(local, cloud);

    EXPECT_EQ(merged.at("dataVersion"), 3) << "a cloud version of 0 is no version";
    EXPECT_EQ(merged.at("updatedAt"), "2024-05-10T08:00:00Z");
    EXPECT_FALSE(merged.contains("pendingTrades"));
    EXPECT_FALSE(merged.contains("groupHoldings"));
    // Of the three entries, the holding key is dropped because it is no fund code, the padded code
    // is trimmed, and the remaining two come back in ascending order.
    EXPECT_EQ(codesOf(merged.at("watchCodes")), (Codes{"000002", "000003"}));
    // Code and platform come from the key, since the cloud record has only share and costAmount.
    // The holding with a share of -1 is left out.
    const Json expectedHoldings = json(
        R"({"holding:tiantian:000002":{"code":"000002","platform":"tiantian","share":2.0,"costAmount":3.0}})");
    EXPECT_TRUE(jsonDeepEquals(merged.at("platformHoldings"), expectedHoldings)) << dumpJson(merged);
    // The same holdings are kept under two keys, so a merge has to write both.
    EXPECT_TRUE(jsonDeepEquals(merged.at("holdings"), expectedHoldings));

    const Json versioned = service_.applyRemotePayload(local, json(R"({"dataVersion":"7"})"));
    // The version was sent as the text "7" and must be stored as a number; kept as text, it would
    // not compare equal.
    EXPECT_EQ(versioned.at("dataVersion"), 7);
}

namespace {

// The document both sides held before the local edits; the cloud has since renamed 000002 and
// gained a Tiantian holding of 000003 from another device.
const char* const kBaseDocument = R"({
  "funds":[{"code":"000001","name":"甲","memo":"旧备注"},{"code":"000002","name":"乙"},{"code":"000003","name":"丙"}],
  "watchCodes":["000001","000002","000003"],
  "groups":[{"id":"g1","name":"成长","sort":0,"codes":["000001","000003"]}],
  "platformHoldings":{"holding:tiantian:000001":{"code":"000001","platform":"tiantian","share":100.0,"costAmount":120.0}},
  "tags":[{"id":"t1","name":"核心","theme":"default","codes":["000001","000003"]}],
  "clearedHoldings":{},
  "transactions":{"000001":[{"id":"tx1","code":"000001","type":"buy","share":100.0,"amount":120.0,"date":"2024-01-02"}]},
  "dcaPlans":[{"id":"p1","code":"000001","platformId":"tiantian","holdingKey":"holding:tiantian:000001","enabled":true,
               "grossAmount":100.0,"feeRate":0.0,"cycle":"monthly","startDate":"2024-01-01"}],
  "dcaExecutions":[{"id":"e1","planId":"p1","code":"000001","holdingKey":"holding:tiantian:000001",
                    "nominalDate":"2024-02-01","status":"executed","grossAmount":100.0,"feeRate":0.0}]
})";

// Applied to the base document as a JSON merge patch. That replaces a list whole, so all three
// funds are repeated here, but it merges objects key by key, so the base holding of 000001 stays
// beside the new one.
const char* const kCloudChanges = R"({
  "funds":[{"code":"000001","name":"甲","memo":"旧备注"},{"code":"000002","name":"乙（云端改名）"},{"code":"000003","name":"丙"}],
  "platformHoldings":{"holding:tiantian:000003":{"code":"000003","platform":"tiantian","share":7.0,"costAmount":8.0}}
})";

// One local edit seen from both ends: the operations waiting in the queue, and the local document
// after the edit.
struct PendingEditCase {
    const char* name;
    std::vector<SyncOperationRecord> operations;
    // The local edit, merged over the base document (lists are replaced whole).
    const char* localEdit;
    // Gets the local document as well, for edits whose result must equal the local value.
    std::function<void(const Json& merged, const Json& local)> check;
};

// A missing group gives a marker and not an empty list, so a group without funds can be told from
// a group that was lost.
Codes groupCodes(const Json& merged, const std::string& id) {
    const Json* group = recordWithId(merged.at("groups"), id);
    return group ? codesOf(group->at("codes")) : Codes{"<no group>"};
}

} // namespace

// The local document holds the edit, the queue describes it, and the cloud lacks it but has
// changed in other places. Each case checks that its edited part stays local; the shared checks in
// the loop make sure that the rest follows the cloud.
TEST_F(BusinessSyncPayloadServiceTest, PendingEditsSurviveAStaleCloudDocument) {
    Json cloud = json(kBaseDocument);
    cloud.merge_patch(json(kCloudChanges));

    const std::vector<PendingEditCase> cases = {
        {"removing a fund from all",
         {op("fund", "000003", "delete", R"({"code":"000003","deleted":true})")},
         R"({"funds":[{"code":"000001","name":"甲","memo":"旧备注"},{"code":"000002","name":"乙"}],
             "watchCodes":["000001","000002"],"groups":[{"id":"g1","name":"成长","sort":0,"codes":["000001"]}],
             "tags":[{"id":"t1","name":"核心","theme":"default","codes":["000001"]}]})",
         [](const Json& merged, const Json&) {
             // The cloud still has a Tiantian holding of 000003, and a cloud holding can bring its
             // fund in, so the queued delete has to win over that as well.
             EXPECT_FALSE(contains(fundCodes(merged), "000003"));
             EXPECT_FALSE(contains(codesOf(merged.at("watchCodes")), "000003"));
             // No operation names g1 or the tag. The delete of the fund alone must keep 000003
             // from returning through the cloud's copies of them.
             EXPECT_EQ(groupCodes(merged, "g1"), Codes{"000001"});
             EXPECT_EQ(codesOf(merged.at("tags")[0].at("codes")), Codes{"000001"});
         }},
        {"a fund note",
         {op("fund", "000001", "patch", R"({"code":"000001","name":"甲","memo":"新备注"})")},
         R"({"funds":[{"code":"000001","name":"甲","memo":"新备注","gsz":1.5},{"code":"000002","name":"乙"},
                      {"code":"000003","name":"丙"}]})",
         [](const Json& merged, const Json& local) {
             // Compares the whole record, so the local gsz, which is in neither the patch nor the
             // cloud, must survive along with the new memo.
             EXPECT_EQ(*fundOf(merged, "000001"), *fundOf(local, "000001"));
         }},
        {"adding funds to all",
         {op("fund", "all-funds", "patch", R"({"addCodes":["000005"]})")},
         R"({"funds":[{"code":"000001","name":"甲","memo":"旧备注"},{"code":"000002","name":"乙"},
                      {"code":"000003","name":"丙"},{"code":"000005","name":"戊"}],
             "watchCodes":["000001","000002","000003","000005"]})",
         [](const Json& merged, const Json&) {
             EXPECT_TRUE(contains(codesOf(merged.at("watchCodes")), "000005"));
             // ASSERT leaves the lambda on failure, because the next line dereferences the
             // pointer. The patch carries only the code, so the name checked there has to come
             // from the local record.
             ASSERT_NE(fundOf(merged, "000005"), nullptr) << "the watch code must not lose its fund";
             EXPECT_EQ(fundOf(merged, "000005")->at("name"), "戊");
         }},
        {"adding one fund to all (whole-document edit)",
         {op("config", "snapshot", "patch", R"({"source":"apk","businessTimezone":"Asia/Shanghai"})")},
         R"({"funds":[{"code":"000001","name":"甲","memo":"旧备注"},{"code":"000002","name":"乙"},
                      {"code":"000003","name":"丙"},{"code":"000005","name":"戊"}],
             "watchCodes":["000001","000002","000003","000005"]})",
         [](const Json& merged, const Json&) {
             // This operation names no fund at all, so 000005 can be learnt only from the local
             // document.
             EXPECT_TRUE(contains(codesOf(merged.at("watchCodes")), "000005"));
             ASSERT_NE(fundOf(merged, "000005"), nullptr);
             EXPECT_EQ(fundOf(merged, "000005")->at("name"), "戊");
         }},
        {"a screenshot import to all",
         {op("fund", "ocr-watchlist-import", "upsert", R"({"codes":["000005","000006"]})")},
         R"({"funds":[{"code":"000001","name":"甲","memo":"旧备注"},{"code":"000002","name":"乙"},
                      {"code":"000003","name":"丙"},{"code":"000005","name":"戊"},{"code":"000006","name":"己"}],
             "watchCodes":["000001","000002","000003","000005","000006"]})",
         [](const Json& merged, const Json&) {
             // The import lists its funds under codes, not addCodes, and both forms must protect
             // the watch code together with its fund record.
             for (const std::string code : {"000005", "000006"}) {
                 EXPECT_TRUE(contains(codesOf(merged.at("watchCodes")), code)) << code;
                 EXPECT_NE(fundOf(merged, code), nullptr) << code;
             }
         }},
        {"adding a fund to a group",
         {op("group", "g1", "patch", R"({"addCodes":["000005"]})")},
         R"({"funds":[{"code":"000001","name":"甲","memo":"旧备注"},{"code":"000002","name":"乙"},
                      {"code":"000003","name":"丙"},{"code":"000005","name":"戊"}],
             "groups":[{"id":"g1","name":"成长","sort":0,"codes":["000001","000003","000005"]}]})",
         [](const Json& merged, const Json&) {
             EXPECT_EQ(groupCodes(merged, "g1"), (Codes{"000001", "000003", "000005"}));
             // The edit put 000005 into the group but not on the local watch list, and its fund
             // record must come along all the same.
             EXPECT_NE(fundOf(merged, "000005"), nullptr);
         }},
        {"replacing the group list",
         {op("group", "group-list", "replace", R"({"groups":[],"removedCodes":["000003"]})")},
         R"({"groups":[{"id":"g2","name":"新组","sort":0,"codes":["000002"]},
                       {"id":"g1","name":"成长二","sort":1,"codes":["000001"]}],
             "watchCodes":["000001","000002"]})",
         [](const Json& merged, const Json&) {
             // The patch has an empty groups list while the local document has two groups, so the
             // expected value must be taken from the local document. Order counts: g2 comes first.
             EXPECT_EQ(merged.at("groups"), json(R"([{"id":"g2","name":"新组","sort":0,"codes":["000002"]},
                                                      {"id":"g1","name":"成长二","sort":1,"codes":["000001"]}])"));
             // removedCodes names 000003, which takes it off the watch list although the cloud
             // still has it there.
             EXPECT_EQ(codesOf(merged.at("watchCodes")), (Codes{"000001", "000002"}));
         }},
        {"a holding on Alipay",
         {op("holding", "holding:alipay:000003", "upsert",
             R"({"platform":"alipay","code":"000003","share":50,"costAmount":60})")},
         R"({"platformHoldings":{
               "holding:tiantian:000001":{"code":"000001","platform":"tiantian","share":100.0,"costAmount":120.0},
               "holding:alipay:000003":{"code":"000003","platform":"alipay","share":50.0,"costAmount":60.0}}})",
         [](const Json& merged, const Json&) {
             const Json& holdings = merged.at("platformHoldings");
             // Protection goes by holding key, so a fund held on two platforms can take one
             // holding from each side.
             EXPECT_EQ(holdings.at("holding:alipay:000003").at("share"), 50.0);
             EXPECT_EQ(holdings.at("holding:tiantian:000003").at("share"), 7.0)
                 << "the other platform's holding of the fund still comes from the cloud";
         }},
        {"a screenshot import of holdings",
         {op("holding", "platform:alipay:ocr-import", "upsert",
             R"({"platform":"alipay","codes":["000006"]})")},
         R"({"funds":[{"code":"000001","name":"甲","memo":"旧备注"},{"code":"000002","name":"乙"},
                      {"code":"000003","name":"丙"},{"code":"000006","name":"己"}],
             "platformHoldings":{
               "holding:tiantian:000001":{"code":"000001","platform":"tiantian","share":100.0,"costAmount":120.0},
               "holding:alipay:000006":{"code":"000006","platform":"alipay","share":0.0,"costAmount":80.0}}})",
         [](const Json& merged, const Json&) {
             // The entity id is no holding key here; platform and codes in the patch together
             // point to holding:alipay:000006. A share of 0 does not get the holding dropped,
             // unlike the negative share in the earlier test.
             EXPECT_TRUE(merged.at("platformHoldings").contains("holding:alipay:000006"));
             EXPECT_NE(fundOf(merged, "000006"), nullptr);
         }},
        {"a trade",
         {op("transaction", "tx2", "upsert",
             R"({"holdingKey":"holding:tiantian:000001","transaction":{"id":"tx2","code":"000001","type":"buy",
                 "share":50.0,"amount":60.0,"date":"2024-05-09"}})")},
         R"({"transactions":{"000001":[
               {"id":"tx1","code":"000001","type":"buy","share":100.0,"amount":120.0,"date":"2024-01-02"},
               {"id":"tx2","code":"000001","type":"buy","share":50.0,"amount":60.0,"date":"2024-05-09"}]},
             "platformHoldings":{
               "holding:tiantian:000001":{"code":"000001","platform":"tiantian","share":150.0,"costAmount":180.0}}})",
         [](const Json& merged, const Json&) {
             // tx1 is on both sides and must not be doubled, so the local tx2 brings the count to
             // 2.
             EXPECT_EQ(merged.at("transactions").at("000001").size(), 2u);
             // The trade raised the local holding from 100 to 150 shares, and no separate holding
             // operation is queued. The holding has to stay in step with its trades of 100 and 50,
             // which the cloud's figure of 100 would contradict.
             EXPECT_EQ(merged.at("platformHoldings").at("holding:tiantian:000001").at("share"), 150.0);
         }},
        {"a plan edit",
         {op("dca", "p1", "patch",
             R"({"dcaPlan":{"id":"p1","code":"000001","holdingKey":"holding:tiantian:000001","enabled":false}})")},
         R"({"dcaPlans":[{"id":"p1","code":"000001","platformId":"tiantian","holdingKey":"holding:tiantian:000001",
                          "enabled":false,"grossAmount":100.0,"feeRate":0.0,"cycle":"monthly","startDate":"2024-01-01"}],
             "dcaExecutions":[{"id":"e1","planId":"p1","code":"000001","holdingKey":"holding:tiantian:000001",
                               "nominalDate":"2024-02-01","status":"executed","grossAmount":100.0,"feeRate":0.0},
                              {"id":"e2","planId":"p1","code":"000001","holdingKey":"holding:tiantian:000001",
                               "nominalDate":"2024-03-01","status":"scheduled","grossAmount":100.0,"feeRate":0.0}]})",
         [](const Json& merged, const Json&) {
             EXPECT_EQ(recordWithId(merged.at("dcaPlans"), "p1")->at("enabled"), false);
             // e2 is only in the local document and the operation does not name it; it has to come
             // along with its plan p1.
             EXPECT_NE(recordWithId(merged.at("dcaExecutions"), "e2"), nullptr);
         }},
        {"removing a plan",
         {op("dca", "p1", "delete", R"({"planId":"p1"})")},
         R"({"dcaPlans":[]})",
         [](const Json& merged, const Json&) { EXPECT_EQ(merged.at("dcaPlans"), Json::array()); }},
        {"editing tags",
         {op("fund", "fundTags", "patch", R"({"fundTags":[]})")},
         R"({"tags":[{"id":"t1","name":"核心二","theme":"default","codes":["000002"]}],
             "fundTags":[{"id":"t1","name":"核心二","theme":"default","codes":["000002"]}]})",
         [](const Json& merged, const Json& local) {
             // The base document has only the tags key and the patch only an empty list, so both
             // keys must be filled from the local edit.
             EXPECT_EQ(merged.at("tags"), local.at("fundTags"));
             EXPECT_EQ(merged.at("fundTags"), local.at("fundTags"));
         }},
        {"a group edit beside an addition to all",
         {op("fund", "all-funds", "patch", R"({"addCodes":["000005"]})"),
          op("group", "g1", "patch", R"({"removeCodes":["000003"]})")},
         R"({"funds":[{"code":"000001","name":"甲","memo":"旧备注"},{"code":"000002","name":"乙"},
                      {"code":"000003","name":"丙"},{"code":"000005","name":"戊"}],
             "watchCodes":["000001","000002","000003","000005"],
             "groups":[{"id":"g1","name":"成长","sort":0,"codes":["000001"]}]})",
         [](const Json& merged, const Json&) {
             // Taking 000003 out of g1 does not unfollow it, so it stays on the watch list while
             // 000005 joins it.
             EXPECT_EQ(codesOf(merged.at("watchCodes")), (Codes{"000001", "000002", "000003", "000005"}));
             EXPECT_EQ(groupCodes(merged, "g1"), Codes{"000001"});
         }},
    };

    for (const PendingEditCase& c : cases) {
        SCOPED_TRACE(c.name);
        Json local = json(kBaseDocument);
        local.merge_patch(json(c.localEdit));
        // Has to follow the patch, because an edit may change platformHoldings and a copy made
        // earlier would keep the old figures.
        local["holdings"] = local.at("platformHoldings");

        // Only the queue is passed and preserveLocalModules stays at its default, so the
        // operations are what protects the local values.
        const Json merged = service_.applyRemotePayload(local, cloud, {.pendingOperations = c.operations});

        c.check(merged, local);
        // Whatever the edits did not touch follows the cloud.
        EXPECT_EQ(fundOf(merged, "000002")->at("name"), "乙（云端改名）") << dumpJson(merged.at("funds"));
        EXPECT_TRUE(jsonDeepEquals(merged.at("holdings"), merged.at("platformHoldings")));
    }
}

namespace {

// A fund without trades gives an empty list, but a payload without the transactions module throws.
// value() returns a copy, which the range-based for keeps alive while it runs.
Codes tradeIds(const Json& merged, const std::string& code) {
    Codes ids;
    for (const Json& record : merged.at("transactions").value(code, Json::array())) {
        ids.push_back(record.at("id").get<std::string>());
    }
    return ids;
}

// Treats a fund without cleared records, and a payload without the module, as tradeIds does.
Codes clearedIds(const Json& merged, const std::string& code) {
    Codes ids;
    for (const Json& record : merged.at("clearedHoldings").value(code, Json::array())) {
        ids.push_back(record.at("id").get<std::string>());
    }
    return ids;
}

struct TradeMergeCase {
    const char* name;
    std::vector<SyncOperationRecord> operations;
    // Only the list of fund 000001; the test wraps it in the object keyed by code.
    const char* localTrades;
    // Trade ids in the exact order of the merged list, not a set.
    Codes expected;
};

} // namespace

// A queued trade protects that trade only: trades another device added, edited or removed on the
// same fund meanwhile follow the cloud, so the re-upload of the merge does not erase them.
TEST_F(BusinessSyncPayloadServiceTest, APendingTradeKeepsTheOtherTradesOfItsFund) {
    // The cloud's tx3 is in none of the local lists below, so a merge that kept a local list whole
    // would lose it.
    Json cloud = json(kBaseDocument);
    cloud["transactions"] = json(R"({"000001":[
        {"id":"tx1","code":"000001","type":"buy","share":100.0,"amount":120.0,"date":"2024-01-02"},
        {"id":"tx3","code":"000001","type":"sell","share":10.0,"amount":13.0,"date":"2024-04-01"}]})");
    cloud["clearedHoldings"] =
        json(R"({"000001":[{"id":"c1","share":5.0,"costAmount":6.0,"clearedAt":"2024-02-01"},
                           {"id":"c3","share":7.0,"costAmount":8.0,"clearedAt":"2024-04-02"}]})");
    // Spliced into the patch of the first case. op() parses its patch before returning, so the
    // c_str() pointer into the temporary string stays valid for as long as it is used.
    const char* tx2 =
        R"({"id":"tx2","code":"000001","type":"buy","share":50.0,"amount":60.0,"date":"2024-05-09"})";

    // With tx1 and tx3 in the cloud, adding tx2 gives all three, and deleting tx1 leaves tx3
    // although the local list is empty. A holding edit names no trade, so the cloud's two come
    // through.
    const std::vector<TradeMergeCase> cases = {
        {"a new trade",
         {op("transaction", "tx2", "upsert",
             (std::string(R"({"holdingKey":"holding:tiantian:000001","transaction":)") + tx2 + "}").c_str())},
         R"([{"id":"tx1","code":"000001","type":"buy","share":100.0,"amount":120.0,"date":"2024-01-02"},)"
         R"({"id":"tx2","code":"000001","type":"buy","share":50.0,"amount":60.0,"date":"2024-05-09"}])",
         {"tx1", "tx3", "tx2"}},
        {"a removed trade",
         {op("transaction", "tx1", "delete", R"({"code":"000001","transactionId":"tx1"})")},
         "[]",
         {"tx3"}},
        {"a holding edit of the fund",
         {op("holding", "holding:tiantian:000001", "upsert",
             R"({"platform":"tiantian","code":"000001","share":90,"costAmount":100})")},
         R"([{"id":"tx1","code":"000001","type":"buy","share":100.0,"amount":120.0,"date":"2024-01-02"}])",
         {"tx1", "tx3"}},
    };
    for (const TradeMergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Json local = json(kBaseDocument);
        local["transactions"] = Json{{"000001", json(c.localTrades)}};
        // c1 is on both sides, c2 only here and c3 only in the cloud.
        local["clearedHoldings"] =
            json(R"({"000001":[{"id":"c1","share":5.0,"costAmount":6.0,"clearedAt":"2024-02-01"},
                               {"id":"c2","share":1.0,"costAmount":2.0,"clearedAt":"2024-03-01"}]})");
        local["holdings"] = local.at("platformHoldings");

        const Json merged = service_.applyRemotePayload(local, cloud, {.pendingOperations = c.operations});

        EXPECT_EQ(tradeIds(merged, "000001"), c.expected);
        const Codes cleared = clearedIds(merged, "000001");
        // Both cloud records must be present whichever operation is queued. What becomes of the
        // local c2 is not checked.
        EXPECT_TRUE(contains(cleared, "c1") && contains(cleared, "c3"))
            << dumpJson(merged.at("clearedHoldings"));
    }
}

// A new group names no fund: the funds another device added to the cloud meanwhile stay followed,
// and an upload of the merge does not take them away again.
TEST_F(BusinessSyncPayloadServiceTest, ANewGroupKeepsTheFundsTheCloudGainedMeanwhile) {
    Json cloud = json(kBaseDocument);
    cloud["funds"].push_back(json(R"({"code":"000004","name":"丁"})"));
    cloud["watchCodes"].push_back("000004");
    Json local = json(kBaseDocument);
    local["groups"].push_back(json(R"({"id":"g2","name":"定投","sort":1,"codes":[]})"));
    local["holdings"] = local.at("platformHoldings");

    const Json merged = service_.applyRemotePayload(
        local, cloud,
        {.pendingOperations = {op("group", "g2", "upsert", R"({"name":"定投","sort":1,"codes":[]})")}});

    // A merge that took the group operation as covering the whole watch list would return the
    // three local codes and lose 000004.
    EXPECT_EQ(codesOf(merged.at("watchCodes")), (Codes{"000001", "000002", "000003", "000004"}));
    EXPECT_NE(fundOf(merged, "000004"), nullptr);
    // An empty list also proves that g2 exists, since a lost group would give the marker.
    EXPECT_EQ(groupCodes(merged, "g2"), Codes{});
    EXPECT_EQ(groupCodes(merged, "g1"), (Codes{"000001", "000003"}));
}

// The reminder settings are saved to the cloud by their own call, never changed by this device's
// document: a merge takes them in, so the next whole-document upload sends them back instead of
// erasing them. Other local custom settings stay.
TEST_F(BusinessSyncPayloadServiceTest, AMergeTakesTheCloudsReminderSettingsSoTheUploadKeepsThem) {
    const Json reminders = json(R"({"fundEnabled":true,"reminderTime":"14:30"})");
    Json cloud = json(kBaseDocument);
    // The cloud's customSettings hold only the reminders and the local ones only the theme, so the
    // merge must join the two objects; replacing one by the other would lose a value.
    cloud["customSettings"] = Json{{"notificationSettings", reminders}};
    Json local = json(kBaseDocument);
    local["customSettings"] = json(R"({"theme":"dark"})");
    local["holdings"] = local.at("platformHoldings");

    for (const bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "with a queued edit" : "without queued edits");
        RemoteMergeOptions options;
        if (pending) {
            // The queued edit has nothing to do with settings, so it must not turn the cloud's
            // reminders away.
            options.pendingOperations = {op("fund", "all-funds", "patch", R"({"addCodes":["000005"]})")};
        }
        const Json merged = service_.applyRemotePayload(local, cloud, options);
        EXPECT_EQ(service_.applyRemotePayload(Json(local), cloud, options), merged);
        EXPECT_EQ(merged.at("customSettings").at("notificationSettings"), reminders);
        EXPECT_EQ(merged.at("customSettings").at("theme"), "dark");

        // A fund added afterwards, then the whole document goes up.
        Json edited = merged;
        edited["watchCodes"].push_back("000006");
        // Goes through decode as well as the build, so a setting dropped by either would show. The
        // decoded state is a temporary that lives until the end of this statement, long enough for
        // the call.
        const Json upload = service_.buildUploadPayload(*PayloadCodec().decode(edited));
        EXPECT_EQ(upload.at("customSettings").at("notificationSettings"), reminders);
    }
}

// A saved group list protects the groups it changed, not the watch list: a fund another device
// added to the cloud meanwhile stays followed, and the upload of the merge keeps it.
TEST_F(BusinessSyncPayloadServiceTest, ASavedGroupListKeepsTheFundsTheCloudGainedMeanwhile) {
    Json cloud = json(kBaseDocument);
    cloud["funds"].push_back(json(R"({"code":"000004","name":"丁"})"));
    cloud["watchCodes"].push_back("000004");
    Json local = json(kBaseDocument);
    // Renames g1, adds 000002 to it and takes 000003 out.
    local["groups"] = json(R"([{"id":"g1","name":"成长（改名）","sort":0,"codes":["000001","000002"]}])");
    local["holdings"] = local.at("platformHoldings");

    const Json merged = service_.applyRemotePayload(
        local, cloud,
        {.pendingOperations = {op("group", "group-list", "replace",
                                  R"({"groups":[{"id":"g1","name":"成长（改名）","sort":0,
                                      "codes":["000001","000002"]}],"removedCodes":[]})")}});

    // 000003 left g1, but removedCodes in the patch is empty, so it stays on the watch list. The
    // earlier case that lists 000003 in removedCodes expects the opposite.
    EXPECT_EQ(codesOf(merged.at("watchCodes")), (Codes{"000001", "000002", "000003", "000004"}));
    EXPECT_NE(fundOf(merged, "000004"), nullptr);
    // The cloud's g1 still has the old name and codes, so equality shows that the local list won.
    EXPECT_EQ(merged.at("groups"), local.at("groups"));
}

// Fund records alone do not count as business data: the first two cases end as cleared, whereas a
// single plan execution or watch code is enough for present.
TEST_F(BusinessSyncPayloadServiceTest, UploadDocumentMarksWhetherBusinessDataIsPresent) {
    struct Case {
        const char* name;
        const char* payload;
        const char* status;
    };
    const Case cases[] = {
        {"only fund records", R"({"funds":[{"code":"000001","name":"甲"}]})", "cleared"},
        {"nothing at all", "{}", "cleared"},
        {"only a plan execution",
         R"({"dcaExecutions":[{"id":"e1","planId":"p1","code":"000001","holdingKey":"holding:tiantian:000001",
             "nominalDate":"2024-02-01","status":"executed","grossAmount":100.0,"feeRate":0.0}]})",
         "present"},
        {"a watch list", R"({"watchCodes":["000001"]})", "present"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto state = PayloadCodec().decode(json(c.payload));
        const Json document = service_.buildUploadPayload(*state);
        // Compares all of customSettings, so for a payload without such settings the state mark
        // must be the only member. changedAt comes from the fixture's clock and reads eight hours
        // on from its 07:30 UTC.
        EXPECT_EQ(
            document.at("customSettings"),
            (Json{{"businessSyncState", {{"status", c.status}, {"changedAt", "2024-05-10T15:30:00.000Z"}}}}));
    }
}

// The payload mixes values that go up with values that stay local, such as gsz, the trend
// snapshot, the theme and localOnly.
TEST_F(BusinessSyncPayloadServiceTest, UploadDocumentCarriesOnlyTheCloudFacts) {
    const Json payload = json(R"({
        "funds":[{"code":"000001","name":"甲","gsz":1.2,"memo":"备注",
                  "consecutiveTrendSnapshot":{"code":"000001","days":3}}],
        "watchCodes":["000001"],
        "dataVersion":"第三版","updatedAt":" 2024-05-01T00:00:00Z ",
        "customSettings":{"notificationSettings":{"fundEnabled":false,"reminderTime":"14:30"},"theme":"dark"},
        "localOnly":{"x":1}})");
    const auto state = PayloadCodec().decode(payload);

    const Json document = service_.buildUploadPayload(*state);

    std::vector<std::string> keys;
    for (const auto& entry : document.items()) {
        keys.push_back(entry.key());
    }
    // Compares the full key list, so localOnly cannot slip in. The list is not alphabetical, so it
    // also fixes the order in which keys are written, and modules that the payload lacks, such as
    // groups, still appear.
    EXPECT_EQ(keys, (std::vector<std::string>{"funds", "watchCodes", "groups", "platformHoldings",
                                              "transactions", "clearedHoldings", "dcaPlans", "dcaExecutions",
                                              "tags", "customSettings", "updatedAt", "fundTags"}))
        << "a dataVersion that is no number is left out";
    EXPECT_EQ(document.at("funds"), json(R"([{"code":"000001","name":"甲","memo":"备注"}])"));
    // The spaces around the payload's value are trimmed.
    EXPECT_EQ(document.at("updatedAt"), "2024-05-01T00:00:00Z");
    // Members are read one by one because the builder writes businessSyncState into the same
    // object, as the test before this one shows.
    EXPECT_EQ(document.at("customSettings").at("notificationSettings"),
              json(R"({"fundEnabled":false,"reminderTime":"14:30"})"));
    EXPECT_FALSE(document.at("customSettings").contains("theme"));
    // The state keeps what stays local.
    EXPECT_TRUE(state->fundsByCode->find("000001")->raw().contains("consecutiveTrendSnapshot"));

    const Json versioned = service_.buildUploadPayload(*PayloadCodec().decode(json(R"({"dataVersion":4})")));
    // A numeric version is carried, so the key was left out above because of its text and not as a
    // rule.
    EXPECT_EQ(versioned.at("dataVersion"), 4);
}
