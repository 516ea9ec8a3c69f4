#include "features/market/presentation/market_ranking_rules.h"

#include "core/json/json.h"
#include "core/text/unicode_text.h"
#include "data/services/refresh/fund_refresh_policy.h"
#include "shared/china_market.h"

#include <QString>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <utility>

namespace varnelo {

namespace {

struct RankingKeyAlternatives {
    std::string_view key;
    std::vector<std::string_view> alternatives;
};

const std::array<RankingKeyAlternatives, 9>& _rankingRowAlternatives() {
    static const std::array<RankingKeyAlternatives, 9> table = {{
        {"code", {"bzdm", "FCODE", "code"}},
        {"name", {"jjjc", "SHORTNAME", "name"}},
        {"dwjz", {"dwjz", "DWJZ"}},
        {"jzrq", {"jzrq", "JZRQ"}},
        {"gsz", {"gsz", "GSZ"}},
        {"gszzl", {"gszzl", "GSZZL"}},
        {"gztime", {"gztime", "GZTIME"}},
        {"zzl", {"zzl", "ZZL", "jzzzl", "JZZZL", "rzdf", "RZDF", "navchgRt", "NAVCHGRT"}},
        {"lastNav", {"lastNav", "LASTNAV"}},
    }};
    return table;
}

// A readable value: non-null and finite.
std::optional<double> _rankingValue(std::optional<double> value) {
    return finiteNumber(value);
}

std::optional<double> _sortValue(const FundSummary& fund, MarketSortKey key) {
    return _rankingValue(key == MarketSortKey::estimate ? fund.gszzl() : fund.zzl());
}

std::string _hourMinute(const ChinaWallTime& time) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", time.hour(), time.minute());
    return text;
}

std::optional<Instant> _sliceTime(const ValuationRankingResult& slice,
                                  const ValuationRankingRoundResult& round) {
    return slice.fetchedAt ? slice.fetchedAt : round.cachedAt;
}

constexpr int kRankingBackfillMinute = 16 * 60 + 10;

} // namespace

MarketSortState toggleMarketSort(MarketSortState current, MarketSortKey tapped) {
    if (current.key == tapped) {
        return {tapped, !current.ascending};
    }
    return {tapped, false};
}

unsigned sortTriangleColor(bool active, bool ascending, bool pointingUp) {
    return active && ascending == pointingUp ? kSortTriangleLit : kSortTriangleDim;
}

FundSummary mapRankingFundRow(const Json& row) {
    Json map = Json::object();
    if (row.is_object()) {
        for (const auto& [key, alternatives] : _rankingRowAlternatives()) {
            for (const std::string_view alternative : alternatives) {
                const auto found = row.find(alternative);
                if (found != row.end() && !found->is_null()) {
                    map[std::string(key)] = *found;
                    break;
                }
            }
        }
    }
    return FundSummary::fromJson(map);
}

void sortRankingFunds(std::vector<FundSummary>& funds, MarketSortState sort) {
    std::vector<std::pair<std::optional<double>, std::size_t>> keys;
    keys.reserve(funds.size());
    for (std::size_t i = 0; i < funds.size(); ++i) {
        keys.emplace_back(_sortValue(funds[i], sort.key), i);
    }
    // A missing value is lower than every number.
    const auto lower = [](const std::optional<double>& a, const std::optional<double>& b) {
        if (!b) {
            return false;
        }
        return !a || *a < *b;
    };
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        return sort.ascending ? lower(a.first, b.first) : lower(b.first, a.first);
    });
    std::vector<FundSummary> sorted;
    sorted.reserve(funds.size());
    for (const auto& [value, index] : keys) {
        sorted.push_back(std::move(funds[index]));
    }
    funds = std::move(sorted);
}

bool rankingFundNeedsBackfill(const FundSummary& fund, const ChinaWallTime& now) {
    if (!hasCompleteRealNavSnapshot(fund)) {
        return true;
    }
    if (!fund.gsz() || !fund.gszzl() || !fund.gztime()) {
        return true;
    }
    if (!isAshareWeekday(now) || chinaMinutesOfDay(now) < kRankingBackfillMinute) {
        return false;
    }
    const auto estimated = parseChinaDateTime(*fund.gztime());
    return !estimated || estimated->date() != now.date() ||
           chinaMinutesOfDay(*estimated) < kRankingBackfillMinute;
}

bool rankingRoundHasRows(const std::optional<ValuationRankingRoundResult>& round, int page) {
    if (!round) {
        return false;
    }
    const auto slice = round->pages.find(page);
    return slice != round->pages.end() && !slice->second.rows.empty();
}

bool rankingRoundNeedsBackfill(const std::optional<ValuationRankingRoundResult>& round, int page,
                               const ChinaWallTime& now) {
    if (!rankingRoundHasRows(round, page)) {
        return true;
    }
    const auto& rows = round->pages.at(page).rows;
    return std::any_of(rows.begin(), rows.end(), [&](const Json& row) {
        return rankingFundNeedsBackfill(mapRankingFundRow(row), now);
    });
}

