#pragma once

#include "core/async/clock.h"
#include "core/containers/shared_value.h"
#include "data/services/market/valuation_ranking_round.h"
#include "features/market/presentation/market_ranking_list_model.h"
#include "features/market/presentation/market_ranking_rules.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

class QThreadPool;

namespace varnelo {

class MarketRankingPort;

// The user's automatic refresh settings as the ranking page reads them.
struct MarketAutoRefreshSettings {
    bool autoRefresh = true;
    double refreshIntervalMinutes = 0.5;

    bool operator==(const MarketAutoRefreshSettings&) const = default;
};

// The market ranking tab: shows the stored ranking round at once, refreshes the shown page when the
// market window or missing data call for it, lets the data service fetch a whole round in the
// background when the page was not fresh, and refreshes itself on the user's interval while its tab
// is shown. Everything runs on the UI thread but the rebuild of the rows after a refresh, which runs
// on a worker and is shown only if no other update came meanwhile; results of another page or of an
// older generation (page change, deactivation, destruction) are dropped. Timers come from the clock.
class MarketRankingPageModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The app scope creates the ranking page model")

    Q_PROPERTY(bool active READ isActive WRITE setActive NOTIFY activeChanged)
    Q_PROPERTY(bool signedIn READ isSignedIn NOTIFY signedInChanged)
    Q_PROPERTY(BodyState bodyState READ bodyState NOTIFY stateChanged)
    Q_PROPERTY(QString bodyMessage READ bodyMessage NOTIFY stateChanged)
    Q_PROPERTY(TableState tableState READ tableState NOTIFY stateChanged)
    Q_PROPERTY(bool refreshing READ isRefreshing NOTIFY stateChanged)
    Q_PROPERTY(int currentPage READ currentPage NOTIFY stateChanged)
    Q_PROPERTY(QVariantList pageNumbers READ pageNumbers NOTIFY stateChanged)
    Q_PROPERTY(bool canGoPrevious READ canGoPrevious NOTIFY stateChanged)
    Q_PROPERTY(bool canGoNext READ canGoNext NOTIFY stateChanged)
    Q_PROPERTY(bool estimateSortActive READ estimateSortActive NOTIFY sortChanged)
    Q_PROPERTY(bool realSortActive READ realSortActive NOTIFY sortChanged)
    Q_PROPERTY(bool sortAscending READ sortAscending NOTIFY sortChanged)
    Q_PROPERTY(QColor estimateUpColor READ estimateUpColor NOTIFY sortChanged)
    Q_PROPERTY(QColor estimateDownColor READ estimateDownColor NOTIFY sortChanged)
    Q_PROPERTY(QColor realUpColor READ realUpColor NOTIFY sortChanged)
    Q_PROPERTY(QColor realDownColor READ realDownColor NOTIFY sortChanged)
    Q_PROPERTY(MarketRankingListModel* rows READ rows CONSTANT)
    // The theme's colours of the value columns (bound from the palette by the page).
    Q_PROPERTY(QColor riseColor READ riseColor WRITE setRiseColor NOTIFY toneColorsChanged)
    Q_PROPERTY(QColor fallColor READ fallColor WRITE setFallColor NOTIFY toneColorsChanged)
    Q_PROPERTY(QColor neutralColor READ neutralColor WRITE setNeutralColor NOTIFY toneColorsChanged)
    // The theme's colour of the sort triangles that are not lit (bound from the palette by the page).
    Q_PROPERTY(QColor sortTriangleDimColor READ sortTriangleDimColor WRITE setSortTriangleDimColor NOTIFY
                   sortChanged)
    Q_PROPERTY(double layoutWidth READ layoutWidth WRITE setLayoutWidth NOTIFY layoutChanged)
    // FINAL: the rows' bindings on them then compile to C++ instead of running as script.
    Q_PROPERTY(bool compact READ isCompact NOTIFY layoutChanged FINAL)
    Q_PROPERTY(double paddingX READ paddingX NOTIFY layoutChanged FINAL)
    Q_PROPERTY(double columnGap READ columnGap NOTIFY layoutChanged FINAL)
    Q_PROPERTY(double nameWidth READ nameWidth NOTIFY layoutChanged FINAL)
    Q_PROPERTY(double navWidth READ navWidth NOTIFY layoutChanged FINAL)
    Q_PROPERTY(double estimateWidth READ estimateWidth NOTIFY layoutChanged FINAL)
    Q_PROPERTY(double realWidth READ realWidth NOTIFY layoutChanged FINAL)
    Q_PROPERTY(double pagerSquareSize READ pagerSquareSize NOTIFY layoutChanged)

public:
    enum class BodyState {
        Loading, // no round yet, first load running
        Message, // no round: "暂无数据" or the failure
        Table,   // a round is shown
    };
    Q_ENUM(BodyState)
    enum class TableState {
        Rows,
        PageLoading, // the page has no slice yet and is being fetched
        PageEmpty,   // "暂无数据"
    };
    Q_ENUM(TableState)

