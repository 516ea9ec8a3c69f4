/*
 * Reads and updates the cached "history" map of a fund: its rows, its record and page counts and
 * the day it was last updated. The reading functions turn that map into rows, single pages or
 * chart data and judge whether it is fresh or complete. mergeHistoryCachePayload goes the other
 * way and folds fetched pages into a new map. Stored and fetched rows pass the same checks, so a
 * row without a date or a positive finite NAV is dropped on either path.
 */
#include "features/fund_detail/fund_history_cache.h"

#include "core/json/json.h"
#include "core/json/json_text.h"
#include "data/models/fund_models.h"
#include "features/fund_detail/fund_detail_blocks.h"
#include "shared/china_time.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace varnelo {
namespace {

std::optional<double> _finiteHistoryNumber(const Json& value) {
    const std::optional<double> number = asDouble(value);
    if (!number || !std::isfinite(*number)) {
        return std::nullopt;
    }
    return number;
}

// Date and NAV are required, but an unusable growth only leaves the row without one.
std::optional<FundHistoryRow> _historyRowOf(const Json& element) {
    if (!element.is_object()) {
        return std::nullopt;
    }
    std::string date = asString(jsonField(element, "date"));
    const std::optional<double> nav = _finiteHistoryNumber(jsonField(element, "nav"));
    // A NAV of 0, NaN or Infinity is no NAV: such a row would value a holding at nothing.
    if (date.empty() || !nav || *nav <= 0) {
        return std::nullopt;
    }
    return FundHistoryRow{std::move(date), *nav, _finiteHistoryNumber(jsonField(element, "growth"))};
}

// A fetched row under the stored rows' rules: a finite NAV above 0, a finite growth or none.
std::vector<FundHistoryRow> _usableHistoryRows(const std::vector<FundHistoryRow>& rows) {
    std::vector<FundHistoryRow> usable;
    usable.reserve(rows.size());
    for (const FundHistoryRow& row : rows) {
        if (row.date.empty() || !std::isfinite(row.nav) || row.nav <= 0) {
            continue;
        }
        FundHistoryRow kept = row;
        if (kept.growth && !std::isfinite(*kept.growth)) {
            kept.growth.reset();
        }
        usable.push_back(std::move(kept));
    }
    return usable;
}

std::optional<std::int64_t> _historyInt(const Json& history, std::string_view key) {
    return asInt(jsonField(history, key));
}

// Rounds up: with 20 to a page, 40 records give 39 / 20 + 1 = 2 pages and 41 give 3. Without the
// test, 0 records would count as one page. pageSize must be above 0.
std::int64_t _pageCountAt(std::int64_t records, std::int64_t pageSize) {
    return records > 0 ? (records - 1) / pageSize + 1 : 0;
}

} // namespace

// Unusable elements are skipped and the order is kept, so the result can be shorter than the list.
std::vector<FundHistoryRow> historyRowsFromCacheList(const Json& list) {
    std::vector<FundHistoryRow> rows;
    if (!list.is_array()) {
        return rows;
    }
    rows.reserve(list.size());
    for (const Json& element : list) {
        if (auto row = _historyRowOf(element)) {
            rows.push_back(std::move(*row));
        }
    }
    return rows;
}

// A missing growth is written as null, so the key is present in every row.
Json historyRowJson(const FundHistoryRow& row) {
    Json out = Json::object();
    out["date"] = row.date;
    out["nav"] = row.nav;
    out["growth"] = row.growth ? Json(*row.growth) : Json(nullptr);
    return out;
}

Json historyCacheMapOf(const FundSummary* fund) {
    const Json& history = detailRawField(fund, "history");
    return history.is_object() ? history : Json::object();
}

// The two single rows serve only when "allRows" yields no usable row. "latest" is read first, so
// the newer row stays in front.
std::vector<FundHistoryRow> historyAllRowsFromCache(const Json& history) {
    std::vector<FundHistoryRow> rows = historyRowsFromCacheList(jsonField(history, "allRows"));
    if (!rows.empty()) {
        return rows;
    }
    for (const std::string_view key : {"latest", "previous"}) {
        if (auto row = _historyRowOf(jsonField(history, key))) {
            rows.push_back(std::move(*row));
        }
    }
    return rows;
}

