/*
 * Passes the detail screens' fetches straight on to the fund-data service. The methods are not
 * coroutines themselves: each returns the service's own task, so the caller awaits that task
 * directly and nothing here handles its result or failure.
 */
#include "features/fund_detail/fund_detail_source.h"

#include "core/json/json.h"
#include "data/services/market/fund_api_service.h"

namespace varnelo {

QCoro::Task<FundSummary> FundApiDetailSource::fetchFundDetail(std::string code,
                                                              std::optional<FundSummary> cached) {
    return api_.fetchFundDetail(std::move(code), std::move(cached));
}

QCoro::Task<FundTopHoldingsData> FundApiDetailSource::fetchFundTopHoldings(std::string code) {
    return api_.fetchFundTopHoldings(std::move(code));
}

QCoro::Task<Json> FundApiDetailSource::fetchFundRatingArtifact(std::string code) {
    return api_.fetchFundRatingArtifact(std::move(code));
}

QCoro::Task<Json> FundApiDetailSource::fetchFundPingzhongArtifacts(std::string code) {
    return api_.fetchFundPingzhongArtifacts(std::move(code));
}

// The page number and size go through unchecked, so a caller must pass values the service accepts.
QCoro::Task<FundHistoryPage> FundApiDetailSource::fetchFundHistoryPage(std::string code, int page,
                                                                       int pageSize, FundRequestScope scope) {
    return api_.fetchFundHistoryPage(std::move(code), page, pageSize, std::move(scope));
}

} // namespace varnelo
