/*
 * Turns two kinds of fund data, a script text with an HTML table in it and an already decoded
 * script object, into one JSON payload shape, and that payload into the typed holdings result.
 * Both builders write "fundStocks", "assetAllocation" and, when a date is found, the report
 * fields, and return an empty object when they find nothing to use. topHoldingsFromPayload reads
 * the same keys, with other key names as a fallback for the stocks. Nothing is kept between calls
 * except the compiled patterns.
 */
#include "data/services/market/fund_top_holdings.h"

#include "core/json/json_text.h"
#include "core/text/plain_text.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"
#include "shared/china_time.h"

#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace varnelo {
namespace {

constexpr std::size_t kTopHoldings = 10;
// The archive parser reads up to cells[8], so a row with fewer cells than this cannot be used.
constexpr int kArchiveCells = 9;

// The patterns contain Chinese text, hence the UTF-8 conversion. Matching ignores case, so tags in
// capitals are found too.
QRegularExpression _pattern(const char* pattern) {
    return QRegularExpression(QString::fromUtf8(pattern), QRegularExpression::CaseInsensitiveOption);
}

std::string _holdingsUtf8(const QString& text) {
    return text.toStdString();
}

// Searches on from the place of the last removal: "1,234,567.89" without "," becomes "1234567.89".
// `part` must not be empty, because an empty one is found again at the same place forever.
std::string _holdingsWithout(std::string text, std::string_view part) {
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
        text.erase(at, part.size());
    }
    return text;
}

// The whole text as a finite decimal number.
std::optional<double> _holdingsParseDecimal(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so "12.5x" is refused only by
    // comparing the end. Infinity and NaN do parse and are turned away by the last test.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Leading zeros are fine, so "06" gives 6; a sign of "+", surrounding spaces, trailing characters
// or an overflow give nothing.
std::optional<std::int64_t> _parseInteger(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

Json _holdingsOrNull(const std::optional<std::int64_t>& value) {
    return value ? Json(*value) : Json();
}

// A ratio or slice value: a finite number as is; a text trimmed, "%" removed and parsed.
std::optional<double> _percent(const Json& value) {
    if (value.is_number()) {
        return finiteNumber(value.get<double>());
    }
    if (value.is_string()) {
        // The "%" goes first and the spaces after it, so " 8.5 %" also gives 8.5. The value stays
        // in percent and is not divided by 100.
        return _holdingsParseDecimal(trimText(_holdingsWithout(value.get<std::string>(), "%")));
    }
    return std::nullopt;
}

// The value of `key`, or of `alias` when the first is absent or null.
const Json& _field(const Json& map, const char* key, const char* alias) {
    // Only null falls through to the alias: an empty text under `key` is still used.
    const Json& value = jsonField(map, key);
    return value.is_null() ? jsonField(map, alias) : value;
}

// The report fields of a date: the year from its first four characters, the month from the two
// after the dash (`monthFrom` characters at least).
void _addReportDate(Json& payload, const std::string& date, std::size_t monthFrom) {
    payload["reportDate"] = date;
    // A shorter date leaves the key out, while four characters that are not a number store null.
    if (date.size() >= 4) {
        payload["reportYear"] = _holdingsOrNull(_parseInteger(std::string_view(date).substr(0, 4)));
    }
    // "2024-06-30" gives the month 6. `monthFrom` must be at least 5, since substr throws when it
    // starts beyond the end of the text.
    if (date.size() >= monthFrom) {
        payload["reportMonth"] = _holdingsOrNull(_parseInteger(std::string_view(date).substr(5, 2)));
    }
}

// Trimming comes last, so a cell holding only tags and "&nbsp;" ends up empty and the caller can
// recognise it as blank.
std::string _cellText(const QString& cell) {
    static const QRegularExpression tags = _pattern("<[^>]+>");
    QString text = cell;
    text.remove(tags);
    text.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "), Qt::CaseInsensitive);
    return std::string(trimText(_holdingsUtf8(text)));
}

} // namespace

Json parseFundHoldingsArchive(std::string_view text) {
    static const QRegularExpression content = _pattern("content\\s*:\\s*\"([\\s\\S]*?)\"\\s*,\\s*arryear");
    static const QRegularExpression rowPattern = _pattern("<tr[\\s\\S]*?<\\/tr>");
    static const QRegularExpression cellPattern = _pattern("<td[^>]*>([\\s\\S]*?)<\\/td>");
    static const QRegularExpression datePattern =
        _pattern("截止至：<font[^>]*>(\\d{4}-\\d{2}-\\d{2})<\\/font>");

    // The content ends at a quote that is followed by a comma and "arryear", so the quotes inside
    // the markup do not cut it short.
    const QRegularExpressionMatch found =
        content.match(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    if (!found.hasMatch()) {
        return Json::object();
    }
    // The JavaScript string's escapes, undone as data.
    QString html;
    const QString raw = found.captured(1);
    html.reserve(raw.size());
    // Turns "<\/td>" into "</td>", which the row and cell patterns need in order to match. Escaped
    // line breaks are dropped altogether, and a backslash before any other character is kept.
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const QChar c = raw[i];
        if (c == QLatin1Char('\\') && i + 1 < raw.size()) {
            const QChar next = raw[i + 1];
            if (next == QLatin1Char('"') || next == QLatin1Char('\'') || next == QLatin1Char('/')) {
                continue; // the character itself is kept on the next turn
            }
            if (next == QLatin1Char('r') || next == QLatin1Char('n')) {
                ++i;
                continue;
            }
        }
        html += c;
    }
    if (html.isEmpty()) {
        return Json::object();
    }

    Json stocks = Json::array();
    // The cap counts accepted rows, so a row skipped below, such as a heading without td cells,
    // does not use up one of the ten places.
    for (auto rows = rowPattern.globalMatch(html); rows.hasNext() && stocks.size() < kTopHoldings;) {
        const QString row = rows.next().captured(0);
        std::vector<std::string> cells;
        for (auto cellMatches = cellPattern.globalMatch(row); cellMatches.hasNext();) {
            cells.push_back(_cellText(cellMatches.next().captured(1)));
        }
        if (cells.size() < kArchiveCells || cells[1].empty() || cells[2].empty()) {
            continue;
        }
        // The values stay texts, only freed of "%" and thousands separators: "8.52%" is stored as
        // "8.52" and becomes a number later, in topHoldingsFromPayload.
        stocks.push_back(Json{{"StockCode", cells[1]},
                              {"StockName", cells[2]},
                              {"Ratio", _holdingsWithout(cells[6], "%")},
                              {"Shares", _holdingsWithout(cells[7], ",")},
                              {"MarketValue", _holdingsWithout(cells[8], ",")}});
    }
    Json payload = Json::object();
    payload["fundStocks"] = std::move(stocks);
    // The table supplies no allocation; the empty array keeps the payload in the same shape as the
    // one buildPingzhongHoldingsPayload returns.
    payload["assetAllocation"] = Json::array();
    if (const QRegularExpressionMatch date = datePattern.match(html); date.hasMatch()) {
        _addReportDate(payload, _holdingsUtf8(date.captured(1)), 7);
    }
    return payload;
}

// Drops a numeric prefix and pads the code with zeros: "116.123" becomes "00123" and "0.123"
// becomes "000123". Text without a dot, with a dot at either end, or with anything but digits
// around it comes back merely trimmed, so "ABC.D" is unchanged. A code already longer than the
// width is not cut.
std::string normalizeEastmoneyHoldingCode(std::string_view text) {
    const std::string trimmed(trimText(text));
    const auto dot = trimmed.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == trimmed.size()) {
        return trimmed;
    }
    const std::string prefix = trimmed.substr(0, dot);
    std::string code = trimmed.substr(dot + 1);
    const auto allDigits = [](const std::string& part) {
        return std::all_of(part.begin(), part.end(), isAsciiDigit);
    };
    if (!allDigits(prefix) || !allDigits(code)) {
        return trimmed;
    }
    const std::size_t width = prefix == "116" ? 5 : 6;
    if (code.size() < width) {
        code.insert(0, width - code.size(), '0');
    }
    return code;
}

