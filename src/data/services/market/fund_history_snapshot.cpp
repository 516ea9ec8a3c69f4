/*
 * Builds newest-first history snapshots from a fetched page or from the JSON a summary holds, and
 * decides whether the held rows are good enough to skip a fetch. currentHistoryMap picks one of
 * the two places where a summary may keep its history, and both hasRecentHistory and
 * mergeHistoryWithCurrent start from that choice, so they judge the same rows. Held rows count
 * only when _validItem accepts them. Dates are compared as plain text throughout, which gives
 * calendar order only because YYYY-MM-DD has a fixed width with the year first.
 */
#include "data/services/market/fund_history_snapshot.h"

#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/text/plain_text.h"
#include "data/models/fund_models.h"
#include "data/services/market/fund_history_document.h"
#include "shared/china_time.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace varnelo {
namespace {

// Exactly four digits, "-", two digits, "-", two digits (the calendar is not checked).
bool _hasDateForm(std::string_view text) {
    // The length is tested first, so the reads at 4 and 7 stay in range. "2024-1-05" fails here
    // with nine characters, while "2024-13-99" passes the whole check.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != 4 && i != 7 && !isAsciiDigit(text[i])) {
            return false;
        }
    }
    return true;
}

std::optional<double> _snapshotFinite(const Json& value) {
    return finiteNumber(asDouble(value));
}

// The item of a held row, when the row counts: a date of the date form and a finite NAV.
std::optional<HistoryItem> _validItem(const Json& row) {
    if (!row.is_object()) {
        return std::nullopt;
    }
    std::string date = asString(jsonField(row, "date"));
    const auto nav = _snapshotFinite(jsonField(row, "nav"));
    if (!_hasDateForm(date) || !nav) {
        return std::nullopt;
    }
    // A missing or unusable growth does not reject the row; it only leaves the member absent.
    return HistoryItem{std::move(date), *nav, _snapshotFinite(jsonField(row, "growth"))};
}

const Json& _allRows(const Json& historyMap) {
    return jsonField(historyMap, "allRows");
}

// Only a JSON boolean counts: 1 or "true" reads as false.
bool _isTrue(const Json& value) {
    return value.is_boolean() && value.get<bool>();
}

// Takes the order on trust: element 0 becomes latest and element 1 previous, so a caller must pass
// the rows newest first.
HistorySnapshot _snapshotOf(std::vector<HistoryItem> newestFirst, bool hasMoreBefore,
                            bool recentWindowLoaded) {
    HistorySnapshot snapshot;
    if (!newestFirst.empty()) {
        snapshot.latest = newestFirst[0];
    }
    if (newestFirst.size() > 1) {
        snapshot.previous = newestFirst[1];
    }
    // Moved only after latest and previous were copied from the list; an earlier move would take
    // those items away.
    snapshot.rows = std::move(newestFirst);
    snapshot.hasMoreBefore = hasMoreBefore;
    snapshot.recentWindowLoaded = recentWindowLoaded;
    return snapshot;
}

} // namespace

Json HistoryItem::toJson() const {
    Json item = Json::object();
    item["date"] = date;
    item["nav"] = nav;
    item["growth"] = growth ? Json(*growth) : Json();
    return item;
}

Json HistorySnapshot::toJson() const {
    Json map = Json::object();
    if (latest) {
        map["latest"] = latest->toJson();
    }
    if (previous) {
        map["previous"] = previous->toJson();
    }
    // A snapshot without rows leaves "allRows" out, so hasRecentHistory finds no list when it
    // reads the map back and decides by "recentWindowLoaded" alone.
    if (!rows.empty()) {
        Json list = Json::array();
        for (const HistoryItem& row : rows) {
            list.push_back(row.toJson());
        }
        map["allRows"] = std::move(list);
    }
    if (hasMoreBefore) {
        map["hasMoreBefore"] = true;
    }
    if (recentWindowLoaded) {
        map["recentWindowLoaded"] = true;
    }
    return map;
}

HistorySnapshot historySnapshotFromPage(const FundHistoryPage& page) {
    std::vector<FundHistoryRow> rows = page.rows;
    // Works on a copy because the page is const. Rows that share a date keep the order of the
    // page, and none is dropped.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const FundHistoryRow& a, const FundHistoryRow& b) { return a.date > b.date; });
    std::vector<HistoryItem> items;
    items.reserve(rows.size());
    for (FundHistoryRow& row : rows) {
        items.push_back(HistoryItem{std::move(row.date), row.nav, row.growth});
    }
    // Page 1 of 5 gives hasMoreBefore true, page 5 of 5 false. The window counts as loaded even
    // when the page has no rows.
    return _snapshotOf(std::move(items), page.page < page.pages, true);
}

// Counts rows, not distinct dates: two valid rows of one date count as two.
std::size_t validHistoryRowCount(const Json& rows) {
    if (!rows.is_array()) {
        return 0;
    }
    return static_cast<std::size_t>(
        std::count_if(rows.begin(), rows.end(), [](const Json& row) { return _validItem(row).has_value(); }));
}

