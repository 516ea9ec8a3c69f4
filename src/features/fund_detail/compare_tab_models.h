#pragma once

#include "app/models/keyed_list_model.h"
#include "features/fund_detail/charts/compare_chart_item.h"
#include "features/fund_detail/charts/radar_chart_item.h"
#include "features/fund_detail/fund_detail_page_model.h"
#include "features/fund_detail/same_type_funds.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace varnelo {

// The compare tab's cards read the page through these small models: each takes the page model,
// reads what it shows on every change of the page (`displayChanged`) and tells QML only when that
// changed. All rules are the plain functions of same_type_funds, rank_points and radar_chart.
class DetailPageReader : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(varnelo::FundDetailPageModel* page READ page WRITE setPage NOTIFY pageChanged)

public:
    using QObject::QObject;

    FundDetailPageModel* page() const { return page_; }
    void setPage(FundDetailPageModel* page);

signals:
    void pageChanged();

protected:
    // Reads the page again (also with no page: then everything is empty).
    virtual void refresh() = 0;

private:
    QPointer<FundDetailPageModel> page_;
    QMetaObject::Connection connection_;
};

// The points of "同类排名" and "百分比排名": the state's cached rank series, else the shown fund's
// script series, the last 120 days.
class PeerRankModel : public DetailPageReader {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(varnelo::RankPointSet points READ points NOTIFY pointsChanged)
    Q_PROPERTY(bool hasPoints READ hasPoints NOTIFY pointsChanged)

public:
    using DetailPageReader::DetailPageReader;

    RankPointSet points() const { return points_; }
    bool hasPoints() const { return !points_.isEmpty(); }

signals:
    void pointsChanged();

protected:
    void refresh() override;

private:
    RankPointSet points_;
};

// "业绩评价": the radar's metrics and the composite score line.
class EvaluationModel : public DetailPageReader {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(varnelo::RadarMetricSet metrics READ metrics NOTIFY evaluationChanged)
    Q_PROPERTY(bool hasMetrics READ hasMetrics NOTIFY evaluationChanged)
    // "综合评分 72.50"; empty (the line hidden) when "avr" does not read.
    Q_PROPERTY(QString scoreText READ scoreText NOTIFY evaluationChanged)

public:
    using DetailPageReader::DetailPageReader;

    RadarMetricSet metrics() const { return metrics_; }
    bool hasMetrics() const { return !metrics_.isEmpty(); }
    QString scoreText() const { return scoreText_; }

signals:
    void evaluationChanged();

protected:
    void refresh() override;

private:
    RadarMetricSet metrics_;
    QString scoreText_;
};

// The rows of the selected period, keyed by code and name, updated in place.
class SameTypeFundListModel : public KeyedListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by SameTypeFundsModel")

public:
    enum Role { CodeRole = Qt::UserRole + 1, NameRole, TimeTextRole, ChangeTextRole, RisesRole, LastRole };

    struct Row {
        std::string key;
        QString code;
        QString name;
        QString timeText;
        QString changeText;
        bool rises = true;
        bool last = false;

        bool operator==(const Row&) const = default;
    };

    using KeyedListModel::KeyedListModel;

    void setItems(const SameTypeFundGroup& items, const std::string& timeText);
    const std::vector<Row>& rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    std::vector<Row> rows_;
};

// "同类基金": the period buttons and the rows of the selected period. The selected period is the
// card's own state: 0 at first, back to 0 when the groups no longer have it, and when the tab is
// left (`resetPeriod`).
class SameTypeFundsModel : public DetailPageReader {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QStringList periodLabels READ periodLabels NOTIFY groupsChanged)
    // False: no group, or every group empty ("暂无同类基金数据").
    Q_PROPERTY(bool hasFunds READ hasFunds NOTIFY groupsChanged)
    Q_PROPERTY(int selectedPeriod READ selectedPeriod NOTIFY selectedPeriodChanged)
    Q_PROPERTY(varnelo::SameTypeFundListModel* rows READ rows CONSTANT)

public:
    explicit SameTypeFundsModel(QObject* parent = nullptr);

    QStringList periodLabels() const { return periodLabels_; }
    bool hasFunds() const { return hasFunds_; }
    int selectedPeriod() const { return selectedPeriod_; }
    SameTypeFundListModel* rows() const { return rows_; }

    // A tap on a period button; the selected one again changes nothing.
    Q_INVOKABLE void selectPeriod(int index);
    Q_INVOKABLE void resetPeriod();

signals:
    void groupsChanged();
    void selectedPeriodChanged();

protected:
    void refresh() override;

private:
    void _showPeriod();

    std::vector<SameTypeFundGroup> groups_;
    std::string timeText_;
    QStringList periodLabels_;
    bool hasFunds_ = false;
    int selectedPeriod_ = 0;
    SameTypeFundListModel* rows_;
};

} // namespace varnelo
