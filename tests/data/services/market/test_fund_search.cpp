// Fund search: the text normalisation and fuzzy score, the code list read from both real captured
// generations, the platform's chain of sources and FundApiService::searchFunds against the fake.
#include "core/json/json_text.h"
#include "data/services/market/fund_fetch_fixture.h"
#include "data/services/market/fund_search.h"
#include "support/json_literal.h"
#include "support/log_capture.h"
#include "support/real_fixture.h"

#include <gtest/gtest.h>

#include <QString>

#include <string>
#include <vector>

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

namespace {

std::string utf8(const std::u16string& text) {
    return QString::fromStdU16String(text).toStdString();
}

// The 2025 list as the service receives it (the capture lost its "var r = ").
const FundCodeSearchList& realList() {
    static const FundCodeSearchList list(parseFundCodeSearchList(
        "var r = " + realFixture("eastmoney-fundcode_search-2025-11-17-array-only.js")));
    return list;
}

std::vector<std::string> codesOf(const std::vector<FundCodeListEntry>& entries) {
    std::vector<std::string> codes;
    for (const FundCodeListEntry& entry : entries) {
        codes.push_back(entry.code);
    }
    return codes;
}

double score(const char* query, const char* name, const char* code = "000000") {
    return fundSearchScore(query, parseFundQuerySignals(query), FundCodeListEntry{code, "", name, ""},
                           parseFundQuerySignals(name));
}

} // namespace

TEST(FundSearchText, Normalisation) {
    const std::pair<const char*, const char*> cases[] = {
        {"招商中证白酒指数(LOF)A", "招商中证白酒指数(LOF)A"},
        {"华夏纳斯达克100ETF联接（QDII）a", "华夏纳斯达克100ETF联接A"},
        {"广发全球精选股票(QDII)人民币", "广发全球精选股票人民币"},
        {"qdii-lof", "LOF"},
        {"(QDII", ""},
        {"QDII)", ""},
        {"((QDII))", "()"},
        {"Q DII", "QDII"}, // the mark is removed before the blanks
        {"易方达·蓝筹 精选•混合\t", "易方达蓝筹精选混合"},
        {"ＥＴＦ１２", ""}, // full-width letters and digits are not A-Z or 0-9
        {"嘉实-增强&信用【定期】", "嘉实增强信用定期"},
        {"", ""},
    };
    for (const auto& [text, normalized] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(utf8(normalizeFundText(text)), normalized);
    }
}

TEST(FundSearchText, QuerySignals) {
    struct Case {
        const char* text;
        const char* core;
        char shareClass;
        bool etf;
        bool lof;
        bool link;
    };
    const Case cases[] = {
        {"易方达蓝筹精选混合", "易方达蓝筹精选混合", 0, false, false, false},
        {"招商中证白酒指数(LOF)A", "招商中证白酒指数()", 'A', false, true, false},
        {"华夏沪深300ETF联接A", "华夏沪深300", 'A', true, false, true},
        {"南方中证500ETF联接c类", "南方中证500", 'C', true, false, true},
        {"工银瑞信基金联接A", "工银瑞信", 'A', false, false, true},
        {"联接B基金", "", 0, false, false, true},
        {"华宝沪深300ETF", "华宝沪深300", 'F', true, false, false}, // "ETF" ends in a letter
        {"类", "类", 0, false, false, false},
        {"", "", 0, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const FundQuerySignals parsed = parseFundQuerySignals(c.text);
        EXPECT_EQ(utf8(parsed.core), c.core);
        EXPECT_EQ(parsed.shareClass, static_cast<char16_t>(c.shareClass));
        EXPECT_EQ(parsed.hasETF, c.etf);
        EXPECT_EQ(parsed.hasLOF, c.lof);
        EXPECT_EQ(parsed.hasLink, c.link);
    }
}

TEST(FundSearchText, EditDistanceAndScores) {
    EXPECT_EQ(normalizedEditDistance(u"", u""), 0);
    EXPECT_EQ(normalizedEditDistance(u"", u"A"), 1);
    EXPECT_EQ(normalizedEditDistance(u"ABC", u"ABC"), 0);
    EXPECT_DOUBLE_EQ(normalizedEditDistance(u"ABC", u"ABD"), 1.0 / 3);
    EXPECT_DOUBLE_EQ(normalizedEditDistance(u"白酒", u"招商白酒"), 0.5);
    EXPECT_DOUBLE_EQ(normalizedEditDistance(u"KITTEN", u"SITTING"), 3.0 / 7);

    struct Case {
        const char* query;
        const char* name;
        const char* code;
        double score;
    };
    const Case cases[] = {
        // Equal texts: contained, same core, same share class.
        {"招商白酒A", "招商白酒A", "000000", 0 - 0.25 - 0.18 - 0.45},
        // Another share class: a fifth of the text differs and the class costs instead of helps.
        {"招商白酒A", "招商白酒C", "000000", 0.2 - 0.18 + 1.05},
        // A fragment inside a long name: contained, first characters differ, "LOF" on one side.
        {"白酒", "招商中证白酒指数(LOF)A", "000000", 12.0 / 14 - 0.25 - 0.18 + 0.22 + 0.12},
        // The code itself.
        {"161725", "招商中证白酒指数(LOF)A", "161725", 1.0 + 0.22 + 0.12 - 1.0},
        // A feeder query: a feeder name scores well, the ETF itself pays for not being a feeder.
        {"沪深300ETF联接", "华夏沪深300ETF联接A", "000000", 3.0 / 13 - 0.25 - 0.18 + 0.22},
        {"沪深300ETF联接", "华夏沪深300ETF", "000000", 4.0 / 10 - 0.18 + 0.22 + 0.7},
        // An ETF query reads "F" as its class: ETF names match it, feeders pay twice.
        {"沪深300ETF", "华夏沪深300ETF联接A", "000000", 5.0 / 13 - 0.25 - 0.18 + 0.22 + 0.14 + 1.05},
        {"沪深300ETF", "华泰柏瑞沪深300ETF", "000000", 4.0 / 12 - 0.25 - 0.18 + 0.22 - 0.45},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " / " + c.name);
        EXPECT_NEAR(score(c.query, c.name, c.code), c.score, 1e-12);
    }
}

