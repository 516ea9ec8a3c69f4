/*
 * Turns a fund record into its rise or fall badge. A stored snapshot map decides when there is
 * one; otherwise the daily changes of the history rows are counted back from the newest. Both
 * paths give no badge when the fund's own latest date and change contradict the streak. The cache
 * key condenses the inputs of this resolution, so an input added to the resolution must be added
 * to the key too, or a caller would keep an outdated badge.
 */
#include "data/services/trends/consecutive_trend_service.h"

#include "core/json/json_text.h"
#include "core/text/enum_names.h"
#include "data/models/fund_models.h"
#include "data/services/market/fund_history_snapshot.h"
#include "data/services/trends/consecutive_trend_contract.h"
#include "data/services/trends/consecutive_trend_snapshot_service.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace varnelo {
namespace {

// One table maps both ways, so the names written out and read back stay the "up" and "down" that
// the payload check accepts.
constexpr EnumNameTable<FundConsecutiveTrendType, 2> kTypeNames{{
    {FundConsecutiveTrendType::up, "up"},
    {FundConsecutiveTrendType::down, "down"},
}};

struct _HistoryRow {
    std::string date;
    // Absent or not finite means the day has no known direction, which ends a streak.
    std::optional<double> growth;
};

struct _HistoryRows {
    std::vector<_HistoryRow> rows;
    // True when older rows exist that the list lacks, so a streak reaching the oldest row may be
    // longer than counted.
    bool hasMoreBefore = false;
};

bool _isDateKey(const std::string& text) {
    return std::regex_match(text, consecutiveTrendDatePattern());
}

// Rows that fail are left out before any counting, as if the list had never held them. A missing
// daily change does not disqualify a row; it only matters later, when the streak is counted.
bool _isValidRow(const Json& row) {
    return row.is_object() && _isDateKey(consecutiveTrendValueText(jsonField(row, "date"))) &&
           finiteNumber(asDouble(jsonField(row, "nav")));
}

_HistoryRows _historyRows(const Json* history) {
    _HistoryRows result;
    if (!history) {
        return result;
    }
    const Json& allRows = jsonField(*history, "allRows");
    if (!allRows.is_array()) {
        return result;
    }
    std::vector<_HistoryRow>& rows = result.rows;
    for (const Json& element : allRows) {
        if (!_isValidRow(element)) {
            continue;
        }
        _HistoryRow row{consecutiveTrendValueText(jsonField(element, "date")),
                        asDouble(jsonField(element, "growth"))};
        // One row per date, in the place of its first row; a later row only fills a missing change.
        const auto held = std::find_if(rows.begin(), rows.end(), [&row](const _HistoryRow& existing) {
            return existing.date == row.date;
        });
        // Two rows for 2024-05-10, the first without a change and the second with 0.8, leave one
        // row holding 0.8; a third with -0.2 is then ignored.
        if (held == rows.end()) {
            rows.push_back(std::move(row));
        } else if (finiteNumber(row.growth) && !finiteNumber(held->growth)) {
            *held = std::move(row);
        }
    }
    const Json& more = jsonField(*history, "hasMoreBefore");
    // An explicit true settles the question. Otherwise the rows kept are compared with the
    // reported total: 20 rows of 250 records mean more exist, while no total at all reads as 0 and
    // means none do.
    if (more.is_boolean() && more.get<bool>()) {
        result.hasMoreBefore = true;
    } else {
        std::optional<std::int64_t> records = asInt(jsonField(*history, "records"));
        if (!records) {
            records = asInt(jsonField(*history, "previewRecords"));
        }
        result.hasMoreBefore = static_cast<std::int64_t>(rows.size()) < records.value_or(0);
    }
    return result;
}

std::optional<FundConsecutiveTrendType> _directionOf(double growth) {
    if (growth > 0) {
        return FundConsecutiveTrendType::up;
    }
    if (growth < 0) {
        return FundConsecutiveTrendType::down;
    }
    // A change of exactly 0 has no direction, so a flat day breaks a streak.
    return std::nullopt;
}

// Whether the snapshot still describes the fund's latest official NAV.
bool _snapshotMatchesLatestRealNav(const FundSummary& fund, const Json& snapshot, const Clock& clock) {
    // Both dates are read without a future limit, since here they are only compared with each
    // other.
    const auto snapshotDate =
        normalizeConsecutiveTrendDate(consecutiveTrendValueText(jsonField(snapshot, "navDate")), clock, true);
    const auto navDate = normalizeConsecutiveTrendDate(fund.jzrq().value_or(""), clock, true);
    // Without two usable dates nothing contradicts the snapshot, so it is kept.
    if (!snapshotDate || !navDate) {
        return true;
    }
    // YYYY-MM-DD texts sort in date order, so comparing strings compares days. A snapshot of
    // 2024-05-10 is dropped once the fund shows 2024-05-13, but kept while the fund still shows
    // 2024-05-09.
    if (*navDate != *snapshotDate) {
        // A newer NAV than the snapshot's makes it outdated.
        return *navDate < *snapshotDate;
    }
    const std::optional<double> change = fund.zzl();
    // On the same date the directions must agree too. An unknown change cannot contradict the
    // snapshot, but a change of 0 does, as it has no direction.
    if (!finiteNumber(change)) {
        return true;
    }
    const auto direction = _directionOf(*change);
    const std::string stored = consecutiveTrendValueText(jsonField(snapshot, "direction"));
    return direction && stored == enumValueName(*direction);
}

std::optional<FundConsecutiveTrend> _fromStoredSnapshot(const FundSummary& fund, const Json& snapshot,
                                                        const Clock& clock) {
    // The payload check comes first, so the tests and reads after it work on fields whose form and
    // version are already settled.
    if (!isValidConsecutiveTrendSnapshotPayload(snapshot) ||
        consecutiveTrendValueText(jsonField(snapshot, "status")) != "confirmed" ||
        !_snapshotMatchesLatestRealNav(fund, snapshot, clock)) {
        return std::nullopt;
    }
    const std::int64_t days = asInt(jsonField(snapshot, "days")).value_or(0);
    const auto type =
        fundConsecutiveTrendTypeFromName(consecutiveTrendValueText(jsonField(snapshot, "direction")));
    // A valid confirmed payload already meets both conditions; testing again keeps `*type` from
    // being read when empty.
    if (days < 3 || !type) {
        return std::nullopt;
    }
    return FundConsecutiveTrend{*type, days};
}

// Counts from the newest row back while the changes keep one sign, then accepts the streak only if
// its start is known, it has at least 3 days and the fund's own latest change points the same way.
std::optional<FundConsecutiveTrend> _fromHistory(const FundSummary& fund, const Clock& clock) {
    _HistoryRows history = _historyRows(currentHistoryMap(&fund));
    // A performance series has no daily change, so it can never show a streak: no rows, no trend.
    std::vector<_HistoryRow>& rows = history.rows;
    // One row is only the reference that is not counted, so a single row leaves nothing to count.
    // The test also keeps rows.back() and size() - 1 below valid for an empty list.
    if (rows.size() < 2) {
        return std::nullopt;
    }
    std::sort(rows.begin(), rows.end(),
              [](const _HistoryRow& a, const _HistoryRow& b) { return a.date < b.date; });
    const auto navDate = normalizeConsecutiveTrendDate(fund.jzrq().value_or(""), clock, false);
    // The newest row must be the day of the fund's official NAV. A history that lags behind or
    // runs ahead would describe a streak ending on another day.
    if (!navDate || rows.back().date != *navDate) {
        return std::nullopt;
    }
    std::optional<FundConsecutiveTrendType> direction;
    std::int64_t counted = 0;
    bool stopped = false;
    // The oldest row only tells whether the streak may go further back; it is never counted.
    for (std::size_t index = rows.size() - 1; index >= 1; --index) {
        const std::optional<double>& growth = rows[index].growth;
        const auto rowDirection = finiteNumber(growth) ? _directionOf(*growth) : std::nullopt;
        // A missing, zero or opposite change ends the run. Changes of 0.4, -0.1, 0.2, 0.3 and 0.5
        // from oldest to newest count 3 and stop at -0.1.
        if (!rowDirection || (direction && *rowDirection != *direction)) {
            stopped = true;
            break;
        }
        direction = rowDirection;
        ++counted;
    }
    // A run that nothing broke has an unknown length while older rows exist, so it gives no badge
    // instead of too small a number. Four loaded rows that all rise count 3, which is accepted
    // only when nothing lies before them.
    if ((!stopped && history.hasMoreBefore) || counted < 3) {
        return std::nullopt;
    }
    const std::optional<double> change = fund.zzl();
    // After this test `direction` is surely set, because at least 3 days were counted.
    if (!finiteNumber(change) || _directionOf(*change) != direction) {
        return std::nullopt;
    }
    return FundConsecutiveTrend{*direction, counted};
}

// ---- Cache key.

void _appendPart(std::string& key, std::string_view part) {
    if (!key.empty()) {
        key += ':';
    }
    key.append(part);
}

// A stored value as text: "null" when absent.
std::string _storedText(const Json& value) {
    // Keeps an absent value apart from an empty text, which the plain conversion would make equal.
    return value.is_null() ? std::string("null") : consecutiveTrendValueText(value);
}

std::string _edgeValue(const Json& element) {
    if (!element.is_object()) {
        // An element that is no map is told by its JSON type alone, so its value does not show in
        // the key.
        std::string kind("kind-");
        kind += element.type_name();
        return kind;
    }
    std::string edge = _storedText(jsonField(element, "date"));
    edge += ':';
    edge += _storedText(jsonField(element, "nav"));
    edge += ':';
    edge += _storedText(jsonField(element, "growth"));
    return edge;
}

std::string _edgeKey(const Json& list) {
    if (!list.is_array() || list.empty()) {
        return "none";
    }
    // A list of one row gives the same edge twice. A change to a middle row does not show here;
    // the record identity in the cache key has to cover it.
    std::string edge = _edgeValue(list.front());
    edge += '|';
    edge += _edgeValue(list.back());
    return edge;
}

std::string _metadataKey(const Json& history) {
    if (!history.is_object()) {
        return "none";
    }
    const auto isTrue = [&history](std::string_view key) {
        const Json& value = jsonField(history, key);
        // Anything but a JSON true counts as false, the same reading _historyRows gives
        // "hasMoreBefore".
        return value.is_boolean() && value.get<bool>() ? "true" : "false";
    };
    std::string key = isTrue("hasMoreBefore");
    key += ':';
    key += _storedText(jsonField(history, "records"));
    key += ':';
    key += _storedText(jsonField(history, "previewRecords"));
    key += ':';
    key += isTrue("recentWindowLoaded");
    return key;
}

std::string _optionalNumberText(const std::optional<double>& value) {
    return value ? asString(Json(*value)) : std::string("null");
}

} // namespace

