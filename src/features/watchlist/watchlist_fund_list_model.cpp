/*
 * Serves the rows of a watch-list page to QML, one role for each value a delegate can bind to.
 * Most texts and tones come ready-made from the texts object a row shares with its page; they are
 * converted to Qt types on each read, and no converted copy is kept. Tags go out as a list of maps
 * and the detail panel as a single map. New rows enter through apply, which matches them to the
 * current ones by fund code.
 */
#include "features/watchlist/watchlist_fund_list_model.h"

#include <QVariantList>
#include <QVariantMap>

#include <algorithm>

namespace varnelo {
namespace {

QString _watchRowText(const std::string& text) {
    return QString::fromStdString(text);
}

// The length is passed along because a string_view need not end in a null character. Each byte
// becomes one character, so tone names have to stay within Latin-1.
QString _watchRowTone(WatchlistTone tone) {
    const std::string_view name = watchlistToneName(tone);
    return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

// Keeps the order of the tags; a fund without tags gives an empty list, not an invalid value. The
// tag's name is published under the key "label".
QVariantList _watchRowTags(const std::vector<WatchlistTagBadge>& tags) {
    QVariantList list;
    for (const WatchlistTagBadge& tag : tags) {
        list.append(QVariantMap{{QStringLiteral("label"), _watchRowText(tag.name)},
                                {QStringLiteral("theme"), _watchRowText(tag.theme)}});
    }
    return list;
}

// One cell becomes two entries whose keys are built from `name`: "nav" gives "navText" and
// "navTone". Two cells put under the same name would overwrite each other.
void _putWatchlistCell(QVariantMap& map, const char* name, const WatchlistCell& cell) {
    map.insert(QString::fromLatin1(name) + QStringLiteral("Text"), _watchRowText(cell.text));
    map.insert(QString::fromLatin1(name) + QStringLiteral("Tone"), _watchRowTone(cell.tone));
}

// The keys are the contract with the detail panel: QML looks them up by name at run time, so a key
// renamed only here reads as undefined there and no build step reports it. The two reminders carry
// an extra "Empty" flag beside their text and tone, so the panel can tell an unset reminder
// without examining the text.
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
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant WatchlistFundListModel::data(const QModelIndex& index, int role) const {
    // Rejects indexes outside the current rows before the vector is accessed, as operator[] does
    // no bounds check of its own.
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
        // From here on the roles read through `row.texts` without a null check, so a row handed to
        // apply must have its texts set.
        return _watchRowText(row.texts->profitRateBadge.text);
    case ProfitRateToneRole:
        return _watchRowTone(row.texts->profitRateBadge.tone);
    case TrendShownRole:
        return row.texts->trendShown;
    case TrendUpRole:
        return row.texts->trendUp;
    case TrendDaysRole:
        return row.texts->trendDays;
    case TrendLabelRole:
        return _watchRowText(row.texts->trendLabel);
    case UpdatedRole:
        return row.texts->updated;
    case TodayProfitTextRole:
        return _watchRowText(row.texts->todayProfit.text);
    case TodayProfitToneRole:
        return _watchRowTone(row.texts->todayProfit.tone);
    // The list is built anew on each read, as is the map of DetailRole, which makes these two
    // roles dearer to read than the plain ones.
    case TagsRole:
        return _watchRowTags(row.texts->tags);
    case RealRateTextRole:
        return _watchRowText(row.texts->realRate.text);
    case RealRateToneRole:
        return _watchRowTone(row.texts->realRate.tone);
    case RealCaptionRole:
        return _watchRowText(row.texts->realCaption);
    case EstimateRateTextRole:
        return _watchRowText(row.texts->estimateRate.text);
    case EstimateRateToneRole:
        return _watchRowTone(row.texts->estimateRate.tone);
    case EstimateCaptionRole:
        return _watchRowText(row.texts->estimateCaption);
    case DetailRole:
        return _watchRowDetail(*row.texts);
    // Covers the standard Qt roles as well: Qt::DisplayRole, for one, gives an invalid value.
    default:
        return {};
    }
}

// A delegate reaches a role only by the name given here, so a new role needs an entry in this
// table as well as a case in data(). The names are also what the QML delegates bind to, so both
// sides have to change together.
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

// The code alone identifies a row, while the comparison covers everything it shows. If just
// `selected` flips, the code still matches but the rows differ, so the row is changed where it
// stands. If the page passes the same texts pointer again, the comparison settles the texts by
// that pointer; a new object with equal content also counts as unchanged.
void WatchlistFundListModel::apply(std::vector<WatchlistFundRow> rows) {
    applyRows(
        rows_, std::move(rows), [](const WatchlistFundRow& row) -> const std::string& { return row.code; },
        [](const WatchlistFundRow& a, const WatchlistFundRow& b) { return a == b; });
}

} // namespace varnelo
