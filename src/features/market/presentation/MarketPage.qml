import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The ranking tab: a lock while signed out; signed in, the sub-header and the body (first-load
// spinner, a message while no round exists, or the table).
Rectangle {
    id: marketPage

    required property MarketRankingPageModel page

    objectName: "marketPage"
    color: AppPalette.pageBackground

    Binding {
        target: marketPage.page
        property: "layoutWidth"
        value: marketPage.width
    }
    Binding {
        target: marketPage.page
        property: "riseColor"
        value: AppPalette.rise
    }
    Binding {
        target: marketPage.page
        property: "fallColor"
        value: AppPalette.fall
    }
    Binding {
        target: marketPage.page
        property: "neutralColor"
        value: AppPalette.textSecondary
    }
    Binding {
        target: marketPage.page
        property: "sortTriangleDimColor"
        value: AppPalette.textHint
    }

    ColumnLayout {
        objectName: "marketSignedOutLock"
        visible: !marketPage.page.signedIn
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 320)
        spacing: 10

        AppIcon {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            name: "lock"
            color: AppPalette.textSecondary
        }
        Text {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: "请先登录后查看排行"
            color: AppPalette.textPrimary
            font.pixelSize: 16
            font.weight: Font.Bold
            wrapMode: Text.Wrap
        }
        Text {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: "登录后即可查看基金排行、估算涨幅和真实涨幅"
            color: AppPalette.textSecondary
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
    }

    ColumnLayout {
        visible: marketPage.page.signedIn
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

            BusyIndicator {
                objectName: "marketInitialLoader"
                anchors.centerIn: parent
                running: visible
                visible: marketPage.page.bodyState === MarketRankingPageModel.Loading
            }
            PlainText {
                objectName: "marketBodyMessage"
                anchors.centerIn: parent
                width: Math.min(implicitWidth, parent.width - 32)
                visible: marketPage.page.bodyState === MarketRankingPageModel.Message
                text: marketPage.page.bodyMessage
                color: AppPalette.textSecondary
                wrapMode: Text.Wrap
                elide: Text.ElideNone
                horizontalAlignment: Text.AlignHCenter
            }
            MarketRankingTable {
                anchors.fill: parent
                visible: marketPage.page.bodyState === MarketRankingPageModel.Table
                page: marketPage.page
            }
        }
    }
}
