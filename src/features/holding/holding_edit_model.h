#pragma once

#include "data/models/fund_models.h"
#include "features/holding/holding_form_rules.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <string>

namespace varnelo {

class Clock;
class SnackBarService;
class UiPort;
class VarneloController;
struct VarneloDataState;

// What opens a holding editor: the fund's code and, optionally, the platform and the opener's group.
struct HoldingEditArguments {
    std::string code;
    std::optional<std::string> platform;
    // Kept for the opener; the editor does not use it.
    std::optional<std::string> groupId;
    bool asDialog = false;
};

// The holding editor (the route page "/fund/:code/edit-holding" and the dialog share it): the
// holding of one fund on one platform, typed as amount and profit or as shares and unit cost, with
// the first purchase date or the days held. Fields are seeded at the start and on a platform tap;
// later publications refresh the fund name, the NAV pill and Save, never the fields.
class HoldingEditModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by HoldingEditors")

    Q_PROPERTY(ViewState viewState READ viewState NOTIFY displayChanged)
    Q_PROPERTY(bool asDialog READ asDialog CONSTANT)
    Q_PROPERTY(QString fundCode READ fundCode CONSTANT)
    Q_PROPERTY(QString fundName READ fundName NOTIFY displayChanged)
    Q_PROPERTY(QString navText READ navText NOTIFY displayChanged)
    Q_PROPERTY(QString platform READ platform NOTIFY fieldsChanged)
    Q_PROPERTY(bool shareMode READ shareMode NOTIFY fieldsChanged)
    Q_PROPERTY(bool daysMode READ daysMode NOTIFY fieldsChanged)
    Q_PROPERTY(QString shareText READ shareText NOTIFY fieldsChanged)
    Q_PROPERTY(QString costText READ costText NOTIFY fieldsChanged)
    Q_PROPERTY(QString amountText READ amountText NOTIFY fieldsChanged)
    Q_PROPERTY(QString profitText READ profitText NOTIFY fieldsChanged)
    Q_PROPERTY(QString dateText READ dateText NOTIFY fieldsChanged)
    Q_PROPERTY(QString daysText READ daysText NOTIFY fieldsChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY displayChanged)
    Q_PROPERTY(bool canSave READ canSave NOTIFY displayChanged)
    Q_PROPERTY(QString hint READ hint NOTIFY displayChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY displayChanged)

public:
    // SignedOut: nobody is signed in, so no state will come until someone is.
    enum ViewState { Loading, Missing, Ready, SignedOut };
    Q_ENUM(ViewState)

    // Everything given must outlive the model.
    HoldingEditModel(VarneloController& controller, Clock& clock, SnackBarService& snackBars, UiPort& port,
                     HoldingEditArguments arguments, QObject* parent = nullptr);
    ~HoldingEditModel() override;

    ViewState viewState() const;
    bool asDialog() const { return arguments_.asDialog; }
    QString fundCode() const { return QString::fromStdString(arguments_.code); }
    QString fundName() const;
    QString navText() const;
    QString platform() const { return QString::fromStdString(platform_); }
    bool shareMode() const { return mode_ == HoldingEditMode::share; }
    bool daysMode() const { return daysMode_; }
    QString shareText() const { return QString::fromStdString(share_); }
    QString costText() const { return QString::fromStdString(cost_); }
    QString amountText() const { return QString::fromStdString(amount_); }
    QString profitText() const { return QString::fromStdString(profit_); }
    QString dateText() const { return QString::fromStdString(date_); }
    QString daysText() const { return QString::fromStdString(days_); }
    bool saving() const { return saving_; }
    bool canSave() const;
    QString hint() const;
    QString errorText() const { return error_; }
    const std::optional<std::string>& groupId() const { return arguments_.groupId; }

    // Edits: each keeps the other pair of fields in step.
    Q_INVOKABLE void editShare(const QString& text);
    Q_INVOKABLE void editCost(const QString& text);
    Q_INVOKABLE void editAmount(const QString& text);
    Q_INVOKABLE void editProfit(const QString& text);
    Q_INVOKABLE void editDays(const QString& text);
    // Reloads the stored holding of the platform (also the selected one); unsaved input is dropped.
    Q_INVOKABLE void selectPlatform(const QString& platform);
    Q_INVOKABLE void setShareMode(bool shareMode);
    Q_INVOKABLE void toggleDateMode();
    // Opens the date picker (2000-01-01 .. today).
    Q_INVOKABLE void pickDate();
    Q_INVOKABLE void save();
    Q_INVOKABLE void close() { emit closeRequested(); }
    // The way to the sign-in from the signed-out view: asks for the 我的 tab, then closes.
    Q_INVOKABLE void openSignIn();

    // The flows behind pickDate and save, for tests.
    QCoro::Task<> pickDateFlow();
    QCoro::Task<> saveFlow();

signals:
    void displayChanged();
    void fieldsChanged();
    // The page or dialog should close (saved, or closed by the user).
    void closeRequested();
    void signInRequested();

private:
    const FundSummary* _fund() const;
    std::optional<double> _nav() const;
    HoldingSaveCheck _check() const;
    void _onPublished();
    void _seed(const std::optional<HoldingEntry>& holding);
    void _syncAmountFields();
    void _syncShareFields();
    void _syncDaysFromDate();
    void _syncDateFromDays();
    QDate _today() const;

    VarneloController& controller_;
    Clock& clock_;
    SnackBarService& snackBars_;
    UiPort& port_;
    HoldingEditArguments arguments_;
    std::shared_ptr<const VarneloDataState> state_;
    bool seeded_ = false;
    std::string platform_ = "tiantian";
    HoldingEditMode mode_ = HoldingEditMode::amount;
    bool daysMode_ = false;
    std::string share_;
    std::string cost_;
    std::string amount_;
    std::string profit_;
    std::string date_;
    std::string days_;
    bool saving_ = false;
    QString error_;
    // The stored holding the fields were filled from (none without one): untouched fields save it
    // as it is.
    std::optional<HoldingSeed> seed_;
};

} // namespace varnelo
