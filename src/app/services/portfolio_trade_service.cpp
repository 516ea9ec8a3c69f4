/*
 * Turns one buy or sell into a new state and leaves the given one unchanged. The request is
 * checked first, then the new share and cost are worked out, and the outcome is written twice:
 * into copies of the typed maps and into a copy of the raw payload, so both describe the same
 * holdings and trades. Holdings are kept per fund and platform, trade lists per fund code alone.
 * The payload has to be filled before the maps are moved into the new state.
 */
#include "app/services/portfolio_trade_service.h"

#include "app/services/business_sync_payload_service.h"
#include "app/services/fund_scope_mutation_service.h"
#include "core/errors/app_exception.h"
#include "core/json/json_text.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/portfolio/business_fund_code_resolver.h"
#include "data/services/portfolio/holding_platform_service.h"

#include <algorithm>
#include <cmath>

namespace varnelo {
namespace {

// A sell may exceed the shares held by this much (rounding of the figures on screen).
constexpr double kShareTolerance = 0.000001;

} // namespace

// Builds the object afresh and replaces the whole "transactions" entry, so a code absent from the
// map also disappears from the payload, and an empty map leaves an empty object.
void writeTransactions(Json& payload, const TransactionMap& transactions) {
    Json written = Json::object();
    for (const auto& [code, trades] : transactions) {
        Json list = Json::array();
        for (const TransactionEntry& trade : trades) {
            list.push_back(trade.toJson());
        }
        written[code] = std::move(list);
    }
    payload["transactions"] = std::move(written);
}

PortfolioTradeResult PortfolioTradeService::apply(const VarneloDataState& state, const FundSummary& fund,
                                                  const FundTradeRequest& request,
                                                  std::int64_t timestampMillis,
                                                  const std::string& tradeId) const {
    const std::string code = fund.code();
    const std::string platform = normalizeHoldingPlatform(request.platform);
    const std::string holdingKey = holdingKeyFor(code, platform);
    const bool sell = request.type == "sell";

    const HoldingEntry* current = state.holdings->find(holdingKey);
    const double currentShare = current ? current->share() : 0.0;
    const double currentCostAmount = current ? current->costAmount() : 0.0;
    // With 100 shares held, selling 100.0000005 passes and selling 100.00001 throws. Nothing has
    // been copied yet at this point.
    if (sell && (current == nullptr || request.share - currentShare > kShareTolerance)) {
        throw AppException("减仓份额不能超过当前可用份额");
    }

    // The tolerated excess would leave a tiny negative share, so a sell stops at 0.
    const double share =
        roundToDecimals(sell ? std::max(0.0, currentShare - request.share) : currentShare + request.share, 6);
    // A buy adds its fee to the cost: 1000 held plus 500 bought with a fee of 1.5 gives 1501.5. A
    // sell's own amount and fee do not enter the remaining cost.
    const double costAmount = roundToDecimals(
        sell ? calculateRemainingCostAmountAfterSell(currentCostAmount, currentShare, request.share)
             : currentCostAmount + request.amount + request.fee,
        2);

    Json payload = businessPayloadCopy(state);
    // The bucket has to use the same platform keys as holdingKey, since the entry is replaced or
    // erased by that key below.
    Json bucket = migrateRawHoldingsToPlatformKeys(platformHoldingsFromPayload(payload));
    HoldingMap holdings = *state.holdings;
    // Either figure above zero keeps the holding, so zero shares with some cost left is still
    // stored.
    if (share > 0 || costAmount > 0) {
        // Starting from the raw record keeps the fields this method does not set.
        Json holding = current ? cloneJsonMap(current->raw()) : Json::object();
        holding["code"] = code;
        holding["platform"] = platform;
        holding["share"] = share;
        holding["costAmount"] = costAmount;
        if (current && current->firstPurchaseDate()) {
            holding["firstPurchaseDate"] = *current->firstPurchaseDate();
        } else {
            holding["firstPurchaseDate"] = request.date;
        }
        HoldingEntry entry = HoldingEntry::fromJson(std::move(holding));
        bucket[holdingKey] = entry.toJson();
        holdings.insertOrAssign(holdingKey, std::move(entry));
    } else {
        holdings.erase(holdingKey);
        bucket.erase(holdingKey);
    }
    BusinessSyncPayloadService::writePlatformHoldings(payload, bucket);

    Json tradeJson = Json::object();
    tradeJson["id"] = tradeId;
    tradeJson["code"] = code;
    tradeJson["type"] = sell ? "sell" : "buy";
    tradeJson["share"] = roundToDecimals(request.share, 6);
    tradeJson["amount"] = roundToDecimals(request.amount, 2);
    tradeJson["price"] = request.price ? Json(*request.price) : Json();
    tradeJson["fee"] = request.fee > 0 ? Json(roundToDecimals(request.fee, 2)) : Json();
    tradeJson["date"] = request.date;
    tradeJson["timestamp"] = timestampMillis;
    tradeJson["platformId"] = platform;
    tradeJson["memo"] = request.memo ? Json(*request.memo) : Json();
    tradeJson["isDca"] = false;
    tradeJson["dcaPlanId"] = nullptr;
    tradeJson["scheduledDate"] = nullptr;
    tradeJson["grossAmount"] = nullptr;
    TransactionEntry trade = TransactionEntry::fromJson(std::move(tradeJson));

    TransactionMap transactions = *state.transactions;
    // The new trade goes in front so that the stable sort leaves it ahead of an existing one with
    // the same timestamp.
    std::vector<TransactionEntry> trades{trade};
    if (const auto* existing = transactions.find(code)) {
        trades.insert(trades.end(), existing->begin(), existing->end());
    }
    std::stable_sort(trades.begin(), trades.end(), [](const TransactionEntry& a, const TransactionEntry& b) {
        return a.timestamp() > b.timestamp();
    });
    transactions.insertOrAssign(code, std::move(trades));
    writeTransactions(payload, transactions);

    FundMap funds = *state.fundsByCode;
    funds.insertOrAssign(code, fund);
    return {
        state.copyWith({.rawPayload = std::move(payload),
                        .fundsByCode = std::move(funds),
                        .holdings = std::move(holdings),
                        .transactions = std::move(transactions),
                        .lastSyncMessage = sell ? "减仓已保存" : "加仓已保存"}),
        std::move(trade),
        holdingKey,
    };
}

} // namespace varnelo
