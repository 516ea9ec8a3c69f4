/*
 * Reads amounts out of OCR text and derives a holding from them. Text is normalised first,
 * percentages are refused, and the first number left is the value. The holding builder sends both
 * amount and gain through that path, then computes shares and unit cost from the fund's NAV. An
 * unusable amount ends the build, while a missing gain only counts as zero.
 */
#include "app/services/ocr_holding_parser.h"
#include "core/text/plain_text.h"

#include <charconv>
#include <cmath>
#include <string>

namespace varnelo {
namespace {

// The OCR's minus signs as ASCII, thousands commas dropped.
std::string _normalizedAmountText(std::string_view text) {
    static constexpr std::string_view kMinusSign = "\u2212";
    static constexpr std::string_view kFullWidthMinus = "\uFF0D";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::string_view rest = text.substr(i);
        if (rest.starts_with(kMinusSign) || rest.starts_with(kFullWidthMinus)) {
            out += '-';
            // Both signs take three bytes in UTF-8, so this step passes the whole character. Other
            // text is copied byte by byte, which keeps multi-byte characters intact.
            i += 3;
        } else {
            if (text[i] != ',') {
                out += text[i];
            }
            ++i;
        }
    }
    return out;
}

// The first match of [+-]?\d+(?:\.\d+)?.
std::optional<double> _firstNumber(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!isAsciiDigit(text[i])) {
            continue;
        }
        std::size_t start = i;
        // Only a minus directly before the digits counts: "-12.5" gives -12.5, but "- 12.5" gives
        // 12.5.
        const bool negative = i > 0 && text[i - 1] == '-';
        std::size_t end = i;
        while (end < text.size() && isAsciiDigit(text[end])) {
            ++end;
        }
        // A dot belongs to the number only when a digit follows it: "12." reads as 12 and "1.2.3"
        // as 1.2.
        if (end + 1 < text.size() && text[end] == '.' && isAsciiDigit(text[end + 1])) {
            ++end;
            while (end < text.size() && isAsciiDigit(text[end])) {
                ++end;
            }
        }
        double value = 0;
        std::from_chars(text.data() + start, text.data() + end, value);
        return negative ? -value : value;
    }
    return std::nullopt;
}

} // namespace

std::optional<double> OcrHoldingParser::parseAmount(const Json& value) const {
    const std::string text = asString(value);
    if (text.empty()) {
        return std::nullopt;
    }
    const std::string normalized = _normalizedAmountText(text);
    // A percent sign anywhere refuses the whole text, so "1,200.00 +3.5%" gives no value rather
    // than 1200.
    if (normalized.find('%') != std::string::npos || normalized.find("\uFF05") != std::string::npos) {
        return std::nullopt;
    }
    return _firstNumber(normalized);
}

std::optional<HoldingEntry> OcrHoldingParser::buildHolding(const FundSummary& fund, const Json& amountText,
                                                           const Json& gainText) const {
    const std::optional<double> amount = parseAmount(amountText);
    if (!amount || !std::isfinite(*amount) || !(*amount > 0)) {
        return std::nullopt;
    }
    // A plain value and a flag: GCC 12 at -O3 takes an optional's value here for uninitialised.
    const std::optional<double> parsedGain = parseAmount(gainText);
    const bool hasGain = parsedGain && std::isfinite(*parsedGain);
    const double gain = hasGain ? *parsedGain : 0.0;
    const auto usable = [](std::optional<double> nav) { return nav && std::isfinite(*nav) && *nav > 0; };
    // The fallback is taken unchecked, hence the second test for hasNav.
    const std::optional<double> nav = usable(fund.dwjz()) ? fund.dwjz() : fund.gsz();
    const bool hasNav = usable(nav);

    // Amount 1000 with gain 100 and NAV 1.25 gives share 800, costAmount 900 and cost 1.125.
    // Without a NAV, costAmount is still 900, but share and cost are 0.
    const double share = hasNav ? roundToDecimals(*amount / *nav, 6) : 0.0;
    const double costAmount = roundToDecimals(*amount - gain, 2);
    // A tiny amount can round to 0 shares even with a NAV; the test avoids dividing by that zero.
    const double cost = share > 0 ? roundToDecimals(costAmount / share, 4) : 0.0;
    if (!std::isfinite(cost)) {
        return std::nullopt;
    }
    Json holding = Json::object();
    holding["share"] = share;
    holding["cost"] = cost;
    holding["costAmount"] = costAmount;
    holding["holdAmount"] = roundToDecimals(*amount, 2);
    if (hasGain) {
        holding["holdGain"] = roundToDecimals(gain, 2);
    }
    if (!hasNav) {
        holding["pendingNav"] = true;
    }
    holding["importSource"] = "ocr";
    return HoldingEntry::fromJson(std::move(holding));
}

} // namespace varnelo
