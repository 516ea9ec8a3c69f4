#pragma once

#include "core/json/json_fwd.h"
#include "data/models/fund_models.h"

#include <optional>

namespace varnelo {

// Turns the amount and gain recognised on a screenshot into a holding. Stateless.
class OcrHoldingParser {
public:
    // The first number of the value's text, thousands commas ignored; none for an empty text, a rate
    // (a text with "%" or "％") or a text without digits. A minus sign may be "-", "−" (U+2212) or
    // "－" (U+FF0D), as OCR reads it.
    std::optional<double> parseAmount(const Json& value) const;

    // A holding of `amount` (above 0, else none) with `gain` (may be missing): share = amount / NAV
    // (dwjz, else gsz) to 6 decimals, or 0 with "pendingNav" when the fund has no NAV above 0;
    // costAmount = amount - gain to 2 decimals; cost = costAmount / share to 4 decimals (0 without
    // shares); "holdAmount", "holdGain" and "importSource": "ocr" for display and provenance.
    std::optional<HoldingEntry> buildHolding(const FundSummary& fund, const Json& amount,
                                             const Json& gain) const;
};

} // namespace varnelo
