#pragma once

#include "data/models/fund_models.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace varnelo {

struct VarneloDataState;

// One buy or sell as the holding dialog records it. Named fields: the screens and the services list
// these numbers in different orders.
struct FundTradeRequest {
    // The fund as the dialog knows it; the controller uses the state's own record of the code when
    // there is one.
    std::optional<FundSummary> fund;
    std::string platform;
    // "sell", or anything else for a buy.
    std::string type = "buy";
    double share = 0;
    double amount = 0;
    double fee = 0;
    std::optional<double> price;
    std::string date;
    std::optional<std::string> memo;
};

struct PortfolioTradeResult {
    std::shared_ptr<const VarneloDataState> state;
    TransactionEntry trade;
    std::string holdingKey;
};

// Applies one trade to a state: the holding's shares and cost, the fund's trade list (newest first)
// and the payload. Stateless.
class PortfolioTradeService {
public:
    // `fund` is the record stored for the code. A sell of more than the shares held (beyond
    // 0.000001) fails with "减仓份额不能超过当前可用份额". A holding left with neither shares nor cost is
    // removed; a trade never writes a cleared-holding record or touches daily earnings. Changes
    // nothing itself.
    PortfolioTradeResult apply(const VarneloDataState& state, const FundSummary& fund,
                               const FundTradeRequest& request, std::int64_t timestampMillis,
                               const std::string& tradeId) const;
};

// Writes the trade lists of every fund under the payload's "transactions".
void writeTransactions(Json& payload, const TransactionMap& transactions);

} // namespace varnelo
