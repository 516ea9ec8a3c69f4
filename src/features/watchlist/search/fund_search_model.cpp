/*
 * Turns typed text into a list of distinct funds and adds a chosen one to the watch list or a
 * group. Text passes from setText through a delay to _runSearch, whose detached coroutine hands
 * its funds to _setResults; _applyRows then builds the rows that the list model shows. The added
 * marks are worked out from the controller's current state, on new results and on each state
 * change. A generation counter decides which reply may land, and callbacks and coroutines hold
 * guarded pointers because the model can be destroyed while they wait.
 */
#include "features/watchlist/search/fund_search_model.h"

#include "app/state/varnelo_controller.h"
#include "app/widgets/snack_bar_service.h"
#include "app/widgets/ui_port.h"
#include "core/async/detach.h"
#include "data/models/varnelo_data_state.h"
#include "features/common/page_flow.h"
#include "features/watchlist/search/fund_add_scope_sheet.h"

#include <set>

namespace varnelo {

int FundSearchResultListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is one of its own items, which has no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant FundSearchResultListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) {
        return {};
    }
    const FundSearchResultRow& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case CodeRole:
        return QString::fromStdString(row.code);
    case NameRole:
        return QString::fromStdString(row.name);
    case AlreadyAddedRole:
        return row.alreadyAdded;
    default:
        return {};
    }
}

QHash<int, QByteArray> FundSearchResultListModel::roleNames() const {
    return {{CodeRole, "code"}, {NameRole, "name"}, {AlreadyAddedRole, "alreadyAdded"}};
}

// The first lambda gives a row's identity, the second tells whether its content changed. A fund
// that becomes added keeps its code and so stays the same row with a new mark.
void FundSearchResultListModel::apply(std::vector<FundSearchResultRow> rows) {
    applyRows(
        rows_, std::move(rows), [](const FundSearchResultRow& row) -> const std::string& { return row.code; },
        [](const FundSearchResultRow& a, const FundSearchResultRow& b) { return a == b; });
}

namespace {

// Takes everything by value, so the arguments live in the coroutine's frame and do not depend on
// the model or on the caller's locals during the wait.
QCoro::Task<> _runFundSearch(QPointer<FundSearchModel> model, FundSearchModel::SearchFunction search,
                             std::string query, std::function<bool()> isCurrent,
                             std::function<void(std::vector<FundSummary>)> deliver) {
    std::vector<FundSummary> found;
    // Both the call and the await are covered, since `search` can throw before it returns a task
    // as well as while the task runs.
    try {
        auto searching = search(std::move(query));
        found = co_await std::move(searching);
    } catch (...) {
        // A failed search shows an empty list and no message.
        found.clear();
    }
    // Applies to failures too, so an outdated search that failed cannot empty a newer list.
    // `deliver` uses the model without a check of its own and relies on this one, with no
    // suspension in between.
    if (!model || !isCurrent()) {
        co_return;
    }
    deliver(std::move(found));
}

} // namespace

FundSearchModel::FundSearchModel(VarneloController& controller, UiPort& port, SnackBarService& snackBars,
                                 Clock& clock, SearchFunction search, QObject* parent)
    : QObject(parent)
    , controller_(&controller)
    , port_(port)
    , snackBars_(snackBars)
    , clock_(clock)
    , search_(std::move(search)) {
    if (!search_) {
        // The guarded pointer lets a search that starts after the controller is gone end with no
        // results.
        search_ = [target = QPointer<VarneloController>(&controller)](
                      std::string query) -> QCoro::Task<std::vector<FundSummary>> {
            if (!target) {
                co_return std::vector<FundSummary>{};
            }
            auto searching = target->searchFunds(std::move(query));
            co_return co_await std::move(searching);
        };
    }
    // Added marks follow every publication while results are shown.
    connect(&controller, &VarneloController::stateChanged, this, [this] { _applyRows(); });
}

FundSearchModel::~FundSearchModel() {
    // Stops a search that has not started yet. One already running is left alone, and its reply is
    // dropped because the guarded model pointer is then null.
    if (debounce_) {
        debounce_->cancel();
    }
}

void FundSearchModel::setText(const QString& text) {
    if (text == text_) {
        return;
    }
    text_ = text;
    if (debounce_) {
        debounce_->cancel();
    }
    emit textChanged();
    _showResultView();
    // Each change replaces the pending timer: with "a" at 0 ms and "ab" at 200 ms, one search runs
    // at 450 ms, for "ab". Clearing the field waits in the same way, so the old rows stay in the
    // model until the timer fires.
    debounce_ = clock_.schedule(kDebounce, [self = QPointer<FundSearchModel>(this)] {
        if (self) {
            self->_runSearch();
        }
    });
}