// A stored count wins over the number of rows held, even when it is 0.
std::optional<std::int64_t> historyRecords(const Json& history) {
    if (auto records = _historyInt(history, "records")) {
        return records;
    }
    if (auto records = _historyInt(history, "previewRecords")) {
        return records;
    }
    const std::size_t rows = historyAllRowsFromCache(history).size();
    if (rows > 0) {
        return static_cast<std::int64_t>(rows);
    }
    return std::nullopt;
}

// No positive record count gives nullopt rather than 0 pages. The result is capped at
// kHistoryCachePages, and a pageSize below 1 is raised to 1 to avoid dividing by zero.
std::optional<std::int64_t> historyPages(const Json& history, int pageSize) {
    const std::optional<std::int64_t> records = historyRecords(history);
    if (!records || *records <= 0) {
        return std::nullopt;
    }
    return std::min(kHistoryCachePages, _pageCountAt(*records, std::max(pageSize, 1)));
}

std::optional<FundHistoryPage> historyPageFromCache(const Json& history, std::int64_t page) {
    if (!history.is_object() || history.empty()) {
        return std::nullopt;
    }
    std::vector<FundHistoryRow> rows = historyAllRowsFromCache(history);
    if (rows.empty()) {
        return std::nullopt;
    }
    const auto count = static_cast<std::int64_t>(rows.size());
    const std::int64_t records = historyRecords(history).value_or(count);
    // The fallback applies when the stored record count is 0 or less, and then gives 0 pages.
    const std::int64_t pages =
        historyPages(history, kHistoryCachePageSize).value_or(_pageCountAt(records, kHistoryCachePageSize));
    const std::int64_t end = page * kHistoryCachePageSize;
    const std::int64_t start = end - kHistoryCachePageSize;
    // Page 1 may be short, but a later page is returned only when full. With 20 to a page and 30
    // rows held, page 2 has start 20 and end 40, and since 30 < 40 it is refused. Page 0 fails on
    // its negative start.
    if (start < 0 || start >= count || (page >= 2 && count < end)) {
        return std::nullopt;
    }
    FundHistoryPage cut;
    cut.rows.assign(rows.begin() + start, rows.begin() + std::min(end, count));
    cut.records = records;
    cut.pages = pages;
    cut.page = page;
    return cut;
}

// Takes rows from the front, which are the newest once the list has been through mergeHistoryRows.
std::vector<FundHistoryRow> historyChartRows(const Json& history) {
    std::vector<FundHistoryRow> rows = historyAllRowsFromCache(history);
    if (rows.size() > kHistoryChartRows) {
        rows.resize(kHistoryChartRows);
    }
    return rows;
}

bool fundHistoryNeedsRefresh(const FundSummary* fund, const Clock& clock) {
    if (fund == nullptr) {
        return true;
    }
    const Json& history = detailRawField(fund, "history");
    if (!history.is_object()) {
        return true;
    }
    // The stamp is compared with today's date in China, so the cache goes stale when the day
    // changes there, whatever the device's time zone.
    if (asString(jsonField(history, "lastUpdatedDay")) != chinaDateKey(clock)) {
        return true;
    }
    return historyAllRowsFromCache(history).empty();
}

bool hasCompleteHistoryPageCache(const Json& history, std::int64_t page) {
    const std::int64_t previewRecords = _historyInt(history, "previewRecords").value_or(0);
    const std::int64_t previewPages = _historyInt(history, "previewPages").value_or(0);
    // A short first page known only from a preview does not count as complete: until "records" is
    // stored, the small count may describe just the preview.
    if (page == 1 && previewRecords > 0 && previewRecords < kHistoryCachePageSize && previewPages > 0 &&
        !_historyInt(history, "records")) {
        return false;
    }
    const std::optional<FundHistoryPage> cached = historyPageFromCache(history, page);
    if (!cached || cached->rows.empty()) {
        return false;
    }
    // A stored count below 1 says nothing useful, so the rows at hand become the total.
    std::int64_t total = cached->records;
    if (total < 1) {
        total = static_cast<std::int64_t>(cached->rows.size());
    }
    // The rows this page should hold. With 20 to a page and a total of 45, page 1 expects 20 and
    // page 3 expects 45 - 40 = 5. A page beyond the total clamps to 0 and is not complete.
    const std::int64_t expected =
        std::clamp<std::int64_t>(total - (page - 1) * kHistoryCachePageSize, 0, kHistoryCachePageSize);
    return expected > 0 && static_cast<std::int64_t>(cached->rows.size()) >= expected;
}

