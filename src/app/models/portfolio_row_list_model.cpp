/*
 * Serves portfolio rows to views, keyed by holding. Each new set of rows goes straight to the
 * keyed diff, where a field-by-field comparison decides which kept rows are signalled as changed.
 * Unlike a model that receives a shared collection, it has no early exit for a repeated one.
 */
#include "app/models/portfolio_row_list_model.h"

#include "core/json/json_text.h"

namespace varnelo {

namespace {

// Called only for two rows with the same holding key, so the key itself is not compared. The fund
// is compared by identity, the holding by its raw data. Cost amount and today's cost base have no
// role of their own, yet a change in either still refreshes the row.
bool _samePortfolioRow(const PortfolioRowModel& a, const PortfolioRowModel& b) {
    return a.fund.identity() == b.fund.identity() && a.platform == b.platform &&
           a.metrics.marketValue == b.metrics.marketValue && a.metrics.todayProfit == b.metrics.todayProfit &&
           a.metrics.holdingProfit == b.metrics.holdingProfit &&
           a.metrics.todayCostBase == b.metrics.todayCostBase && a.profitRate == b.profitRate &&
           a.costAmount == b.costAmount && a.holding.raw() == b.holding.raw();
}

} // namespace

// Holding keys must be unique within the list. Fund codes need not be: two rows with one code and
// different keys stay separate.
void PortfolioRowListModel::setRows(std::vector<PortfolioRowModel> rows) {
    applyRows(
        rows_, std::move(rows),
        [](const PortfolioRowModel& row) -> const std::string& { return row.holdingKey; }, _samePortfolioRow);
}

int PortfolioRowListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant PortfolioRowListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) {
        return {};
    }
    const PortfolioRowModel& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case HoldingKeyRole:
        return QString::fromStdString(row.holdingKey);
    case CodeRole:
        return QString::fromStdString(row.fund.code());
    case Qt::DisplayRole:
    case NameRole:
        return QString::fromStdString(row.fund.name());
    case PlatformRole:
        return QString::fromStdString(row.platform);
    case ShareRole:
        return row.holding.share();
    case MarketValueRole:
        return row.metrics.marketValue;
    case TodayProfitRole:
        // An unknown profit is passed on as an invalid QVariant, so it does not read as a profit
        // of 0; the rate below follows the same rule.
        return row.metrics.todayProfit ? QVariant(*row.metrics.todayProfit) : QVariant();
    case HoldingProfitRole:
        return row.metrics.holdingProfit;
    case ProfitRateRole:
        return row.profitRate ? QVariant(*row.profitRate) : QVariant();
    default:
        return {};
    }
}

QHash<int, QByteArray> PortfolioRowListModel::roleNames() const {
    return {
        {HoldingKeyRole, "holdingKey"},
        {CodeRole, "code"},
        {NameRole, "name"},
        {PlatformRole, "platform"},
        {ShareRole, "share"},
        {MarketValueRole, "marketValue"},
        {TodayProfitRole, "todayProfit"},
        {HoldingProfitRole, "holdingProfit"},
        {ProfitRateRole, "profitRate"},
    };
}

} // namespace varnelo
