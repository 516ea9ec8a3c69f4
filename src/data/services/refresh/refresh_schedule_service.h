#pragma once

#include "core/async/instant.h"
#include "data/models/market_refresh_window.h"
#include "shared/china_time.h"

#include <QCoro/QCoroTask>

#include <optional>
#include <string>
#include <string_view>

namespace varnelo {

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

// Value names as stored ("realNav") and read back; unknown names give nullopt.
std::string_view enumValueName(FundRefreshMode value);
std::string_view enumValueName(ScheduledRefreshTrigger value);
std::string_view enumValueName(FundRefreshTrigger value);
std::optional<FundRefreshMode> fundRefreshModeFromName(std::string_view name);

// The text form used in logs and messages: "FundRefreshMode.realNav".
std::string enumText(FundRefreshMode value);
std::string enumText(ScheduledRefreshTrigger value);
std::string enumText(FundRefreshTrigger value);

// The per-fund form of a scheduled trigger, value by value through an explicit table.
FundRefreshTrigger toFundRefreshTrigger(ScheduledRefreshTrigger trigger);

// What may be refreshed at one moment. The resolver hands out one shared constant per case, so
// two decisions of the same case are the same object.
struct RefreshScheduleDecision {
    // The China date is Monday to Friday (holidays included: there is no holiday calendar).
    bool isTradingDay = false;
    MarketRefreshWindow window = MarketRefreshWindow::idle;
    bool shouldRefreshValuation = false;
    bool shouldRefreshRealNav = false;
    // Saturday and Sunday: both channels may catch up on whatever the week left incomplete.
    bool isCatchUp = false;

    // Whether a fetch may fall back to a stored estimate: whenever something may be refreshed, and
    // in the frozen and idle windows.
    bool shouldIncludeValuationFallback() const;

    bool operator==(const RefreshScheduleDecision&) const = default;
};

// The decision at instant `time` (converted to China time here).
const RefreshScheduleDecision& resolveRefreshSchedule(Instant time);
// The decision at a time that already holds China wall time (read unchanged).
const RefreshScheduleDecision& resolveRefreshSchedule(const ChinaWallTime& chinaTime);

// Date key of the newest trading day whose intraday estimate is expected at `now` (today from 09:15).
std::string resolveValuationTargetDate(Instant now);
// Date key of the newest trading day whose official NAV is expected at `now` (today from 18:00).
std::string resolveRealNavTargetDate(Instant now);

// Resolves schedule decisions for the controller and the ranking page. Stateless; one instance is
// shared by the whole app.
class RefreshScheduleService {
public:
    virtual ~RefreshScheduleService() = default;

    // The decision at the instant `now`; callers pass the current instant of their clock.
    QCoro::Task<RefreshScheduleDecision> resolve(Instant now) const;
    // The decision at a time that already holds China wall time.
    QCoro::Task<RefreshScheduleDecision> resolve(ChinaWallTime chinaTime) const;

protected:
    // The asynchronous step every instant passes through before it is resolved; completes with the
    // given time unchanged. A seam for a clock that must be consulted asynchronously.
    virtual QCoro::Task<Instant> resolveClockNow(Instant now) const;
};

} // namespace varnelo
