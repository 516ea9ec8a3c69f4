/*
 * Loads a fund's NAV history one page at a time, cache first, and publishes each change of view
 * through changed(). The constructor, selectPage and retry lead to _reload, which numbers the load
 * and detaches _runLoad; that awaits load() and shows its page or its error. load() fetches what
 * the cached history lacks, merges it, hands it to the controller and may start _prefetch for
 * later pages. loadSerial_ decides which load may touch the screen, while life_ and generation_
 * decide whether a coroutine may still read members or write the cache.
 */
#include "features/fund_detail/fund_history_screen_model.h"

#include "app/state/varnelo_controller.h"
#include "core/async/detach.h"
#include "core/async/later_turn.h"
#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "data/models/varnelo_data_state.h"
#include "features/common/form_numbers.h"
#include "features/fund_detail/fund_detail_source.h"
#include "features/fund_detail/fund_history_cache.h"
#include "features/fund_detail/history_pager.h"
#include "shared/china_time.h"

#include <QVariantMap>

#include <algorithm>

namespace varnelo {

namespace {

const char* const kHistoryCancelledText = "历史净值请求已取消";
const char* const kHistoryNoDataText = "历史净值暂无可用数据";

// A count of 7 becomes 3 and a negative one 0, so the pager offers no page beyond those the cache
// serves.
std::int64_t _clampedPageCount(std::int64_t pages) {
    return std::clamp<std::int64_t>(pages, 0, kHistoryCachePages);
}

// Returns a copy, so a caller can keep the fund across a co_await without a pointer into the
// controller's state. A missing state and an unknown code both give none.
std::optional<FundSummary> _stateFundOf(const VarneloController& controller, const std::string& code) {
    const auto state = controller.state();
    if (!state) {
        return std::nullopt;
    }
    const FundSummary* fund = state->fundsByCode->find(code);
    return fund ? std::optional<FundSummary>(*fund) : std::nullopt;
}

} // namespace

std::optional<FundHistoryScreenData> cachedHistoryScreenData(const Json& history, std::int64_t page) {
    if (!history.is_object() || history.empty() || !hasCompleteHistoryPageCache(history, page)) {
        return std::nullopt;
    }
    const std::optional<FundHistoryPage> cachedPage = historyPageFromCache(history, page);
    if (!cachedPage || cachedPage->rows.empty()) {
        return std::nullopt;
    }
    FundHistoryScreenData data;
    data.page = *cachedPage;
    const auto rowCount = static_cast<std::int64_t>(cachedPage->rows.size());
    // A count of 0 or less is taken as missing and filled from the history object, then from the
    // rows at hand.
    if (data.page.records <= 0) {
        data.page.records = historyRecords(history).value_or(rowCount);
    }
    if (data.page.pages <= 0) {
        data.page.pages = historyPages(history, kHistoryScreenPageSize).value_or(1);
    }
    data.page.pages = _clampedPageCount(data.page.pages);
    if (data.page.page <= 0) {
        data.page.page = page;
    }
    data.chartRows = historyChartRows(history);
    if (data.chartRows.empty()) {
        data.chartRows = data.page.rows;
    }
    return data;
}

FundHistoryScreenModel::FundHistoryScreenModel(FundHistoryScreenDependencies dependencies, std::string code,
                                               QObject* parent)
    : QObject(parent)
    , deps_(dependencies)
    , code_(std::move(code)) {
    // This first view skips the freshness check, so it may hold rows merged on an earlier day; the
    // load started below decides whether they need a refresh. Showing it first keeps the screen in
    // Data instead of Loading meanwhile.
    const std::optional<FundSummary> fund = _stateFundOf(deps_.controller, code_);
    if (auto initial = cachedHistoryScreenData(historyCacheMapOf(fund ? &*fund : nullptr), page_)) {
        _show(std::move(*initial));
    }
    _reload(std::nullopt);
}

FundHistoryScreenModel::~FundHistoryScreenModel() {
    dispose();
}

// May be called more than once: the destructor calls it again after an explicit call, and the
// second run finds the life ended and does nothing.
void FundHistoryScreenModel::dispose() {
    if (life_.alive()) {
        generation_.bump();
        life_.end();
    }
}

FundHistoryScreenModel::ViewState FundHistoryScreenModel::viewState() const {
    // A failure outranks the data: after a failed load shown_ still holds the previous page, yet
    // the view is Failed until the next _reload clears the text.
    if (!failureText_.isEmpty()) {
        return Failed;
    }
    return shown_ ? Data : Loading;
}

// Follows the page on screen, not the one asked for. With page 1 shown and page 2 loading this is
// still 1, so a second selectNextPage asks for page 2 again.
int FundHistoryScreenModel::currentPage() const {
    return shown_ ? static_cast<int>(shown_->page.page) : static_cast<int>(page_);
}

int FundHistoryScreenModel::totalPages() const {
    return shown_ ? static_cast<int>(shown_->page.pages) : 0;
}

QVariantList FundHistoryScreenModel::pagerItems() const {
    return historyPagerItemList(currentPage(), totalPages());
}

QVariantList FundHistoryScreenModel::tableRows() const {
    QVariantList rows;
    if (!shown_) {
        return rows;
    }
    for (const FundHistoryRow& row : shown_->page.rows) {
        // The 0.0 stands in for an absent growth just to make the comparison possible; absence is
        // tested first and gives "muted". A real growth of 0 counts as "rise".
        const double change = row.growth.value_or(0.0);
        const QString tone = !row.growth  ? QStringLiteral("muted")
                             : change < 0 ? QStringLiteral("fall")
                                          : QStringLiteral("rise");
        rows.append(QVariantMap{{QStringLiteral("date"), QString::fromStdString(row.date)},
                                {QStringLiteral("nav"), QString::fromStdString(formatFixed(row.nav, 4))},
                                {QStringLiteral("growth"), formatHistoryGrowthPercent(row.growth)},
                                {QStringLiteral("tone"), tone}});
    }
    return rows;
}

void FundHistoryScreenModel::selectPage(int page) {
    // This also makes selectPreviousPage on page 1 a no-op, since it asks for page 0.
    if (page < 1) {
        return;
    }
    _reload(page);
}

void FundHistoryScreenModel::retry() {
    _reload(std::nullopt);
}

void FundHistoryScreenModel::_reload(std::optional<std::int64_t> page) {
    if (!life_.alive()) {
        return;
    }
    if (page) {
        page_ = *page;
    }
    // A new serial makes earlier loads stale for _runLoad without stopping them.
    const std::uint64_t serial = ++loadSerial_;
    // Must be set before the task is created: a QCoro task starts running at once, so a load
    // answered by the cache can finish inside this call, and setting the flag afterwards would
    // leave it on.
    loading_ = true;
    // A retry shows progress (or the page still shown) rather than the old failure.
    failureText_.clear();
    emit changed();
    detach(_runLoad(serial), "历史净值加载失败: code=" + code_);
}

// Only the load started last reaches the screen; earlier ones still cache what they merged.
QCoro::Task<> FundHistoryScreenModel::_runLoad(std::uint64_t serial) {
    const LifeFlag::Watch watch = life_.watch();
    std::optional<FundHistoryScreenData> result;
    std::exception_ptr failure;
    try {
        auto loading = load();
        result = co_await std::move(loading);
    } catch (...) {
        // The failure is kept rather than handled here, so that it passes the same staleness test
        // as a result; the error of an outdated load is dropped.
        failure = std::current_exception();
    }
    // The watch is tested first because loadSerial_ is a member and the model may be gone after
    // the await. A stale load also leaves loading_ alone, as it belongs to the newer one.
    if (!watch.alive() || serial != loadSerial_) {
        co_return;
    }
    loading_ = false;
    if (failure) {
        const std::string text = describeError(failure);
        // viewState recognises a failure by a non-empty text, so an error without a description
        // needs the fallback to be seen at all.
        failureText_ = QString::fromStdString(text.empty() ? std::string(kHistoryNoDataText) : text);
        emit changed();
        co_return;
    }
    _show(std::move(*result));
}

void FundHistoryScreenModel::_show(FundHistoryScreenData data) {
    failureText_.clear();
    // The comparison must come before shown_ is replaced. Turning table pages usually leaves the
    // chart rows equal, and then the existing row set is kept instead of being rebuilt.
    if (!shown_ || shown_->chartRows != data.chartRows) {
        chartRows_ = HistoryChartRowSet(data.chartRows);
    }
    shown_ = std::move(data);
    emit changed();
}

QCoro::Task<FundHistoryScreenData> FundHistoryScreenModel::load() {
    // Page, code and dependencies are copied or bound before the first suspension: selectPage can
    // change page_ during a fetch, and the model itself can go.
    const std::int64_t pageNumber = page_;
    const std::uint64_t generation = generation_.current();
    const LifeFlag::Watch watch = life_.watch();
    VarneloController& controller = deps_.controller;
    FundDetailSource& source = deps_.source;
    const Clock& clock = deps_.clock;
    const std::string code = code_;
    // The members are read only while the screen stands.
    const auto stillHere = [&] { return watch.alive() && _isCurrent(generation); };

    const std::optional<FundSummary> fund = _stateFundOf(controller, code);
    const FundSummary* fundPointer = fund ? &*fund : nullptr;
    const Json history = historyCacheMapOf(fundPointer);
    const std::optional<FundHistoryScreenData> cached = cachedHistoryScreenData(history, pageNumber);
    const bool complete = hasCompleteHistoryPageCache(history, pageNumber);
    // A hit returns here without a request, a cache write or a prefetch. Being merged today is not
    // enough; the page must also be complete.
    if (!fundHistoryNeedsRefresh(fundPointer, clock) && cached && complete) {
        co_return *cached;
    }
    // Read before the fetches, so the write names the user the load began with even if the session
    // changes meanwhile.
    const std::string userId = controller.currentSession().userId.value_or(std::string());

    std::optional<FundHistoryPage> fetchedPage;
    // Past the early return, page 1 is fetched even when complete, since new NAV rows arrive
    // there. A complete page 2 or 3 in an outdated cache is reused without its own request.
    if (!complete || pageNumber == 1 || !cached) {
        auto fetching = source.fetchFundHistoryPage(code, static_cast<int>(pageNumber),
                                                    kHistoryScreenPageSize, FundRequestScope());
        fetchedPage = co_await std::move(fetching);
        if (!stillHere()) {
            throw AppException(std::string(kHistoryCancelledText));
        }
    }
    std::optional<FundHistoryPage> chartPage;
    if (pageNumber == 1 || historyChartRows(history).empty()) {
        auto fetching = source.fetchFundHistoryPage(code, 1, kHistoryScreenChartPageSize, FundRequestScope());
        chartPage = co_await std::move(fetching);
        if (!stillHere()) {
            throw AppException(std::string(kHistoryCancelledText));
        }
    }

    Json merged = mergeHistoryCachePayload(
        history, HistoryCachePages{.cachedPage = fetchedPage, .chartPage = chartPage}, chinaDateKey(clock));
    // The page is sought in three places in turn: the merged cache, the fetched page as it came,
    // and the page cached before. Page 4, for example, lies beyond the 60 cached rows and can come
    // just from the fetch.
    std::optional<FundHistoryPage> page = historyPageFromCache(merged, pageNumber);
    // A fetched page without rows is no data: the screen says so rather than showing an empty table.
    if (!page && fetchedPage && !fetchedPage->rows.empty()) {
        page = fetchedPage;
    }
    if (!page && cached) {
        page = cached->page;
    }
    if (!page) {
        throw AppException(std::string(kHistoryNoDataText));
    }
    FundHistoryScreenData result;
    result.page = std::move(*page);
    result.page.pages = _clampedPageCount(result.page.pages);
    result.chartRows = historyChartRows(merged);
    if (result.chartRows.empty()) {
        result.chartRows = result.page.rows;
    }

    if (!stillHere()) {
        throw AppException(std::string(kHistoryCancelledText));
    }
    auto caching = controller.cacheFundDetailArtifacts(code, Json{{"history", merged}}, userId);
    co_await std::move(caching);
    if (!stillHere()) {
        throw AppException(std::string(kHistoryCancelledText));
    }
    // Comes after the awaited write and starts from the same merged map, so the prefetch's later
    // write carries these rows along with its own.
    _schedulePrefetch(merged, result.page.page, userId);
    co_return result;
}

void FundHistoryScreenModel::_schedulePrefetch(const Json& history, std::int64_t pageIndex,
                                               std::string userId) {
    // Just one prefetch runs at a time; a page 1 load that finishes during it starts no second
    // one.
    if (!life_.alive() || pageIndex != 1 || prefetchRunning_) {
        return;
    }
    const std::int64_t pages = historyPages(history, kHistoryScreenPageSize).value_or(0);
    std::vector<std::int64_t> missing;
    // A count of 3 checks pages 2 and 3; a count of 1, or none known, leaves the loop without a
    // turn.
    for (std::int64_t page = 2; page <= std::min(pages, kHistoryCachePages); ++page) {
        const std::optional<FundHistoryPage> cached = historyPageFromCache(history, page);
        if (!cached || cached->rows.empty()) {
            missing.push_back(page);
        }
    }
    if (missing.empty()) {
        return;
    }
    // Set before the task starts, because _prefetch clears it itself when it ends.
    prefetchRunning_ = true;
    detach(_prefetch(history, std::move(missing), generation_.current(), std::move(userId)),
           "历史净值后台预取失败: code=" + code_);
}

// Map, page list and user id are taken by value because the coroutine outlives the call that
// started it. Only dispose bumps the generation, so choosing another page does not stop a
// prefetch.
QCoro::Task<> FundHistoryScreenModel::_prefetch(Json history, std::vector<std::int64_t> missing,
                                                std::uint64_t generation, std::string userId) {
    const LifeFlag::Watch watch = life_.watch();
    VarneloController& controller = deps_.controller;
    FundDetailSource& source = deps_.source;
    const Clock& clock = deps_.clock;
    const std::string code = code_;
    const auto stillHere = [&] { return watch.alive() && _isCurrent(generation); };
    try {
        // Waiting for a later turn lets load() hand its page over before the first background
        // request.
        auto later = laterTurn();
        co_await std::move(later);
        for (const std::int64_t page : missing) {
            if (!stillHere()) {
                break;
            }
            auto fetching = source.fetchFundHistoryPage(code, static_cast<int>(page), kHistoryScreenPageSize,
                                                        FundRequestScope());
            const FundHistoryPage fetched = co_await std::move(fetching);
            // Each page is merged onto the result of the one before, and the sum is written once
            // after the loop. If page 3 throws, page 2 is not written either.
            history = mergeHistoryCachePayload(history, HistoryCachePages{.cachedPage = fetched},
                                               chinaDateKey(clock));
        }
        if (stillHere()) {
            auto caching = controller.cacheFundDetailArtifacts(code, Json{{"history", history}}, userId);
            co_await std::move(caching);
        }
    } catch (const CancelledException&) {
        // The app closing: no failure.
    } catch (...) {
        if (stillHere()) {
            logFailure(LogName::fundHistoryPageScreen, "历史净值后台预取失败: code=" + code,
                       std::current_exception());
        }
    }
    // Reset after success, failure and cancellation alike, or no later prefetch could start. The
    // flag is a member, hence the watch.
    if (watch.alive()) {
        prefetchRunning_ = false;
    }
}

} // namespace varnelo
