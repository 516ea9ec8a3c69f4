/*
 * Builds the chart of one insight tab afresh on each call from the display fund and today's China
 * date; an index of 7 reads as 3.
 */
#include "features/fund_detail/fund_detail_page_model.h"

#include "features/fund_detail/insight_chart_data.h"
#include "shared/china_time.h"

#include <algorithm>

namespace varnelo {

InsightChartData FundDetailPageModel::insightChart(int index) const {
    const auto kind = static_cast<InsightChartKind>(std::clamp(index, 0, 3));
    return InsightChartData(
        buildInsightChartConfig(kind, displayFundPointer(), pingzhongdata(), chinaNow(deps_.clock).date()));
}

} // namespace varnelo