// Accepts an array or a comma-separated text. Empty codes are skipped without counting towards the
// ten; duplicates are kept.
std::vector<std::string> extractCodesFromPingzhong(const Json& script) {
    const Json& value = jsonField(script, "stockCodesNew");
    std::vector<std::string> codes;
    const auto add = [&](std::string_view part) {
        std::string code = normalizeEastmoneyHoldingCode(part);
        if (!code.empty() && codes.size() < kTopHoldings) {
            codes.push_back(std::move(code));
        }
    };
    if (value.is_array()) {
        for (const Json& element : value) {
            add(asString(element));
        }
    } else if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        std::size_t from = 0;
        // A missing comma is treated as one at the end of the text, so the last piece is added and
        // `from` then passes the size and ends the loop. "1.2,,3" yields an empty middle piece,
        // which `add` drops.
        while (from <= text.size()) {
            const auto comma = std::min(text.find(',', from), text.size());
            add(std::string_view(text).substr(from, comma - from));
            from = comma + 1;
        }
    }
    return codes;
}

// Takes the last category, just as extractAssetAllocationFromPingzhong takes the last value of a
// series, so the date and the slices come from the same end of the data.
std::string extractPingzhongReportDate(const Json& script) {
    const Json& categories = jsonField(jsonField(script, "Data_assetAllocation"), "categories");
    if (!categories.is_array() || categories.empty()) {
        return {};
    }
    return normalizeChinaDateKey(categories.back());
}

