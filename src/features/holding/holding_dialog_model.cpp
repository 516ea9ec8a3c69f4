/*
 * Runs the holding dialog of one fund as a small state machine: a view name selects the page, form
 * fields hold raw text, and each save is a coroutine that checks the fields, sets the saving flag,
 * awaits the controller and then reports. Data flows one way: the controller's published state is
 * copied in by _select, which compares it with the copy held and emits signals for the parts that
 * differ. Saves do not edit those copies; they change through the next stateChanged. Flows are
 * started through _run, and after an await a flow must check that the model still exists before it
 * touches a member.
 */
#include "features/holding/holding_dialog_model.h"

#include "app/services/portfolio_trade_service.h"
#include "app/state/varnelo_controller.h"
#include "app/widgets/snack_bar_service.h"
#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/portfolio/holding_conversion_service.h"
#include "data/services/portfolio/holding_platform_service.h"
#include "features/common/form_dates.h"
#include "features/common/form_numbers.h"
#include "features/common/page_flow.h"
#include "features/holding/holding_pick_date.h"
#include "shared/china_time.h"

#include <QPointer>

#include <algorithm>
#include <chrono>

namespace varnelo {

namespace {

// Trade and plan dates may be picked up to ten years ahead.
constexpr auto kHoldingDialogDateReach = std::chrono::seconds(315'360'000);

// Drops the time of day, so a China wall time late in the evening still gives the China calendar
// day, whatever the zone of the machine.
QDate _holdingDialogDate(const ChinaWallTime& time) {
    return QDate(time.year(), time.month(), time.day());
}

// Order counts: the same trades in another order are reported as different, and the history rows
// are then rebuilt. The size test comes first, so b[i] is always in range.
bool _sameTrades(const std::vector<TransactionEntry>& a, const std::vector<TransactionEntry>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].id() != b[i].id() || !a[i].sameAs(b[i])) {
            return false;
        }
    }
    return true;
}

// Turns blank text into "no value": "  " gives nullopt, " abc " gives "abc". The result is a copy
// because the trimmed view points into the caller's text.
std::optional<std::string> _trimmedOrNone(std::string_view text) {
    const std::string_view trimmed = trimText(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

} // namespace

// ---- Trade rows.

HoldingTradeRow holdingTradeRow(const TransactionEntry& trade) {
    // Any type other than "sell" is shown as a purchase.
    const bool sell = trade.type() == "sell";
    // Both numbers have two decimals, so 100 shares for 150 read "100.00 份 · 150.00 元".
    QString subtitle = QString::fromStdString(formatFixed(trade.share(), 2)) + QStringLiteral(" 份 · ") +
                       QString::fromStdString(formatFixed(trade.amount(), 2)) + QStringLiteral(" 元");
    // A missing memo and an empty one look the same: no trailing separator is added.
    if (trade.memo() && !trade.memo()->empty()) {
        subtitle += QStringLiteral(" · ") + QString::fromStdString(*trade.memo());
    }
    return {.id = trade.id(),
            .sell = sell,
            .title = (sell ? QStringLiteral("减仓 ") : QStringLiteral("加仓 ")) +
                     QString::fromStdString(trade.date()),
            .subtitle = subtitle};
}

// A flat list has no children, so a valid parent must give 0, as Qt expects of list models.
int HoldingTradeListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

// An index outside the rows or an unknown role gives an invalid QVariant. The sign test must
// precede the cast, since a negative row cast to size_t would become a huge position.
QVariant HoldingTradeListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) {
        return {};
    }
    const HoldingTradeRow& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case TradeIdRole:
        return QString::fromStdString(row.id);
    case SellRole:
        return row.sell;
    case TitleRole:
        return row.title;
    case SubtitleRole:
        return row.subtitle;
    default:
        return {};
    }
}

// These names are what QML delegates bind to; renaming one here breaks the delegates that use it
// without a compile error in C++.
QHash<int, QByteArray> HoldingTradeListModel::roleNames() const {
    return {{TradeIdRole, "tradeId"}, {SellRole, "sell"}, {TitleRole, "title"}, {SubtitleRole, "subtitle"}};
}