ValuationRankingRoundResult
mergeRankingRoundsByPage(const std::optional<ValuationRankingRoundResult>& current,
                         const ValuationRankingRoundResult& incoming) {
    if (!current) {
        return incoming;
    }
    ValuationRankingRoundResult merged = *current;
    for (const auto& [number, slice] : incoming.pages) {
        const auto held = merged.pages.find(number);
        if (held == merged.pages.end()) {
            merged.pages.emplace(number, slice);
            continue;
        }
        const auto heldTime = _sliceTime(held->second, *current);
        const auto incomingTime = _sliceTime(slice, incoming);
        const bool replace =
            (!heldTime && !incomingTime) || (incomingTime && (!heldTime || *heldTime < *incomingTime));
        if (replace) {
            held->second = slice;
        }
    }
    const bool incomingNewer =
        incoming.cachedAt && (!current->cachedAt || *current->cachedAt < *incoming.cachedAt);
    const ValuationRankingRoundResult& newer = incomingNewer ? incoming : *current;
    merged.allRecords = newer.allRecords;
    merged.totalPages = newer.totalPages;
    merged.roundStartedAt = newer.roundStartedAt;
    merged.roundCompletedAt = newer.roundCompletedAt;
    merged.isComplete = newer.isComplete;
    merged.cachedAt = newer.cachedAt;
    return merged;
}

std::vector<int> rankingPagerPages(int totalPages) {
    const int total = totalPages >= 1 && totalPages <= kRankingMaxPages ? totalPages : kRankingMaxPages;
    std::vector<int> pages;
    for (int page = 1; page <= total; ++page) {
        pages.push_back(page);
    }
    return pages;
}

std::string formatRankingNav(std::optional<double> value) {
    const auto nav = _rankingValue(value);
    if (!nav) {
        return "--";
    }
    return QString::number(*nav, 'f', 3).toStdString();
}

std::string formatRankingChange(std::optional<double> value) {
    const auto change = _rankingValue(value);
    if (!change) {
        return "--";
    }
    // -0.0 is a change of 0: "+0.00%", never "+-0.00%".
    const double shown = *change == 0 ? 0.0 : *change;
    return (shown >= 0 ? "+" : "") + QString::number(shown, 'f', 2).toStdString() + "%";
}

std::string formatEstimateDisplayTime(const std::optional<std::string>& gztime,
                                      std::optional<Instant> fetchedAt, const ChinaWallTime& now) {
    std::optional<ChinaWallTime> estimated;
    if (gztime && !trimText(*gztime).empty()) {
        estimated = parseChinaDateTime(*gztime);
    }
    if (estimated) {
        if (estimated->date() == now.date() && chinaMinutesOfDay(*estimated) >= kRankingBackfillMinute) {
            return "16:10";
        }
        return _hourMinute(*estimated);
    }
    if (fetchedAt) {
        return _hourMinute(toChinaTime(*fetchedAt));
    }
    return "--";
}

std::string formatRankingMonthDay(const std::optional<std::string>& jzrq) {
    if (!jzrq || jzrq->empty()) {
        return "--";
    }
    const std::string key = normalizeChinaDateKey(std::string_view(*jzrq));
    if (!key.empty()) {
        return key.substr(5, 5);
    }
    const QString text = QString::fromStdString(*jzrq);
    if (text.size() >= 10) {
        return text.mid(5, 5).toStdString();
    }
    return "--";
}

std::string rankingDisplayName(const std::string& name) {
    constexpr int kShownCharacters = 12;
    const QString text = QString::fromStdString(std::string(trimText(name)));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    qsizetype end = 0;
    while (count < kShownCharacters) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0) {
            return text.toStdString();
        }
        end = next;
        ++count;
    }
    return text.left(end).toStdString();
}

MarketValueTone rankingValueTone(const std::string& changeText, std::optional<double> change) {
    if (changeText == "--") {
        return MarketValueTone::neutral;
    }
    return _rankingValue(change).value_or(0) >= 0 ? MarketValueTone::rise : MarketValueTone::fall;
}

std::vector<MarketTagBadge> rankingTagsForCode(const JsonList& tags, const std::string& code) {
    std::vector<MarketTagBadge> badges;
    for (const Json& tag : tags) {
        if (!tag.is_object()) {
            continue;
        }
        const Json* codes = nullptr;
        for (const char* key : {"codes", "fundCodes"}) {
            const auto found = tag.find(key);
            if (found != tag.end() && !found->is_null()) {
                codes = &*found;
                break;
            }
        }
        if (!codes || !codes->is_array()) {
            continue;
        }
        const bool holds = std::any_of(codes->begin(), codes->end(),
                                       [&](const Json& value) { return asString(value) == code; });
        if (!holds) {
            continue;
        }
        const std::string name = asString(tag.value("name", Json()));
        if (name.empty()) {
            continue;
        }
        std::string theme = asString(tag.value("theme", Json()));
        badges.push_back({name, theme.empty() ? std::string("default") : std::move(theme)});
    }
    return badges;
}

bool isMarketCompact(double windowWidth) {
    return windowWidth < kMarketCompactWidth;
}

MarketColumnWidths resolveMarketColumnWidths(bool compact, double width) {
    MarketColumnWidths widths;
    const double available = std::max(0.0, width);
    widths.padding = compact ? 10 : 12;
    widths.gap = compact ? 8 : 10;
    const double inner = std::clamp(available - 2 * widths.padding, 0.0, available);
    const double content = std::clamp(inner - 3 * widths.gap, 0.0, inner);
    widths.nav = std::clamp(content * 0.14, 48.0, compact ? 56.0 : 62.0);
    widths.estimate = std::clamp(content * 0.20, 68.0, compact ? 82.0 : 92.0);
    widths.real = widths.estimate;
    const double minimumName = compact ? 96 : 124;
    const double values = widths.nav + widths.estimate + widths.real;
    if (content < values + minimumName && values > 0) {
        const double scale = std::clamp((content - minimumName) / values, 0.72, 1.0);
        widths.nav *= scale;
        widths.estimate *= scale;
        widths.real *= scale;
    }
    widths.name = std::clamp(content - widths.nav - widths.estimate - widths.real, 0.0, content);
    return widths;
}

} // namespace varnelo
