/*
 * Declares the row type and list model of the trade history and the view model that QML binds the
 * holding dialog to. QML reads properties, sends edits and button presses through setters and
 * invokable methods, and learns of changes through a few signals that each cover a group of
 * properties. The data copies are refreshed from the controller's state, while the form fields
 * belong to the dialog until they are saved. Each flow is also callable directly, so it can be
 * awaited without the button wrapper around it.
 */
#pragma once

#include "app/models/keyed_list_model.h"
#include "data/models/fund_models.h"
#include "features/holding/holding_form_rules.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnelo {

class Clock;
class SnackBarService;
class UiPort;
class VarneloController;
struct VarneloDataState;

// One row of the trade history.
struct HoldingTradeRow {
    // Identifies the row across updates and is what QML hands back to deleteTrade.
    std::string id;
    bool sell = false;
    QString title;
    QString subtitle;
    // Compares every field, so a new member is automatically part of the test for changed rows.
    bool operator==(const HoldingTradeRow&) const = default;
};

// Builds the history row of a trade: "加仓 2026-03-01", "100.00 份 · 150.00 元 · memo".
HoldingTradeRow holdingTradeRow(const TransactionEntry& trade);

// A flat list whose content is replaced as a whole through setRows. QML cannot create one; it gets
// the instance that the dialog model holds as a member.
class HoldingTradeListModel : public KeyedListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the holding dialog")

public:
    // Custom roles start above Qt::UserRole so that they do not collide with Qt's built-in roles.
    enum Role { TradeIdRole = Qt::UserRole + 1, SellRole, TitleRole, SubtitleRole };

    using KeyedListModel::KeyedListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Takes the complete list, not additions. Rows with an id seen earlier in the list are
    // dropped, so rowCount can be smaller than the size passed in.
    void setRows(std::vector<HoldingTradeRow> rows);
    const std::vector<HoldingTradeRow>& rows() const { return rows_; }

private:
    std::vector<HoldingTradeRow> rows_;
};

// The holding dialog of one fund: an action grid, buy and sell, the trade history, the
// regular-investment plan and the reminders. It changes data only through the controller and stays
// open after a save. The fund and its NAV are those of the opening; the holding, the platform's
// trades and the plan follow the published state and are re-emitted only when they change.
class HoldingDialogModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by HoldingEditors")

    Q_PROPERTY(QString view READ view NOTIFY viewChanged)
    Q_PROPERTY(QString title READ title NOTIFY viewChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY viewChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY viewChanged)
    Q_PROPERTY(QString fundName READ fundName CONSTANT)
    Q_PROPERTY(QString fundCode READ fundCode CONSTANT)
    Q_PROPERTY(QString platform READ platform NOTIFY platformChanged)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY platformChanged)
    Q_PROPERTY(bool canSell READ canSell NOTIFY holdingChanged)
    Q_PROPERTY(bool hasPlan READ hasPlan NOTIFY planChanged)
    Q_PROPERTY(QString planButtonText READ planButtonText NOTIFY planChanged)
    Q_PROPERTY(HoldingTradeListModel* trades READ trades CONSTANT)
    // Trade form.
    Q_PROPERTY(bool tradeShareMode READ tradeShareMode NOTIFY tradeFieldsChanged)
    Q_PROPERTY(QString tradeDate READ tradeDate NOTIFY tradeFieldsChanged)
    Q_PROPERTY(QString tradePrice READ tradePrice NOTIFY tradeFieldsChanged)
    Q_PROPERTY(QString tradeShare READ tradeShare NOTIFY tradeFieldsChanged)
    Q_PROPERTY(QString tradeAmount READ tradeAmount NOTIFY tradeFieldsChanged)
    Q_PROPERTY(QString tradeFee READ tradeFee NOTIFY tradeFieldsChanged)
    Q_PROPERTY(QString tradeMemo READ tradeMemo NOTIFY tradeFieldsChanged)
    Q_PROPERTY(QString tradeShareLabel READ tradeShareLabel NOTIFY tradeFieldsChanged)
    Q_PROPERTY(QString tradeAmountLabel READ tradeAmountLabel NOTIFY tradeFieldsChanged)
    // Plan form.
    Q_PROPERTY(bool dcaEnabled READ dcaEnabled WRITE setDcaEnabled NOTIFY dcaFieldsChanged)
    Q_PROPERTY(QString dcaAmount READ dcaAmount WRITE setDcaAmount NOTIFY dcaFieldsChanged)
    Q_PROPERTY(QString dcaFeeRate READ dcaFeeRate WRITE setDcaFeeRate NOTIFY dcaFieldsChanged)
    Q_PROPERTY(QString dcaCycle READ dcaCycle WRITE setDcaCycle NOTIFY dcaFieldsChanged)
    Q_PROPERTY(QString dcaStartDate READ dcaStartDate NOTIFY dcaFieldsChanged)
    Q_PROPERTY(int dcaWeeklyDay READ dcaWeeklyDay WRITE setDcaWeeklyDay NOTIFY dcaFieldsChanged)
    Q_PROPERTY(int dcaMonthlyDay READ dcaMonthlyDay WRITE setDcaMonthlyDay NOTIFY dcaFieldsChanged)
    // Reminder form.
    Q_PROPERTY(
        QString changeReminder READ changeReminder WRITE setChangeReminder NOTIFY reminderFieldsChanged)
    Q_PROPERTY(QString navReminder READ navReminder WRITE setNavReminder NOTIFY reminderFieldsChanged)

