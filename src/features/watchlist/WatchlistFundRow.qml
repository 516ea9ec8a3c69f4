import QtQuick
import QtQuick.Controls
import Varnelo

// One fund of a watch-list page: the leading chevron (or check box while selecting), the name with
// its badges, the info and tag lines, the two rate columns, and the detail panel while open. Every
// text and tone comes from the page's row model.
Item {
    id: row

    property WatchlistPageModel pageModel
    required property int index
    required property string code
    required property string name
    required property bool hasHolding
    required property bool selected
    required property bool expanded
    required property string profitRateText
    required property string profitRateTone
    required property bool trendShown
    required property bool trendUp
    required property int trendDays
    required property string trendLabel
    required property bool updated
    required property string todayProfitText
    required property string todayProfitTone
    required property var tags
    required property string realRateText
    required property string realRateTone
    required property string realCaption
    required property string estimateRateText
    required property string estimateRateTone
    required property string estimateCaption
    required property var detail

    readonly property bool selecting: pageModel.selectionMode
    readonly property bool panelOpen: expanded && !selecting

    // A long press outside selection mode: the fund's action menu.
    signal actionsRequested(string code)
    signal memoEditRequested(string code)
    signal reminderEditRequested(string code, string kind)

    objectName: "watchlistFundRow_" + code
    width: ListView.view ? ListView.view.width : implicitWidth
    implicitHeight: content.y + content.height + (panelOpen ? panelLoader.height : 0)
    // Only the panel reaches past the row (while it opens). A clipped row is a clip root of its own,
    // and its nodes batch apart from every other row's.
    clip: panelOpen || heightAnimation.running

    Behavior on implicitHeight {
        NumberAnimation { id: heightAnimation; duration: 200; easing.type: Easing.OutCubic }
    }

    Rectangle {
        anchors.fill: parent
        color: row.selected ? AppPalette.selectionFill : AppPalette.surface
        Behavior on color {
            ColorAnimation { duration: 200 }
        }
    }

    // The divider above every row but the first.
    Rectangle {
        visible: row.index > 0
        width: parent.width
        height: 1
        color: AppPalette.border
    }

    Item {
        id: content
        objectName: "watchlistRowTap_" + row.code
        y: row.index > 0 ? 1 : 0
        width: parent.width
        height: Math.max(56, nameColumn.height + 16)

        // A tap opens or closes the panel (ticks the fund while selecting); a long press asks for
        // the fund's actions outside selection mode. The row under the pointer at the press takes
        // the click even when a panel above, still growing or folding, moves it away before the
        // release (a TapHandler drops such a tap; a flick still cancels it).
        MouseArea {
            objectName: "watchlistRowPress_" + row.code
            anchors.fill: parent
            onClicked: row.selecting ? row.pageModel.toggleSelected(row.code) : row.pageModel.toggleExpanded(row.code)
            onPressAndHold: {
                if (!row.selecting)
                    row.actionsRequested(row.code)
            }
        }

        Item {
            id: leading
            x: 6
            width: 28
            height: parent.height

            // Made only while selecting: every row on screen would build one at the start.
            Loader {
                anchors.centerIn: parent
                active: row.selecting
                sourceComponent: CheckBox {
                    objectName: "watchlistRowCheck_" + row.code
                    checked: row.selected
                    padding: 0
                    scale: 0.8
                    onToggled: row.pageModel.toggleSelected(row.code)
                }
            }
            AppIcon {
                objectName: "watchlistRowChevron_" + row.code
                anchors.centerIn: parent
                width: 16
                height: 16
                visible: !row.selecting
                name: "chevron-right"
                color: AppPalette.textMuted
                rotation: row.expanded ? 90 : 0
                // A tap on it reaches the row's tap area, which opens and closes the panel.
                Behavior on rotation {
                    NumberAnimation { duration: 200 }
                }
            }
        }

        Column {
            id: nameColumn
            anchors.left: leading.right
            anchors.right: rates.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 3

            Row {
                width: parent.width
                spacing: 4

                PlainText {
                    objectName: "watchlistFundName"
                    width: Math.min(implicitWidth,
                                    parent.width - (badges.visible ? badges.width + parent.spacing : 0))
                    height: 20
                    text: row.name
                    font.pixelSize: 14
                    font.weight: Font.Medium
                    fontSizeMode: Text.HorizontalFit
                    minimumPixelSize: 8
                    elide: Text.ElideNone
                    horizontalAlignment: Text.AlignLeft
                }
                Row {
                    id: badges
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 3
                    visible: row.hasHolding

                    WatchlistSmallBadge {
                        text: "持有"
                        color: "#2F6BFF"
                    }
                    WatchlistSmallBadge {
                        objectName: "watchlistRateBadge_" + row.code
                        text: row.profitRateText
                        color: row.profitRateTone === "rise" ? AppPalette.rise
                             : row.profitRateTone === "fall" ? AppPalette.fall : AppPalette.textMuted
                    }
                }
            }

            Flow {
                width: parent.width
                spacing: 6

                Rectangle {
                    objectName: "watchlistTrendBadge_" + row.code
                    visible: row.trendShown
                    readonly property color tint: row.trendUp ? AppPalette.rise : AppPalette.fall
                    width: trendRow.implicitWidth + 8
                    height: 16
                    radius: 3
                    color: Qt.rgba(tint.r, tint.g, tint.b, 0.14)
                    Accessible.name: row.trendLabel
                    ToolTip.visible: trendHover.hovered
                    ToolTip.text: row.trendLabel
                    HoverHandler { id: trendHover }

                    Row {
                        id: trendRow
                        anchors.centerIn: parent
                        spacing: 2
                        TriangleIcon {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 7
                            height: 5
                            pointingUp: row.trendUp
                            color: parent.parent.tint
                        }
                        PlainText {
                            text: row.trendDays
                            color: parent.parent.tint
                            font.pixelSize: 10
                        }
                    }
                }
                WatchlistSmallBadge {
                    visible: row.updated
                    text: "更新"
                    color: AppPalette.highlight
                    textColor: "#212121"
                }
                PlainText {
                    height: 16
                    text: row.code
                    color: AppPalette.textMuted
                    font.pixelSize: 11
                }
                ToneText {
                    objectName: "watchlistTodayProfit_" + row.code
                    height: 16
                    text: row.todayProfitText
                    tone: row.todayProfitTone
                    font.pixelSize: 11
                }
            }

            Flow {
                width: parent.width
                spacing: 4
                visible: row.tags.length > 0

                Repeater {
                    model: row.tags
                    TagPill {
                        required property var modelData
                        label: modelData.label
                        theme: modelData.theme
                        compact: true
                    }
                }
            }
        }

        Row {
            id: rates
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8

            WatchlistRateColumn {
                objectName: "watchlistRealRate_" + row.code
                valueText: row.realRateText
                tone: row.realRateTone
                caption: row.realCaption
            }
            WatchlistRateColumn {
                objectName: "watchlistEstimateRate_" + row.code
                valueText: row.estimateRateText
                tone: row.estimateRateTone
                caption: row.estimateCaption
            }
        }
    }

    Loader {
        id: panelLoader
        y: content.y + content.height
        width: parent.width
        active: row.panelOpen
        sourceComponent: WatchlistFundDetailPanel {
            code: row.code
            detail: row.detail
            onOpenDetail: row.pageModel.openDetail(row.code)
            onEditMemo: row.memoEditRequested(row.code)
            onEditReminder: kind => row.reminderEditRequested(row.code, kind)
        }
    }
}
