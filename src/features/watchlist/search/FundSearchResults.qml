import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The results area shown instead of the page's list while the search field holds text.
Item {
    id: area
    required property FundSearchModel searchModel

    BusyIndicator {
        objectName: "fundSearchSpinner"
        anchors.centerIn: parent
        visible: area.searchModel.resultView === FundSearchModel.Spinner
        running: visible
    }

    PlainText {
        objectName: "fundSearchNoMatch"
        anchors.centerIn: parent
        visible: area.searchModel.resultView === FundSearchModel.NoMatch
        text: "未找到匹配的基金"
        color: AppPalette.textSecondary
    }

    ListView {
        objectName: "fundSearchResultList"
        anchors.fill: parent
        anchors.margins: 12
        visible: area.searchModel.resultView === FundSearchModel.Results
        clip: true
        spacing: 8
        model: area.searchModel.results

        delegate: Rectangle {
            id: tile
            required property string code
            required property string name
            required property bool alreadyAdded
            objectName: "fundSearchResult_" + code
            width: ListView.view.width
            height: 52
            radius: 12
            color: AppPalette.surface
            border.width: 1
            border.color: AppPalette.border

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 14
                anchors.rightMargin: 10
                spacing: 8
                PlainText {
                    objectName: "fundSearchResultName"
                    Layout.maximumWidth: Math.max(40, tile.width - 180)
                    text: tile.name
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 14
                    font.weight: Font.Bold
                }
                PlainText {
                    Layout.fillWidth: true
                    text: "（" + tile.code + "）"
                    color: AppPalette.textMuted
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 13
                }
                Rectangle {
                    objectName: "fundSearchAddButton"
                    Layout.preferredWidth: 64
                    Layout.preferredHeight: 30
                    radius: 15
                    color: tile.alreadyAdded ? AppPalette.inputFill : AppPalette.brandAccent
                    PlainText {
                        anchors.centerIn: parent
                        text: "添加到"
                        font.pixelSize: 13
                        color: tile.alreadyAdded ? AppPalette.textMuted : "white"
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: area.searchModel.addResult(tile.code)
                    }
                }
            }
        }
    }
}