public:
    // Everything given must outlive the model. `fund` is the fund as the opener holds it.
    HoldingDialogModel(VarneloController& controller, Clock& clock, SnackBarService& snackBars, UiPort& port,
                       FundSummary fund, std::optional<std::string> platform, QObject* parent = nullptr);
    ~HoldingDialogModel() override;

    // fromLatin1 is enough because the view names are plain ASCII literals.
    QString view() const { return QString::fromLatin1(view_); }
    QString title() const;
    QString errorText() const { return error_; }
    bool saving() const { return saving_; }
    QString fundName() const { return QString::fromStdString(fund_.name()); }
    QString fundCode() const { return QString::fromStdString(fund_.code()); }
    QString platform() const { return QString::fromStdString(platform_); }
    QString subtitle() const;
    // False without a holding and also for a holding with 0 shares.
    bool canSell() const { return holding_ && holding_->share() > 0; }
    // True for a disabled plan as well, whereas planButtonText looks at the enabled flag.
    bool hasPlan() const { return plan_.has_value(); }
    QString planButtonText() const;
    HoldingTradeListModel* trades() { return &trades_; }

    bool tradeShareMode() const { return tradeMode_ == TradeInputMode::share; }
    // Has no setter: the date comes from prepareTrade or the date picker, never from typed text.
    QString tradeDate() const { return QString::fromStdString(tradeDate_); }
    QString tradePrice() const { return QString::fromStdString(tradePrice_); }
    QString tradeShare() const { return QString::fromStdString(tradeShare_); }
    QString tradeAmount() const { return QString::fromStdString(tradeAmount_); }
    QString tradeFee() const { return QString::fromStdString(tradeFee_); }
    QString tradeMemo() const { return QString::fromStdString(tradeMemo_); }
    QString tradeShareLabel() const;
    QString tradeAmountLabel() const;

    bool dcaEnabled() const { return dca_.enabled; }
    void setDcaEnabled(bool enabled);
    QString dcaAmount() const { return QString::fromStdString(dca_.amountText); }
    void setDcaAmount(const QString& text);
    QString dcaFeeRate() const { return QString::fromStdString(dca_.feeRateText); }
    void setDcaFeeRate(const QString& text);
    QString dcaCycle() const { return QString::fromStdString(dca_.cycle); }
    // "monthly" for an empty choice.
    void setDcaCycle(const QString& cycle);
    QString dcaStartDate() const { return QString::fromStdString(dca_.startDate); }
    int dcaWeeklyDay() const { return dca_.weeklyDay; }
    void setDcaWeeklyDay(int day);
    int dcaMonthlyDay() const { return dca_.monthlyDay; }
    void setDcaMonthlyDay(int day);

    // The raw text as typed; it is read as a number when the reminders are saved, so half-finished
    // input causes no error while typing.
    QString changeReminder() const { return QString::fromStdString(changeReminder_); }
    void setChangeReminder(const QString& text);
    QString navReminder() const { return QString::fromStdString(navReminder_); }
    void setNavReminder(const QString& text);

    // This and the next two return references to the copies that _select replaces. A caller that
    // keeps a value across a state change must copy it.
    const std::optional<HoldingEntry>& holding() const { return holding_; }
    // Includes trades recorded without a platform, which therefore appear under either platform.
    const std::vector<TransactionEntry>& platformTrades() const { return tradeList_; }
    const std::optional<DcaPlan>& plan() const { return plan_; }

    // Views.
    Q_INVOKABLE void selectPlatform(const QString& platform);
    // "返回": the action grid, error cleared.
    Q_INVOKABLE void showActions();
    // "buy" or "sell": fresh trade fields (today, the opening NAV).
    Q_INVOKABLE void prepareTrade(const QString& view);
    Q_INVOKABLE void showHistory();
    Q_INVOKABLE void showPlan();
    Q_INVOKABLE void showReminders();
    // "编辑持仓": asks the dialog to close; the opener then opens the editor.
    Q_INVOKABLE void editHolding() { emit closeRequested(QStringLiteral("editHolding")); }
    // An empty action means a plain close, with nothing for the opener to do next.
    Q_INVOKABLE void close() { emit closeRequested(QString()); }

    // Trade form.
    Q_INVOKABLE void setTradeShareMode(bool shareMode);
    // Edits of price, shares and amount each run the derivation, so in share mode the amount
    // follows the price and the shares, and in amount mode the shares follow.
    Q_INVOKABLE void editTradePrice(const QString& text);
    Q_INVOKABLE void editTradeShare(const QString& text);
    Q_INVOKABLE void editTradeAmount(const QString& text);
    Q_INVOKABLE void editTradeFee(const QString& text);
    Q_INVOKABLE void editTradeMemo(const QString& text);
    Q_INVOKABLE void pickTradeDate();
    // Returns at once; the outcome shows up later as a change of view, errorText and saving.
    Q_INVOKABLE void saveTrade();
    Q_INVOKABLE void deleteTrade(const QString& tradeId);
    // Plan form.
    Q_INVOKABLE void pickPlanDate();
    Q_INVOKABLE void savePlan();
    Q_INVOKABLE void deletePlan();
    // Reminder form.
    Q_INVOKABLE void saveReminders();

    // The flows behind the buttons, for tests.
    QCoro::Task<> pickTradeDateFlow();
    // Returns without effect while another save is running. A refused or failed save sets
    // errorText and does not throw to the caller.
    QCoro::Task<> saveTradeFlow();
    QCoro::Task<> deleteTradeFlow(std::string tradeId);
    QCoro::Task<> pickPlanDateFlow();
    QCoro::Task<> savePlanFlow();
    QCoro::Task<> deletePlanFlow();
    QCoro::Task<> saveRemindersFlow();