TEST(FundCodeList, BothRealGenerations) {
    // 2020: a BOM, "var r = [[...]];", the old coarse type names.
    const std::vector<FundCodeListEntry> old =
        parseFundCodeSearchList(realFixture("eastmoney-fundcode_search-2020-03-19.js"));
    ASSERT_EQ(old.size(), 9874u);
    EXPECT_EQ(old.front(), (FundCodeListEntry{"000001", "HXCZHH", "华夏成长混合", "混合型"}));
    EXPECT_EQ(
        dumpJson(old.front().toJson()),
        R"({"code":"000001","CODE":"000001","name":"华夏成长混合","NAME":"华夏成长混合",)"
        R"("SHORTNAME":"华夏成长混合","pinyin":"HXCZHH","FundBaseType":"混合型","CATEGORYDESC":"混合型"})");

    // 2025: the list as captured lost its assignment, so it is no code list script ...
    const std::string array = realFixture("eastmoney-fundcode_search-2025-11-17-array-only.js");
    EXPECT_TRUE(parseFundCodeSearchList(array).empty());
    // ... with it back: 25,503 entries in the new type names.
    const FundCodeSearchList& list = realList();
    ASSERT_EQ(list.entries().size(), 25503u);
    EXPECT_EQ(list.entries().front(), (FundCodeListEntry{"000001", "HXCZHH", "华夏成长混合", "混合型-灵活"}));
    const std::vector<FundCodeListEntry> found = list.withCode("161725");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().name, "招商中证白酒指数(LOF)A");
}

TEST(FundCodeList, ScriptShapes) {
    struct Case {
        const char* what;
        const char* script;
        std::vector<FundCodeListEntry> entries;
    };
    const Case cases[] = {
        {"the first array only; short, empty and odd elements skipped",
         R"(var  r=[["1","P","N"],["","x","y"],["2",null," M ","T"],[1,2],"x",["3","q",""]]; var r = [["9","","Z"]];)",
         {{"1", "P", "N", ""}, {"2", "", "M", "T"}}},
        {"numbers read as text", R"(var r = [[161725,"ZS","白酒",7]];)", {{"161725", "ZS", "白酒", "7"}}},
        {"a \"];\" inside a name cuts the array: it does not decode", R"(var r = [["1","p","名];字"]];)", {}},
        {"no white space after var", R"(varr = [["1","p","n"]];)", {}},
        {"no array", "var r = 5;", {}},
        {"no closing", R"(var r = [["1","p","n"]])", {}},
        {"not a list of lists", R"(var r = [1];)", {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parseFundCodeSearchList(c.script), c.entries);
    }
}

