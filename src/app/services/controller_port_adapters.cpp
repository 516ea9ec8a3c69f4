#include "app/services/controller_port_adapters.h"

#include "core/json/json.h"
#include "data/services/local/local_cache_service.h"
#include "data/services/refresh/fund_refresh_ledger.h"
#include "data/services/sync/supabase_auth_service.h"

namespace varnelo {

// ---- Account.

AppSessionState AccountServiceAdapter::currentSession() const {
    return service_.getCurrentSession();
}

QCoro::Task<> AccountServiceAdapter::sendOtp(std::string email) {
    auto sending = service_.sendOtp(std::move(email));
    co_await std::move(sending);
}

QCoro::Task<> AccountServiceAdapter::verifyOtp(std::string email, std::string code, OtpType type) {
    auto verifying = service_.verifyOtp(std::move(email), std::move(code), type);
    co_await std::move(verifying);
}

QCoro::Task<UsernameLoginResult> AccountServiceAdapter::signInWithUsername(std::string identifier,
                                                                           std::string password) {
    auto signingIn = service_.signInWithUsername(std::move(identifier), std::move(password));
    co_return co_await std::move(signingIn);
}

QCoro::Task<RegistrationStartResult>
AccountServiceAdapter::startRegistration(std::string email, std::string password, std::string username) {
    auto starting = service_.startRegistration(std::move(email), std::move(password), std::move(username));
    co_return co_await std::move(starting);
}

QCoro::Task<> AccountServiceAdapter::finalizeRegistration(std::string password, std::string username) {
    auto finalizing = service_.finalizeRegistration(std::move(password), std::move(username));
    co_await std::move(finalizing);
}

QCoro::Task<> AccountServiceAdapter::signOut() {
    auto signingOut = service_.signOut();
    co_await std::move(signingOut);
}

// ---- Local cache.

QCoro::Task<Json> LocalCacheServiceAdapter::loadPayload(std::string userId) {
    auto loading = cache_.loadPayload(std::move(userId));
    co_return co_await std::move(loading);
}

QCoro::Task<FundRefreshLedger> LocalCacheServiceAdapter::loadFundRefreshLedger(std::string userId) {
    co_return cache_.loadFundRefreshLedger(userId);
}

QCoro::Task<SyncMeta> LocalCacheServiceAdapter::loadSyncMeta(std::string userId) {
    co_return cache_.loadSyncMeta(userId);
}

QCoro::Task<MarkedPayload> LocalCacheServiceAdapter::markReleaseRefreshIfNeeded(Json payload,
                                                                                std::string releaseIdentity,
                                                                                std::string userId) {
    auto marking = cache_.markReleaseRefreshIfNeeded(std::move(payload), std::move(releaseIdentity),
                                                     std::move(userId), false);
    co_return co_await std::move(marking);
}

QCoro::Task<MarkedPayload> LocalCacheServiceAdapter::clearStaleValuationIfNeeded(Json payload, Instant now,
                                                                                 std::string userId) {
    auto marking = cache_.clearStaleValuationIfNeeded(std::move(payload), now, std::move(userId));
    co_return co_await std::move(marking);
}

QCoro::Task<> LocalCacheServiceAdapter::saveReleaseRefreshIdentity(std::string releaseIdentity,
                                                                   std::string userId) {
    cache_.saveReleaseRefreshIdentity(releaseIdentity, userId);
    co_return;
}

QCoro::Task<> LocalCacheServiceAdapter::saveValuationDayMarker(Instant now, std::string userId) {
    cache_.saveValuationDayMarker(now, userId);
    co_return;
}

QCoro::Task<> LocalCacheServiceAdapter::saveFundRefreshLedger(FundRefreshLedger ledger, std::string userId) {
    cache_.saveFundRefreshLedger(ledger, userId);
    co_return;
}

QCoro::Task<> LocalCacheServiceAdapter::clearUserPayload(std::string userId) {
    auto clearing = cache_.clearUserPayload(std::move(userId));
    co_await std::move(clearing);
}

QCoro::Task<> LocalCacheServiceAdapter::saveSyncFallbackIntent(Json intent, std::string userId) {
    auto saving = cache_.saveSyncFallbackIntent(std::move(intent), std::move(userId));
    co_await std::move(saving);
}

QCoro::Task<std::string> LocalCacheServiceAdapter::getOrCreateDeviceId() {
    co_return cache_.getOrCreateDeviceId();
}

} // namespace varnelo
