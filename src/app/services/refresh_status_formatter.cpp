/*
 * Builds the refresh status text from a run's figures and its schedule decision; the decision's
 * two flags choose the wording both while a run reports and when it completes.
 */
#include "app/services/refresh_status_formatter.h"

namespace varnelo {

std::string RefreshStatusFormatter::message(int responses, const RefreshScheduleDecision& decision,
                                            FundRefreshMode mode, const std::string& result,
                                            const std::string& scope, int candidates,
                                            const RefreshStatusCounts& counts) const {
    // Both flags set means a catch-up run; mode then only picks which of the two catch-up labels
    // is shown.
    const bool catchUp = decision.shouldRefreshValuation && decision.shouldRefreshRealNav;
    const bool valuation = mode == FundRefreshMode::valuation;
    const char* modeText =
        catchUp ? (valuation ? "估值补全" : "真实净值补全") : (valuation ? "估值刷新" : "净值刷新");
    std::string text = "阶段：常规轮询\n范围：";
    text += scope;
    text += "\n模式：";
    text += modeText;
    text += "\n候选：" + std::to_string(candidates) + "，已响应：" + std::to_string(responses) +
            "，已更新：" + std::to_string(counts.updated);
    text +=
        "\n异常：超时 " + std::to_string(counts.timeoutCount) + "，失败 " + std::to_string(counts.errorCount);
    // The total is optional on its own: chunk 2 without a total is written as 2/0.
    if (counts.batchIndex) {
        text += "\n批次：" + std::to_string(*counts.batchIndex) + "/" +
                std::to_string(counts.batchTotal.value_or(0));
    }
    text += "\n结果：";
    text += result;
    return text;
}

std::string RefreshStatusFormatter::completed(const RefreshScheduleDecision& decision) const {
    // Tested first, so a decision with both flags set reports the real net value text.
    if (decision.shouldRefreshRealNav) {
        return "真实净值晚间刷新完成";
    }
    if (decision.shouldRefreshValuation) {
        return decision.window == MarketRefreshWindow::valuationCloseSnapshot ? "收盘估算快照补全完成"
                                                                              : "估值轮换刷新完成";
    }
    return "行情数据补全完成";
}

} // namespace varnelo