TEST(FundCodeList, FuzzyRankingOverTheRealList) {
    const FundCodeSearchList& list = realList();
    // A code ranks its fund alone: no name comes near a string of digits.
    EXPECT_EQ(codesOf(list.rank(" 161725 ")), std::vector<std::string>{"161725"});
    // Nothing left after normalising: nothing to rank.
    EXPECT_TRUE(list.rank("、、！").empty());
    EXPECT_TRUE(list.rank("  ").empty());

    // Names containing the query stay whatever their score; at most 12, best first.
    const std::vector<FundCodeListEntry> liquor = list.rank("招商中证白酒");
    ASSERT_GE(liquor.size(), 2u);
    // A fragment in many names: the best 12 only.
    EXPECT_EQ(list.rank("中证500").size(), FundCodeSearchList::kMaxRanked);
    const FundQuerySignals q = parseFundQuerySignals("招商中证白酒");
    double previous = -100;
    for (const FundCodeListEntry& entry : liquor) {
        SCOPED_TRACE(entry.name);
        const double s = fundSearchScore("招商中证白酒", q, entry, parseFundQuerySignals(entry.name));
        EXPECT_TRUE(s <= 0.62 || entry.name.find("招商中证白酒") != std::string::npos);
        EXPECT_GE(s, previous);
        previous = s;
    }
    EXPECT_EQ(liquor.front().name.find("招商中证白酒"), 0u);

    // The ranking equals scoring every entry and keeping the best 12 (equal scores in list order).
    std::vector<FundQuerySignals> names;
    names.reserve(list.entries().size());
    for (const FundCodeListEntry& entry : list.entries()) {
        names.push_back(parseFundQuerySignals(entry.name));
    }
    for (const char* query : {"易方达蓝筹", "沪深300ETF联接C", "纳斯达克100", "HXCZ", "中证500", "白酒A"}) {
        SCOPED_TRACE(query);
        const FundQuerySignals parsed = parseFundQuerySignals(query);
        std::vector<std::pair<double, std::size_t>> scored;
        for (std::size_t i = 0; i < list.entries().size(); ++i) {
            const FundCodeListEntry& entry = list.entries()[i];
            const double s = fundSearchScore(query, parsed, entry, names[i]);
            if (s <= 0.62 || entry.name.find(query) != std::string::npos) {
                scored.emplace_back(s, i);
            }
        }
        std::stable_sort(scored.begin(), scored.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::string> expected;
        for (std::size_t k = 0; k < scored.size() && k < FundCodeSearchList::kMaxRanked; ++k) {
            expected.push_back(list.entries()[scored[k].second].code);
        }
        EXPECT_EQ(codesOf(list.rank(query)), expected);
    }
}

namespace {

const QString kCodeListPath = QStringLiteral("/js/fundcode_search.js");
const QString kSearchApiPath = QStringLiteral("/FundSearch/api/FundSearchAPI.ashx");

FakeReply searchStatus(int code) {
    return FakeReply::json(Json{{"success", false}}, code);
}

FakeReply searchReply(const Json& datas) {
    return FakeReply::json(Json{{"ErrCode", 0}, {"ErrMsg", nullptr}, {"Datas", datas}});
}

FakeReply codeListScript(const char* array) {
    return FakeReply::text(QByteArray("var r = ") + array + ";", "application/javascript; charset=utf-8");
}

struct SearchTest : FundFetchFixture {
    std::vector<Json> platformSearch(const char* query) {
        return runTask(platform().searchFunds(query, FundRequestScope{}));
    }
    std::vector<FundSearchResult> search(const char* query) {
        return runTask(service->searchFunds(query, FundRequestScope{}));
    }
};

} // namespace

TEST_F(SearchTest, SixDigitCodeFromTheCodeList) {
    const std::vector<Json> rows = platformSearch(" 161725 ");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["code"], "161725");
    EXPECT_EQ(rows[0]["CODE"], "161725");
    EXPECT_EQ(rows[0]["CATEGORYDESC"], "指数型-股票");
    EXPECT_EQ(fake.hits(kSearchApiPath), 0);
    const FakeHttpRequest listRequest = fake.requestsTo(kCodeListPath).front();
    EXPECT_EQ(listRequest.rawQuery, "_=1772175600000");
    EXPECT_EQ(listRequest.header("User-Agent").left(11), "Mozilla/5.0");

    // Absent from the list: the search API, with the Eastmoney headers and then without, then the
    // fuzzy ranking (which finds nothing for digits).
    EXPECT_TRUE(platformSearch("999998").empty());
    const std::vector<FakeHttpRequest> asked = fake.requestsTo(kSearchApiPath);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].rawQuery, "m=1&key=999998");
    EXPECT_FALSE(asked[0].header("Referer").isEmpty());
    EXPECT_TRUE(asked[1].header("Referer").isEmpty());
    EXPECT_EQ(fake.hits(kCodeListPath), 1); // kept for the day

    // Five digits are never looked up in the code list.
    EXPECT_TRUE(platformSearch("16172").empty());
    EXPECT_EQ(fake.hits(kSearchApiPath), 4);
}

