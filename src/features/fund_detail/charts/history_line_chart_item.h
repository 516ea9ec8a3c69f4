#pragma once

#include "features/fund_detail/charts/detail_chart_item.h"
#include "features/fund_detail/charts/detail_chart_style.h"
#include "features/fund_detail/charts/history_line_chart_layout.h"

#include <QFont>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace varnelo {

// The rows of the history chart as one value QML can pass along (screen model → chart): shared,
// never changed, equal when their contents are.
class HistoryChartRowSet {
    Q_GADGET
    QML_VALUE_TYPE(historyChartRowSet)
    Q_PROPERTY(bool empty READ isEmpty)

public:
    HistoryChartRowSet() = default;
    explicit HistoryChartRowSet(std::vector<FundHistoryRow> rows);

    const std::vector<FundHistoryRow>& rows() const;
    bool isEmpty() const { return rows().empty(); }

    bool operator==(const HistoryChartRowSet& other) const;

private:
    std::shared_ptr<const std::vector<FundHistoryRow>> rows_;
};

// The history screen's line of daily changes, newest day on the left: a symmetric percent grid,
// four date labels, and for the active row a selection line and a ringed dot. The tooltip shows the
// row's date, NAV and change ("--" without one, in the rise colour).
class HistoryLineChartItem : public DetailChartItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(varnelo::HistoryChartRowSet rows READ rows WRITE setRows NOTIFY rowsChanged)
    Q_PROPERTY(qreal tooltipWidth READ tooltipWidth CONSTANT)

public:
    explicit HistoryLineChartItem(QQuickItem* parent = nullptr);

    HistoryChartRowSet rows() const { return rows_; }
    void setRows(const HistoryChartRowSet& rows);
    qreal tooltipWidth() const { return kHistoryTooltipWidth; }

    const HistoryChartGeometry& geometry() const { return geometry_; }

    // The line's fixed colour.
    static constexpr QRgb kLineColor = 0xFFFA6964;

signals:
    void rowsChanged();

protected:
    void layoutChart(QSizeF size, const PaletteColors& palette) override;
    bool chartHasData() const override;
    void paintLayer(QPainter& painter) const override;
    void paintActiveUnder(QPainter& painter, int index) const override;
    void paintActive(QPainter& painter, int index) const override;
    int indexAt(QPointF position) const override;
    DetailChartTooltip tooltipFor(int index) const override;

private:
    bool _hasRow(int index) const;

    HistoryChartRowSet rows_;
    HistoryChartGeometry geometry_;
    DetailChartColors colors_;
    PaletteColors palette_;
    QFont axisFont_;
};

} // namespace varnelo
