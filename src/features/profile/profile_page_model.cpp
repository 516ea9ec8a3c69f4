/*
 * Backs the profile page: it turns the session, sync, settings and update state into display
 * values and runs the page's actions as coroutines. Changes arrive through controller signals and
 * are passed on as the page's own, while the getters read the controllers afresh, so little is
 * stored beyond the sync flag and the current avatar controller. An action that needs an answer
 * awaits a dialog through deps_.port, checks that the model still exists, then calls a controller
 * and reports in the snack bar. The account form and the reminder are child models that get their
 * dependencies and session news from here.
 */
#include "features/profile/profile_page_model.h"

#include "app/models/varnelo_state_model.h"
#include "app/state/app_update_controller.h"
#include "app/state/avatar_selection_controller.h"
#include "app/state/system_settings_controller.h"
#include "app/state/varnelo_controller.h"
#include "app/widgets/snack_bar_service.h"
#include "app/widgets/ui_port.h"
#include "core/async/detach.h"
#include "core/errors/app_exception.h"
#include "core/platform/host_platform.h"
#include "core/text/plain_text.h"
#include "data/models/varnelo_data_state.h"
#include "features/home/update/update_dialog_model.h"
#include "features/profile/profile_texts.h"

#include <QPointer>
#include <QVariantList>
#include <QVariantMap>

#include <algorithm>
#include <cmath>

