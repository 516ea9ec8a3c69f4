#pragma once

#include "data/models/fund_models.h"

#include <QCoro/QCoroTask>

#include <string>
#include <vector>

namespace varnelo {

class MarketDataPort;

// Turns what the user typed (a code or part of a name) into a ranked list of funds: the web search's
// results together with the followed funds that match, so a known fund is found even when the web
// search fails.
class FundSearchService {
public:
    // `market` must outlive the service.
    explicit FundSearchService(MarketDataPort& market)
        : market_(market) {}

    // Never fails. Empty, without a request, for a query that is blank. A web result wins over a
    // local fund of the same code. Ranked by how the match text (trimmed, lower case) meets each fund:
    // code prefix, name prefix, code contains, name contains, neither; then by code.
    QCoro::Task<std::vector<FundSummary>> search(std::string query,
                                                 std::vector<FundSummary> localFunds) const;

private:
    MarketDataPort& market_;
};

} // namespace varnelo
