#include "features/market/presentation/market_ranking_list_model.h"

#include <QVariantList>
#include <QVariantMap>

namespace varnelo {

MarketRankingListModel::MarketRankingListModel(QObject* parent)
    : QAbstractListModel(parent) {}

int MarketRankingListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant MarketRankingListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) {
        return {};
    }
    const MarketRankingRow& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case CodeRole:
        return row.code;
    case NameRole:
        return row.name;
    case NavTextRole:
        return row.navText;
    case EstimateTextRole:
        return row.estimateText;
    case EstimateTimeTextRole:
        return row.estimateTimeText;
    case RealTextRole:
        return row.realText;
    case NavDateTextRole:
        return row.navDateText;
    case EstimateColorRole:
        return toneColor(row.estimateTone);
    case RealColorRole:
        return toneColor(row.realTone);
    case TagsRole: {
        QVariantList tags;
        for (const MarketTagBadge& badge : row.badges) {
            tags.append(QVariantMap{{QStringLiteral("label"), QString::fromStdString(badge.label)},
                                    {QStringLiteral("theme"), QString::fromStdString(badge.theme)}});
        }
        return tags;
    }
    default:
        return {};
    }
}

QHash<int, QByteArray> MarketRankingListModel::roleNames() const {
    return {
        {CodeRole, "code"},
        {NameRole, "name"},
        {NavTextRole, "navText"},
        {EstimateTextRole, "estimateText"},
        {EstimateTimeTextRole, "estimateTimeText"},
        {RealTextRole, "realText"},
        {NavDateTextRole, "navDateText"},
        {EstimateColorRole, "estimateColor"},
        {RealColorRole, "realColor"},
        {TagsRole, "tags"},
    };
}

void MarketRankingListModel::setRows(std::vector<MarketRankingRow> rows) {
    const std::size_t common = std::min(rows_.size(), rows.size());
    // Changed positions, reported in contiguous runs.
    std::size_t runStart = common;
    const auto flush = [&](std::size_t end) {
        if (runStart < end) {
            emit dataChanged(index(static_cast<int>(runStart)), index(static_cast<int>(end - 1)));
        }
        runStart = common;
    };
    for (std::size_t i = 0; i < common; ++i) {
        if (rows_[i] == rows[i]) {
            flush(i);
            continue;
        }
        rows_[i] = std::move(rows[i]);
        if (runStart == common) {
            runStart = i;
        }
    }
    flush(common);
    if (rows.size() < rows_.size()) {
        beginRemoveRows({}, static_cast<int>(rows.size()), static_cast<int>(rows_.size()) - 1);
        rows_.resize(rows.size());
        endRemoveRows();
    } else if (rows.size() > rows_.size()) {
        beginInsertRows({}, static_cast<int>(rows_.size()), static_cast<int>(rows.size()) - 1);
        for (std::size_t i = common; i < rows.size(); ++i) {
            rows_.push_back(std::move(rows[i]));
        }
        endInsertRows();
    }
}

void MarketRankingListModel::setToneColors(const MarketToneColors& colors) {
    if (colors_ == colors) {
        return;
    }
    colors_ = colors;
    if (!rows_.empty()) {
        emit dataChanged(index(0), index(rowCount() - 1), {EstimateColorRole, RealColorRole});
    }
}

QColor MarketRankingListModel::toneColor(MarketValueTone tone) const {
    switch (tone) {
    case MarketValueTone::rise:
        return colors_.rise;
    case MarketValueTone::fall:
        return colors_.fall;
    case MarketValueTone::neutral:
        break;
    }
    return colors_.neutral;
}

} // namespace varnelo