signals:
    // Covers view, title, errorText and saving together.
    void viewChanged();
    void platformChanged();
    void holdingChanged();
    void tradesChanged();
    void planChanged();
    // Also emitted when the view or the holding changes, because the trade labels are built from
    // them.
    void tradeFieldsChanged();
    void dcaFieldsChanged();
    void reminderFieldsChanged();
    // The dialog should close; `action` is "editHolding" after that button, else empty.
    void closeRequested(const QString& action);

private:
    // Must run after each change of platform_, or the holding, trades and plan shown would still
    // be those of the previous platform.
    void _select();
    // Keeps the pointer, so `view` must have static storage, as a literal does.
    void _setView(const char* view);
    void _setError(QString error);
    void _setSaving(bool saving);
    void _syncTradeFields();
    std::string _today() const;
    // `description` is UTF-8 text that goes with the error report of the flow.
    void _run(QCoro::Task<> flow, const char* description);

    // The four references are not owned and must outlive the model.
    VarneloController& controller_;
    Clock& clock_;
    SnackBarService& snackBars_;
    UiPort& port_;
    // Must stay declared before nav_: members are initialized in declaration order, and nav_ is
    // computed from the address of fund_.
    FundSummary fund_;
    // Computed once at opening and not refreshed; without a value the price field of a new trade
    // starts empty.
    std::optional<double> nav_;
    std::string platform_;
    const char* view_ = "actions";
    QString error_;
    // One lock shared by saving a trade, saving or deleting the plan and saving reminders, so
    // these cannot overlap. Deleting a trade does not use it. Each path that leaves a flow with
    // the model alive must reset it.
    bool saving_ = false;

    std::optional<HoldingEntry> holding_;
    // The full entries, kept beside the display rows in trades_ so that a new state can be
    // compared field by field.
    std::vector<TransactionEntry> tradeList_;
    std::optional<DcaPlan> plan_;
    HoldingTradeListModel trades_;

    // Tells which of shares and amount is the input; the other one is overwritten by the
    // derivation.
    TradeInputMode tradeMode_ = TradeInputMode::share;
    std::string tradeDate_;
    // The form keeps text instead of numbers so that partly typed input such as "1." survives;
    // numbers are read when the trade is saved.
    std::string tradePrice_;
    std::string tradeShare_;
    std::string tradeAmount_;
    std::string tradeFee_;
    std::string tradeMemo_;
    DcaPlanFields dca_;
    std::string changeReminder_;
    std::string navReminder_;
};

} // namespace varnelo