    using FundOpener = std::function<void(const FundSummary&)>;

    MarketRankingPageModel(Clock& clock, MarketRankingPort& port, QObject* parent = nullptr);
    ~MarketRankingPageModel() override;

    // Inputs from the shell and the app scope.
    bool isActive() const { return active_; }
    void setActive(bool active);
    void setForeground(bool foreground);
    bool isSignedIn() const { return signedIn_; }
    void setSignedIn(bool signedIn);
    // nullopt while the settings are not loaded (the defaults apply then).
    void setSystemSettings(std::optional<MarketAutoRefreshSettings> settings);
    void setTags(SharedValue<JsonList> tags);
    void setToneColors(const MarketToneColors& colors);
    QColor riseColor() const { return rows_.toneColor(MarketValueTone::rise); }
    QColor fallColor() const { return rows_.toneColor(MarketValueTone::fall); }
    QColor neutralColor() const { return rows_.toneColor(MarketValueTone::neutral); }
    void setRiseColor(const QColor& color) { setToneColors({color, fallColor(), neutralColor()}); }
    void setFallColor(const QColor& color) { setToneColors({riseColor(), color, neutralColor()}); }
    void setNeutralColor(const QColor& color) { setToneColors({riseColor(), fallColor(), color}); }
    QColor sortTriangleDimColor() const { return QColor::fromRgba(sortTriangleDim_); }
    void setSortTriangleDimColor(const QColor& color);
    // Called with the row's fund when a row is tapped (marks it touched and opens its route).
    void setFundOpener(FundOpener opener) { fundOpener_ = std::move(opener); }
    // Where the rows are rebuilt after a refresh (the global pool unless set; it must outlive the
    // builds it was given).
    void setRowsPool(QThreadPool* pool) { rowsPool_ = pool; }

    // The user's actions.
    Q_INVOKABLE void sortByEstimate() { toggleSort(MarketSortKey::estimate); }
    Q_INVOKABLE void sortByReal() { toggleSort(MarketSortKey::real); }
    void toggleSort(MarketSortKey key);
    Q_INVOKABLE void selectPage(int page);
    Q_INVOKABLE void previousPage();
    Q_INVOKABLE void nextPage();
    Q_INVOKABLE void openFund(int row);

    // The page change itself, awaitable by tests.
    QCoro::Task<> changePage(int page);

    BodyState bodyState() const;
    QString bodyMessage() const;
    TableState tableState() const;
    bool isRefreshing() const { return refreshing_; }
    int currentPage() const { return currentPage_; }
    QVariantList pageNumbers() const;
    bool canGoPrevious() const { return *round_ && currentPage_ > 1; }
    bool canGoNext() const;
    bool estimateSortActive() const { return sort_.key == MarketSortKey::estimate; }
    bool realSortActive() const { return sort_.key == MarketSortKey::real; }
    bool sortAscending() const { return sort_.ascending; }
    MarketSortState sortState() const { return sort_; }
    QColor estimateUpColor() const { return _triangle(MarketSortKey::estimate, true); }
    QColor estimateDownColor() const { return _triangle(MarketSortKey::estimate, false); }
    QColor realUpColor() const { return _triangle(MarketSortKey::real, true); }
    QColor realDownColor() const { return _triangle(MarketSortKey::real, false); }
    MarketRankingListModel* rows() { return &rows_; }
    const std::optional<ValuationRankingRoundResult>& round() const { return *round_; }
    // Whether a rebuild of the rows is running on a worker (its result may still be dropped).
    bool rowsBuilding() const { return rowBuilds_ > 0; }
    bool initialLoading() const { return initialLoading_; }
    bool pageLoading() const { return pageLoading_; }
    // The funds of the shown rows, in row order.
    const std::vector<std::shared_ptr<const FundSummary>>& shownFunds() const { return shownFunds_; }
    bool autoRefreshArmed() const { return timer_.isActive(); }

