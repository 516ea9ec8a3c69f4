#include "features/market/presentation/market_ranking_page_model.h"

#include "core/async/detach.h"
#include "core/errors/app_exception.h"
#include "core/log/log.h"
#include "features/market/presentation/market_ranking_port.h"
#include "shared/china_time.h"

#include <QThreadPool>

#include <chrono>
#include <cmath>
#include <deque>

namespace varnelo {

namespace {

constexpr std::size_t kShownBadges = 2;

// The NAV date as the row wrote it: the record keeps only a date it could read.
std::optional<std::string> _rawNavDate(const FundSummary& fund) {
    const auto found = fund.raw().find("jzrq");
    if (found == fund.raw().end() || !found->is_string()) {
        return fund.jzrq();
    }
    return found->get<std::string>();
}

MarketRankingRow _rankingRowOf(const FundSummary& fund, const std::string& estimateTime,
                               const JsonList& tags) {
    MarketRankingRow row;
    row.code = QString::fromStdString(fund.code());
    row.name = QString::fromStdString(rankingDisplayName(fund.name()));
    row.navText = QString::fromStdString(formatRankingNav(fund.dwjz()));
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

Duration _autoRefreshInterval(const MarketAutoRefreshSettings& settings) {
    const double seconds = std::max(1.0, settings.refreshIntervalMinutes * 60.0);
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

// Frees `garbage` on a worker thread: a replaced slice of thousands of JSON rows, or the records of
// the rows a refresh replaced, took milliseconds of the UI thread to free. What is handed over is
// this model's alone (records copy what they keep from a row).
void _freeRankingGarbageOnWorker(std::shared_ptr<void> garbage) {
    QThreadPool::globalInstance()->start([garbage = std::move(garbage)]() mutable { garbage.reset(); });
}

} // namespace

MarketRankingPageModel::MarketRankingPageModel(Clock& clock, MarketRankingPort& port, QObject* parent)
    : QObject(parent)
    , clock_(clock)
    , port_(port) {
    // The dark theme's colours until the palette hands its own.
    rows_.setToneColors({QColor(0xFFF04C64), QColor(0xFF20B985), QColor(0xFF8A8A8A)});
}

MarketRankingPageModel::~MarketRankingPageModel() {
    ++generation_;
    timer_.cancel();
    life_.reset();
}

bool MarketRankingPageModel::_canRefresh() const {
    return active_ && foreground_ && signedIn_;
}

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
    _startAutoRefresh();
}

void MarketRankingPageModel::setTags(SharedValue<JsonList> tags) {
    if (tags.isSameAs(tags_)) {
        return;
    }
    tags_ = std::move(tags);
    _updateRows();
}

void MarketRankingPageModel::setToneColors(const MarketToneColors& colors) {
    const MarketToneColors before{riseColor(), fallColor(), neutralColor()};
    rows_.setToneColors(colors);
    if (!(before == colors)) {
        emit toneColorsChanged();
    }
}

void MarketRankingPageModel::setSortTriangleDimColor(const QColor& color) {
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
    emit layoutChanged();
}

// ---- Loading and refreshing.

void MarketRankingPageModel::_loadRankingSafely() {
    if (!_canRefresh()) {
        return;
    }
    detach(_loadInitialRanking(), "排行缓存恢复失败");
}

QCoro::Task<> MarketRankingPageModel::_loadInitialRanking() {
    const std::weak_ptr<int> life = life_;
    try {
        std::optional<ValuationRankingRoundResult> stored = co_await port_.getCachedRankingRound();
        if (life.expired()) {
            co_return;
        }
        if (stored) {
            initialLoading_ = false;
            pageLoading_ = false;
            loadError_.reset();
            _setRound(std::move(*stored));
        }
        const bool hasRows = rankingRoundHasRows(round_, currentPage_);
        const RefreshScheduleDecision decision = co_await port_.resolveSchedule(clock_.now());
        if (life.expired()) {
            co_return;
        }
        if (hasRows && !decision.shouldRefreshValuation && !decision.shouldRefreshRealNav &&
            !rankingRoundNeedsBackfill(round_, currentPage_, chinaNow(clock_))) {
            initialLoading_ = false;
            _notify();
            co_return;
        }
        if (hasRows) {
            detach(_refreshRankingSilently(), "排行刷新失败");
        } else {
            co_await _refreshRankingSilently(!round_);
        }
    } catch (...) {
        if (life.expired()) {
            co_return;
        }
        const std::exception_ptr error = std::current_exception();
        loadError_ = describeError(error);
        initialLoading_ = false;
        _notify();
        debugPrintFailure("排行缓存恢复失败", error);
    }
}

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
    const bool wasFresh = port_.isRankingRoundFresh(round_, page);
    if (showInitialLoader && !round_) {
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
            if (result) {
                _mergeRound(std::move(*result));
            }
            if (_canRefresh() && !wasFresh) {
                const auto stillWanted = [this, life, page, generation] {
                    return !life.expired() && _canRefresh() && currentPage_ == page &&
                           generation_ == generation;
                };
                port_.refreshRankingRoundBackground(
                    [this, stillWanted](const ValuationRankingRoundResult& updated) {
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
        if (!round_) {
            loadError_ = describeError(std::current_exception());
        }
    }
    _notify();
    refreshInFlight_ = false;
    if (refreshPending_) {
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
    if (page == currentPage_ && !pageLoading_) {
        co_return;
    }
    const std::weak_ptr<int> life = life_;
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
        pageLoading_ = !rankingRoundHasRows(round_, page);
        _updateRows();
    }
    _notify();
    emit scrollToTopRequested();
    if (usable) {
        detach(_refreshRankingSilently(), "排行刷新失败");
    } else {
        co_await _refreshRankingSilently();
    }
}

void MarketRankingPageModel::toggleSort(MarketSortKey key) {
    sort_ = toggleMarketSort(sort_, key);
    emit sortChanged();
    _updateRows();
}

void MarketRankingPageModel::openFund(int row) {
    if (row < 0 || static_cast<std::size_t>(row) >= shownFunds_.size() || !fundOpener_) {
        return;
    }
    fundOpener_(*shownFunds_[static_cast<std::size_t>(row)]);
}

// ---- Automatic refresh.

void MarketRankingPageModel::_startAutoRefresh() {
    timer_.cancel();
    if (_canRefresh()) {
        _scheduleNextAutoRefreshTick();
    }
}

void MarketRankingPageModel::_scheduleNextAutoRefreshTick() {
    if (!_canRefresh()) {
        return;
    }
    const MarketAutoRefreshSettings settings = settings_.value_or(MarketAutoRefreshSettings{});
    timer_.cancel();
    if (!settings.autoRefresh) {
        return;
    }
    const std::weak_ptr<int> life = life_;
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
        const bool switchedOff = settings_ && !settings_->autoRefresh;
        const bool wanted = decision.shouldRefreshValuation || decision.shouldRefreshRealNav ||
                            rankingRoundNeedsBackfill(round_, currentPage_, chinaNow(clock_));
        if (!switchedOff && wanted) {
            co_await _refreshRankingSilently();
        }
    } catch (...) {
        if (!life.expired()) {
            debugPrintFailure("排行定时刷新失败", std::current_exception());
        }
    }
    if (!life.expired() && _canRefresh()) {
        _startAutoRefresh();
    }
}

// ---- What the view reads.

void MarketRankingPageModel::_setRound(ValuationRankingRoundResult round) {
    round_ = std::move(round);
    _updateRows();
}

void MarketRankingPageModel::_mergeRound(ValuationRankingRoundResult incoming) {
    auto dropped = std::make_shared<std::vector<ValuationRankingResult>>();
    _setRound(mergeRankingRoundsByPage(std::move(round_), std::move(incoming), dropped.get()));
    if (!dropped->empty()) {
        _freeRankingGarbageOnWorker(std::move(dropped));
    }
}

void MarketRankingPageModel::_updateRows() {
    const ValuationRankingResult* slice = nullptr;
    if (round_) {
        const auto found = round_->pages.find(currentPage_);
        if (found != round_->pages.end()) {
            slice = &found->second;
        }
    }
    const std::optional<Instant> fetchedAt = slice ? slice->fetchedAt : std::nullopt;
    const ChinaWallTime now = chinaNow(clock_);
    const JsonList& tags = tags_.get();
    // A row whose source is unchanged reuses its record and texts (and its cache node); only the
    // estimate time can change with the day or the slice's stamp.
    if (!rowCacheTags_.isSameAs(tags_)) {
        rowCache_.clear();
        rowCacheTags_ = tags_;
    }
    std::unordered_map<std::string, CachedRankingRow> cache;
    std::vector<const CachedRankingRow*> entries;
    std::deque<CachedRankingRow> duplicates;
    if (slice) {
        cache.reserve(slice->rows.size());
        entries.reserve(slice->rows.size());
        for (const Json& source : slice->rows) {
            std::string code = rankingRowCode(source);
            auto node = rowCache_.extract(code);
            if (node && node.mapped().source == source) {
                CachedRankingRow& entry = node.mapped();
                if (entry.day != now.date() || (!entry.estimated && entry.fetchedAt != fetchedAt)) {
                    entry.row.estimateTimeText =
                        QString::fromStdString(formatEstimateDisplayTime(entry.estimated, fetchedAt, now));
                }
            } else {
                auto fund = std::make_shared<const FundSummary>(mapRankingFundRow(source));
                std::optional<ChinaWallTime> estimated = readEstimateTime(fund->gztime());
                MarketRankingRow row =
                    _rankingRowOf(*fund, formatEstimateDisplayTime(estimated, fetchedAt, now), tags);
                CachedRankingRow built{source,    std::move(fund), std::move(row),
                                       estimated, now.date(),      fetchedAt};
                if (cache.contains(code)) {
                    // A code twice in one page: the later row is shown as it is, and not kept.
                    duplicates.push_back(std::move(built));
                    entries.push_back(&duplicates.back());
                } else {
                    entries.push_back(&cache.emplace(std::move(code), std::move(built)).first->second);
                }
                continue;
            }
            node.mapped().day = now.date();
            node.mapped().fetchedAt = fetchedAt;
            entries.push_back(&cache.insert(std::move(node)).position->second);
        }
    }
    // What is left are the rows that changed or went away.
    if (!rowCache_.empty()) {
        _freeRankingGarbageOnWorker(std::make_shared<decltype(rowCache_)>(std::move(rowCache_)));
    }
    rowCache_ = std::move(cache);

    std::vector<std::optional<double>> values;
    values.reserve(entries.size());
    for (const CachedRankingRow* entry : entries) {
        values.push_back(rankingSortValue(*entry->fund, sort_.key));
    }
    std::vector<std::shared_ptr<const FundSummary>> funds;
    std::vector<MarketRankingRow> rows;
    funds.reserve(entries.size());
    rows.reserve(entries.size());
    for (const std::size_t index : rankingSortOrder(values, sort_.ascending)) {
        funds.push_back(entries[index]->fund);
        rows.push_back(entries[index]->row);
    }
    shownFunds_ = std::move(funds);
    rows_.setRows(std::move(rows));
}

void MarketRankingPageModel::_notify() {
    emit stateChanged();
}

MarketRankingPageModel::BodyState MarketRankingPageModel::bodyState() const {
    if (round_) {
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
    const bool hasSlice = round_ && round_->pages.contains(currentPage_);
    if (pageLoading_ && !hasSlice) {
        return TableState::PageLoading;
    }
    return rankingRoundHasRows(round_, currentPage_) ? TableState::Rows : TableState::PageEmpty;
}

QVariantList MarketRankingPageModel::pageNumbers() const {
    QVariantList numbers;
    for (const int page : rankingPagerPages(round_ ? round_->totalPages : kRankingMaxPages)) {
        numbers.append(page);
    }
    return numbers;
}

bool MarketRankingPageModel::canGoNext() const {
    return round_ && currentPage_ < static_cast<int>(rankingPagerPages(round_->totalPages).size());
}

} // namespace varnelo
