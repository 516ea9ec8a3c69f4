/*
 * Turns the controller's published state, the link's app-wide values and the page's own fields
 * into the rows, summary, tabs and menus that one watch-list page shows. A change to these sources
 * goes through _scheduleBuild into a single deferred _build, which picks the view state and either
 * fills the page through _buildData or empties it through _clearData. Both end in _applyRows and
 * _applySummary, then signal only the facts that differ. Ticks, expansion and masking skip the
 * build and re-apply rows from the data of the last one. Deferred work runs on the clock and
 * checks a shared alive flag before it touches the page.
 */
#include "features/watchlist/watchlist_page_model.h"

#include "app/state/varnelo_controller.h"
#include "core/async/detach.h"
#include "data/models/varnelo_data_state.h"
#include "features/watchlist/watchlist_page_link.h"
#include "features/watchlist/watchlist_rows.h"

#include <QDebug>

#include <chrono>
#include <exception>
#include <utility>

namespace varnelo {
namespace {

constexpr Duration kPrioritisedPrefetchDelay = std::chrono::milliseconds(500);
constexpr Duration kVisibleReportDebounce = std::chrono::milliseconds(120);
constexpr const char* kLoadFailedPrefix = "加载失败: ";

// A silent pull of the cloud document, then a manual refresh, while the page stays shown and active.
QCoro::Task<> _runWatchlistFirstActivation(QPointer<WatchlistPageModel> page,
                                           QPointer<VarneloController> controller) {
    // No null check is needed here: the caller tested the controller in the same turn, and a QCoro
    // task runs at once up to its first suspension.
    auto reconciling = controller->reconcileRemoteBusinessFactsSilently();
    co_await std::move(reconciling);
    // Page or controller may be destroyed, or the page left, while the pull is under way. The
    // QPointer copies in the coroutine frame then read null, so both are tested again before the
    // refresh. Nothing is touched after the second wait, so that one needs no test.
    if (!page || !page->isActive() || !controller) {
        co_return;
    }
    auto refreshing = controller->runScheduledRefresh(ScheduledRefreshTrigger::manual);
    co_await std::move(refreshing);
}

bool _isPlatformScope(std::string_view scope) {
    return scope == "tiantian" || scope == "alipay";
}

// Writes two keys for one cell: the name "totalRate" gives "totalRateText" and "totalRateTone".
// The tone is copied with its length because a string_view need not end in a null character.
QVariantMap& _putWatchSummaryCell(QVariantMap& map, const char* name, const WatchlistCell& cell) {
    const std::string_view tone = watchlistToneName(cell.tone);
    map.insert(QString::fromLatin1(name) + QStringLiteral("Text"), QString::fromStdString(cell.text));
    map.insert(QString::fromLatin1(name) + QStringLiteral("Tone"),
               QString::fromLatin1(tone.data(), static_cast<qsizetype>(tone.size())));
    return map;
}

QString _watchText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

WatchlistPageModel::WatchlistPageModel(VarneloController& controller, WatchlistPageLink& link, Clock& clock,
                                       Fields fields, QObject* parent)
    : QObject(parent)
    , controller_(&controller)
    , link_(link)
    , clock_(clock)
    , fields_(std::move(fields)) {
    connect(&controller, &VarneloController::stateChanged, this, [this] { _scheduleBuild(); });
    connect(&link, &WatchlistPageLink::changed, this, [this] { _scheduleBuild(); });
    // The first build is only queued here, so whoever creates the page can connect to its signals
    // before any of them reports built data.
    _scheduleBuild();
    _scheduleInitialRefreshIfNeeded();
}

// The flag is cleared before the timers are cancelled. A callback that still runs afterwards sees
// false through its own copy of the pointer and leaves the destroyed page alone.
WatchlistPageModel::~WatchlistPageModel() {
    *alive_ = false;
    for (TimerHandle& step : pendingSteps_) {
        step.cancel();
    }
    if (visibleReportDebounce_) {
        visibleReportDebounce_->cancel();
    }
}

// An equal value returns early, with no signal and no build. The field is stored before the signal
// goes out, so a handler that reads the scope back gets the new one. setGroupId and setActive
// follow the same order.
void WatchlistPageModel::setScope(const QString& scope) {
    std::string value = scope.toStdString();
    if (value == fields_.scope) {
        return;
    }
    fields_.scope = std::move(value);
    emit scopeChanged();
    _scheduleBuild();
}

void WatchlistPageModel::setGroupId(const QString& groupId) {
    std::string value = groupId.toStdString();
    if (value == fields_.groupId) {
        return;
    }
    fields_.groupId = std::move(value);
    emit groupIdChanged();
    _scheduleBuild();
}

void WatchlistPageModel::setActive(bool active) {
    if (active == fields_.active) {
        return;
    }
    fields_.active = active;
    emit activeChanged();
    _scheduleBuild();
    // Becoming active makes up for what an inactive page skips: the first refresh and the report
    // of visible funds. The build queued above also passes a hold and can take a waiting search
    // request.
    if (active) {
        _scheduleInitialRefreshIfNeeded();
        _scheduleReportVisibleFunds();
    }
}

void WatchlistPageModel::setBuildHeld(bool held) {
    buildHeld_ = held;
    // Releasing the hold builds only if _build was turned away meanwhile. With a publication
    // during the hold, buildWaiting_ is true and one build is queued; without one, the last build
    // stays as it is.
    if (!held && std::exchange(buildWaiting_, false)) {
        _scheduleBuild();
    }
}

void WatchlistPageModel::setScrollOffset(double offset) {
    if (offset == scrollOffset_) {
        return;
    }
    scrollOffset_ = offset;
    emit scrollOffsetChanged();
    _scheduleReportVisibleFunds();
}

int WatchlistPageModel::selectedCount() const {
    // Counts over the displayed funds instead of taking the size of selectedCodes_, which can keep
    // codes of funds no longer shown. With A, B and C ticked and A, B and D displayed, the result
    // is 2.
    int count = 0;
    for (const FundSummary& fund : displayedFunds_) {
        count += selectedCodes_.contains(fund.code()) ? 1 : 0;
    }
    return count;
}

bool WatchlistPageModel::allSelected() const {
    // Without the test for an empty list, 0 ticked of 0 displayed would count as all selected.
    return !displayedFunds_.empty() && selectedCount() == static_cast<int>(displayedFunds_.size());
}

std::vector<std::string> WatchlistPageModel::holdingPlatforms(const std::string& code) const {
    return holdingPlatformsOfFund(holdingRows_, code);
}

void WatchlistPageModel::toggleHideAmounts() {
    hideAmounts_ = !hideAmounts_;
    emit hideAmountsChanged();
    // Masked amounts show the scope's order and hide the figures.
    _sortAndApply();
    _applySummary();
}

QVariantMap WatchlistPageModel::summaryTexts() const {
    QVariantMap map;
    map.insert(QStringLiteral("refreshText"), QString::fromStdString(summaryTexts_.refreshText));
    _putWatchSummaryCell(map, "totalRate", summaryTexts_.totalRate);
    _putWatchSummaryCell(map, "todayProfit", summaryTexts_.todayProfit);
    _putWatchSummaryCell(map, "todayRate", summaryTexts_.todayRate);
    _putWatchSummaryCell(map, "totalAssets", summaryTexts_.totalAssets);
    return map;
}

QString WatchlistPageModel::sortFieldName() const {
    return _watchText(watchlistSortFieldName(sortField_));
}

QString WatchlistPageModel::sortLabel() const {
    return _watchText(watchlistSortFieldLabel(sortField_));
}

QVariantList WatchlistPageModel::sortMenu() const {
    QVariantList entries;
    for (const WatchlistSortField field : watchlistSortFields()) {
        entries.append(QVariantMap{{QStringLiteral("name"), _watchText(watchlistSortFieldName(field))},
                                   {QStringLiteral("label"), _watchText(watchlistSortFieldLabel(field))},
                                   {QStringLiteral("enabled"), field != WatchlistSortField::custom},
                                   {QStringLiteral("current"), field == sortField_}});
    }
    return entries;
}

QVariantList WatchlistPageModel::holdingMenu() const {
    QVariantList entries;
    for (const WatchlistHoldingMenuEntry& entry : watchlistHoldingMenu(holdingScope_)) {
        entries.append(QVariantMap{{QStringLiteral("label"), QString::fromStdString(entry.label)},
                                   {QStringLiteral("value"), QString::fromStdString(entry.value)},
                                   {QStringLiteral("current"), entry.current}});
    }
    return entries;
}

// Only passes the choice to the link. sortField_ changes in _buildData, which reads the link's
// value back, so the menu's current entry moves with that build and not here.
void WatchlistPageModel::selectSortField(const QString& field) {
    // The menu offers no way back to the custom order.
    if (field == QStringLiteral("custom")) {
        return;
    }
    try {
        link_.selectSortField(field);
    } catch (const std::exception& error) {
        // The choice still shows; only its save failed.
        qWarning().noquote() << "排序方式保存失败:" << error.what();
    }
}

void WatchlistPageModel::toggleSortOrder() {
    try {
        link_.toggleSortOrder();
    } catch (const std::exception& error) {
        qWarning().noquote() << "排序方式保存失败:" << error.what();
    }
}

// Asks for the scope by signal and leaves the page's own fields untouched; they change when the
// receiver calls the setters. A key that matches no tab does nothing.
void WatchlistPageModel::selectScopeTab(const QString& key) {
    for (const WatchlistScopeTab& tab : scopeTabs_.tabs()) {
        if (QString::fromStdString(tab.key) == key) {
            emit scopePicked(QString::fromStdString(tab.scope), QString::fromStdString(tab.groupId));
            return;
        }
    }
}

void WatchlistPageModel::selectHoldingScope(const QString& value) {
    if (isWatchlistHoldingScope(value.toStdString())) {
        emit scopePicked(value, QString());
    }
}

void WatchlistPageModel::toggleSelectionMode() {
    selectionMode_ = !selectionMode_;
    if (!selectionMode_) {
        // Leaving selection mode drops every tick, including those of funds that are not displayed
        // at the moment.
        selectedCodes_ = {};
    }
    _applyRows();
    emit selectionChanged();
}

void WatchlistPageModel::toggleSelected(const QString& code) {
    const std::string value = code.toStdString();
    // The erase doubles as the lookup: it reports false when the code was not ticked, and only
    // then is the code inserted.
    if (!selectedCodes_.erase(value)) {
        selectedCodes_.insert(value);
    }
    _applyRows();
    emit selectionChanged();
}

void WatchlistPageModel::openDetail(const QString& code) {
    const bool showsGroup = fields_.scope == "group" && !fields_.groupId.empty();
    emit detailRequested(code, showsGroup ? groupId() : QString());
}

void WatchlistPageModel::pickScope(const QString& scope, const QString& groupId) {
    emit scopePicked(scope, groupId);
}

void WatchlistPageModel::toggleSelectAll() {
    // Read once before the loop, because the loop changes the set it depends on. With A and B both
    // ticked, testing again after A is erased would give false and put B back, leaving one tick
    // instead of none.
    const bool all = allSelected();
    for (const FundSummary& fund : displayedFunds_) {
        if (all) {
            selectedCodes_.erase(fund.code());
        } else {
            selectedCodes_.insert(fund.code());
        }
    }
    _applyRows();
    emit selectionChanged();
}

void WatchlistPageModel::toggleExpanded(const QString& code) {
    const std::string value = code.toStdString();
    if (!expandedCodes_.erase(value)) {
        expandedCodes_.insert(value);
    }
    // Expansion is part of the row and not of the remembered texts, so this pass can reuse them.
    // The selection facts do not depend on it, so selectionChanged is not sent.
    _applyRows();
}

void WatchlistPageModel::_later(Duration delay, std::function<void(WatchlistPageModel&)> step) {
    // Handles of steps that have finished are dropped here; otherwise the list would grow with
    // each build for as long as the page lives.
    std::erase_if(pendingSteps_, [](const TimerHandle& handle) { return !handle.isActive(); });
    // The callback holds its own share of the flag, which therefore outlives the page, and reads
    // it before using the captured pointer. The handle is kept so that the destructor can cancel
    // the step.
    pendingSteps_.push_back(clock_.schedule(delay, [this, alive = alive_, step = std::move(step)] {
        if (*alive) {
            step(*this);
        }
    }));
}

void WatchlistPageModel::_scheduleBuild() {
    // Several changes in one turn share a build: setScope, setGroupId and setActive called in a
    // row queue one, and that build reads all three new values.
    if (buildPending_) {
        return;
    }
    buildPending_ = true;
    _later(Duration::zero(), [](WatchlistPageModel& page) { page._build(); });
}

void WatchlistPageModel::_build() {
    // Cleared before any work, so a change that arrives while the build runs can queue another one
    // instead of being lost.
    buildPending_ = false;
    if (buildHeld_ && !fields_.active) {
        buildWaiting_ = true;
        return;
    }
    buildWaiting_ = false;
    VarneloController* controller = controller_;
    if (controller == nullptr) {
        return;
    }
    // Taken before the sign-in and state checks, so an active page answers a search request in
    // whatever view state it ends up.
    _takeOpenSearchRequest();
    if (!controller->isSignedIn()) {
        _clearData();
        _setViewState(SignedOut);
        return;
    }
    // The link's user id comes first; the controller's session fills in when that is absent or
    // empty. The state is used only if it was published for this very user.
    std::optional<std::string> user = link_.sessionUserId();
    if (!user || user->empty()) {
        user = controller->currentSession().userId;
    }
    const auto state = controller->state();
    if (!user || user->empty() || !controller->hasPublishedStateForUser(*user) || state == nullptr) {
        // Also while an older user's state is still published.
        _clearData();
        _setViewState(Loading);
        return;
    }
    // Tested after the check for a published state, so an error with nothing published for the
    // user shows Loading, not Failed. Once a state exists, an error empties the page even though
    // rows could be built.
    if (const std::optional<std::string> failure = link_.stateError()) {
        _clearData();
        _setViewState(Failed, kLoadFailedPrefix + *failure);
        return;
    }
    // The data is in place before the view state changes, so a view that reacts to Data finds rows
    // and summary ready.
    _buildData(state);
    _setViewState(Data);
}

void WatchlistPageModel::_buildData(const std::shared_ptr<const VarneloDataState>& state) {
    VarneloController& controller = *controller_;
    // Must be captured before the first assignment below: _notifyBuiltFacts compares it with the
    // finished build to decide which signals to send.
    const BuiltFacts before = _builtFacts();
    const std::string& scope = fields_.scope;
    effectiveGroupId_ = effectiveWatchlistGroupId(controller.portfolioGroups(*state), fields_.groupId);
    const bool groupScope = scope == "group";
    // The pair remembers which fallback was written for which page group. With page group "g1" and
    // effective group "g2", the first build writes "g2" and later builds skip the same pair; if
    // the page moves to "g3" and again falls back to "g2", the pair differs and is written once
    // more.
    const std::pair<std::string, std::string> selectionWrite{fields_.groupId, effectiveGroupId_};
    if (groupScope && !effectiveGroupId_.empty() && effectiveGroupId_ != fields_.groupId &&
        lastSelectionWrite_ != selectionWrite) {
        // The shell records this group when it next remembers the current scope. Once per page
        // group id and fallback: the write makes every page build again.
        lastSelectionWrite_ = selectionWrite;
        _later(Duration::zero(), [groupId = effectiveGroupId_](WatchlistPageModel& page) {
            page.link_.setSelectedGroupId(groupId);
        });
    }
    // Only the "group" scope passes a group on. Other scopes query without one, although
    // effectiveGroupId_ is worked out for them too.
    const std::optional<std::string> groupArgument = groupScope && !effectiveGroupId_.empty()
                                                         ? std::optional<std::string>(effectiveGroupId_)
                                                         : std::nullopt;

    // The uncombined rows are kept as well, because holdingPlatforms needs one row per platform
    // while rowsByCode_ has one per fund.
    holdingRows_ = controller.buildDisplayPortfolioRowsForScope(*state, scope, groupArgument);
    rowsByCode_.clear();
    for (PortfolioRowModel& row : combineHoldingRowsByFund(holdingRows_)) {
        // The code is copied out first, since the row it belongs to is moved into the map in the
        // next statement.
        std::string code = row.fund.code();
        rowsByCode_.insert_or_assign(std::move(code), std::move(row));
    }
    summary_ = controller.buildPortfolioSummary(
        *state, groupArgument, _isPlatformScope(scope) ? std::optional<std::string>(scope) : std::nullopt);
    builtState_ = state;
    scopeFunds_ = controller.buildAllFundRowsForScope(*state, groupArgument, scope);
    // Trends are dropped by the whole state's funds, not by the scope's. Switching to another
    // scope and back therefore keeps them, while a fund gone from the state loses its entry.
    std::erase_if(trendMemo_,
                  [&state](const auto& entry) { return !state->fundsByCode->contains(entry.first); });

    // Sort choice and holding scope are read before the tabs and the sort below, which use the
    // stored members.
    const WatchlistSortField sortField = watchlistSortFieldFromName(link_.sortFieldName());
    const bool sortAscending = link_.sortAscending();
    if (sortField != sortField_ || sortAscending != sortAscending_) {
        sortField_ = sortField;
        sortAscending_ = sortAscending;
        emit sortChanged();
    }
    if (std::string holding = link_.holdingScope(); holding != holdingScope_) {
        holdingScope_ = std::move(holding);
        emit holdingMenuChanged();
    }
    scopeTabs_.apply(
        watchlistScopeTabs(controller.portfolioGroups(*state), scope, holdingScope_, effectiveGroupId_));
    displayedFunds_ =
        sortFunds(scopeFunds_, hideAmounts_, rowsByCode_, sortField_, sortAscending_, chinaNow(clock_));

    controller.prefetchConsecutiveTrendsForFunds(displayedFunds_);
    // The step owns a copy of this build's list, so a later build cannot change it during the
    // delay. It does nothing if the page is inactive by then.
    _later(kPrioritisedPrefetchDelay, [funds = displayedFunds_](WatchlistPageModel& page) {
        if (page.fields_.active && page.controller_) {
            page.controller_->prefetchConsecutiveTrendsForFunds(funds, false, true);
        }
    });
    std::vector<std::string> firstCodes;
    // Bounded by both the list and the limit, so a shorter list reports just the funds it has.
    // This report goes out on the next turn instead of waiting for the scroll debounce.
    for (std::size_t i = 0; i < displayedFunds_.size() && i < kWatchlistVisibleReportLimit; ++i) {
        firstCodes.push_back(displayedFunds_[i].code());
    }
    _later(Duration::zero(), [codes = std::move(firstCodes)](WatchlistPageModel& page) {
        if (page.fields_.active && page.controller_) {
            page.controller_->reportVisibleFunds(codes);
        }
    });
    _applyRows();
    _applySummary();
    // Sent last, so handlers of dataBuilt and selectionChanged already see the new rows and
    // summary.
    _notifyBuiltFacts(before);
}

WatchlistPageModel::BuiltFacts WatchlistPageModel::_builtFacts() const {
    return {effectiveGroupId_, hasFunds(), selectedCount(), allSelected()};
}

void WatchlistPageModel::_notifyBuiltFacts(const BuiltFacts& before) {
    // Every delegate binds the selection: a publication that changed neither leaves them alone.
    const BuiltFacts after = _builtFacts();
    // If 2 of 5 funds are ticked and a publication changes only their figures, neither signal is
    // sent. If one ticked fund leaves the list, the count goes from 2 to 1 and only
    // selectionChanged follows.
    if (after.effectiveGroupId != before.effectiveGroupId || after.hasFunds != before.hasFunds) {
        emit dataBuilt();
    }
    if (after.selectedCount != before.selectedCount || after.allSelected != before.allSelected) {
        emit selectionChanged();
    }
}

void WatchlistPageModel::_clearData() {
    // Repeated builds while signed out or loading stop here and leave the list model alone. A data
    // build sets builtState_, so even one with no funds is cleared properly. Ticks, expansion and
    // remembered trends are not reset below, so a fund that returns gets them back.
    if (displayedFunds_.empty() && rowsByCode_.empty() && effectiveGroupId_.empty() && !builtState_) {
        return;
    }
    const BuiltFacts before = _builtFacts();
    effectiveGroupId_.clear();
    builtState_.reset();
    scopeFunds_.clear();
    displayedFunds_.clear();
    scopeTabs_.apply({});
    holdingRows_.clear();
    rowsByCode_.clear();
    summary_ = {};
    // With no funds and no built state, this pass also empties the row memo and the tag index.
    _applyRows();
    _applySummary();
    _notifyBuiltFacts(before);
}

void WatchlistPageModel::_applyRows() {
    if (builtState_ == nullptr) {
        indexedTags_.reset();
        // The index is rebuilt only when the state carries a different tag list from the one
        // indexed last, so ticking a fund or a publication with the same list does not read all
        // tags again.
        tagIndex_ = {};
    } else if (!indexedTags_ || !indexedTags_->isSameAs(builtState_->tags)) {
        indexedTags_ = builtState_->tags;
        tagIndex_ = WatchlistTagIndex(*builtState_->tags);
    }
    const ChinaWallTime now = chinaNow(clock_);
    const std::string day = chinaWallDateKey(now);
    const std::uint64_t apply = ++applyCount_;
    std::vector<WatchlistFundRow> rows;
    rows.reserve(displayedFunds_.size());
    rowsBuiltLastApply_ = 0;
    for (const FundSummary& fund : displayedFunds_) {
        const auto holdingRow = rowsByCode_.find(fund.code());
        std::optional<WatchlistHoldingFigures> holding;
        if (holdingRow != rowsByCode_.end()) {
            holding = watchlistHoldingFigures(holdingRow->second);
        }
        const std::vector<WatchlistTagBadge>& tags = tagIndex_.of(fund.code());
        auto previous = rowMemo_.find(fund.code());
        // Texts are reused only if each input compared here is unchanged. With three funds shown
        // and one carrying a new identity, one row is built and two are reused. The day is
        // compared so that the first pass after midnight in China rebuilds them all. A new input
        // to the row texts must join this test, or old texts would stay on screen.
        if (previous == rowMemo_.end() || previous->second.fundIdentity != fund.identity() ||
            previous->second.holding != holding || previous->second.tags != tags ||
            previous->second.masked != hideAmounts_ || previous->second.day != day) {
            ++rowsBuiltLastApply_;
            auto texts = std::make_shared<const WatchlistRowTexts>(
                buildWatchlistRowTexts({.fund = fund,
                                        .holding = holding,
                                        .masked = hideAmounts_,
                                        .trend = _resolveTrend(fund),
                                        .updated = hasUpdatedRealChange(fund, now),
                                        .tags = tags,
                                        .now = now}));
            RowMemoEntry entry{.fundIdentity = fund.identity(),
                               .holding = holding,
                               .tags = tags,
                               .masked = hideAmounts_,
                               .day = day,
                               .texts = std::move(texts)};
            // The iterator now points at the fresh entry, so the code below treats new and reused
            // rows alike.
            previous = rowMemo_.insert_or_assign(fund.code(), std::move(entry)).first;
        }
        // Ticks and expansion are read afresh on each pass, outside the memo. The texts are shared
        // with the memo entry, not copied.
        rows.push_back({.code = fund.code(),
                        .name = fund.name(),
                        .hasHolding = holding.has_value(),
                        .selected = selectedCodes_.contains(fund.code()),
                        .expanded = expandedCodes_.contains(fund.code()),
                        .texts = previous->second.texts});
        previous->second.shownIn = apply;
    }
    // Only the displayed funds keep an entry.
    if (rowMemo_.size() != displayedFunds_.size()) {
        // Each displayed fund has an entry by now, so with one row per code equal sizes mean
        // nothing is left over. Going from A, B, C to A, B leaves 3 entries for 2 funds, and C
        // goes because its stamp is from an earlier pass.
        std::erase_if(rowMemo_, [apply](const auto& entry) { return entry.second.shownIn != apply; });
    }
    fundList_.apply(std::move(rows));
}

void WatchlistPageModel::_sortAndApply() {
    // Sorts from scopeFunds_, not from the list on screen, so the scope's own order is still there
    // when the masked view or the custom sort needs it.
    displayedFunds_ =
        sortFunds(scopeFunds_, hideAmounts_, rowsByCode_, sortField_, sortAscending_, chinaNow(clock_));
    _applyRows();
}

void WatchlistPageModel::_applySummary() {
    WatchlistSummaryTexts texts = buildWatchlistSummaryTexts(
        summary_, builtState_ ? builtState_->lastRefreshAt : std::nullopt, hideAmounts_);
    // Most passes can end here: bindings are told only when a text or tone differs. Without a
    // built state the refresh time is passed as absent.
    if (texts == summaryTexts_) {
        return;
    }
    summaryTexts_ = std::move(texts);
    emit summaryChanged();
}

std::optional<FundConsecutiveTrend> WatchlistPageModel::_resolveTrend(const FundSummary& fund) {
    std::string key = fundConsecutiveTrendCacheKey(fund);
    // An entry counts only while the fund still yields the same key; otherwise it is resolved
    // again and overwritten. The snapshot is tried first and the full resolution is the fallback.
    // A missing trend is remembered too, so it is not looked up again under the same key.
    if (const auto found = trendMemo_.find(fund.code());
        found != trendMemo_.end() && found->second.key == key) {
        return found->second.trend;
    }
    std::optional<FundConsecutiveTrend> trend = resolveFundConsecutiveTrendSnapshot(fund, clock_);
    if (!trend) {
        trend = resolveFundConsecutiveTrend(fund, clock_);
    }
    trendMemo_.insert_or_assign(fund.code(), TrendMemoEntry{std::move(key), trend});
    return trend;
}

void WatchlistPageModel::_setViewState(ViewState state, std::string failure) {
    // Two failures with different texts both signal. The other states pass no text, which also
    // clears the message of an earlier failure.
    if (state == viewState_ && failure == failureText_) {
        return;
    }
    viewState_ = state;
    failureText_ = std::move(failure);
    emit viewStateChanged();
}

void WatchlistPageModel::_takeOpenSearchRequest() {
    // An inactive page leaves the request to the active one.
    if (!link_.isFundSearchRequested() || !fields_.active || openSearchPending_) {
        return;
    }
    // The request stays set on the link until the step below runs, so this flag keeps a build in
    // between from queuing a second take-over. The focus signal is sent even if the search field
    // is already visible.
    openSearchPending_ = true;
    _later(Duration::zero(), [](WatchlistPageModel& page) {
        page.openSearchPending_ = false;
        page.link_.setFundSearchRequested(false);
        if (!page.searchVisible_) {
            page.searchVisible_ = true;
            emit page.searchVisibleChanged();
        }
        emit page.searchFocusRequested();
    });
}

void WatchlistPageModel::_scheduleInitialRefreshIfNeeded() {
    if (!fields_.active || initialRefreshScheduled_) {
        return;
    }
    // Never reset, so leaving the page and coming back does not repeat the first activation.
    initialRefreshScheduled_ = true;
    _later(Duration::zero(), [](WatchlistPageModel& page) {
        if (page.fields_.active && page.controller_) {
            // The page pointer becomes a QPointer in the coroutine, which may still be waiting
            // after the page is gone.
            detach(_runWatchlistFirstActivation(&page, page.controller_), "自选页首次刷新失败");
        }
    });
}

void WatchlistPageModel::_scheduleReportVisibleFunds() {
    // Each call replaces the waiting timer, so only the last one reports: scroll changes at 0, 50
    // and 100 ms lead to one report at 220 ms.
    if (visibleReportDebounce_) {
        visibleReportDebounce_->cancel();
    }
    visibleReportDebounce_ = clock_.schedule(kVisibleReportDebounce, [this, alive = alive_] {
        if (*alive) {
            _reportVisibleFunds();
        }
    });
}

void WatchlistPageModel::_reportVisibleFunds() {
    if (!fields_.active || !controller_) {
        return;
    }
    if (displayedFunds_.empty()) {
        // An empty list is reported as well, so the controller learns that this page shows no
        // funds.
        controller_->reportVisibleFunds({});
        return;
    }
    // A slice with first 4 and count 3 covers indexes 4, 5 and 6. It must stay within the list,
    // because the iterators below are not checked.
    const WatchlistVisibleSlice slice = watchlistVisibleSlice(displayedFunds_.size(), scrollOffset_);
    const auto begin = displayedFunds_.begin() + static_cast<std::ptrdiff_t>(slice.first);
    const std::vector<FundSummary> funds(begin, begin + static_cast<std::ptrdiff_t>(slice.count));
    std::vector<std::string> codes;
    for (const FundSummary& fund : funds) {
        codes.push_back(fund.code());
    }
    controller_->prefetchConsecutiveTrendsForFunds(funds, false, true);
    controller_->reportVisibleFunds(codes);
}

} // namespace varnelo
