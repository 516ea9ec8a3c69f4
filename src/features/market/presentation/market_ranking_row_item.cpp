/*
 * Passes the parent to QQuickItem; the header holds the rest.
 */
#include "features/market/presentation/market_ranking_row_item.h"

namespace varnelo {

MarketRankingRowItem::MarketRankingRowItem(QQuickItem* parent)
    : QQuickItem(parent) {}

} // namespace varnelo
