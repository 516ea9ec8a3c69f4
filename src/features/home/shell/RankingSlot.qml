import QtQuick
import QtQuick.Layouts
import Varnelo

// The 排行 page of the pager until the ranking screen fills it in.
Item {
    id: page
    required property AppScope scope
    property bool active: false

    objectName: "market-page"

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        PageSubHeader {
            Layout.fillWidth: true
            title: "基金排行"
            subtitle: "估算涨幅与真实涨幅排行"
            iconName: "bar-chart"
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }
}
