/*
 * Exposes groups as a flat list for QML, holding both the parsed rows and the shared list they
 * came from, which is kept to recognise a repeated publication.
 */
#pragma once

#include "app/models/keyed_list_model.h"
#include "core/containers/shared_value.h"
#include "data/models/fund_models.h"

#include <QtQml/qqmlregistration.h>

#include <string>
#include <vector>

namespace varnelo {

// The user's groups, by id, in the user's order. The very same group list is skipped at once.
class GroupListModel : public KeyedListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Provided by the app state")

public:
    enum Role { GroupIdRole = Qt::UserRole + 1, NameRole, FundCountRole };

    struct Row {
        std::string id;
        std::string name;
        std::vector<std::string> codes;
        // Compares the id, the name and the codes in order, so reordered codes make a row count as
        // changed.
        bool operator==(const Row&) const = default;
    };

    using KeyedListModel::KeyedListModel;

    void setGroups(const SharedValue<JsonList>& groups);
    // The reference shows the live rows, which the next applied list alters in place.
    const std::vector<Row>& rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    std::vector<Row> rows_;
    SharedValue<JsonList> shown_;
    bool hasShown_ = false;
};

} // namespace varnelo
