/*
 * Drives the ranking tab from port fetches to shown rows. Setters and timer ticks feed coroutines
 * that ask the port for rounds; a stored round replaces round_ and rebuilds the rows at once,
 * while a fetched one is merged in and its rows are built on a worker. Both paths go through
 * _buildRows, which reads a snapshot and returns a result, and _applyRows, which installs it on
 * the UI thread. Two counters discard late work: generation_ for fetches, rowsGeneration_ for row
 * builds. After each wait a coroutine must test life_ before it touches a member.
 */
#include "features/market/presentation/market_ranking_page_model.h"

#include "core/async/detach.h"
#include "core/async/run_on_pool.h"
#include "core/errors/app_exception.h"
#include "core/log/log.h"
#include "features/market/presentation/market_ranking_port.h"
#include "shared/china_time.h"

#include <QThreadPool>

#include <chrono>
#include <cmath>

namespace varnelo {

namespace {

// The list model has roles for a first and a second tag only, so further badges could not be
// shown.
constexpr std::size_t kShownBadges = 2;

// The NAV date as the row wrote it: the record keeps only a date it could read.
std::optional<std::string> _rawNavDate(const FundSummary& fund) {
    // Reads the untouched JSON field first; a missing key or a value that is not a string falls
    // back to the parsed date.
    const auto found = fund.raw().find("jzrq");
    if (found == fund.raw().end() || !found->is_string()) {
        return fund.jzrq();
    }
    return found->get<std::string>();
}

// The estimate time comes in ready made because it depends on the slice's stamp and the current
// day, not on the fund alone. _buildRows can thus renew that one text and keep the rest of the
// row.
MarketRankingRow _rankingRowOf(const FundSummary& fund, const std::string& estimateTime,
                               const JsonList& tags) {
    MarketRankingRow row;
    row.code = QString::fromStdString(fund.code());
    row.name = QString::fromStdString(rankingDisplayName(fund.name()));
    row.navText = QString::fromStdString(formatRankingNav(fund.dwjz()));
    // Both change texts are kept as locals because the tone is chosen from the formatted text
    // together with the number.
    const std::string estimate = formatRankingChange(fund.gszzl());
    const std::string real = formatRankingChange(fund.zzl());
    row.estimateText = QString::fromStdString(estimate);
    row.realText = QString::fromStdString(real);
    row.estimateTimeText = QString::fromStdString(estimateTime);
    row.navDateText = QString::fromStdString(formatRankingMonthDay(_rawNavDate(fund)));
    row.estimateTone = rankingValueTone(estimate, fund.gszzl());
    row.realTone = rankingValueTone(real, fund.zzl());
    if (!tags.empty()) {
        row.badges = rankingTagsForCode(tags, fund.code());
        if (row.badges.size() > kShownBadges) {
            row.badges.resize(kShownBadges);
        }
    }
    return row;
}

// Turns minutes into a timer delay of at least one second: 0.5 gives 30 s, while 0.01 would give
// 0.6 s and is raised to 1 s. Zero or negative settings also end at 1 s, so the timer cannot spin.
Duration _autoRefreshInterval(const MarketAutoRefreshSettings& settings) {
    const double seconds = std::max(1.0, settings.refreshIntervalMinutes * 60.0);
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

// Frees `garbage` on a worker thread: a replaced slice of thousands of JSON rows, or the records of
// the rows a refresh replaced, took milliseconds of the UI thread to free. What is handed over is
// this model's alone or immutable and shared through atomic counts (records still shown, texts).
void _freeRankingGarbageOnWorker(std::shared_ptr<void> garbage) {
    // The shared_ptr<void> keeps the deleter of the real type, so one function serves every kind
    // of garbage. Resetting inside the task makes the worker drop this reference rather than
    // whoever destroys the task later.
    startOnPool(*QThreadPool::globalInstance(),
                [garbage = std::move(garbage)]() mutable { garbage.reset(); });
}

} // namespace

MarketRankingPageModel::MarketRankingPageModel(Clock& clock, MarketRankingPort& port, QObject* parent)
    : QObject(parent)
    , clock_(clock)
    , port_(port) {
    // The dark theme's colours until the palette hands its own.
    rows_.setToneColors({QColor(0xFFF04C64), QColor(0xFF20B985), QColor(0xFF8A8A8A)});
    // setLayoutWidth returns early for an unchanged width, so the starting widths have to be
    // handed to the list here.
    rows_.setCellWidths(widths_.name, widths_.nav, isMarketCompact(layoutWidth_));
}

// life_ is declared before most other members and would be destroyed after them. Resetting it here
// makes every weak_ptr expire while the members still exist, so no late callback takes the model
// for alive.
MarketRankingPageModel::~MarketRankingPageModel() {
    ++generation_;
    timer_.cancel();
    life_.reset();
}

// The common gate for loads, refreshes and the timer: tab shown, app in the foreground and user
// signed in.
bool MarketRankingPageModel::_canRefresh() const {
    return active_ && foreground_ && signedIn_;
}

// Leaving the tab bumps generation_, so a fetch still under way fails its check and its result is
// not merged, even if the tab is opened again before it returns.
void MarketRankingPageModel::setActive(bool active) {
    if (active_ == active) {
        return;
    }
    active_ = active;
    emit activeChanged();
    if (active) {
        _loadRankingSafely();
        _startAutoRefresh();
    } else {
        ++generation_;
        timer_.cancel();
    }
}

// Going to the background stops the timer through _startAutoRefresh but leaves generation_ alone,
// so a page fetch already under way may still be merged when it returns.
void MarketRankingPageModel::setForeground(bool foreground) {
    if (foreground_ == foreground) {
        return;
    }
    foreground_ = foreground;
    if (foreground) {
        _loadRankingSafely();
    }
    _startAutoRefresh();
}

void MarketRankingPageModel::setSignedIn(bool signedIn) {
    if (signedIn_ == signedIn) {
        return;
    }
    const bool signedInNow = !signedIn_ && signedIn;
    signedIn_ = signedIn;
    emit signedInChanged();
    if (signedInNow) {
        _loadRankingSafely();
    }
    _startAutoRefresh();
}

void MarketRankingPageModel::setSystemSettings(std::optional<MarketAutoRefreshSettings> settings) {
    // Other settings (the hotkey) change too: only a change of these restarts the timer.
    if (settings == settings_) {
        return;
    }
    settings_ = settings;
    // Starting again counts the whole new interval from now: a change from 5 minutes to 1 ticks 60
    // s after the change, however long the old timer had run.
    _startAutoRefresh();
}

void MarketRankingPageModel::setTags(SharedValue<JsonList> tags) {
    if (tags.isSameAs(tags_)) {
        return;
    }
    tags_ = std::move(tags);
    // Badges are part of the cached rows. _rowsInput sees that the cache belongs to other tags and
    // withholds it, so every row is made anew.
    _updateRows();
}

void MarketRankingPageModel::setToneColors(const MarketToneColors& colors) {
    // Taken before the list gets the new colours, since the getters read them back from the list.
    const MarketToneColors before{riseColor(), fallColor(), neutralColor()};
    rows_.setToneColors(colors);
    if (!(before == colors)) {
        emit toneColorsChanged();
    }
}

void MarketRankingPageModel::setSortTriangleDimColor(const QColor& color) {
    // Compared in the stored 8-bit form. The change is announced with sortChanged because the four
    // triangle colours notify through that signal.
    if (color.rgba() == sortTriangleDim_) {
        return;
    }
    sortTriangleDim_ = color.rgba();
    emit sortChanged();
}

void MarketRankingPageModel::setLayoutWidth(double width) {
    if (width == layoutWidth_) {
        return;
    }
    layoutWidth_ = width;
    widths_ = resolveMarketColumnWidths(isMarketCompact(width), width);
    rows_.setCellWidths(widths_.name, widths_.nav, isMarketCompact(width));
    emit layoutChanged();
}

// ---- Loading and refreshing.

void MarketRankingPageModel::_loadRankingSafely() {
    if (!_canRefresh()) {
        return;
    }
    // Not awaited, so the setters that call this can go on to arm the timer while the load waits
    // for the port.
    detach(_loadInitialRanking(), "排行缓存恢复失败");
}

// Shows the stored round first, then asks the schedule whether a fetch is needed. The weak_ptr is
// taken before the first wait, as life_ itself may be gone afterwards.
QCoro::Task<> MarketRankingPageModel::_loadInitialRanking() {
    const std::weak_ptr<int> life = life_;
    try {
        std::optional<ValuationRankingRoundResult> stored = co_await port_.getCachedRankingRound();
        if (life.expired()) {
            co_return;
        }
        // Without a stored round the loading flags stay as they are, so the body keeps its loading
        // state until the fetch below ends.
        if (stored) {
            initialLoading_ = false;
            pageLoading_ = false;
            loadError_.reset();
            _setRound(std::move(*stored));
        }
        const bool hasRows = rankingRoundHasRows(*round_, currentPage_);
        const RefreshScheduleDecision decision = co_await port_.resolveSchedule(clock_.now());
        if (life.expired()) {
            co_return;
        }
        // Stored rows suffice only if the schedule asks for neither valuations nor real NAVs and
        // the page has no gaps to fill; any one of the three leads to a fetch.
        if (hasRows && !decision.shouldRefreshValuation && !decision.shouldRefreshRealNav &&
            !rankingRoundNeedsBackfill(*round_, currentPage_, chinaNow(clock_))) {
            initialLoading_ = false;
            _notify();
            co_return;
        }
        // With rows on screen the refresh runs on its own. Without them it is awaited, and the
        // initial loader is requested only if there is no round at all; a round that merely lacks
        // this page gets the refreshing state.
        if (hasRows) {
            detach(_refreshRankingSilently(), "排行刷新失败");
        } else {
            co_await _refreshRankingSilently(!*round_);
        }
    } catch (...) {
        if (life.expired()) {
            co_return;
        }
        const std::exception_ptr error = std::current_exception();
        // bodyState() puts a held round before this error, so rows restored before the schedule
        // call failed stay visible.
        loadError_ = describeError(error);
        initialLoading_ = false;
        _notify();
        debugPrintFailure("排行缓存恢复失败", error);
    }
}

// Allows one fetch at a time. Calls made meanwhile only set refreshPending_, so three requests
// during one fetch lead to a single further run, which reads the page current by then.
QCoro::Task<> MarketRankingPageModel::_refreshRankingSilently(bool showInitialLoader) {
    if (!_canRefresh()) {
        co_return;
    }
    if (refreshInFlight_) {
        refreshPending_ = true;
        co_return;
    }
    const std::weak_ptr<int> life = life_;
    refreshInFlight_ = true;
    const int page = currentPage_;
    const std::uint64_t generation = generation_;
    // Asked before the fetch, because the merge below replaces the round. The answer decides
    // whether the whole round is fetched in the background as well.
    const bool wasFresh = port_.isRankingRoundFresh(*round_, page);
    if (showInitialLoader && !*round_) {
        initialLoading_ = true;
    } else {
        refreshing_ = true;
    }
    _notify();
    try {
        std::optional<ValuationRankingRoundResult> result = co_await port_.refreshRankingPage(page);
        if (life.expired()) {
            co_return;
        }
        // If page 1 was being fetched and the user moved to page 3, page is 1 and currentPage_ is
        // 3: the result is not merged and the follow-up run fetches page 3.
        if (currentPage_ != page || generation_ != generation) {
            // Another page or generation asked meanwhile: run once more for it. The bar goes off
            // until that run sets it again, so it never stays on when no run follows.
            refreshPending_ = true;
            refreshing_ = false;
        } else {
            initialLoading_ = false;
            refreshing_ = false;
            pageLoading_ = false;
            loadError_.reset();
            // An empty result still counts as a finished refresh: flags and error are cleared and
            // the shown rows stay.
            if (result) {
                _mergeRound(std::move(*result));
            }
            if (_canRefresh() && !wasFresh) {
                // The life test must come first: the other conditions read members, and && stops
                // before them once the model is gone.
                const auto stillWanted = [this, life, page, generation] {
                    return !life.expired() && _canRefresh() && currentPage_ == page &&
                           generation_ == generation;
                };
                port_.refreshRankingRoundBackground(
                    [this, stillWanted](const ValuationRankingRoundResult& updated) {
                        // Tested again at each delivery, since the page, the tab or the sign-in
                        // may have changed since the background fetch began.
                        if (stillWanted()) {
                            _mergeRound(updated);
                            _notify();
                        }
                    },
                    currentPage_, stillWanted);
            }
        }
    } catch (...) {
        if (life.expired()) {
            co_return;
        }
        initialLoading_ = false;
        refreshing_ = false;
        pageLoading_ = false;
        // With a round on screen a failed refresh keeps the old rows and records no error; the
        // text is set only when there is nothing else to show.
        if (!*round_) {
            loadError_ = describeError(std::current_exception());
        }
    }
    _notify();
    // Cleared after the signal, so a request made by a listener is noted as pending, and before
    // the follow-up run, which would otherwise find a fetch in flight and just mark itself pending
    // again.
    refreshInFlight_ = false;
    if (refreshPending_) {
        // Cleared even when refreshing is not allowed now, so an old request does not linger;
        // coming back starts a load of its own.
        refreshPending_ = false;
        if (_canRefresh()) {
            detach(_refreshRankingSilently(), "排行刷新失败");
        }
    }
}

// ---- Page changes and sorting.

void MarketRankingPageModel::selectPage(int page) {
    if (page < 1 || page > kRankingMaxPages) {
        return;
    }
    // The pager asks only for another page.
    if (page == currentPage_) {
        return;
    }
    detach(changePage(page), "排行翻页失败");
}

void MarketRankingPageModel::previousPage() {
    if (canGoPrevious()) {
        selectPage(currentPage_ - 1);
    }
}

void MarketRankingPageModel::nextPage() {
    if (canGoNext()) {
        selectPage(currentPage_ + 1);
    }
}

QCoro::Task<> MarketRankingPageModel::changePage(int page) {
    // The current page may be asked for again only while it is still loading.
    if (page == currentPage_ && !pageLoading_) {
        co_return;
    }
    const std::weak_ptr<int> life = life_;
    // Bumped before the wait, which outdates a running fetch and any earlier page change. Tapping
    // page 2 and then page 4 may give generations 8 and 9: the first call resumes, sees 9 and
    // ends, so currentPage_ goes straight to 4.
    const std::uint64_t generation = ++generation_;
    std::optional<ValuationRankingRoundResult> stored = co_await port_.getCachedRankingRound();
    if (life.expired() || generation_ != generation) {
        co_return;
    }
    const bool usable = rankingRoundHasRows(stored, page);
    currentPage_ = page;
    loadError_.reset();
    if (usable) {
        pageLoading_ = false;
        _setRound(std::move(*stored));
    } else {
        // The shown round may hold this page although the stored one did not, and then no page
        // loader is needed. The rows are rebuilt either way, because the page number has changed.
        pageLoading_ = !rankingRoundHasRows(*round_, page);
        _updateRows();
    }
    _notify();
    // Sent after the rows and state of the new page are in place, so the view does not scroll the
    // old page.
    emit scrollToTopRequested();
    // Both branches refresh. A caller awaiting changePage waits for the fetch only when there were
    // no stored rows to show.
    if (usable) {
        detach(_refreshRankingSilently(), "排行刷新失败");
    } else {
        co_await _refreshRankingSilently();
    }
}

void MarketRankingPageModel::toggleSort(MarketSortKey key) {
    sort_ = toggleMarketSort(sort_, key);
    emit sortChanged();
    // Sorting needs no fetch: the row cache supplies the unchanged rows and only their order is
    // worked out again.
    _updateRows();
}

void MarketRankingPageModel::openFund(int row) {
    // A row number from the view indexes shownFunds_, which _applyRows replaces along with the
    // list's rows. Numbers out of range and taps before an opener is set are ignored.
    if (row < 0 || static_cast<std::size_t>(row) >= shownFunds_.size() || !fundOpener_) {
        return;
    }
    fundOpener_(*shownFunds_[static_cast<std::size_t>(row)]);
}

// ---- Automatic refresh.

void MarketRankingPageModel::_startAutoRefresh() {
    // Cancelled before the gate is tested, which is how going to the background or signing out
    // stops the timer.
    timer_.cancel();
    if (_canRefresh()) {
        _scheduleNextAutoRefreshTick();
    }
}

void MarketRankingPageModel::_scheduleNextAutoRefreshTick() {
    if (!_canRefresh()) {
        return;
    }
    // Until settings arrive the defaults apply: refresh on, every 30 s.
    const MarketAutoRefreshSettings settings = settings_.value_or(MarketAutoRefreshSettings{});
    timer_.cancel();
    if (!settings.autoRefresh) {
        return;
    }
    const std::weak_ptr<int> life = life_;
    // Fires once per arming; _autoRefreshTick arms the next one when it ends. The callback tests
    // life before it uses this.
    timer_ = clock_.schedule(_autoRefreshInterval(settings), [this, life] {
        if (!life.expired()) {
            detach(_autoRefreshTick(), "排行定时刷新失败");
        }
    });
}

QCoro::Task<> MarketRankingPageModel::_autoRefreshTick() {
    if (!_canRefresh()) {
        co_return;
    }
    const std::weak_ptr<int> life = life_;
    try {
        const RefreshScheduleDecision decision = co_await port_.resolveSchedule(clock_.now());
        if (life.expired() || !_canRefresh()) {
            co_return;
        }
        // Read after the wait, because the user may have switched refreshing off meanwhile.
        // Settings that are not loaded count as on.
        const bool switchedOff = settings_ && !settings_->autoRefresh;
        const bool wanted = decision.shouldRefreshValuation || decision.shouldRefreshRealNav ||
                            rankingRoundNeedsBackfill(*round_, currentPage_, chinaNow(clock_));
        if (!switchedOff && wanted) {
            // Awaited so that the next interval starts after this refresh, which keeps a slow
            // fetch from piling up ticks.
            co_await _refreshRankingSilently();
        }
    } catch (...) {
        if (!life.expired()) {
            debugPrintFailure("排行定时刷新失败", std::current_exception());
        }
    }
    // Reached after a failure too, so one failed tick does not end automatic refreshing.
    if (!life.expired() && _canRefresh()) {
        _startAutoRefresh();
    }
}

// ---- What the view reads.

void MarketRankingPageModel::_setRound(ValuationRankingRoundResult round) {
    // A new object: a rebuild still running keeps reading the one it was given.
    round_ = std::make_shared<std::optional<ValuationRankingRoundResult>>(std::move(round));
    // Built on the UI thread, so the rows are in the list when this returns and callers can signal
    // their new state right after.
    _updateRows();
}

void MarketRankingPageModel::_mergeRound(ValuationRankingRoundResult incoming) {
    std::optional<ValuationRankingRoundResult> current;
    // rowBuilds_ is 0 when no worker build is outstanding, so the pages can be moved out instead
    // of copied; round_ gets a new object in the next statement.
    if (rowBuilds_ == 0) {
        current = std::move(*round_);
    } else {
        // A rebuild on a worker reads the shown round: merge into a copy and leave it that one.
        current = *round_;
    }
    auto dropped = std::make_shared<std::vector<ValuationRankingResult>>();
    round_ = std::make_shared<std::optional<ValuationRankingRoundResult>>(
        mergeRankingRoundsByPage(std::move(current), std::move(incoming), dropped.get()));
    if (!dropped->empty()) {
        _freeRankingGarbageOnWorker(std::move(dropped));
    }
    // Returns before the rows are ready, so the stateChanged that callers send next can precede
    // the new rows.
    _updateRowsOnWorker();
}

// Takes everything a build needs while on the UI thread, so the build itself reads no member. The
// cache is left out when it was made with other tags, as its rows carry their badges. The shown
// rows go along as the base for the comparison.
MarketRankingPageModel::RowsInput MarketRankingPageModel::_rowsInput() const {
    return RowsInput{round_,
                     currentPage_,
                     chinaNow(clock_),
                     tags_,
                     sort_,
                     rowCacheTags_.isSameAs(tags_) ? rowCache_ : nullptr,
                     rows_.sharedRows()};
}

// Static, so it works from its input alone on either thread. It finds the page's slice, reuses or
// makes one entry per JSON row, sorts the entries and compares the result with the shown rows. A
// missing round or page gives no entries, and applying that empties the list.
MarketRankingPageModel::RowsBuild MarketRankingPageModel::_buildRows(const RowsInput& input) {
    const ValuationRankingResult* slice = nullptr;
    if (input.round && *input.round) {
        const auto found = (*input.round)->pages.find(input.page);
        if (found != (*input.round)->pages.end()) {
            slice = &found->second;
        }
    }
    const std::optional<Instant> fetchedAt = slice ? slice->fetchedAt : std::nullopt;
    const ChinaWallTime& now = input.now;
    const JsonList& tags = input.tags.get();
    const RowCache* previous = input.cache.get();
    auto cache = std::make_shared<RowCache>();
    std::vector<std::shared_ptr<const CachedRankingRow>> entries;
    if (slice) {
        cache->reserve(slice->rows.size());
        entries.reserve(slice->rows.size());
        for (const Json& source : slice->rows) {
            std::string code = rankingRowCode(source);
            std::shared_ptr<const CachedRankingRow> entry;
            if (previous) {
                // The code only finds the candidate; the whole JSON row must be equal, so a change
                // in any field makes a new record and new texts.
                const auto found = previous->find(code);
                if (found != previous->end() && found->second->source == source) {
                    entry = found->second;
                }
            }
            if (entry) {
                // An unchanged row keeps its record and texts; only the estimate time can change with
                // the day or the slice's stamp.
                if (entry->day != now.date() || (!entry->estimated && entry->fetchedAt != fetchedAt)) {
                    // Entries are shared with the previous cache, which other builds may be
                    // reading, so the renewed time goes into a copy. The fund record itself stays
                    // shared.
                    auto moved = std::make_shared<CachedRankingRow>(*entry);
                    moved->row.estimateTimeText =
                        QString::fromStdString(formatEstimateDisplayTime(moved->estimated, fetchedAt, now));
                    moved->day = now.date();
                    moved->fetchedAt = fetchedAt;
                    entry = std::move(moved);
                }
            } else {
                auto fund = std::make_shared<const FundSummary>(mapRankingFundRow(source));
                std::optional<ChinaWallTime> estimated = readEstimateTime(fund->gztime());
                MarketRankingRow row =
                    _rankingRowOf(*fund, formatEstimateDisplayTime(estimated, fetchedAt, now), tags);
                entry = std::make_shared<const CachedRankingRow>(CachedRankingRow{
                    source, std::move(fund), std::move(row), estimated, now.date(), fetchedAt});
            }
            // A code twice in one page: the later row is shown as it is, and not kept.
            cache->try_emplace(std::move(code), entry);
            entries.push_back(std::move(entry));
        }
    }

    std::vector<std::optional<double>> values;
    values.reserve(entries.size());
    for (const auto& entry : entries) {
        values.push_back(rankingSortValue(*entry->fund, input.sort.key));
    }
    RowsBuild build;
    auto rows = std::make_shared<MarketRankingRows>();
    build.funds.reserve(entries.size());
    rows->reserve(entries.size());
    // The values stand in entry order and the result lists entry indexes. If it is 2, 0, 1, the
    // third entry becomes row 0 in both lists, which keeps funds and rows aligned for openFund.
    for (const std::size_t index : rankingSortOrder(values, input.sort.ascending)) {
        build.funds.push_back(entries[index]->fund);
        rows->push_back(entries[index]->row);
    }
    build.cache = std::move(cache);
    // The tags travel with the cache they were used for, so _rowsInput can tell later whether that
    // cache still fits.
    build.tags = input.tags;
    build.update = diffMarketRankingRows(input.shown, std::move(rows));
    return build;
}

void MarketRankingPageModel::_applyRows(RowsBuild build) {
    if (!rows_.applyUpdate(build.update)) {
        // Shown rows that are not the ones compared with: compare again here.
        rows_.setRows(*build.update.rows);
    }
    // Swapping instead of assigning leaves the previous cache in build, so it is not destroyed
    // here on the UI thread; the funds below are handled the same way.
    std::swap(rowCache_, build.cache);
    rowCacheTags_ = build.tags;
    shownFunds_.swap(build.funds);
    // What is left (the previous rows, records and cache) is freed off the UI thread.
    _freeRankingGarbageOnWorker(std::make_shared<RowsBuild>(std::move(build)));
}

void MarketRankingPageModel::_updateRows() {
    // Outdates any worker build still running, whose result would otherwise replace these newer
    // rows.
    ++rowsGeneration_;
    _applyRows(_buildRows(_rowsInput()));
}

void MarketRankingPageModel::_updateRowsOnWorker() {
    // Counted before the build starts, so a merge that arrives meanwhile copies the round rather
    // than moving it from under the worker.
    ++rowBuilds_;
    detach(_buildRowsOnWorker(++rowsGeneration_), "排行行构建失败");
}

QCoro::Task<> MarketRankingPageModel::_buildRowsOnWorker(std::uint64_t generation) {
    const std::weak_ptr<int> life = life_;
    QThreadPool& pool = rowsPool_ != nullptr ? *rowsPool_ : *QThreadPool::globalInstance();
    // The capture calls _rowsInput() here on the UI thread, before the task is queued; the worker
    // gets the finished snapshot.
    auto building = runOnPool(pool, [input = _rowsInput()]() mutable {
        // The shared input is let go of before the result is handed back.
        const RowsInput taken = std::move(input);
        try {
            return std::make_shared<RowsBuild>(_buildRows(taken));
        } catch (...) {
            // Built again on the UI thread, where a failure is reported.
            return std::shared_ptr<RowsBuild>();
        }
    });
    std::shared_ptr<RowsBuild> built = co_await std::move(building);
    // Comes before the counters below, which are members and gone with the model.
    if (life.expired()) {
        // A build that ends after the model is gone reaches nothing.
        if (built) {
            _freeRankingGarbageOnWorker(std::move(built));
        }
        co_return;
    }
    // Lowered for dropped builds as well; otherwise the count would not return to 0 and every
    // later merge would copy the round. With two merges in a row, say builds 5 and 6, build 5
    // comes back, finds rowsGeneration_ at 6 and is discarded.
    --rowBuilds_;
    if (generation != rowsGeneration_) {
        // Another update came meanwhile and showed the newer state.
        if (built) {
            _freeRankingGarbageOnWorker(std::move(built));
        }
        co_return;
    }
    // A null result means the worker's build threw, so the same work is repeated here from the
    // current state.
    if (!built) {
        _updateRows();
        co_return;
    }
    _applyRows(std::move(*built));
}

void MarketRankingPageModel::_notify() {
    emit stateChanged();
}

// A held round means Table even if the current page has no rows; tableState() tells those cases
// apart.
MarketRankingPageModel::BodyState MarketRankingPageModel::bodyState() const {
    if (*round_) {
        return BodyState::Table;
    }
    return initialLoading_ ? BodyState::Loading : BodyState::Message;
}

QString MarketRankingPageModel::bodyMessage() const {
    if (loadError_) {
        return QStringLiteral("加载失败: ") + QString::fromStdString(*loadError_);
    }
    return QStringLiteral("暂无数据");
}

MarketRankingPageModel::TableState MarketRankingPageModel::tableState() const {
    // Tests for a slice, not for rows: a page that was fetched but is empty shows as PageEmpty,
    // even while pageLoading_ is set.
    const bool hasSlice = *round_ && (*round_)->pages.contains(currentPage_);
    if (pageLoading_ && !hasSlice) {
        return TableState::PageLoading;
    }
    return rankingRoundHasRows(*round_, currentPage_) ? TableState::Rows : TableState::PageEmpty;
}

QVariantList MarketRankingPageModel::pageNumbers() const {
    QVariantList numbers;
    // Without a round the total is unknown, so the pager is built for kRankingMaxPages.
    for (const int page : rankingPagerPages(*round_ ? (*round_)->totalPages : kRankingMaxPages)) {
        numbers.append(page);
    }
    return numbers;
}

bool MarketRankingPageModel::canGoNext() const {
    // The number of pager entries serves as the last page: with three entries, page 2 can go on
    // and page 3 cannot. Without a round there is no next page, although pageNumbers() still lists
    // some.
    return *round_ && currentPage_ < static_cast<int>(rankingPagerPages((*round_)->totalPages).size());
}

} // namespace varnelo