std::string_view enumValueName(FundConsecutiveTrendType value) {
    return enumNameIn(kTypeNames, value);
}

std::optional<FundConsecutiveTrendType> fundConsecutiveTrendTypeFromName(std::string_view name) {
    return enumValueIn(kTypeNames, name);
}

std::string enumText(FundConsecutiveTrendType value) {
    return qualifiedEnumText("FundConsecutiveTrendType", enumValueName(value));
}

std::optional<FundConsecutiveTrend> resolveFundConsecutiveTrendSnapshot(const FundSummary& fund,
                                                                        const Clock& clock) {
    const Json& snapshot = jsonField(fund.raw(), "consecutiveTrendSnapshot");
    if (!snapshot.is_object()) {
        return std::nullopt;
    }
    return _fromStoredSnapshot(fund, snapshot, clock);
}

std::optional<FundConsecutiveTrend> resolveFundConsecutiveTrend(const FundSummary& fund, const Clock& clock) {
    const Json& snapshot = jsonField(fund.raw(), "consecutiveTrendSnapshot");
    if (snapshot.is_object()) {
        // A stored snapshot decides alone, also when it is unusable.
        return _fromStoredSnapshot(fund, snapshot, clock);
    }
    return _fromHistory(fund, clock);
}

std::string fundConsecutiveTrendCacheKey(const FundSummary& fund) {
    const Json& raw = fund.raw();
    const std::string jzrq = fund.jzrq().value_or("null");
    const std::string zzl = _optionalNumberText(fund.zzl());
    const Json& snapshot = jsonField(raw, "consecutiveTrendSnapshot");
    if (snapshot.is_object()) {
        // The prefix keeps these keys apart from history keys, which begin with a number.
        std::string key("snapshot:");
        key += _storedText(jsonField(snapshot, "version"));
        for (const char* part : {"status", "direction", "days", "navDate"}) {
            key += ':';
            key += _storedText(jsonField(snapshot, part));
        }
        // Whether the snapshot still holds depends on the fund's latest NAV too.
        key += ':';
        key += jzrq;
        key += ':';
        key += zzl;
        return key;
    }
    const Json& top = jsonField(raw, "history");
    const Json& nestedRaw = jsonField(raw, "raw");
    const Json& nested = jsonField(nestedRaw, "history");
    // The order is part of the key: it gives each list its slot from 1 to 4, and a reordering
    // would change every history key.
    const Json* lists[] = {&jsonField(top, "allRows"), &jsonField(nested, "allRows"),
                           &jsonField(jsonField(raw, "trendSeries"), "rows"),
                           &jsonField(jsonField(nestedRaw, "trendSeries"), "rows")};
    std::string key;
    key.reserve(256);
    std::uint64_t slot = 0;
    for (const Json* list : lists) {
        // A list is identified by its record and place: records are immutable and never share an
        // identity with another record, so no other list can ever come under the same number.
        ++slot;
        // A record with identity 5 gives its lists 21 to 24, and identity 6 starts at 25, so
        // neighbouring records do not meet. 0 marks a place that holds no list.
        const std::uint64_t identity = list->is_array() ? fund.identity() * 4 + slot : 0;
        _appendPart(key, std::to_string(identity));
        _appendPart(key, std::to_string(list->is_array() ? list->size() : 0));
    }
    for (const Json* list : lists) {
        _appendPart(key, _edgeKey(*list));
    }
    // The reported totals decide whether an unbroken run is accepted, so a change in them alone
    // must alter the key.
    _appendPart(key, _metadataKey(top));
    _appendPart(key, _metadataKey(nested));
    _appendPart(key, jzrq);
    _appendPart(key, zzl);
    return key;
}

} // namespace varnelo