    double layoutWidth() const { return layoutWidth_; }
    void setLayoutWidth(double width);
    bool isCompact() const { return isMarketCompact(layoutWidth_); }
    double paddingX() const { return widths_.padding; }
    double columnGap() const { return widths_.gap; }
    double nameWidth() const { return widths_.name; }
    double navWidth() const { return widths_.nav; }
    double estimateWidth() const { return widths_.estimate; }
    double realWidth() const { return widths_.real; }
    double pagerSquareSize() const { return isCompact() ? 24 : 26; }

signals:
    void activeChanged();
    void signedInChanged();
    void stateChanged();
    void sortChanged();
    void layoutChanged();
    void toneColorsChanged();
    // The row list scrolls back to its top (animated by the view).
    void scrollToTopRequested();

private:
    QColor _triangle(MarketSortKey key, bool up) const {
        return QColor::fromRgba(sortTriangleColor(sort_.key == key, sort_.ascending, up, sortTriangleDim_));
    }
    bool _canRefresh() const;
    void _loadRankingSafely();
    QCoro::Task<> _loadInitialRanking();
    QCoro::Task<> _refreshRankingSilently(bool showInitialLoader = false);
    void _startAutoRefresh();
    void _scheduleNextAutoRefreshTick();
    QCoro::Task<> _autoRefreshTick();
    void _setRound(ValuationRankingRoundResult round);
    // Lays `incoming` over the shown round and rebuilds the rows on a worker; the slices it replaces
    // are freed on a worker thread (thousands of JSON rows: freeing them took a large share of a
    // refresh's time).
    void _mergeRound(ValuationRankingRoundResult incoming);
    // Rebuilds the shown rows from the round, the sort and the tags, updating the list in place.
    void _updateRows();
    // The same on a worker; shown only when no other update of the rows came meanwhile.
    void _updateRowsOnWorker();
    QCoro::Task<> _buildRowsOnWorker(std::uint64_t generation);
    void _notify();

    // The shown rows by code, with what their texts were made from. Never changed once built, so a
    // worker may read them while the UI thread shows them.
    struct CachedRankingRow {
        // The row as the round had it: an equal row reuses everything below.
        Json source;
        std::shared_ptr<const FundSummary> fund;
        MarketRankingRow row;
        std::optional<ChinaWallTime> estimated;
        std::chrono::sys_days day;
        std::optional<Instant> fetchedAt;
    };
    using RowCache = std::unordered_map<std::string, std::shared_ptr<const CachedRankingRow>>;
    using SharedRound = std::shared_ptr<const std::optional<ValuationRankingRoundResult>>;
    // What a rebuild reads: shared and never changed, so it may run on any thread.
    struct RowsInput {
        SharedRound round;
        int page = 1;
        ChinaWallTime now;
        SharedValue<JsonList> tags;
        MarketSortState sort;
        // The rows of the same tags built last time, or null.
        std::shared_ptr<const RowCache> cache;
        std::shared_ptr<const MarketRankingRows> shown;
    };
    struct RowsBuild {
        std::shared_ptr<const RowCache> cache;
        SharedValue<JsonList> tags;
        std::vector<std::shared_ptr<const FundSummary>> funds;
        MarketRankingRowsUpdate update;
    };
    RowsInput _rowsInput() const;
    static RowsBuild _buildRows(const RowsInput& input);
    void _applyRows(RowsBuild build);

    Clock& clock_;
    MarketRankingPort& port_;
    // Expires with the model: a coroutine that resumes after destruction ends without touching it.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);

    bool active_ = false;
    bool foreground_ = true;
    bool signedIn_ = false;
    std::optional<MarketAutoRefreshSettings> settings_;
    SharedValue<JsonList> tags_;
    FundOpener fundOpener_;
    // The dark theme's hint colour until the palette hands its own.
    QRgb sortTriangleDim_ = 0xFF8A8A8A;

    int currentPage_ = 1;
    MarketSortState sort_;
    // Replaced, never changed, while a rebuild on a worker may read it.
    std::shared_ptr<std::optional<ValuationRankingRoundResult>> round_ =
        std::make_shared<std::optional<ValuationRankingRoundResult>>();
    bool initialLoading_ = true;
    bool refreshing_ = false;
    bool pageLoading_ = false;
    bool refreshInFlight_ = false;
    bool refreshPending_ = false;
    std::uint64_t generation_ = 0;
    std::optional<std::string> loadError_;
    TimerHandle timer_;

    std::shared_ptr<const RowCache> rowCache_;
    SharedValue<JsonList> rowCacheTags_;
    QThreadPool* rowsPool_ = nullptr;
    // Bumped by every update of the rows: a rebuild that comes back after another update is dropped.
    std::uint64_t rowsGeneration_ = 0;
    int rowBuilds_ = 0;

    MarketRankingListModel rows_;
    std::vector<std::shared_ptr<const FundSummary>> shownFunds_;
    double layoutWidth_ = 0;
    MarketColumnWidths widths_ = resolveMarketColumnWidths(true, 0);
};

} // namespace varnelo
