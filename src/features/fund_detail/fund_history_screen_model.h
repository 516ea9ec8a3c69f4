#pragma once

#include "core/async/generation_counter.h"
#include "core/async/life_flag.h"
#include "core/json/json_fwd.h"
#include "data/services/market/fund_history_document.h"
#include "features/fund_detail/charts/history_line_chart_item.h"

#include <QColor>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnelo {

class Clock;
class FundDetailSource;
class VarneloController;

// What the history screen shows: one page of the NAV table (its page count kept within 0..3) and
// the rows of the chart.
struct FundHistoryScreenData {
    FundHistoryPage page;
    std::vector<FundHistoryRow> chartRows;

    bool operator==(const FundHistoryScreenData&) const = default;
};

inline constexpr int kHistoryScreenPageSize = 20;
inline constexpr int kHistoryScreenChartPageSize = 40;

// The screen's data from the history cache alone: none unless page `page` is complete there and
// has rows. Counts the cache lacks fall back to its record and page counts, then to the rows.
std::optional<FundHistoryScreenData> cachedHistoryScreenData(const Json& history, std::int64_t page);

struct FundHistoryScreenDependencies {
    VarneloController& controller;
    FundDetailSource& source;
    const Clock& clock;
};

// The full history screen of one fund, a page the detail screen pushes through the UI port. Cache
// first: a page complete in a cache merged today is shown without a request; otherwise the page
// (20 rows) and, for page 1 or without cached chart rows, the chart's page 1 (40 rows) are fetched
// one after the other, merged into the cache through its writer and handed to the controller once.
// After page 1 the missing pages 2 and 3 are fetched in the background, one at a time, and cached
// together. The controller's state is read only when a load starts. When the screen goes, loads
// and prefetches that end later write nothing and their results are dropped.
class FundHistoryScreenModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by scope.fundDetail.createHistoryModel")
    Q_PROPERTY(QString code READ code CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(ViewState viewState READ viewState NOTIFY changed)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString failureTitle READ failureTitle CONSTANT)
    // The failure's own text (outside text: PlainText).
    Q_PROPERTY(QString failureText READ failureText NOTIFY changed)
    Q_PROPERTY(QString retryText READ retryText CONSTANT)
    Q_PROPERTY(int currentPage READ currentPage NOTIFY changed)
    Q_PROPERTY(int totalPages READ totalPages NOTIFY changed)
    Q_PROPERTY(bool previousEnabled READ previousEnabled NOTIFY changed)
    Q_PROPERTY(bool nextEnabled READ nextEnabled NOTIFY changed)
    // Maps of "number", "gap", "current" and "text".
    Q_PROPERTY(QVariantList pagerItems READ pagerItems NOTIFY changed)
    // The table's rows: maps of "date", "nav", "growth" (ready texts) and "tone" ("rise", "fall",
    // "muted").
    Q_PROPERTY(QVariantList tableRows READ tableRows NOTIFY changed)
    Q_PROPERTY(varnelo::HistoryChartRowSet chartRows READ chartRows NOTIFY changed)
    // The pager's fixed colours, the same in every theme: white number boxes, a light grey gap.
    Q_PROPERTY(QColor pagerNumberFill READ pagerNumberFill CONSTANT)
    Q_PROPERTY(QColor pagerGapColor READ pagerGapColor CONSTANT)
    // The numbers on the white boxes: a dark ink that reads on white in the dark theme too.
    Q_PROPERTY(QColor pagerNumberText READ pagerNumberText CONSTANT)

public:
    // Loading: nothing to show yet. Failed: the last load failed. Data: a page is shown (also while
    // the next one loads).
    enum ViewState { Loading, Failed, Data };
    Q_ENUM(ViewState)

    FundHistoryScreenModel(FundHistoryScreenDependencies dependencies, std::string code,
                           QObject* parent = nullptr);
    ~FundHistoryScreenModel() override;

    QString code() const { return QString::fromStdString(code_); }
    static QString title() { return QStringLiteral("历史净值"); }
    ViewState viewState() const;
    bool loading() const { return loading_; }
    static QString failureTitle() { return QStringLiteral("历史净值加载失败"); }
    QString failureText() const { return failureText_; }
    static QString retryText() { return QStringLiteral("重试"); }
    int currentPage() const;
    int totalPages() const;
    bool previousEnabled() const { return currentPage() > 1; }
    bool nextEnabled() const { return currentPage() < totalPages(); }
    QVariantList pagerItems() const;
    QVariantList tableRows() const;
    HistoryChartRowSet chartRows() const { return chartRows_; }
    static QColor pagerNumberFill() { return QColor::fromRgba(0xFFFFFFFF); }
    static QColor pagerGapColor() { return QColor::fromRgba(0xFFB8BCC7); }
    static QColor pagerNumberText() { return QColor::fromRgba(0xFF2B3445); }

    // A page of the pager (the current one loads again).
    Q_INVOKABLE void selectPage(int page);
    Q_INVOKABLE void selectPreviousPage() { selectPage(currentPage() - 1); }
    Q_INVOKABLE void selectNextPage() {
        if (nextEnabled()) {
            selectPage(currentPage() + 1);
        }
    }
    // "重试": the same page again.
    Q_INVOKABLE void retry();

    // The page asked for, the data shown, and whether a background prefetch runs.
    std::int64_t requestedPage() const { return page_; }
    const std::optional<FundHistoryScreenData>& shown() const { return shown_; }
    bool prefetchRunning() const { return prefetchRunning_; }
    // One load of the requested page (the screen starts its own; tests await one). Fails with
    // "历史净值请求已取消" when the screen went during a fetch or a cache write, and with
    // "历史净值暂无可用数据" when no page came from the cache or the fetch.
    QCoro::Task<FundHistoryScreenData> load();
    // The screen went: loads and prefetches started before write nothing.
    void dispose();

signals:
    void changed();

private:
    void _reload(std::optional<std::int64_t> page);
    QCoro::Task<> _runLoad(std::uint64_t serial);
    void _show(FundHistoryScreenData data);
    void _schedulePrefetch(const Json& history, std::int64_t pageIndex, std::string userId);
    QCoro::Task<> _prefetch(Json history, std::vector<std::int64_t> missing, std::uint64_t generation,
                            std::string userId);
    bool _isCurrent(std::uint64_t generation) const {
        return life_.alive() && generation_.isCurrent(generation);
    }

    FundHistoryScreenDependencies deps_;
    std::string code_;
    std::int64_t page_ = 1;
    std::optional<FundHistoryScreenData> shown_;
    HistoryChartRowSet chartRows_;
    QString failureText_;
    bool loading_ = false;
    bool prefetchRunning_ = false;
    std::uint64_t loadSerial_ = 0;
    GenerationCounter generation_;
    LifeFlag life_;
};

} // namespace varnelo
