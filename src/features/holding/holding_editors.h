#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <string>

namespace varnelo {

class Clock;
class HoldingEditModel;
class SnackBarService;
class UiPort;
class VarneloController;

// Opens the holding editor and the holding dialog. The app scope owns one (`scope.holdings`); any
// screen opens them by fund code and platform.
class HoldingEditors : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Provided by the app scope")
    Q_MOC_INCLUDE("features/holding/holding_edit_model.h")

public:
    static const QString kEditDialogKind;
    static const QString kHoldingDialogKind;

    // Everything given must outlive the object.
    HoldingEditors(VarneloController& controller, Clock& clock, SnackBarService& snackBars, UiPort& port,
                   QObject* parent = nullptr);
    ~HoldingEditors() override;

    // The holding editor as a dialog for the fund `code` on `platform` ("tiantian", "alipay"; empty:
    // the platform the fund is held on). Returns at once; the dialog closes itself after a save.
    Q_INVOKABLE void openEditDialog(const QString& code, const QString& platform = {});
    // The holding dialog (trades, history, plan, reminders) of the fund on `platform`. Its
    // "编辑持仓" closes it and opens the editor for the dialog's platform.
    Q_INVOKABLE void openHoldingDialog(const QString& code, const QString& platform = {});
    // The model of the route page "/fund/:code/edit-holding", owned by `page`.
    Q_INVOKABLE varnelo::HoldingEditModel* createEditPageModel(QObject* page,
                                                               const QVariantMap& routeArguments);

    // Runs before the holding dialog's "编辑持仓" opens the editor; the editor opens only when it
    // gives true (a screen's own checks: signed in, the fund in the all-fund pool, its page shown).
    using EditorPreparation = std::function<QCoro::Task<bool>()>;

    // The flows behind the two dialogs (screens await them inside their own flows): each ends when
    // its dialog has closed. `groupId` goes to the editor for its opener.
    QCoro::Task<> editDialogFlow(std::string code, std::optional<std::string> platform,
                                 std::optional<std::string> groupId = std::nullopt);
    QCoro::Task<> holdingDialogFlow(std::string code, std::optional<std::string> platform,
                                    EditorPreparation prepareEditor = {});

signals:
    // An editor opened while nobody is signed in asks for the way to the sign-in.
    void signInRequested();

private:
    VarneloController& controller_;
    Clock& clock_;
    SnackBarService& snackBars_;
    UiPort& port_;
};

} // namespace varnelo