// Replaces the whole history. The count is read before the change so that countChanged is emitted
// when the number of rows differs and not when rows merely change their text.
void HoldingTradeListModel::setRows(std::vector<HoldingTradeRow> rows) {
    const int before = count();
    // Trade ids are unique within a fund; a repeated one (a damaged import) keeps its first row.
    std::vector<HoldingTradeRow> unique;
    // Builds the list without repeats, keeping the order: ids a, b, a give a, b. Each row is
    // compared with the rows already kept, so the cost grows with the square of the length.
    unique.reserve(rows.size());
    for (HoldingTradeRow& row : rows) {
        if (std::none_of(unique.begin(), unique.end(),
                         [&row](const HoldingTradeRow& kept) { return kept.id == row.id; })) {
            unique.push_back(std::move(row));
        }
    }
    // The id is the key of a row and whole-row equality tells whether its content changed. Keys
    // must be unique here, which the loop above ensures.
    applyRows(
        rows_, std::move(unique), [](const HoldingTradeRow& row) { return row.id; },
        [](const HoldingTradeRow& a, const HoldingTradeRow& b) { return a == b; });
    if (count() != before) {
        emit countChanged();
    }
}

// ---- The dialog.

HoldingDialogModel::HoldingDialogModel(VarneloController& controller, Clock& clock,
                                       SnackBarService& snackBars, UiPort& port, FundSummary fund,
                                       std::optional<std::string> platform, QObject* parent)
    : QObject(parent)
    , controller_(controller)
    , clock_(clock)
    , snackBars_(snackBars)
    , port_(port)
    , fund_(std::move(fund))
    , nav_(resolveCurrentHoldingNav(&fund_, chinaNow(clock)))
    , platform_(normalizeHoldingPlatform(platform.value_or(""))) {
    // The first read runs before the connection exists, so the getters have data as soon as the
    // constructor returns. It needs platform_, which the initializer list has already normalized.
    _select();
    // Passing `this` as context ends the connection with the model, so the lambda is not called on
    // a destroyed object.
    connect(&controller_, &VarneloController::stateChanged, this, [this] { _select(); });
}

HoldingDialogModel::~HoldingDialogModel() = default;

// Pulls the holding, trades and plan of the current fund and platform out of the published state.
// It runs at construction, on every stateChanged and after a platform switch. Without a state the
// three locals stay empty, so whatever the dialog held before is cleared by the same comparison
// that handles ordinary changes.
void HoldingDialogModel::_select() {
    const auto state = controller_.publishedStateOfSignedInUser();
    const std::string key = holdingKeyFor(fund_.code(), platform_);

    std::optional<HoldingEntry> holding;
    std::vector<TransactionEntry> trades;
    std::optional<DcaPlan> plan;
    if (state) {
        // The entry is copied, as are the trades and the plan below, so the members do not depend
        // on this state object living on.
        if (const HoldingEntry* entry = state->holdings->find(key)) {
            holding = *entry;
        }
        if (const auto* list = state->transactions->find(fund_.code())) {
            for (const TransactionEntry& trade : *list) {
                // A trade recorded without a platform belongs to both.
                if (!trade.platformId() || normalizeHoldingPlatform(*trade.platformId()) == platform_) {
                    trades.push_back(trade);
                }
            }
        }
        // The first plan with the matching key wins; later ones with the same key are ignored.
        for (const DcaPlan& candidate : *state->dcaPlans) {
            if (candidate.holdingKey() == key) {
                plan = candidate;
                break;
            }
        }
    }

    // Presence is compared first. The right side is reached only when both sides agree on it, so
    // holding_ is dereferenced only when it has a value. The raw JSON is compared so that a
    // difference in any stored field counts.
    const bool holdingMoved = holding.has_value() != holding_.has_value() ||
                              (holding && !jsonDeepEquals(holding->raw(), holding_->raw()));
    const bool tradesMoved = !_sameTrades(trades, tradeList_);
    const bool planMoved =
        plan.has_value() != plan_.has_value() || (plan && !jsonDeepEquals(plan->raw(), plan_->raw()));
    // The member is replaced before its signal, so a listener that reads back gets the new value.
    // The trade fields are announced too, because the share label on the sell page shows the
    // shares held.
    if (holdingMoved) {
        holding_ = std::move(holding);
        emit holdingChanged();
        emit tradeFieldsChanged();
    }
    // The entries are kept for the next comparison and the display rows are derived from them, so
    // both change together.
    if (tradesMoved) {
        tradeList_ = std::move(trades);
        std::vector<HoldingTradeRow> rows;
        rows.reserve(tradeList_.size());
        for (const TransactionEntry& trade : tradeList_) {
            rows.push_back(holdingTradeRow(trade));
        }
        trades_.setRows(std::move(rows));
        emit tradesChanged();
    }
    if (planMoved) {
        plan_ = std::move(plan);
        emit planChanged();
    }
}

