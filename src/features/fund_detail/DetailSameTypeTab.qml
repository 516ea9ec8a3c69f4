import QtQuick
import Varnelo

// The "同类基金" tab: the same-type funds by period.
Item {
    id: card

    required property FundDetailPageModel model

    implicitHeight: placeholder.implicitHeight
    objectName: "detailSameTypeTab"

    DetailPlaceholderText {
        id: placeholder
    }
}
