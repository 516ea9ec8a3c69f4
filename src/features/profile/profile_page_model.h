/*
 * Gives the QML page one object to bind to, gathering account, reminder, sync, settings and
 * version state behind read-only properties. None of the properties has a setter: the page calls
 * an invokable such as setAutoStart, and new values come back through the notify signals. Work
 * that may wait is declared as coroutine flows returning a QCoro task. The collaborators arrive
 * together in Dependencies, and the two sub-models live inside the object as members.
 */
#pragma once

#include "features/profile/profile_account_model.h"
#include "features/profile/profile_reminder_model.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace varnelo {

// Forward declarations are enough because the header uses these types through references,
// pointers, a shared_ptr or a function signature. Code that builds, copies or opens one of them
// needs its full header.
class AppSystemSettingsController;
class AppUpdateController;
class AvatarSelectionController;
class HostPlatform;
class SnackBarService;
class UiPort;
class VarneloController;
class VarneloStateModel;
struct AppUpdateState;
struct VarneloDataState;

// The 我的 page: the account header and forms (ProfileAccountModel), the system settings card, the
// reminder card (ProfileReminderModel), the manual sync card, the version card and sign-out. The
// flows wait for the user through the UI port and go on after each wait only while the model
// exists; switches and the drop-down always show the published settings, so a refused change
// snaps back.
class ProfilePageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the app scope")
    Q_PROPERTY(varnelo::ProfileAccountModel* account READ account CONSTANT)
    Q_PROPERTY(varnelo::ProfileReminderModel* reminder READ reminder CONSTANT)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY sessionChanged)
    Q_PROPERTY(QString accountName READ accountName NOTIFY sessionChanged)
    Q_PROPERTY(QString userEmail READ userEmail NOTIFY sessionChanged)
    Q_PROPERTY(QVariant avatarIndex READ avatarIndex NOTIFY avatarChanged)
    Q_PROPERTY(bool avatarTappable READ avatarTappable NOTIFY avatarChanged)
    Q_PROPERTY(bool syncRunning READ syncRunning NOTIFY syncChanged)
    Q_PROPERTY(bool syncButtonsEnabled READ syncButtonsEnabled NOTIFY syncChanged)
    Q_PROPERTY(bool syncingFromCloud READ syncingFromCloud NOTIFY syncChanged)
    Q_PROPERTY(QString overlayMessage READ overlayMessage NOTIFY syncChanged)
    Q_PROPERTY(QString lastSyncText READ lastSyncText NOTIFY syncChanged)
    Q_PROPERTY(QString lastRefreshText READ lastRefreshText NOTIFY syncChanged)
    Q_PROPERTY(QString lastSyncMessage READ lastSyncMessage NOTIFY syncChanged)
    Q_PROPERTY(QString hotkeySubtitle READ hotkeySubtitle NOTIFY settingsChanged)
    Q_PROPERTY(bool autoStart READ autoStart NOTIFY settingsChanged)
    Q_PROPERTY(bool autoRefresh READ autoRefresh NOTIFY settingsChanged)
    Q_PROPERTY(bool autoCheckUpdates READ autoCheckUpdates NOTIFY settingsChanged)
    Q_PROPERTY(QString refreshIntervalSubtitle READ refreshIntervalSubtitleText NOTIFY settingsChanged)
    Q_PROPERTY(int refreshIntervalIndex READ refreshIntervalIndex NOTIFY settingsChanged)
    Q_PROPERTY(QStringList refreshIntervalOptions READ refreshIntervalOptions CONSTANT)
    Q_PROPERTY(QString currentVersionText READ currentVersionText NOTIFY versionChanged)
    Q_PROPERTY(bool hasUpdate READ hasUpdate NOTIFY versionChanged)
    Q_PROPERTY(QString latestVersionText READ latestVersionText NOTIFY versionChanged)