// Fetched rows go in second, so they replace stored ones of the same date.
std::vector<FundHistoryRow> mergeHistoryRows(const std::vector<FundHistoryRow>& stored,
                                             const std::vector<FundHistoryRow>& fetched) {
    // Dates sort as text in descending order, which puts the newest first only if they are written
    // year first with fixed width.
    std::map<std::string, FundHistoryRow, std::greater<>> byDate;
    for (const auto* rows : {&stored, &fetched}) {
        for (const FundHistoryRow& row : *rows) {
            byDate.insert_or_assign(row.date, row);
        }
    }
    std::vector<FundHistoryRow> merged;
    merged.reserve(std::min(byDate.size(), kHistoryCacheRows));
    for (auto& [date, row] : byDate) {
        // The rows cut off at the limit are the ones with the oldest dates.
        if (merged.size() == kHistoryCacheRows) {
            break;
        }
        merged.push_back(std::move(row));
    }
    return merged;
}

Json mergeHistoryCachePayload(const Json& history, const HistoryCachePages& pages,
                              std::string_view todayKey) {
    // Starting from a copy keeps the keys that this function does not touch.
    Json next = history.is_object() ? history : Json::object();
    std::vector<FundHistoryRow> rows = historyRowsFromCacheList(jsonField(history, "allRows"));
    const std::optional<FundHistoryPage>& incoming = pages.previewPage ? pages.previewPage : pages.cachedPage;
    // Only fetched rows need filtering, as the stored ones were checked while being read. Without
    // an incoming page the stored rows keep their order.
    if (incoming) {
        rows = mergeHistoryRows(rows, _usableHistoryRows(incoming->rows));
    }

    // The incoming page's count wins, then the stored "records", then "previewRecords", and the
    // number of rows comes last.
    std::int64_t records = 0;
    if (incoming) {
        records = incoming->records;
    } else if (auto stored = _historyInt(history, "records")) {
        records = *stored;
    } else if (auto preview = _historyInt(history, "previewRecords")) {
        records = *preview;
    } else {
        records = static_cast<std::int64_t>(rows.size());
    }
    std::int64_t pageCount = 0;
    if (incoming) {
        pageCount = incoming->pages;
    } else if (auto stored = _historyInt(history, "pages")) {
        pageCount = *stored;
    } else {
        pageCount = _pageCountAt(records, kHistoryCachePageSize);
    }

    next["lastUpdatedDay"] = std::string(todayKey);
    Json allRows = Json::array();
    for (const FundHistoryRow& row : rows) {
        allRows.push_back(historyRowJson(row));
    }
    next["allRows"] = std::move(allRows);
    // Only a cached page writes "records". hasCompleteHistoryPageCache relies on that key being
    // absent to recognise a preview.
    if (pages.cachedPage) {
        next["records"] = records;
        next["pages"] = pageCount;
    } else {
        next["previewRecords"] = records;
        next["previewPages"] = pageCount;
    }
    for (const char* legacy : {"pagesData", "previewRows", "previewPage", "chartRows"}) {
        next.erase(legacy);
    }

    // "latest" and "previous" are the fund's two newest NAVs: an older page merged alone must not
    // stamp its own first rows there.
    std::vector<FundHistoryRow> stamped = rows;
    // The chart page comes first, and its rows are used only here, not added to "allRows". If page
    // 3 is cached alone, no branch applies and the two newest merged rows are used.
    if (pages.chartPage) {
        stamped = _usableHistoryRows(pages.chartPage->rows);
    } else if (pages.previewPage) {
        stamped = _usableHistoryRows(pages.previewPage->rows);
    } else if (pages.cachedPage && pages.cachedPage->page <= 1) {
        stamped = _usableHistoryRows(pages.cachedPage->rows);
    }
    // With no usable row both stored entries stay, and with a single one "previous" stays.
    if (!stamped.empty()) {
        next["latest"] = historyRowJson(stamped[0]);
        if (stamped.size() > 1) {
            next["previous"] = historyRowJson(stamped[1]);
        }
    }
    return next;
}

} // namespace varnelo
