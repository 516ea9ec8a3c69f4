#pragma once

#include "core/async/cancel_token.h"
#include "core/async/instant.h"
#include "core/async/life_flag.h"
#include "core/async/single_flight.h"
#include "data/services/app/app_update_service.h"

#include <QObject>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnelo {

class AppSystemSettingsService;
class Clock;
class LocalCacheService;
struct UpdateMeta;

// What the update check knows: the installed version, the newest release and what the user has
// been prompted about.
struct AppUpdateState {
    std::string currentVersion;
    std::int64_t currentBuildNumber = 0;
    bool hasUpdate = false;
    std::optional<std::string> latestVersion;
    std::optional<std::int64_t> latestVersionCode;
    std::optional<std::string> apkUrl;
    std::vector<std::string> releaseNotes;
    bool forceUpgrade = false;
    std::optional<Instant> lastCheckedAt;
    // Set only by a failed check.
    std::optional<std::string> message;
    std::optional<std::string> remindedVersion;

    static AppUpdateState initial(std::string version, std::int64_t buildNumber,
                                  std::optional<std::string> remindedVersion);

    bool checkFailed() const { return message && !message->empty(); }
    // An update the user has not been prompted about; a forced update prompts every time (the
    // home shell shows it once per run), so a restart never lets an outdated install slip past it.
    bool shouldPromptAutomatically() const;
    bool operator==(const AppUpdateState&) const = default;
};

// Runs the update check (daily when automatic checks are on, or by hand) and publishes its state:
// loading (no state, no error), a state, or an error when not even the installed version could be
// read. UI thread only; at most one check runs at a time.
class AppUpdateController : public QObject {
    Q_OBJECT

public:
    static constexpr std::string_view kCheckFailedMessage = "版本检查失败，请检查网络后重试";
    static constexpr Duration kCheckInterval = std::chrono::hours(24);

    // Everything given must outlive the controller.
    AppUpdateController(LocalCacheService& cache, AppUpdateService& updateService,
                        AppSystemSettingsService& settingsService, Clock& clock, QObject* parent = nullptr);
    ~AppUpdateController() override;

    std::shared_ptr<const AppUpdateState> state() const { return state_; }
    // The failure published when the installed version could not be read.
    std::exception_ptr error() const { return error_; }
    bool isLoading() const { return !state_ && !error_; }

    // Started by the owner without waiting.
    QCoro::Task<> initialize();
    QCoro::Task<> checkIfStale();
    QCoro::Task<> checkForUpdates();
    QCoro::Task<> markPrompted(std::string version);
    // Opens the published download link in the browser when it is an https link (see
    // openWebLink); true when it was opened.
    bool openDownloadLink();
    // Opens a release's download link (the one a dialog shows) under the same rule.
    bool openReleaseLink(std::string_view link) const;

    // A check is running (its request may still be in flight).
    bool isChecking() const { return checkInFlight_.isRunning(); }
    // Starts no check after this, and ends the request of a check in flight: the check is over a
    // turn later, long before the request's own time limit (the shut-down waits for it).
    void dispose();
    bool isDisposed() const { return disposed_; }

signals:
    void updateStateChanged();

private:
    QCoro::Task<> _check();
    UpdateMeta _loadUpdateMeta(const std::shared_ptr<const AppUpdateState>& fallback) const;
    void _saveUpdateMeta(std::optional<Instant> lastCheckedAt, const std::optional<std::string>& version);
    void _rememberForcedVersion(const AppUpdateState& state);
    bool _forcedUpdatePending(const AppLocalVersion& installed) const;
    void _publish(AppUpdateState state);
    void _publishError(std::exception_ptr error);

    LocalCacheService& cache_;
    AppUpdateService& updateService_;
    AppSystemSettingsService& settingsService_;
    Clock& clock_;
    SingleFlight<> checkInFlight_;
    std::shared_ptr<const AppUpdateState> state_;
    std::exception_ptr error_;
    bool disposed_ = false;
    // Cancelled by dispose(): ends the manifest request.
    CancelToken disposeToken_;
    LifeFlag life_;
};

} // namespace varnelo
