#pragma once

#include "features/watchlist/watchlist_row_texts.h"

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include <string>
#include <vector>

namespace varnelo {

// One displayed fund of a watch-list page as the list shows it.
struct WatchlistFundRow {
    std::string code;
    std::string name;
    bool hasHolding = false;
    bool selected = false;
    bool expanded = false;
    // Texts and tones of the row and its detail panel.
    WatchlistRowTexts texts;
    bool operator==(const WatchlistFundRow&) const = default;
};

// The displayed funds of a watch-list page. A new list is applied in place (rows removed, moved,
// inserted and changed by fund code), never by a reset, so the view keeps its scroll position and
// delegates.
class WatchlistFundListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("A watch-list page owns its list")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        CodeRole = Qt::UserRole + 1,
        NameRole,
        HasHoldingRole,
        SelectedRole,
        ExpandedRole,
        ProfitRateTextRole,
        ProfitRateToneRole,
        TrendShownRole,
        TrendUpRole,
        TrendDaysRole,
        TrendLabelRole,
        UpdatedRole,
        TodayProfitTextRole,
        TodayProfitToneRole,
        TagsRole,
        RealRateTextRole,
        RealRateToneRole,
        RealCaptionRole,
        EstimateRateTextRole,
        EstimateRateToneRole,
        EstimateCaptionRole,
        // The detail panel's cells as one map (read only while a row is open).
        DetailRole,
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(rows_.size()); }
    const std::vector<WatchlistFundRow>& rows() const { return rows_; }
    // Codes must be distinct.
    void apply(std::vector<WatchlistFundRow> rows);

signals:
    void countChanged();

private:
    std::vector<WatchlistFundRow> rows_;
};

} // namespace varnelo
