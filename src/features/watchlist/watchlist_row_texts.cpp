/*
 * Turns a fund, its optional holding figures, its trend and its tags into the finished texts and
 * tones of one watch-list row and its detail panel. buildWatchlistRowTexts does the assembly and
 * calls the formatters, which check for missing or non-finite numbers and fall back to a
 * placeholder or an empty text. Text and tone are worked out separately from the same value, so a
 * change to how one treats masking or zero usually needs the same change in the other. The tag
 * index is built apart from the rows: a caller looks up a fund's badges there and hands them in
 * with the other inputs.
 */
#include "features/watchlist/watchlist_row_texts.h"

#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "features/common/form_numbers.h"
#include "features/market/presentation/market_ranking_rules.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <set>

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
    // A "codes" value of JSON null counts as absent and falls through to "fundCodes". Any other
    // value is returned whatever its type, so a "codes" that is not an array is rejected later by
    // WatchlistTagIndex with no second try at "fundCodes". The pointer leads into `tag` and must
    // not outlive it.
    const auto codes = tag.find("codes");
    if (codes != tag.end() && !codes->is_null()) {
        return &*codes;
    }
    const auto fundCodes = tag.find("fundCodes");
    return fundCodes != tag.end() ? &*fundCodes : nullptr;
}

// Masked cells read "--" here, not "****", so a hidden holding looks the same as no holding.
// `text` is called only when a holding exists and may read it without a check.
WatchlistCell _watchlistHoldingCell(const std::optional<WatchlistHoldingFigures>& holding, bool masked,
                                    auto&& text) {
    if (masked || !holding) {
        return {kWatchlistMissingText, WatchlistTone::primary};
    }
    return {text(*holding), WatchlistTone::primary};
}

// An empty text is the signal for an unset reminder, which is what formatWatchlistReminderValue
// returns for a value it rejects.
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
    // Leaving the switch instead of returning here gives a value outside the enumerators the name
    // "primary" too.
    case WatchlistTone::primary:
        break;
    }
    return "primary";
}

// The value is filtered before the comparison; a NaN would otherwise fail `>= 0` and be coloured
// as a fall.
WatchlistTone watchlistSignTone(std::optional<double> value, bool masked) {
    value = finiteNumber(value);
    if (masked || !value) {
        return WatchlistTone::muted;
    }
    return *value >= 0 ? WatchlistTone::rise : WatchlistTone::fall;
}

// Differs from formatWatchlistSigned in the sign of zero: a rate of 0 reads "0.00%" in the badge
// and the detail panel, but "+0.00%" in a rate column.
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

// Masking is tested first, so a masked row reads "****" even when the rate is missing and does not
// show which funds lack one.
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
    // Works on a copy because the fallback below needs the text as it was given. Only the first
    // blank is replaced: "2024-03-05 15:00" becomes "2024-03-05T15:00".
    std::string text = *date;
    if (const auto blank = text.find(' '); blank != std::string::npos) {
        text[blank] = 'T';
    }
    if (const auto parsed = parseChinaDateTime(text)) {
        // Both parts are padded to two digits, so month 3 and day 5 give "03-05".
        return QStringLiteral("%1-%2")
            .arg(parsed->month(), 2, 10, QLatin1Char('0'))
            .arg(parsed->day(), 2, 10, QLatin1Char('0'))
            .toStdString();
    }
    // Characters, not bytes: a date written with full-width digits stays whole.
    const QString characters = QString::fromStdString(*date);
    // Ten characters guarantee that positions 5 to 9 exist. If "2024/03/05" could not be parsed,
    // this would give "03/05".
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

// The empty result for a missing, zero or negative value is what _watchlistReminderCell turns into
// "--" with its empty flag set. A stored 2.5 with 2 decimals and "%" gives "2.50%".
std::string formatWatchlistReminderValue(const Json& raw, int decimals, std::string_view suffix) {
    const auto value = finiteNumber(asDouble(raw));
    if (!value || *value <= 0) {
        return {};
    }
    return _watchlistFixed(*value, decimals) + std::string(suffix);
}

