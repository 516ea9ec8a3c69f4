#pragma once

#include "features/watchlist/watchlist_row_texts.h"

#include "app/models/keyed_list_model.h"
#include <QtQml/qqmlregistration.h>

#include <memory>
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
    // Texts and tones of the row and its detail panel (never null). Shared with the page's memo,
    // so an unchanged row is neither copied nor compared text by text.
    std::shared_ptr<const WatchlistRowTexts> texts;
    bool operator==(const WatchlistFundRow& other) const {
        return code == other.code && name == other.name && hasHolding == other.hasHolding &&
               selected == other.selected && expanded == other.expanded &&
               (texts == other.texts || (texts && other.texts && *texts == *other.texts));
    }
};

// The displayed funds of a watch-list page. A new list is applied in place (rows removed, moved,
// inserted and changed by fund code), never by a reset, so the view keeps its scroll position and
// delegates.
class WatchlistFundListModel : public KeyedListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("A watch-list page owns its list")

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

    using KeyedListModel::KeyedListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const std::vector<WatchlistFundRow>& rows() const { return rows_; }
    // Codes must be distinct.
    void apply(std::vector<WatchlistFundRow> rows);

private:
    std::vector<WatchlistFundRow> rows_;
};

} // namespace varnelo
