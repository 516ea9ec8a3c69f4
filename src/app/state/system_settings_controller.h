#pragma once

#include "core/async/shared_result.h"
#include "data/services/app/system_settings_service.h"

#include <QObject>

#include <memory>

namespace varnelo {

// Publishes the machine's desktop settings: null while the first load runs, then always a value.
// Changes of the hotkey and of starting with the session reach the host before they are
// published, so a refused value is never shown.
class AppSystemSettingsController : public QObject {
    Q_OBJECT

public:
    // `service` must outlive the controller. Starts initialize() without waiting.
    explicit AppSystemSettingsController(AppSystemSettingsService& service, QObject* parent = nullptr);
    ~AppSystemSettingsController() override;

    // Null while loading.
    std::shared_ptr<const AppSystemSettings> settings() const { return settings_; }
    // The published settings, or the defaults while none are loaded.
    AppSystemSettings effectiveSettings() const;
    // Completes once the first value has been published (at once when it has).
    QCoro::Task<> loaded() const;

    // Each completes when the change is stored, or fails (nothing changes when still loading).
    QCoro::Task<> updateHotkey(std::string text);
    QCoro::Task<> updateAutoStart(bool enabled);
    QCoro::Task<> updateAutoRefresh(bool enabled);
    QCoro::Task<> updateRefreshInterval(double minutes);
    QCoro::Task<> updateAutoCheckUpdates(bool enabled);

    AppSystemSettingsService& service() const { return service_; }

signals:
    void settingsChanged(std::shared_ptr<const AppSystemSettings> settings);

private:
    QCoro::Task<> _initialize();
    QCoro::Task<> _persist(AppSystemSettings settings);
    void _publish(AppSystemSettings settings);

    AppSystemSettingsService& service_;
    std::shared_ptr<const AppSystemSettings> settings_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<SharedResult<>> loaded_;
};

} // namespace varnelo

Q_DECLARE_METATYPE(std::shared_ptr<const varnelo::AppSystemSettings>)