// Inverts the tag list into a map from fund code to badges. Tags are walked in list order and
// badges appended, so each code's badges keep that order. A record that is not an object, or has
// no usable code array or no name, is skipped without affecting the others.
WatchlistTagIndex::WatchlistTagIndex(const JsonList& tags) {
    for (const Json& tag : tags) {
        if (!tag.is_object()) {
            continue;
        }
        const Json* codes = _watchlistTagCodes(tag);
        if (codes == nullptr || !codes->is_array() || codes->empty()) {
            continue;
        }
        std::string name = asString(jsonField(tag, "name"));
        if (name.empty()) {
            continue;
        }
        const WatchlistTagBadge badge{std::move(name), asString(jsonField(tag, "theme"), "default")};
        // A code listed twice in one tag still gives one badge.
        std::set<std::string, std::less<>> seen;
        for (const Json& value : *codes) {
            std::string code = asString(value);
            // `seen` is local to one tag, so two different tags with the same name still give a
            // code two badges. The insert copies `code`, which leaves it intact for the move into
            // the map key below.
            if (code.empty() || !seen.insert(code).second) {
                continue;
            }
            byCode_[std::move(code)].push_back(badge);
        }
    }
}

const std::vector<WatchlistTagBadge>& WatchlistTagIndex::of(std::string_view code) const {
    // Lets an unknown code return a reference as well. A reference for a known code points into
    // the map, so it is valid only while this index lives and is not assigned over.
    static const std::vector<WatchlistTagBadge> kNone;
    const auto found = byCode_.find(code);
    return found == byCode_.end() ? kNone : found->second;
}

std::vector<WatchlistTagBadge> watchlistTagsForCode(const JsonList& tags, std::string_view code) {
    // The index is a temporary; returning by value copies the badges out before it is destroyed.
    // The whole tag list is indexed for this one lookup, so a loop over many funds should keep one
    // WatchlistTagIndex.
    return WatchlistTagIndex(tags).of(code);
}

// Copies the figures unfiltered; non-finite profits and rates are sorted out later, in
// buildWatchlistRowTexts.
WatchlistHoldingFigures watchlistHoldingFigures(const PortfolioRowModel& row) {
    return {.profitRate = row.profitRate,
            .todayProfit = row.metrics.todayProfit,
            .holdingProfit = row.metrics.holdingProfit,
            .costPerShare = row.holding.cost(),
            .share = row.holding.share(),
            .costAmount = row.costAmount};
}

