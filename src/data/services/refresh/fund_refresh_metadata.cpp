/*
 * Reads and writes the refresh state a fund carries in its own JSON map: two pending flags, a
 * release identity and the four values that show how its close estimate was verified. Readers work
 * on the fund's raw map, while most writers change the caller's map in place; markPending returns
 * a changed copy instead. It raises both flags, and completeValuation and completeRealNav lower
 * them one by one. verifyCloseValuation stores the evidence that hasCurrentCloseValuationEvidence
 * later judges, and keepValuationPending drops it again.
 */
#include "data/services/refresh/fund_refresh_metadata.h"

#include "core/json/json_text.h"
#include "data/models/fund_models.h"

#include <array>

namespace varnelo {
namespace {

constexpr std::string_view kLegacyRawKey = "raw";
// keepValuationPending erases exactly these keys. A new evidence key written by
// verifyCloseValuation must be listed here too, or its old value outlives the rest.
constexpr std::array<std::string_view, 4> kCloseValuationKeys = {
    FundRefreshMetadata::kVerifiedDateKey,
    FundRefreshMetadata::kFinalizationMethodKey,
    FundRefreshMetadata::kPolicyVersionKey,
    FundRefreshMetadata::kSourceIdKey,
};
constexpr std::array<std::string_view, 3> kLegacyNestedKeys = {
    FundRefreshMetadata::kValuationPendingKey,
    FundRefreshMetadata::kRealNavPendingKey,
    FundRefreshMetadata::kReleaseIdentityKey,
};

bool _isExactlyTrue(const Json& value) {
    // The type test comes first, so get<bool>() is reached only for a boolean. The number 1 or the
    // text "true" reads as false.
    return value.is_boolean() && value.get<bool>();
}

void _setFlag(Json& fundMap, std::string_view key, bool value) {
    if (fundMap.is_object()) {
        fundMap[std::string(key)] = value;
    }
}

// The legacy nested copy loses the three flags; it goes away when nothing else is left in it.
void _removeLegacyNestedMetadata(Json& fundMap) {
    const auto raw = fundMap.find(std::string(kLegacyRawKey));
    if (raw == fundMap.end() || !raw->is_object()) {
        return;
    }
    Json copy = *raw;
    for (const auto key : kLegacyNestedKeys) {
        copy.erase(std::string(key));
    }
    // A nested map holding nothing but the pending flags ends up empty and its key goes; one that
    // also holds a name keeps just the name.
    if (copy.empty()) {
        fundMap.erase(std::string(kLegacyRawKey));
    } else {
        *raw = std::move(copy);
    }
}

} // namespace

bool FundRefreshMetadata::valuationPending(const FundSummary* fund) {
    return fund && _isExactlyTrue(jsonField(fund->raw(), kValuationPendingKey));
}

bool FundRefreshMetadata::realNavPending(const FundSummary& fund) {
    return _isExactlyTrue(jsonField(fund.raw(), kRealNavPendingKey));
}

std::string FundRefreshMetadata::closeValuationVerifiedDate(const FundSummary* fund) {
    return fund ? asString(jsonField(fund->raw(), kVerifiedDateKey)) : std::string();
}

std::string FundRefreshMetadata::closeValuationFinalizationMethod(const FundSummary& fund) {
    return asString(jsonField(fund.raw(), kFinalizationMethodKey));
}

std::optional<std::int64_t> FundRefreshMetadata::closeValuationSourceId(const FundSummary& fund) {
    return asInt(jsonField(fund.raw(), kSourceIdKey));
}

std::optional<std::int64_t> FundRefreshMetadata::closeValuationPolicyVersion(const FundSummary& fund) {
    return asInt(jsonField(fund.raw(), kPolicyVersionKey));
}

bool FundRefreshMetadata::hasCurrentCloseValuationEvidence(const FundSummary* fund) {
    // A missing policy version fails here like an outdated one, so raising kCurrentPolicyVersion
    // retires the evidence stored under the old number. Evidence also lapses once the fund's
    // dataSource differs from the stored id.
    if (!fund || closeValuationPolicyVersion(*fund) != kCurrentPolicyVersion ||
        closeValuationSourceId(*fund) != fund->dataSource()) {
        return false;
    }
    const std::string method = closeValuationFinalizationMethod(*fund);
    // These texts must stay equal to those of valuationFinalizationMethodText, or evidence stored
    // with them no longer counts.
    return method == "source_terminal_time" || method == "window_closed";
}

bool FundRefreshMetadata::hasReleaseIdentity(const Json& fundMap, std::string_view identity) {
    return asString(jsonField(fundMap, kReleaseIdentityKey)) == identity;
}

void FundRefreshMetadata::completeValuation(Json& fundMap) {
    _setFlag(fundMap, kValuationPendingKey, false);
}

void FundRefreshMetadata::completeRealNav(Json& fundMap) {
    _setFlag(fundMap, kRealNavPendingKey, false);
}

void FundRefreshMetadata::keepValuationPending(Json& fundMap) {
    if (!fundMap.is_object()) {
        return;
    }
    fundMap[std::string(kValuationPendingKey)] = true;
    for (const auto key : kCloseValuationKeys) {
        fundMap.erase(std::string(key));
    }
}

// Leaves the pending flag as it is; lowering it takes a separate call to completeValuation.
void FundRefreshMetadata::verifyCloseValuation(Json& fundMap, std::string_view verifiedDate,
                                               std::string_view method, std::int64_t sourceId) {
    if (!fundMap.is_object()) {
        return;
    }
    fundMap[std::string(kVerifiedDateKey)] = verifiedDate;
    fundMap[std::string(kFinalizationMethodKey)] = method;
    fundMap[std::string(kPolicyVersionKey)] = kCurrentPolicyVersion;
    fundMap[std::string(kSourceIdKey)] = sourceId;
}

Json FundRefreshMetadata::markPending(const Json& fundMap,
                                      const std::optional<std::string>& releaseIdentity) {
    Json copy = cloneJsonMap(fundMap);
    copy[std::string(kValuationPendingKey)] = true;
    copy[std::string(kRealNavPendingKey)] = true;
    // With no identity, or an empty one, the identity cloned from the input stays in the copy.
    if (releaseIdentity && !releaseIdentity->empty()) {
        copy[std::string(kReleaseIdentityKey)] = *releaseIdentity;
    }
    _removeLegacyNestedMetadata(copy);
    return copy;
}

} // namespace varnelo
