/*
 * Exposes the scope tabs to QML as a flat list model and updates them in place. A new tab list
 * goes through apply, which compares it with the stored one by position and sends the narrowest
 * change signals, so views need no model reset.
 */
#include "features/watchlist/watchlist_scope_tabs_model.h"

#include <algorithm>

namespace varnelo {

// A list has no children, so Qt expects 0 for any valid parent.
int WatchlistScopeTabsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

QVariant WatchlistScopeTabsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) {
        return {};
    }
    const WatchlistScopeTab& tab = tabs_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case KeyRole:
        return QString::fromStdString(tab.key);
    case LabelRole:
        return QString::fromStdString(tab.label);
    case SelectedRole:
        return tab.selected;
    case HoldingRole:
        return tab.holding;
    default:
        return {};
    }
}

QHash<int, QByteArray> WatchlistScopeTabsModel::roleNames() const {
    return {{KeyRole, "tabKey"}, {LabelRole, "label"}, {SelectedRole, "selected"}, {HoldingRole, "holding"}};
}

void WatchlistScopeTabsModel::apply(std::vector<WatchlistScopeTab> tabs) {
    const int before = count();
    const std::size_t common = std::min(tabs.size(), tabs_.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (!(tabs_[i] == tabs[i])) {
            tabs_[i] = std::move(tabs[i]);
            const QModelIndex at = index(static_cast<int>(i));
            emit dataChanged(at, at);
        }
    }
    if (tabs.size() < tabs_.size()) {
        // Qt takes inclusive row numbers, and the vector must change between the begin and end
        // calls. Going from 5 tabs to 3 removes rows 3 to 4.
        beginRemoveRows({}, static_cast<int>(tabs.size()), before - 1);
        tabs_.resize(tabs.size());
        endRemoveRows();
    } else if (tabs.size() > tabs_.size()) {
        beginInsertRows({}, before, static_cast<int>(tabs.size()) - 1);
        // Starts at the old size, past the entries the first loop may have moved from.
        for (std::size_t i = common; i < tabs.size(); ++i) {
            tabs_.push_back(std::move(tabs[i]));
        }
        endInsertRows();
    }
    if (count() != before) {
        emit countChanged();
    }
}

} // namespace varnelo
