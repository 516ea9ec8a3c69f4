// The ranking table's rules without a view: cell texts, tones, badges, column widths, the sort, the
// backfill test, the merge of rounds by page and the pager's numbers.
#include "app/theme/palette_colors.h"
#include "app/theme/theme_mode.h"
#include "core/json/json.h"
#include "features/market/presentation/market_ranking_rules.h"
#include "support/china_instant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

using varnelo::ChinaWallTime;
using varnelo::FundSummary;
using varnelo::Json;
using varnelo::ValuationRankingResult;
using varnelo::ValuationRankingRoundResult;
using varnelo::testing::chinaInstant;

// Friday 2026-02-27 in China.
ChinaWallTime chinaAtRules(int day, int hour, int minute) {
    // Year and month are fixed to February 2026, so a day past 28 is no real date here; the Monday
    // case of the backfill test calls fromFields itself for 2 March.
    return ChinaWallTime::fromFields(2026, 2, day, hour, minute);
}

// An empty optional leaves its key out of the row instead of writing a null, so the mapped fund
// has no value for it. The sort test relies on this for its missing figures.
Json rankingRuleRow(const std::string& code, std::optional<double> gszzl, std::optional<double> zzl) {
    Json row{{"bzdm", code}, {"jjjc", "基金" + code}, {"dwjz", 1.2}, {"jzrq", "2026-02-27"}};
    if (gszzl) {
        row["gszzl"] = *gszzl;
    }
    if (zzl) {
        row["zzl"] = *zzl;
    }
    return row;
}

// Keeps the order of the funds, so one comparison with a list of codes checks a whole sort result.
std::vector<std::string> codesOf(const std::vector<FundSummary>& funds) {
    std::vector<std::string> codes;
    for (const auto& fund : funds) {
        codes.push_back(fund.code());
    }
    return codes;
}

} // namespace

