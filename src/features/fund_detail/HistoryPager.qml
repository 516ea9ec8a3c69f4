import QtQuick
import Varnelo

// The history table's pager: a previous arrow, the page numbers with gaps ("..."), a next arrow.
// The items and the arrows' states come from the model; a tap asks the model for a page.
Row {
    id: pager

    required property FundHistoryScreenModel model

    objectName: "historyPager"
    spacing: 2

    component PagerArrow: Item {
        id: arrow

        property string iconName
        property bool active
        signal tapped()

        width: 24
        height: 24

        Rectangle {
            anchors.fill: parent
            radius: 10
            color: arrowArea.containsMouse && arrow.active ? AppPalette.surfaceMuted : "transparent"
        }
        AppIcon {
            anchors.centerIn: parent
            width: 16
            height: 16
            name: arrow.iconName
            color: arrow.active ? AppPalette.textPrimary : AppPalette.border
        }
        MouseArea {
            id: arrowArea
            anchors.fill: parent
            enabled: arrow.active
            hoverEnabled: true
            cursorShape: arrow.active ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: arrow.tapped()
        }
    }

    PagerArrow {
        objectName: "historyPagerPrevious"
        iconName: "chevron-left"
        active: pager.model.previousEnabled
        onTapped: pager.model.selectPreviousPage()
    }

    Repeater {
        model: pager.model.pagerItems

        Item {
            id: cell

            required property var modelData

            objectName: cell.modelData.gap ? "historyPagerGap" : "historyPagerNumber" + cell.modelData.number
            width: cell.modelData.gap ? gapText.implicitWidth + 12 : 26
            height: 24

            Rectangle {
                visible: !cell.modelData.gap
                x: 1
                width: 24
                height: 24
                radius: 8
                color: pager.model.pagerNumberFill
                border.width: 1
                border.color: cell.modelData.current ? AppPalette.brandAccent : "transparent"

                PlainText {
                    anchors.centerIn: parent
                    text: cell.modelData.text
                    font.pixelSize: 12
                    font.weight: Font.Medium
                    color: cell.modelData.current ? AppPalette.brandAccent : pager.model.pagerNumberText
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: pager.model.selectPage(cell.modelData.number)
                }
            }
            PlainText {
                id: gapText
                visible: cell.modelData.gap
                anchors.centerIn: parent
                text: "..."
                font.pixelSize: 14
                font.weight: Font.DemiBold
                color: pager.model.pagerGapColor
            }
        }
    }

    PagerArrow {
        objectName: "historyPagerNext"
        iconName: "chevron-right"
        active: pager.model.nextEnabled
        onTapped: pager.model.selectNextPage()
    }
}