// view_ is a plain character pointer; going through string_view compares the text and not the
// address. A name without a branch, such as "actions", gets the general title.
QString HoldingDialogModel::title() const {
    const std::string_view view = view_;
    if (view == "buy") {
        return QStringLiteral("加仓");
    }
    if (view == "sell") {
        return QStringLiteral("减仓");
    }
    if (view == "history") {
        return QStringLiteral("交易历史");
    }
    if (view == "dca") {
        return QStringLiteral("定投设置");
    }
    if (view == "reminder") {
        return QStringLiteral("基金提醒");
    }
    return QStringLiteral("持仓管理");
}

QString HoldingDialogModel::subtitle() const {
    return QStringLiteral("#") + fundCode() + QStringLiteral(" · ") +
           QString::fromStdString(holdingPlatformLabel(platform_));
}

// A plan that exists but is switched off reads the same as no plan.
QString HoldingDialogModel::planButtonText() const {
    return plan_ && plan_->enabled() ? QStringLiteral("定投已开启") : QStringLiteral("定投设置");
}

// On the sell page the label carries the available shares, for example "交易份额 / 可用 100.00". It
// therefore depends on both the view and the holding, and a change of either must emit
// tradeFieldsChanged.
QString HoldingDialogModel::tradeShareLabel() const {
    if (std::string_view(view_) == "sell" && holding_) {
        return QStringLiteral("交易份额 / 可用 ") + QString::fromStdString(formatFixed(holding_->share(), 2));
    }
    return QStringLiteral("交易份额");
}

QString HoldingDialogModel::tradeAmountLabel() const {
    return std::string_view(view_) == "sell" ? QStringLiteral("卖出金额") : QStringLiteral("买入金额");
}

// The day comes from the injected clock in China time, not from the machine's date.
std::string HoldingDialogModel::_today() const {
    return chinaWallDateKey(chinaNow(clock_));
}

// Stores the pointer without copying the text, so callers must pass a string literal. The trade
// signal is needed because the share and amount labels differ between buy and sell.
void HoldingDialogModel::_setView(const char* view) {
    view_ = view;
    emit viewChanged();
    emit tradeFieldsChanged();
}

// viewChanged also covers the saving flag. Callers that reset saving_ just before this call thus
// announce both changes with one signal.
void HoldingDialogModel::_setError(QString error) {
    error_ = std::move(error);
    emit viewChanged();
}

void HoldingDialogModel::_setSaving(bool saving) {
    saving_ = saving;
    emit viewChanged();
}

// Starts a flow for a button and handles errors that the flow did not catch itself. The handler
// resets saving_, since a flag left set would make every later save return at once. It holds a
// QPointer because the message may arrive after the dialog is gone. The description is Chinese
// text in UTF-8, hence fromUtf8.
void HoldingDialogModel::_run(QCoro::Task<> flow, const char* description) {
    QPointer<HoldingDialogModel> self(this);
    runPageFlow(this, std::move(flow), QString::fromUtf8(description), [self](const QString& message) {
        if (self) {
            self->saving_ = false;
            self->_setError(message);
        }
    });
}

// Switches the platform but keeps the view and whatever is typed in the forms. platform_ must be
// set before _select runs, because the holding key and the trade filter are built from it.
void HoldingDialogModel::selectPlatform(const QString& platform) {
    platform_ = normalizeHoldingPlatform(platform.toStdString());
    error_.clear();
    emit platformChanged();
    emit viewChanged();
    _select();
}

// The error is cleared first so that the one viewChanged from _setView announces both the new page
// and the empty error. The other show methods keep the same order.
void HoldingDialogModel::showActions() {
    error_.clear();
    _setView("actions");
}

// Starts a trade from a blank form in share mode; earlier input is dropped. The price is the NAV
// at opening with four decimals, so 1.5 becomes "1.5000", or empty when no NAV was found. The
// fields are filled before _setView, whose signals publish them. Any argument other than "sell"
// opens the buy page.
void HoldingDialogModel::prepareTrade(const QString& view) {
    tradeDate_ = _today();
    tradeShare_.clear();
    tradeAmount_.clear();
    tradeFee_.clear();
    tradeMemo_.clear();
    tradePrice_ = nav_ ? formatFixed(*nav_, 4) : std::string();
    tradeMode_ = TradeInputMode::share;
    error_.clear();
    _setView(view == QLatin1String("sell") ? "sell" : "buy");
}

