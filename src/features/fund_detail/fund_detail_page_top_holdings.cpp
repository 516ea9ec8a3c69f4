#include "features/fund_detail/fund_detail_page_model.h"

namespace varnelo {

// The top-holdings card's load: nothing is fetched until the card exists.
QCoro::Task<> FundDetailPageModel::loadTopHoldings(bool /*force*/) {
    co_return;
}

} // namespace varnelo
