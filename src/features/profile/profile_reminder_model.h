#pragma once

#include "core/async/clock.h"
#include "core/json/json_fwd.h"
#include "data/services/local/notification_service.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <string>

namespace varnelo {

struct AppUserConfigPayload;
class UiPort;
class UserConfigSyncService;

// The cloud side of the reminder settings: the user's document and the verified settings write.
class ProfileReminderCloudPort {
public:
    virtual ~ProfileReminderCloudPort() = default;
    virtual QCoro::Task<AppUserConfigPayload> fetchCurrentPayload(std::string userId) = 0;
    virtual QCoro::Task<> saveNotificationSettings(bool fundEnabled, std::string reminderTime,
                                                   std::string userId) = 0;
};

class UserConfigReminderCloudPort final : public ProfileReminderCloudPort {
public:
    explicit UserConfigReminderCloudPort(UserConfigSyncService& service);
    QCoro::Task<AppUserConfigPayload> fetchCurrentPayload(std::string userId) override;
    QCoro::Task<> saveNotificationSettings(bool fundEnabled, std::string reminderTime,
                                           std::string userId) override;

private:
    UserConfigSyncService& service_;
};

// The reminder card: the signed-in user's fund-reminder switch and time. A load per user (local
// copy; a pending upload retried; else the cloud document) and every save bump generations, so a
// late result of an older load or save never reaches the card; a save writes the pending record
// and the local copy before the cloud.
class ProfileReminderModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the profile page model")
    Q_PROPERTY(QString reminderTime READ reminderTime NOTIFY changed)
    Q_PROPERTY(QString timeSubtitle READ timeSubtitle NOTIFY changed)
    Q_PROPERTY(bool fundEnabled READ fundEnabled NOTIFY changed)
    Q_PROPERTY(bool loadedForCurrent READ loadedForCurrent NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(bool timeRowEnabled READ timeRowEnabled NOTIFY changed)
    Q_PROPERTY(bool switchEnabled READ switchEnabled NOTIFY changed)

public:
    static const QString kTimePickerKind;

    struct Dependencies {
        AppNotificationService& local;
        ProfileReminderCloudPort& cloud;
        UiPort& port;
        Clock& clock;
        // The signed-in user's id, none while signed out.
        std::function<std::optional<std::string>()> currentUserId;
        std::function<void(const QString&)> snackBar;
    };

    explicit ProfileReminderModel(Dependencies dependencies, QObject* parent = nullptr);
    ~ProfileReminderModel() override;

    const AppNotificationSettings& settings() const { return settings_; }
    QString reminderTime() const { return QString::fromStdString(settings_.adjustmentTime()); }
    QString timeSubtitle() const;
    bool fundEnabled() const { return settings_.fundEnabled(); }
    bool loadedForCurrent() const;
    bool saving() const { return saving_; }
    bool timeRowEnabled() const;
    bool switchEnabled() const;

    // The first load, for no user (the page's start).
    void start();
    // The session changed: a different user gets one load on a later turn.
    void sessionChanged();
    // A publication of the controller: settings changed on another device reach the card.
    void publishedPayloadChanged(const Json& rawPayload);

    QCoro::Task<> load(std::optional<std::string> userId);
    // True when the settings reached the cloud.
    QCoro::Task<bool> updateSettings(AppNotificationSettings settings);
    QCoro::Task<> pickTimeFlow();

    Q_INVOKABLE void setFundEnabled(bool enabled);
    Q_INVOKABLE void pickTime();

signals:
    void changed();

private:
    bool _isCurrentUser(const std::optional<std::string>& userId) const;

    Dependencies deps_;
    AppNotificationSettings settings_;
    bool loaded_ = false;
    std::optional<std::string> loadedUserId_;
    std::optional<std::string> requestedUserId_;
    int loadGeneration_ = 0;
    int saveGeneration_ = 0;
    bool saving_ = false;
    TimerHandle scheduledLoad_;
};

} // namespace varnelo
