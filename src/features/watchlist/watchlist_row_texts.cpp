#include "features/watchlist/watchlist_row_texts.h"

#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "features/common/form_numbers.h"
#include "features/market/presentation/market_ranking_rules.h"

#include <QString>

#include <algorithm>
#include <cmath>

namespace varnelo {
namespace {

constexpr const char* kWatchlistMaskedText = "****";
constexpr const char* kWatchlistMissingText = "--";
constexpr std::size_t kWatchlistShownTags = 2;

std::string _watchlistFixed(double value, int decimals) {
    return formatFixed(value, decimals);
}

// The list of tag codes: "codes", or "fundCodes" when the record has no "codes" value.
const Json* _watchlistTagCodes(const Json& tag) {
    const auto codes = tag.find("codes");
    if (codes != tag.end() && !codes->is_null()) {
        return &*codes;
    }
    const auto fundCodes = tag.find("fundCodes");
    return fundCodes != tag.end() ? &*fundCodes : nullptr;
}

WatchlistCell _watchlistHoldingCell(const PortfolioRowModel* row, bool masked, auto&& text) {
    if (masked || row == nullptr) {
        return {kWatchlistMissingText, WatchlistTone::primary};
    }
    return {text(*row), WatchlistTone::primary};
}

WatchlistReminderCell _watchlistReminderCell(std::string text) {
    if (text.empty()) {
        return {{kWatchlistMissingText, WatchlistTone::muted}, true};
    }
    return {{std::move(text), WatchlistTone::primary}, false};
}

} // namespace

std::string_view watchlistToneName(WatchlistTone tone) {
    switch (tone) {
    case WatchlistTone::muted:
        return "muted";
    case WatchlistTone::rise:
        return "rise";
    case WatchlistTone::fall:
        return "fall";
    case WatchlistTone::primary:
        break;
    }
    return "primary";
}

WatchlistTone watchlistSignTone(std::optional<double> value, bool masked) {
    value = finiteNumber(value);
    if (masked || !value) {
        return WatchlistTone::muted;
    }
    return *value >= 0 ? WatchlistTone::rise : WatchlistTone::fall;
}

std::string formatWatchlistRatePercent(std::optional<double> rate) {
    rate = finiteNumber(rate);
    if (!rate) {
        return kWatchlistMissingText;
    }
    return formatSigned(rate, PlusSign::aboveZero) + "%";
}

std::string formatWatchlistProfitAmount(double amount) {
    return formatSigned(amount, PlusSign::aboveZero);
}

std::string formatWatchlistSigned(double value, std::string_view suffix) {
    if (!std::isfinite(value)) {
        return kWatchlistMissingText;
    }
    return formatSigned(value, PlusSign::fromZero) + std::string(suffix);
}

std::string formatWatchlistRateColumn(std::optional<double> rate, bool masked) {
    if (masked) {
        return kWatchlistMaskedText;
    }
    rate = finiteNumber(rate);
    return rate ? formatWatchlistSigned(*rate, "%") : std::string(kWatchlistMissingText);
}

std::string formatWatchlistMonthDay(const std::optional<std::string>& date) {
    if (!date || date->empty()) {
        return kWatchlistMissingText;
    }
    std::string text = *date;
    if (const auto blank = text.find(' '); blank != std::string::npos) {
        text[blank] = 'T';
    }
    if (const auto parsed = parseChinaDateTime(text)) {
        return QStringLiteral("%1-%2")
            .arg(parsed->month(), 2, 10, QLatin1Char('0'))
            .arg(parsed->day(), 2, 10, QLatin1Char('0'))
            .toStdString();
    }
    // Characters, not bytes: a date written with full-width digits stays whole.
    const QString characters = QString::fromStdString(*date);
    if (characters.size() >= 10) {
        return characters.mid(5, 5).toStdString();
    }
    return kWatchlistMissingText;
}

std::string formatWatchlistEstimateTime(const FundSummary& fund, const ChinaWallTime& now) {
    const auto price = finiteNumber(fund.gsz());
    if (!finiteNumber(fund.gszzl()) || !price || *price <= 0) {
        return kWatchlistMissingText;
    }
    const auto estimated = readEstimateTime(fund.gztime());
    if (!estimated) {
        return kWatchlistMissingText;
    }
    return formatEstimateDisplayTime(estimated, std::nullopt, now);
}

std::string formatWatchlistReminderValue(const Json& raw, int decimals, std::string_view suffix) {
    const auto value = finiteNumber(asDouble(raw));
    if (!value || *value <= 0) {
        return {};
    }
    return _watchlistFixed(*value, decimals) + std::string(suffix);
}

std::vector<WatchlistTagBadge> watchlistTagsForCode(const JsonList& tags, std::string_view code) {
    std::vector<WatchlistTagBadge> badges;
    for (const Json& tag : tags) {
        if (!tag.is_object()) {
            continue;
        }
        const Json* codes = _watchlistTagCodes(tag);
        if (codes == nullptr || !codes->is_array()) {
            continue;
        }
        const bool holds = std::any_of(codes->begin(), codes->end(), [code](const Json& value) {
            const std::string text = asString(value);
            return !text.empty() && text == code;
        });
        if (!holds) {
            continue;
        }
        std::string name = asString(jsonField(tag, "name"));
        if (name.empty()) {
            continue;
        }
        badges.push_back({std::move(name), asString(jsonField(tag, "theme"), "default")});
    }
    return badges;
}

WatchlistRowTexts buildWatchlistRowTexts(const WatchlistRowInputs& in) {
    const FundSummary& fund = in.fund;
    const PortfolioRowModel* row = in.row;
    const bool masked = in.masked;
    WatchlistRowTexts texts;
    texts.code = fund.code();
    texts.name = std::string(trimText(fund.name()));

    texts.hasHolding = row != nullptr;
    if (row != nullptr) {
        texts.profitRateBadge = {masked ? kWatchlistMaskedText : formatWatchlistRatePercent(row->profitRate),
                                 watchlistSignTone(row->profitRate, masked)};
    }

    if (in.trend && !masked) {
        texts.trendShown = true;
        texts.trendUp = in.trend->type == FundConsecutiveTrendType::up;
        texts.trendDays = static_cast<int>(in.trend->days);
        texts.trendLabel = "连续" + std::to_string(in.trend->days) + "天" + (texts.trendUp ? "上涨" : "下跌");
    }
    texts.updated = in.updated;

    const std::optional<double> todayProfit =
        row != nullptr ? finiteNumber(row->metrics.todayProfit) : std::nullopt;
    texts.todayProfit = {masked        ? std::string(kWatchlistMaskedText)
                         : todayProfit ? formatWatchlistProfitAmount(*todayProfit)
                                       : std::string(kWatchlistMissingText),
                         watchlistSignTone(todayProfit, masked)};

    texts.tags = watchlistTagsForCode(in.tags, fund.code());
    if (texts.tags.size() > kWatchlistShownTags) {
        texts.tags.resize(kWatchlistShownTags);
    }

    texts.realRate = {formatWatchlistRateColumn(fund.zzl(), masked), watchlistSignTone(fund.zzl(), masked)};
    texts.realCaption = formatWatchlistMonthDay(fund.jzrq());
    texts.estimateRate = {formatWatchlistRateColumn(fund.gszzl(), masked),
                          watchlistSignTone(fund.gszzl(), masked)};
    texts.estimateCaption = formatWatchlistEstimateTime(fund, in.now);

    // Detail panel.
    const auto nav = finiteNumber(fund.dwjz());
    texts.nav = {masked ? std::string(kWatchlistMaskedText)
                 : nav  ? _watchlistFixed(*nav, 4) + "（" + formatWatchlistMonthDay(fund.jzrq()) + "）"
                        : std::string(kWatchlistMissingText),
                 WatchlistTone::primary};
    texts.costPrice = _watchlistHoldingCell(
        row, masked, [](const PortfolioRowModel& r) { return _watchlistFixed(r.holding.cost(), 4); });
    texts.share = _watchlistHoldingCell(
        row, masked, [](const PortfolioRowModel& r) { return _watchlistFixed(r.holding.share(), 2); });
    texts.costAmount = _watchlistHoldingCell(
        row, masked, [](const PortfolioRowModel& r) { return "¥ " + _watchlistFixed(r.costAmount, 2); });

    const Json& raw = fund.raw();
    texts.changeReminder =
        _watchlistReminderCell(formatWatchlistReminderValue(jsonField(raw, "reminderChangeRange"), 2, "%"));
    texts.navReminder =
        _watchlistReminderCell(formatWatchlistReminderValue(jsonField(raw, "reminderNavTarget"), 4));

    const std::optional<double> holdingProfit =
        row != nullptr ? finiteNumber(row->metrics.holdingProfit) : std::nullopt;
    if (masked) {
        texts.holdingProfit = {kWatchlistMaskedText, WatchlistTone::primary};
    } else if (!holdingProfit) {
        texts.holdingProfit = {kWatchlistMissingText, WatchlistTone::primary};
    } else {
        texts.holdingProfit = {"¥ " + formatWatchlistProfitAmount(*holdingProfit),
                               watchlistSignTone(holdingProfit)};
    }
    if (masked || row == nullptr) {
        texts.holdingProfitRate = {kWatchlistMissingText, WatchlistTone::primary};
    } else {
        const auto rate = finiteNumber(row->profitRate);
        texts.holdingProfitRate = {formatWatchlistRatePercent(rate),
                                   rate ? watchlistSignTone(rate) : WatchlistTone::primary};
    }
    texts.note = asString(jsonField(raw, "memo"));
    return texts;
}

} // namespace varnelo