std::string latestHistoryDate(const Json& rows) {
    std::string latest;
    if (!rows.is_array()) {
        return latest;
    }
    for (const Json& row : rows) {
        if (!row.is_object()) {
            continue;
        }
        std::string date = asString(jsonField(row, "date"));
        // The search starts from "", which sorts before every well-formed date, so the first one
        // found is taken.
        if (_hasDateForm(date) && date > latest) {
            latest = std::move(date);
        }
    }
    return latest;
}

// The result points into the JSON reached through the summary's raw(), so it must not be kept
// longer than that JSON lives.
const Json* currentHistoryMap(const FundSummary* current) {
    if (!current) {
        return nullptr;
    }
    const Json& top = jsonField(current->raw(), "history");
    const Json& nested = jsonField(jsonField(current->raw(), "raw"), "history");
    const std::size_t topCount = top.is_object() ? validHistoryRowCount(_allRows(top)) : 0;
    const std::size_t nestedCount = nested.is_object() ? validHistoryRowCount(_allRows(nested)) : 0;
    // With 40 valid rows on top and 60 nested, nested wins. With 60 each, nested wins only if its
    // newest date is later, say 2024-05-10 against 2024-05-09; equal dates fall through to the
    // top-level map.
    if (nested.is_object() &&
        (nestedCount > topCount || (nestedCount == topCount && latestHistoryDate(_allRows(nested)) >
                                                                   latestHistoryDate(_allRows(top))))) {
        return &nested;
    }
    if (top.is_object() && topCount > 0) {
        return &top;
    }
    // Reached only when neither place has a valid row. A nested map is then taken before a
    // top-level one, since even a map without rows can carry flags such as "recentWindowLoaded".
    if (nested.is_object()) {
        return &nested;
    }
    return top.is_object() ? &top : nullptr;
}

bool hasRecentHistory(const FundSummary* current) {
    const Json* history = currentHistoryMap(current);
    const Json& rows = history ? _allRows(*history) : jsonNull();
    const bool windowLoaded = history && _isTrue(jsonField(*history, "recentWindowLoaded"));
    // Without a list there is no date to compare with the NAV date, so the flag alone answers.
    if (!rows.is_array()) {
        return windowLoaded;
    }
    const std::size_t valid = validHistoryRowCount(rows);
    std::string newest;
    // The newest date comes from valid rows only. latestHistoryDate would not do here, as it also
    // accepts a row whose NAV is unusable.
    for (const Json& row : rows) {
        if (auto item = _validItem(row); item && item->date > newest) {
            newest = std::move(item->date);
        }
    }
    const std::string navDate =
        current ? normalizeChinaDateKey(std::string_view(current->jzrq().value_or(""))) : std::string();
    // A newer official NAV outweighs both the row count and the flag: with a newest row of
    // 2024-05-09 and a NAV date of 2024-05-10, even 200 rows are not enough. When either date is
    // unknown, the test is skipped.
    if (!navDate.empty() && !newest.empty() && newest < navDate) {
        return false;
    }
    return valid >= kRecentHistoryRows || windowLoaded;
}

HistorySnapshot mergeHistoryWithCurrent(const FundSummary* current, const HistorySnapshot& fetched) {
    const Json* history = currentHistoryMap(current);
    if (!history) {
        return fetched;
    }
    // Keyed by date, so each date ends up with one item and the map keeps them in ascending order.
    std::map<std::string, HistoryItem> byDate;
    const Json& rows = _allRows(*history);
    if (rows.is_array()) {
        for (const Json& row : rows) {
            if (auto item = _validItem(row)) {
                // The key is copied first because the item that holds the date is moved away in
                // the next call.
                std::string date = item->date;
                byDate.insert_or_assign(std::move(date), std::move(*item));
            }
        }
    }
    // Laid down last so that fetched rows win. The whole item is replaced: a held growth is lost
    // when the fetched row of that date has none.
    for (const HistoryItem& item : fetched.rows) {
        byDate.insert_or_assign(item.date, item);
    }
    if (byDate.empty()) {
        return fetched;
    }
    std::vector<HistoryItem> items;
    items.reserve(byDate.size());
    // The map runs from oldest to newest, so walking it backwards gives the order _snapshotOf
    // needs.
    for (auto it = byDate.rbegin(); it != byDate.rend(); ++it) {
        items.push_back(std::move(it->second));
    }
    std::optional<std::int64_t> records = asInt(jsonField(*history, "records"));
    if (!records) {
        records = asInt(jsonField(*history, "previewRecords"));
    }
    // A missing total counts as 0 and so never claims more rows. With 80 merged rows, a total of
    // 1200 sets the flag and a total of 80 does not.
    const bool hasMoreBefore = fetched.hasMoreBefore || _isTrue(jsonField(*history, "hasMoreBefore")) ||
                               static_cast<std::int64_t>(items.size()) < records.value_or(0);
    const bool recentWindowLoaded =
        fetched.recentWindowLoaded || _isTrue(jsonField(*history, "recentWindowLoaded"));
    return _snapshotOf(std::move(items), hasMoreBefore, recentWindowLoaded);
}

} // namespace varnelo
