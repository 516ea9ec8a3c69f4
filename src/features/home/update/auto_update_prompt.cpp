/*
 * Turns published update states into a single update dialog. Each publication starts maybeShow as
 * a detached task, which passes the checks, claims the one prompt, has the version marked and then
 * waits on the dialog.
 */
#include "features/home/update/auto_update_prompt.h"

#include "app/state/app_update_controller.h"
#include "app/state/system_settings_controller.h"
#include "core/async/detach.h"
#include "features/home/shell/home_shell_model.h"
#include "features/home/update/update_dialog_model.h"

namespace varnelo {

AutoUpdatePrompt::AutoUpdatePrompt(HomeShellModel& shell, AppUpdateController& updates,
                                   AppSystemSettingsController& settings, UiPort& port, QObject* parent)
    : QObject(parent)
    , shell_(&shell)
    , updates_(updates)
    , settings_(settings)
    , port_(port) {
    connect(&updates_, &AppUpdateController::updateStateChanged, this,
            [this] { detach(maybeShow(updates_.state()), "更新提示显示失败"); });
}

AutoUpdatePrompt::~AutoUpdatePrompt() = default;

QCoro::Task<> AutoUpdatePrompt::maybeShow(std::shared_ptr<const AppUpdateState> state) {
    if (!state || shell_.isNull() || prompted_) {
        co_return;
    }
    // Checked before the prompt is claimed, so a state turned away here does not use it up.
    if (const auto settings = settings_.settings(); settings && !settings->autoCheckUpdates) {
        co_return;
    }
    if (!state->shouldPromptAutomatically()) {
        co_return;
    }
    // Set before the first wait: a state published while the marking is under way starts another
    // maybeShow, which must stop at the check above.
    prompted_ = true;
    QPointer<AutoUpdatePrompt> self(this);
    if (state->latestVersion && !state->latestVersion->empty()) {
        auto marking = updates_.markPrompted(*state->latestVersion);
        co_await std::move(marking);
        // self comes first because shell_ is a member and may be read only while the prompt
        // exists.
        if (self.isNull() || shell_.isNull()) {
            co_return;
        }
    }
    // The callback holds the controller rather than this object, so opening a link does not depend
    // on the prompt still being there.
    AppUpdateController* updates = &updates_;
    auto showing = showUpdateDialog(
        port_, *state, [updates](std::string_view link) { return updates->openReleaseLink(link); });
    co_await std::move(showing);
}

} // namespace varnelo
