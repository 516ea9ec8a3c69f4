/*
 * Fills the compare tab's cards from a page model. Setting a page hooks its displayChanged signal
 * to the virtual refresh(), which gathers fresh values in locals, compares them with the stored
 * ones and emits a change signal when they differ. With no page the locals keep their empty
 * defaults, so the same path also clears a card. The card of similar funds adds state of its own,
 * the selected period, and hands the chosen group to a child list model that turns it into rows.
 */
#include "features/fund_detail/compare_tab_models.h"

#include "features/fund_detail/fund_detail_blocks.h"
#include "features/fund_detail/fund_detail_page_model.h"
#include "shared/china_time.h"

#include <algorithm>

namespace varnelo {

void DetailPageReader::setPage(FundDetailPageModel* page) {
    if (page == page_) {
        return;
    }
    // The old link goes before page_ is replaced; otherwise the previous page would keep
    // triggering refreshes here. On the first call connection_ is still empty and disconnecting it
    // does nothing.
    disconnect(connection_);
    page_ = page;
    if (page_) {
        // Passing this as the context object ends the connection when the reader is destroyed, so
        // the lambda cannot run on a dead object.
        connection_ = connect(page_, &FundDetailPageModel::displayChanged, this, [this] { refresh(); });
    }
    emit pageChanged();
    refresh();
}

void PeerRankModel::refresh() {
    std::vector<PercentRankPoint> points;
    if (FundDetailPageModel* model = page()) {
        const auto& stateFund = model->stateFund();
        points = buildPercentRankPoints(stateFund ? &*stateFund : nullptr, model->pingzhongdata(),
                                        chinaNow(model->clock()).date());
    }
    RankPointSet next(std::move(points));
    // The points are compared as a whole set, so a page change that leaves the ranks alone does
    // not make the charts redraw.
    if (next == points_) {
        return;
    }
    points_ = std::move(next);
    emit pointsChanged();
}

void EvaluationModel::refresh() {
    std::vector<RadarMetric> metrics;
    QString scoreText;
    if (FundDetailPageModel* model = page()) {
        const Json& evaluation =
            performanceEvaluationDataOf(model->displayFundPointer(), model->pingzhongdata());
        metrics = radarMetricsOf(evaluation);
        scoreText = QString::fromStdString(radarCompositeText(evaluation));
    }
    RadarMetricSet next(std::move(metrics));
    // Metrics and score share one signal, so a change in either stores both before it is emitted.
    if (next == metrics_ && scoreText == scoreText_) {
        return;
    }
    metrics_ = std::move(next);
    scoreText_ = scoreText;
    emit evaluationChanged();
}

void SameTypeFundListModel::setItems(const SameTypeFundGroup& items, const std::string& timeText) {
    std::vector<Row> next;
    next.reserve(items.size());
    const QString time = QString::fromStdString(timeText);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const SameTypeFundItem& item = items[i];
        // The separator keeps different pairs apart: code "12" with name "3" and code "1" with
        // name "23" would otherwise share the key "123". The last flag belongs to the row's
        // content, so when a fund is appended the former last row differs too and has to be
        // updated.
        next.push_back({item.code + '\x1f' + item.name, QString::fromStdString(item.code),
                        QString::fromStdString(item.name), time,
                        QString::fromStdString(sameTypeChangeText(item.periodChange)),
                        sameTypeChangeRises(item.periodChange), i + 1 == items.size()});
    }
    applyRows(
        rows_, std::move(next), [](const Row& row) { return row.key; },
        [](const Row& a, const Row& b) { return a == b; });
}

int SameTypeFundListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant SameTypeFundListModel::data(const QModelIndex& index, int role) const {
    // The row is checked against the current size because it indexes the vector directly below.
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) {
        return {};
    }
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case CodeRole:
        return row.code;
    case NameRole:
        return row.name;
    case TimeTextRole:
        return row.timeText;
    case ChangeTextRole:
        return row.changeText;
    case RisesRole:
        return row.rises;
    case LastRole:
        return row.last;
    default:
        return {};
    }
}

QHash<int, QByteArray> SameTypeFundListModel::roleNames() const {
    return {{CodeRole, "code"},         {NameRole, "name"},
            {TimeTextRole, "timeText"}, {ChangeTextRole, "changeText"},
            {RisesRole, "rises"},       {LastRole, "last"}};
}

SameTypeFundsModel::SameTypeFundsModel(QObject* parent)
    : DetailPageReader(parent)
    , rows_(new SameTypeFundListModel(this)) {}

// Handlers of selectedPeriodChanged run before the rows are swapped, so they still see the
// previous period's rows.
void SameTypeFundsModel::selectPeriod(int index) {
    const int count = static_cast<int>(groups_.size());
    if (index < 0 || index >= count || index == selectedPeriod_) {
        return;
    }
    selectedPeriod_ = index;
    emit selectedPeriodChanged();
    _showPeriod();
}

void SameTypeFundsModel::resetPeriod() {
    if (selectedPeriod_ == 0) {
        return;
    }
    selectedPeriod_ = 0;
    emit selectedPeriodChanged();
    _showPeriod();
}

void SameTypeFundsModel::refresh() {
    std::vector<SameTypeFundGroup> groups;
    std::string timeText = sameTypeTimestampOf(nullptr);
    if (FundDetailPageModel* model = page()) {
        groups = buildSameTypeFundGroups(model->displayFundPointer(), model->pingzhongdata());
        timeText = sameTypeTimestampOf(model->displayFundPointer());
    }
    QStringList labels;
    for (int i = 0; i < static_cast<int>(groups.size()); ++i) {
        labels.append(QString::fromStdString(sameTypePeriodLabel(i)));
    }
    const bool hasFunds = std::any_of(groups.begin(), groups.end(),
                                      [](const SameTypeFundGroup& group) { return !group.empty(); });
    // Groups and time text are stored before the first signal, so a handler that calls back into
    // selectPeriod is checked against the new group count.
    groups_ = std::move(groups);
    timeText_ = std::move(timeText);
    // A label depends on its index alone, so the labels differ just when the number of groups
    // does. New funds inside a group do not raise this signal; they reach QML through the rows.
    if (labels != periodLabels_ || hasFunds != hasFunds_) {
        periodLabels_ = labels;
        hasFunds_ = hasFunds;
        emit groupsChanged();
    }
    const int clamped = clampSameTypePeriod(selectedPeriod_, static_cast<int>(groups_.size()));
    if (clamped != selectedPeriod_) {
        selectedPeriod_ = clamped;
        emit selectedPeriodChanged();
    }
    // Runs even when labels and selection stayed the same, since the funds, their changes or the
    // time text may be new.
    _showPeriod();
}

void SameTypeFundsModel::_showPeriod() {
    const auto index = static_cast<std::size_t>(selectedPeriod_);
    // With no groups the index is 0 and 0 < 0 fails, so an empty group is passed and the list is
    // cleared.
    rows_->setItems(index < groups_.size() ? groups_[index] : SameTypeFundGroup(), timeText_);
}

} // namespace varnelo
