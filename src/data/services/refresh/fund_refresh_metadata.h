#pragma once

#include "core/json/json_fwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnelo {

class FundSummary;

// The refresh flags a fund's JSON map carries beside its figures. They travel with the map (local
// payload, published state), so a restart or a new release picks them up again. A pending flag
// counts only when it holds exactly the boolean true.
class FundRefreshMetadata {
public:
    FundRefreshMetadata() = delete;

    static constexpr std::string_view kValuationPendingKey = "valuationPendingRefresh";
    static constexpr std::string_view kRealNavPendingKey = "realNavPendingRefresh";
    static constexpr std::string_view kReleaseIdentityKey = "releaseRefreshIdentity";
    static constexpr std::string_view kVerifiedDateKey = "closeValuationVerifiedDate";
    static constexpr std::string_view kFinalizationMethodKey = "closeValuationFinalizationMethod";
    static constexpr std::string_view kPolicyVersionKey = "closeValuationPolicyVersion";
    static constexpr std::string_view kSourceIdKey = "closeValuationSourceId";
    // The version of the finality rules that verified evidence must carry.
    static constexpr std::int64_t kCurrentPolicyVersion = 2;

    // ---- Readers over the fund's source map; a null fund reads as "no fund".
    static bool valuationPending(const FundSummary* fund);
    static bool realNavPending(const FundSummary& fund);
    static std::string closeValuationVerifiedDate(const FundSummary* fund);
    static std::string closeValuationFinalizationMethod(const FundSummary& fund);
    static std::optional<std::int64_t> closeValuationSourceId(const FundSummary& fund);
    static std::optional<std::int64_t> closeValuationPolicyVersion(const FundSummary& fund);
    // The stored close-valuation evidence was made under the current rules, by a known method and
    // for the source the fund uses now.
    static bool hasCurrentCloseValuationEvidence(const FundSummary* fund);

    // ---- Over the fund's JSON map. A value that is not a map is left alone.
    static bool hasReleaseIdentity(const Json& fundMap, std::string_view identity);
    static void completeValuation(Json& fundMap);
    static void completeRealNav(Json& fundMap);
    // Pending again, and the close-valuation evidence dropped as a whole.
    static void keepValuationPending(Json& fundMap);
    static void verifyCloseValuation(Json& fundMap, std::string_view verifiedDate, std::string_view method,
                                     std::int64_t sourceId);
    // A copy of the map with both channels pending, stamped with the release identity when one is
    // given, and without the legacy flags of a nested "raw" copy. The input is not changed.
    static Json markPending(const Json& fundMap, const std::optional<std::string>& releaseIdentity);
};

} // namespace varnelo
