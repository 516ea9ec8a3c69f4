/*
 * Brings NAV histories from several sources to one document shape and reads that shape back. The
 * two fallback readers turn script variables or a Tonghuashun reply into rows, drop those with an
 * implausible date or NAV, sort them newest first and fill in missing growth.
 * buildFundHistoryJsonRaw then wraps one page of such rows into a document that
 * parseFundHistoryPage and parseFundHistoryJsonRows can read. An F10 reply already has the shape
 * and only needs its rows filtered. Growth is computed from neighbouring rows, so sorting has to
 * come before filling.
 */
#include "data/services/market/fund_history_document.h"

#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/text/plain_text.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"
#include "shared/china_time.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace varnelo {
namespace {

using namespace std::chrono;

// The limit separates the two units without overlap for the dates kept: 10^11 milliseconds is a
// day in 1973, before the earliest date kept, and 10^11 seconds lies thousands of years ahead.
constexpr double kMillisecondsFrom = 1e11;
// Instants this far from 1970 are far outside any date kept anyway; beyond it they could overflow.
constexpr double kLargestEpochMilliseconds = 1e15;
constexpr sys_days kEarliestHistoryDay = sys_days(year(1990) / January / 1);
constexpr days kLatestHistoryDaysAhead{2};

std::optional<double> _historyFinite(const Json& value) {
    const auto number = asDouble(value);
    return number && std::isfinite(*number) ? number : std::nullopt;
}

// A NAV of 0 or below is treated as missing, so it can neither be shown as a price nor serve as a
// divisor for growth.
std::optional<double> _historyPositive(const Json& value) {
    const auto number = _historyFinite(value);
    return number && *number > 0 ? number : std::nullopt;
}

// The first of `names` that is not null, at the top level and then in "Data".
const Json& _pagingMember(const Json& document, const Json& data, std::string_view upper,
                          std::string_view lower) {
    // Both spellings at the top level are tried before either one in "Data", and a null counts as
    // missing. The result refers into the document passed in, which must outlive its use.
    for (const Json* container : {&document, &data}) {
        for (const std::string_view name : {upper, lower}) {
            const Json& value = jsonField(*container, name);
            if (!value.is_null()) {
                return value;
            }
        }
    }
    return jsonNull();
}

Json _navRow(const std::string& date, double nav) {
    Json row = Json::object();
    row["FSRQ"] = date;
    row["DWJZ"] = nav;
    return row;
}

// The rows of a fallback source as the history document holds them: newest first, growth filled.
std::vector<Json> _newestFirstWithGrowth(std::vector<Json> rows) {
    // The rows come from _navRow with YYYY-MM-DD keys, so text order is date order. Rows of the
    // same date keep their source order.
    std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
        return asString(jsonField(a, "FSRQ")) > asString(jsonField(b, "FSRQ"));
    });
    return fillFundHistoryGrowth(std::move(rows));
}

// `key` (a date key or "") when its day lies in the window of isPlausibleOutsideDay.
std::string _plausibleKey(std::string key, sys_days today) {
    // A date key has exactly 10 characters; the test keeps the empty key away from std::stoi,
    // which throws on a text without digits.
    if (key.size() != 10) {
        return {};
    }
    const year_month_day date{year(std::stoi(key.substr(0, 4))),
                              month(static_cast<unsigned>(std::stoi(key.substr(5, 2)))),
                              day(static_cast<unsigned>(std::stoi(key.substr(8, 2))))};
    return date.ok() && isPlausibleOutsideDay(sys_days(date), today) ? key : std::string();
}

