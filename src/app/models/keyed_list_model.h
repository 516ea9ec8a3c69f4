#pragma once

#include <QAbstractListModel>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace varnelo {

// A list model whose rows have a key. A new list is applied as the difference to the old one:
// removed keys are removed, new keys inserted (runs of them at once), keys that moved are moved
// and rows whose content changed get dataChanged. It never resets, so views keep their items,
// scroll position and current row across a refresh.
class KeyedListModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    using QAbstractListModel::QAbstractListModel;

    int count() const { return rowCount(); }

signals:
    void countChanged();

protected:
    // `keyOf(row)` gives the row's key (a std::string); `sameAs(a, b)` whether two rows of the same
    // key show the same content. Keys in `next` must be unique.
    template <typename Row, typename KeyOf, typename SameAs>
    void applyRows(std::vector<Row>& rows, std::vector<Row> next, KeyOf keyOf, SameAs sameAs);
};

template <typename Row, typename KeyOf, typename SameAs>
void KeyedListModel::applyRows(std::vector<Row>& rows, std::vector<Row> next, KeyOf keyOf, SameAs sameAs) {
    const std::size_t countBefore = rows.size();
    // The common refresh: the same keys in the same order, some rows changed. No key sets needed.
    if (next.size() == rows.size() &&
        std::equal(rows.begin(), rows.end(), next.begin(),
                   [&keyOf](const Row& a, const Row& b) { return keyOf(a) == keyOf(b); })) {
        for (std::size_t i = 0; i < next.size(); ++i) {
            if (!sameAs(rows[i], next[i])) {
                rows[i] = std::move(next[i]);
                const QModelIndex changed = index(static_cast<int>(i));
                emit dataChanged(changed, changed);
            }
        }
        return;
    }
    std::unordered_set<std::string> nextKeys;
    nextKeys.reserve(next.size());
    for (const Row& row : next) {
        nextKeys.insert(keyOf(row));
    }

    // Removals, from the end, one run of neighbouring rows at a time.
    for (int last = static_cast<int>(rows.size()) - 1; last >= 0;) {
        if (nextKeys.contains(keyOf(rows[static_cast<std::size_t>(last)]))) {
            --last;
            continue;
        }
        int first = last;
        while (first > 0 && !nextKeys.contains(keyOf(rows[static_cast<std::size_t>(first - 1)]))) {
            --first;
        }
        beginRemoveRows({}, first, last);
        rows.erase(rows.begin() + first, rows.begin() + last + 1);
        endRemoveRows();
        last = first - 1;
    }

    std::unordered_set<std::string> present;
    present.reserve(rows.size());
    for (const Row& row : rows) {
        present.insert(keyOf(row));
    }

    for (std::size_t i = 0; i < next.size();) {
        const std::string key = keyOf(next[i]);
        if (!present.contains(key)) {
            // A run of new keys goes in with one insertion.
            std::size_t end = i + 1;
            while (end < next.size() && !present.contains(keyOf(next[end]))) {
                ++end;
            }
            beginInsertRows({}, static_cast<int>(i), static_cast<int>(end - 1));
            rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(i),
                        std::make_move_iterator(next.begin() + static_cast<std::ptrdiff_t>(i)),
                        std::make_move_iterator(next.begin() + static_cast<std::ptrdiff_t>(end)));
            endInsertRows();
            for (std::size_t k = i; k < end; ++k) {
                present.insert(keyOf(rows[k]));
            }
            i = end;
            continue;
        }
        if (keyOf(rows[i]) != key) {
            std::size_t from = i + 1;
            while (keyOf(rows[from]) != key) {
                ++from;
            }
            beginMoveRows({}, static_cast<int>(from), static_cast<int>(from), {}, static_cast<int>(i));
            std::rotate(rows.begin() + static_cast<std::ptrdiff_t>(i),
                        rows.begin() + static_cast<std::ptrdiff_t>(from),
                        rows.begin() + static_cast<std::ptrdiff_t>(from + 1));
            endMoveRows();
        }
        if (!sameAs(rows[i], next[i])) {
            rows[i] = std::move(next[i]);
            const QModelIndex changed = index(static_cast<int>(i));
            emit dataChanged(changed, changed);
        }
        ++i;
    }
    if (rows.size() != countBefore) {
        emit countChanged();
    }
}

} // namespace varnelo
