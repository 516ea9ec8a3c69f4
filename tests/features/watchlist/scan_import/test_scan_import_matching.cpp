/*
 * Checks the path from text recognised in a screenshot to the funds, previews and messages of an
 * import. Names are scored and turned into search queries, entries are resolved through a
 * table-backed search, and entries with the same code are merged into previews, holding values and
 * a suggested platform. The later tests feed such values to the import sheet's functions and read
 * back its options, the chosen target, the preview lines and the success text. Asynchronous calls
 * are run to their end by runTask, so the checks after them can read plain results.
 */
#include "features/watchlist/scan_import/scan_import_matching.h"
#include "features/watchlist/scan_import/scan_import_sheet.h"

#include "core/async/run_task.h"

#include <gtest/gtest.h>

#include <map>

using namespace varnelo;

namespace {

FundSummary scanFund(const std::string& code, const std::string& name) {
    return FundSummary::fromJson(Json{{"code", code}, {"name", name}});
}

// A search that answers from a table and records every query; "fail" fails.
struct TableSearch {
    std::map<std::string, std::vector<FundSummary>> results;
    std::vector<std::string> queries;

    // The returned function holds a pointer to this table, not a copy, so the table must outlive
    // it. That is also why the tests can read the recorded queries afterwards.
    OcrFundSearch function() {
        return [this](std::string query) -> QCoro::Task<std::vector<FundSummary>> {
            queries.push_back(query);
            if (query == "fail") {
                // Thrown inside a coroutine, so the error is kept in the task and surfaces where
                // the result is awaited, not at the call. The failing query has already been
                // recorded.
                throw AppException("搜索失败");
            }
            const auto found = results.find(query);
            co_return found == results.end() ? std::vector<FundSummary>{} : found->second;
        };
    }
};

// The braces fill the members by position, so this order must follow the struct's. Both statuses
// start as "ok"; a test that needs another one overwrites the field.
OcrParsedFundEntry scanEntry(std::string code, std::string name, std::string amount = {},
                             std::string gains = {}, std::string platform = {}) {
    return {std::move(code),    std::move(name), std::move(amount), std::move(gains), "ok", "ok",
            std::move(platform)};
}

// The rows pin the divisor of the shared-character score as the length of the recognised name.
// 易方达蓝筹 has five characters and finds three of them in a candidate of six, so the score is 3 / 5 =
// 0.6 and not 3 / 6. 兴兴全 finds one of its three in 全球, hence 1 / 3 although that candidate has
// two.
TEST(ScanImportMatching, NameScores) {
    struct Case {
        const char* recognised;
        const char* candidate;
        double expected;
    };
    const Case cases[] = {
        {"ABC成长混合(LOF)", "abc成长混合", 1.0},
        {"ABC成长混合发起式", "ABC成长混合A", 0.9},
        {"招商中证白酒指数(LOF)A", "招商中证白酒指数A", 1.0},
        {"华夏·成长 混合", "华夏成长混合", 1.0},
        {"易方达蓝筹", "易方达中小盘", 0.6}, // 易 方 达 of 易方达蓝筹
        {"基金", "华夏成长", 0.0},           // nothing left after normalising
        {"兴全合润", "景顺长城", 0.0},
        {"兴兴全", "全球", 1.0 / 3.0}, // every occurrence counts: 全 once of three
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recognised);
        EXPECT_NEAR(ocrNameScore(QString::fromUtf8(c.recognised), QString::fromUtf8(c.candidate)), c.expected,
                    1e-9);
    }
}

// The full name comes first, then variants that each drop one word, (LOF), 发起式 or 联接, from the
// full name and not from the variant before. The prefixes of eight and six characters come last:
// 易方达(LOF) is 3 + 5 = 8 and 易方达(LO is 3 + 3 = 6.
TEST(ScanImportMatching, NameQueriesInOrderWithoutRepeatsOrShortOnes) {
    const auto texts = [](const QString& name) {
        QStringList out;
        for (const QString& query : ocrNameQueries(name)) {
            out << query;
        }
        return out;
    };
    EXPECT_EQ(texts(QStringLiteral("易方达(LOF)发起式联接基金A")),
              (QStringList{"易方达(LOF)发起式联接基金A", "易方达发起式联接基金A", "易方达(LOF)联接基金A",
                           "易方达(LOF)发起式基金A", "易方达(LOF)", "易方达(LO"}));
    // Four characters is the shortest query kept. The prefixes of this name equal the name itself,
    // so dropping repeats leaves one query.
    EXPECT_EQ(texts(QStringLiteral("白酒指数")), (QStringList{"白酒指数"}));
    EXPECT_TRUE(texts(QStringLiteral("白酒A")).isEmpty());
    EXPECT_EQ(texts(QStringLiteral("联接白酒")), (QStringList{"联接白酒"})); // "白酒" alone is too short
}

