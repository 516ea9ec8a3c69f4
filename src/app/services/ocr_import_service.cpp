/*
 * Splits recognised funds into those with a built holding and the rest, and turns both into one
 * new state plus the matching cloud operation. The rest go through the shared scope addition;
 * built holdings are written into the raw payload and the typed holding map alike. If anything was
 * built, a single "holding" operation covers both kinds; otherwise the result is a group or a
 * watch list addition. The payload is moved into the new state last, so each edit to it has to
 * come before that.
 */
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
    // Funds without a code are left out here, and a code recognised on several screenshots counts
    // once.
    CodeSet imported;
    for (const FundSummary& fund : recognised) {
        if (std::string code = asString(Json(fund.code())); !code.empty()) {
            imported.insert(std::move(code));
        }
    }
    Json payload = businessPayloadCopy(state);
    const std::string groupId = asString(Json(targetGroupId.value_or("")));

    // Recognised funds without a usable amount are still imported: into the target scope.
    CodeSet added;
    // With A and B recognised and only A built, B alone lands in this set and A reaches the state
    // through the holdings.
    for (const std::string& code : imported) {
        if (!built.contains(code)) {
            added.insert(code);
        }
    }
    std::optional<ScopeAddition> addition;
    // The second condition matters when nothing was built: the addition is then made even for an
    // empty set, so the returns at the end can dereference it without a test. When every code has
    // a holding, it stays empty and no scope is changed.
    if (!added.empty() || built.empty()) {
        addition = addCodesToScope(state, payload, added, groupId);
    }
    ScannedFundsImport outcome;
    outcome.addedCodes.assign(added.begin(), added.end());
    outcome.groupId = groupId;

    if (!built.empty()) {
        const std::string platformKey = normalizeHoldingPlatform(platform.value_or(""));
        // The bucket is the raw form that goes back into the payload, the map below is the typed
        // form in the state. Both start from the existing holdings and receive the same keys, so
        // they must be changed together.
        Json bucket = migrateRawHoldingsToPlatformKeys(platformHoldingsFromPayload(payload));
        HoldingMap holdings = *state.holdings;
        Json codes = Json::array();
        for (const auto& [code, holding] : built) {
            // The key is built from code and platform, and an entry already stored under it is
            // replaced in both forms, not summed with the new one.
            const std::string key = holdingKeyFor(code, platformKey);
            Json json = holding.toJson();
            json["code"] = code;
            json["platform"] = platformKey;
            json["costAmount"] = roundToDecimals(holding.costAmount(), 2);
            // The typed entry is read from the finished JSON, so both forms carry the same code,
            // platform and rounded cost. It has to be read before the next line moves the JSON
            // away.
            HoldingEntry entry = HoldingEntry::fromJson(json);
            bucket[key] = std::move(json);
            holdings.insertOrAssign(key, std::move(entry));
            codes.push_back(code);
            outcome.heldCodes.push_back(code);
        }
        outcome.platform = platformKey;
        BusinessSyncPayloadService::writePlatformHoldings(payload, bucket);
        payload["groupHoldings"] = Json::object();
        Json patch{{"platform", platformKey}, {"codes", std::move(codes)}};
        VarneloDataStateChanges change{.rawPayload = std::move(payload),
                                       .fundsByCode = std::move(funds),
                                       .holdings = std::move(holdings),
                                       .lastSyncMessage = "OCR 持仓已导入持仓平台"};
        // The patch keeps the two kinds apart: "codes" lists held funds, "addCodes" the funds
        // merely added. Without an addition, the change names neither watch codes nor groups.
        if (addition) {
            patch["addCodes"] = codesJson(added);
            if (!groupId.empty()) {
                patch["groupId"] = groupId;
            }
            change.watchCodes = std::move(addition->watchCodes);
            if (addition->groups) {
                change.groups = std::move(*addition->groups);
            }
        }
        OcrImportResult result{{
                                   state.copyWith(std::move(change)),
                                   "holding",
                                   "platform:" + platformKey + ":ocr-import",
                                   "upsert",
                                   std::move(patch),
                                   "OCR 持仓已同步到云端",
                                   "OCR 持仓已保存本地，云端同步失败",
                               },
                               std::move(outcome)};
        return result;
    }

    // Nothing was built on this path, so the added codes equal the imported ones, and the patch
    // and the outcome name the same funds. Changed groups mean the target was a group, whose id
    // then identifies the operation.
    if (addition->groups) {
        OcrImportResult result{{
                                   state.copyWith({.rawPayload = std::move(payload),
                                                   .fundsByCode = std::move(funds),
                                                   .watchCodes = std::move(addition->watchCodes),
                                                   .groups = std::move(*addition->groups),
                                                   .lastSyncMessage = "OCR 基金已导入分组"}),
                                   "group",
                                   groupId,
                                   "patch",
                                   Json{{"addCodes", codesJson(imported)}},
                                   "OCR 分组基金已同步到云端",
                                   "OCR 分组基金已保存本地，云端同步失败",
                               },
                               std::move(outcome)};
        return result;
    }
    // Without changed groups only the watch codes are replaced, and the operation uses a fixed id
    // because no group identifies it.
    OcrImportResult result{{
                               state.copyWith({.rawPayload = std::move(payload),
                                               .fundsByCode = std::move(funds),
                                               .watchCodes = std::move(addition->watchCodes),
                                               .lastSyncMessage = "OCR 基金已导入全部"}),
                               "fund",
                               "ocr-watchlist-import",
                               "upsert",
                               Json{{"codes", codesJson(imported)}},
                               "OCR 导入已同步到云端",
                               "OCR 导入已保存本地，云端同步失败",
                           },
                           std::move(outcome)};
    return result;
}

} // namespace varnelo
