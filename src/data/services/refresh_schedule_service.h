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

// Which channel a refresh run serves.
enum class FundRefreshMode {
    valuation,
    realNav,
};

// Why the controller's scheduled refresh runs. The order is the rank order used by the controller.
enum class ScheduledRefreshTrigger {
    periodic,
    coldStart,
    resume,
    manual,
    cloudHydration,
};

// The per-fund form of the triggers (note: online is declared before manual).
enum class FundRefreshTrigger {
    timer,
    startup,
    resume,
    online,
    manual,
};

// Value names as stored ("realNavSessionPeak") and read back; unknown names give nullopt.
std::string_view enumValueName(MarketRefreshWindow value);
std::string_view enumValueName(FundRefreshMode value);
std::string_view enumValueName(ScheduledRefreshTrigger value);
std::string_view enumValueName(FundRefreshTrigger value);
std::optional<MarketRefreshWindow> marketRefreshWindowFromName(std::string_view name);
std::optional<FundRefreshMode> fundRefreshModeFromName(std::string_view name);

// The text form used in logs and messages: "FundRefreshMode.realNav".
std::string enumText(MarketRefreshWindow value);
std::string enumText(FundRefreshMode value);
std::string enumText(ScheduledRefreshTrigger value);
std::string enumText(FundRefreshTrigger value);

// The per-fund form of a scheduled trigger, value by value through an explicit table.
FundRefreshTrigger toFundRefreshTrigger(ScheduledRefreshTrigger trigger);

} // namespace varnelo
