#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnelo {

// The market windows of a China trading day. Declared out of time order on purpose: positions 5 to 7
// are the three real-NAV windows, which the controller recognises by position.
enum class MarketRefreshWindow {
    valuationSessionMorning,
    valuationSessionAfternoon,
    valuationCloseSnapshot,
    valuationFrozenAtMidday,
    valuationFrozenAfterClose,
    realNavSessionWarmup,
    realNavSessionPeak,
    realNavSessionLate,
    idle,
};

std::string_view enumValueName(MarketRefreshWindow value);
std::optional<MarketRefreshWindow> marketRefreshWindowFromName(std::string_view name);
std::string enumText(MarketRefreshWindow value);

} // namespace varnelo
