#include "app/services/automatic_valuation_source_service.h"

#include "core/json/json.h"
#include "data/models/fund_models.h"
#include "data/services/refresh/fund_refresh_metadata.h"

#include <array>
#include <string_view>

namespace varnelo {

namespace {

std::string_view _sourceName(std::int64_t sourceId) {
    switch (sourceId) {
    case 1:
        return "fundgz";
    case 3:
        return "sina_ds3";
    default:
        return "sina_ds2";
    }
}

} // namespace

FundSummary
AutomaticValuationSourceService::applySource(const FundSummary& fund, std::int64_t sourceId,
                                             const std::optional<std::string>& selectionDate) const {
    if (sourceId < 1 || sourceId > 3) {
        return fund;
    }
    Json map = fund.raw();
    map["dataSource"] = sourceId;
    map["valuationSource"] = std::string(_sourceName(sourceId));
    if (selectionDate && !selectionDate->empty()) {
        map["autoSourceSelectionDate"] = *selectionDate;
    }
    return FundSummary::fromJson(map);
}

FundSummary AutomaticValuationSourceService::restoreSnapshot(const FundSummary* cached,
                                                             const FundSummary& merged) const {
    if (cached == nullptr) {
        return merged;
    }
    Json map = merged.raw();
    const Json& source = cached->raw();
    const auto setOrErase = [&map](std::string_view key, const std::optional<Json>& value) {
        if (value) {
            map[std::string(key)] = *value;
        } else {
            map.erase(std::string(key));
        }
    };
    const auto optionalJson = [](const auto& value) -> std::optional<Json> {
        return value ? std::optional<Json>(Json(*value)) : std::nullopt;
    };
    setOrErase("gsz", optionalJson(cached->gsz()));
    setOrErase("gszzl", optionalJson(cached->gszzl()));
    setOrErase("gztime", optionalJson(cached->gztime()));
    map["dataSource"] = cached->dataSource();
    static constexpr std::array<std::string_view, 6> kSourceKeys = {
        "valuationSource",
        FundRefreshMetadata::kValuationPendingKey,
        FundRefreshMetadata::kVerifiedDateKey,
        FundRefreshMetadata::kFinalizationMethodKey,
        FundRefreshMetadata::kPolicyVersionKey,
        FundRefreshMetadata::kSourceIdKey,
    };
    for (const std::string_view key : kSourceKeys) {
        const auto found = source.find(std::string(key));
        setOrErase(key, found != source.end() ? std::optional<Json>(*found) : std::nullopt);
    }
    return FundSummary::fromJson(map);
}

} // namespace varnelo