void _replaceAll(std::string& text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so a replacement is not searched again. `from`
    // must not be empty, as an empty text matches at every position.
    for (std::size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

} // namespace

// Lenient counterpart of parseFundHistoryPage: a text of another shape gives no rows instead of an
// exception, and the row objects are copied whole, without a check of date or NAV.
std::vector<Json> parseFundHistoryJsonRows(std::string_view text) {
    std::vector<Json> rows;
    const auto document = parseJson(text);
    if (!document || !document->is_object()) {
        return rows;
    }
    const Json& data = jsonField(*document, "Data");
    const Json& list = jsonField(data, "LSJZList");
    if (!data.is_object() || !list.is_array()) {
        return rows;
    }
    for (const Json& row : list) {
        if (row.is_object()) {
            rows.push_back(row);
        }
    }
    return rows;
}

FundHistoryPage parseFundHistoryPage(std::string_view document, int requestedPage, int requestedPageSize) {
    const auto decoded = parseJson(trimText(document));
    if (!decoded || !decoded->is_object()) {
        throw AppException("基金历史净值返回格式无效");
    }
    const Json& data = jsonField(*decoded, "Data");
    const Json& list = jsonField(data, "LSJZList");
    FundHistoryPage page;
    // A missing or misshapen list is not an error: the page simply has no rows. Only a text that
    // is no JSON object throws.
    if (list.is_array()) {
        for (const Json& item : list) {
            if (!item.is_object()) {
                continue;
            }
            FundHistoryRow row;
            row.date = asString(jsonField(item, "FSRQ"));
            if (row.date.empty()) {
                continue;
            }
            const auto nav = _historyPositive(jsonField(item, "DWJZ"));
            if (!nav) {
                continue;
            }
            row.nav = *nav;
            // An unreadable growth does not cost the row; it stays absent so that it cannot pass
            // for a change of 0.
            row.growth = _historyFinite(jsonField(item, "JZZZL"));
            page.rows.push_back(std::move(row));
        }
    }
    // The fallback counts the rows kept above, not those received, so it must come after the loop.
    page.records = asInt(_pagingMember(*decoded, data, "TotalCount", "totalCount"))
                       .value_or(static_cast<std::int64_t>(page.rows.size()));
    page.page = asInt(_pagingMember(*decoded, data, "PageIndex", "pageIndex")).value_or(requestedPage);
    const std::int64_t pageSize =
        asInt(_pagingMember(*decoded, data, "PageSize", "pageSize")).value_or(requestedPageSize);
    // Rounds up without floating point: 41 records at 20 a page give 40 / 20 + 1 = 3 pages, 40
    // records give 39 / 20 + 1 = 2. The lower limit of 1 keeps a page size of 0 from dividing by
    // zero.
    page.pages = page.records <= 0 ? 0 : (page.records - 1) / std::max<std::int64_t>(pageSize, 1) + 1;
    return page;
}

// The next element is taken as the older row, so the input must be newest first. If days are
// missing between two rows, the computed change spans the whole gap. The last row has no older one
// and keeps its growth absent; writing the bound as i + 1 < size also avoids an unsigned underflow
// for an empty list.
std::vector<Json> fillFundHistoryGrowth(std::vector<Json> rows) {
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        Json& row = rows[i];
        // A growth that reads, 0 included, is left as the source gave it.
        if (asDouble(jsonField(row, "JZZZL"))) {
            continue;
        }
        const auto nav = asDouble(jsonField(row, "DWJZ"));
        const auto older = asDouble(jsonField(rows[i + 1], "DWJZ"));
        if (nav && older && *older != 0) {
            row["JZZZL"] = (*nav - *older) / *older * 100;
        }
    }
    return rows;
}

// With 45 rows, page 3 and size 20, the list holds indexes 40 to 44 and the page count is 44 / 20
// + 1 = 3. A page past the end gives an empty list with the same totals.
std::string buildFundHistoryJsonRaw(const std::vector<Json>& rows, int page, int pageSize,
                                    std::string_view dataSource) {
    const std::int64_t index = std::max(page, 1);
    const std::int64_t size = pageSize < 1 ? 20 : pageSize;
    const auto total = static_cast<std::int64_t>(rows.size());
    Json list = Json::array();
    // The bounds are computed in 64 bits, so a large page number times a large page size does not
    // overflow.
    for (std::int64_t i = size * (index - 1); i < total && i < size * index; ++i) {
        list.push_back(rows[static_cast<std::size_t>(i)]);
    }
    const std::int64_t pages = total == 0 ? 0 : (total - 1) / size + 1;
    Json data = Json::object();
    data["LSJZList"] = std::move(list);
    data["TotalCount"] = total;
    data["PageIndex"] = index;
    data["PageSize"] = size;
    data["TotalPage"] = pages;
    Json document = Json::object();
    document["Data"] = std::move(data);
    // The paging members are repeated at the top level, where _pagingMember looks first. `total`
    // is the number of all rows, not of those on this page.
    document["TotalCount"] = total;
    document["PageIndex"] = index;
    document["PageSize"] = size;
    document["DataSource"] = std::string(dataSource);
    document["IsFallback"] = true;
    return dumpJson(document);
}

