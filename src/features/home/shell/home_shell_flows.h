#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <memory>
#include <optional>

namespace varnelo {

class Clock;
class HomeShellModel;
class SnackBarService;
class UiPort;
class VarneloController;
struct VarneloDataState;

// The shell's menus and group dialogs: the holding menu (re-tap of 持有), the group menu (re-tap of
// 分组) with its create and manage dialogs. They wait for the user through the UI port and change
// groups only through the controller; after every wait they go on only while the shell stands.
class HomeShellFlows : public QObject {
    Q_OBJECT

public:
    // The sheets and the manage dialog, opened through the UI port by their QML files.
    static const QString kMenuSheetKind;
    static const QString kManageDialogKind;

    // Everything given must outlive the flows object, except `shell`, which the flows watch.
    HomeShellFlows(HomeShellModel& shell, VarneloController& controller, UiPort& port,
                   SnackBarService& snackBars, Clock& clock, QObject* parent = nullptr);
    ~HomeShellFlows() override;

    QCoro::Task<> openHoldingMenu();
    QCoro::Task<> openGroupMenu();
    // The new group's id, or none.
    QCoro::Task<std::optional<QString>> showCreateGroupDialog();
    QCoro::Task<> showManageGroupsDialog(std::shared_ptr<const VarneloDataState> state);

private:
    bool _shellStands() const { return !shell_.isNull(); }

    QPointer<HomeShellModel> shell_;
    VarneloController& controller_;
    UiPort& port_;
    SnackBarService& snackBars_;
    Clock& clock_;
};

} // namespace varnelo
