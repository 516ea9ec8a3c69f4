#include "app/services/ocr_import_service.h"

#include "app/services/business_sync_payload_service.h"
#include "app/services/fund_scope_mutation_service.h"
#include "core/json/json_text.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/portfolio/business_fund_code_resolver.h"
#include "data/services/portfolio/holding_platform_service.h"

namespace varnelo {

OcrImportResult OcrImportService::apply(const VarneloDataState& state, FundMap funds,
                                        const std::optional<std::string>& targetGroupId,
                                        const std::vector<FundSummary>& recognised,
                                        const std::optional<std::string>& platform,
                                        const OrderedStringMap<HoldingEntry>& built) const {
    CodeSet imported;
    for (const FundSummary& fund : recognised) {
        if (std::string code = asString(Json(fund.code())); !code.empty()) {
            imported.insert(std::move(code));
        }
    }
    Json payload = businessPayloadCopy(state);

    if (!built.empty()) {
        const std::string platformKey = normalizeHoldingPlatform(platform.value_or(""));
        Json bucket = migrateRawHoldingsToPlatformKeys(platformHoldingsFromPayload(payload));
        HoldingMap holdings = *state.holdings;
        Json codes = Json::array();
        for (const auto& [code, holding] : built) {
            const std::string key = holdingKeyFor(code, platformKey);
            Json json = holding.toJson();
            json["code"] = code;
            json["platform"] = platformKey;
            json["costAmount"] = roundToDecimals(holding.costAmount(), 2);
            HoldingEntry entry = HoldingEntry::fromJson(json);
            bucket[key] = std::move(json);
            holdings.insertOrAssign(key, std::move(entry));
            codes.push_back(code);
        }
        BusinessSyncPayloadService::writePlatformHoldings(payload, bucket);
        payload["groupHoldings"] = Json::object();
        return {
            state.copyWith({.rawPayload = std::move(payload),
                            .fundsByCode = std::move(funds),
                            .holdings = std::move(holdings),
                            .lastSyncMessage = "OCR 持仓已导入持仓平台"}),
            "holding",
            "platform:" + platformKey + ":ocr-import",
            "upsert",
            Json{{"platform", platformKey}, {"codes", std::move(codes)}},
            "OCR 持仓已同步到云端",
            "OCR 持仓已保存本地，云端同步失败",
        };
    }

    const std::string groupId = asString(Json(targetGroupId.value_or("")));
    ScopeAddition addition = addCodesToScope(state, payload, imported, groupId);
    if (addition.groups) {
        return {
            state.copyWith({.rawPayload = std::move(payload),
                            .fundsByCode = std::move(funds),
                            .watchCodes = std::move(addition.watchCodes),
                            .groups = std::move(*addition.groups),
                            .lastSyncMessage = "OCR 基金已导入分组"}),
            "group",
            groupId,
            "patch",
            Json{{"addCodes", codesJson(imported)}},
            "OCR 分组基金已同步到云端",
            "OCR 分组基金已保存本地，云端同步失败",
        };
    }
    return {
        state.copyWith({.rawPayload = std::move(payload),
                        .fundsByCode = std::move(funds),
                        .watchCodes = std::move(addition.watchCodes),
                        .lastSyncMessage = "OCR 基金已导入全部"}),
        "fund",
        "ocr-watchlist-import",
        "upsert",
        Json{{"codes", codesJson(imported)}},
        "OCR 导入已同步到云端",
        "OCR 导入已保存本地，云端同步失败",
    };
}

} // namespace varnelo
