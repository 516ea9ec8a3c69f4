/*
 * Drives one fund page. The end of the detail load and the controller's publications both lead to
 * scheduleBuild, which folds them into one _build on a later turn of the clock. The build gathers
 * its inputs, stops when they equal the last ones, and otherwise picks the view and renews what
 * the cards read. Tab setters clamp, store and signal, and three of them then call the loader. The
 * editor flows check sign-in and add the fund to the pool before a dialog opens. Code that resumes
 * after a wait tests a watch or a QPointer first, since the model may be gone by then.
 */
#include "features/fund_detail/fund_detail_page_model.h"

#include "app/state/varnelo_controller.h"
#include "app/widgets/snack_bar_service.h"
#include "core/async/detach.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "data/models/varnelo_data_state.h"
#include "features/common/page_flow.h"
#include "features/fund_detail/fund_detail_blocks.h"
#include "features/holding/holding_editors.h"

#include <QPointer>

#include <algorithm>

namespace varnelo {
namespace {

constexpr const char* kSignInFirstText = "请先登录后再编辑持仓";
constexpr const char* kAddToAllFailedText = "加入全部失败，请稍后重试";
constexpr const char* kAddedToAllText = "已加入全部，请添加持仓";

std::optional<std::string> _nonEmptyRouteText(std::optional<std::string> text) {
    if (text && text->empty()) {
        return std::nullopt;
    }
    return text;
}

// `count` must be at least 1, because std::clamp is undefined when its upper bound lies below the
// lower. With six labels 9 becomes 5 and -1 becomes 0.
int _clampedTabIndex(int index, int count) {
    return std::clamp(index, 0, count - 1);
}

} // namespace

// loader_ is built from deps_ and route_, so both must stay declared before it; it reads the code
// from the member because the parameter has been moved from.
FundDetailPageModel::FundDetailPageModel(FundDetailPageDependencies dependencies, FundDetailRoute route,
                                         QObject* parent)
    : QObject(parent)
    , deps_(std::move(dependencies))
    , route_(std::move(route))
    , loader_(deps_.controller, deps_.source, deps_.clock, route_.code) {
    // Normalised before _start, whose build looks up rows by both values. An empty group id left
    // in place would also make earningsScope return "" instead of "all".
    route_.groupId = _nonEmptyRouteText(std::move(route_.groupId));
    route_.platform = _nonEmptyRouteText(std::move(route_.platform));
    // Owned through the QObject parent, and made before _start because the first build already
    // offers it the cached holdings.
    topHoldings_ = new TopHoldingsCardModel(this);
    loader_.setTopHoldingsLoader([this] { return loadTopHoldings(true); });
    connect(&deps_.controller, &VarneloController::stateChanged, this, [this] { scheduleBuild(); });
    _start();
}

// Ending the life first makes suspended loads that hold a watch return without touching the model;
// then a pending build is dropped and the loader's generation moves.
FundDetailPageModel::~FundDetailPageModel() {
    life_.end();
    buildTimer_.cancel();
    loader_.dispose();
}

void FundDetailPageModel::_start() {
    // The loads start before the first frame and read the controller's state of this moment.
    detach(_runDetailLoad(), "基金详情加载失败");
    detach(loadTopHoldings(false), "基金持仓加载失败");
    detach(loadHistoryPreview(), "历史净值预览加载失败");
    const std::string failureText = "详情页初始模块刷新失败: code=" + route_.code;
    // Captures nothing on purpose: a lambda's captures live in the closure, which is gone when
    // _start returns, while parameters are kept in the coroutine frame across the await.
    auto opening = [](QCoro::Task<> step, std::string text) -> QCoro::Task<> {
        try {
            co_await std::move(step);
        } catch (const CancelledException&) {
            co_return;
        } catch (...) {
            logFailure(LogName::fundDetailPage, text, std::current_exception());
        }
    };
    detach(opening(loader_.refreshOnOpen(), failureText), failureText);
    // Called directly, not through the timer, so the view state is already settled when the
    // constructor returns.
    _build();
}

QCoro::Task<> FundDetailPageModel::_runDetailLoad() {
    // The watch and the code are copied into the coroutine frame, so both can still be read after
    // the await when the model is gone.
    const LifeFlag::Watch watch = life_.watch();
    const std::string code = route_.code;
    std::optional<FundSummary> loaded;
    try {
        auto loading = loader_.loadDetail();
        loaded = co_await std::move(loading);
    } catch (const CancelledException&) {
        // The app is closing: the page goes with it.
    } catch (...) {
        // The page keeps what the route and the controller hold.
        logFailure(LogName::fundDetailPage, "基金详情加载失败: code=" + code, std::current_exception());
    }
    if (!watch.alive()) {
        co_return;
    }
    // After a failure `loaded` is empty, yet the load still counts as ended: if neither the route
    // nor the state has the fund, the next build goes from Loading to NotFound.
    loadedFund_ = std::move(loaded);
    detailLoadEnded_ = true;
    scheduleBuild();
}

// While a build is pending further calls return at once, so three publications in a row cost one
// build, which reads the state as it stands when the timer fires.
void FundDetailPageModel::scheduleBuild() {
    if (buildTimer_.isActive() || !life_.alive()) {
        return;
    }
    const LifeFlag::Watch watch = life_.watch();
    buildTimer_ = deps_.clock.schedule(Duration::zero(), [this, watch] {
        if (watch.alive()) {
            _build();
        }
    });
}

// The first check that applies decides the view: no user or nothing published, then a state error,
// then no state, then the data. A state error therefore wins even when a state is present.
void FundDetailPageModel::_build() {
    VarneloController& controller = deps_.controller;
    BuildInputs inputs;
    inputs.userId = deps_.sessionUserId ? deps_.sessionUserId() : std::nullopt;
    if (!inputs.userId) {
        inputs.userId = controller.currentSession().userId;
    }
    inputs.stateError = deps_.stateError ? deps_.stateError() : std::nullopt;
    inputs.published = inputs.userId && controller.hasPublishedStateForUser(*inputs.userId);
    const std::shared_ptr<const VarneloDataState> state = controller.state();
    inputs.loading = state == nullptr;
    const FundSummary* fund = state ? state->fundsByCode->find(route_.code) : nullptr;
    inputs.stateFund = fund ? fund->identity() : 0;
    inputs.loaded = loadedFund_ ? loadedFund_->identity() : 0;
    inputs.loadEnded = detailLoadEnded_;
    inputs.signedIn = controller.isSignedIn();
    if (state) {
        // Addresses are compared, not contents: a publication that still shares these four objects
        // does not cause a rebuild by itself.
        inputs.holdings = &state->holdings.get();
        inputs.earnings = &state->scopedFundDailyEarnings.get();
        inputs.transactions = &state->transactions.get();
        inputs.groups = &state->groups.get();
    }
    // Anything new the build reads from the state needs a field in BuildInputs, or a change in it
    // alone is skipped here.
    if (builtFrom_ && *builtFrom_ == inputs) {
        return;
    }
    // Recorded before the early returns, so a Placeholder, Failed or Loading result is not worked
    // out again for the same inputs.
    builtFrom_ = inputs;
    signedIn_ = inputs.signedIn;

    if (!inputs.userId || !inputs.published) {
        // loadedFund_ is kept, so a later data build can use the load's answer without fetching
        // again.
        state_.reset();
        stateFund_.reset();
        displayFund_.reset();
        portfolioRow_.reset();
        _setView(Placeholder, {});
        return;
    }
    if (inputs.stateError) {
        _setView(Failed, QStringLiteral("加载失败: ") + QString::fromStdString(*inputs.stateError));
        return;
    }
    if (!state) {
        _setView(Loading, {});
        return;
    }
    state_ = state;
    stateFund_ = fund ? std::optional<FundSummary>(*fund) : std::nullopt;
    topHoldings_->offerCached(topHoldingsFromCache(fund));
    displayFund_ = resolveFundDetailDisplayFund(route_.initialFund, loadedFund_, stateFund_);
    // Cleared first, so a fund that has left the group keeps no old row; the first row with the
    // route's code wins.
    portfolioRow_.reset();
    for (PortfolioRowModel& row :
         controller.buildPortfolioRowsForGroup(*state, route_.groupId, route_.platform)) {
        if (row.fund.code() == route_.code) {
            portfolioRow_ = std::move(row);
            break;
        }
    }
    // Raised before the signal so that handlers read the new number, and signalled before the view
    // turns to Data so that the cards' values are ready.
    ++revision_;
    emit displayChanged();
    // Without a fund the load decides: while it runs it may still bring one, so the page stays on
    // Loading.
    if (displayFund_) {
        _setView(Data, {});
    } else if (detailLoadEnded_) {
        _setView(NotFound, QStringLiteral("未找到该基金"));
    } else {
        _setView(Loading, {});
    }
}

// View and text share one signal, so a Failed view whose text alone changes is signalled too.
void FundDetailPageModel::_setView(ViewState view, QString message) {
    if (view == viewState_ && message == messageText_) {
        return;
    }
    viewState_ = view;
    messageText_ = std::move(message);
    emit viewStateChanged();
}

QString FundDetailPageModel::fundName() const {
    return displayFund_ ? QString::fromStdString(displayFund_->name()) : QString();
}

QString FundDetailPageModel::fundCode() const {
    return QString::fromStdString(displayFund_ ? displayFund_->code() : route_.code);
}

const Json& FundDetailPageModel::pingzhongdata() const {
    return pingzhongdataOf(displayFundPointer());
}

std::string FundDetailPageModel::earningsScope() const {
    return route_.groupId.value_or("all");
}

// ---- Tabs.

void FundDetailPageModel::setPrimaryTabIndex(int index) {
    // Compared after clamping: with two labels, 5 becomes 1 and does nothing when tab 1 is already
    // selected.
    index = _clampedTabIndex(index, static_cast<int>(primaryTabLabels().size()));
    if (index == primaryTabIndex_) {
        return;
    }
    primaryTabIndex_ = index;
    emit tabsChanged();
}

void FundDetailPageModel::setPerformanceTabIndex(int index) {
    index = _clampedTabIndex(index, static_cast<int>(performanceTabLabels().size()));
    if (index == performanceTabIndex_) {
        return;
    }
    performanceTabIndex_ = index;
    emit tabsChanged();
    // The index goes along because the two performance tabs belong to different module groups.
    loader_.handlePerformanceTab(index);
}

void FundDetailPageModel::setInsightTabIndex(int index) {
    index = _clampedTabIndex(index, static_cast<int>(insightTabLabels().size()));
    if (index == insightTabIndex_) {
        return;
    }
    insightTabIndex_ = index;
    emit tabsChanged();
    // No index is passed, since the insight tabs share one group that is refreshed as a whole.
    loader_.handleInsightTab();
}

void FundDetailPageModel::setCompareTabIndex(int index) {
    index = _clampedTabIndex(index, static_cast<int>(compareTabLabels().size()));
    if (index == compareTabIndex_) {
        return;
    }
    compareTabIndex_ = index;
    emit tabsChanged();
    loader_.handleCompareTab();
}

void FundDetailPageModel::setTrendRangeIndex(int index) {
    index = _clampedTabIndex(index, static_cast<int>(trendRangeLabels().size()));
    if (index == trendRangeIndex_) {
        return;
    }
    trendRangeIndex_ = index;
    emit trendRangeChanged();
}

QStringList FundDetailPageModel::primaryTabLabels() {
    return {QStringLiteral("历史业绩"), QStringLiteral("历史净值")};
}

QStringList FundDetailPageModel::performanceTabLabels() {
    return {QStringLiteral("业绩走势"), QStringLiteral("股票持仓")};
}

QStringList FundDetailPageModel::insightTabLabels() {
    // The position is the index insightChart casts to its chart kind, so the order here must match
    // that enum.
    return {QStringLiteral("资产配置"), QStringLiteral("持有人结构"), QStringLiteral("仓位变动"),
            QStringLiteral("规模变动")};
}

QStringList FundDetailPageModel::compareTabLabels() {
    return {QStringLiteral("同类排名"), QStringLiteral("百分比排名"), QStringLiteral("业绩评价"),
            QStringLiteral("同类基金")};
}

QStringList FundDetailPageModel::trendRangeLabels() {
    // kInitialTrendRangeIndex is 2, which selects "6月"; an entry inserted before it would change
    // the starting range.
    return {QStringLiteral("1月"), QStringLiteral("3月"), QStringLiteral("6月"),
            QStringLiteral("1年"), QStringLiteral("3年"), QStringLiteral("成立以来")};
}

// ---- The holding editors.

void FundDetailPageModel::openHoldingDialog() {
    _runFlow(holdingDialogFlow(), QStringLiteral("持仓管理打开失败"));
}

void FundDetailPageModel::openHoldingEditor() {
    _runFlow(holdingEditorFlow(), QStringLiteral("持仓编辑打开失败"));
}

void FundDetailPageModel::_runFlow(QCoro::Task<> flow, QString description) {
    // Bound outside `this`, because the message callback may run after the page has gone while the
    // service outlives it.
    SnackBarService& snackBars = deps_.snackBars;
    runPageFlow(QPointer<QObject>(this), std::move(flow), std::move(description),
                [&snackBars](const QString& message) { snackBars.show(message); });
}

// Takes the platform from the row the last build found, not from the route; a fund without a row
// gives none.
std::optional<std::string> FundDetailPageModel::_rowPlatform() const {
    if (!portfolioRow_) {
        return std::nullopt;
    }
    return portfolioRow_->platform;
}

QCoro::Task<bool> FundDetailPageModel::_ensureInAllFundPool(bool announceAdded) {
    QPointer<QObject> page(this);
    VarneloController& controller = deps_.controller;
    SnackBarService& snackBars = deps_.snackBars;
    const std::shared_ptr<const VarneloDataState> state = controller.state();
    if (!state || !displayFund_) {
        co_return false;
    }
    // Already in the pool: succeeds without a message, whatever `announceAdded` says.
    if (controller.isInAllFundPool(*state, route_.code)) {
        co_return true;
    }
    auto adding = awaitWhileShown(page, controller.addFundToAllAndRefresh(*displayFund_));
    // Two layers: the outer one is empty when the page went during the wait, the inner one when
    // the add itself failed. Only the second case shows a message.
    const std::optional<std::optional<FundSummary>> added = co_await std::move(adding);
    if (!added) {
        co_return false;
    }
    if (!*added) {
        snackBars.show(QString::fromUtf8(kAddToAllFailedText));
        co_return false;
    }
    if (announceAdded) {
        snackBars.show(QString::fromUtf8(kAddedToAllText));
    }
    co_return true;
}

QCoro::Task<bool> FundDetailPageModel::_prepareHoldingEditor() {
    // Checked before the pool, so a signed-out user gets the message and nothing is added.
    if (!deps_.controller.isSignedIn()) {
        deps_.snackBars.show(QString::fromUtf8(kSignInFirstText));
        co_return false;
    }
    auto ensuring = _ensureInAllFundPool(true);
    co_return co_await std::move(ensuring);
}

QCoro::Task<> FundDetailPageModel::holdingDialogFlow() {
    if (!deps_.controller.isSignedIn()) {
        deps_.snackBars.show(QString::fromUtf8(kSignInFirstText));
        co_return;
    }
    QPointer<FundDetailPageModel> page(this);
    HoldingEditors& holdings = deps_.holdings;
    // Adds the fund silently; the hint to add a holding belongs to the editor's preparation, which
    // passes true.
    auto ensuring = _ensureInAllFundPool(false);
    if (!co_await std::move(ensuring) || !page) {
        co_return;
    }
    // The dialog's own "编辑持仓" runs the editor's checks while this page still stands.
    HoldingEditors::EditorPreparation prepare = [page]() -> QCoro::Task<bool> {
        if (!page) {
            co_return false;
        }
        auto preparing = page->_prepareHoldingEditor();
        const bool ready = co_await std::move(preparing);
        // `page` is read from the closure, so the caller must keep the preparation until its task
        // ends. It is tested again because the page can close during the wait.
        co_return ready&& page;
    };
    auto showing = holdings.holdingDialogFlow(route_.code, _rowPlatform(), std::move(prepare));
    co_await std::move(showing);
}

QCoro::Task<> FundDetailPageModel::holdingEditorFlow() {
    QPointer<FundDetailPageModel> page(this);
    HoldingEditors& holdings = deps_.holdings;
    auto preparing = _prepareHoldingEditor();
    // The await runs first and the page is tested after it; route_ and the row may be read only
    // once both hold.
    if (!co_await std::move(preparing) || !page) {
        co_return;
    }
    auto editing = holdings.editDialogFlow(route_.code, _rowPlatform(), route_.groupId);
    co_await std::move(editing);
}

} // namespace varnelo
