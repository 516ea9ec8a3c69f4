/*
 * Holds the rules of the watch-list table that lie outside a single row: the sort fields and the
 * sorting of funds, the texts of the summary header, and the scope tabs with their holding menu.
 * One static table ties each sort field to its stored name and label, and the lookups in both
 * directions read it. Sorting works on precomputed keys and returns a new list. The header reuses
 * the row formatters, so signs and tones follow the same rules in both places.
 */
#include "features/watchlist/watchlist_table_rules.h"

#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "features/common/form_numbers.h"

#include <QString>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace varnelo {
namespace {

struct WatchlistSortFieldEntry {
    WatchlistSortField field;
    std::string_view name;
    std::string_view label;
};

// The order here is the order watchlistSortFields returns. The first entry also serves as the
// fallback for a field not found, so `custom` should stay in front. The array size is fixed at 8
// and has to grow with a new entry.
constexpr std::array<WatchlistSortFieldEntry, 8> kWatchlistSortFieldTable{{
    {WatchlistSortField::custom, "custom", "自定义排序"},
    {WatchlistSortField::code, "code", "代码排序"},
    {WatchlistSortField::todayGrowth, "todayGrowth", "今日涨幅"},
    {WatchlistSortField::holdingCost, "holdingCost", "持有成本"},
    {WatchlistSortField::todayProfit, "todayProfit", "今日收益"},
    {WatchlistSortField::todayTotal, "todayTotal", "今日总值"},
    {WatchlistSortField::holdingProfit, "holdingProfit", "持有收益"},
    {WatchlistSortField::holdingProfitRate, "holdingProfitRate", "持有收益率"},
}};

const WatchlistSortFieldEntry& _watchlistSortEntry(WatchlistSortField field) {
    for (const WatchlistSortFieldEntry& entry : kWatchlistSortFieldTable) {
        if (entry.field == field) {
            return entry;
        }
    }
    return kWatchlistSortFieldTable.front();
}

// The numeric key of a fund, a missing row or value counting as 0.
double _watchlistNumericKey(const FundSummary& fund, const PortfolioRowModel* row, WatchlistSortField field,
                            const ChinaWallTime& now) {
    // Stays empty for a fund without a holding row, which then sorts as 0: above the funds with a
    // loss and below those with a gain when descending.
    std::optional<double> value;
    switch (field) {
    case WatchlistSortField::todayGrowth:
        value = resolveFundValuationDisplay(fund, now).changePercent;
        break;
    case WatchlistSortField::holdingCost:
        value = row ? std::optional<double>(row->costAmount) : std::nullopt;
        break;
    case WatchlistSortField::todayProfit:
        value = row ? row->metrics.todayProfit : std::nullopt;
        break;
    case WatchlistSortField::todayTotal:
        value = row ? std::optional<double>(row->metrics.marketValue) : std::nullopt;
        break;
    case WatchlistSortField::holdingProfit:
        value = row ? std::optional<double>(row->metrics.holdingProfit) : std::nullopt;
        break;
    case WatchlistSortField::holdingProfitRate:
        value = row ? row->profitRate : std::nullopt;
        break;
    // sortFunds orders these two by position and by code text and does not ask for a number.
    case WatchlistSortField::custom:
    case WatchlistSortField::code:
        break;
    }
    // NaN would break the strict weak order the sort relies on.
    return finiteNumber(value).value_or(0);
}

// Masked and missing values are both muted; masking is tested first, so a masked figure does not
// show whether it exists.
WatchlistCell _watchlistSignedCell(std::optional<double> value, bool masked, std::string_view suffix) {
    if (masked) {
        return {"****", WatchlistTone::muted};
    }
    value = finiteNumber(value);
    if (!value) {
        return {"--", WatchlistTone::muted};
    }
    return {formatWatchlistSigned(*value, suffix), watchlistSignTone(value)};
}

} // namespace

const std::vector<WatchlistSortField>& watchlistSortFields() {
    static const std::vector<WatchlistSortField> fields = [] {
        std::vector<WatchlistSortField> all;
        for (const WatchlistSortFieldEntry& entry : kWatchlistSortFieldTable) {
            all.push_back(entry.field);
        }
        return all;
    }();
    return fields;
}

