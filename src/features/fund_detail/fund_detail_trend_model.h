#pragma once

#include "features/fund_detail/charts/trend_chart_item.h"
#include "features/fund_detail/fund_detail_page_model.h"
#include "features/fund_detail/trend_lines.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace varnelo {

// What the trend card of a fund shows for one range: the lines (the cached "trendSeries" module
// before the "pingzhongdata" block) and the caption "<range>最大回撤: <drawdown>".
struct FundDetailTrendView {
    std::vector<TrendLine> lines;
    std::string caption;

    bool operator==(const FundDetailTrendView&) const = default;
};
FundDetailTrendView buildFundDetailTrendView(const FundSummary* fund, int rangeIndex,
                                             std::chrono::sys_days today);

// The trend card's data over a detail page: rebuilt when the page's fund or its trend range
// changes; `lines` and `caption` change (and notify) only when their contents do, so a publication
// that leaves the fund's series alone neither repaints the chart nor moves its active point. A build
// whose fund still holds the very blocks of the last one (the raw map is shared and never changed)
// is skipped: walking ten years of a script costs milliseconds.
class FundDetailTrendModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(varnelo::FundDetailPageModel* page READ page WRITE setPage NOTIFY pageChanged)
    Q_PROPERTY(varnelo::TrendLineSet lines READ lines NOTIFY linesChanged)
    Q_PROPERTY(QString caption READ caption NOTIFY captionChanged)

public:
    explicit FundDetailTrendModel(QObject* parent = nullptr);

    FundDetailPageModel* page() const { return page_; }
    void setPage(FundDetailPageModel* page);
    TrendLineSet lines() const { return lines_; }
    QString caption() const { return caption_; }

signals:
    void pageChanged();
    void linesChanged();
    void captionChanged();

private:
    // What the last build read: the fund (kept, so its blocks stay where they were), range and day.
    struct Built {
        std::optional<FundSummary> fund;
        int rangeIndex = 0;
        std::chrono::sys_days today{};
    };

    void _rebuild();
    bool _sameInputs(const FundSummary* fund, int rangeIndex, std::chrono::sys_days today) const;

    QPointer<FundDetailPageModel> page_;
    std::optional<Built> built_;
    TrendLineSet lines_;
    QString caption_;
};

} // namespace varnelo
