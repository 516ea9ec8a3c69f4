#pragma once

#include "features/fund_detail/charts/insight_chart_item.h"
#include "features/fund_detail/compare_tab_models.h"

#include <QtQml/qqmlregistration.h>

namespace varnelo {

// One insight tab's chart configuration (`chartIndex` 0 asset allocation, 1 holder structure,
// 2 position change, 3 scale change), read from the page again on each of its changes; QML hears
// of it only when the configuration changed, so a rebuild with the same data repaints nothing.
class InsightTabModel : public DetailPageReader {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int chartIndex READ chartIndex WRITE setChartIndex NOTIFY chartIndexChanged)
    Q_PROPERTY(varnelo::InsightChartData config READ config NOTIFY configChanged)

public:
    using DetailPageReader::DetailPageReader;

    int chartIndex() const { return chartIndex_; }
    void setChartIndex(int index);
    InsightChartData config() const { return config_; }

signals:
    void chartIndexChanged();
    void configChanged();

protected:
    void refresh() override;

private:
    int chartIndex_ = 0;
    InsightChartData config_;
};

} // namespace varnelo
