/*
 * The new index is stored and announced before refresh() compares the page's chart, so
 * configChanged follows chartIndexChanged; without a page, default data applies.
 */
#include "features/fund_detail/insight_tab_model.h"

namespace varnelo {

void InsightTabModel::setChartIndex(int index) {
    if (index == chartIndex_) {
        return;
    }
    chartIndex_ = index;
    emit chartIndexChanged();
    refresh();
}

void InsightTabModel::refresh() {
    InsightChartData next = page() ? page()->insightChart(chartIndex_) : InsightChartData();
    if (next == config_) {
        return;
    }
    config_ = std::move(next);
    emit configChanged();
}

} // namespace varnelo
