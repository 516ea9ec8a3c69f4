#pragma once

#include "app/services/controller_ports.h"

namespace varnelo {

class LocalCacheService;
class SupabaseAuthService;

// The controller's collaborators over the real services. Each adapter forwards every call unchanged;
// the service must outlive the adapter.

class AccountServiceAdapter final : public AccountPort {
public:
    explicit AccountServiceAdapter(SupabaseAuthService& service)
        : service_(service) {}

    AppSessionState currentSession() const override;
    QCoro::Task<> sendOtp(std::string email) override;
    QCoro::Task<> verifyOtp(std::string email, std::string code, OtpType type) override;
    QCoro::Task<UsernameLoginResult> signInWithUsername(std::string identifier,
                                                        std::string password) override;
    QCoro::Task<RegistrationStartResult> startRegistration(std::string email, std::string password,
                                                           std::string username) override;
    QCoro::Task<> finalizeRegistration(std::string password, std::string username) override;
    QCoro::Task<> signOut() override;

private:
    SupabaseAuthService& service_;
};

class LocalCacheServiceAdapter final : public LocalCachePort {
public:
    explicit LocalCacheServiceAdapter(LocalCacheService& cache)
        : cache_(cache) {}

    QCoro::Task<Json> loadPayload(std::string userId) override;
    QCoro::Task<FundRefreshLedger> loadFundRefreshLedger(std::string userId) override;
    QCoro::Task<SyncMeta> loadSyncMeta(std::string userId) override;
    QCoro::Task<MarkedPayload> markReleaseRefreshIfNeeded(Json payload, std::string releaseIdentity,
                                                          std::string userId) override;
    QCoro::Task<MarkedPayload> clearStaleValuationIfNeeded(Json payload, Instant now,
                                                           std::string userId) override;
    QCoro::Task<> saveReleaseRefreshIdentity(std::string releaseIdentity, std::string userId) override;
    QCoro::Task<> saveValuationDayMarker(Instant now, std::string userId) override;
    QCoro::Task<> saveFundRefreshLedger(FundRefreshLedger ledger, std::string userId) override;
    QCoro::Task<> clearUserPayload(std::string userId) override;
    QCoro::Task<> saveSyncFallbackIntent(Json intent, std::string userId) override;
    QCoro::Task<std::string> getOrCreateDeviceId() override;

private:
    LocalCacheService& cache_;
};

} // namespace varnelo