FundSearchModel::ResultView FundSearchModel::resultView() const {
    // The spinner needs an empty list, so earlier results stay visible while the next query runs.
    // An empty text without results falls through to Results, which is then an empty list.
    if (searching_ && resultFunds_.empty()) {
        return Spinner;
    }
    if (isActive() && resultFunds_.empty()) {
        return NoMatch;
    }
    return Results;
}

void FundSearchModel::_runSearch() {
    const std::string query = text_.trimmed().toStdString();
    // Bumped before the empty check, so a search still running cannot refill the list after the
    // text was cleared. Until this point a reply to the previous query may still land.
    const std::uint64_t generation = generation_.bump();
    if (query.empty()) {
        searching_ = false;
        _setResults({});
        return;
    }
    _setSearching(true);
    QPointer<FundSearchModel> self(this);
    auto isCurrent = [self, generation] { return self && self->generation_.isCurrent(generation); };
    auto deliver = [self](std::vector<FundSummary> found) {
        // Set directly, not through _setSearching, which would announce the view while the old
        // list is still in place: a first search that found funds would briefly show NoMatch.
        self->searching_ = false;
        self->_setResults(std::move(found));
    };
    detach(_runFundSearch(self, search_, query, std::move(isCurrent), std::move(deliver)), "基金搜索失败");
}

void FundSearchModel::_setSearching(bool searching) {
    searching_ = searching;
    _showResultView();
}

void FundSearchModel::_setResults(std::vector<FundSummary> funds) {
    // Codes are the list's keys: a repeated code keeps its first place.
    std::set<std::string, std::less<>> seen;
    resultFunds_.clear();
    for (FundSummary& fund : funds) {
        if (seen.insert(fund.code()).second) {
            resultFunds_.push_back(std::move(fund));
        }
    }
    _applyRows();
    _showResultView();
}

// Without a controller or a state the set stays empty and no row is marked as added.
void FundSearchModel::_applyRows() {
    CodeSet added;
    if (controller_) {
        if (const auto state = controller_->state()) {
            added = controller_->observationCodesForScope(*state);
        }
    }
    std::vector<FundSearchResultRow> rows;
    rows.reserve(resultFunds_.size());
    for (const FundSummary& fund : resultFunds_) {
        rows.push_back(
            {.code = fund.code(), .name = fund.name(), .alreadyAdded = added.contains(fund.code())});
    }
    results_.apply(std::move(rows));
}

void FundSearchModel::_showResultView() {
    // Compared with the last announced view, so callers may run this after any change without
    // causing needless signals.
    const ResultView view = resultView();
    if (view != shownView_) {
        shownView_ = view;
        emit resultViewChanged();
    }
}

// A code that is no longer among the results does nothing. The flow receives its own copy of the
// fund, so a later search may replace the results while the sheet is open.
void FundSearchModel::addResult(const QString& code) {
    const std::string wanted = code.toStdString();
    for (const FundSummary& fund : resultFunds_) {
        if (fund.code() == wanted) {
            runPageFlow(this, addResultFund(fund), QStringLiteral("添加搜索结果失败"),
                        [self = QPointer<FundSearchModel>(this)](const QString& message) {
                            if (self) {
                                self->snackBars_.show(QStringLiteral("添加失败: ") + message);
                            }
                        });
            return;
        }
    }
}

QCoro::Task<> FundSearchModel::addResultFund(FundSummary fund) {
    QPointer<FundSearchModel> self(this);
    QPointer<VarneloController> controller = controller_;
    if (!controller) {
        co_return;
    }
    // Holding the pointer keeps this snapshot alive while the sheet, which takes it by reference,
    // is open, even if the controller publishes a newer one.
    const std::shared_ptr<const VarneloDataState> state = controller->state();
    if (!state) {
        co_return;
    }
    auto asking = showFundAddScopeSheet(port_, *controller, *state, fund);
    const std::optional<FundAddScopeTarget> target = co_await std::move(asking);
    if (!self || !controller || !target) {
        co_return;
    }
    const QString fundName = QString::fromStdString(fund.name());
    const QString targetName = QString::fromStdString(target->name);
    const bool toGroup = !target->id.empty();
    // The flag dates from the opening of the sheet, as the rows were built then.
    if (target->alreadyIn) {
        snackBars_.show(toGroup ? fundName + QStringLiteral(" 已在") + targetName + QStringLiteral("中")
                                : fundName + QStringLiteral(" 已在全部中"));
        co_return;
    }
    auto adding = controller->addFundsToScope({fund}, target->id);
    // An exception here skips both the success message and the clearing, so the text and the
    // results remain for another try.
    co_await std::move(adding);
    if (!self) {
        co_return;
    }
    snackBars_.show(toGroup ? QStringLiteral("已加入") + targetName + QStringLiteral(" ") + fundName
                            : QStringLiteral("已加入全部 ") + fundName);
    clear();
}

} // namespace varnelo
