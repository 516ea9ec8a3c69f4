/*
 * Turns a published fund map into list rows and serves them to views by role. A new map is copied
 * into a row vector and handed to the keyed diff, which changes the stored rows and notifies the
 * views. Reads then come from those rows alone, with absent values passed on as invalid variants
 * and the day's change also offered as finished text.
 */
#include "app/models/fund_list_model.h"

#include <cmath>

namespace varnelo {

namespace {

// An absent number becomes an invalid QVariant, so a view can tell it from a real 0.
QVariant _optionalNumber(std::optional<double> value) {
    return value ? QVariant(*value) : QVariant();
}

QVariant _optionalText(const std::optional<std::string>& value) {
    return value ? QVariant(QString::fromStdString(*value)) : QVariant();
}

} // namespace

void FundListModel::setFunds(const SharedValue<FundMap>& funds) {
    // Without the flag, a first collection that counts as the same as the default-constructed one
    // would be skipped.
    if (hasShown_ && funds.isSameAs(shown_)) {
        return;
    }
    shown_ = funds;
    hasShown_ = true;
    std::vector<FundSummary> next;
    next.reserve(funds->size());
    for (const auto& [code, fund] : *funds) {
        next.push_back(fund);
    }
    // The diff is keyed by the fund's own code, not the map key, so these codes must be unique.
    // Rows are compared by record identity, without going through their fields.
    applyRows(
        rows_, std::move(next), [](const FundSummary& fund) -> const std::string& { return fund.code(); },
        [](const FundSummary& a, const FundSummary& b) { return a.identity() == b.identity(); });
}

QString FundListModel::changeText(std::optional<double> percent) {
    // NaN and infinities are treated like a missing value.
    if (!percent || !std::isfinite(*percent)) {
        return QStringLiteral("--");
    }
    // Rounded first so a tiny negative change does not show as "-0.00%".
    const double rounded = std::round(*percent * 100.0) / 100.0;
    // The sign is added separately from the absolute value: 1.234 gives "+1.23%", while -0.004
    // rounds to negative zero, fails both sign tests and gives "0.00%".
    const QString number = QString::number(std::abs(rounded), 'f', 2);
    if (rounded > 0) {
        return QStringLiteral("+") + number + QStringLiteral("%");
    }
    if (rounded < 0) {
        return QStringLiteral("-") + number + QStringLiteral("%");
    }
    return number + QStringLiteral("%");
}

int FundListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant FundListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) {
        return {};
    }
    const FundSummary& fund = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case CodeRole:
        return QString::fromStdString(fund.code());
    case Qt::DisplayRole:
    case NameRole:
        return QString::fromStdString(fund.name());
    case NavRole:
        return _optionalNumber(fund.dwjz());
    case NavDateRole:
        return _optionalText(fund.jzrq());
    case EstimateRole:
        return _optionalNumber(fund.gsz());
    case EstimateChangeRole:
        return _optionalNumber(fund.gszzl());
    case EstimateTimeRole:
        return _optionalText(fund.gztime());
    case NavChangeRole:
        return _optionalNumber(fund.zzl());
    case ChangeTextRole:
        // The choice depends on presence, not on value: an estimated change of 0 with an official
        // one of 1.5 shows "0.00%".
        return changeText(fund.gszzl() ? fund.gszzl() : fund.zzl());
    default:
        return {};
    }
}

QHash<int, QByteArray> FundListModel::roleNames() const {
    return {
        {CodeRole, "code"},
        {NameRole, "name"},
        {NavRole, "nav"},
        {NavDateRole, "navDate"},
        {EstimateRole, "estimate"},
        {EstimateChangeRole, "estimateChange"},
        {EstimateTimeRole, "estimateTime"},
        {NavChangeRole, "navChange"},
        {ChangeTextRole, "changeText"},
    };
}

} // namespace varnelo
