#pragma once

#include "data/services/market/fund_api_service.h"
#include "data/services/refresh/refresh_schedule_service.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace varnelo {

// What the ranking page reads of the market data: the stored round, page refreshes, the background
// round and the schedule decision. The app hands in FundApiRankingPort; tests a scripted fake.
class MarketRankingPort {
public:
    virtual ~MarketRankingPort() = default;

    virtual QCoro::Task<std::optional<ValuationRankingRoundResult>> getCachedRankingRound() = 0;
    virtual QCoro::Task<std::optional<ValuationRankingRoundResult>> refreshRankingPage(int page) = 0;
    virtual bool isRankingRoundFresh(const std::optional<ValuationRankingRoundResult>& round,
                                     int page) const = 0;
    virtual void refreshRankingRoundBackground(RankingRoundHandler onRoundUpdated, int focusPage,
                                               std::function<bool()> shouldContinue) = 0;
    virtual QCoro::Task<RefreshScheduleDecision> resolveSchedule(Instant now) = 0;
};

// The port over the app's fund data service and schedule service (both outlive it).
class FundApiRankingPort final : public MarketRankingPort {
public:
    FundApiRankingPort(FundApiService& api, const RefreshScheduleService& schedule)
        : api_(api)
        , schedule_(schedule) {}

    QCoro::Task<std::optional<ValuationRankingRoundResult>> getCachedRankingRound() override {
        return api_.getCachedRankingRound();
    }
    QCoro::Task<std::optional<ValuationRankingRoundResult>> refreshRankingPage(int page) override {
        return api_.refreshRankingPage(page);
    }
    bool isRankingRoundFresh(const std::optional<ValuationRankingRoundResult>& round,
                             int page) const override {
        return api_.isRankingRoundFresh(round, page);
    }
    void refreshRankingRoundBackground(RankingRoundHandler onRoundUpdated, int focusPage,
                                       std::function<bool()> shouldContinue) override {
        api_.refreshRankingRoundBackground(std::move(onRoundUpdated), focusPage, std::move(shouldContinue));
    }
    QCoro::Task<RefreshScheduleDecision> resolveSchedule(Instant now) override {
        return schedule_.resolve(now);
    }

private:
    FundApiService& api_;
    const RefreshScheduleService& schedule_;
};

} // namespace varnelo
