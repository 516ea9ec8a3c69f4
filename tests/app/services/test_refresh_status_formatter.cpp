/*
 * Pins the exact texts of RefreshStatusFormatter: the multi-line status message and the one-line
 * completion text. Both are derived from a schedule decision, made up of a window and two refresh
 * flags, while the message also takes the mode and the counts. The formatter is used as a const
 * object, and its results are compared as whole strings or whole lines, so a changed character or
 * line order shows up here.
 */
#include "app/services/refresh_status_formatter.h"

#include <gtest/gtest.h>

namespace varnelo {
namespace {

// Designated initializers have to follow the order in which the struct declares its fields, so
// reordering those fields breaks this helper. Both tests use trading days.
RefreshScheduleDecision decisionOf(MarketRefreshWindow window, bool valuation, bool realNav) {
    return {.isTradingDay = true,
            .window = window,
            .shouldRefreshValuation = valuation,
            .shouldRefreshRealNav = realNav};
}

TEST(RefreshStatusFormatter, TheChunkLineAppearsOnlyWithAChunkNumber) {
    const RefreshStatusFormatter formatter;
    const auto weekday = decisionOf(MarketRefreshWindow::valuationSessionMorning, true, false);
    const RefreshStatusCounts counts{.updated = 3, .timeoutCount = 1, .errorCount = 0};
    RefreshStatusCounts chunked = counts;
    // The copy differs from counts in these two fields alone, so the extra line in the first text
    // can come from nothing else. The number is printed as given: index 1 of 1 reads 1/1, with no
    // one added.
    chunked.batchIndex = 1;
    chunked.batchTotal = 1;
    EXPECT_EQ(formatter.message(5, weekday, FundRefreshMode::valuation, "刷新进行中", formatter.scope(), 12,
                                chunked),
              "阶段：常规轮询\n范围：全量轮转\n模式：估值刷新\n候选：12，已响应：5，已更新：3\n异常：超时 "
              "1，失败 0\n"
              "批次：1/1\n结果：刷新进行中");
    // Same call with the batch fields left unset: the line for them disappears completely, with no
    // blank line in its place.
    EXPECT_EQ(formatter.message(5, weekday, FundRefreshMode::valuation, "刷新进行中", formatter.scope(), 12,
                                counts),
              "阶段：常规轮询\n范围：全量轮转\n模式：估值刷新\n候选：12，已响应：5，已更新：3\n异常：超时 "
              "1，失败 0\n"
              "结果：刷新进行中");
}

// In the idle window the mode line speaks of filling in, and the mode picks which kind. The
// completion text ignores the mode: with both flags set the net value wins, and with neither set a
// general text is used. The close snapshot window changes the completion text but keeps the usual
// mode line.
TEST(RefreshStatusFormatter, ModeAndCompletionTextsFollowTheDecision) {
    const RefreshStatusFormatter formatter;
    struct Case {
        RefreshScheduleDecision decision;
        FundRefreshMode mode;
        const char* modeLine;
        const char* completed;
    };
    const std::vector<Case> cases = {
        {decisionOf(MarketRefreshWindow::valuationSessionMorning, true, false), FundRefreshMode::valuation,
         "模式：估值刷新", "估值轮换刷新完成"},
        {decisionOf(MarketRefreshWindow::valuationCloseSnapshot, true, false), FundRefreshMode::valuation,
         "模式：估值刷新", "收盘估算快照补全完成"},
        {decisionOf(MarketRefreshWindow::realNavSessionPeak, false, true), FundRefreshMode::realNav,
         "模式：净值刷新", "真实净值晚间刷新完成"},
        {decisionOf(MarketRefreshWindow::idle, true, true), FundRefreshMode::valuation, "模式：估值补全",
         "真实净值晚间刷新完成"},
        {decisionOf(MarketRefreshWindow::idle, true, true), FundRefreshMode::realNav, "模式：真实净值补全",
         "真实净值晚间刷新完成"},
        {decisionOf(MarketRefreshWindow::valuationFrozenAtMidday, false, false), FundRefreshMode::valuation,
         "模式：估值刷新", "行情数据补全完成"},
    };
    for (const Case& c : cases) {
        const std::string text = formatter.message(0, c.decision, c.mode, "开始刷新", formatter.scope(), 1);
        // The line breaks on both sides make the whole line match, so a longer line that merely
        // contains the expected words does not pass.
        EXPECT_NE(text.find(std::string("\n") + c.modeLine + "\n"), std::string::npos) << text;
        EXPECT_EQ(formatter.completed(c.decision), c.completed);
    }
}

} // namespace
} // namespace varnelo
