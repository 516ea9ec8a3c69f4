import QtQuick
import Varnelo

// One fund of the ranking: name, code and up to two tag badges; NAV; estimate over its time; real
// change over its NAV date. The whole row opens the fund. The values sit in C++ members of
// MarketRankingRowItem, one required role each; nothing here is declared as a QML string, so reusing
// the delegate while scrolling makes no script garbage.
MarketRankingRowItem {
    id: row

    required property MarketRankingPageModel page
    required name
    required code
    required navText
    required estimateText
    required estimateTimeText
    required realText
    required navDateText
    required estimateColor
    required realColor
    required tagCount
    required firstTagLabel
    required firstTagTheme
    required secondTagLabel
    required secondTagTheme
    required namePixelSize
    required navPixelSize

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
            // Two fixed badges rather than a Repeater, which would rebuild its pills at every reuse.
            Row {
                visible: row.tagCount > 0
                spacing: 4
                topPadding: 2

                TagPill {
                    objectName: "marketRowFirstTag"
                    visible: row.tagCount > 0
                    label: row.firstTagLabel
                    theme: row.firstTagTheme
                    compact: row.page.compact
                }
                TagPill {
                    objectName: "marketRowSecondTag"
                    visible: row.tagCount > 1
                    label: row.secondTagLabel
                    theme: row.secondTagTheme
                    compact: row.page.compact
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

        // The estimate over its time, then the real change over its NAV date: right-aligned, both
        // lines in the value's tone.
        Column {
            width: row.page.estimateWidth
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2

            Text {
                width: parent.width
                horizontalAlignment: Text.AlignRight
                text: row.estimateText
                color: row.estimateColor
                font.pixelSize: row.page.compact ? 13 : 14
                font.weight: Font.DemiBold
                elide: Text.ElideLeft
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignRight
                text: row.estimateTimeText
                color: row.estimateColor
                font.pixelSize: row.page.compact ? 10 : 11
            }
        }

        Column {
            width: row.page.realWidth
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2

            Text {
                width: parent.width
                horizontalAlignment: Text.AlignRight
                text: row.realText
                color: row.realColor
                font.pixelSize: row.page.compact ? 13 : 14
                font.weight: Font.DemiBold
                elide: Text.ElideLeft
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignRight
                text: row.navDateText
                color: row.realColor
                font.pixelSize: row.page.compact ? 10 : 11
            }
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