void HoldingDialogModel::showHistory() {
    error_.clear();
    _setView("history");
}

// Refills the form from the stored plan on each visit, so unsaved edits from an earlier visit are
// lost. Without a plan the fields are made from today's date alone.
void HoldingDialogModel::showPlan() {
    dca_ = dcaPlanFields(plan_ ? &*plan_ : nullptr, _today());
    emit dcaFieldsChanged();
    error_.clear();
    _setView("dca");
}

// Prefers the fund's record in the current state, because reminders may have been saved since the
// dialog opened and fund_ is not updated. The opening copy serves when the state or the fund is
// absent there.
void HoldingDialogModel::showReminders() {
    const auto state = controller_.state();
    const FundSummary* stored = state ? state->fundsByCode->find(fund_.code()) : nullptr;
    const Json& record = stored ? stored->raw() : fund_.raw();
    changeReminder_ = reminderFieldText(jsonField(record, "reminderChangeRange"));
    navReminder_ = reminderFieldText(jsonField(record, "reminderNavTarget"));
    emit reminderFieldsChanged();
    error_.clear();
    _setView("reminder");
}

// ---- Trades.

void HoldingDialogModel::_syncTradeFields() {
    // In share mode the result replaces the amount, in amount mode the shares. When nothing can be
    // derived, as may happen with half-typed numbers, the other field keeps its text.
    const auto derived = tradeDerivedText(tradeMode_, tradePrice_, tradeShare_, tradeAmount_);
    if (derived) {
        (tradeMode_ == TradeInputMode::share ? tradeAmount_ : tradeShare_) = *derived;
    }
    emit tradeFieldsChanged();
}

// Switching derives at once: the side that was computed until now becomes the input, and the other
// is recalculated from it.
void HoldingDialogModel::setTradeShareMode(bool shareMode) {
    tradeMode_ = shareMode ? TradeInputMode::share : TradeInputMode::amount;
    _syncTradeFields();
}

void HoldingDialogModel::editTradePrice(const QString& text) {
    tradePrice_ = text.toStdString();
    _syncTradeFields();
}

void HoldingDialogModel::editTradeShare(const QString& text) {
    tradeShare_ = text.toStdString();
    _syncTradeFields();
}

void HoldingDialogModel::editTradeAmount(const QString& text) {
    tradeAmount_ = text.toStdString();
    _syncTradeFields();
}

// Fee and memo take no part in the derivation between shares and amount, so they skip
// _syncTradeFields.
void HoldingDialogModel::editTradeFee(const QString& text) {
    tradeFee_ = text.toStdString();
    emit tradeFieldsChanged();
}

void HoldingDialogModel::editTradeMemo(const QString& text) {
    tradeMemo_ = text.toStdString();
    emit tradeFieldsChanged();
}

void HoldingDialogModel::pickTradeDate() {
    _run(pickTradeDateFlow(), "选择交易日期失败");
}

// Offers days from 2000-01-01 up to 3,650 days ahead of the China date of today. As leap days are
// not added, a picker opened on 2026-03-01 ends at 2036-02-27.
QCoro::Task<> HoldingDialogModel::pickTradeDateFlow() {
    QPointer<QObject> page(this);
    const ChinaWallTime now = chinaNow(clock_);
    auto picking = pickFormDate(port_, QStringLiteral("交易日期"), tradeDate_, _holdingDialogDate(now),
                                QDate(2000, 1, 1), _holdingDialogDate(now.plus(kHoldingDialogDateReach)));
    auto waiting = awaitWhileShown(page, std::move(picking));
    const auto picked = co_await std::move(waiting);
    // Two layers can be empty, the wait and the choice itself. Both end the flow before a member
    // is touched, which matters because the page may be gone by now.
    if (!picked || !*picked) {
        co_return;
    }
    tradeDate_ = **picked;
    emit tradeFieldsChanged();
}

void HoldingDialogModel::saveTrade() {
    _run(saveTradeFlow(), "保存交易失败");
}

