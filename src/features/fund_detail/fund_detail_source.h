#pragma once

#include "core/json/json_fwd.h"
#include "data/models/fund_models.h"
#include "data/services/market/fund_history_document.h"
#include "data/services/market/fund_request_scope.h"
#include "data/services/market/fund_top_holdings.h"

#include <QCoro/QCoroTask>

#include <optional>
#include <string>

namespace varnelo {

class FundApiService;

// What the detail screen fetches. The app hands in FundApiDetailSource; tests script one.
class FundDetailSource {
public:
    virtual ~FundDetailSource() = default;

    // The detail snapshot (blocks under its nested "raw"); `cached` only picks the valuation sources.
    virtual QCoro::Task<FundSummary> fetchFundDetail(std::string code, std::optional<FundSummary> cached) = 0;
    virtual QCoro::Task<FundTopHoldingsData> fetchFundTopHoldings(std::string code) = 0;
    // {"rating": ...} or the empty map.
    virtual QCoro::Task<Json> fetchFundRatingArtifact(std::string code) = 0;
    // The script's module caches with "pingzhongdata" and "periodReturns", or the empty map.
    virtual QCoro::Task<Json> fetchFundPingzhongArtifacts(std::string code) = 0;
    // One history page; the default scope is outside any scope.
    virtual QCoro::Task<FundHistoryPage> fetchFundHistoryPage(std::string code, int page, int pageSize,
                                                              FundRequestScope scope) = 0;
};

// The source over the app's fund-data service, which must outlive it. The service shares identical
// fetches in flight, so two groups asking for the same artifacts cost one request.
class FundApiDetailSource final : public FundDetailSource {
public:
    explicit FundApiDetailSource(FundApiService& api)
        : api_(api) {}

    QCoro::Task<FundSummary> fetchFundDetail(std::string code, std::optional<FundSummary> cached) override;
    QCoro::Task<FundTopHoldingsData> fetchFundTopHoldings(std::string code) override;
    QCoro::Task<Json> fetchFundRatingArtifact(std::string code) override;
    QCoro::Task<Json> fetchFundPingzhongArtifacts(std::string code) override;
    QCoro::Task<FundHistoryPage> fetchFundHistoryPage(std::string code, int page, int pageSize,
                                                      FundRequestScope scope) override;

private:
    FundApiService& api_;
};

} // namespace varnelo
