import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// The 我的 page of the pager until the profile screen fills it in: who is signed in, the status
// line and a plain e-mail code sign-in while signed out.
Item {
    id: page
    required property AppScope scope
    property bool active: false
    readonly property VarneloStateModel appState: scope.state
    property string failureText: ""

    objectName: "profile-page"

    Connections {
        target: page.appState

        function onOperationFinished(operation, ok, failureText) {
            page.failureText = ok ? "" : failureText
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        PageSubHeader {
            Layout.fillWidth: true
            title: "我的"
            subtitle: "登录、同步、刷新和版本管理"
            iconName: "person"
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 16
            spacing: 12

            RowLayout {
                Layout.fillWidth: true
                Label {
                    objectName: "homeUserText"
                    Layout.fillWidth: true
                    text: page.appState.signedIn ? page.appState.userEmail : "未登录"
                    textFormat: Text.PlainText
                    color: AppPalette.textPrimary
                    font.pixelSize: 15
                }
                AppButton {
                    objectName: "signOutButton"
                    visible: page.appState.signedIn
                    kind: "outlined"
                    text: "退出登录"
                    onClicked: page.appState.signOut()
                }
            }

            Label {
                objectName: "homeStatusText"
                Layout.fillWidth: true
                text: page.appState.statusText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: AppPalette.textSecondary
            }

            Label {
                objectName: "homeOverlayText"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.appState.overlayText
                textFormat: Text.PlainText
                color: AppPalette.textSecondary
            }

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

                    AppButton {
                        objectName: "sendCodeButton"
                        kind: "outlined"
                        text: "发送验证码"
                        onClicked: page.appState.sendOtp(emailField.text)
                    }
                }

                AppButton {
                    objectName: "verifyCodeButton"
                    Layout.fillWidth: true
                    kind: "filled"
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
                    color: AppPalette.error
                }
            }

            Item {
                Layout.fillHeight: true
            }
        }
    }
}
