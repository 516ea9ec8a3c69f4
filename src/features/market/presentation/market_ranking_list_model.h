#pragma once

#include "features/common/text_fit.h"
#include "features/market/presentation/market_ranking_rules.h"

#include <QAbstractListModel>
#include <QColor>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <utility>
#include <vector>

namespace varnelo {

// What one row of the ranking table shows, every text and tone ready.
struct MarketRankingRow {
    QString code;
    QString name;
    QString navText;
    QString estimateText;
    QString estimateTimeText;
    QString realText;
    QString navDateText;
    MarketValueTone estimateTone = MarketValueTone::neutral;
    MarketValueTone realTone = MarketValueTone::neutral;
    // At most two, in tag order.
    std::vector<MarketTagBadge> badges;

    bool operator==(const MarketRankingRow&) const = default;
};

using MarketRankingRows = std::vector<MarketRankingRow>;

// Rows to show and where they differ from the rows they were compared with. Made on any thread
// (the rows are never changed once shared), shown on the UI thread.
struct MarketRankingRowsUpdate {
    std::shared_ptr<const MarketRankingRows> base;
    std::shared_ptr<const MarketRankingRows> rows;
    // Runs [first, last] of positions held by both whose row differs.
    std::vector<std::pair<int, int>> changed;
};
// Compares `rows` with `base` position by position.
MarketRankingRowsUpdate diffMarketRankingRows(std::shared_ptr<const MarketRankingRows> base,
                                              std::shared_ptr<const MarketRankingRows> rows);

// The colours of the three tones in the current theme.
struct MarketToneColors {
    QColor rise;
    QColor fall;
    QColor neutral;

    bool operator==(const MarketToneColors&) const = default;
};

// The rows of the shown ranking page. Updates go position by position: only rows whose content
// changed emit dataChanged, and only a change of length inserts or removes rows at the end, so the
// view keeps its delegates, scroll position and hover across a refresh.
class MarketRankingListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The ranking page creates its rows")

public:
    enum Role {
        CodeRole = Qt::UserRole + 1,
        NameRole,
        NavTextRole,
        EstimateTextRole,
        EstimateTimeTextRole,
        RealTextRole,
        NavDateTextRole,
        EstimateColorRole,
        RealColorRole,
        // The badges as plain strings: a list would reach the delegate as a new script array at every
        // reuse, garbage the collector then stops the scroll for.
        TagCountRole,
        FirstTagLabelRole,
        FirstTagThemeRole,
        SecondTagLabelRole,
        SecondTagThemeRole,
        NamePixelSizeRole,
        NavPixelSizeRole,
    };
    Q_ENUM(Role)

    explicit MarketRankingListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setRows(MarketRankingRows rows);
    // Shows `update.rows` when `update.base` is what is shown (nothing else is compared); false
    // otherwise, and nothing changes.
    bool applyUpdate(const MarketRankingRowsUpdate& update);
    const MarketRankingRows& rows() const { return *rows_; }
    // The shown rows as they stand; an update replaces them instead of changing them.
    std::shared_ptr<const MarketRankingRows> sharedRows() const { return rows_; }
    void setToneColors(const MarketToneColors& colors);
    // The widths of the name and NAV cells: each shows its text on one line at the largest size
    // from 14 (13 compact) down to 9 that fits (the roles namePixelSize and navPixelSize).
    void setCellWidths(double nameWidth, double navWidth, bool compact);
    QColor toneColor(MarketValueTone tone) const;

private:
    std::shared_ptr<const MarketRankingRows> rows_ = std::make_shared<const MarketRankingRows>();
    MarketToneColors colors_;
    double nameWidth_ = 0;
    double navWidth_ = 0;
    bool compact_ = true;
    mutable TextFitCache nameFit_;
    mutable TextFitCache navFit_;

    void _updateFits() const;
};

} // namespace varnelo
