/*
 * Turns the page model's fund, state and clock into the texts and maps that QML binds for the
 * header, the holding card and the history tabs. Both view models follow one path: setPage
 * connects the page's signals to refresh(), which rebuilds the values from scratch, and
 * _replaceIfChanged stores them and tells whether a signal is due. Badges take a second step,
 * because their width is set from outside while their texts come from the page; _layoutBadges
 * combines the two when either changes. Without a page the header texts fall back to "--" or to
 * empty.
 */
#include "features/fund_detail/detail_card_models.h"

#include "app/state/varnelo_controller.h"
#include "data/models/varnelo_data_state.h"
#include "features/fund_detail/detail_header_rules.h"
#include "features/fund_detail/fund_detail_page_model.h"
#include "features/fund_detail/history_preview.h"
#include "features/fund_detail/holding_card_figures.h"
#include "shared/china_time.h"

namespace varnelo {
namespace {

QVariantMap _metricMap(const HoldingMetric& metric) {
    return {{QStringLiteral("label"), metric.label},
            {QStringLiteral("value"), metric.value},
            {QStringLiteral("tone"), metric.tone}};
}

// The share of the fund's largest row of all platforms in the whole portfolio of the page's scope.
std::string _holdingPercentOf(const FundDetailPageModel& page, const VarneloDataState& state) {
    const VarneloController& controller = page.controller();
    const std::optional<std::string>& groupId = page.route().groupId;
    const double total = controller.buildPortfolioSummary(state, groupId).marketValue;
    // Written as a negation so that a NaN total is caught along with zero and negative ones,
    // before it can serve as the divisor of a share.
    if (!(total > 0)) {
        return "--";
    }
    for (const PortfolioRowModel& row : controller.buildPortfolioRowsForGroup(state, groupId)) {
        // The first row with the page's code decides; later rows of the same fund are not looked
        // at, so the result depends on the order in which the controller returns the rows.
        if (row.fund.code() == page.route().code) {
            return holdingPercentText(total, row.metrics.marketValue);
        }
    }
    return "--";
}

// Stores the value only if it differs and reports whether it did. Callers gather these results to
// emit one signal for several fields after the fields are stored.
template <typename T>
bool _replaceIfChanged(T& field, T value) {
    if (field == value) {
        return false;
    }
    field = std::move(value);
    return true;
}

} // namespace

// ---- Header and holding card.

DetailHeaderViewModel::DetailHeaderViewModel(QObject* parent)
    : QObject(parent) {
    // A first run without a page fills the star slots for a rating of 0, so bindings by index find
    // entries before a page is set.
    refresh();
}

void DetailHeaderViewModel::setPage(FundDetailPageModel* page) {
    if (page_ == page) {
        return;
    }
    if (page_) {
        // Drops every connection from the old page to this object, whichever signal it came from.
        disconnect(page_, nullptr, this, nullptr);
    }
    page_ = page;
    if (page_) {
        connect(page_, &FundDetailPageModel::displayChanged, this, &DetailHeaderViewModel::refresh);
    }
    emit pageChanged();
    refresh();
}

void DetailHeaderViewModel::setBadgeWidth(qreal width) {
    // qFuzzyCompare is a relative comparison and does not work when one side is 0, which is the
    // starting width. Adding 1 to both sides avoids that: 0 against 0 becomes 1 against 1 and
    // counts as equal.
    if (qFuzzyCompare(width + 1, badgeWidth_ + 1)) {
        return;
    }
    badgeWidth_ = width;
    _layoutBadges();
}

void DetailHeaderViewModel::refresh() {
    const FundSummary* fund = page_ ? page_->displayFundPointer() : nullptr;
    QString shortName;
    QStringList tags;
    QString yearText = QStringLiteral("--");
    QString todayText = QStringLiteral("--");
    double rating = 0;
    if (fund != nullptr) {
        shortName = limitHeaderFundName(QString::fromStdString(fund->name()));
        for (const std::string& tag : overviewTags(fund)) {
            tags.append(QString::fromStdString(tag));
        }
        rating = fundStarRating(fund);
        yearText = QString::fromStdString(formatSignedPercent(fund->year1()));
        const ChinaWallTime now = chinaNow(page_->clock());
        todayText = QString::fromStdString(
            formatSignedPercent(resolveFundValuationDisplay(*fund, now).changePercent));
    }
    QVariantList fills;
    for (const double fill : ratingStarFills(rating)) {
        fills.append(fill);
    }
    bool headerMoved = _replaceIfChanged(shortName_, shortName);
    // The call stands to the left of || on purpose. With headerMoved first, a changed name would
    // short-circuit the expression and the new star fills would not be stored.
    headerMoved = _replaceIfChanged(starFills_, fills) || headerMoved;
    bool badgesMoved = _replaceIfChanged(tags_, tags);
    badgesMoved = _replaceIfChanged(yearText_, yearText) || badgesMoved;
    badgesMoved = _replaceIfChanged(todayText_, todayText) || badgesMoved;
    if (headerMoved) {
        emit headerChanged();
    }
    // Tags and percent texts are not exposed directly; QML sees them after the layout has decided
    // which ones fit, so badgeChanged is left to _layoutBadges.
    if (badgesMoved) {
        _layoutBadges();
    }

    HoldingCardView card;
    const VarneloDataState* state = page_ && page_->state() ? page_->state().get() : nullptr;
    // Both the fund and the state are needed. If either is absent the default card stays, and the
    // step below publishes it as no holding with no rows.
    if (fund != nullptr && state != nullptr) {
        HoldingCardInputs inputs;
        inputs.state = state;
        inputs.fund = fund;
        inputs.code = page_->route().code;
        inputs.groupId = page_->route().groupId;
        inputs.platform = page_->route().platform;
        // The inputs hold plain pointers into the page and its state, so they must not outlive
        // this call.
        inputs.row = page_->portfolioRow() ? &*page_->portfolioRow() : nullptr;
        inputs.now = chinaNow(page_->clock());
        // The share needs a portfolio summary and the group's rows, so it is worked out only when
        // the page's scope really has a holding.
        if (scopedHolding(state->holdings.get(), inputs.code, inputs.groupId, inputs.platform)) {
            inputs.holdingPercent = _holdingPercentOf(*page_, *state);
        }
        card = buildHoldingCard(inputs);
    }
    QVariantList rows;
    if (card.hasHolding) {
        for (const auto& row : card.rows) {
            QVariantList metrics;
            for (const HoldingMetric& metric : row) {
                metrics.append(_metricMap(metric));
            }
            // The explicit QVariant keeps a row as one nested element. Appending the QVariantList
            // itself would join the lists, and three rows of three would become nine loose maps.
            rows.append(QVariant(metrics));
        }
    }
    bool holdingMoved = _replaceIfChanged(hasHolding_, card.hasHolding);
    holdingMoved = _replaceIfChanged(holdingRows_, rows) || holdingMoved;
    if (holdingMoved) {
        emit holdingChanged();
    }
}

void DetailHeaderViewModel::_layoutBadges() {
    const BadgeRowLayout layout = badgeRowLayout(badgeWidth_, static_cast<int>(tags_.size()));
    QVariantList visible;
    for (int i = 0; i < layout.visibleTagCount; ++i) {
        // The index gives a tag both its label and its tone, so a tone belongs to the position and
        // not to the tag's text.
        visible.append(
            QVariantMap{{QStringLiteral("label"), tags_[i]}, {QStringLiteral("tone"), overviewTagTone(i)}});
    }
    // A hidden chip becomes an empty string, which is how QML can tell it from a visible chip
    // whose figure is "--".
    const QString yearChip = layout.yearChip ? QStringLiteral("近一年") + yearText_ : QString();
    const QString todayChip = layout.todayChip ? QStringLiteral("今日") + todayText_ : QString();
    bool moved = _replaceIfChanged(visibleTags_, visible);
    moved = _replaceIfChanged(yearChip_, yearChip) || moved;
    moved = _replaceIfChanged(todayChip_, todayChip) || moved;
    moved = _replaceIfChanged(badgeGap_, layout.gap) || moved;
    if (moved) {
        emit badgeChanged();
    }
}

// ---- History tabs.

DetailHistoryViewModel::DetailHistoryViewModel(QObject* parent)
    : QObject(parent) {
    refresh();
}

void DetailHistoryViewModel::setPage(FundDetailPageModel* page) {
    if (page_ == page) {
        return;
    }
    if (page_) {
        disconnect(page_, nullptr, this, nullptr);
    }
    page_ = page;
    if (page_) {
        connect(page_, &FundDetailPageModel::displayChanged, this, &DetailHistoryViewModel::refresh);
        // The preview can arrive without a rebuild of the page, so its own signal is needed as
        // well; both lead to the same full refresh.
        connect(page_, &FundDetailPageModel::historyPreviewChanged, this, &DetailHistoryViewModel::refresh);
    }
    emit pageChanged();
    refresh();
}

void DetailHistoryViewModel::refresh() {
    const FundSummary* fund = page_ ? page_->displayFundPointer() : nullptr;
    // Without a page there is no clock to ask, so the epoch day fills in; the fund is null in that
    // case too.
    const std::chrono::sys_days today =
        page_ ? chinaNow(page_->clock()).date() : std::chrono::sys_days(std::chrono::days(0));
    QVariantList items;
    for (const HistoryPerformanceItem& item : buildHistoryPerformanceItems(fund, today)) {
        items.append(QVariantMap{{QStringLiteral("label"), item.label},
                                 {QStringLiteral("value"), item.value},
                                 {QStringLiteral("tone"), item.tone}});
    }
    if (_replaceIfChanged(performanceItems_, items)) {
        emit performanceChanged();
    }

    // The load's own answer once it came; until then (or after its failure) the cached rows.
    FundHistoryPage page;
    // An answer with no rows still counts as an answer: the preview is then empty and the cached
    // rows do not come back.
    if (page_ && page_->historyPreviewPage()) {
        page = *page_->historyPreviewPage();
    } else if (page_ && page_->stateFund()) {
        page = historyPreviewFromCache(&*page_->stateFund());
    }
    QVariantList rows;
    for (const FundHistoryRow& row : page.rows) {
        // The limit is applied here, after the source is chosen, so it holds for loaded and cached
        // rows alike.
        if (rows.size() >= kHistoryPreviewRows) {
            break;
        }
        const HistoryValueRowTexts texts = historyValueRowTexts(row);
        rows.append(QVariantMap{{QStringLiteral("date"), texts.date},
                                {QStringLiteral("nav"), texts.nav},
                                {QStringLiteral("change"), texts.change},
                                {QStringLiteral("changeTone"), texts.changeTone}});
    }
    // The rows are compared by content, so an answer equal to the cached rows already shown causes
    // no signal.
    if (_replaceIfChanged(previewRows_, rows)) {
        emit previewChanged();
    }
}

} // namespace varnelo