public:
    // The enum is not registered with Q_ENUM, so runSync takes the direction as text while
    // syncFlow takes this type.
    enum class SyncDirection { remoteToLocal, localToRemote };

    static const QString kSyncConfirmKind;
    static const QString kClearCloudKind;

    // The reference members must be bound when the struct is built and do not own what they refer
    // to. Those objects have to outlive the page model, which keeps the struct in deps_.
    struct Dependencies {
        VarneloController& controller;
        VarneloStateModel& session;
        AppSystemSettingsController& settings;
        AppUpdateController& updates;
        UiPort& port;
        SnackBarService& snackBars;
        HostPlatform& host;
        Clock& clock;
        ProfileAccountPort& account;
        AppNotificationService& reminderLocal;
        ProfileReminderCloudPort& reminderCloud;
        // The product web site's origin (the account-security page).
        QString webBaseUrl;
        // The avatar choice of a signed-in user; none: no avatar choice (default picture).
        std::function<AvatarSelectionController*(const std::string& userId, const std::string& email)>
            avatarFor;
    };

    explicit ProfilePageModel(Dependencies dependencies, QObject* parent = nullptr);
    ~ProfilePageModel() override;

    // Hands out the address of a member, so the pointer stays the same and is valid exactly as
    // long as the page model. That is why the property can be CONSTANT.
    ProfileAccountModel* account() { return &account_; }
    ProfileReminderModel* reminder() { return &reminder_; }
    bool signedIn() const;
    QString accountName() const;
    QString userEmail() const;
    QVariant avatarIndex() const;
    // Follows avatar_ directly, so any code that sets or clears avatar_ has to emit avatarChanged
    // or the page keeps the old answer.
    bool avatarTappable() const { return avatar_ != nullptr; }
    bool syncRunning() const { return syncRunning_; }
    bool syncButtonsEnabled() const;
    bool syncingFromCloud() const;
    QString overlayMessage() const;
    QString lastSyncText() const;
    QString lastRefreshText() const;
    QString lastSyncMessage() const;
    QString hotkeySubtitle() const;
    bool autoStart() const;
    bool autoRefresh() const;
    bool autoCheckUpdates() const;
    QString refreshIntervalSubtitleText() const;
    int refreshIntervalIndex() const;
    // Declared CONSTANT, so bindings get no signal for it; a list that changed at run time would
    // not reach the page.
    QStringList refreshIntervalOptions() const;
    QString currentVersionText() const;
    bool hasUpdate() const;
    QString latestVersionText() const;

    Q_INVOKABLE void editHotkey();
    Q_INVOKABLE void setAutoStart(bool enabled);
    Q_INVOKABLE void setAutoRefresh(bool enabled);
    Q_INVOKABLE void setRefreshIntervalIndex(int index);
    Q_INVOKABLE void setAutoCheckUpdates(bool enabled);
    // "remoteToLocal" or "localToRemote".
    Q_INVOKABLE void runSync(const QString& direction);
    Q_INVOKABLE void checkForUpdates();
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void openAccountSecurity();
    Q_INVOKABLE void advanceAvatar();

    // These flows return a task that a C++ caller can await to its end, while the invokables above
    // return nothing to QML.
    QCoro::Task<> editHotkeyFlow();
    QCoro::Task<> autoStartFlow(bool enabled);
    QCoro::Task<> syncFlow(SyncDirection direction);
    QCoro::Task<> checkForUpdatesFlow();
    // The state is passed by value because a coroutine copies its parameters into its own frame; a
    // reference could dangle after the first wait.
    QCoro::Task<> showUpdateDialogFlow(AppUpdateState state);
    QCoro::Task<> signOutFlow();

signals:
    void sessionChanged();
    void avatarChanged();
    // Seven properties hang on this one signal, so their underlying values should agree with each
    // other before it is emitted.
    void syncChanged();
    void settingsChanged();
    void versionChanged();

private:
    void _onSession();
    void _onState(const std::shared_ptr<const VarneloDataState>& state);
    void _snack(const QString& text);

    // Members are initialised in declaration order, so deps_ has to stay above account_ and
    // reminder_ for them to be built from it. Destruction runs the other way round.
    Dependencies deps_;
    ProfileAccountModel account_;
    ProfileReminderModel reminder_;
    AvatarSelectionController* avatar_ = nullptr;
    // A default-constructed connection is not connected, and disconnecting it does nothing.
    QMetaObject::Connection avatarConnection_;
    bool syncRunning_ = false;
};

} // namespace varnelo
