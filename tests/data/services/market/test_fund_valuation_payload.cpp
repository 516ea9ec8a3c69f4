/*
 * Checks the readers that turn fund valuation replies into one common payload, and the helpers
 * that judge or choose such payloads. Reply text is decoded or wrapped first, handed to a parser
 * together with a fixed day, and then either the payload is compared field by field or the failure
 * text is compared word for word. The later tests work on decoded payloads: validity checks, a
 * payload built from history rows, and the choice among several official ones. The tests share no
 * mutable state, so they can run in any order.
 */
#include "core/errors/app_exception.h"
#include "core/json/json_text.h"
#include "data/services/market/fund_valuation_payload.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace varnelo;
using varnelo::testing::json;

namespace {

// The parsers take the current day as an argument, so results do not change with the machine's
// clock. Times on 2026-02-27 are accepted against it, while 2099-12-31 and 1970-01-01 are refused.
constexpr std::chrono::sys_days kPayloadToday{std::chrono::year(2026) / 2 / 27};

// Turns a thrown AppException into its text so that it can be compared like a value. Other
// exception types pass through and fail the test. A step that does not throw gives "no failure",
// which matches none of the expected texts.
std::string failureOfValuationPayload(const std::function<void()>& step) {
    try {
        step();
    } catch (const AppException& e) {
        return e.what();
    }
    return "no failure";
}

// Puts `points` unquoted into the networth member, so it has to be JSON text itself. The script
// comment in front of the callback makes the parser find the call inside the reply rather than at
// its first byte. The closing text ends data, result and the outer object, then the call.
std::string sinaReply(const char* points) {
    return std::string("/*<script>location.href='//sina.com';</script>*/\nvarneloSina1(") +
           R"({"result":{"status":{"code":0},"data":{"networth":)" + points + "}}})";
}

} // namespace

TEST(FundValuationPayload, SinaSeriesGiveTheLatestValidPointOfEachSource) {
    struct Expected {
        double gsz;
        double gszzl;
        const char* gztime;
    };
    // An expected value of nullopt means the source must be missing from the result map, not
    // present with empty fields.
    struct Case {
        const char* what;
        const char* points;
        std::optional<Expected> source2;
        std::optional<Expected> source3;
    };
    // A growthrate is multiplied by 100 ("0.0123" gives 1.23), while nav_pct and nav2_pct are
    // percentages already. In the last case growthrate "NaN" rejects source 2 although nav_pct is
    // there, so nav_pct stands in for a missing growthrate, not for a bad one. For source 3,
    // growthrate2 "-1" would be -100 percent and is refused, but "-0.99" gives -99 and is kept.
    const Case cases[] = {
        {"growthrate is a fraction",
         R"([{"pre_date":"2026-02-27","min_time":"10:00:00","pre_nav":"0.6869","growthrate":"0.0123","pre_nav2":1.2,"nav2_pct":"-0.5"}])",
         Expected{0.6869, 1.23, "2026-02-27 10:00:00"}, Expected{1.2, -0.5, "2026-02-27 10:00:00"}},
        {"nav_pct when growthrate is missing; no time is midnight",
         R"([{"pre_date":"2026-02-27","pre_nav":"1","nav_pct":"1.23"}])",
         Expected{1, 1.23, "2026-02-27 00:00:00"}, std::nullopt},
        {"the latest point wins; an equal time does not replace",
         R"([{"pre_date":"2026-02-27","min_time":"14:00:00","pre_nav":"2","growthrate":"0.01"},
             {"pre_date":"2026-02-27","min_time":"14:30:00","pre_nav":"3","growthrate":"0.02"},
             {"pre_date":"2026-02-27","min_time":"14:30:00","pre_nav":"4","growthrate":"0.03"},
             {"pre_date":"2026-02-27","min_time":"09:30:00","pre_nav":"5","growthrate":"0.04"}])",
         Expected{3, 2, "2026-02-27 14:30:00"}, std::nullopt},
        {"invalid points are skipped per source; a point without pre_date for both",
         R"([{"pre_date":"2026-02-27","min_time":"10:00:00","pre_nav":"0","growthrate":"0.01","pre_nav2":"1","growthrate2":"-1"},
             {"pre_date":"2026-02-27","min_time":"10:30:00","pre_nav":"Infinity","growthrate":"0.01","pre_nav2":"1","growthrate2":"-0.99"},
             {"pre_date":"2026-02-27","min_time":"11:00:00","pre_nav":"1","growthrate":"NaN","nav_pct":"1","pre_nav2":"x"},
             {"pre_date":" ","min_time":"11:30:00","pre_nav":"1","growthrate":"0.1","pre_nav2":"1","growthrate2":"0.1"}, 7])",
         std::nullopt, Expected{1, -99, "2026-02-27 10:30:00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::map<int, Json> candidates =
            parseSinaValuationCandidates(sinaReply(c.points), "161725", kPayloadToday);
        // The map is keyed by source number, and both sources are read from the same points, so
        // one may be found while the other is not.
        for (const auto& [id, expected] : {std::pair{2, c.source2}, std::pair{3, c.source3}}) {
            SCOPED_TRACE(id);
            const auto found = candidates.find(id);
            // Has to be an ASSERT: going on after a mismatch could dereference the end iterator
            // just below.
            ASSERT_EQ(found != candidates.end(), expected.has_value());
            if (!expected) {
                continue;
            }
            const Json& candidate = found->second;
            EXPECT_EQ(candidate["gsz"], expected->gsz);
            // Compared with a tolerance because a fraction times 100 need not give the exact
            // double of the written percentage. The NAV is only converted, so it is compared
            // exactly.
            EXPECT_NEAR(candidate["gszzl"].get<double>(), expected->gszzl, 1e-9);
            EXPECT_EQ(candidate["gztime"], expected->gztime);
            EXPECT_EQ(candidate["fundcode"], "161725");
            // These replies carry no fund name, so the code is expected in its place.
            EXPECT_EQ(candidate["name"], "161725");
            EXPECT_EQ(candidate["dataSource"], id);
            EXPECT_EQ(candidate["valuationSource"], id == 2 ? "sina_ds2" : "sina_ds3");
        }
    }
}

