/*
 * Turns a detail page's fund, trend range and the current day in China into chart lines and a
 * caption. Signals from the page lead to _rebuild, which first asks _sameInputs whether anything
 * it reads has changed, then builds the view and notifies only for the parts that differ.
 */
#include "features/fund_detail/fund_detail_trend_model.h"

#include "core/json/json.h"
#include "features/fund_detail/fund_detail_blocks.h"
#include "features/fund_detail/fund_detail_page_model.h"
#include "shared/china_time.h"

namespace varnelo {

// A null fund gives no lines but still a caption.
FundDetailTrendView buildFundDetailTrendView(const FundSummary* fund, int rangeIndex,
                                             std::chrono::sys_days today) {
    const Json& script = pingzhongdataOf(fund);
    FundDetailTrendView view;
    view.caption = trendCaption(rangeIndex, maxDrawdownText(script, rangeIndex, today));
    if (fund != nullptr) {
        view.lines =
            buildTrendLines(fund->name(), detailRawField(fund, "trendSeries"), script, rangeIndex, today);
    }
    return view;
}

FundDetailTrendModel::FundDetailTrendModel(QObject* parent)
    : QObject(parent) {}

void FundDetailTrendModel::setPage(FundDetailPageModel* page) {
    if (page == page_) {
        return;
    }
    // The old page is disconnected first, or its signals would go on triggering rebuilds after the
    // switch.
    if (page_) {
        disconnect(page_, nullptr, this, nullptr);
    }
    page_ = page;
    if (page_) {
        connect(page_, &FundDetailPageModel::displayChanged, this, &FundDetailTrendModel::_rebuild);
        connect(page_, &FundDetailPageModel::trendRangeChanged, this, &FundDetailTrendModel::_rebuild);
    }
    emit pageChanged();
    _rebuild();
}

// Blocks are compared by address, not content. A new block with equal content therefore counts as
// changed and is rebuilt, and the comparisons in _rebuild then keep the signals quiet.
bool FundDetailTrendModel::_sameInputs(const FundSummary* fund, int rangeIndex,
                                       std::chrono::sys_days today) const {
    if (!built_ || built_->rangeIndex != rangeIndex || built_->today != today ||
        built_->fund.has_value() != (fund != nullptr)) {
        return false;
    }
    if (fund == nullptr) {
        return true;
    }
    const FundSummary* before = &*built_->fund;
    return before->name() == fund->name() &&
           &detailRawField(before, "trendSeries") == &detailRawField(fund, "trendSeries") &&
           &pingzhongdataOf(before) == &pingzhongdataOf(fund);
}

void FundDetailTrendModel::_rebuild() {
    const FundSummary* fund = page_ ? page_->displayFundPointer() : nullptr;
    const int rangeIndex = page_ ? page_->trendRangeIndex() : FundDetailPageModel::kInitialTrendRangeIndex;
    // Without a page the day is a fixed value, so repeated rebuilds still match.
    const auto today = page_ ? chinaNow(page_->clock()).date() : std::chrono::sys_days{};
    if (_sameInputs(fund, rangeIndex, today)) {
        return;
    }
    // Holding a copy of the fund also stops a freed block's address from being reused, which would
    // make _sameInputs match wrongly.
    built_ = Built{fund ? std::optional<FundSummary>(*fund) : std::nullopt, rangeIndex, today};
    FundDetailTrendView view = buildFundDetailTrendView(fund, rangeIndex, today);
    // The new value is stored before the signal, so a handler that reads the property sees it.
    if (TrendLineSet lines(std::move(view.lines)); !(lines == lines_)) {
        lines_ = std::move(lines);
        emit linesChanged();
    }
    if (QString caption = QString::fromStdString(view.caption); caption != caption_) {
        caption_ = std::move(caption);
        emit captionChanged();
    }
}

} // namespace varnelo