TEST_F(SearchTest, SourcesInTurn) {
    // The search API's rows come as they are, the first time it has any.
    const Json real = json(realFixture("eastmoney-fundsearch-512880.json"));
    fake.script(kSearchApiPath, searchReply(Json::array()));
    fake.script(kSearchApiPath, FakeReply::json(real));
    const std::vector<Json> rows = platformSearch("证券ETF");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], real["Datas"][0]);
    EXPECT_EQ(fake.hits(kCodeListPath), 0);

    // Neither: the fuzzy ranking over the code list.
    const std::vector<Json> ranked = platformSearch("招商中证白酒");
    ASSERT_FALSE(ranked.empty());
    EXPECT_EQ(ranked[0]["name"].get<std::string>().find("招商中证白酒"), 0u);

    // Every source failing: one text for all of them, in order.
    runTask(platform().fetchFundCodeSearchList()); // cached now; make it expire
    clock.advance(24h);
    fake.script(kCodeListPath, searchStatus(503), -1);
    fake.script(kSearchApiPath, searchStatus(502), -1);
    const std::string text = failureText(platform().searchFunds("161725", FundRequestScope{}));
    EXPECT_TRUE(text.starts_with("基金搜索源全部失败: ")) << text;
    std::size_t separators = 0;
    for (std::size_t at = text.find(" | "); at != std::string::npos; at = text.find(" | ", at + 1)) {
        ++separators;
    }
    EXPECT_EQ(separators, 3u); // code list, search API twice, ranking
}

TEST_F(SearchTest, CodeListSharedAndKeptADayButNeverWhenEmpty) {
    // A reply without the list: no entries, and nothing kept (the next search asks again).
    fake.script(kCodeListPath, FakeReply::text("var x = 1;"));
    EXPECT_TRUE(runTask(platform().fetchFundCodeSearchList())->empty());
    EXPECT_EQ(runTask(platform().fetchFundCodeSearchList())->entries().size(), 25503u);
    EXPECT_EQ(fake.hits(kCodeListPath), 2);

    // Kept for 24 hours from the start of its fetch.
    clock.advance(24h - 1us);
    runTask(platform().fetchFundCodeSearchList());
    EXPECT_EQ(fake.hits(kCodeListPath), 2);
    clock.advance(1us);
    fake.script(
        kCodeListPath,
        codeListScript(R"([["161725","ZSZZBJZSLOFA","招商中证白酒指数(LOF)A","指数型-股票"]])").after(1s));
    // Searches meanwhile share the fetch in flight.
    PendingTask<std::shared_ptr<const FundCodeSearchList>> a(platform().fetchFundCodeSearchList());
    PendingTask<std::shared_ptr<const FundCodeSearchList>> b(platform().fetchFundCodeSearchList());
    ASSERT_TRUE(processEventsUntil([&] { return fake.hits(kCodeListPath) == 3; }));
    clock.advance(1s);
    ASSERT_TRUE(a.wait() && b.wait());
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a.get()->entries().size(), 1u);
    EXPECT_EQ(fake.hits(kCodeListPath), 3);
    // The new list's day counts from the start of its fetch, a second before it arrived.
    clock.advance(24h - 1s - 1us);
    runTask(platform().fetchFundCodeSearchList());
    EXPECT_EQ(fake.hits(kCodeListPath), 3);
    clock.advance(1us);
    runTask(platform().fetchFundCodeSearchList());
    EXPECT_EQ(fake.hits(kCodeListPath), 4);
}

TEST_F(SearchTest, ACodeListStillBeingReadWhenItsPlatformGoesAwayIsDeliveredSafely) {
    auto owner = std::make_unique<IoFundApiServicePlatform>(service->httpClient(), fake.hosts());
    PendingTask<std::shared_ptr<const FundCodeSearchList>> reading(owner->fetchFundCodeSearchList());
    ASSERT_TRUE(processEventsUntil([&] { return fake.hits(kCodeListPath) == 1; }));
    // The reply (and the parse on a worker that follows it) end after the platform is gone.
    owner.reset();
    ASSERT_TRUE(reading.wait());
    EXPECT_EQ(reading.get()->entries().size(), 25503u);
}

