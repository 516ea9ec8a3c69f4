#pragma once

#include "features/market/presentation/market_ranking_rules.h"

#include <QAbstractListModel>
#include <QColor>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace varnelo {

// What one row of the ranking table shows, every text and tone ready.
struct MarketRankingRow {
    QString code;
    QString name;
    QString navText;
    QString estimateText;
    QString estimateTimeText;
    QString realText;
    QString navDateText;
    MarketValueTone estimateTone = MarketValueTone::neutral;
    MarketValueTone realTone = MarketValueTone::neutral;
    // At most two, in tag order.
    std::vector<MarketTagBadge> badges;

    bool operator==(const MarketRankingRow&) const = default;
};

// The colours of the three tones in the current theme.
struct MarketToneColors {
    QColor rise;
    QColor fall;
    QColor neutral;

    bool operator==(const MarketToneColors&) const = default;
};

// The rows of the shown ranking page. Updates go position by position: only rows whose content
// changed emit dataChanged, and only a change of length inserts or removes rows at the end, so the
// view keeps its delegates, scroll position and hover across a refresh.
class MarketRankingListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The ranking page creates its rows")

public:
    enum Role {
        CodeRole = Qt::UserRole + 1,
        NameRole,
        NavTextRole,
        EstimateTextRole,
        EstimateTimeTextRole,
        RealTextRole,
        NavDateTextRole,
        EstimateColorRole,
        RealColorRole,
        TagsRole,
    };
    Q_ENUM(Role)

    explicit MarketRankingListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setRows(std::vector<MarketRankingRow> rows);
    const std::vector<MarketRankingRow>& rows() const { return rows_; }
    void setToneColors(const MarketToneColors& colors);
    QColor toneColor(MarketValueTone tone) const;

private:
    std::vector<MarketRankingRow> rows_;
    MarketToneColors colors_;
};

} // namespace varnelo
