#pragma once

#include "features/fund_detail/fund_detail_page_model.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace varnelo {

// The header card and the personal holding card of a detail page: every text, tone and layout
// decision, read from the page model on each of its builds. QML binds the fixed slots (five stars,
// three rows of three figures) by index, so a rebuild changes texts in place.
class DetailHeaderViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(FundDetailPageModel* page READ page WRITE setPage NOTIFY pageChanged)
    // The width the badge row has; it decides which tags and chips show.
    Q_PROPERTY(qreal badgeWidth READ badgeWidth WRITE setBadgeWidth NOTIFY badgeChanged)
    // The name cut to 11 characters (outside text: PlainText); the code follows it on the line.
    Q_PROPERTY(QString shortName READ shortName NOTIFY headerChanged)
    Q_PROPERTY(QVariantList starFills READ starFills NOTIFY headerChanged)
    // The visible tags: maps of "label" (outside text) and "tone" ("brand", "info", "rise", "highlight").
    Q_PROPERTY(QVariantList visibleTags READ visibleTags NOTIFY badgeChanged)
    // "近一年+12.34%" and "今日--"; empty when the chip does not show.
    Q_PROPERTY(QString yearChip READ yearChip NOTIFY badgeChanged)
    Q_PROPERTY(QString todayChip READ todayChip NOTIFY badgeChanged)
    Q_PROPERTY(bool badgeGap READ badgeGap NOTIFY badgeChanged)
    Q_PROPERTY(bool hasHolding READ hasHolding NOTIFY holdingChanged)
    // Three rows of three maps: "label", "value", "tone" ("primary", "muted", "rise", "fall").
    Q_PROPERTY(QVariantList holdingRows READ holdingRows NOTIFY holdingChanged)

public:
    explicit DetailHeaderViewModel(QObject* parent = nullptr);

    FundDetailPageModel* page() const { return page_; }
    void setPage(FundDetailPageModel* page);
    qreal badgeWidth() const { return badgeWidth_; }
    void setBadgeWidth(qreal width);
    QString shortName() const { return shortName_; }
    QVariantList starFills() const { return starFills_; }
    QVariantList visibleTags() const { return visibleTags_; }
    QString yearChip() const { return yearChip_; }
    QString todayChip() const { return todayChip_; }
    bool badgeGap() const { return badgeGap_; }
    bool hasHolding() const { return hasHolding_; }
    QVariantList holdingRows() const { return holdingRows_; }

    // Reads the page again (its builds call it through displayChanged).
    void refresh();

signals:
    void pageChanged();
    void headerChanged();
    void badgeChanged();
    void holdingChanged();

private:
    void _layoutBadges();

    QPointer<FundDetailPageModel> page_;
    qreal badgeWidth_ = 0;
    QString shortName_;
    QVariantList starFills_;
    QStringList tags_;
    QString yearText_ = QStringLiteral("--");
    QString todayText_ = QStringLiteral("--");
    QVariantList visibleTags_;
    QString yearChip_;
    QString todayChip_;
    bool badgeGap_ = false;
    bool hasHolding_ = false;
    QVariantList holdingRows_;
};

// The two history tabs of a detail page: the period-return lines and the NAV preview rows.
class DetailHistoryViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(FundDetailPageModel* page READ page WRITE setPage NOTIFY pageChanged)
    // Four maps: "label", "value", "tone".
    Q_PROPERTY(QVariantList performanceItems READ performanceItems NOTIFY performanceChanged)
    // At most five maps: "date", "nav", "change", "changeTone".
    Q_PROPERTY(QVariantList previewRows READ previewRows NOTIFY previewChanged)
    Q_PROPERTY(int previewRowCount READ previewRowCount NOTIFY previewChanged)

public:
    explicit DetailHistoryViewModel(QObject* parent = nullptr);

    FundDetailPageModel* page() const { return page_; }
    void setPage(FundDetailPageModel* page);
    QVariantList performanceItems() const { return performanceItems_; }
    QVariantList previewRows() const { return previewRows_; }
    int previewRowCount() const { return static_cast<int>(previewRows_.size()); }

    void refresh();

signals:
    void pageChanged();
    void performanceChanged();
    void previewChanged();

private:
    QPointer<FundDetailPageModel> page_;
    QVariantList performanceItems_;
    QVariantList previewRows_;
};

} // namespace varnelo
