/*
 * Removes one platform holding from copies of a state's holdings and payload and builds the
 * resulting state. deleteHolding derives one key from code and platform and erases it from both
 * the typed map and the payload's bucket. What then remains in the typed map decides whether the
 * fund's daily earnings go as well.
 */
#include "app/services/holding_lifecycle_service.h"

#include "app/services/business_sync_payload_service.h"
#include "app/services/fund_scope_mutation_service.h"
#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/portfolio/business_fund_code_resolver.h"
#include "data/services/portfolio/holding_platform_service.h"

namespace varnelo {
namespace {

// Nests scope, code and list of points. A scope without codes is still written, as an empty
// object.
Json _scopedEarningsJson(const ScopedDailyEarningMap& scoped) {
    Json out = Json::object();
    for (const auto& [scope, byCode] : scoped) {
        Json codes = Json::object();
        for (const auto& [code, points] : byCode) {
            Json list = Json::array();
            for (const DailyEarningPoint& point : points) {
                list.push_back(point.toJson());
            }
            codes[code] = std::move(list);
        }
        out[scope] = std::move(codes);
    }
    return out;
}

} // namespace

HoldingLifecycleResult HoldingLifecycleService::deleteHolding(const std::string& code,
                                                              const VarneloDataState& state,
                                                              const std::string& platform) const {
    const std::string trimmedCode(trimText(code));
    const std::string normalizedPlatform = normalizeHoldingPlatform(platform);
    const std::string holdingKey = holdingKeyFor(trimmedCode, normalizedPlatform);

    Json payload = businessPayloadCopy(state);
    HoldingMap holdings = *state.holdings;
    const bool existed = holdings.erase(holdingKey);
    // The keys are migrated before the erase, which looks for the platform form of the key only.
    Json bucket = migrateRawHoldingsToPlatformKeys(platformHoldingsFromPayload(payload));
    bucket.erase(holdingKey);
    BusinessSyncPayloadService::writePlatformHoldings(payload, bucket);
    payload["groupHoldings"] = Json::object();

    // The holdings are copied, not moved, because the loop below still reads them.
    VarneloDataStateChanges changes{.holdings = holdings, .lastSyncMessage = "持仓已删除"};
    bool otherHolding = false;
    // Runs after the erase, so the deleted entry cannot count; a live holding of the same code on
    // another platform keeps the earnings.
    for (const auto& [key, entry] : holdings) {
        if (holdingCodeFromKey(key) == trimmedCode && isPlatformHoldingRecord(&entry)) {
            otherHolding = true;
            break;
        }
    }
    // Deleting a holding the state does not have leaves the earnings alone.
    if (existed && !otherHolding) {
        ScopedDailyEarningMap scoped;
        for (const auto& [scope, byCode] : *state.scopedFundDailyEarnings) {
            DailyEarningMap kept = byCode;
            kept.erase(trimmedCode);
            scoped.insertOrAssign(scope, std::move(kept));
        }
        const DailyEarningMap* all = scoped.find("all");
        // The unscoped earnings mirror the "all" scope. They are copied before `scoped` is moved
        // below, since `all` points into it.
        changes.fundDailyEarnings = all ? *all : DailyEarningMap();
        payload["fundDailyEarnings"] = _scopedEarningsJson(scoped);
        changes.scopedFundDailyEarnings = std::move(scoped);
    }
    changes.rawPayload = std::move(payload);
    return {state.copyWith(std::move(changes)), holdingKey, normalizedPlatform, trimmedCode};
}

} // namespace varnelo
