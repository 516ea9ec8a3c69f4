import QtQuick
import Varnelo

// One insight tab's chart card: `chartIndex` 0 asset allocation, 1 holder structure, 2 position
// change, 3 scale change.
Item {
    id: card

    required property FundDetailPageModel model
    required property int chartIndex

    objectName: "detailInsightChart" + chartIndex
    implicitHeight: placeholder.implicitHeight

    DetailPlaceholderText {
        id: placeholder
    }
}
