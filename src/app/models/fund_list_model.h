#pragma once

#include "app/models/keyed_list_model.h"
#include "core/containers/shared_value.h"
#include "data/models/fund_models.h"

#include <QtQml/qqmlregistration.h>

#include <vector>

namespace varnelo {

// The funds of the published state, by code, in the state's order. A publication that carries the
// very same fund collection is skipped at once; a fund whose record kept its identity is unchanged.
class FundListModel : public KeyedListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Provided by the app state")

public:
    enum Role {
        CodeRole = Qt::UserRole + 1,
        NameRole,
        NavRole,
        NavDateRole,
        EstimateRole,
        EstimateChangeRole,
        EstimateTimeRole,
        NavChangeRole,
        // The day's change as shown: the estimate's, else the official NAV's ("+1.23%", "--").
        ChangeTextRole,
    };

    using KeyedListModel::KeyedListModel;

    void setFunds(const SharedValue<FundMap>& funds);
    const std::vector<FundSummary>& rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

public:
    // A change in percent as the lists show it: sign, two decimals, "%"; "--" when unknown.
    static QString changeText(std::optional<double> percent);

private:
    std::vector<FundSummary> rows_;
    SharedValue<FundMap> shown_;
    bool hasShown_ = false;
};

} // namespace varnelo