std::string_view watchlistSortFieldName(WatchlistSortField field) {
    return _watchlistSortEntry(field).name;
}

std::string_view watchlistSortFieldLabel(WatchlistSortField field) {
    return _watchlistSortEntry(field).label;
}

// The match is exact and case-sensitive; an unknown or outdated stored name falls back to the
// custom order.
WatchlistSortField watchlistSortFieldFromName(std::string_view name) {
    for (const WatchlistSortFieldEntry& entry : kWatchlistSortFieldTable) {
        if (entry.name == name) {
            return entry.field;
        }
    }
    return WatchlistSortField::custom;
}

// Sorts small keys that point back into `funds` and copies the funds once at the end. While masked
// the input order is returned whatever the field, because an order by profit or cost would still
// tell how the hidden amounts rank.
std::vector<FundSummary> sortFunds(const std::vector<FundSummary>& funds, bool masked,
                                   const WatchlistRowsByCode& rows, WatchlistSortField field, bool ascending,
                                   const ChinaWallTime& now) {
    if (masked) {
        return funds;
    }
    struct Keyed {
        std::size_t position;
        double number;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(funds.size());
    for (std::size_t i = 0; i < funds.size(); ++i) {
        // Each number is computed once per fund here, not in the comparison, which runs many times
        // per fund. Custom and code sorting leave it at 0 and skip the row lookup.
        double number = 0;
        if (field != WatchlistSortField::custom && field != WatchlistSortField::code) {
            const auto row = rows.find(funds[i].code());
            number = _watchlistNumericKey(funds[i], row == rows.end() ? nullptr : &row->second, field, now);
        }
        keyed.push_back({i, number});
    }
    // -1, 0 or 1 for a's key against b's.
    const auto compareKeys = [&](const Keyed& a, const Keyed& b) {
        if (field == WatchlistSortField::code) {
            const std::string& left = funds[a.position].code();
            const std::string& right = funds[b.position].code();
            return utf16Less(left, right) ? -1 : utf16Less(right, left) ? 1 : 0;
        }
        return a.number < b.number ? -1 : b.number < a.number ? 1 : 0;
    };
    std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        if (field == WatchlistSortField::custom) {
            // Custom order has no key: descending keeps the given order and ascending reverses it,
            // so positions 0, 1, 2 become 2, 1, 0.
            return ascending ? b.position < a.position : a.position < b.position;
        }
        const int order = compareKeys(a, b);
        if (order == 0) {
            // std::sort does not keep equal elements in order, so ties are settled by input
            // position, in both directions. Keys 5, 0, 5 at positions 0, 1, 2 give 0, 2, 1
            // descending and 1, 0, 2 ascending.
            return a.position < b.position;
        }
        return ascending ? order < 0 : order > 0;
    });
    std::vector<FundSummary> sorted;
    sorted.reserve(funds.size());
    for (const Keyed& entry : keyed) {
        sorted.push_back(funds[entry.position]);
    }
    return sorted;
}

// No profit for today gives no rate, shown as "--", while a known profit without a positive cost
// base gives 0, which also avoids the division by zero. A profit of 12 on a base of 600 gives 2,
// already in percent.
std::optional<double> watchlistTodayRate(const PortfolioSummary& summary) {
    if (!summary.hasTodayProfit) {
        return std::nullopt;
    }
    return summary.todayCostBase > 0 ? summary.todayProfit / summary.todayCostBase * 100 : 0.0;
}

