/*
 * Feeds the ranking list from a shared, read-only snapshot of rows. diffMarketRankingRows compares
 * two snapshots without touching the model, and applyUpdate swaps in the new one only if the model
 * still holds the snapshot the diff began with. Texts come ready from the rows, while colors and
 * font sizes are worked out in data() from the model's current tones and cell widths. A change of
 * either therefore announces just its own roles and leaves the snapshot alone.
 */
#include "features/market/presentation/market_ranking_list_model.h"

#include <QGuiApplication>

namespace varnelo {

// Compares by position, not by fund code, so a row inserted at the top marks each following
// position whose content differs. From A B C D to A X Y D E the result is the one range 1 to 2;
// the added E is not listed, as applyUpdate derives it from the sizes.
MarketRankingRowsUpdate diffMarketRankingRows(std::shared_ptr<const MarketRankingRows> base,
                                              std::shared_ptr<const MarketRankingRows> rows) {
    MarketRankingRowsUpdate update{std::move(base), std::move(rows), {}};
    // With either snapshot absent there is nothing to compare, and the update carries no ranges.
    if (!update.base || !update.rows) {
        return update;
    }
    const std::size_t common = std::min(update.base->size(), update.rows->size());
    std::size_t i = 0;
    while (i < common) {
        if ((*update.base)[i] == (*update.rows)[i]) {
            ++i;
            continue;
        }
        const std::size_t first = i;
        while (i < common && !((*update.base)[i] == (*update.rows)[i])) {
            ++i;
        }
        // Both ends are inclusive, as dataChanged expects; i already stands one past the run.
        update.changed.emplace_back(static_cast<int>(first), static_cast<int>(i - 1));
    }
    return update;
}

MarketRankingListModel::MarketRankingListModel(QObject* parent)
    : QAbstractListModel(parent) {}

int MarketRankingListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_->size());
}

QVariant MarketRankingListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) {
        return {};
    }
    const MarketRankingRow& row = (*rows_)[static_cast<std::size_t>(index.row())];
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
    case TagCountRole:
        return static_cast<int>(row.badges.size());
    case FirstTagLabelRole:
    case FirstTagThemeRole:
    case SecondTagLabelRole:
    case SecondTagThemeRole: {
        // Relies on the order of the roles: both first-tag roles must come before
        // SecondTagLabelRole.
        const std::size_t at = role < SecondTagLabelRole ? 0 : 1;
        if (at >= row.badges.size()) {
            // An empty string rather than an invalid value, so text bindings still receive a
            // string for a fund with fewer than two badges.
            return QString();
        }
        const MarketTagBadge& badge = row.badges[at];
        return QString::fromStdString(role == FirstTagLabelRole || role == SecondTagLabelRole ? badge.label
                                                                                              : badge.theme);
    }
    case NamePixelSizeRole:
        // Brings the fit up to the current font and width before measuring, so the size asked for
        // never rests on older settings.
        _updateFits();
        return nameFit_.pixelSize(row.name);
    case NavPixelSizeRole:
        _updateFits();
        return navFit_.pixelSize(row.navText);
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
        {TagCountRole, "tagCount"},
        {FirstTagLabelRole, "firstTagLabel"},
        {FirstTagThemeRole, "firstTagTheme"},
        {SecondTagLabelRole, "secondTagLabel"},
        {SecondTagThemeRole, "secondTagTheme"},
        {NamePixelSizeRole, "namePixelSize"},
        {NavPixelSizeRole, "navPixelSize"},
    };
}

void MarketRankingListModel::setRows(MarketRankingRows rows) {
    // The diff starts from rows_ itself, so applyUpdate cannot refuse it as outdated.
    applyUpdate(diffMarketRankingRows(rows_, std::make_shared<const MarketRankingRows>(std::move(rows))));
}

bool MarketRankingListModel::applyUpdate(const MarketRankingRowsUpdate& update) {
    // Compares the pointers, not the contents: ranges worked out against another snapshot would
    // announce the wrong rows. A null new snapshot is refused too, because rows_ is dereferenced
    // without a check elsewhere. In both cases the model stays as it was.
    if (update.base != rows_ || !update.rows) {
        return false;
    }
    const int before = static_cast<int>(rows_->size());
    const int after = static_cast<int>(update.rows->size());
    if (after < before) {
        // Size differences are handled at the tail. Going from five rows to three removes 3 to 4,
        // and the reverse inserts the same range. The swap sits between the begin and end calls,
        // so views see the row count change where Qt requires it.
        beginRemoveRows({}, after, before - 1);
        rows_ = update.rows;
        endRemoveRows();
    } else if (after > before) {
        beginInsertRows({}, before, after - 1);
        rows_ = update.rows;
        endInsertRows();
    } else {
        rows_ = update.rows;
    }
    // Sent after the swap, so views read the new values. The ranges lie within the common length
    // and are valid after a removal as well.
    for (const auto& [first, last] : update.changed) {
        emit dataChanged(index(first), index(last));
    }
    return true;
}

void MarketRankingListModel::setToneColors(const MarketToneColors& colors) {
    if (colors_ == colors) {
        return;
    }
    colors_ = colors;
    // An empty list has no first or last index to announce; the stored colors apply once rows
    // arrive.
    if (!rows_->empty()) {
        emit dataChanged(index(0), index(rowCount() - 1), {EstimateColorRole, RealColorRole});
    }
}

void MarketRankingListModel::setCellWidths(double nameWidth, double navWidth, bool compact) {
    if (nameWidth == nameWidth_ && navWidth == navWidth_ && compact == compact_) {
        return;
    }
    nameWidth_ = nameWidth;
    navWidth_ = navWidth;
    compact_ = compact;
    // The widths affect nothing but the two font sizes, so views need not read the texts again.
    if (!rows_->empty()) {
        emit dataChanged(index(0), index(rowCount() - 1), {NamePixelSizeRole, NavPixelSizeRole});
    }
}

// Called from data(), hence const although it updates the two fits. Sizes range from 9 up to 14,
// or up to 13 in compact mode.
void MarketRankingListModel::_updateFits() const {
    constexpr int kSmallestPixelSize = 9;
    const int largest = compact_ ? 13 : 14;
    // The cells' fonts as MarketRankingRow.qml sets them: the app font (read when measuring, so a
    // font set after the model was made counts), the name in medium weight.
    QFont nameFont = QGuiApplication::font();
    nameFont.setWeight(QFont::Medium);
    nameFit_.setFit(nameFont, nameWidth_, largest, kSmallestPixelSize);
    navFit_.setFit(QGuiApplication::font(), navWidth_, largest, kSmallestPixelSize);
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
    // Reached by neutral and by any value outside the enum, so a color is returned in every case.
    return colors_.neutral;
}

} // namespace varnelo
