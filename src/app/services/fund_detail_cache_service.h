#pragma once

#include "core/json/json_fwd.h"
#include "data/models/fund_models.h"

#include <string>
#include <string_view>

namespace varnelo {

class Clock;

// Keeps what the detail screen fetched inside the fund's own record, so the caches travel with the
// fund wherever the business payload goes. Each module's data sits under its key; "moduleCacheMeta"
// maps the module name to its cache record ("lastCheckedAt", "lastUpdatedAt", "lastDataDate",
// "hasUsableLocalData", "ttlCategory"). Stateless apart from the clock; every merge returns a new
// record and changes nothing.
class FundDetailCacheService {
public:
    // `clock` must outlive the service.
    explicit FundDetailCacheService(const Clock& clock)
        : clock_(clock) {}

    // A freshly fetched realtime summary over the cached one: the fetched market figures win, but the
    // fund's own settings (confirmDays, showImageChart, noValuation) and, unless the fetch names them,
    // its data source and valuation source stay.
    FundSummary mergeNetworkSnapshot(const FundSummary& cached, const FundSummary& fetched) const;
    // The detail screen's summary over the cached one, with a fresh cache record for every module it
    // carries.
    FundSummary mergeDetailSnapshot(const FundSummary& cached, const FundSummary& fetched) const;
    // Module data (key -> data) laid into the cached record; nulls change nothing, and a record
    // without a date keeps the date stored before.
    FundSummary mergeArtifacts(const FundSummary& cached, const Json& artifacts) const;

    // The cache record of one module's data, stamped now.
    Json buildModuleCacheRecord(std::string_view module, const Json& data) const;
    // "daily", "weekly" or "snapshot".
    static std::string ttlCategoryOf(std::string_view module);

private:
    const Clock& clock_;
};

} // namespace varnelo
