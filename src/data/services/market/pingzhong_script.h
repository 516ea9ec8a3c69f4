#pragma once

#include "core/json/json_fwd.h"

#include <array>
#include <string_view>

namespace varnelo {

// The variables read from a fund's per-fund data script, in the order they are looked up.
inline constexpr std::array<std::string_view, 28> kPingzhongScriptVariables = {
    "Data_netWorthTrend",
    "Data_ACWorthTrend",
    "Data_grandTotal",
    "Data_rateInSimilarPersent",
    "Data_currentFundManager",
    "Data_performanceEvaluation",
    "Data_assetAllocation",
    "Data_fluctuationScale",
    "Data_holderStructure",
    "Data_fundSharesPositions",
    "swithSameType",
    "stockCodesNew",
    "zqCodesNew",
    "syl_1z",
    "syl_1y",
    "syl_3y",
    "syl_6y",
    "syl_1n",
    "fund_sourceRate",
    "fund_Rate",
    "fund_minsg",
    "fund_minsg_text",
    "fund_type",
    "fundType",
    "FType",
    "ftype",
    "name",
    "fS_name",
};

// The script variables of a per-fund data script: for each listed name, the value of its first
// `var <name> = <value>;`, read as data and never run. The value runs to the first ";" outside
// string literals and comments; a `var` inside a string literal or a comment assigns nothing. Quotes
// and apostrophes end at their line; a backtick literal or block comment that never closes ends at
// its line end too, so one damaged value costs only itself. Linear in the length of the text. A value
// starting with "[" or "{" that decodes as JSON is that list or map; one in double quotes or apostrophes is
// the text between them (escapes left as written); then an integer, a finite decimal number, or else the
// value text itself (so a function call comes back as its text). A name the script does not assign, or
// assigns an empty value, has no entry. Never throws; any text (invalid UTF-8 included) gives a map, empty
// for an empty text.
Json parsePingzhongScript(std::string_view text);

} // namespace varnelo
