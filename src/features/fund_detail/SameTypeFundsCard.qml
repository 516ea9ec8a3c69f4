import QtQuick
import QtQuick.Controls
import Varnelo

// "同类基金": one button per period above the peers of the selected period. Peer names come from
// outside: PlainText.
Item {
    id: card

    required property SameTypeFundsModel peers

    objectName: "sameTypeFundsCard"
    implicitHeight: card.peers.hasFunds ? content.implicitHeight : placeholder.implicitHeight

    DetailPlaceholderText {
        id: placeholder
        objectName: "sameTypeEmpty"
        visible: !card.peers.hasFunds
        text: "暂无同类基金数据"
    }

    Column {
        id: content

        visible: card.peers.hasFunds
        width: card.width
        spacing: 8

        Row {
            id: periodBar

            objectName: "sameTypePeriods"
            width: content.width
            spacing: 6

            Repeater {
                id: periodButtons

                model: card.peers.periodLabels

                AbstractButton {
                    id: periodButton

                    required property string modelData
                    required property int index
                    readonly property bool selected: index === card.peers.selectedPeriod

                    objectName: "sameTypePeriod" + index
                    width: (periodBar.width - periodBar.spacing * (periodButtons.count - 1)) / periodButtons.count
                    implicitHeight: 30
                    focusPolicy: Qt.StrongFocus
                    text: modelData
                    onClicked: card.peers.selectPeriod(index)

                    contentItem: Text {
                        text: periodButton.text
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: 12
                        font.weight: periodButton.selected ? Font.DemiBold : Font.Medium
                        color: periodButton.selected ? AppPalette.brandAccent : AppPalette.textMuted
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }
                    background: Rectangle {
                        radius: 8
                        color: periodButton.selected
                               ? Qt.rgba(AppPalette.brandAccent.r, AppPalette.brandAccent.g, AppPalette.brandAccent.b, 0.12)
                               : "transparent"
                        border.width: periodButton.visualFocus ? 1 : 0
                        border.color: AppPalette.brandAccent

                        Behavior on color {
                            ColorAnimation { duration: 160 }
                        }
                    }
                }
            }
        }

        Rectangle {
            objectName: "sameTypeList"
            width: content.width
            implicitHeight: card.peers.rows.count > 0 ? rows.implicitHeight : periodEmpty.implicitHeight
            color: AppPalette.surface
            border.color: AppPalette.border
            border.width: 1
            radius: 12

            DetailPlaceholderText {
                id: periodEmpty
                objectName: "sameTypePeriodEmpty"
                visible: card.peers.rows.count === 0
                text: "暂无该周期同类基金数据"
            }

            Column {
                id: rows

                width: parent.width

                Repeater {
                    model: card.peers.rows

                    Item {
                        id: row

                        required property string name
                        required property string code
                        required property string timeText
                        required property string changeText
                        required property bool rises
                        required property bool last
                        required property int index

                        objectName: "sameTypeRow" + index
                        width: rows.width
                        implicitHeight: 58

                        Column {
                            anchors.left: parent.left
                            anchors.leftMargin: 14
                            anchors.right: badge.left
                            anchors.rightMargin: 10
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 4

                            PlainText {
                                objectName: "sameTypeRowName"
                                width: parent.width
                                text: row.name
                                color: AppPalette.textPrimary
                                font.pixelSize: 14
                            }
                            PlainText {
                                objectName: "sameTypeRowMeta"
                                width: parent.width
                                text: row.code + "  " + row.timeText
                                color: AppPalette.textMuted
                                font.pixelSize: 10
                            }
                        }
                        Rectangle {
                            id: badge

                            anchors.right: parent.right
                            anchors.rightMargin: 14
                            anchors.verticalCenter: parent.verticalCenter
                            width: Math.max(68, changeLabel.implicitWidth + 16)
                            height: 28
                            radius: 6
                            color: row.rises ? AppPalette.rise : AppPalette.fall

                            PlainText {
                                id: changeLabel

                                objectName: "sameTypeRowChange"
                                anchors.centerIn: parent
                                text: row.changeText
                                color: DetailChartStyle.onAccent
                                font.pixelSize: 13
                                font.weight: Font.DemiBold
                            }
                        }
                        Rectangle {
                            visible: !row.last
                            anchors.bottom: parent.bottom
                            x: 14
                            width: parent.width - 28
                            height: 1
                            color: AppPalette.border
                        }
                    }
                }
            }
        }
    }
}
