#pragma once

#include "app/models/keyed_list_model.h"
#include "data/services/portfolio/portfolio_calculator.h"

#include <QtQml/qqmlregistration.h>

#include <vector>

namespace varnelo {

// Holding rows of one scope, by holding key. A row is unchanged while its fund keeps its identity
// and its holding and figures are equal.
class PortfolioRowListModel : public KeyedListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Provided by the app state")

public:
    enum Role {
        HoldingKeyRole = Qt::UserRole + 1,
        CodeRole,
        NameRole,
        PlatformRole,
        ShareRole,
        MarketValueRole,
        TodayProfitRole,
        HoldingProfitRole,
        ProfitRateRole,
    };

    using KeyedListModel::KeyedListModel;

    void setRows(std::vector<PortfolioRowModel> rows);
    const std::vector<PortfolioRowModel>& rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    std::vector<PortfolioRowModel> rows_;
};

} // namespace varnelo
