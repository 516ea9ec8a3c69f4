#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>

#include <memory>

namespace varnelo {

class AppSystemSettingsController;
class AppUpdateController;
class HomeShellModel;
class UiPort;
struct AppUpdateState;

// The shell's automatic update prompt: at most once per shell, for a state that asks for it (see
// AppUpdateState::shouldPromptAutomatically), never while the machine's settings turn automatic
// update checks off (settings still loading do not hold it back). The prompt is recorded with the
// update controller before the dialog opens, so a crash in between does not prompt again.
class AutoUpdatePrompt : public QObject {
    Q_OBJECT

public:
    // Follows every publication of `updates`. Everything given must outlive the prompt, except
    // `shell`, which it watches.
    AutoUpdatePrompt(HomeShellModel& shell, AppUpdateController& updates,
                     AppSystemSettingsController& settings, UiPort& port, QObject* parent = nullptr);
    ~AutoUpdatePrompt() override;

    // The prompt for one published state (the connection calls it for each).
    QCoro::Task<> maybeShow(std::shared_ptr<const AppUpdateState> state);
    bool hasPrompted() const { return prompted_; }

private:
    QPointer<HomeShellModel> shell_;
    AppUpdateController& updates_;
    AppSystemSettingsController& settings_;
    UiPort& port_;
    bool prompted_ = false;
};

} // namespace varnelo