// The refresh time is shown even when masked; the three signed cells and the total hide their
// figures.
WatchlistSummaryTexts buildWatchlistSummaryTexts(const PortfolioSummary& summary,
                                                 std::optional<Instant> lastRefreshAt, bool masked) {
    WatchlistSummaryTexts texts;
    std::string refresh = "--";
    if (lastRefreshAt) {
        const ChinaWallTime at = toChinaTime(*lastRefreshAt);
        refresh = QStringLiteral("%1-%2 %3:%4:%5")
                      .arg(at.month(), 2, 10, QLatin1Char('0'))
                      .arg(at.day(), 2, 10, QLatin1Char('0'))
                      .arg(at.hour(), 2, 10, QLatin1Char('0'))
                      .arg(at.minute(), 2, 10, QLatin1Char('0'))
                      .arg(at.second(), 2, 10, QLatin1Char('0'))
                      .toStdString();
    }
    texts.refreshText = "刷新时间：" + refresh;
    texts.totalRate = _watchlistSignedCell(summary.holdingProfitRate(), masked, "%");
    const std::optional<double> todayProfit =
        summary.hasTodayProfit ? std::optional<double>(summary.todayProfit) : std::nullopt;
    const WatchlistCell profit = _watchlistSignedCell(todayProfit, masked, {});
    // The currency sign is put on after formatting, so the masked and missing forms carry it too:
    // "¥ ****" and "¥ --".
    texts.todayProfit = {"¥ " + profit.text, profit.tone};
    texts.todayRate = _watchlistSignedCell(watchlistTodayRate(summary), masked, "%");
    // A non-finite total becomes "0.00" here, not "--" as in the signed cells.
    const double total = std::isfinite(summary.marketValue) ? summary.marketValue : 0.0;
    texts.totalAssets = {masked ? std::string("****") : formatFixed(total, 2), WatchlistTone::primary};
    return texts;
}

std::string watchlistHoldingLabel(std::string_view holdingScope) {
    if (holdingScope == "tiantian") {
        return "天天基金";
    }
    if (holdingScope == "alipay") {
        return "支付宝";
    }
    return "持仓汇总";
}

std::string watchlistDisplayedHoldingScope(std::string_view holdingScope) {
    // Any other value, including an empty one, becomes "holding", in step with the default label
    // of watchlistHoldingLabel.
    return holdingScope == "tiantian" || holdingScope == "alipay" ? std::string(holdingScope) : "holding";
}

bool isWatchlistHoldingScope(std::string_view scope) {
    return scope == "holding" || scope == "tiantian" || scope == "alipay";
}

// The first two tabs are fixed and the groups follow in list order. `scope` decides which tab is
// selected, while `holdingScope` sets the label and target of the holding tab, so that tab keeps
// its platform while another one is selected.
std::vector<WatchlistScopeTab> watchlistScopeTabs(const JsonList& groups, std::string_view scope,
                                                  std::string_view holdingScope, std::string_view groupId) {
    std::vector<WatchlistScopeTab> tabs;
    tabs.reserve(groups.size() + 2);
    tabs.push_back({.key = "all", .label = "全部", .selected = scope == "all", .scope = "all"});
    tabs.push_back({.key = "holding",
                    .label = watchlistHoldingLabel(holdingScope),
                    .selected = isWatchlistHoldingScope(scope),
                    .holding = true,
                    .scope = watchlistDisplayedHoldingScope(holdingScope)});
    for (const Json& group : groups) {
        std::string id = asString(jsonField(group, "id"));
        std::string name = asString(jsonField(group, "name"));
        if (name.empty()) {
            name = "未命名分组";
        }
        // Has to be worked out before `id` is moved into the tab. Within the braces the members
        // are initialised in written order, so the key copies `id` before `groupId` takes it.
        const bool selected = scope == "group" && id == groupId;
        tabs.push_back({.key = "group:" + id,
                        .label = std::move(name),
                        .selected = selected,
                        .scope = "group",
                        .groupId = std::move(id)});
    }
    return tabs;
}

std::vector<WatchlistHoldingMenuEntry> watchlistHoldingMenu(std::string_view holdingScope) {
    std::vector<WatchlistHoldingMenuEntry> entries{
        {"持仓汇总", "holding"},
        {"天天基金", "tiantian"},
        {"支付宝", "alipay"},
    };
    for (WatchlistHoldingMenuEntry& entry : entries) {
        // Compares the scope as given, so a value outside the three leaves no entry marked as
        // current.
        entry.current = entry.value == holdingScope;
    }
    return entries;
}

} // namespace varnelo
