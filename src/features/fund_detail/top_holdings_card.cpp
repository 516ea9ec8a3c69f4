/*
 * Converts the top-holdings value between its cached JSON, the artifact map of a load and the
 * texts that QML binds to. The model keeps one value, shown_, and its lists and texts are computed
 * from it on demand. Cached values and load results replace it through _show, which signals only
 * when a displayed text differs. settled_ shuts out cached values once something has been
 * accepted, and the ticket from beginLoad, which must be taken before a load reports back, shuts
 * out loads that a newer one has overtaken.
 */
#include "features/fund_detail/top_holdings_card.h"

#include "core/json/json.h"
#include "features/fund_detail/fund_detail_blocks.h"

#include <QVariantMap>

#include <algorithm>

namespace varnelo {
namespace {

// A missing number becomes an explicit null, so its key is still present in the artifact map.
Json _holdingsJsonOrNull(const std::optional<std::int64_t>& value) {
    return value ? Json(*value) : Json();
}

QString _holdingsPercentText(double value) {
    return QString::number(value, 'f', 2) + QLatin1Char('%');
}

} // namespace

FundTopHoldingsData topHoldingsFromCache(const FundSummary* fund) {
    // empty() holds for null as well as for a map or list without elements, so such a block is not
    // handed to the payload reader.
    const Json& block = detailBlockOf(fund);
    return block.empty() ? FundTopHoldingsData() : topHoldingsFromPayload(block);
}

bool hasTopHoldingsContent(const FundTopHoldingsData& data) {
    return !data.holdings.empty() || !data.assetAllocation.empty();
}

Json topHoldingsArtifacts(const FundTopHoldingsData& data) {
    // Starting from an explicit array makes a fund without holdings write [] here; a default Json
    // would stay null.
    Json stocks = Json::array();
    for (const FundTopHoldingItem& item : data.holdings) {
        stocks.push_back(Json{{"StockCode", item.code},
                              {"StockName", item.name},
                              {"Ratio", item.ratio ? Json(*item.ratio) : Json()},
                              {"Shares", item.sharesText},
                              {"MarketValue", item.valueText},
                              {"New", item.newTag}});
    }
    Json slices = Json::array();
    for (const FundAssetAllocationItem& slice : data.assetAllocation) {
        slices.push_back(Json{{"name", slice.name}, {"value", slice.value}});
    }
    Json detail = Json::object();
    detail["fundStocks"] = std::move(stocks);
    detail["assetAllocation"] = std::move(slices);
    detail["requestYear"] = _holdingsJsonOrNull(data.requestYear);
    detail["requestMonth"] = _holdingsJsonOrNull(data.requestMonth);
    detail["requestTopline"] = data.requestTopline;
    detail["reportYear"] = _holdingsJsonOrNull(data.reportYear);
    detail["reportMonth"] = _holdingsJsonOrNull(data.reportMonth);
    detail["reportDate"] = data.reportDate;
    Json artifacts = Json::object();
    artifacts["detail"] = std::move(detail);
    return artifacts;
}

// Adds up the full list, not just the tiles shown: with twelve holdings the total covers twelve
// while tiles() stops at ten. No holdings give "0.00%".
QString topHoldingsTotalText(const FundTopHoldingsData& data) {
    double total = 0;
    for (const FundTopHoldingItem& item : data.holdings) {
        total += item.ratio.value_or(0);
    }
    return _holdingsPercentText(total);
}

// A weight of 0 is a known value and reads "0.00%"; only an absent one gives the dashes.
QString formatHoldingWeight(std::optional<double> weight) {
    return weight ? _holdingsPercentText(*weight) : QStringLiteral("--");
}

TopHoldingsCardModel::TopHoldingsCardModel(QObject* parent)
    : QObject(parent) {}

QVariantList TopHoldingsCardModel::slices() const {
    QVariantList slices;
    // The count is capped before the loop because alignRight belongs to the last slice shown, not
    // the last stored: of five slices three are shown, and i = 2 gets it.
    const qsizetype count =
        std::min<qsizetype>(kMaxSlices, static_cast<qsizetype>(shown_.assetAllocation.size()));
    for (qsizetype i = 0; i < count; ++i) {
        const FundAssetAllocationItem& slice = shown_.assetAllocation[static_cast<std::size_t>(i)];
        // The last of two or three ends at the right edge; a single one starts at the left.
        slices.append(QVariantMap{{QStringLiteral("name"), QString::fromStdString(slice.name)},
                                  {QStringLiteral("value"), _holdingsPercentText(slice.value)},
                                  {QStringLiteral("alignRight"), i > 0 && i == count - 1}});
    }
    return slices;
}

QString TopHoldingsCardModel::reportText() const {
    return shown_.reportDate.empty() ? QStringLiteral("按持仓占比展示")
                                     : QString::fromStdString(shown_.reportDate);
}

QVariantList TopHoldingsCardModel::tiles() const {
    QVariantList tiles;
    for (const FundTopHoldingItem& item : shown_.holdings) {
        if (tiles.size() == kMaxTiles) {
            break;
        }
        tiles.append(QVariantMap{{QStringLiteral("name"), QString::fromStdString(item.name)},
                                 {QStringLiteral("weight"), formatHoldingWeight(item.ratio)}});
    }
    return tiles;
}

// An empty cached value does not settle the card, so a later build can still offer a filled one. A
// load under way does not block the offer either, since beginLoad leaves settled_ alone.
void TopHoldingsCardModel::offerCached(const FundTopHoldingsData& cached) {
    if (settled_ || !hasTopHoldingsContent(cached)) {
        return;
    }
    settled_ = true;
    _show(cached);
}

void TopHoldingsCardModel::loadEnded(std::uint64_t ticket, const FundTopHoldingsData& data) {
    // Tickets count up from 1. If load 2 starts before load 1 ends, newestLoad_ is 2 and the
    // result of load 1 is dropped here, whichever finishes first.
    if (ticket != newestLoad_) {
        return;
    }
    // Set even when the result is empty, so a cached value offered afterwards cannot replace what
    // the load found.
    settled_ = true;
    _show(data);
}

// A failure of the newest load also clears a cached value already on display and blocks later
// offers; a failure of an overtaken load changes nothing.
void TopHoldingsCardModel::loadFailed(std::uint64_t ticket) {
    if (ticket != newestLoad_) {
        return;
    }
    settled_ = true;
    _show(FundTopHoldingsData());
}

void TopHoldingsCardModel::_show(const FundTopHoldingsData& data) {
    // These texts are taken before shown_ is assigned because they are computed from it.
    // hasHoldings needs no comparison of its own: it flips exactly when the tile list turns empty
    // or filled.
    const QVariantList slicesBefore = slices();
    const QVariantList tilesBefore = tiles();
    const QString totalBefore = totalText();
    const QString reportBefore = reportText();
    // Assigned whether or not the signal follows, so shown() can carry new data, such as other
    // share counts, without changed() having been emitted.
    shown_ = data;
    // The same texts again (a forced load that found nothing new) leave the tiles as they are.
    if (slices() != slicesBefore || tiles() != tilesBefore || totalText() != totalBefore ||
        reportText() != reportBefore) {
        emit changed();
    }
}

} // namespace varnelo
