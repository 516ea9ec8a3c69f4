import QtQuick
import Varnelo

// The column header: name and NAV, then the two sortable change columns.
Rectangle {
    id: header

    required property MarketRankingPageModel page

    implicitHeight: 38
    color: AppPalette.surface

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: AppPalette.border
    }

    Row {
        x: header.page.paddingX
        height: parent.height
        spacing: header.page.columnGap

        Text {
            width: header.page.nameWidth
            height: parent.height
            verticalAlignment: Text.AlignVCenter
            text: "基金名称 / 代码"
            color: AppPalette.textPrimary
            font.pixelSize: header.page.compact ? 12 : 13
            elide: Text.ElideRight
        }
        Text {
            width: header.page.navWidth
            height: parent.height
            verticalAlignment: Text.AlignVCenter
            horizontalAlignment: Text.AlignRight
            text: "净值"
            color: AppPalette.textPrimary
            font.pixelSize: header.page.compact ? 12 : 13
        }
        MarketSortableHeader {
            objectName: "marketSortEstimate"
            width: header.page.estimateWidth
            height: parent.height
            label: "估算"
            compact: header.page.compact
            active: header.page.estimateSortActive
            upColor: header.page.estimateUpColor
            downColor: header.page.estimateDownColor
            onTapped: header.page.sortByEstimate()
        }
        MarketSortableHeader {
            objectName: "marketSortReal"
            width: header.page.realWidth
            height: parent.height
            label: "真实"
            compact: header.page.compact
            active: header.page.realSortActive
            upColor: header.page.realUpColor
            downColor: header.page.realDownColor
            onTapped: header.page.sortByReal()
        }
    }
}