namespace varnelo {

// The kind of a dialog request is the resource path of its QML file, so moving or renaming that
// file means changing it here as well.
const QString ProfilePageModel::kSyncConfirmKind =
    QStringLiteral("qrc:/Varnelo/features/profile/SyncConfirmDialog.qml");
const QString ProfilePageModel::kClearCloudKind =
    QStringLiteral("qrc:/Varnelo/features/profile/ClearCloudDialog.qml");

namespace {

// Keeps "signed out" (nullopt) apart from a signed-in user, whose id is passed on as it stands.
std::optional<std::string> _profileSessionUser(const VarneloStateModel& session) {
    if (!session.signedIn()) {
        return std::nullopt;
    }
    return session.userId().toStdString();
}

} // namespace

// The child models are built from deps_, not from the moved-from parameter, so deps_ has to be
// declared before them in the class. Their callbacks capture this and run later, when the whole
// model exists.
ProfilePageModel::ProfilePageModel(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , deps_(std::move(dependencies))
    , account_(
          deps_.account, [this](const QString& text) { _snack(text); }, this)
    , reminder_(ProfileReminderModel::Dependencies{
                    .local = deps_.reminderLocal,
                    .cloud = deps_.reminderCloud,
                    .port = deps_.port,
                    .clock = deps_.clock,
                    .currentUserId = [this] { return _profileSessionUser(deps_.session); },
                    .snackBar = [this](const QString& text) { _snack(text); },
                },
                this) {
    connect(&deps_.session, &VarneloStateModel::sessionChanged, this, &ProfilePageModel::_onSession);
    connect(&deps_.controller, &VarneloController::stateChanged, this, &ProfilePageModel::_onState);
    connect(&deps_.settings, &AppSystemSettingsController::settingsChanged, this,
            &ProfilePageModel::settingsChanged);
    connect(&deps_.updates, &AppUpdateController::updateStateChanged, this,
            &ProfilePageModel::versionChanged);
    // The signals are connected before this point, and the closing _onSession() call supplies the
    // first state, because a session that is already there would not signal again. reminder_ is
    // started before that call tells it about the session.
    account_.restoreRememberedLoginFields();
    reminder_.start();
    _onSession();
}

ProfilePageModel::~ProfilePageModel() = default;

void ProfilePageModel::_snack(const QString& text) {
    deps_.snackBars.show(text, SnackBarService::kDefaultDuration);
}

void ProfilePageModel::_onSession() {
    AvatarSelectionController* avatar = nullptr;
    const QString userId = deps_.session.userId();
    // avatarFor is tested too because it may be unset; without it, or without a user id, the page
    // has no avatar controller.
    if (deps_.session.signedIn() && !userId.isEmpty() && deps_.avatarFor) {
        avatar = deps_.avatarFor(userId.toStdString(), deps_.session.userEmail().toStdString());
    }
    // A session signal that yields the same controller keeps the existing connection and does not
    // announce an avatar change.
    if (avatar != avatar_) {
        // The old controller has to be cut off first, or its index changes would still refresh the
        // page after a change of user. On the first run the connection is empty and this does
        // nothing.
        disconnect(avatarConnection_);
        avatar_ = avatar;
        if (avatar_) {
            avatarConnection_ = connect(avatar_, &AvatarSelectionController::avatarIndexChanged, this,
                                        &ProfilePageModel::avatarChanged);
        }
        emit avatarChanged();
    }
    reminder_.sessionChanged();
    emit sessionChanged();
    // The sync buttons depend on being signed in, so a session change has to refresh them as well.
    emit syncChanged();
}

void ProfilePageModel::_onState(const std::shared_ptr<const VarneloDataState>& state) {
    emit syncChanged();
    // A null state still refreshes the sync card, whose getters handle it. A state that is present
    // must carry a rawPayload, since it is dereferenced here.
    if (state) {
        reminder_.publishedPayloadChanged(*state->rawPayload);
    }
}

bool ProfilePageModel::signedIn() const {
    return deps_.session.signedIn();
}

QString ProfilePageModel::accountName() const {
    if (!signedIn()) {
        return QStringLiteral("未登录");
    }
    const QString email = deps_.session.userEmail();
    return email.isEmpty() ? QStringLiteral("已登录") : email;
}

QString ProfilePageModel::userEmail() const {
    return signedIn() ? deps_.session.userEmail() : QString();
}

// With no avatar controller the QVariant is invalid, which QML sees as undefined and can tell
// apart from index 0.
QVariant ProfilePageModel::avatarIndex() const {
    return avatar_ ? QVariant(avatar_->avatarIndex()) : QVariant();
}

void ProfilePageModel::advanceAvatar() {
    if (avatar_) {
        avatar_->advance();
    }
}

bool ProfilePageModel::syncingFromCloud() const {
    const auto state = deps_.controller.state();
    return state && state->isSyncingFromCloud;
}

// syncRunning_ covers a run started on this page, including its open dialogs; syncingFromCloud()
// covers one the controller reports by itself.
bool ProfilePageModel::syncButtonsEnabled() const {
    return signedIn() && !syncRunning_ && !syncingFromCloud();
}

QString ProfilePageModel::overlayMessage() const {
    const auto state = deps_.controller.state();
    // A missing state, a missing message and an empty message all lead to the default text.
    if (state && state->syncOverlayMessage && !state->syncOverlayMessage->empty()) {
        return QString::fromStdString(*state->syncOverlayMessage);
    }
    return QStringLiteral("请稍候，正在同步您的数据");
}

QString ProfilePageModel::lastSyncText() const {
    const auto state = deps_.controller.state();
    // A state that does not exist yet is treated like one without a time, so both show the
    // placeholder text.
    return formatProfileStatusTime(state ? state->lastSyncAt : std::nullopt, QStringLiteral("尚未同步"));
}

QString ProfilePageModel::lastRefreshText() const {
    const auto state = deps_.controller.state();
    return formatProfileStatusTime(state ? state->lastRefreshAt : std::nullopt, QStringLiteral("尚未刷新"));
}

QString ProfilePageModel::lastSyncMessage() const {
    const auto state = deps_.controller.state();
    return state && state->lastSyncMessage ? QString::fromStdString(*state->lastSyncMessage) : QString();
}

QString ProfilePageModel::hotkeySubtitle() const {
    const std::string hotkey = deps_.settings.effectiveSettings().hotkey;
    return hotkey.empty() ? QStringLiteral("Windows 桌面端可用") : QString::fromStdString(hotkey);
}

bool ProfilePageModel::autoStart() const {
    return deps_.settings.effectiveSettings().autoStart;
}

bool ProfilePageModel::autoRefresh() const {
    return deps_.settings.effectiveSettings().autoRefresh;
}

bool ProfilePageModel::autoCheckUpdates() const {
    return deps_.settings.effectiveSettings().autoCheckUpdates;
}

QString ProfilePageModel::refreshIntervalSubtitleText() const {
    return refreshIntervalSubtitle(deps_.settings.effectiveSettings().refreshIntervalMinutes);
}

// Finds the row of the current interval, comparing with a small tolerance because the minutes are
// doubles. If the list were 1, 5, 15, a setting of 5 would give 1, and a setting of 7 would give
// 0, the row also used for the first entry.
int ProfilePageModel::refreshIntervalIndex() const {
    const double minutes = deps_.settings.effectiveSettings().refreshIntervalMinutes;
    const auto found =
        std::find_if(kAllowedRefreshIntervalMinutes.begin(), kAllowedRefreshIntervalMinutes.end(),
                     [minutes](double allowed) { return std::abs(allowed - minutes) < 1e-9; });
    return found == kAllowedRefreshIntervalMinutes.end()
               ? 0
               : static_cast<int>(found - kAllowedRefreshIntervalMinutes.begin());
}

// Labels keep the order of the allowed values, so a row number chosen in the view is a valid index
// for setRefreshIntervalIndex().
QStringList ProfilePageModel::refreshIntervalOptions() const {
    QStringList labels;
    for (const double minutes : kAllowedRefreshIntervalMinutes) {
        labels.append(refreshIntervalOptionLabel(minutes));
    }
    return labels;
}

QString ProfilePageModel::currentVersionText() const {
    const auto state = deps_.updates.state();
    // Until the update controller has a state, the page says that the version is being read.
    return state ? QString::fromStdString(state->currentVersion) : QStringLiteral("读取中");
}

bool ProfilePageModel::hasUpdate() const {
    const auto state = deps_.updates.state();
    return state && state->hasUpdate;
}

QString ProfilePageModel::latestVersionText() const {
    const auto state = deps_.updates.state();
    return state && state->latestVersion ? QString::fromStdString(*state->latestVersion)
                                         : QStringLiteral("--");
}

// ---- Settings card.

void ProfilePageModel::editHotkey() {
    detach(editHotkeyFlow(), "设置快捷键");
}

QCoro::Task<> ProfilePageModel::editHotkeyFlow() {
    QPointer<ProfilePageModel> self(this);
    // The dialog opens with the hotkey in force, so confirming without an edit sends the same one
    // again.
    const QString current = QString::fromStdString(deps_.settings.effectiveSettings().hotkey);
    UiRequest request = UiRequest::textInput(QStringLiteral("设置快捷键"), QStringLiteral("快捷键"), current,
                                             QStringLiteral("例如 Ctrl + Alt + V"));
    request.arguments.insert(QStringLiteral("confirmText"), QStringLiteral("保存"));
    const UiResult answer = co_await deps_.port.request(std::move(request));
    // The dialog can stay open longer than the page model lives, so self is tested before anything
    // else; a cancelled dialog changes nothing.
    if (!self || !answer.accepted) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        // Only outer spaces are removed. An emptied field is passed on as an empty string, and
        // judging it is left to the settings controller.
        std::string hotkey = answer.value.toString().trimmed().toStdString();
        co_await deps_.settings.updateHotkey(std::move(hotkey));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    // Emitted after a failure too, so the page shows the value in force and not the rejected
    // input.
    emit settingsChanged();
    _snack(failure ? QString::fromStdString(describeError(failure)) : QStringLiteral("快捷键已更新"));
}

void ProfilePageModel::setAutoStart(bool enabled) {
    detach(autoStartFlow(enabled), "设置开机自启");
}

QCoro::Task<> ProfilePageModel::autoStartFlow(bool enabled) {
    QPointer<ProfilePageModel> self(this);
    std::exception_ptr failure;
    try {
        co_await deps_.settings.updateAutoStart(enabled);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    // The switch follows the published value again, whatever the click did to it.
    emit settingsChanged();
    // Success needs no message because the switch itself shows it.
    if (failure) {
        _snack(QString::fromStdString(describeError(failure)));
    }
}

void ProfilePageModel::setAutoRefresh(bool enabled) {
    // The update is not awaited, so the signal below can go out before the setting has changed. It
    // makes the switch read the effective value again, and a later change arrives through the
    // connection made in the constructor.
    detach(deps_.settings.updateAutoRefresh(enabled), "设置自动刷新");
    emit settingsChanged();
}

void ProfilePageModel::setRefreshIntervalIndex(int index) {
    // An index outside the list, such as -1 for no selection, changes no setting, but the signal
    // after it still makes the view return to the real row.
    if (index >= 0 && index < static_cast<int>(kAllowedRefreshIntervalMinutes.size())) {
        detach(deps_.settings.updateRefreshInterval(
                   kAllowedRefreshIntervalMinutes[static_cast<std::size_t>(index)]),
               "设置刷新间隔");
    }
    emit settingsChanged();
}

void ProfilePageModel::setAutoCheckUpdates(bool enabled) {
    detach(deps_.settings.updateAutoCheckUpdates(enabled), "设置自动检查更新");
    emit settingsChanged();
}

// ---- Sync card.

void ProfilePageModel::runSync(const QString& direction) {
    // Any text other than "localToRemote" means a pull; syncFlow() asks for confirmation in either
    // direction before it starts.
    detach(syncFlow(direction == QLatin1String("localToRemote") ? SyncDirection::localToRemote
                                                                : SyncDirection::remoteToLocal),
           "手动同步");
}

// Runs one confirmed overwrite in the given direction. syncRunning_ is set before the first dialog
// and released at the end, so a second click is ignored even while a dialog is open.
QCoro::Task<> ProfilePageModel::syncFlow(SyncDirection direction) {
    if (syncRunning_) {
        co_return;
    }
    QPointer<ProfilePageModel> self(this);
    syncRunning_ = true;
    emit syncChanged();
    const bool pull = direction == SyncDirection::remoteToLocal;
    std::exception_ptr failure;
    try {
        UiRequest confirmRequest{kSyncConfirmKind,
                                 {{QStringLiteral("direction"), pull ? QStringLiteral("remoteToLocal")
                                                                     : QStringLiteral("localToRemote")}}};
        const UiResult confirmed = co_await deps_.port.request(std::move(confirmRequest));
        if (!self) {
            co_return;
        }
        // Three outcomes: empty when no sync was started (declined, busy or clearing refused),
        // false when the controller did not carry it out, true when it did. Only the last two
        // produce a result message.
        std::optional<bool> ok;
        if (confirmed.accepted && confirmed.value.toBool()) {
            // Read after the dialog closes, because a cloud sync may have begun while the question
            // was open.
            const auto state = deps_.controller.state();
            if (state && state->isSyncingFromCloud) {
                _snack(QStringLiteral("云端同步正在进行，请稍后再执行覆盖操作"));
            } else if (pull) {
                ok = co_await deps_.controller.pullRemoteToLocal();
            } else {
                bool confirmedClear = false;
                bool push = true;
                // Without meaningful local data a push needs a second confirmation, in the dialog
                // for clearing the cloud.
                if (!deps_.controller.hasMeaningfulBusinessData()) {
                    UiRequest clearRequest{kClearCloudKind, {}};
                    const UiResult clear = co_await deps_.port.request(std::move(clearRequest));
                    if (!self) {
                        co_return;
                    }
                    confirmedClear = clear.accepted && clear.value.toBool();
                    // The data is looked at again because it may have arrived while the dialog was
                    // open. If the user declines and data is now present, the push goes ahead with
                    // confirmedClear false; if there is still none, push is false and the flow
                    // ends without a message.
                    push = confirmedClear || deps_.controller.hasMeaningfulBusinessData();
                }
                if (push) {
                    ok = co_await deps_.controller.pushLocalToRemote(confirmedClear);
                }
            }
            // One check serves both the pull and the push, before the result is reported through a
            // member.
            if (!self) {
                co_return;
            }
        }
        if (ok) {
            if (!*ok) {
                _snack(QStringLiteral("同步未执行，本地或账号状态已发生变化，请重试"));
            } else {
                _snack(pull ? QStringLiteral("本地业务数据已按远端数据更新，行情缓存已保留")
                            : QStringLiteral("远端业务数据已按本地数据更新，本地数据保持不变"));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        _snack(formatSyncError(failure));
    }
    // Each path on which the model still exists comes through here; the early returns after a wait
    // are taken only when it is gone.
    syncRunning_ = false;
    emit syncChanged();
}

// ---- Version card.

void ProfilePageModel::checkForUpdates() {
    detach(checkForUpdatesFlow(), "检查更新");
}

QCoro::Task<> ProfilePageModel::checkForUpdatesFlow() {
    QPointer<ProfilePageModel> self(this);
    co_await deps_.updates.checkForUpdates();
    if (!self) {
        co_return;
    }
    const auto state = deps_.updates.state();
    if (state) {
        // The flow takes its state by value, so the dialog works on its own copy even if the
        // controller publishes a new state meanwhile.
        AppUpdateState shown = *state;
        co_await showUpdateDialogFlow(std::move(shown));
    }
}

QCoro::Task<> ProfilePageModel::showUpdateDialogFlow(AppUpdateState state) {
    // A message from the controller comes before the other outcomes: with a message set, neither
    // the dialog nor the up-to-date notice appears, even if hasUpdate is true.
    if (state.message && !state.message->empty()) {
        _snack(QString::fromStdString(*state.message));
        co_return;
    }
    if (!state.hasUpdate) {
        _snack(QStringLiteral("当前已是最新版本"));
        co_return;
    }
    // The same dialog as the shell's automatic prompt (a forced update keeps it up).
    AppUpdateController* updates = &deps_.updates;
    // The callback captures the controller and not this, so a link in the dialog still works after
    // the page model is gone. The controller has to outlive the dialog for that.
    auto showing = showUpdateDialog(deps_.port, std::move(state), [updates](std::string_view link) {
        return updates->openReleaseLink(link);
    });
    co_await std::move(showing);
}

// ---- Sign-out and the web site.

void ProfilePageModel::signOut() {
    detach(signOutFlow(), "退出登录");
}

QCoro::Task<> ProfilePageModel::signOutFlow() {
    QPointer<ProfilePageModel> self(this);
    UiRequest request = UiRequest::confirm(
        QStringLiteral("确认退出登录"),
        QStringLiteral("退出后会清除当前登录态，但会分别保留用户名或邮箱，方便下次继续登录。"),
        QStringLiteral("确认退出"));
    const UiResult answer = co_await deps_.port.request(std::move(request));
    if (!self || !answer.accepted) {
        co_return;
    }
    // Done before the sign-out is awaited, so the form holds no password or code when it appears
    // again, and it is cleared even if the sign-out throws. The login name and the address stay
    // filled in.
    account_.resetLoginForm();
    try {
        co_await deps_.controller.signOut();
    } catch (const std::exception& error) {
        // A failed sign-out is only logged. No member is used after the wait, so no further check
        // of self is needed.
        qWarning("退出登录失败: %s", error.what());
    }
}

void ProfilePageModel::openAccountSecurity() {
    // The trailing slash is dropped because the path added below starts with one; otherwise the
    // joined address would hold two in a row.
    const QString base = withoutTrailingSlash(deps_.webBaseUrl.trimmed());
    if (base.isEmpty()) {
        // A bare path is no address: nothing would open.
        _snack(QStringLiteral("未配置网页地址，无法打开账号安全页面"));
        return;
    }
    openWebLink(deps_.host, (base + QStringLiteral("/account/security")).toStdString());
}

} // namespace varnelo
