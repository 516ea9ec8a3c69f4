/*
 * Mirrors the state published by the controller into Qt properties and list models, and runs
 * account and sync operations on its behalf. A publication first replaces the held state pointer,
 * then refreshes the lists and flags, and emits stateChanged last, so a handler of that signal
 * finds everything current. Portfolio rows join this path only after their first read. The
 * operations share one route: a zero timer starts the controller's task, and a guarded coroutine
 * waits for its end and emits operationFinished.
 */
#include "app/models/varnelo_state_model.h"

#include "app/app/screen_selection_state.h"
#include "app/models/fund_list_model.h"
#include "app/models/group_list_model.h"
#include "app/models/portfolio_row_list_model.h"
#include "app/state/varnelo_controller.h"
#include "core/async/detach.h"
#include "core/errors/app_exception.h"

#include <QTimer>

#include <utility>

namespace varnelo {

namespace {

// A missing instant becomes an invalid QDateTime. The result is marked as UTC, so turning it into
// local time is left to the reader.
QDateTime _dateTime(const std::optional<Instant>& instant) {
    if (!instant) {
        return {};
    }
    // Anything finer than a millisecond is cut off, not rounded: 1500900 microseconds become 1500
    // ms.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(instant->time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

QString _text(const std::optional<std::string>& text) {
    return text ? QString::fromStdString(*text) : QString();
}

// Lets a task with a value pass where Task<> is expected. The task is taken by value so this
// coroutine's frame owns it while waiting, and an exception still passes through to the awaiting
// code.
template <typename T>
QCoro::Task<> _ignoreResult(QCoro::Task<T> running) {
    co_await std::move(running);
}

} // namespace

VarneloStateModel::VarneloStateModel(VarneloController& controller, ScreenSelectionState& selection,
                                     QObject* parent)
    : QObject(parent)
    , controller_(controller)
    , selection_(selection)
    , funds_(new FundListModel(this))
    , portfolioRows_(new PortfolioRowListModel(this))
    , groups_(new GroupListModel(this)) {
    connect(&controller_, &VarneloController::stateChanged, this, &VarneloStateModel::_onState);
    connect(&selection_, &ScreenSelectionState::holdingScopeChanged, this,
            &VarneloStateModel::_updatePortfolioRows);
    // A signal does not replay what was emitted before the connection, so a state that already
    // exists is taken in by hand.
    if (controller_.state()) {
        _onState(controller_.state());
    }
    // Needed when there is no state yet, because then _onState has not run and the flags were not
    // read.
    _updateFlags();
}

VarneloStateModel::~VarneloStateModel() = default;

QString VarneloStateModel::userId() const {
    return _text(session_.userId);
}

QString VarneloStateModel::userEmail() const {
    return _text(session_.email);
}

QString VarneloStateModel::statusText() const {
    return state_ ? _text(state_->lastSyncMessage) : QString();
}

QString VarneloStateModel::overlayText() const {
    return state_ ? _text(state_->syncOverlayMessage) : QString();
}

bool VarneloStateModel::syncingFromCloud() const {
    return state_ && state_->isSyncingFromCloud;
}

QDateTime VarneloStateModel::lastSyncAt() const {
    return state_ ? _dateTime(state_->lastSyncAt) : QDateTime();
}

QDateTime VarneloStateModel::lastRefreshAt() const {
    return state_ ? _dateTime(state_->lastRefreshAt) : QDateTime();
}

QString VarneloStateModel::refreshWindow() const {
    const MarketRefreshWindow window = state_ ? state_->refreshWindow : MarketRefreshWindow::idle;
    // Pointer and length are passed together, so the name needs no terminating null.
    return QString::fromUtf8(enumValueName(window).data(), static_cast<int>(enumValueName(window).size()));
}

void VarneloStateModel::setSession(const AppSessionState& session) {
    if (session == session_) {
        return;
    }
    session_ = session;
    emit sessionChanged();
}

void VarneloStateModel::_onState(std::shared_ptr<const VarneloDataState> state) {
    // Pointers are compared, not contents: a new object with equal contents counts as a new
    // publication. Null is ignored, so loading never comes back once a state has arrived.
    if (!state || state == state_) {
        return;
    }
    // Must come before the list updates, because _updatePortfolioRows and the getters read state_.
    state_ = std::move(state);
    funds_->setFunds(state_->fundsByCode);
    groups_->setGroups(state_->groups);
    _updatePortfolioRows();
    _updateFlags();
    emit stateChanged();
}

PortfolioRowListModel* VarneloStateModel::portfolioRows() {
    // The flag is set before the build because _updatePortfolioRows does nothing while it is
    // false. If no state has arrived by the first read, the list stays as it is and the next
    // _onState fills it.
    if (!std::exchange(portfolioRowsRead_, true)) {
        _updatePortfolioRows();
    }
    return portfolioRows_;
}

void VarneloStateModel::_updatePortfolioRows() {
    if (!state_ || !portfolioRowsRead_) {
        return;
    }
    const QString scope = selection_.holdingScope();
    // Rows depend on the funds, the holdings and the scope only.
    if (rowsBuiltFrom_ && scope == rowsScope_ && rowsBuiltFrom_->fundsByCode.isSameAs(state_->fundsByCode) &&
        rowsBuiltFrom_->holdings.isSameAs(state_->holdings)) {
        return;
    }
    // Keeps the whole state alive so the next call can compare its funds and holdings. A
    // publication that changes only a sync message and shares both collections leaves the rows
    // alone.
    rowsBuiltFrom_ = state_;
    rowsScope_ = scope;
    portfolioRows_->setRows(controller_.buildDisplayPortfolioRowsForScope(*state_, scope.toStdString()));
}

// Polls the controller at construction, on a new state, and at the start and end of an operation.
// One signal covers both flags, and it is emitted only if at least one differs.
void VarneloStateModel::_updateFlags() {
    const bool manual = controller_.isManualSyncRunning();
    const bool retry = controller_.hasPendingSyncRetry();
    if (manual == manualSyncRunning_ && retry == pendingRetry_) {
        return;
    }
    manualSyncRunning_ = manual;
    pendingRetry_ = retry;
    emit flagsChanged();
}

void VarneloStateModel::sendOtp(const QString& email) {
    // The text is converted and captured by value, since the caller's references are gone when the
    // timer fires.
    _startLater(QStringLiteral("sendOtp"),
                [this, email = email.toStdString()] { return controller_.sendOtp(email); });
}

void VarneloStateModel::verifyOtp(const QString& email, const QString& code) {
    _startLater(QStringLiteral("verifyOtp"), [this, email = email.toStdString(), code = code.toStdString()] {
        return controller_.verifyOtp(email, code);
    });
}

void VarneloStateModel::signInWithUsername(const QString& identifier, const QString& password) {
    _startLater(QStringLiteral("signInWithUsername"),
                [this, identifier = identifier.toStdString(), password = password.toStdString()] {
                    return _ignoreResult(controller_.signInWithUsername(identifier, password));
                });
}

void VarneloStateModel::signOut() {
    _startLater(QStringLiteral("signOut"), [this] { return controller_.signOut(); });
}

void VarneloStateModel::pushLocalToRemote() {
    // _startLater accepts only Task<>, so the value is dropped and the reported ok depends on
    // whether an exception was thrown.
    _startLater(QStringLiteral("pushLocalToRemote"),
                [this] { return _ignoreResult(controller_.pushLocalToRemote()); });
}

void VarneloStateModel::pullRemoteToLocal() {
    _startLater(QStringLiteral("pullRemoteToLocal"),
                [this] { return _ignoreResult(controller_.pullRemoteToLocal()); });
}

void VarneloStateModel::_startLater(const QString& operation, std::function<QCoro::Task<>()> start) {
    QPointer<VarneloStateModel> self(this);
    QTimer::singleShot(0, this, [self, operation, start = std::move(start)] {
        if (!self) {
            return;
        }
        QCoro::Task<> running = start();
        // A QCoro task runs at once up to its first suspension, so a flag the controller sets at
        // the very start is already visible here.
        self->_updateFlags();
        detach(_finish(self, operation, std::move(running)), "界面操作失败");
    });
}

// Static and given a QPointer, because the model may be destroyed while the operation is still
// waiting. Exceptions end here as ok = false with a text.
QCoro::Task<> VarneloStateModel::_finish(QPointer<VarneloStateModel> self, QString operation,
                                         QCoro::Task<> running) {
    bool ok = true;
    QString failureText;
    try {
        co_await std::move(running);
    } catch (...) {
        ok = false;
        failureText = QString::fromStdString(describeError(std::current_exception()));
    }
    if (self) {
        // Flags go first, so a handler of operationFinished reads their values from after the
        // operation.
        self->_updateFlags();
        emit self->operationFinished(operation, ok, failureText);
    }
}

} // namespace varnelo