TEST(FundValuationPayload, SinaFailureTexts) {
    // The cases follow the stages of reading. First the call's parentheses are missing or in the
    // wrong order, then the content between them is no object, then networth is absent or not a
    // list, and last the list is there but holds no usable point.
    const std::pair<std::string, const char*> cases[] = {
        {"", "新浪估值 JSONP 格式无效"},
        {"varneloSina1)(", "新浪估值 JSONP 格式无效"},
        {"varneloSina1({\"result\":1}", "新浪估值 JSONP 格式无效"},
        {"varneloSina1([1])", "新浪估值返回为空"},
        {"varneloSina1({oops})", "新浪估值返回为空"},
        {"varneloSina1({\"result\":{\"data\":{\"networth\":{}}}})", "新浪估值缺少分时数据"},
        {"varneloSina1({\"result\":{\"data\":[]}})", "新浪估值缺少分时数据"},
        {sinaReply("[]"), "新浪估值无有效数据"},
    };
    for (const auto& [body, text] : cases) {
        SCOPED_TRACE(body);
        EXPECT_EQ(
            failureOfValuationPayload([&] { parseSinaValuationCandidates(body, "161725", kPayloadToday); }),
            text);
    }
}

TEST(FundValuationPayload, TiantianRowOfTheCode) {
    // The row is found by its code and not by position: the row of 000001 comes first and is
    // passed over, and " 000051 " matches once its spaces are ignored. Numbers sent as text come
    // out as numbers.
    const Json payload = parseEastMoneyPassiveValuation(
        json(R"({"success":true,"errorCode":0,"data":[{"FCODE":"000001","GSZ":"9"},
            {"FCODE":" 000051 ","SHORTNAME":"","GSZZL":"0.41","GZTIME":"2026-02-27 15:00","GSZ":"1.6056"}]})"),
        "000051", kPayloadToday);
    EXPECT_EQ(payload, json(R"({"fundcode":"000051","name":"000051","gsz":1.6056,"gszzl":0.41,)"
                            R"("gztime":"2026-02-27 15:00","dataSource":1,"valuationSource":"fundgz"})"));
    // The four texts keep apart a reply of the wrong shape, a refused request, missing data and
    // data without a usable row. A missing success or errorCode is no refusal, since {"data":{}}
    // gets as far as the data check; errorCode "7" is one even though it is text.
    const std::pair<const char*, const char*> failures[] = {
        {"[]", "东财非主动基金估值返回格式无效"},
        {R"({"success":false,"data":[]})", "东财非主动基金估值请求失败"},
        {R"({"errorCode":"7","data":[]})", "东财非主动基金估值请求失败"},
        {R"({"data":{}})", "东财非主动基金估值缺少数据"},
        {R"({"data":[{"FCODE":"000001","GSZ":"1","GSZZL":"1","GZTIME":"t"}]})",
         "东财非主动基金估值无有效数据"},
        {R"({"data":[{"FCODE":"000051","GSZ":"0","GSZZL":"1","GZTIME":"t"}]})",
         "东财非主动基金估值无有效数据"},
        {R"({"data":[{"FCODE":"000051","GSZ":"1","GSZZL":"-100","GZTIME":"t"}]})",
         "东财非主动基金估值无有效数据"},
        {R"({"data":[{"FCODE":"000051","GSZ":"1","GSZZL":"1","GZTIME":" "}]})",
         "东财非主动基金估值无有效数据"},
        {R"({"data":[{"FCODE":"000051","GSZ":"1","GSZZL":"1","GZTIME":"2099-12-31 15:00"}]})",
         "东财非主动基金估值无有效数据"},
        {R"({"data":[{"FCODE":"000051","GSZ":"1","GSZZL":"1","GZTIME":"1970-01-01 15:00"}]})",
         "东财非主动基金估值无有效数据"},
        {R"({"data":[{"FCODE":"000051","GSZ":"1","GSZZL":"1","GZTIME":"not a time"}]})",
         "东财非主动基金估值无有效数据"},
    };
    for (const auto& [reply, text] : failures) {
        SCOPED_TRACE(reply);
        EXPECT_EQ(failureOfValuationPayload(
                      [&] { parseEastMoneyPassiveValuation(json(reply), "000051", kPayloadToday); }),
                  text);
    }
    // The table holds JSON text only, so the reply that could not be decoded at all is tried
    // apart. It ends with the same text as a reply of the wrong shape.
    EXPECT_EQ(failureOfValuationPayload(
                  [] { parseEastMoneyPassiveValuation(std::nullopt, "000051", kPayloadToday); }),
              "东财非主动基金估值返回格式无效");
}

