import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The shell until its own screen lands: who is signed in, the status line, the groups and the
// followed funds of the published state, and a plain e-mail code sign-in while signed out.
Page {
    id: page

    required property AppScope scope
    readonly property VarneloStateModel appState: scope.state
    property string failureText: ""

    objectName: "homeShellPage"

    Connections {
        target: page.appState

        function onOperationFinished(operation, ok, failureText) {
            page.failureText = ok ? "" : failureText
        }
    }

    header: ToolBar {
        objectName: "homeTopBar"

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 8

            Label {
                text: "Varnelo"
                font.pixelSize: 20
                font.bold: true
            }

            Item {
                Layout.fillWidth: true
            }

            Label {
                objectName: "homeUserText"
                text: page.appState.signedIn ? page.appState.userEmail : "未登录"
                textFormat: Text.PlainText
            }

            ToolButton {
                objectName: "signOutButton"
                visible: page.appState.signedIn
                text: "退出登录"
                onClicked: page.appState.signOut()
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        Label {
            objectName: "homeStatusText"
            Layout.fillWidth: true
            text: page.appState.statusText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            opacity: 0.7
        }

        Label {
            objectName: "homeOverlayText"
            Layout.fillWidth: true
            visible: text.length > 0
            text: page.appState.overlayText
            textFormat: Text.PlainText
        }

        // Sign-in while signed out.
        ColumnLayout {
            objectName: "signInForm"
            visible: !page.appState.signedIn
            Layout.maximumWidth: 420
            spacing: 8

            TextField {
                id: emailField
                objectName: "signInEmailField"
                Layout.fillWidth: true
                placeholderText: "邮箱"
                inputMethodHints: Qt.ImhEmailCharactersOnly
            }

            RowLayout {
                Layout.fillWidth: true

                TextField {
                    id: codeField
                    objectName: "signInCodeField"
                    Layout.fillWidth: true
                    placeholderText: "验证码"
                }

                Button {
                    objectName: "sendCodeButton"
                    text: "发送验证码"
                    onClicked: page.appState.sendOtp(emailField.text)
                }
            }

            Button {
                objectName: "verifyCodeButton"
                Layout.fillWidth: true
                highlighted: true
                text: "登录"
                onClicked: page.appState.verifyOtp(emailField.text, codeField.text)
            }

            Label {
                objectName: "signInFailureText"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.failureText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: "#D24B40"
            }
        }

        // The user's groups.
        ListView {
            objectName: "groupList"
            visible: page.appState.signedIn
            Layout.fillWidth: true
            Layout.preferredHeight: 40
            orientation: ListView.Horizontal
            spacing: 8
            model: page.appState.groups

            delegate: Frame {
                required property string name
                required property int fundCount

                padding: 8

                Label {
                    text: name + " · " + fundCount
                    textFormat: Text.PlainText
                }
            }
        }

        Label {
            objectName: "fundCountText"
            visible: page.appState.signedIn
            text: "自选基金 " + page.appState.funds.count + " 只 · 持仓 " + page.appState.portfolioRows.count + " 条"
        }

        ListView {
            objectName: "fundList"
            visible: page.appState.signedIn
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: page.appState.funds
            ScrollBar.vertical: ScrollBar {}

            delegate: ItemDelegate {
                required property string code
                required property string name
                required property string changeText

                objectName: "fundRow_" + code
                width: ListView.view.width
                onClicked: page.scope.router.push(page.scope.router.fundLocation(code, ""))

                contentItem: RowLayout {
                    spacing: 12

                    Label {
                        Layout.fillWidth: true
                        text: name
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                    }

                    Label {
                        text: code
                        textFormat: Text.PlainText
                        opacity: 0.6
                    }

                    Label {
                        Layout.preferredWidth: 80
                        horizontalAlignment: Text.AlignRight
                        text: changeText
                    }
                }
            }
        }

        Item {
            visible: !page.appState.signedIn
            Layout.fillHeight: true
        }
    }
}