TEST_F(SearchTest, ServiceKeepsRowsThatNameAFund) {
    fake.script(kSearchApiPath, searchReply(json(R"([
        {"CODE":"512880","NAME":"国泰中证全指证券公司ETF","CATEGORY":700,"CATEGORYDESC":"基金"},
        {"CODE":"","NAME":"无代码","CATEGORYDESC":"基金"},
        {"code":"1","name":""},
        {"CODE":"2","SHORTNAME":"短名","CATEGORY":"700"},
        {"code":" 3 ","name":"三","CATEGORYDESC":"混合型"},
        {"CODE":"4","NAME":"四","CATEGORY":701},
        {"code":"5","NAME":"五","CATEGORYDESC":"基金"}])")));
    EXPECT_EQ(search(" 证券 "), (std::vector<FundSearchResult>{{"512880", "国泰中证全指证券公司ETF", "基金"},
                                                               {"2", "短名", ""},
                                                               {"3", "三", "混合型"},
                                                               {"5", "五", "基金"}}));
    EXPECT_EQ(fake.requestsTo(kSearchApiPath).front().queryValue("key"), "证券");
    EXPECT_TRUE(search("  ").empty());

    // Rows from the code list carry its type as the category.
    EXPECT_EQ(search("161725"),
              (std::vector<FundSearchResult>{{"161725", "招商中证白酒指数(LOF)A", "指数型-股票"}}));
}

TEST_F(SearchTest, ServiceFallsBackToTheSummaryOfATypedCode) {
    // Neither the code list nor the search API knows the code: its realtime summary names it.
    fake.script(kCodeListPath, codeListScript(R"([["000051","HXHS","华夏沪深300ETF联接A","指数型"]])"));
    fake.script(kSearchApiPath, searchReply(Json::array()), 2);
    EXPECT_EQ(search("161725"), (std::vector<FundSearchResult>{{"161725", "招商中证白酒指数(LOF)A", ""}}));

    // A summary that has no name of its own (its name is its code) gives nothing; five digits are
    // looked up the same way.
    service->clearRealtimeCaches();
    fake.clearRequests();
    fake.script(kSearchApiPath, searchReply(Json::array()), 2);
    fake.script(QStringLiteral("/api/funds/{code}/valuation"),
                FakeReply::json(
                    json(R"({"success":true,"data":{"gsz":1.1,"gszzl":0.1,"gztime":"2026-02-27 15:00"}})")),
                -1);
    fake.script(QStringLiteral("/api/funds/{code}/real-nav"),
                FakeReply::json(
                    json(R"({"success":true,"data":{"dwjz":1,"jzrq":"2026-02-26","zzl":0.1,"lastNav":1}})")),
                -1);
    EXPECT_TRUE(search("16172").empty());
    EXPECT_EQ(fake.requestsTo(QStringLiteral("/api/funds/{code}/valuation")).front().path,
              "/api/funds/16172/valuation");
    // Other queries never ask for a summary.
    fake.clearRequests();
    EXPECT_TRUE(search("1617").empty());
    EXPECT_EQ(fake.hits(QStringLiteral("/api/funds/{code}/valuation")), 0);
}

TEST_F(SearchTest, ServiceGivesUpOnSlowSourcesAfterFourSeconds) {
    LogCapture log;
    fake.script(kSearchApiPath, searchReply(Json::array()).after(5s));
    PendingTask<std::vector<FundSearchResult>> searching(service->searchFunds("白酒", FundRequestScope{}));
    ASSERT_TRUE(processEventsUntil([&] { return fake.hits(kSearchApiPath) == 1; }));
    clock.advance(4s);
    ASSERT_TRUE(searching.wait());
    EXPECT_TRUE(searching.get().empty());
    EXPECT_TRUE(log.contains("基金搜索主链路失败: keyword=白酒")) << log.lines().join('\n').toStdString();

    // The platform search goes on; the code list it fetches is kept for the next search.
    clock.advance(1s);
    ASSERT_TRUE(processEventsUntil([&] { return fake.hits(kCodeListPath) == 1; }));
    runTask(platform().fetchFundCodeSearchList());
    EXPECT_FALSE(search("招商中证白酒").empty());
    EXPECT_EQ(fake.hits(kCodeListPath), 1);
}