TEST(FundValuationPayload, WebEnvelope) {
    // Two shapes are accepted: an envelope, of which only the data object is returned, and a bare
    // payload, which is returned whole. A null data member does not turn a bare payload into an
    // envelope.
    EXPECT_EQ(readWebFundPayload(json(R"({"success":true,"data":{"gsz":1}})")), json(R"({"gsz":1})"));
    EXPECT_EQ(readWebFundPayload(json(R"({"gsz":1,"data":null})")), json(R"({"gsz":1,"data":null})"));
    // The server's own error text is preferred, with its outer spaces removed; the general text is
    // used when there is none. A success of true is not enough, because data that is a list still
    // fails.
    const std::pair<std::optional<Json>, const char*> failures[] = {
        {std::nullopt, "网页版基金接口响应无效"},
        {json("[1]"), "网页版基金接口响应无效"},
        {json(R"({"success":false,"error":" 基金不存在 "})"), "基金不存在"},
        {json(R"({"success":false})"), "网页版基金接口失败"},
        {json(R"({"success":true,"data":[1]})"), "网页版基金接口缺少数据"},
    };
    for (const auto& [reply, text] : failures) {
        SCOPED_TRACE(text);
        EXPECT_EQ(failureOfValuationPayload([&] { readWebFundPayload(reply); }), text);
    }
}

