/*
 * Parses a JSON list of groups into typed rows and applies them through the keyed diff. Ids are
 * made unique while parsing, because the diff needs unique keys. Views read the id, the name and
 * the number of codes from the parsed rows.
 */
#include "app/models/group_list_model.h"

#include "core/json/json_text.h"

#include <unordered_set>

namespace varnelo {

void GroupListModel::setGroups(const SharedValue<JsonList>& groups) {
    // The flag lets the first list through whatever it compares equal to.
    if (hasShown_ && groups.isSameAs(shown_)) {
        return;
    }
    shown_ = groups;
    hasShown_ = true;
    std::vector<Row> next;
    std::unordered_set<std::string> seen;
    for (const Json& group : *groups) {
        Row row;
        row.id = asString(jsonField(group, "id"));
        // A group without an id, or a second one with the same id, cannot be told apart: skipped.
        if (row.id.empty() || !seen.insert(row.id).second) {
            continue;
        }
        row.name = asString(jsonField(group, "name"));
        const Json& codes = jsonField(group, "codes");
        // If codes is not an array, the group is still kept, with a fund count of 0.
        if (codes.is_array()) {
            for (const Json& code : codes) {
                // Order and repeats are kept, so two equal codes count as 2.
                row.codes.push_back(normalizeCode(code));
            }
        }
        next.push_back(std::move(row));
    }
    // Whole rows are compared, so swapping one code for another signals a change even though the
    // fund count stays the same.
    applyRows(
        rows_, std::move(next), [](const Row& row) -> const std::string& { return row.id; },
        [](const Row& a, const Row& b) { return a == b; });
}

int GroupListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant GroupListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) {
        return {};
    }
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case GroupIdRole:
        return QString::fromStdString(row.id);
    case Qt::DisplayRole:
    case NameRole:
        return QString::fromStdString(row.name);
    case FundCountRole:
        return static_cast<int>(row.codes.size());
    default:
        return {};
    }
}

QHash<int, QByteArray> GroupListModel::roleNames() const {
    return {{GroupIdRole, "groupId"}, {NameRole, "name"}, {FundCountRole, "fundCount"}};
}

} // namespace varnelo
