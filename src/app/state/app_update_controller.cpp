/*
 * Checks whether a newer release exists and publishes the outcome as an immutable state or as an
 * error. initialize first publishes what is known locally, then, if the settings allow, runs a
 * check directly for a pending forced release or through the age test otherwise. The check itself
 * fetches the manifest, compares versions, stores its metadata and publishes. Code that resumes
 * after a wait first looks at the life flag and disposed_, and leaves without publishing if either
 * says the controller is gone.
 */
#include "app/state/app_update_controller.h"

#include "core/async/clock.h"
#include "core/errors/app_exception.h"
#include "core/log/log.h"
#include "core/platform/host_platform.h"
#include "data/services/app/system_settings_service.h"
#include "data/services/local/local_cache_service.h"

namespace varnelo {

// Fills in the installed version and the last version prompted for. The fields that come from a
// check keep their defaults, and the caller adds the last check time.
AppUpdateState AppUpdateState::initial(std::string version, std::int64_t buildNumber,
                                       std::optional<std::string> remindedVersion) {
    AppUpdateState state;
    state.currentVersion = std::move(version);
    state.currentBuildNumber = buildNumber;
    state.remindedVersion = std::move(remindedVersion);
    return state;
}

bool AppUpdateState::shouldPromptAutomatically() const {
    // A failed check carries over the earlier hasUpdate and latestVersion, so failure has to be
    // ruled out before they are read.
    if (checkFailed() || !hasUpdate || !latestVersion) {
        return false;
    }
    // With 1.4.0 as the latest, a reminder stored for 1.3.0, or none at all, prompts again; one
    // stored for 1.4.0 prompts only if the upgrade is forced.
    return forceUpgrade || remindedVersion != latestVersion;
}

AppUpdateController::AppUpdateController(LocalCacheService& cache, AppUpdateService& updateService,
                                         AppSystemSettingsService& settingsService, Clock& clock,
                                         QObject* parent)
    : QObject(parent)
    , cache_(cache)
    , updateService_(updateService)
    , settingsService_(settingsService)
    , clock_(clock) {}

// The life flag ends before the cancel, so a coroutine that resumes afterwards finds it ended.
// This is why those checks test life.alive() ahead of disposed_: the flag's watch is a local,
// while disposed_ belongs to an object that may no longer exist.
AppUpdateController::~AppUpdateController() {
    life_.end();
    dispose();
}

void AppUpdateController::dispose() {
    disposed_ = true;
    disposeToken_.cancel("版本检查已停止");
}

// Replaces the snapshot instead of editing it, so a reader holding the old pointer keeps a
// consistent state. The signal comes last, once state_ and error_ agree; at most one of them is
// set.
void AppUpdateController::_publish(AppUpdateState state) {
    state_ = std::make_shared<const AppUpdateState>(std::move(state));
    error_ = nullptr;
    emit updateStateChanged();
}

void AppUpdateController::_publishError(std::exception_ptr error) {
    state_.reset();
    error_ = std::move(error);
    emit updateStateChanged();
}

// When the stored metadata cannot be read, the check time and reminder come from the fallback
// state, or stay empty if that is null. The failure is logged and does not stop the check.
UpdateMeta AppUpdateController::_loadUpdateMeta(const std::shared_ptr<const AppUpdateState>& fallback) const {
    try {
        return cache_.loadUpdateMeta();
    } catch (...) {
        logFailure(LogName::appUpdateController, "更新检查元数据读取失败，继续检查远端清单",
                   std::current_exception());
    }
    UpdateMeta meta;
    if (fallback) {
        meta.lastCheckedAt = fallback->lastCheckedAt;
        meta.remindedVersion = fallback->remindedVersion;
    }
    return meta;
}

void AppUpdateController::_saveUpdateMeta(std::optional<Instant> lastCheckedAt,
                                          const std::optional<std::string>& version) {
    try {
        cache_.saveUpdateMeta(lastCheckedAt, version);
    } catch (...) {
        logFailure(LogName::appUpdateController, "更新检查元数据保存失败，保留本次检查结果",
                   std::current_exception());
    }
}

// Saves an empty value unless the release is both newer and forced, so a later check that finds no
// forced update clears what an earlier one stored.
void AppUpdateController::_rememberForcedVersion(const AppUpdateState& state) {
    try {
        cache_.saveForcedUpdateVersion(state.hasUpdate && state.forceUpgrade ? state.latestVersion
                                                                             : std::nullopt);
    } catch (...) {
        logFailure(LogName::appUpdateController, "更新检查元数据保存失败，保留本次检查结果",
                   std::current_exception());
    }
}

bool AppUpdateController::_forcedUpdatePending(const AppLocalVersion& installed) const {
    try {
        const auto forced = cache_.loadForcedUpdateVersion();
        // Compared with the installed version each time, so a stored version stops counting once
        // the install has reached it. The stored value has no build number, hence the empty last
        // argument.
        return forced && AppUpdateService::isRemoteVersionNewer(installed.version, installed.buildNumber,
                                                                *forced, std::nullopt);
    } catch (...) {
        logFailure(LogName::appUpdateController, "更新检查元数据读取失败，继续检查远端清单",
                   std::current_exception());
        return false;
    }
}

QCoro::Task<> AppUpdateController::initialize() {
    if (disposed_) {
        co_return;
    }
    const LifeFlag::Watch life = life_.watch();
    try {
        const AppLocalVersion installed = updateService_.getLocalVersion();
        const UpdateMeta meta = _loadUpdateMeta(state_);
        // A repeated call keeps the state already published.
        if (!state_) {
            AppUpdateState initial =
                AppUpdateState::initial(installed.version, installed.buildNumber, meta.remindedVersion);
            initial.lastCheckedAt = meta.lastCheckedAt;
            _publish(std::move(initial));
        }
        auto loading = settingsService_.load();
        const AppSystemSettings settings = co_await std::move(loading);
        // With automatic checks turned off the local state stays published, and checkForUpdates
        // still works when called directly.
        if (!life.alive() || disposed_ || !settings.autoCheckUpdates) {
            co_return;
        }
        // A forced release the install is still below is checked at every start, whatever the
        // 24-hour window says, so its prompt comes back after a restart.
        if (_forcedUpdatePending(installed)) {
            co_await checkForUpdates();
        } else {
            co_await checkIfStale();
        }
    } catch (...) {
        if (!life.alive() || disposed_) {
            co_return;
        }
        // An error replaces nothing: once a state exists it is kept and the failure is only
        // logged.
        if (!state_) {
            _publishError(std::current_exception());
        }
        logFailure(LogName::appUpdateController, "初始化更新检查失败，可手动重试", std::current_exception());
    }
}

QCoro::Task<> AppUpdateController::checkIfStale() {
    if (disposed_ || !state_) {
        co_return;
    }
    if (const auto last = state_->lastCheckedAt) {
        // An age of exactly kCheckInterval already counts as stale. Without any last check time
        // the test is skipped and the check runs.
        const Duration age = clock_.now() - *last;
        // A last check in the future (the clock was set back) does not hold the check off.
        if (age >= Duration::zero() && age < kCheckInterval) {
            co_return;
        }
    }
    co_await checkForUpdates();
}

QCoro::Task<> AppUpdateController::checkForUpdates() {
    if (disposed_) {
        co_return;
    }
    // _check has no guard of its own against overlapping runs, so it must be entered through
    // checkInFlight_.
    auto running = checkInFlight_.run([this] { return _check(); });
    co_await std::move(running);
}

QCoro::Task<> AppUpdateController::_check() {
    const LifeFlag::Watch life = life_.watch();
    // state_ can be replaced while the manifest is fetched; this pointer keeps the starting
    // snapshot alive for the failure path.
    const std::shared_ptr<const AppUpdateState> previous = state_;
    // Declared outside the try so that the handler can tell whether the installed version was
    // known before the failure.
    std::optional<AppLocalVersion> installed;
    try {
        if (previous) {
            installed = AppLocalVersion{previous->currentVersion, previous->currentBuildNumber};
        } else {
            installed = updateService_.getLocalVersion();
        }
        const UpdateMeta meta = _loadUpdateMeta(previous);
        auto fetching = updateService_.fetchManifest(disposeToken_);
        const AppUpdateManifest manifest = co_await std::move(fetching);
        if (!life.alive() || disposed_) {
            co_return;
        }
        // Starts from an empty state, so the message of an earlier failed check does not carry
        // over.
        AppUpdateState next;
        next.currentVersion = installed->version;
        next.currentBuildNumber = installed->buildNumber;
        next.hasUpdate = AppUpdateService::isRemoteVersionNewer(installed->version, installed->buildNumber,
                                                                manifest.latestVersion, manifest.versionCode);
        next.latestVersion = manifest.latestVersion;
        next.latestVersionCode = manifest.versionCode;
        next.apkUrl = manifest.apkUrl;
        next.releaseNotes = manifest.releaseNotes;
        next.forceUpgrade = manifest.forceUpgrade;
        next.lastCheckedAt = clock_.now();
        // Reads state_ again instead of previous, because markPrompted may have published a newer
        // reminder during the fetch.
        next.remindedVersion =
            state_ && state_->remindedVersion ? state_->remindedVersion : meta.remindedVersion;
        _saveUpdateMeta(next.lastCheckedAt, next.remindedVersion);
        _rememberForcedVersion(next);
        // A prompt recorded while the manifest was on its way is kept.
        if (state_ && state_->remindedVersion) {
            next.remindedVersion = state_->remindedVersion;
        }
        _publish(std::move(next));
    } catch (...) {
        if (!life.alive() || disposed_) {
            co_return;
        }
        // Happens only without a previous state, when reading the local version failed; there is
        // then no version to build a state from.
        if (!installed) {
            _publishError(std::current_exception());
            co_return;
        }
        // A failed check also counts as a check: its time is stored, so checkIfStale holds off for
        // the usual interval.
        const Instant now = clock_.now();
        _saveUpdateMeta(now, previous ? previous->remindedVersion : std::nullopt);
        // Keeps the release details found earlier, so a download link from the last successful
        // check remains usable after a failure.
        const std::shared_ptr<const AppUpdateState> base = state_ ? state_ : previous;
        AppUpdateState next = base ? *base : AppUpdateState{};
        next.currentVersion = installed->version;
        next.currentBuildNumber = installed->buildNumber;
        next.lastCheckedAt = now;
        next.message = std::string(kCheckFailedMessage);
        _publish(std::move(next));
    }
}

QCoro::Task<> AppUpdateController::markPrompted(std::string version) {
    if (disposed_ || !state_) {
        co_return;
    }
    // Saved with the unchanged check time, so showing a prompt does not push back the next check.
    // The version is moved only after this call.
    _saveUpdateMeta(state_->lastCheckedAt, version);
    AppUpdateState next = *state_;
    next.remindedVersion = std::move(version);
    _publish(std::move(next));
}

// Returns false when no state or link is known; otherwise the result is that of openReleaseLink.
bool AppUpdateController::openDownloadLink() {
    if (!state_ || !state_->apkUrl || state_->apkUrl->empty()) {
        return false;
    }
    return openReleaseLink(*state_->apkUrl);
}

bool AppUpdateController::openReleaseLink(std::string_view link) const {
    return !link.empty() && openWebLink(updateService_.host(), link);
}

} // namespace varnelo