// 1709251200 is below the limit, so it is read as seconds and becomes 1709251200000 milliseconds,
// which is 2024-03-01 00:00 UTC.
std::optional<Instant> epochInstantOf(double value) {
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    const double milliseconds = std::abs(value) >= kMillisecondsFrom ? value : value * 1000;
    // This check must precede the conversion: 10^15 milliseconds are 10^18 microseconds, which
    // still fit into 64 bits.
    if (std::abs(milliseconds) > kLargestEpochMilliseconds) {
        return std::nullopt;
    }
    return Instant(microseconds(static_cast<std::int64_t>(std::llround(milliseconds * 1000))));
}

std::string normalizeHistoryTimestamp(const Json& value, sys_days today) {
    std::optional<Instant> instant;
    if (value.is_number()) {
        instant = epochInstantOf(value.get<double>());
    } else if (value.is_string()) {
        const std::string_view text = trimText(value.get_ref<const std::string&>());
        const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
        // Digits are an epoch number here, even eight of them: "20240301" would be seconds in
        // August 1970 and is dropped by the window. Dates written that way belong to
        // normalizeCompactHistoryDate. The minus sign is set aside just for the digit test and put
        // back for the value.
        if (isAsciiDigits(digits) && digits.size() <= 18) {
            const double number = std::stod(std::string(digits));
            instant = epochInstantOf(text.starts_with('-') ? -number : number);
        } else {
            instant = parseChinaInstant(text);
        }
    }
    if (!instant) {
        return {};
    }
    // The day is taken in China time: 2024-02-29 16:00 UTC is already 2024-03-01 there.
    const sys_days day = toChinaTime(*instant).date();
    return isPlausibleOutsideDay(day, today) ? dateKeyOf(day) : std::string();
}

// Both ends are included: with today at 2024-03-01, 2024-03-03 is kept and 2024-03-04 is not.
bool isPlausibleOutsideDay(sys_days day, sys_days today) {
    return day >= kEarliestHistoryDay && day <= today + kLatestHistoryDaysAhead;
}

std::string plausibleOutsideDateKey(const Json& value, sys_days today) {
    return _plausibleKey(normalizeChinaDateKey(value), today);
}

// Edits the copy it was given and replaces nothing but the list. Counts such as "TotalCount" are
// not adjusted, so they may exceed the rows left.
Json withoutImplausibleF10Rows(Json reply, sys_days today) {
    if (!reply.is_object()) {
        return reply;
    }
    const auto data = reply.find("Data");
    if (data == reply.end() || !data->is_object()) {
        return reply;
    }
    const auto list = data->find("LSJZList");
    if (list == data->end() || !list->is_array()) {
        return reply;
    }
    Json kept = Json::array();
    for (Json& row : *list) {
        // Elements that are no objects pass through, since the row parsers skip them anyway. A row
        // object needs both a plausible date and a positive NAV to stay.
        if (!row.is_object() || (!plausibleOutsideDateKey(jsonField(row, "FSRQ"), today).empty() &&
                                 _historyPositive(jsonField(row, "DWJZ")))) {
            kept.push_back(std::move(row));
        }
    }
    *list = std::move(kept);
    return reply;
}

std::string normalizeCompactHistoryDate(const Json& value, sys_days today) {
    return _plausibleKey(normalizeCompactHistoryDate(value), today);
}

std::string normalizeCompactHistoryDate(const Json& value) {
    std::string text = asString(value);
    // Only inserts the dashes, "20240301" becoming "2024-03-01"; whether month and day exist is
    // decided by normalizeChinaDateKey.
    if (text.size() == 8 && isAsciiDigits(text)) {
        text = text.substr(0, 4) + '-' + text.substr(4, 2) + '-' + text.substr(6, 2);
    }
    return normalizeChinaDateKey(std::string_view(text));
}

