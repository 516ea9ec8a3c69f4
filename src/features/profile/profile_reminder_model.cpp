/*
 * Loads, saves and live-updates the reminder settings of the current user. start and
 * sessionChanged lead to load, which settles the values from the local copy, a pending upload or
 * the cloud document; setFundEnabled and pickTime go through updateSettings, and
 * publishedPayloadChanged takes in values published elsewhere. These paths share settings_,
 * loadedUserId_, saving_ and two generation counters, which load and updateSettings compare after
 * their waits before they touch the card. An edit is accepted only once a load or a publication
 * has filled in the settings for the current user.
 */
#include "features/profile/profile_reminder_model.h"

#include "app/widgets/ui_port.h"
#include "core/async/detach.h"
#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "data/models/fund_models.h"
#include "data/services/sync/user_config_sync_service.h"
#include "features/profile/profile_texts.h"

#include <QPointer>
#include <QVariantMap>

#include <algorithm>

namespace varnelo {

// Passed as the kind of the UiRequest in pickTimeFlow, so it has to match the resource path of the
// dialog.
const QString ProfileReminderModel::kTimePickerKind =
    QStringLiteral("qrc:/Varnelo/features/profile/ReminderTimeDialog.qml");

UserConfigReminderCloudPort::UserConfigReminderCloudPort(UserConfigSyncService& service)
    : service_(service) {}

QCoro::Task<AppUserConfigPayload> UserConfigReminderCloudPort::fetchCurrentPayload(std::string userId) {
    return service_.fetchCurrentPayload(std::move(userId));
}

QCoro::Task<> UserConfigReminderCloudPort::saveNotificationSettings(bool fundEnabled,
                                                                    std::string reminderTime,
                                                                    std::string userId) {
    return service_.saveNotificationSettings(fundEnabled, std::move(reminderTime), std::move(userId));
}

namespace {

// The text goes in as an argument, not as the format, so a percent sign in an error message is
// printed as it is.
void _logReminderFailure(const char* what, const std::exception_ptr& failure) {
    qWarning("%s%s", what, errorFullText(failure).c_str());
}

} // namespace

ProfileReminderModel::ProfileReminderModel(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , deps_(std::move(dependencies)) {}

// Stops a load that has not begun. One that is already waiting notices the destruction through its
// QPointer.
ProfileReminderModel::~ProfileReminderModel() {
    scheduledLoad_.cancel();
}

// While a load runs, settings_ still holds the earlier values, perhaps of another user, so a
// placeholder is shown instead.
QString ProfileReminderModel::timeSubtitle() const {
    return loadedForCurrent() ? reminderTime() : QStringLiteral("正在读取...");
}

// The flag alone is not enough: after a switch from user A to user B it stays true until B's
// scheduled load starts, so the owner is compared too.
bool ProfileReminderModel::loadedForCurrent() const {
    return loaded_ && loadedUserId_ == deps_.currentUserId();
}

bool ProfileReminderModel::timeRowEnabled() const {
    return deps_.currentUserId().has_value() && !saving_ && settings_.fundEnabled() && loadedForCurrent();
}

// Unlike timeRowEnabled this does not ask for fundEnabled, otherwise a reminder that is off could
// not be turned on again.
bool ProfileReminderModel::switchEnabled() const {
    return deps_.currentUserId().has_value() && !saving_ && loadedForCurrent();
}

bool ProfileReminderModel::_isCurrentUser(const std::optional<std::string>& userId) const {
    return deps_.currentUserId() == userId;
}

// The load for no user skips the cloud, so it finishes without waiting and leaves requestedUserId_
// empty. sessionChanged then sees a signed-in user as a change and schedules the real load. The
// order matters, because load overwrites requestedUserId_.
void ProfileReminderModel::start() {
    detach(load(std::nullopt), "读取提醒设置");
    sessionChanged();
}

void ProfileReminderModel::sessionChanged() {
    const std::optional<std::string> current = deps_.currentUserId();
    // Emitted before the comparison because the enabled states depend on the current user even
    // when no load follows.
    emit changed();
    // Compares with the requested user, not the loaded one, so repeated signals during a running
    // load do not start a second one.
    if (current == requestedUserId_) {
        return;
    }
    requestedUserId_ = current;
    // If the user changes from A to B before the timer fires, A's load is dropped and B's alone
    // runs.
    scheduledLoad_.cancel();
    QPointer<ProfileReminderModel> self(this);
    scheduledLoad_ = deps_.clock.schedule(Duration::zero(), [self, current] {
        if (self) {
            detach(self->load(current), "读取提醒设置");
        }
    });
}

QCoro::Task<> ProfileReminderModel::load(std::optional<std::string> userId) {
    QPointer<ProfileReminderModel> self(this);
    // If load 4 is still waiting for the cloud when load 5 starts, the counter reads 5 and load 4
    // gives up at its last check.
    const int generation = ++loadGeneration_;
    // Detaches a save still in flight: its upload may finish, but it can no longer reset saving_,
    // which is cleared here and may soon belong to a newer save.
    ++saveGeneration_;
    requestedUserId_ = userId;
    loaded_ = false;
    saving_ = false;
    emit changed();

    // No user becomes an empty id, which reads the local settings but skips the pending record and
    // the cloud.
    const std::string uid = userId.value_or(std::string());
    AppNotificationSettings settings;
    try {
        settings = deps_.local.loadSettings(uid);
    } catch (...) {
        _logReminderFailure("提醒设置本地读取失败: ", std::current_exception());
    }
    if (!uid.empty()) {
        std::optional<AppNotificationSettings> pending;
        try {
            pending = deps_.local.loadPendingSettings(uid);
        } catch (...) {
            _logReminderFailure("提醒设置本地读取失败: ", std::current_exception());
        }
        // A pending record holds a choice whose upload was not confirmed, so a fetched document
        // must not replace it.
        if (!pending) {
            try {
                std::string fetchUser = uid;
                auto fetching = deps_.cloud.fetchCurrentPayload(std::move(fetchUser));
                const AppUserConfigPayload remote = co_await std::move(fetching);
                if (!self) {
                    co_return;
                }
                const Json& custom = jsonField(remote.payload, "customSettings");
                // Without a customSettings object the local values read above stay in force.
                if (custom.is_object()) {
                    settings = AppNotificationSettings::fromCloud(jsonField(custom, "notificationSettings"));
                    deps_.local.saveSettings(settings, uid);
                }
            } catch (...) {
                _logReminderFailure("飞书提醒设置读取失败，保留本地设置: ", std::current_exception());
            }
        } else {
            // Assigned before the upload, so the card shows the pending choice even when the retry
            // fails.
            settings = *pending;
            try {
                deps_.local.saveSettings(*pending, uid);
                std::string pendingTime = pending->adjustmentTime();
                std::string pendingUser = uid;
                auto uploading = deps_.cloud.saveNotificationSettings(
                    pending->fundEnabled(), std::move(pendingTime), std::move(pendingUser));
                co_await std::move(uploading);
                if (!self) {
                    // The record stays for the next load, which uploads it again.
                    co_return;
                }
                // Reached only when the upload ended without an exception; a failed one keeps the
                // record for another try.
                deps_.local.clearPendingSettings(uid);
            } catch (...) {
                _logReminderFailure("飞书提醒设置自动重试失败，保留待上传设置: ", std::current_exception());
            }
        }
    }
    // self is tested first because the other two conditions read members. It also covers a wait
    // that failed after the model was destroyed.
    if (!self || generation != loadGeneration_ || !_isCurrentUser(userId)) {
        co_return;
    }
    settings_ = settings;
    loaded_ = true;
    loadedUserId_ = userId;
    emit changed();
}

void ProfileReminderModel::publishedPayloadChanged(const Json& rawPayload) {
    const std::optional<std::string> uid = deps_.currentUserId();
    if (!uid || !rawPayload.is_object()) {
        return;
    }
    const Json& custom = jsonField(rawPayload, "customSettings");
    if (!custom.is_object()) {
        return;
    }
    const Json& incoming = jsonField(custom, "notificationSettings");
    // A publication that arrives during a save may still carry the old values and would flip the
    // card back.
    if (!incoming.is_object() || saving_) {
        return;
    }
    const AppNotificationSettings settings = AppNotificationSettings::fromCloud(incoming);
    // Equal values for the same user cause no write and no signal. For a different user the code
    // goes on, since loadedUserId_ has to move.
    if (settings == settings_ && loadedUserId_ == uid) {
        return;
    }
    try {
        deps_.local.saveSettings(settings, *uid);
    } catch (...) {
        _logReminderFailure("实时提醒设置本地保存失败: ", std::current_exception());
        // If the local copy cannot be written, a pending record makes the next load pick up these
        // values and upload them.
        try {
            deps_.local.savePendingSettings(settings, *uid);
        } catch (...) {
            _logReminderFailure("实时提醒设置待重试保存失败: ", std::current_exception());
        }
    }
    settings_ = settings;
    loaded_ = true;
    loadedUserId_ = uid;
    emit changed();
}

QCoro::Task<bool> ProfileReminderModel::updateSettings(AppNotificationSettings settings) {
    QPointer<ProfileReminderModel> self(this);
    const std::optional<std::string> uid = deps_.currentUserId();
    if (!uid || uid->empty()) {
        deps_.snackBar(QStringLiteral("请先登录，再保存飞书提醒设置"));
        co_return false;
    }
    // The new settings are usually copied from settings_, which may still belong to the previous
    // user until the load is done.
    if (!loaded_ || loadedUserId_ != uid) {
        deps_.snackBar(QStringLiteral("提醒设置正在读取，请稍后再试"));
        co_return false;
    }
    if (saving_) {
        co_return false;
    }
    const int generation = ++saveGeneration_;
    // The card shows the new choice at once, and saving_ locks both rows until the outcome is
    // known.
    settings_ = settings;
    saving_ = true;
    emit changed();

    std::exception_ptr failure;
    try {
        // The pending record comes first, so an upload that fails or is cut short leaves something
        // for the next load to retry.
        deps_.local.savePendingSettings(settings, *uid);
        deps_.local.saveSettings(settings, *uid);
        std::string savedTime = settings.adjustmentTime();
        std::string savedUser = *uid;
        auto uploading = deps_.cloud.saveNotificationSettings(settings.fundEnabled(), std::move(savedTime),
                                                              std::move(savedUser));
        co_await std::move(uploading);
        if (!self) {
            // The settings reached the cloud; the pending record stays for the next load to upload again.
            co_return true;
        }
        deps_.local.clearPendingSettings(*uid);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return false;
    }
    // False once a load has started or the user has changed; saving_ and the message then no
    // longer concern this save.
    const bool stillOurs = generation == saveGeneration_ && _isCurrentUser(uid);
    if (!failure) {
        if (stillOurs) {
            saving_ = false;
            emit changed();
        }
        co_return true;
    }
    if (!stillOurs) {
        co_return false;
    }
    _logReminderFailure("飞书提醒设置保存失败: ", failure);
    deps_.snackBar(QStringLiteral("设置已保存在本机，云端待自动重试：") +
                   QString::fromStdString(describeError(failure)));
    // settings_ is not rolled back: the card keeps the choice that awaits its retry.
    saving_ = false;
    emit changed();
    co_return false;
}

QCoro::Task<> ProfileReminderModel::pickTimeFlow() {
    QPointer<ProfileReminderModel> self(this);
    // The clamps keep the dialog in range: a stored "25:99" opens at 23:59, and unreadable text
    // opens at 14:30.
    const std::pair<int, int> stored = reminderTimeParts(reminderTime());
    UiRequest request{kTimePickerKind,
                      {{QStringLiteral("hour"), std::clamp(stored.first, 0, 23)},
                       {QStringLiteral("minute"), std::clamp(stored.second, 0, 59)}}};
    auto asking = deps_.port.request(std::move(request));
    const UiResult picked = co_await std::move(asking);
    if (!self || !picked.accepted) {
        co_return;
    }
    // A key missing from the reply reads as 0.
    const QVariantMap value = picked.value.toMap();
    const QString text = reminderTimeText(value.value(QStringLiteral("hour")).toInt(),
                                          value.value(QStringLiteral("minute")).toInt());
    if (!fundReminderDataMode(text.toStdString())) {
        deps_.snackBar(QStringLiteral("请选择 09:30–16:10 的估算提醒，或 18:00 后的真实涨幅提醒"));
        co_return;
    }
    // settings_ is read after the dialog closes, so a switch change that came in meanwhile is
    // kept.
    AppNotificationSettings next = settings_.copyWith(text.toStdString());
    auto saving = updateSettings(std::move(next));
    const bool ok = co_await std::move(saving);
    if (self && ok) {
        deps_.snackBar(QStringLiteral("飞书提醒时间已保存为 ") + text);
    }
}

void ProfileReminderModel::setFundEnabled(bool enabled) {
    if (!switchEnabled()) {
        // The control in QML may have flipped already; the signal makes it read the stored value
        // again.
        emit changed();
        return;
    }
    detach(updateSettings(settings_.copyWith(std::nullopt, enabled)), "保存提醒设置");
}

void ProfileReminderModel::pickTime() {
    if (!timeRowEnabled()) {
        return;
    }
    detach(pickTimeFlow(), "选择提醒时间");
}

} // namespace varnelo