// Masking is applied field by field and not in one place: a new field that shows an amount has to
// test `masked` itself. Captions, tags, reminders and the note do not depend on it.
WatchlistRowTexts buildWatchlistRowTexts(const WatchlistRowInputs& in) {
    const FundSummary& fund = in.fund;
    const std::optional<WatchlistHoldingFigures>& holding = in.holding;
    const bool masked = in.masked;
    WatchlistRowTexts texts;
    texts.code = fund.code();
    texts.name = std::string(trimText(fund.name()));

    texts.hasHolding = holding.has_value();
    // Without a holding the badge keeps its default empty text, so `hasHolding` has to be read
    // before the badge is shown.
    if (holding) {
        texts.profitRateBadge = {masked ? kWatchlistMaskedText
                                        : formatWatchlistRatePercent(holding->profitRate),
                                 watchlistSignTone(holding->profitRate, masked)};
    }

    // When this block is skipped the label stays empty and the day count 0. Any trend type other
    // than `up` is worded as falling.
    if (in.trend && !masked) {
        texts.trendShown = true;
        texts.trendUp = in.trend->type == FundConsecutiveTrendType::up;
        texts.trendDays = static_cast<int>(in.trend->days);
        texts.trendLabel = "连续" + std::to_string(in.trend->days) + "天" + (texts.trendUp ? "上涨" : "下跌");
    }
    texts.updated = in.updated;

    // No holding and a holding without a finite profit both end as an empty value, so both read
    // "--" in the muted tone.
    const std::optional<double> todayProfit = holding ? finiteNumber(holding->todayProfit) : std::nullopt;
    texts.todayProfit = {masked        ? std::string(kWatchlistMaskedText)
                         : todayProfit ? formatWatchlistProfitAmount(*todayProfit)
                                       : std::string(kWatchlistMissingText),
                         watchlistSignTone(todayProfit, masked)};

    // The minimum keeps the end iterator inside the list: one tag copies one, five tags copy two.
    texts.tags.assign(in.tags.begin(), in.tags.begin() + static_cast<std::ptrdiff_t>(
                                                             std::min(in.tags.size(), kWatchlistShownTags)));

    texts.realRate = {formatWatchlistRateColumn(fund.zzl(), masked), watchlistSignTone(fund.zzl(), masked)};
    texts.realCaption = formatWatchlistMonthDay(fund.jzrq());
    texts.estimateRate = {formatWatchlistRateColumn(fund.gszzl(), masked),
                          watchlistSignTone(fund.gszzl(), masked)};
    texts.estimateCaption = formatWatchlistEstimateTime(fund, in.now);

    // Detail panel.
    const auto nav = finiteNumber(fund.dwjz());
    // Masking hides the date along with the value. A value of 1.5 dated 2024-03-05 reads
    // "1.5000（03-05）".
    texts.nav = {masked ? std::string(kWatchlistMaskedText)
                 : nav  ? _watchlistFixed(*nav, 4) + "（" + formatWatchlistMonthDay(fund.jzrq()) + "）"
                        : std::string(kWatchlistMissingText),
                 WatchlistTone::primary};
    texts.costPrice = _watchlistHoldingCell(
        holding, masked, [](const WatchlistHoldingFigures& h) { return _watchlistFixed(h.costPerShare, 4); });
    texts.share = _watchlistHoldingCell(
        holding, masked, [](const WatchlistHoldingFigures& h) { return _watchlistFixed(h.share, 2); });
    texts.costAmount = _watchlistHoldingCell(holding, masked, [](const WatchlistHoldingFigures& h) {
        return "¥ " + _watchlistFixed(h.costAmount, 2);
    });

    const Json& raw = fund.raw();
    texts.changeReminder =
        _watchlistReminderCell(formatWatchlistReminderValue(jsonField(raw, "reminderChangeRange"), 2, "%"));
    texts.navReminder =
        _watchlistReminderCell(formatWatchlistReminderValue(jsonField(raw, "reminderNavTarget"), 4));

    // A missing profit takes the primary tone here, unlike the todayProfit cell, because
    // watchlistSignTone is called only once a finite value is known.
    const std::optional<double> holdingProfit = holding ? finiteNumber(holding->holdingProfit) : std::nullopt;
    if (masked) {
        texts.holdingProfit = {kWatchlistMaskedText, WatchlistTone::primary};
    } else if (!holdingProfit) {
        texts.holdingProfit = {kWatchlistMissingText, WatchlistTone::primary};
    } else {
        // The currency sign comes before the plus or minus: a profit of 12.3 reads "¥ +12.30".
        texts.holdingProfit = {"¥ " + formatWatchlistProfitAmount(*holdingProfit),
                               watchlistSignTone(holdingProfit)};
    }
    // A masked rate reads "--" while the masked profit above reads "****".
    if (masked || !holding) {
        texts.holdingProfitRate = {kWatchlistMissingText, WatchlistTone::primary};
    } else {
        const auto rate = finiteNumber(holding->profitRate);
        // watchlistSignTone would mute a missing rate, so that case is picked out to keep the
        // primary tone.
        texts.holdingProfitRate = {formatWatchlistRatePercent(rate),
                                   rate ? watchlistSignTone(rate) : WatchlistTone::primary};
    }
    texts.note = asString(jsonField(raw, "memo"));
    return texts;
}

} // namespace varnelo
