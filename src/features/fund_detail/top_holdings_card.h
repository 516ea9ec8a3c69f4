#pragma once

#include "core/json/json_fwd.h"
#include "data/services/market/fund_top_holdings.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <optional>

namespace varnelo {

class FundSummary;

// The top-holdings card's data: the holdings, allocation slices and report date kept in the fund's
// cached "detail" block, and what the card shows of them.

// The cached value of a fund ("detail" block of the merged raw map): holdings without a name or
// code and slices without a name or value are skipped; the empty value when the block is no map.
FundTopHoldingsData topHoldingsFromCache(const FundSummary* fund);
// At least one holding or allocation slice.
bool hasTopHoldingsContent(const FundTopHoldingsData& data);
// The artifact map a load hands to the controller: {"detail": {"fundStocks", "assetAllocation",
// the request and report fields}}.
Json topHoldingsArtifacts(const FundTopHoldingsData& data);
// The sum of every holding's weight (none counts 0), "12.34%".
QString topHoldingsTotalText(const FundTopHoldingsData& data);
// A weight with two decimals and "%", "--" for none.
QString formatHoldingWeight(std::optional<double> weight);

// What the card shows, as a list model would need it (QML binds; no rule lives there). It follows
// the newest load: the value shown is that load's result once it ended, before that the cached
// value of the first build that had one, else the empty value. A load started later takes over
// and the card keeps what it shows until it ends; a failed load shows the empty value.
class TopHoldingsCardModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The page model's topHoldings")
    // {"name", "value", "alignRight"} of the first three slices (texts; the last of several at the right).
    Q_PROPERTY(QVariantList slices READ slices NOTIFY changed)
    Q_PROPERTY(QString totalText READ totalText NOTIFY changed)
    // The report date, or "按持仓占比展示" without one.
    Q_PROPERTY(QString reportText READ reportText NOTIFY changed)
    // {"name", "weight"} of the first ten holdings.
    Q_PROPERTY(QVariantList tiles READ tiles NOTIFY changed)
    Q_PROPERTY(bool hasHoldings READ hasHoldings NOTIFY changed)

public:
    static constexpr int kMaxTiles = 10;
    static constexpr int kMaxSlices = 3;

    explicit TopHoldingsCardModel(QObject* parent = nullptr);

    const FundTopHoldingsData& shown() const { return shown_; }
    QVariantList slices() const;
    QString totalText() const { return topHoldingsTotalText(shown_); }
    QString reportText() const;
    QVariantList tiles() const;
    bool hasHoldings() const { return !shown_.holdings.empty(); }

    // The cached value of a build; used only before any load ended and while nothing is shown.
    void offerCached(const FundTopHoldingsData& cached);
    // A load starts; its ticket says whether it is still the newest when it ends.
    std::uint64_t beginLoad() { return ++newestLoad_; }
    void loadEnded(std::uint64_t ticket, const FundTopHoldingsData& data);
    void loadFailed(std::uint64_t ticket);

signals:
    void changed();

private:
    void _show(const FundTopHoldingsData& data);

    FundTopHoldingsData shown_;
    bool settled_ = false; // a load ended or a cached value is shown
    std::uint64_t newestLoad_ = 0;
};

} // namespace varnelo
