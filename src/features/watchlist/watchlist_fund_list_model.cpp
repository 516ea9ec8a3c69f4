#include "features/watchlist/watchlist_fund_list_model.h"

#include <algorithm>
#include <set>

namespace varnelo {

int WatchlistFundListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant WatchlistFundListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) {
        return {};
    }
    const WatchlistFundRow& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case CodeRole:
        return QString::fromStdString(row.code);
    case NameRole:
        return QString::fromStdString(row.name);
    case HasHoldingRole:
        return row.hasHolding;
    case SelectedRole:
        return row.selected;
    case ExpandedRole:
        return row.expanded;
    default:
        return {};
    }
}

QHash<int, QByteArray> WatchlistFundListModel::roleNames() const {
    return {{CodeRole, "code"},
            {NameRole, "name"},
            {HasHoldingRole, "hasHolding"},
            {SelectedRole, "selected"},
            {ExpandedRole, "expanded"}};
}

void WatchlistFundListModel::apply(std::vector<WatchlistFundRow> rows) {
    const int before = count();
    std::set<std::string, std::less<>> incoming;
    for (const WatchlistFundRow& row : rows) {
        incoming.insert(row.code);
    }
    // Rows that leave, from the back so indexes stay valid.
    for (int i = count() - 1; i >= 0; --i) {
        if (!incoming.contains(rows_[static_cast<std::size_t>(i)].code)) {
            beginRemoveRows({}, i, i);
            rows_.erase(rows_.begin() + i);
            endRemoveRows();
        }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const int at = static_cast<int>(i);
        if (i < rows_.size() && rows_[i].code == rows[i].code) {
            if (!(rows_[i] == rows[i])) {
                rows_[i] = std::move(rows[i]);
                emit dataChanged(index(at), index(at));
            }
            continue;
        }
        const auto found =
            std::find_if(rows_.begin() + at, rows_.end(),
                         [&rows, i](const WatchlistFundRow& row) { return row.code == rows[i].code; });
        if (found != rows_.end()) {
            const int from = static_cast<int>(found - rows_.begin());
            beginMoveRows({}, from, from, {}, at);
            WatchlistFundRow moved = std::move(*found);
            rows_.erase(found);
            const bool changed = !(moved == rows[i]);
            rows_.insert(rows_.begin() + at, std::move(rows[i]));
            endMoveRows();
            if (changed) {
                emit dataChanged(index(at), index(at));
            }
            continue;
        }
        beginInsertRows({}, at, at);
        rows_.insert(rows_.begin() + at, std::move(rows[i]));
        endInsertRows();
    }
    if (count() != before) {
        emit countChanged();
    }
}

} // namespace varnelo