TEST(ScanImportMatching, NameSearchStopsAtTheFirstQueryWithResults) {
    TableSearch search;
    search.results["华夏成长混合(LOF)"] = {};
    // Of these four hits the one without a code drops out and the two with 000001 become one,
    // which leaves two funds.
    search.results["华夏成长混合"] = {scanFund("000001", "华夏成长混合"), scanFund("", "无代码"),
                                      scanFund("000002", "华夏成长混合C"),
                                      scanFund("000001", "华夏成长混合(新)")};
    search.results["华夏成长混合("] = {scanFund("000099", "不该问到")};
    const std::vector<FundSummary> found =
        runTask(searchOcrFundByName(search.function(), QStringLiteral("华夏成长混合(LOF)")));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].code(), "000001");
    EXPECT_EQ(found[0].name(), "华夏成长混合(新)"); // a later result with the same code, in the first place
    EXPECT_EQ(found[1].code(), "000002");
    // Comparing the whole list proves the stop as well as the order: the eight-character prefix
    // 华夏成长混合(L would have been next.
    EXPECT_EQ(search.queries, (std::vector<std::string>{"华夏成长混合(LOF)", "华夏成长混合"}));
}

TEST(ScanImportMatching, ResolvingByCodeOrByBestNameAboveTheThreshold) {
    TableSearch search;
    // A hit for another code comes first, so simply taking the first result would fail. Blanks
    // around the code, on the entry or on the hit, must not prevent the match.
    search.results["000001"] = {scanFund("000011", "别的"), scanFund(" 000001 ", "华夏成长混合")};
    search.results["招商白酒A"] = {scanFund("161725", "招商中证白酒指数C"), scanFund("161726", "招商白酒A")};
    search.results["甲乙丙丁"] = {scanFund("100001", "甲乙"), scanFund("100002", "丙丁")};
    search.results["完全不同名称"] = {scanFund("200001", "毫无关系")};
    struct Case {
        OcrParsedFundEntry entry;
        std::string code;
        std::string name;
    };
    const Case cases[] = {
        {scanEntry(" 000001 ", "随便"), "000001", "华夏成长混合"},
        {scanEntry("999999", " 新基金 "), "999999", "新基金"}, // not found: a new fund
        {scanEntry("888888", " "), "888888", "888888"},        // named by its code
        {scanEntry("", "招商白酒A"), "161726", "招商白酒A"},   // the better score wins
        {scanEntry("", "甲乙丙丁"), "100001", "甲乙"},         // 0.9 each: search order
        {scanEntry("", "完全不同名称"), "", ""},               // below 0.45
        {scanEntry("", "白酒A"), "", ""},                      // no query of 4
        {scanEntry("", "  "), "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.fundCode + "/" + c.entry.fundName);
        const FundSummary fund = runTask(resolveOcrFund(search.function(), c.entry));
        EXPECT_EQ(fund.code(), c.code);
        if (!c.code.empty()) {
            EXPECT_EQ(fund.name(), c.name);
        }
    }
    // A failing search counts as no result.
    const FundSummary failed = runTask(resolveOcrFund(search.function(), scanEntry("", "fail")));
    // The word fail has four characters, long enough to be asked, so the table really throws and
    // the resolver has to turn the error into an empty fund.
    EXPECT_EQ(failed.code(), "");
}

// Entries merge by their resolved code: the first appearance sets the position, the later one the
// values. So 000001 stays in front but shows 2,000 and −20 instead of ¥1,000.00 and +10. Names
// come from the search hit, which turns 乙 into 乙基金.
TEST(ScanImportMatching, ResolvedEntriesKeepFirstPositionsWithLaterValues) {
    TableSearch search;
    search.results["000001"] = {scanFund("000001", "华夏成长混合")};
    search.results["000002"] = {scanFund("000002", "乙基金")};
    std::vector<OcrParsedFundEntry> entries{
        scanEntry("000001", "华夏成长", "¥1,000.00", "+10", "alipay"),
        scanEntry("000002", "乙", "12.5%", "abc", "alipay"),
        scanEntry("", "白酒A", "100", "1", "tiantian"), // unmatched, still counts for the platform
        scanEntry("000001", "华夏成长", "2,000", "−20", "tiantian"),
        scanEntry("000002", "乙", "", "5", "alipay"),
    };
    entries[1].amountStatus = "conflict";
    entries[1].gainStatus = "";
    entries[4].gainStatus = "uncertain";
    const ResolvedOcrImport resolved = runTask(resolveOcrEntries(search.function(), entries));
    ASSERT_EQ(resolved.funds.size(), 2u);
    EXPECT_EQ(resolved.funds[0].code(), "000001");
    EXPECT_EQ(resolved.funds[1].code(), "000002");
    EXPECT_EQ(resolved.previews[0],
              (BatchFundImportPreview{"华夏成长混合", "000001", "2,000", "−20", "ok", "ok"}));
    // Neither the rate nor the empty amount is an amount; the last values show.
    EXPECT_EQ(resolved.previews[1],
              (BatchFundImportPreview{"乙基金", "000002", "", "5", "missing", "uncertain"}));
    ASSERT_EQ(resolved.holdingValues.size(), 1u);
    EXPECT_EQ(resolved.holdingValues[0].first, "000001");
    EXPECT_EQ(resolved.holdingValues[0].second, (ScannedHoldingValues{"2,000", "−20"}));
    EXPECT_EQ(resolved.recommendedPlatform, std::optional<std::string>("alipay")); // 3 to 2
}

// Votes are counted per entry and not per fund, so the repeated codes 1 and 2 still give three
// each. A seventh entry breaks the tie at 4 to 3.
TEST(ScanImportMatching, RecommendedPlatformTies) {
    std::vector<OcrParsedFundEntry> entries;
    EXPECT_EQ(inferOcrRecommendedPlatform(entries), std::nullopt);
    for (int i = 0; i < 3; ++i) {
        entries.push_back(scanEntry("1", "", "", "", "alipay"));
        entries.push_back(scanEntry("2", "", "", "", "tiantian"));
    }
    EXPECT_EQ(inferOcrRecommendedPlatform(entries), std::nullopt);
    entries.push_back(scanEntry("3", "", "", "", "tiantian"));
    EXPECT_EQ(inferOcrRecommendedPlatform(entries), std::optional<std::string>("tiantian"));
}

// ---- The sheet's rules.

QStringList optionTexts(const QVariantMap& arguments, const char* field) {
    QStringList out;
    for (const QVariant& option : arguments.value(QStringLiteral("options")).toList()) {
        out << option.toMap().value(QString::fromLatin1(field)).toString();
    }
    return out;
}

// With holding data the suggested platform leads the list and is preselected. Without it 全部 is
// preselected although it stands third. A group whose name is blank appears as 未命名分组.
TEST(ScanImportSheet, OptionsAndFirstChoiceFollowTheHoldingData) {
    const JsonList groups{Json{{"id", "g1"}, {"name", "白酒"}}, Json{{"id", "g2"}, {"name", " "}}};
    const QVariantMap withHoldings = batchImportSheetArguments(3, true, {}, "alipay", groups);
    EXPECT_EQ(withHoldings.value(QStringLiteral("subtitle")).toString(),
              "已识别 3 只基金，包含持仓金额/收益");
    EXPECT_EQ(optionTexts(withHoldings, "title"),
              (QStringList{"支付宝持仓（推荐）", "天天基金持仓", "全部", "白酒", "未命名分组"}));
    EXPECT_EQ(optionTexts(withHoldings, "name"),
              (QStringList{"支付宝持仓", "天天基金持仓", "全部", "白酒", "未命名分组"}));
    EXPECT_EQ(optionTexts(withHoldings, "subtitle").first(), "作为持仓基金导入，保留金额和收益");
    EXPECT_EQ(withHoldings.value(QStringLiteral("selectedKey")).toString(), "holding:alipay");
    EXPECT_TRUE(withHoldings.value(QStringLiteral("showWarning")).toBool());

    const QVariantMap without = batchImportSheetArguments(2, false, {}, "", {});
    EXPECT_EQ(without.value(QStringLiteral("subtitle")).toString(), "已识别 2 只基金");
    EXPECT_EQ(optionTexts(without, "title"), (QStringList{"天天基金持仓", "支付宝持仓", "全部"}));
    EXPECT_EQ(optionTexts(without, "subtitle").first(), "作为持仓基金导入");
    EXPECT_EQ(without.value(QStringLiteral("selectedKey")).toString(), "all");
    EXPECT_FALSE(without.value(QStringLiteral("showWarning")).toBool());

    // The chosen option comes back as the target.
    const QVariantList options = withHoldings.value(QStringLiteral("options")).toList();
    // The first member tells the choices apart: no value is a holding, an empty string is 全部 and
    // "g1" is a group id. The label comes from the option's name, so the （推荐） mark of the title
    // does not reach the target.
    EXPECT_EQ(batchImportTargetFromSheet(UiResult::accept(options[0])),
              (BatchFundImportTarget{std::nullopt, "alipay", "支付宝持仓"}));
    EXPECT_EQ(batchImportTargetFromSheet(UiResult::accept(options[2])),
              (BatchFundImportTarget{std::string(), "tiantian", "全部"}));
    EXPECT_EQ(batchImportTargetFromSheet(UiResult::accept(options[3])),
              (BatchFundImportTarget{std::string("g1"), "tiantian", "白酒"}));
    EXPECT_EQ(batchImportTargetFromSheet(UiResult::dismissed()), std::nullopt);
}

TEST(ScanImportSheet, PreviewLines) {
    struct Case {
        BatchFundImportPreview preview;
        const char* title;
        const char* amountLine;
        const char* gainsLine;
        const char* tone;
        const char* status;
    };
    // An empty name falls back to the code and an empty value to --. The tone follows the sign, so
    // the typographic minus in −1,234.5 must count as one, while 0.00 is muted. The statuses "ok",
    // "other" and empty add no text, and blanks around "conflict" are ignored.
    const Case cases[] = {
        {{"甲", "000001", "1,000", "+12.30", "ok", ""}, "甲", "持仓 1,000", "收益 +12.30", "rise", ""},
        {{"", "000002", "", "−1,234.5", "missing", "uncertain"},
         "000002",
         "持仓 --",
         "收益 −1,234.5",
         "fall",
         "缺关键数据 / 需确认"},
        {{"丙", "000003", "5", "", " conflict ", "missing"},
         "丙",
         "持仓 5",
         "收益 --",
         "muted",
         "数据冲突 / 缺关键数据"},
        {{"丁", "000004", "5", "0.00", "other", ""}, "丁", "持仓 5", "收益 0.00", "muted", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const QVariantMap line = batchImportPreviewLine(c.preview, 2);
        EXPECT_EQ(line.value(QStringLiteral("position")).toInt(), 2);
        EXPECT_EQ(line.value(QStringLiteral("title")).toString(), QString::fromUtf8(c.title));
        EXPECT_EQ(line.value(QStringLiteral("amountLine")).toString(), QString::fromUtf8(c.amountLine));
        EXPECT_EQ(line.value(QStringLiteral("gainsLine")).toString(), QString::fromUtf8(c.gainsLine));
        EXPECT_EQ(line.value(QStringLiteral("gainsTone")).toString(), QString::fromUtf8(c.tone));
        EXPECT_EQ(line.value(QStringLiteral("statusLine")).toString(), QString::fromUtf8(c.status));
    }
}

TEST(ScanImportSheet, SuccessTextNamesWhereTheFundsWent) {
    // The %1 in the group name must come out unchanged; chained arg() calls on a QString would
    // take it for another placeholder.
    const JsonList groups{Json{{"id", "g1"}, {"name", "白酒 %1"}}};
    const BatchFundImportTarget holding{std::nullopt, "alipay", "支付宝持仓"};
    struct Case {
        const char* name;
        BatchFundImportTarget target;
        ScannedFundsImport outcome;
        std::vector<std::string> failures;
        const char* expected;
    };
    // The text follows the outcome, not just the choice: a holding target with no fund held names
    // 全部, and a mixture gives both counts, 1 held + 2 added = 3. Of two failure messages the first
    // is shown, trimmed, beside the number of failures.
    const Case cases[] = {
        {"all held", holding, {{"1", "2"}, "alipay", {}, ""}, {}, "已将 2 只基金导入 支付宝持仓"},
        {"none held", holding, {{}, "", {"1", "2"}, ""}, {}, "已将 2 只基金导入 全部"},
        {"mixed",
         holding,
         {{"1"}, "alipay", {"2", "3"}, ""},
         {},
         "已将 3 只基金导入 支付宝持仓（1 只）和 全部（2 只）"},
        {"a group, with a failed image",
         {std::string("g1"), "tiantian", "白酒 %1"},
         {{}, "", {"1"}, "g1"},
         {" OCR 服务图片识别异常，请稍后重试 ", "x"},
         "已将 1 只基金导入 白酒 %1，另有 2 张识别失败：OCR 服务图片识别异常，请稍后重试"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t count = c.outcome.heldCodes.size() + c.outcome.addedCodes.size();
        EXPECT_EQ(scanImportSuccessText(count, c.target, c.outcome, groups, c.failures),
                  QString::fromUtf8(c.expected));
    }
}

} // namespace
