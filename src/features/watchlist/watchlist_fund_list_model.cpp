#include "features/watchlist/watchlist_fund_list_model.h"

#include <QVariantList>
#include <QVariantMap>

#include <algorithm>
#include <set>

namespace varnelo {
namespace {

QString _watchRowText(const std::string& text) {
    return QString::fromStdString(text);
}

QString _watchRowTone(WatchlistTone tone) {
    const std::string_view name = watchlistToneName(tone);
    return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

QVariantList _watchRowTags(const std::vector<WatchlistTagBadge>& tags) {
    QVariantList list;
    for (const WatchlistTagBadge& tag : tags) {
        list.append(QVariantMap{{QStringLiteral("label"), _watchRowText(tag.name)},
                                {QStringLiteral("theme"), _watchRowText(tag.theme)}});
    }
    return list;
}

void _putWatchlistCell(QVariantMap& map, const char* name, const WatchlistCell& cell) {
    map.insert(QString::fromLatin1(name) + QStringLiteral("Text"), _watchRowText(cell.text));
    map.insert(QString::fromLatin1(name) + QStringLiteral("Tone"), _watchRowTone(cell.tone));
}

QVariantMap _watchRowDetail(const WatchlistRowTexts& texts) {
    QVariantMap map;
    _putWatchlistCell(map, "nav", texts.nav);
    _putWatchlistCell(map, "costPrice", texts.costPrice);
    _putWatchlistCell(map, "changeReminder", texts.changeReminder.value);
    map.insert(QStringLiteral("changeReminderEmpty"), texts.changeReminder.empty);
    _putWatchlistCell(map, "share", texts.share);
    _putWatchlistCell(map, "costAmount", texts.costAmount);
    _putWatchlistCell(map, "navReminder", texts.navReminder.value);
    map.insert(QStringLiteral("navReminderEmpty"), texts.navReminder.empty);
    _putWatchlistCell(map, "holdingProfit", texts.holdingProfit);
    _putWatchlistCell(map, "holdingProfitRate", texts.holdingProfitRate);
    map.insert(QStringLiteral("note"), _watchRowText(texts.note));
    return map;
}

} // namespace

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
    case ProfitRateTextRole:
        return _watchRowText(row.texts.profitRateBadge.text);
    case ProfitRateToneRole:
        return _watchRowTone(row.texts.profitRateBadge.tone);
    case TrendShownRole:
        return row.texts.trendShown;
    case TrendUpRole:
        return row.texts.trendUp;
    case TrendDaysRole:
        return row.texts.trendDays;
    case TrendLabelRole:
        return _watchRowText(row.texts.trendLabel);
    case UpdatedRole:
        return row.texts.updated;
    case TodayProfitTextRole:
        return _watchRowText(row.texts.todayProfit.text);
    case TodayProfitToneRole:
        return _watchRowTone(row.texts.todayProfit.tone);
    case TagsRole:
        return _watchRowTags(row.texts.tags);
    case RealRateTextRole:
        return _watchRowText(row.texts.realRate.text);
    case RealRateToneRole:
        return _watchRowTone(row.texts.realRate.tone);
    case RealCaptionRole:
        return _watchRowText(row.texts.realCaption);
    case EstimateRateTextRole:
        return _watchRowText(row.texts.estimateRate.text);
    case EstimateRateToneRole:
        return _watchRowTone(row.texts.estimateRate.tone);
    case EstimateCaptionRole:
        return _watchRowText(row.texts.estimateCaption);
    case DetailRole:
        return _watchRowDetail(row.texts);
    default:
        return {};
    }
}

QHash<int, QByteArray> WatchlistFundListModel::roleNames() const {
    return {{CodeRole, "code"},
            {NameRole, "name"},
            {HasHoldingRole, "hasHolding"},
            {SelectedRole, "selected"},
            {ExpandedRole, "expanded"},
            {ProfitRateTextRole, "profitRateText"},
            {ProfitRateToneRole, "profitRateTone"},
            {TrendShownRole, "trendShown"},
            {TrendUpRole, "trendUp"},
            {TrendDaysRole, "trendDays"},
            {TrendLabelRole, "trendLabel"},
            {UpdatedRole, "updated"},
            {TodayProfitTextRole, "todayProfitText"},
            {TodayProfitToneRole, "todayProfitTone"},
            {TagsRole, "tags"},
            {RealRateTextRole, "realRateText"},
            {RealRateToneRole, "realRateTone"},
            {RealCaptionRole, "realCaption"},
            {EstimateRateTextRole, "estimateRateText"},
            {EstimateRateToneRole, "estimateRateTone"},
            {EstimateCaptionRole, "estimateCaption"},
            {DetailRole, "detail"}};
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