TEST(FundValuationPayload, ValidityTests) {
    struct Case {
        const char* payload;
        bool validValuation;
        bool complete;
        bool usable;
    };
    // Shows how the three checks differ. A trailing "%" is allowed in gszzl. The date 2026-02-30
    // does not exist, so that payload is not even usable, while a date followed by a time is fine.
    // Usable growth needs only the date and a change above -100, so a dwjz of "NaN" or a missing
    // lastNav costs completeness but not usability.
    const Case cases[] = {
        {R"({"gsz":"0.69","gszzl":"-1.2%","gztime":"2026-02-27 15:00","dwjz":1,"jzrq":"2026-02-26","zzl":0,"lastNav":"1"})",
         true, true, true},
        {R"({"gsz":0,"gszzl":1,"gztime":"t","jzrq":"2026-02-26","zzl":-100,"dwjz":1,"lastNav":1})", false,
         false, false},
        {R"({"gsz":"Infinity","gszzl":1,"gztime":"t","jzrq":"2026-02-30","zzl":1,"dwjz":1,"lastNav":1})",
         false, false, false},
        {R"({"gsz":1,"gszzl":"x","gztime":"t","jzrq":"2026-02-26 15:00","zzl":"1","dwjz":"NaN","lastNav":1})",
         false, false, true},
        {R"({"gsz":1,"gszzl":1,"gztime":"","jzrq":"2026-02-26","zzl":1,"dwjz":1})", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const Json payload = json(c.payload);
        EXPECT_EQ(hasValidValuationPayload(payload), c.validValuation);
        EXPECT_EQ(isCompleteRealNavPayload(payload), c.complete);
        EXPECT_EQ(hasUsableRealGrowthPayload(payload), c.usable);
    }
    const Json complete = json(R"({"dwjz":1,"jzrq":"2026-02-26","zzl":0.1,"lastNav":1})");
    EXPECT_TRUE(isExpectedRealNavPayload(complete, "2026-02-26"));
    EXPECT_TRUE(isExpectedRealNavPayload(complete, ""));
    // A complete payload of the day before is not the expected one, so completeness alone does not
    // pass this check.
    EXPECT_FALSE(isExpectedRealNavPayload(complete, "2026-02-27"));
}

TEST(FundValuationPayload, OfficialNavFromHistoryRows) {
    struct Case {
        const char* what;
        const char* rows;
        const char* payload;
    };
    // Rows come newest first: the first gives the NAV and its date, the second gives lastNav. Both
    // upper-case and lower-case field names are read. Without a given change it is computed from
    // the two NAVs, and 1.1 against 1.0 gives 10.000000000000009 in doubles, not a rounded 10.
    const Case cases[] = {
        {"the change given",
         R"([{"FSRQ":"2026-02-26","DWJZ":"0.6867","JZZZL":"-1.48"},{"FSRQ":"2026-02-25","DWJZ":"0.697"}])",
         R"({"dwjz":0.6867,"jzrq":"2026-02-26","zzl":-1.48,"lastNav":0.697})"},
        {"the change computed", R"([{"jzrq":"2026-02-26","dwjz":1.1},{"dwjz":"1.0"}])",
         R"({"dwjz":1.1,"jzrq":"2026-02-26","zzl":10.000000000000009,"lastNav":1.0})"},
        {"one row has no previous NAV", R"([{"FSRQ":"2026-02-26","DWJZ":"1","ZZL":"0.5"}])",
         R"({"dwjz":1.0,"jzrq":"2026-02-26","zzl":0.5,"lastNav":null})"},
        {"unread values are kept as they are", R"([{"FSRQ":"2026-02-26","DWJZ":"--"},{"DWJZ":"x"}])",
         R"({"dwjz":"--","jzrq":"2026-02-26","zzl":null,"lastNav":"x"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Json> rows;
        for (const Json& row : json(c.rows)) {
            rows.push_back(row);
        }
        const Json payload = buildRealNavPayloadFromRows(rows);
        EXPECT_TRUE(jsonDeepEquals(payload, json(c.payload))) << dumpJson(payload);
    }
    // A single row leaves lastNav null, so its payload is not complete even with NAV, date and
    // change all present.
    EXPECT_FALSE(isCompleteRealNavPayload(
        buildRealNavPayloadFromRows({json(R"({"FSRQ":"2026-02-26","DWJZ":1,"JZZZL":1})")})));
}

TEST(FundValuationPayload, BestOfficialNav) {
    // Incomplete only because lastNav is missing; date and change are there, so it still counts as
    // usable.
    const Json webIncomplete = json(R"({"from":"web","jzrq":"2026-02-26","zzl":0.1,"dwjz":1})");
    const Json directComplete =
        json(R"({"from":"direct","jzrq":"2026-02-26","zzl":0.1,"dwjz":1,"lastNav":1})");
    const Json older = json(R"({"from":"older","jzrq":"2026-02-25","zzl":0.1,"dwjz":1,"lastNav":1})");
    const Json newerIncomplete = json(R"({"from":"newer","jzrq":"2026-02-27","zzl":0.1})");
    const Json unusable = json(R"({"from":"unusable","jzrq":"2026-02-28"})");
    // On the same date the complete payload wins, although the incomplete one is listed first.
    EXPECT_EQ(pickBestRealNavPayload({webIncomplete, directComplete})->at("from"), "direct");
    // The date counts before completeness: 2026-02-26 without lastNav beats a complete 2026-02-25.
    EXPECT_EQ(pickBestRealNavPayload({older, webIncomplete})->at("from"), "web");
    // The payload of 2026-02-28 has the latest date but no change, so it is left out before dates
    // are compared.
    EXPECT_EQ(pickBestRealNavPayload({directComplete, newerIncomplete, unusable})->at("from"), "newer");
    EXPECT_EQ(pickBestRealNavPayload({webIncomplete, webIncomplete})->at("from"), "web");
    EXPECT_FALSE(pickBestRealNavPayload({unusable}));

    const Json second = json(R"({"from":"second","jzrq":"2026-02-26","zzl":0.1,"dwjz":1,"lastNav":1})");
    // This choice looks at complete payloads only. Two of them share the latest date, and the one
    // listed earlier is kept.
    EXPECT_EQ(pickLatestCompleteRealNavPayload({older, directComplete, second})->at("from"), "direct");
    EXPECT_FALSE(pickLatestCompleteRealNavPayload({webIncomplete, newerIncomplete}));
}