QCoro::Task<> HoldingDialogModel::saveTradeFlow() {
    // Stops a second press from recording the trade twice while the first request is still under
    // way.
    if (saving_) {
        co_return;
    }
    const bool sell = std::string_view(view_) == "sell";
    const std::optional<double> held = holding_ ? std::optional<double>(holding_->share()) : std::nullopt;
    // All text is checked before anything is sent. The held shares are passed as nullopt when
    // there is no holding, which is distinct from a holding of 0.
    const std::string refused =
        tradeCheckError(sell, tradePrice_, tradeShare_, tradeAmount_, tradeFee_, held);
    if (!refused.empty()) {
        _setError(QString::fromStdString(refused));
        co_return;
    }
    // Shares and amount are dereferenced directly, so this depends on the check above having
    // refused text that readFormNumber cannot read. An empty fee counts as 0 and a blank memo as
    // none.
    FundTradeRequest trade{
        .fund = fund_,
        .platform = platform_,
        .type = sell ? "sell" : "buy",
        .share = *readFormNumber(tradeShare_),
        .amount = *readFormNumber(tradeAmount_),
        .fee = readFormNumber(tradeFee_).value_or(0),
        .price = readFormNumber(tradePrice_),
        .date = std::string(trimText(tradeDate_)),
        .memo = _trimmedOrNone(tradeMemo_),
    };
    error_.clear();
    _setSaving(true);
    QPointer<HoldingDialogModel> self(this);
    // The exception is stored and handled after the check of `self`, since showing it needs
    // members that may no longer exist once the await ends.
    std::exception_ptr failure;
    try {
        auto applying = controller_.applyFundTrade(std::move(trade));
        co_await std::move(applying);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    // On failure the page and the typed fields stay, so the user can correct them and try again.
    if (failure) {
        saving_ = false;
        _setError(QString::fromStdString(describeError(failure)));
        co_return;
    }
    saving_ = false;
    _setView("actions");
    snackBars_.show(sell ? QStringLiteral("减仓已保存") : QStringLiteral("加仓已保存"));
}

void HoldingDialogModel::deleteTrade(const QString& tradeId) {
    _run(deleteTradeFlow(tradeId.toStdString()), "删除交易记录失败");
}

// The id is taken by value: the coroutine outlives the call that started it, and a reference to
// the caller's temporary string would dangle. On success nothing is done here; the row goes when
// the published state changes and _select compares the lists.
QCoro::Task<> HoldingDialogModel::deleteTradeFlow(std::string tradeId) {
    QPointer<HoldingDialogModel> self(this);
    std::exception_ptr failure;
    try {
        auto deleting = controller_.deleteFundTransaction(fund_.code(), tradeId);
        co_await std::move(deleting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && failure) {
        // The row stays; say why.
        self->_setError(QString::fromStdString(describeError(failure)));
    }
}

// ---- Plan.

void HoldingDialogModel::setDcaEnabled(bool enabled) {
    dca_.enabled = enabled;
    emit dcaFieldsChanged();
}

void HoldingDialogModel::setDcaAmount(const QString& text) {
    dca_.amountText = text.toStdString();
    emit dcaFieldsChanged();
}

void HoldingDialogModel::setDcaFeeRate(const QString& text) {
    dca_.feeRateText = text.toStdString();
    emit dcaFieldsChanged();
}

void HoldingDialogModel::setDcaCycle(const QString& cycle) {
    dca_.cycle = cycle.isEmpty() ? std::string("monthly") : cycle.toStdString();
    emit dcaFieldsChanged();
}

// A choice of 0 or below becomes 1; larger values are kept as given. The monthly day follows the
// same rule.
void HoldingDialogModel::setDcaWeeklyDay(int day) {
    dca_.weeklyDay = day > 0 ? day : 1;
    emit dcaFieldsChanged();
}

void HoldingDialogModel::setDcaMonthlyDay(int day) {
    dca_.monthlyDay = day > 0 ? day : 1;
    emit dcaFieldsChanged();
}

void HoldingDialogModel::pickPlanDate() {
    _run(pickPlanDateFlow(), "选择计划日期失败");
}

QCoro::Task<> HoldingDialogModel::pickPlanDateFlow() {
    QPointer<QObject> page(this);
    const ChinaWallTime now = chinaNow(clock_);
    auto picking =
        pickFormDate(port_, QStringLiteral("首次计划日期"), dca_.startDate, _holdingDialogDate(now),
                     QDate(2000, 1, 1), _holdingDialogDate(now.plus(kHoldingDialogDateReach)));
    auto waiting = awaitWhileShown(page, std::move(picking));
    const auto picked = co_await std::move(waiting);
    if (!picked || !*picked) {
        co_return;
    }
    dca_.startDate = **picked;
    emit dcaFieldsChanged();
}

void HoldingDialogModel::savePlan() {
    _run(savePlanFlow(), "保存定投计划失败");
}

QCoro::Task<> HoldingDialogModel::savePlanFlow() {
    if (saving_) {
        co_return;
    }
    // One reading of now for both times of a new plan.
    const std::string now = chinaWallIsoText(chinaNow(clock_));
    // Two refusals follow each other: the field check gives a specific message, and a failed
    // conversion to JSON falls back to the general one.
    if (const std::string refused = dcaPlanCheckError(dca_); !refused.empty()) {
        _setError(QString::fromStdString(refused));
        co_return;
    }
    // The stored plan, if there is one, is handed over with the fields, so the conversion can tell
    // an edit from a new plan.
    auto json = dcaPlanJson(dca_, plan_ ? &*plan_ : nullptr, fund_.code(), platform_, now);
    if (!json) {
        _setError(QString::fromUtf8(kDcaInvalidText));
        co_return;
    }
    DcaPlan plan = DcaPlan::fromJson(std::move(*json));
    error_.clear();
    _setSaving(true);
    QPointer<HoldingDialogModel> self(this);
    std::exception_ptr failure;
    try {
        auto saving = controller_.saveDcaPlan(std::move(plan));
        co_await std::move(saving);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    saving_ = false;
    if (failure) {
        _setError(QString::fromStdString(describeError(failure)));
        co_return;
    }
    _setView("actions");
}

void HoldingDialogModel::deletePlan() {
    _run(deletePlanFlow(), "删除定投计划失败");
}

QCoro::Task<> HoldingDialogModel::deletePlanFlow() {
    if (saving_ || !plan_) {
        co_return;
    }
    // The id is copied before the await because plan_ can be replaced or emptied by _select while
    // the removal is running.
    const std::string planId = plan_->id();
    _setSaving(true);
    QPointer<HoldingDialogModel> self(this);
    std::exception_ptr failure;
    try {
        auto removing = controller_.removeDcaPlan(planId);
        co_await std::move(removing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    saving_ = false;
    if (failure) {
        _setError(QString::fromStdString(describeError(failure)));
        co_return;
    }
    _setView("actions");
}

// ---- Reminders.

void HoldingDialogModel::setChangeReminder(const QString& text) {
    changeReminder_ = text.toStdString();
    emit reminderFieldsChanged();
}

void HoldingDialogModel::setNavReminder(const QString& text) {
    navReminder_ = text.toStdString();
    emit reminderFieldsChanged();
}

void HoldingDialogModel::saveReminders() {
    _run(saveRemindersFlow(), "保存基金提醒失败");
}

QCoro::Task<> HoldingDialogModel::saveRemindersFlow() {
    if (saving_) {
        co_return;
    }
    if (const std::string refused = reminderFieldsError(changeReminder_, navReminder_); !refused.empty()) {
        _setError(QString::fromStdString(refused));
        co_return;
    }
    // An empty outer result means unreadable text and is refused here, which also makes the
    // dereferences in the update call valid.
    const auto change = readReminderField(changeReminder_);
    const auto nav = readReminderField(navReminder_);
    if (!change || !nav) {
        _setError(QString::fromUtf8(kReminderInvalidText));
        co_return;
    }
    error_.clear();
    _setSaving(true);
    QPointer<HoldingDialogModel> self(this);
    std::exception_ptr failure;
    bool uploaded = false;
    try {
        auto saving = controller_.updateFundReminder(fund_.code(), *change, *nav);
        uploaded = co_await std::move(saving);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    saving_ = false;
    if (failure) {
        _setError(QString::fromStdString(describeError(failure)));
        co_return;
    }
    // Both outcomes are successes: `uploaded` tells only whether the upload went through as well,
    // so the dialog returns to the actions in either case.
    snackBars_.show(uploaded ? QStringLiteral("基金提醒已保存并上传到云端，将由飞书推送")
                             : QStringLiteral("基金提醒已保存本地，等待自动重试上传"));
    _setView("actions");
}

} // namespace varnelo
