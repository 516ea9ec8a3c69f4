#pragma once

#include "core/json/json_fwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

// One of a fund's largest stock holdings.
struct FundTopHoldingItem {
    std::string code;
    std::string name;
    // Percent of net assets.
    std::optional<double> ratio;
    // As delivered ("" when absent).
    std::string sharesText;
    std::string valueText;
    std::string newTag;

    bool operator==(const FundTopHoldingItem&) const = default;
};

// One slice of a fund's asset allocation, in percent of net assets.
struct FundAssetAllocationItem {
    std::string name;
    double value = 0;

    bool operator==(const FundAssetAllocationItem&) const = default;
};

// A fund's top holdings and asset allocation with the report period they come from.
struct FundTopHoldingsData {
    std::vector<FundTopHoldingItem> holdings;
    std::vector<FundAssetAllocationItem> assetAllocation;
    std::optional<std::int64_t> requestYear;
    std::optional<std::int64_t> requestMonth;
    std::int64_t requestTopline = 10;
    std::optional<std::int64_t> reportYear;
    std::optional<std::int64_t> reportMonth;
    // YYYY-MM-DD, "" when the source gives none.
    std::string reportDate;
};

// Holdings payload (the platform's result and the detail screen's cached form): "fundStocks"
// (maps "StockCode", "StockName", "Ratio" without "%", "Shares" and "MarketValue" without thousands
// separators, optionally "New"), "assetAllocation" ({"name", "value"} maps), "requestYear",
// "requestMonth", "requestTopline", and with a report date "reportDate", "reportYear", "reportMonth".

// The payload of a holdings archive reply: an HTML table inside the JavaScript string "content"
// (read as data: JavaScript escapes undone, tags dropped). Rows of at least 9 cells with a stock code
// and name, at most 10; the report date from "截止至：<font ...>YYYY-MM-DD</font>". The empty map
// when the reply has no content.
Json parseFundHoldingsArchive(std::string_view text);

// A holdings code of the per-fund script: "1.600519" gives "600519", "116.700" gives "00700" (Hong
// Kong codes have five digits); other texts come back trimmed.
std::string normalizeEastmoneyHoldingCode(std::string_view text);
// The script's "stockCodesNew" (a list, or a comma-separated text), normalised, at most 10.
std::vector<std::string> extractCodesFromPingzhong(const Json& script);
// The date key of the last "Data_assetAllocation" category; "" when none.
std::string extractPingzhongReportDate(const Json& script);
// The allocation slices of "Data_assetAllocation" series (names without "占净比"; "line" series and
// net assets left out; the last data value, > 0), with "其他" for the rest up to 100. A last value
// is read as written (an integer or a decimal text) or, when `lenient`, also as a text with "%".
Json extractAssetAllocationFromPingzhong(const Json& script, bool lenient = false);
// The payload the script alone gives: codes without names, the allocation and its report date. The
// empty map when there are neither codes nor allocation.
Json buildPingzhongHoldingsPayload(const Json& script);

// The typed result of a holdings payload (readers accept "holdings", "name", "code" and "weight"
// when the first key is absent or null). `allocation` replaces the payload's allocation when given.
FundTopHoldingsData topHoldingsFromPayload(const Json& payload, const Json* allocation = nullptr);

} // namespace varnelo
