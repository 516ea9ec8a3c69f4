/*
 * Holds the editable state of one fund holding as text fields and writes it back through the
 * controller. State published by the controller fills the fields once. After that, each edit
 * recomputes the opposite pair, amount and profit against share and cost, through the current NAV.
 * The seed remembers the texts as filled in, so that an untouched pair can be restored instead of
 * being converted back and forth. Two signals split the refresh: fieldsChanged covers the inputs,
 * while displayChanged covers the fund, NAV, hint, error and save state. Picking a date and saving
 * run as coroutines that can outlast the model, so they guard against its destruction.
 */
#include "features/holding/holding_edit_model.h"

#include "app/state/varnelo_controller.h"
#include "app/widgets/snack_bar_service.h"
#include "app/widgets/ui_port.h"
#include "core/errors/app_exception.h"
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

namespace varnelo {

HoldingEditModel::HoldingEditModel(VarneloController& controller, Clock& clock, SnackBarService& snackBars,
                                   UiPort& port, HoldingEditArguments arguments, QObject* parent)
    : QObject(parent)
    , controller_(controller)
    , clock_(clock)
    , snackBars_(snackBars)
    , port_(port)
    , arguments_(std::move(arguments)) {
    state_ = controller_.publishedStateOfSignedInUser();
    // A platform made only of blanks counts as not passed, so "  " behaves like an absent
    // argument.
    const bool passedPlatform = arguments_.platform && !trimText(*arguments_.platform).empty();
    platform_ = initialHoldingPlatform(state_.get(), arguments_.code, arguments_.platform.value_or(""));
    // Without a published state the fields stay empty and seeded_ stays false, which leaves the
    // seeding to _onPublished.
    if (state_) {
        seeded_ = true;
        _seed(currentHoldingFor(state_.get(), arguments_.code, platform_, !passedPlatform));
    }
    connect(&controller_, &VarneloController::stateChanged, this, [this] { _onPublished(); });
}

HoldingEditModel::~HoldingEditModel() = default;

// Runs on each controller state change. Once seeded_ is true it only replaces state_ and signals
// displayChanged, so a publication during typing cannot overwrite the input.
void HoldingEditModel::_onPublished() {
    state_ = controller_.publishedStateOfSignedInUser();
    if (state_ && !seeded_) {
        // Opened before the user's state was there: seed once it is, as at the start.
        seeded_ = true;
        const bool passedPlatform = arguments_.platform && !trimText(*arguments_.platform).empty();
        platform_ = initialHoldingPlatform(state_.get(), arguments_.code, arguments_.platform.value_or(""));
        _seed(currentHoldingFor(state_.get(), arguments_.code, platform_, !passedPlatform));
        emit fieldsChanged();
    }
    emit displayChanged();
}

HoldingEditModel::ViewState HoldingEditModel::viewState() const {
    if (!state_) {
        return controller_.isSignedIn() ? Loading : SignedOut;
    }
    return _fund() ? Ready : Missing;
}

void HoldingEditModel::openSignIn() {
    QPointer<HoldingEditModel> self(this);
    emit signInRequested();
    // The sign-in may have taken the page away already.
    if (self) {
        emit closeRequested();
    }
}

// The pointer reaches into state_, so it must not be kept across anything that can replace state_,
// such as a co_await.
const FundSummary* HoldingEditModel::_fund() const {
    return state_ ? state_->fundsByCode->find(arguments_.code) : nullptr;
}

// Resolved anew on each call from the current fund and China time, so the value can differ between
// two calls. It can also be empty, and callers pass that on.
std::optional<double> HoldingEditModel::_nav() const {
    return resolveCurrentHoldingNav(_fund(), chinaNow(clock_));
}

QString HoldingEditModel::fundName() const {
    const FundSummary* fund = _fund();
    return fund ? QString::fromStdString(fund->name()) : QString();
}

QString HoldingEditModel::navText() const {
    return QStringLiteral("最新净值: ") + QString::fromStdString(formatFixed(_nav(), 4));
}

// The seed goes in as a null pointer when no stored holding filled the fields.
HoldingSaveCheck HoldingEditModel::_check() const {
    return checkHoldingSave(mode_, share_, cost_, amount_, profit_, _nav(), seed_ ? &*seed_ : nullptr);
}

bool HoldingEditModel::canSave() const {
    return !saving_ && _fund() != nullptr && _check().ok();
}

QString HoldingEditModel::hint() const {
    return QString::fromStdString(_check().hint);
}

// The calendar day in China, not on the device: at 17:00 UTC on 1 March this already gives 2
// March.
QDate HoldingEditModel::_today() const {
    const ChinaWallTime now = chinaNow(clock_);
    return QDate(now.year(), now.month(), now.day());
}

void HoldingEditModel::_seed(const std::optional<HoldingEntry>& holding) {
    // The old seed must go before _syncAmountFields runs below, or that call could bring back the
    // previous holding's amount and profit.
    seed_.reset();
    share_.clear();
    cost_.clear();
    amount_.clear();
    profit_.clear();
    date_.clear();
    days_.clear();
    if (holding) {
        share_ = trimTrailingZeros(holding->share());
        cost_ = trimTrailingZeros(holding->cost());
        date_ = holding->firstPurchaseDate().value_or("");
        _syncDaysFromDate();
    }
    _syncAmountFields();
    if (holding) {
        // Recorded last, because amountText and profitText must be the texts that
        // _syncAmountFields has just derived from this holding.
        seed_ = HoldingSeed{.share = holding->share(),
                            .cost = holding->cost(),
                            .shareText = share_,
                            .costText = cost_,
                            .amountText = amount_,
                            .profitText = profit_};
    }
}

// A pair the user left as it was filled in brings back the other pair as it was filled in, so a
// switch of mode alone never turns the stored figures into a conversion.
void HoldingEditModel::_syncAmountFields() {
    if (seed_ && seed_->untouched(HoldingEditMode::share, share_, cost_, {}, {})) {
        amount_ = seed_->amountText;
        profit_ = seed_->profitText;
        return;
    }
    HoldingAmountTexts texts = holdingAmountTexts(share_, cost_, _nav());
    amount_ = std::move(texts.amount);
    profit_ = std::move(texts.profit);
}

// The mirror of _syncAmountFields: share and cost come back from the seed while amount and profit
// are untouched, and are otherwise computed from them with the current NAV.
void HoldingEditModel::_syncShareFields() {
    if (seed_ && seed_->untouched(HoldingEditMode::amount, {}, {}, amount_, profit_)) {
        share_ = seed_->shareText;
        cost_ = seed_->costText;
        return;
    }
    HoldingShareTexts texts = holdingShareTexts(amount_, profit_, _nav());
    share_ = std::move(texts.share);
    cost_ = std::move(texts.cost);
}

void HoldingEditModel::_syncDaysFromDate() {
    days_ = daysTextFromDate(date_, _today());
}

void HoldingEditModel::_syncDateFromDays() {
    // Days text that yields no date leaves date_ as it was, so a half-typed number does not erase
    // the stored date.
    if (auto date = dateFromDaysText(days_, _today())) {
        date_ = std::move(*date);
    }
}

void HoldingEditModel::editShare(const QString& text) {
    share_ = text.toStdString();
    _syncAmountFields();
    emit fieldsChanged();
    emit displayChanged();
}

void HoldingEditModel::editCost(const QString& text) {
    cost_ = text.toStdString();
    _syncAmountFields();
    emit fieldsChanged();
    emit displayChanged();
}

void HoldingEditModel::editAmount(const QString& text) {
    amount_ = text.toStdString();
    _syncShareFields();
    emit fieldsChanged();
    emit displayChanged();
}

void HoldingEditModel::editProfit(const QString& text) {
    profit_ = text.toStdString();
    _syncShareFields();
    emit fieldsChanged();
    emit displayChanged();
}

void HoldingEditModel::editDays(const QString& text) {
    days_ = text.toStdString();
    _syncDateFromDays();
    // Neither the save check nor the hint reads the date or the days, so displayChanged is not
    // needed here.
    emit fieldsChanged();
}

void HoldingEditModel::selectPlatform(const QString& platform) {
    platform_ = normalizeHoldingPlatform(platform.toStdString());
    state_ = controller_.publishedStateOfSignedInUser();
    // The last argument is false because the platform was chosen explicitly, unlike at the start,
    // where it depends on whether one was passed.
    _seed(currentHoldingFor(state_.get(), arguments_.code, platform_, false));
    emit fieldsChanged();
    emit displayChanged();
}

void HoldingEditModel::setShareMode(bool shareMode) {
    const HoldingEditMode mode = shareMode ? HoldingEditMode::share : HoldingEditMode::amount;
    if (mode == mode_) {
        return;
    }
    // The pair about to be shown is derived from the pair being left. Fields do not follow NAV
    // publications, so this also brings an edited pair up to the current NAV.
    if (mode == HoldingEditMode::share) {
        _syncShareFields();
    } else {
        _syncAmountFields();
    }
    mode_ = mode;
    emit fieldsChanged();
    emit displayChanged();
}

void HoldingEditModel::toggleDateMode() {
    daysMode_ = !daysMode_;
    // The representation about to be shown is refreshed from the other one; leaving days mode with
    // unusable text keeps the earlier date.
    if (daysMode_) {
        _syncDaysFromDate();
    } else {
        _syncDateFromDays();
    }
    emit fieldsChanged();
}

void HoldingEditModel::pickDate() {
    QPointer<HoldingEditModel> self(this);
    // The error callback holds a QPointer rather than a bare this, since the model may be gone
    // when the flow fails.
    runPageFlow(this, pickDateFlow(), QStringLiteral("选择日期失败"), [self](const QString& message) {
        if (self) {
            self->error_ = message;
            emit self->displayChanged();
        }
    });
}

QCoro::Task<> HoldingEditModel::pickDateFlow() {
    QPointer<QObject> page(this);
    const QDate today = _today();
    auto picking =
        pickFormDate(port_, QStringLiteral("首次买入日期"), date_, today, QDate(2000, 1, 1), today);
    auto waiting = awaitWhileShown(page, std::move(picking));
    const auto picked = co_await std::move(waiting);
    // The result is a nested optional, and both levels must hold a value before any member is
    // touched; otherwise the date stays unchanged.
    if (!picked || !*picked) {
        co_return;
    }
    date_ = **picked;
    _syncDaysFromDate();
    emit fieldsChanged();
}

void HoldingEditModel::save() {
    QPointer<HoldingEditModel> self(this);
    runPageFlow(this, saveFlow(), QStringLiteral("保存持仓失败"), [self](const QString& message) {
        if (self) {
            self->error_ = message;
            emit self->displayChanged();
        }
    });
}

// Checks the input again at call time, so a call made while canSave is false does nothing. A
// failed save leaves the fields and the dialog in place, and a successful one asks for closing.
QCoro::Task<> HoldingEditModel::saveFlow() {
    const FundSummary* shown = _fund();
    const HoldingSaveCheck check = _check();
    if (saving_ || shown == nullptr || !check.ok()) {
        co_return;
    }
    // Copied because a publication during the save can replace state_ and leave the pointer
    // dangling.
    const FundSummary fund = *shown;
    const std::string date(trimText(date_));
    // A blank date is saved as no date rather than as an empty string.
    std::optional<std::string> firstPurchaseDate;
    if (!date.empty()) {
        firstPurchaseDate = date;
    }
    // Set before the first suspension, so that a second save started meanwhile returns at the
    // check above.
    saving_ = true;
    error_.clear();
    emit displayChanged();
    QPointer<HoldingEditModel> self(this);
    // The exception is stored instead of handled in the catch block, so that success and failure
    // both pass the self check before a member is touched.
    std::exception_ptr failure;
    try {
        auto saving = controller_.saveHolding(fund, platform_, *check.share, *check.cost, firstPurchaseDate);
        co_await std::move(saving);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    saving_ = false;
    if (failure) {
        // The input stays; the controller's text says why nothing was saved.
        error_ = QString::fromStdString(describeError(failure));
        emit displayChanged();
        co_return;
    }
    emit displayChanged();
    snackBars_.show(QStringLiteral("持仓已保存"));
    // Emitted last: the receiver may destroy the model, and nothing after this line uses it.
    emit closeRequested();
}

} // namespace varnelo
