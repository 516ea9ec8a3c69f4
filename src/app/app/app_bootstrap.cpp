/*
 * Prepares what the program needs before its first frame. bootstrap() clears the legacy cache,
 * reads the release identity, sets up the shared backend client and then restores the signed-in
 * user's stored payload. The order matters: the restore looks the user up through the shared
 * client and hands the release identity to the cache. Parsing and decoding run on the database
 * worker, and the result returns to the awaiting coroutine as a shared immutable state.
 */
#include "app/app/app_bootstrap.h"

#include "app/config/app_env.h"
#include "core/async/clock.h"
#include "core/errors/app_exception.h"
#include "core/log/log.h"
#include "core/log/step_probe.h"
#include "core/platform/host_platform.h"
#include "core/storage/key_value_store.h"
#include "core/supabase/session_secret_store.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/local/local_cache_service.h"
#include "data/services/portfolio/payload_codec.h"

namespace varnelo {

std::string compiledReleaseIdentity() {
    return std::string(VARNELO_VERSION) + "+" + std::string(VARNELO_BUILD_NUMBER);
}

std::string hostReleaseIdentity(const HostPlatform& host) {
    const HostVersionInfo info = host.versionInfo();
    return info.version + "+" + info.buildNumber;
}

SupabaseClientConfig backendConfigFromBuildSettings() {
    SupabaseClientConfig config;
    config.url = AppEnv::supabaseUrl();
    config.anonKey = AppEnv::supabaseAnonKey();
    return config;
}

// whileRestoring keeps its empty default here; a caller with work to run during the restore sets
// it on the returned value.
BootstrapEnvironment appBootstrapEnvironment() {
    return BootstrapEnvironment{
        .clock = Clock::system(),
        .store = KeyValueStore::shared(),
        .database = AppCacheDatabase::shared(),
        .backend = backendConfigFromBuildSettings(),
        .sessionStore = {},
        .readReleaseIdentity = compiledReleaseIdentity,
    };
}

namespace {

// A missing reader is turned into an exception so that it takes the same logged path as a reader
// that throws. No exception from either leaves this function.
std::string _readReleaseIdentity(const BootstrapEnvironment& environment) {
    try {
        if (!environment.readReleaseIdentity) {
            throw AppException("无法读取应用版本");
        }
        return environment.readReleaseIdentity();
    } catch (...) {
        logFailure(LogName::varneloBootstrap, "读取应用版本失败，继续使用空版本标识",
                   std::current_exception());
        return {};
    }
}

// Gives null when nobody is signed in, but throws when there is no shared client; bootstrap()
// catches that. In both cases whileParsing has not been passed on and does not run.
QCoro::Task<std::shared_ptr<const VarneloDataState>>
_restoreSignedInState(LocalCacheService& cache, std::string releaseIdentity,
                      std::function<void()> whileParsing) {
    SupabaseClient* client = SupabaseClient::shared();
    if (client == nullptr) {
        throw AppException("Supabase 未初始化");
    }
    const std::optional<SupabaseUser> user = client->auth().currentUser();
    if (!user) {
        co_return std::shared_ptr<const VarneloDataState>();
    }
    const std::string userId = user->id;
    // Read before the load: the store is this thread's, and the decode runs in the load's job on the
    // database worker, beside the UI thread's `whileParsing`.
    const SyncMeta meta = cache.loadSyncMeta(userId);
    const auto decoded = std::make_shared<std::shared_ptr<const VarneloDataState>>();
    // The marked payload is saved from the decoded state, which shares it: a copy for the save
    // cost the start a whole payload.
    auto loading = cache.loadReleaseMarkedPayload(
        userId, releaseIdentity, std::move(whileParsing), [decoded, meta](MarkedPayload& marked) {
            // Leaves the decoded state null and the payload unmoved, so the save further down can
            // still write that payload.
            if (!marked.payload.is_object() || marked.payload.empty()) {
                return;
            }
            const ScopedStep step("payload decode");
            *decoded =
                PayloadCodec().decode(std::move(marked.payload), {.lastRefreshAt = meta.lastRefreshAt,
                                                                  .lastSyncAt = meta.lastSyncAt,
                                                                  .lastSyncMessage = meta.lastSyncMessage});
        });
    MarkedPayload marked = co_await std::move(loading);
    // The payload has been moved away once it was decoded. That is why the save takes rawPayload
    // from the state if there is one and uses marked.payload only when the state is null.
    const bool unsaved = marked.unsaved;
    std::shared_ptr<const VarneloDataState> state = std::move(*decoded);
    if (unsaved) {
        auto saving = cache.saveReleaseMarkedPayload(state ? state->rawPayload
                                                           : SharedValue<Json>(std::move(marked.payload)),
                                                     std::move(releaseIdentity), userId);
        co_await std::move(saving);
    }
    co_return state;
}

} // namespace

QCoro::Task<BootstrapContext> bootstrap(BootstrapEnvironment environment) {
    // Lives in this coroutine's frame, so the reference given to the restore stays valid across
    // the awaits.
    LocalCacheService cache(environment.store, environment.clock, environment.database);
    auto migrating = cache.clearLegacyFundCacheIfNeeded();
    co_await std::move(migrating);

    BootstrapContext context;
    context.releaseIdentity = _readReleaseIdentity(environment);

    // With an incomplete configuration no client is set up here. If none exists from before, the
    // restore throws and the start goes on with a null state.
    if (environment.backend.isComplete()) {
        std::unique_ptr<SessionSecretStore> sessions =
            environment.sessionStore ? environment.sessionStore() : nullptr;
        auto initializing =
            SupabaseClient::initializeShared(environment.backend, environment.clock, std::move(sessions));
        co_await std::move(initializing);
    }

    // Covers the restore alone. An exception from the cache migration or the client set-up leaves
    // bootstrap() and reaches whoever awaits it.
    try {
        auto restoring =
            _restoreSignedInState(cache, context.releaseIdentity, std::move(environment.whileRestoring));
        context.initialState = co_await std::move(restoring);
    } catch (...) {
        logFailure(LogName::varneloBootstrap, "恢复本地账号状态失败，继续使用启动快照",
                   std::current_exception());
        context.initialState = nullptr;
    }
    co_return context;
}

} // namespace varnelo
