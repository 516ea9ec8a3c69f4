#pragma once

#include "features/watchlist/watchlist_table_rules.h"

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace varnelo {

// The scope tabs of a watch-list page. Tabs are applied position by position (dataChanged, and
// rows inserted or removed at the end), so the strip keeps its delegates and scroll position.
class WatchlistScopeTabsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("A watch-list page owns its tabs")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role { KeyRole = Qt::UserRole + 1, LabelRole, SelectedRole, HoldingRole };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(tabs_.size()); }
    const std::vector<WatchlistScopeTab>& tabs() const { return tabs_; }
    void apply(std::vector<WatchlistScopeTab> tabs);

signals:
    void countChanged();

private:
    std::vector<WatchlistScopeTab> tabs_;
};

} // namespace varnelo
