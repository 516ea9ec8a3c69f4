import QtQuick
import Varnelo

// One fund of the ranking: name, code and up to two tag badges; NAV; estimate over its time; real
// change over its NAV date. The whole row opens the fund.
Item {
    id: row

    required property MarketRankingPageModel page
    required property string name
    required property string code
    required property string navText
    required property string estimateText
    required property string estimateTimeText
    required property string realText
    required property string navDateText
    required property color estimateColor
    required property color realColor
    required property var tags
    required property int namePixelSize
    required property int navPixelSize

    signal tapped

    objectName: "marketRankingRow_" + code
    implicitHeight: columns.height + (page.compact ? 16 : 20)

    Rectangle {
        anchors.fill: parent
        color: AppPalette.selectedBackground
        visible: pointer.containsMouse
        opacity: 0.6
    }

    Row {
        id: columns

        x: row.page.paddingX
        anchors.verticalCenter: parent.verticalCenter
        spacing: row.page.columnGap

        Column {
            width: row.page.nameWidth
            spacing: 2

            PlainText {
                objectName: "marketRowName_" + row.code
                width: parent.width
                height: row.page.compact ? 18 : 20
                text: row.name
                // Shrunk to fit by the model, measured once per name.
                font.pixelSize: row.namePixelSize
                font.weight: Font.Medium
                elide: Text.ElideNone
            }
            Text {
                width: parent.width
                text: row.code
                color: AppPalette.textSecondary
                font.pixelSize: row.page.compact ? 11 : 12
            }
            Row {
                visible: row.tags.length > 0
                spacing: 4
                topPadding: 2

                Repeater {
                    model: row.tags

                    TagPill {
                        required property var modelData
                        label: modelData.label
                        theme: modelData.theme
                        compact: row.page.compact
                    }
                }
            }
        }

        Text {
            width: row.page.navWidth
            anchors.verticalCenter: parent.verticalCenter
            horizontalAlignment: Text.AlignRight
            text: row.navText
            color: AppPalette.textPrimary
            font.pixelSize: row.navPixelSize
        }

        MarketMetricCell {
            width: row.page.estimateWidth
            anchors.verticalCenter: parent.verticalCenter
            compact: row.page.compact
            valueText: row.estimateText
            detailText: row.estimateTimeText
            tone: row.estimateColor
        }

        MarketMetricCell {
            width: row.page.realWidth
            anchors.verticalCenter: parent.verticalCenter
            compact: row.page.compact
            valueText: row.realText
            detailText: row.navDateText
            tone: row.realColor
        }
    }

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: AppPalette.border
    }

    MouseArea {
        id: pointer

        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: row.tapped()
    }
}