std::vector<Json> historyRowsFromPingzhong(const Json& variables, sys_days today) {
    std::vector<Json> rows;
    const Json& trend = jsonField(variables, "Data_netWorthTrend");
    if (!trend.is_array() || trend.empty()) {
        return rows;
    }
    // Keyed by the raw instant as a number and matched exactly, so a point finds its accumulated
    // NAV only if both series give the same x. When an instant occurs twice, the later value wins.
    std::map<double, double> accumulated;
    const Json& accumulatedTrend = jsonField(variables, "Data_ACWorthTrend");
    if (accumulatedTrend.is_array()) {
        for (const Json& point : accumulatedTrend) {
            // These points are arrays of instant and NAV, unlike the objects of the main trend;
            // the size test protects the two index accesses.
            if (!point.is_array() || point.size() < 2 || !point[0].is_number()) {
                continue;
            }
            if (const auto nav = _historyFinite(point[1])) {
                accumulated[point[0].get<double>()] = *nav;
            }
        }
    }
    for (const Json& point : trend) {
        if (!point.is_object()) {
            continue;
        }
        const Json& instant = jsonField(point, "x");
        const std::string date = normalizeHistoryTimestamp(instant, today);
        const auto nav = _historyPositive(jsonField(point, "y"));
        if (date.empty() || !nav) {
            continue;
        }
        Json row = _navRow(date, *nav);
        // The map has numeric keys, so a point whose instant is a text still gives a row, but
        // without "LJJZ".
        if (instant.is_number()) {
            if (const auto found = accumulated.find(instant.get<double>()); found != accumulated.end()) {
                row["LJJZ"] = found->second;
            }
        }
        // The source's own change is set before the filling step, which then computes just the
        // rows that lack one.
        if (const auto change = _historyFinite(jsonField(point, "equityReturn"))) {
            row["JZZZL"] = *change;
        }
        rows.push_back(std::move(row));
    }
    return _newestFirstWithGrowth(std::move(rows));
}

std::vector<Json> historyRowsFromTonghuashun(const Json& reply, sys_days today) {
    std::vector<Json> rows;
    if (!reply.is_object()) {
        return rows;
    }
    // A status that does not read as an integer does not reject the reply; the shape checks below
    // still apply.
    const auto status = asInt(Json(asString(jsonField(reply, "status_code"))));
    const Json& data = jsonField(reply, "data");
    const Json& unit = jsonField(data, "unit");
    if ((status && *status != 0) || !data.is_object() || !unit.is_array()) {
        return rows;
    }
    // The two lists are joined by normalized date rather than by position, so they may differ in
    // length or order.
    std::map<std::string, double> accumulated;
    const Json& adjusted = jsonField(data, "adj");
    if (adjusted.is_array()) {
        for (const Json& item : adjusted) {
            const std::string date =
                item.is_object() ? normalizeCompactHistoryDate(jsonField(item, "date"), today) : "";
            const auto value = _historyFinite(jsonField(item, "value"));
            if (!date.empty() && value) {
                accumulated[date] = *value;
            }
        }
    }
    for (const Json& item : unit) {
        if (!item.is_object()) {
            continue;
        }
        const std::string date = normalizeCompactHistoryDate(jsonField(item, "date"), today);
        const auto nav = _historyPositive(jsonField(item, "value"));
        if (date.empty() || !nav) {
            continue;
        }
        Json row = _navRow(date, *nav);
        if (const auto found = accumulated.find(date); found != accumulated.end()) {
            row["LJJZ"] = found->second;
        }
        rows.push_back(std::move(row));
    }
    // No change is read from this source, so growth comes entirely from neighbouring NAVs, and the
    // oldest row has none.
    return _newestFirstWithGrowth(std::move(rows));
}

std::string stripHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find('<', pos);
        // When there is no "<", npos is passed on as `close`, so one test below covers both a text
        // without tags and a "<" that is never closed. The rest is then kept: "a < b" stays whole,
        // while "<td>1.25%</td>" gives "1.25%".
        const std::size_t close = open == std::string_view::npos ? open : text.find('>', open + 1);
        if (close == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, open - pos));
        pos = close + 1;
    }
    // Runs before trimming, so that blanks made from "&nbsp;" at either end are removed too.
    _replaceAll(out, "&nbsp;", " ");
    return std::string(trimText(out));
}

// The patterns are two characters each, a backslash and the next one, not real line breaks: a
// backslash followed by n disappears, whereas an actual newline stays.
std::string decodeJsString(std::string_view text) {
    std::string out(text);
    _replaceAll(out, "\\\"", "\"");
    _replaceAll(out, "\\'", "'");
    _replaceAll(out, "\\/", "/");
    _replaceAll(out, "\\r", "");
    _replaceAll(out, "\\n", "");
    return out;
}

} // namespace varnelo
