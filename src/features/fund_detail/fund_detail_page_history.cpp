#include "features/fund_detail/fund_detail_page_model.h"

namespace varnelo {

// The history preview's load: nothing is fetched until the preview card exists.
QCoro::Task<> FundDetailPageModel::loadHistoryPreview() {
    co_return;
}

// The full history screen does not exist yet: its links show disabled.
bool FundDetailPageModel::historyAvailable() const {
    return false;
}

void FundDetailPageModel::openHistory() {}

} // namespace varnelo