Json extractAssetAllocationFromPingzhong(const Json& script, bool lenient) {
    Json slices = Json::array();
    const Json& series = jsonField(jsonField(script, "Data_assetAllocation"), "series");
    if (!series.is_array()) {
        return slices;
    }
    double sum = 0;
    for (const Json& item : series) {
        if (!item.is_object()) {
            continue;
        }
        const std::string name = _holdingsWithout(asString(jsonField(item, "name")), "占净比");
        const std::string type = asString(jsonField(item, "type"));
        const Json& data = jsonField(item, "data");
        // Line series and net asset figures are left out because the slices are summed against 100
        // below, and an amount among them would spoil that sum.
        if (name.empty() || type == "line" || name.find("净资产") != std::string::npos || !data.is_array() ||
            data.empty()) {
            continue;
        }
        const Json& last = data.back();
        std::optional<double> value;
        // The lenient way accepts "45.2%" as 45.2; the strict way parses the text as it stands, so
        // the sign makes it fail and the slice is dropped.
        if (lenient) {
            value = _percent(last);
        } else {
            const std::string written = asString(last);
            const auto integer = _parseInteger(written);
            value = integer ? std::optional<double>(static_cast<double>(*integer))
                            : _holdingsParseDecimal(written);
        }
        if (!value || *value <= 0) {
            continue;
        }
        slices.push_back(Json{{"name", name}, {"value", *value}});
        sum += *value;
    }
    // Whatever is missing from 100 becomes one more slice: 60 and 30.5 add "其他" with 9.5. A gap
    // under 0.01 is ignored as rounding, and without any slice there is no remainder to show.
    if (!slices.empty() && sum < 100 && 100 - sum >= 0.01) {
        slices.push_back(Json{{"name", "其他"}, {"value", 100 - sum}});
    }
    return slices;
}

Json buildPingzhongHoldingsPayload(const Json& script) {
    const std::vector<std::string> codes = extractCodesFromPingzhong(script);
    Json allocation = extractAssetAllocationFromPingzhong(script);
    if (codes.empty() && allocation.empty()) {
        return Json::object();
    }
    Json stocks = Json::array();
    for (const std::string& code : codes) {
        // Only the codes are known here. topHoldingsFromPayload skips a stock whose name is empty,
        // so the names have to be filled in before the payload goes there.
        stocks.push_back(Json{{"StockCode", code}, {"StockName", ""}, {"Ratio", ""}});
    }
    Json payload = Json::object();
    payload["fundStocks"] = std::move(stocks);
    payload["assetAllocation"] = std::move(allocation);
    if (const std::string date = extractPingzhongReportDate(script); !date.empty()) {
        _addReportDate(payload, date, 7);
    }
    return payload;
}

FundTopHoldingsData topHoldingsFromPayload(const Json& payload, const Json* allocation) {
    FundTopHoldingsData data;
    const Json& stocks = _field(payload, "fundStocks", "holdings");
    if (stocks.is_array()) {
        for (const Json& stock : stocks) {
            if (!stock.is_object()) {
                continue;
            }
            FundTopHoldingItem item;
            item.name = asString(_field(stock, "StockName", "name"));
            item.code = asString(_field(stock, "StockCode", "code"));
            // A holding needs both name and code; an unreadable ratio, in contrast, only leaves
            // that field empty.
            if (item.name.empty() || item.code.empty()) {
                continue;
            }
            item.ratio = _percent(_field(stock, "Ratio", "weight"));
            item.sharesText = asString(jsonField(stock, "Shares"));
            item.valueText = asString(jsonField(stock, "MarketValue"));
            item.newTag = asString(jsonField(stock, "New"));
            data.holdings.push_back(std::move(item));
        }
    }
    // A given `allocation` replaces the payload's own even when it is empty; the payload is
    // consulted only for a null pointer.
    const Json& slices = allocation ? *allocation : jsonField(payload, "assetAllocation");
    if (slices.is_array()) {
        for (const Json& slice : slices) {
            if (!slice.is_object()) {
                continue;
            }
            std::string name = asString(jsonField(slice, "name"));
            // Zero and negative values pass here, unlike in extractAssetAllocationFromPingzhong;
            // only a value that is not a number drops the slice.
            const std::optional<double> value = _percent(jsonField(slice, "value"));
            if (!name.empty() && value) {
                data.assetAllocation.push_back({std::move(name), *value});
            }
        }
    }
    data.requestYear = asInt(jsonField(payload, "requestYear"));
    data.requestMonth = asInt(jsonField(payload, "requestMonth"));
    data.requestTopline = asInt(jsonField(payload, "requestTopline")).value_or(10);
    data.reportYear = asInt(jsonField(payload, "reportYear"));
    data.reportMonth = asInt(jsonField(payload, "reportMonth"));
    data.reportDate = asString(jsonField(payload, "reportDate"));
    return data;
}

} // namespace varnelo
