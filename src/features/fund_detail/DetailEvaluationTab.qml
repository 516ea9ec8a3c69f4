import QtQuick
import Varnelo

// The "业绩评价" tab: the composite score and the evaluation radar.
Item {
    id: card

    required property FundDetailPageModel model

    implicitHeight: evaluation.hasMetrics ? evaluationCard.implicitHeight : placeholder.implicitHeight
    objectName: "detailEvaluationTab"

    EvaluationModel {
        id: evaluation
        page: card.model
    }
    DetailPlaceholderText {
        id: placeholder
        objectName: "evaluationEmpty"
        visible: !evaluation.hasMetrics
        text: "暂无业绩评价数据"
    }
    PerformanceEvaluationCard {
        id: evaluationCard

        visible: evaluation.hasMetrics
        width: card.width
        scoreText: evaluation.scoreText
        metrics: evaluation.metrics
    }
}
