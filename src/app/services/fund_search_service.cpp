/*
 * Merges web search results with matching local funds into one list ordered by how well each fund
 * matches. search awaits the market port and keeps its rows by code, then adds local funds that
 * are absent there and contain the match text. _rankDigit gives each collected fund the first part
 * of its sort key, and its code gives the rest.
 */
#include "app/services/fund_search_service.h"

#include "app/services/controller_ports.h"
#include "core/log/log.h"
#include "core/text/unicode_text.h"

#include <QString>

#include <algorithm>
#include <utility>

namespace varnelo {
namespace {

// Lower-cases through QString, so letters beyond ASCII are folded too; query and fund texts both
// pass through here and stay comparable.
std::string _lowerTrimmed(std::string_view text) {
    const std::string_view trimmed = trimText(text);
    return QString::fromUtf8(trimmed.data(), static_cast<qsizetype>(trimmed.size())).toLower().toStdString();
}

// The tests run from best to worst and the first hit decides. '4' is left to web results, since a
// local fund is collected only if its code or name contains the text.
char _rankDigit(const FundSummary& fund, const std::string& match) {
    const std::string code = _lowerTrimmed(fund.code());
    const std::string name = _lowerTrimmed(fund.name());
    if (code.starts_with(match)) {
        return '0';
    }
    if (name.starts_with(match)) {
        return '1';
    }
    if (code.find(match) != std::string::npos) {
        return '2';
    }
    if (name.find(match) != std::string::npos) {
        return '3';
    }
    return '4';
}

} // namespace

QCoro::Task<std::vector<FundSummary>> FundSearchService::search(std::string query,
                                                                std::vector<FundSummary> localFunds) const {
    const std::string match = _lowerTrimmed(query);
    if (match.empty()) {
        co_return std::vector<FundSummary>{};
    }
    FundMap collected;
    try {
        auto searching = market_.searchFunds(query);
        const std::vector<Json> rows = co_await std::move(searching);
        for (const Json& row : rows) {
            FundSummary fund = FundSummary::fromJson(row);
            if (!fund.code().empty()) {
                std::string code = fund.code();
                collected.insertOrAssign(std::move(code), std::move(fund));
            }
        }
    } catch (...) {
        // Rows collected before the failure stay in the result.
        debugPrintFailure("基金搜索失败，仅显示本地基金", std::current_exception());
    }
    for (FundSummary& fund : localFunds) {
        if (fund.code().empty() || collected.contains(fund.code())) {
            continue;
        }
        const std::string code = _lowerTrimmed(fund.code());
        const std::string name = _lowerTrimmed(fund.name());
        if (code.find(match) != std::string::npos || name.find(match) != std::string::npos) {
            // The key is copied out first, because the fund that holds it is moved in the same
            // call.
            std::string key = fund.code();
            collected.insertOrAssign(std::move(key), std::move(fund));
        }
    }

    std::vector<std::pair<std::string, FundSummary>> ranked;
    ranked.reserve(collected.size());
    for (const auto& [code, fund] : collected) {
        // One digit in front lets a plain text comparison order by rank first and code second:
        // "0:900001" comes before "1:000300".
        ranked.emplace_back(std::string(1, _rankDigit(fund, match)) + ":" + code, fund);
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<FundSummary> out;
    out.reserve(ranked.size());
    for (auto& [rank, fund] : ranked) {
        out.push_back(std::move(fund));
    }
    co_return out;
}

} // namespace varnelo