// One value goes through both formatters: the change gets two decimals and a sign, the NAV three
// decimals and no plus. Negative zero must lose its minus. 1.0005 gives 1.000 because the nearest
// double lies just below the half. NaN is treated like a missing value.
TEST(MarketRankingTexts, ChangeAndNavTexts) {
    struct Case {
        std::optional<double> value;
        std::string change;
        std::string nav;
    } cases[] = {
        {0.0, "+0.00%", "0.000"},
        {-0.0, "+0.00%", "0.000"},
        {1.234, "+1.23%", "1.234"},
        {-2.5, "-2.50%", "-2.500"},
        {1.0005, "+1.00%", "1.000"},
        {std::nullopt, "--", "--"},
        {std::numeric_limits<double>::quiet_NaN(), "--", "--"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        EXPECT_EQ(varnelo::formatRankingChange(c.value), c.change);
        EXPECT_EQ(varnelo::formatRankingNav(c.value), c.nav);
    }
}

TEST(MarketRankingTexts, EstimateTimeAndNavDate) {
    // The evening hour lies after every stamp in the table, and the date decides which stamps
    // count as today's. Today's stamps after 16:10 are shown as 16:10, so 16:25 becomes 16:10
    // while 16:09 stays.
    const ChinaWallTime now = chinaAtRules(27, 20, 0);
    // Stands in when the estimate's own stamp is empty or cannot be parsed. A usable stamp wins
    // over it: 09:31 is shown although the fetch was at 09:05.
    const auto fetched = chinaInstant(2026, 2, 27, 9, 5);
    struct Case {
        std::optional<std::string> gztime;
        std::optional<varnelo::Instant> fetchedAt;
        std::string text;
    } times[] = {
        {"2026-02-27 16:25", std::nullopt, "16:10"},
        {"2026-02-27 16:10:00", std::nullopt, "16:10"},
        {"2026-02-27 16:09", std::nullopt, "16:09"},
        {"2026-02-26 16:25", std::nullopt, "16:25"}, // yesterday keeps its own time
        {"2026-02-27 09:31", fetched, "09:31"},
        {"", fetched, "09:05"},
        {"not a time", fetched, "09:05"},
        {std::nullopt, std::nullopt, "--"},
    };
    for (const auto& c : times) {
        SCOPED_TRACE(c.gztime.value_or("<none>"));
        EXPECT_EQ(varnelo::formatEstimateDisplayTime(c.gztime, c.fetchedAt, now), c.text);
    }

    // The text is cut by position, not parsed as a date: separators pass through unchanged and
    // anything after the tenth character is ignored. A string too short to hold those positions,
    // such as "02-27", gives the placeholder.
    struct DateCase {
        std::optional<std::string> jzrq;
        std::string text;
    } dates[] = {
        {"2026-02-27", "02-27"},
        {"2026-02-27 15:00:00", "02-27"},
        {"2026/02/27", "02/27"}, // wrong separator: characters 6 to 10
        {"2026.03.05xyz", "03.05"},
        {"02-27", "--"},
        {"", "--"},
        {std::nullopt, "--"},
    };
    for (const auto& c : dates) {
        SCOPED_TRACE(c.jzrq.value_or("<none>"));
        EXPECT_EQ(varnelo::formatRankingMonthDay(c.jzrq), c.text);
    }
}

TEST(MarketRankingTexts, NamesTonesAndRowMapping) {
    // Outer blanks go first, then the name is cut to twelve characters with no ellipsis. The
    // expected text is exactly twelve long.
    EXPECT_EQ(varnelo::rankingDisplayName("  易方达蓝筹精选混合型证券投资基金  "),
              "易方达蓝筹精选混合型证券");
    EXPECT_EQ(varnelo::rankingDisplayName("短名"), "短名");
    // Whole graphemes: a flag counts as one character and is never split.
    EXPECT_EQ(varnelo::rankingDisplayName("🇨🇳一二三四五六七八九十十一"), "🇨🇳一二三四五六七八九十十");

    using varnelo::MarketValueTone;
    // Zero counts as a rise, in line with the plus sign that the change formatter puts before it.
    EXPECT_EQ(varnelo::rankingValueTone("+0.00%", 0.0), MarketValueTone::rise);
    EXPECT_EQ(varnelo::rankingValueTone("-0.01%", -0.01), MarketValueTone::fall);
    EXPECT_EQ(varnelo::rankingValueTone("--", std::nullopt), MarketValueTone::neutral);

    // Upper-case and alternative keys are read in their order; a null is no value.
    const FundSummary fund = varnelo::mapRankingFundRow(Json{{"FCODE", "000001"},
                                                             {"SHORTNAME", "华夏成长"},
                                                             {"DWJZ", "1.5"},
                                                             {"zzl", nullptr},
                                                             {"JZZZL", 0.8},
                                                             {"RZDF", 9.9},
                                                             {"GZTIME", "2026-02-27 15:00"}});
    EXPECT_EQ(fund.code(), "000001");
    EXPECT_EQ(fund.name(), "华夏成长");
    // A number sent as a string is still read as a number.
    EXPECT_EQ(fund.dwjz(), 1.5);
    // The null under zzl is passed over and the search goes on; JZZZL is read before RZDF, so the
    // result is 0.8 and not 9.9.
    EXPECT_EQ(fund.zzl(), 0.8);
    EXPECT_EQ(fund.gztime(), "2026-02-27 15:00");
}

TEST(MarketRankingTexts, TagBadgesInTagOrder) {
    // Each tag varies one part of the input: blanks around the name, the fundCodes key with a
    // padded code, a blank name, codes given as a bare string instead of an array, a numeric code
    // with a blank theme, and a plain match last.
    const varnelo::JsonList tags = {
        Json{{"name", " 科技 "}, {"theme", "Teal"}, {"codes", {"000001", "000002"}}},
        Json{{"name", "红利"}, {"fundCodes", {" 000001 "}}},
        Json{{"name", "  "}, {"codes", {"000001"}}},
        Json{{"name", "消费"}, {"theme", "red"}, {"codes", "000001"}},
        Json{{"name", "医药"}, {"theme", " "}, {"codes", Json::array({1})}},
        Json{{"name", "新能源"}, {"theme", "green"}, {"codes", {"000001"}}},
    };
    // The blank-named tag and the one with bare-string codes give no badge although both mention
    // the code. The rest keep tag order; a theme keeps its letter case, and a missing one becomes
    // "default".
    const auto badges = varnelo::rankingTagsForCode(tags, "000001");
    const std::vector<varnelo::MarketTagBadge> expected = {
        {"科技", "Teal"}, {"红利", "default"}, {"新能源", "green"}};
    EXPECT_EQ(badges, expected);
    // The number 1 in the codes array matches the text "1". The whole code has to match, so the
    // tags that list 000001 stay out.
    EXPECT_EQ(varnelo::rankingTagsForCode(tags, "1"),
              (std::vector<varnelo::MarketTagBadge>{{"医药", "default"}}));
}

TEST(MarketRankingLayout, ColumnWidths) {
    // The limit itself is already regular: 389 is compact, 390 is not.
    EXPECT_TRUE(varnelo::isMarketCompact(389));
    EXPECT_FALSE(varnelo::isMarketCompact(390));
    struct Case {
        bool compact;
        double width;
        // Listed as padding, gap, name, nav, estimate, real. Content is the width less two
        // paddings and three gaps: 390 - 24 - 30 = 336. At 320 the content is 266; keeping 124 for
        // the name leaves 142 for value columns whose minimums add up to 184, hence the factor
        // 142/184. At a compact 389, 48.3 and 69 are 14 % and 20 % of 345.
        varnelo::MarketColumnWidths widths;
    } cases[] = {
        // Regular at 390: content 336 leaves the name 152 beside the minimum value columns.
        {false, 390, {12, 10, 152, 48, 68, 68}},
        // Regular at 320: content 266; the value columns shrink so the name keeps its 124.
        {false, 320, {12, 10, 124, 48 * (142.0 / 184), 68 * (142.0 / 184), 68 * (142.0 / 184)}},
        // Compact at 389: content 345, 48.3, 69, 69; the name keeps its 96 after the value columns.
        {true, 389, {10, 8, 345 - 48.3 - 69 - 69, 48.3, 69, 69}},
        // Wide: the value columns reach their caps.
        {false, 1200, {12, 10, 1146 - 62 - 92 - 92, 62, 92, 92}},
        // Very narrow: the value columns stop at 72 % and the name gives way, down to nothing.
        {true, 200, {10, 8, 156 - 0.72 * 184, 48 * 0.72, 68 * 0.72, 68 * 0.72}},
        {true, 100, {10, 8, 0, 48 * 0.72, 68 * 0.72, 68 * 0.72}},
        {true, 0, {10, 8, 0, 48 * 0.72, 68 * 0.72, 68 * 0.72}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        const auto w = varnelo::resolveMarketColumnWidths(c.compact, c.width);
        EXPECT_DOUBLE_EQ(w.padding, c.widths.padding);
        EXPECT_DOUBLE_EQ(w.gap, c.widths.gap);
        // The column widths come out of fractions and subtractions, so they are compared with a
        // tolerance; padding and gap are plain constants.
        EXPECT_NEAR(w.name, c.widths.name, 1e-9);
        EXPECT_NEAR(w.nav, c.widths.nav, 1e-9);
        EXPECT_NEAR(w.estimate, c.widths.estimate, 1e-9);
        EXPECT_NEAR(w.real, c.widths.real, 1e-9);
    }
}

TEST(MarketRankingSort, TogglesAndStableOrderWithMissingLowest) {
    using varnelo::MarketSortKey;
    using varnelo::MarketSortState;
    // Tapping the active column flips its direction. Tapping the other column starts it
    // descending, even when the previous one was ascending.
    struct Toggle {
        MarketSortState from;
        MarketSortKey tapped;
        MarketSortState to;
    } toggles[] = {
        {{MarketSortKey::estimate, false}, MarketSortKey::estimate, {MarketSortKey::estimate, true}},
        {{MarketSortKey::estimate, true}, MarketSortKey::estimate, {MarketSortKey::estimate, false}},
        {{MarketSortKey::estimate, true}, MarketSortKey::real, {MarketSortKey::real, false}},
        {{MarketSortKey::real, false}, MarketSortKey::estimate, {MarketSortKey::estimate, false}},
    };
    for (const auto& t : toggles) {
        const auto result = varnelo::toggleMarketSort(t.from, t.tapped);
        EXPECT_EQ(result.key, t.to.key);
        EXPECT_EQ(result.ascending, t.to.ascending);
    }

    // a..e in rank order; b and d tie on the estimate, c has none, e has no official change.
    const std::vector<Json> rows = {rankingRuleRow("a", 1.0, 0.5), rankingRuleRow("b", 2.0, -1.0),
                                    rankingRuleRow("c", std::nullopt, 3.0), rankingRuleRow("d", 2.0, 0.0),
                                    rankingRuleRow("e", -1.0, std::nullopt)};
    // Ascending is not the descending list reversed: b and d tie at 2.0 and keep their rank order
    // both ways, so the list ends in b, d. A missing figure ranks below every number, even the
    // -1.0 of e, so c comes last descending and first ascending.
    struct Case {
        MarketSortState sort;
        std::vector<std::string> codes;
    } cases[] = {
        {{MarketSortKey::estimate, false}, {"b", "d", "a", "e", "c"}},
        {{MarketSortKey::estimate, true}, {"c", "e", "a", "b", "d"}},
        {{MarketSortKey::real, false}, {"c", "a", "d", "b", "e"}},
        {{MarketSortKey::real, true}, {"e", "b", "d", "a", "c"}},
    };
    for (const auto& c : cases) {
        // The sort works in place, so each case maps the rows afresh. Starting from the previous
        // case's result would change the order in which ties are kept.
        std::vector<FundSummary> funds;
        for (const auto& row : rows) {
            funds.push_back(varnelo::mapRankingFundRow(row));
        }
        varnelo::sortRankingFunds(funds, c.sort);
        EXPECT_EQ(codesOf(funds), c.codes);
    }
}

TEST(MarketRankingSort, OnlyTheActiveDirectionIsLit) {
    constexpr unsigned dim = 0xFF6D6A80;
    struct Case {
        bool active;
        bool ascending;
        unsigned up;
        unsigned down;
    } cases[] = {
        {true, true, 0xFF22C7E8, dim},
        {true, false, dim, 0xFF22C7E8},
        {false, true, dim, dim},
        {false, false, dim, dim},
    };
    for (const auto& c : cases) {
        // The third argument chooses the triangle, true for up and false for down. For an inactive
        // column the direction makes no difference and both take the dim colour passed in.
        EXPECT_EQ(varnelo::sortTriangleColor(c.active, c.ascending, true, dim), c.up);
        EXPECT_EQ(varnelo::sortTriangleColor(c.active, c.ascending, false, dim), c.down);
    }
}

// Relative luminance contrast of two opaque colours (1 to 21).
double triangleContrast(QRgb a, QRgb b) {
    const auto luminance = [](QRgb colour) {
        // Turns an 8-bit channel into linear light with the sRGB curve, which is straight near
        // black and a power above it; the weighted sum of the three channels is the luminance.
        const auto channel = [](int value) {
            const double c = value / 255.0;
            return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(qRed(colour)) + 0.7152 * channel(qGreen(colour)) +
               0.0722 * channel(qBlue(colour));
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    // Lighter over darker, so the order of the arguments does not matter. Black and white give
    // 1.05 / 0.05 = 21, equal colours give 1, and the added 0.05 keeps the divisor above zero.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The page binds the unlit triangles to the hint colour; on the header (the surface) it must stand
// out as a graphic does (3:1) in every theme, and still differ from the lit one.
TEST(MarketRankingSort, UnlitTrianglesStayVisibleInEveryTheme) {
    for (const QString& mode : varnelo::themeModes()) {
        SCOPED_TRACE(mode.toStdString());
        const varnelo::PaletteColors& palette = varnelo::paletteColorsForMode(mode);
        // Asks for an inactive column's triangle, so the theme's hint colour is what gets measured
        // against the surface.
        const unsigned dim = varnelo::sortTriangleColor(false, false, true, palette.textHint);
        EXPECT_GE(triangleContrast(dim, palette.surface), 3.0);
        EXPECT_NE(dim, varnelo::kSortTriangleLit);
    }
}

TEST(MarketRankingBackfill, WeekdayAfternoonAndMissingFigures) {
    // Complete official NAV of its own date and an estimate stamped 15:00.
    Json complete{{"bzdm", "000001"}, {"dwjz", 1.2},  {"jzrq", "2026-02-26"},        {"zzl", 0.5},
                  {"gsz", 1.21},      {"gszzl", 0.8}, {"gztime", "2026-02-27 15:00"}};
    // Every variant is a copy of the complete row with one thing changed, so a differing result
    // can be put down to that change.
    Json lateEstimate = complete;
    lateEstimate["gztime"] = "2026-02-27 16:10";
    Json noEstimate = complete;
    noEstimate.erase("gsz");
    Json noChange = complete;
    noChange.erase("zzl");
    // From 16:10 on a weekday the estimate must carry that day's date and a time of at least
    // 16:10. That is why Friday's 16:10 stamp passes on Friday and fails on Monday, and why
    // Saturday asks for nothing. A missing figure needs a backfill at any hour, here 08:00. The
    // NAV date of the day before does not trigger one by itself.
    struct Case {
        const char* name;
        Json row;
        ChinaWallTime now;
        bool needs;
    } cases[] = {
        {"friday 16:09", complete, chinaAtRules(27, 16, 9), false},
        {"friday 16:10", complete, chinaAtRules(27, 16, 10), true},
        {"friday 16:10, estimate of 16:10", lateEstimate, chinaAtRules(27, 16, 10), false},
        {"saturday 16:10", complete, chinaAtRules(28, 16, 10), false},
        {"monday 16:10, friday's estimate", lateEstimate, ChinaWallTime::fromFields(2026, 3, 2, 16, 10),
         true},
        {"no estimate", noEstimate, chinaAtRules(27, 8, 0), true},
        {"no official change", noChange, chinaAtRules(27, 8, 0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(varnelo::rankingFundNeedsBackfill(varnelo::mapRankingFundRow(c.row), c.now), c.needs);
    }

    // One incomplete row is enough to make its page need a backfill. A page the round does not
    // hold, and no round at all, count as needing one too.
    ValuationRankingRoundResult round;
    round.pages[1].rows = {complete};
    round.pages[2].rows = {complete, noEstimate};
    // Early enough that the 16:10 rule cannot apply, so the results depend on the rows' figures
    // and on whether the page exists.
    const auto at8 = chinaAtRules(27, 8, 0);
    EXPECT_FALSE(varnelo::rankingRoundNeedsBackfill(round, 1, at8));
    EXPECT_TRUE(varnelo::rankingRoundNeedsBackfill(round, 2, at8));
    EXPECT_TRUE(varnelo::rankingRoundNeedsBackfill(round, 3, at8));
    EXPECT_TRUE(varnelo::rankingRoundNeedsBackfill(std::nullopt, 1, at8));
}

TEST(MarketRankingMerge, NewerSlicesAndRoundFieldsWin) {
    const auto at = [](int hour) { return chinaInstant(2026, 2, 27, hour); };
    // Builds a page of one row whose code tells which round it came from, so the asserts can see
    // which slice won.
    const auto slice = [](const char* code, std::optional<varnelo::Instant> fetchedAt) {
        ValuationRankingResult result;
        result.rows = {Json{{"bzdm", code}}};
        result.fetchedAt = fetchedAt;
        return result;
    };
    ValuationRankingRoundResult current;
    current.cachedAt = at(10);
    current.totalPages = 5;
    current.allRecords = 100;
    current.pages[1] = slice("cur1", at(10));
    current.pages[2] = slice("cur2", std::nullopt); // falls back to the round's 10:00
    current.pages[3] = slice("cur3", at(14));

    ValuationRankingRoundResult older;
    older.cachedAt = at(9);
    older.totalPages = 2;
    older.allRecords = 30;
    older.pages[1] = slice("old1", at(9));
    older.pages[2] = slice("old2", at(11)); // its own stamp is newer than the round it sits in
    older.pages[4] = slice("old4", std::nullopt);

    // Collects the slices that lose, in page order here. Page 1 keeps the held 10:00 slice over
    // 09:00; page 2 takes the 11:00 slice because the held one counts as 10:00. Pages 3 and 4
    // exist on one side only and drop nothing.
    std::vector<ValuationRankingResult> dropped;
    const auto merged = varnelo::mergeRankingRoundsByPage(current, older, &dropped);
    // The losing slices come back to be freed elsewhere: the older page 1, the replaced page 2.
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].rows[0]["bzdm"], "old1");
    EXPECT_EQ(dropped[1].rows[0]["bzdm"], "cur2");
    EXPECT_EQ(merged.pages.at(1).rows[0]["bzdm"], "cur1");
    EXPECT_EQ(merged.pages.at(2).rows[0]["bzdm"], "old2");
    EXPECT_EQ(merged.pages.at(3).rows[0]["bzdm"], "cur3");
    EXPECT_EQ(merged.pages.at(4).rows[0]["bzdm"], "old4");
    // The older round does not set the round's fields.
    EXPECT_EQ(merged.totalPages, 5);
    EXPECT_EQ(merged.allRecords, 100);
    EXPECT_EQ(merged.cachedAt, at(10));

    ValuationRankingRoundResult newer;
    newer.cachedAt = at(15);
    newer.totalPages = 3;
    newer.allRecords = 60;
    newer.isComplete = true;
    newer.pages[1] = slice("new1", std::nullopt);
    newer.pages[3] = slice("new3", at(13)); // older than the held 14:00 slice
    // The same current round is merged again, so the first merge must have left its pages in
    // place. The slice new1 has no stamp and takes its round's 15:00, which beats 10:00. Page 3
    // keeps the 14:00 slice over 13:00 although the round's own fields come from the newer round.
    const auto merged2 = varnelo::mergeRankingRoundsByPage(current, newer);
    EXPECT_EQ(merged2.pages.at(1).rows[0]["bzdm"], "new1");
    EXPECT_EQ(merged2.pages.at(3).rows[0]["bzdm"], "cur3");
    EXPECT_EQ(merged2.totalPages, 3);
    EXPECT_EQ(merged2.allRecords, 60);
    EXPECT_TRUE(merged2.isComplete);
    EXPECT_EQ(merged2.cachedAt, at(15));

    // Neither slice has a time: the incoming one replaces.
    ValuationRankingRoundResult bareCurrent;
    bareCurrent.pages[1] = slice("bare", std::nullopt);
    ValuationRankingRoundResult bareIncoming;
    bareIncoming.pages[1] = slice("incoming", std::nullopt);
    EXPECT_EQ(varnelo::mergeRankingRoundsByPage(bareCurrent, bareIncoming).pages.at(1).rows[0]["bzdm"],
              "incoming");
    // With no held round the incoming one supplies the fields, however old it is.
    EXPECT_EQ(varnelo::mergeRankingRoundsByPage(std::nullopt, older).totalPages, 2);
}

TEST(MarketRankingPager, TotalsOutsideOneToFiveShowFivePages) {
    // Zero, negative and too large totals fall back to the full five pages, so the pager is never
    // empty; 1 and 3 list just the pages up to the total.
    EXPECT_EQ(varnelo::rankingPagerPages(0), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(varnelo::rankingPagerPages(9), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(varnelo::rankingPagerPages(-1), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(varnelo::rankingPagerPages(1), (std::vector<int>{1}));
    EXPECT_EQ(varnelo::rankingPagerPages(3), (std::vector<int>{1, 2, 3}));
}
