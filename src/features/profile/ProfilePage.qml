import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varnelo

// The 我的 page: account (sign-in forms while signed out), system settings, reminders, manual sync,
// version and sign-out. Everything it shows and does is the page model's; this file lays it out.
Item {
    id: page
    required property ProfilePageModel model
    required property VarneloStateModel appState
    readonly property ProfileAccountModel account: model.account
    readonly property ProfileReminderModel reminder: model.reminder

    objectName: "profile-page"

    component FormField: TextField {
        Layout.fillWidth: true
        Layout.preferredHeight: 40
        font.pixelSize: 14
        topPadding: 8
        bottomPadding: 8
    }

    component ModeTab: Rectangle {
        id: tab
        property ProfileAccountModel account
        property string mode
        property string label
        readonly property bool selected: account !== null && account.loginMode === mode
        objectName: "loginModeTab_" + mode
        Layout.fillWidth: true
        Layout.fillHeight: true
        radius: 8
        color: selected ? AppPalette.brandAccent : "transparent"
        Behavior on color { ColorAnimation { duration: 200 } }
        PlainText {
            anchors.centerIn: parent
            text: tab.label
            font.pixelSize: 13
            font.weight: tab.selected ? Font.Bold : Font.Normal
            color: tab.selected ? "white" : AppPalette.textSecondary
        }
        MouseArea {
            anchors.fill: parent
            onClicked: tab.account.selectMode(tab.mode)
        }
    }

    component CardHeading: RowLayout {
        property string text
        property string icon
        spacing: 6
        AppIcon { name: parent.icon; color: AppPalette.textPrimary; implicitWidth: 18; implicitHeight: 18 }
        PlainText { text: parent.text; font.pixelSize: 14; font.weight: Font.Bold }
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

        BusyIndicator {
            Layout.alignment: Qt.AlignCenter
            Layout.fillHeight: true
            visible: page.appState.loading
            running: visible
        }

        ScrollView {
            id: scroller
            objectName: "profileScroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !page.appState.loading
            contentWidth: availableWidth
            clip: true

            ColumnLayout {
                width: Math.min(scroller.availableWidth - 32, 680)
                x: Math.max(16, (scroller.availableWidth - width) / 2)
                spacing: 12

                Item { implicitHeight: 4 }

                // ---- Account.
                ProfileCard {
                    objectName: "accountCard"
                    spacing: 10

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        UserAvatar {
                            id: avatar
                            objectName: "profileAvatar"
                            implicitWidth: 40
                            implicitHeight: 40
                            email: page.model.userEmail
                            avatarIndex: page.model.avatarIndex
                            MouseArea {
                                anchors.fill: parent
                                enabled: page.model.avatarTappable
                                hoverEnabled: true
                                cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                                onClicked: page.model.advanceAvatar()
                                ToolTip.visible: enabled && containsMouse
                                ToolTip.text: "点击更换头像"
                            }
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            PlainText {
                                objectName: "homeUserText"
                                Layout.fillWidth: true
                                text: page.model.accountName
                                font.pixelSize: 14
                                font.weight: Font.Bold
                                fontSizeMode: Text.HorizontalFit
                                minimumPixelSize: 9
                            }
                            PlainText {
                                objectName: "loginModeHint"
                                Layout.fillWidth: true
                                visible: !page.model.signedIn
                                text: page.account.modeHint
                                font.pixelSize: 12
                                color: AppPalette.textSecondary
                            }
                        }
                    }

                    ColumnLayout {
                        objectName: "signInForm"
                        Layout.fillWidth: true
                        visible: !page.model.signedIn
                        spacing: 10

                        Rectangle {
                            Layout.fillWidth: true
                            Layout.preferredHeight: 38
                            radius: 10
                            color: AppPalette.inputFill
                            RowLayout {
                                anchors.fill: parent
                                anchors.margins: 3
                                spacing: 3
                                ModeTab { account: page.account; mode: "username"; label: "用户名密码" }
                                ModeTab { account: page.account; mode: "email"; label: "邮箱验证码" }
                                ModeTab { account: page.account; mode: "register"; label: "注册账号" }
                            }
                        }

                        Item { implicitHeight: 2 }

                        // Username and password.
                        ColumnLayout {
                            objectName: "usernameForm"
                            Layout.fillWidth: true
                            visible: page.account.loginMode === "username"
                            spacing: 10
                            FormField {
                                id: identifierField
                                objectName: "identifierField"
                                placeholderText: "用户名或绑定邮箱"
                                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                                text: page.account.identifier
                                onTextEdited: page.account.identifier = text
                                Keys.onReturnPressed: passwordField.forceActiveFocus()
                                Keys.onEnterPressed: passwordField.forceActiveFocus()
                            }
                            FormField {
                                id: passwordField
                                objectName: "passwordField"
                                rightPadding: 40
                                placeholderText: "密码（8-128 位）"
                                echoMode: page.account.passwordVisible ? TextInput.Normal : TextInput.Password
                                text: page.account.password
                                onTextEdited: page.account.password = text
                                Keys.onReturnPressed: page.account.submitUsernameLogin()
                                Keys.onEnterPressed: page.account.submitUsernameLogin()

                                // The eye at the field's end: crossed while the password shows.
                                ToolButton {
                                    objectName: "passwordVisibilityButton"
                                    anchors.right: parent.right
                                    anchors.verticalCenter: parent.verticalCenter
                                    implicitWidth: 36
                                    implicitHeight: 36
                                    focusPolicy: Qt.NoFocus
                                    onClicked: page.account.passwordVisible = !page.account.passwordVisible
                                    contentItem: AppIcon {
                                        name: page.account.passwordVisible ? "eye-off" : "eye"
                                        color: AppPalette.textSecondary
                                    }
                                    ToolTip.visible: hovered
                                    ToolTip.text: page.account.passwordVisible ? "隐藏密码" : "显示密码"
                                }
                            }
                            ProfileMessageBox { objectName: "usernameErrorBox"; text: page.account.loginError }
                            AppButton {
                                objectName: "usernameLoginButton"
                                Layout.fillWidth: true
                                Layout.topMargin: 2
                                Layout.preferredHeight: 40
                                kind: "filled"
                                iconName: "sign-in"
                                enabled: !page.account.submitting
                                text: page.account.submitting ? "登录中…" : "登录"
                                onClicked: page.account.submitUsernameLogin()
                            }
                        }

                        // E-mail code.
                        ColumnLayout {
                            objectName: "emailForm"
                            Layout.fillWidth: true
                            visible: page.account.loginMode === "email"
                            spacing: 10
                            FormField {
                                objectName: "signInEmailField"
                                placeholderText: "邮箱"
                                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                                text: page.account.email
                                onTextEdited: page.account.email = text
                            }
                            ProfileMessageBox {
                                objectName: "signInFailureText"
                                visible: text.length > 0 && !page.account.codeSent
                                text: page.account.loginError
                            }
                            ProfileMessageBox {
                                objectName: "emailInfoBox"
                                error: false
                                text: page.account.loginInfo
                            }
                            RowLayout {
                                Layout.fillWidth: true
                                spacing: 8
                                FormField {
                                    objectName: "signInCodeField"
                                    placeholderText: "验证码"
                                    inputMethodHints: Qt.ImhDigitsOnly
                                    text: page.account.code
                                    onTextEdited: page.account.code = text
                                    Keys.onReturnPressed: page.account.verifyEmailCode()
                                }
                                AppButton {
                                    objectName: "sendCodeButton"
                                    kind: "filled"
                                    enabled: !page.account.submitting && !page.account.codeSent
                                    text: "获取验证码"
                                    onClicked: page.account.sendEmailCode()
                                }
                                AppButton {
                                    objectName: "verifyCodeButton"
                                    kind: "filled"
                                    enabled: !page.account.submitting
                                    text: "登录"
                                    onClicked: page.account.verifyEmailCode()
                                }
                            }
                            ProfileMessageBox {
                                objectName: "emailCodeErrorBox"
                                visible: text.length > 0 && page.account.codeSent
                                text: page.account.loginError
                            }
                        }

                        // Registration.
                        ColumnLayout {
                            objectName: "registerForm"
                            Layout.fillWidth: true
                            visible: page.account.loginMode === "register"
                            spacing: 10
                            FormField {
                                objectName: "registerEmailField"
                                placeholderText: "邮箱"
                                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                                text: page.account.email
                                onTextEdited: page.account.email = text
                            }
                            FormField {
                                objectName: "registerUsernameField"
                                placeholderText: "用户名（6-32位字母、数字、下划线）"
                                text: page.account.registerUsername
                                onTextEdited: page.account.registerUsername = text
                            }
                            FormField {
                                objectName: "registerPasswordField"
                                placeholderText: "密码（8-128位）"
                                echoMode: page.account.passwordVisible ? TextInput.Normal : TextInput.Password
                                text: page.account.registerPassword
                                onTextEdited: page.account.registerPassword = text
                            }
                            FormField {
                                objectName: "registerConfirmField"
                                placeholderText: "确认密码"
                                echoMode: page.account.passwordVisible ? TextInput.Normal : TextInput.Password
                                text: page.account.registerConfirm
                                onTextEdited: page.account.registerConfirm = text
                            }
                            FormField {
                                objectName: "registerCodeField"
                                visible: page.account.codeSent
                                placeholderText: "邮箱验证码"
                                inputMethodHints: Qt.ImhDigitsOnly
                                text: page.account.code
                                onTextEdited: page.account.code = text
                            }
                            ProfileMessageBox { objectName: "registerInfoBox"; error: false; text: page.account.loginInfo }
                            ProfileMessageBox { objectName: "registerErrorBox"; text: page.account.loginError }
                            AppButton {
                                objectName: "registerButton"
                                Layout.fillWidth: true
                                Layout.topMargin: 2
                                Layout.preferredHeight: 40
                                kind: "filled"
                                enabled: !page.account.submitting
                                text: page.account.codeSent ? "验证并完成注册" : "获取验证码"
                                onClicked: page.account.submitRegistration()
                            }
                        }
                    }
                }

                // ---- System settings.
                ProfileCard {
                    objectName: "settingsCard"
                    spacing: 2
                    CardHeading { text: "系统设置"; icon: "gear" }
                    RowLayout {
                        Layout.fillWidth: true
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 1
                            PlainText { text: "快捷键"; font.pixelSize: 14 }
                            PlainText {
                                objectName: "hotkeyText"
                                Layout.fillWidth: true
                                text: page.model.hotkeySubtitle
                                font.pixelSize: 12
                                color: AppPalette.textSecondary
                            }
                        }
                        ToolButton {
                            objectName: "hotkeyEditButton"
                            implicitWidth: 36
                            implicitHeight: 36
                            onClicked: page.model.editHotkey()
                            contentItem: AppIcon { name: "edit"; color: AppPalette.primary }
                            ToolTip.visible: hovered
                            ToolTip.text: "设置快捷键"
                        }
                    }
                    CompactSwitchRow {
                        objectName: "autoStartRow"
                        Layout.fillWidth: true
                        title: "开机自启"
                        subtitle: "登录 Windows 后自动启动Varnelo"
                        checked: page.model.autoStart
                        onToggled: wanted => page.model.setAutoStart(wanted)
                    }
                    CompactSwitchRow {
                        objectName: "autoRefreshRow"
                        Layout.fillWidth: true
                        title: "自动刷新"
                        subtitle: "按设定间隔刷新基金估值与净值"
                        checked: page.model.autoRefresh
                        onToggled: wanted => page.model.setAutoRefresh(wanted)
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 1
                            PlainText { text: "刷新间隔"; font.pixelSize: 14 }
                            PlainText {
                                objectName: "refreshIntervalText"
                                text: page.model.refreshIntervalSubtitle
                                font.pixelSize: 12
                                color: AppPalette.textSecondary
                            }
                        }
                        Item { Layout.fillWidth: true }
                        ComboBox {
                            id: intervalBox
                            objectName: "refreshIntervalBox"
                            Layout.preferredWidth: 120
                            model: page.model.refreshIntervalOptions
                            enabled: page.model.autoRefresh
                            currentIndex: page.model.refreshIntervalIndex
                            onActivated: index => {
                                intervalBox.currentIndex = Qt.binding(function() { return page.model.refreshIntervalIndex })
                                page.model.setRefreshIntervalIndex(index)
                            }
                        }
                    }
                    CompactSwitchRow {
                        objectName: "autoCheckUpdatesRow"
                        Layout.fillWidth: true
                        title: "自动检查更新"
                        subtitle: "启动时每天自动检查一次新版本"
                        checked: page.model.autoCheckUpdates
                        onToggled: wanted => page.model.setAutoCheckUpdates(wanted)
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Layout.preferredHeight: 44
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 1
                            PlainText { text: "时间戳"; font.pixelSize: 14 }
                            PlainText { text: "中国标准时间（设备时钟）"; font.pixelSize: 12; color: AppPalette.textSecondary }
                        }
                        Item { Layout.fillWidth: true }
                        AppIcon { name: "clock"; color: AppPalette.textSecondary; implicitWidth: 18; implicitHeight: 18 }
                    }
                }

                // ---- Reminders.
                ProfileCard {
                    objectName: "reminderCard"
                    spacing: 4
                    CardHeading { text: "通知设置"; icon: "bell" }
                    PlainText {
                        Layout.fillWidth: true
                        text: "APK 不再发送系统通知，基金阈值由服务端统一通过飞书推送。"
                        font.pixelSize: 12
                        wrapMode: Text.Wrap
                        elide: Text.ElideNone
                    }
                    Item {
                        objectName: "reminderTimeRow"
                        Layout.fillWidth: true
                        implicitHeight: 44
                        opacity: page.reminder.timeRowEnabled ? 1.0 : 0.55
                        RowLayout {
                            anchors.fill: parent
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 1
                                PlainText { text: "提醒时间"; font.pixelSize: 14 }
                                PlainText {
                                    objectName: "reminderTimeText"
                                    text: page.reminder.timeSubtitle
                                    font.pixelSize: 12
                                    color: AppPalette.textSecondary
                                }
                            }
                            Item { Layout.fillWidth: true }
                            AppIcon { name: "clock"; color: AppPalette.textSecondary; implicitWidth: 18; implicitHeight: 18 }
                        }
                        MouseArea {
                            anchors.fill: parent
                            enabled: page.reminder.timeRowEnabled
                            onClicked: page.reminder.pickTime()
                        }
                    }
                    CompactSwitchRow {
                        objectName: "fundReminderRow"
                        Layout.fillWidth: true
                        title: "基金提醒"
                        subtitle: "09:30–16:10 使用估算数据，18:00 后使用真实数据"
                        checked: page.reminder.fundEnabled
                        active: page.reminder.switchEnabled
                        onToggled: wanted => page.reminder.setFundEnabled(wanted)
                    }
                    AppButton {
                        objectName: "feishuLinkButton"
                        kind: "text"
                        iconName: "external"
                        text: "前往网页绑定或测试飞书"
                        onClicked: page.model.openAccountSecurity()
                    }
                }

                // ---- Manual sync.
                ProfileCard {
                    id: syncCard
                    objectName: "syncCard"
                    // A narrow page puts the two buttons under the heading, so their texts stay whole.
                    GridLayout {
                        Layout.fillWidth: true
                        columns: syncCard.width < 440 ? 1 : 2
                        columnSpacing: 10
                        rowSpacing: 8
                        PlainText { Layout.preferredWidth: 96; text: "同步状态"; font.weight: Font.Bold }
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 6
                            AppButton {
                                objectName: "syncPullButton"
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                                kind: "outlined"
                                iconName: "cloud-download"
                                text: "远端更新本地"
                                enabled: page.model.syncButtonsEnabled
                                onClicked: page.model.runSync("remoteToLocal")
                            }
                            AppButton {
                                objectName: "syncPushButton"
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                                kind: "outlined"
                                iconName: "cloud-upload"
                                text: "本地更新远端"
                                enabled: page.model.syncButtonsEnabled
                                onClicked: page.model.runSync("localToRemote")
                            }
                        }
                    }
                    ProfileStatusRow { objectName: "lastSyncRow"; Layout.fillWidth: true; label: "最近同步"; value: page.model.lastSyncText }
                    ProfileStatusRow { objectName: "lastRefreshRow"; Layout.fillWidth: true; label: "最近刷新"; value: page.model.lastRefreshText }
                    ProfileStatusRow {
                        objectName: "lastSyncMessageRow"
                        Layout.fillWidth: true
                        visible: page.model.lastSyncMessage.length > 0
                        label: "最近状态"
                        value: page.model.lastSyncMessage
                        maxLines: 4
                    }
                }

                // ---- Version.
                ProfileCard {
                    objectName: "versionCard"
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        PlainText { Layout.preferredWidth: 96; text: "版本更新"; font.weight: Font.Bold }
                        ToolButton {
                            objectName: "checkUpdateButton"
                            implicitWidth: 32
                            implicitHeight: 32
                            onClicked: page.model.checkForUpdates()
                            contentItem: AppIcon { name: "refresh"; color: AppPalette.primary }
                            ToolTip.visible: hovered
                            ToolTip.text: "检查更新"
                        }
                        Item { Layout.fillWidth: true }
                    }
                    ProfileStatusRow { objectName: "currentVersionRow"; Layout.fillWidth: true; label: "当前版本"; value: page.model.currentVersionText }
                    ProfileStatusRow {
                        objectName: "latestVersionRow"
                        Layout.fillWidth: true
                        visible: page.model.hasUpdate
                        label: "最新版本"
                        value: page.model.latestVersionText
                    }
                }

                AppButton {
                    objectName: "signOutButton"
                    Layout.alignment: Qt.AlignHCenter
                    visible: page.model.signedIn
                    kind: "outlined"
                    text: "退出登录"
                    onClicked: page.model.signOut()
                }

                Item { implicitHeight: 16 }
            }
        }
    }

    // While the cloud loads: a plain layer (no popup, no mouse area) so clicks and scrolls go
    // through to the page.
    Item {
        objectName: "cloudSyncOverlay"
        anchors.fill: parent
        visible: page.model.syncingFromCloud
        Rectangle {
            anchors.fill: parent
            color: Qt.rgba(0, 0, 0, 0.25)
        }
        Rectangle {
            anchors.centerIn: parent
            width: overlayRow.implicitWidth + 32
            height: overlayRow.implicitHeight + 24
            radius: 12
            color: Qt.rgba(0.1, 0.1, 0.12, 0.9)
            RowLayout {
                id: overlayRow
                anchors.centerIn: parent
                spacing: 10
                BusyIndicator { implicitWidth: 20; implicitHeight: 20; running: parent.visible; Material.accent: "white" }
                PlainText {
                    objectName: "cloudSyncOverlayText"
                    text: page.model.overlayMessage
                    color: "white"
                    font.pixelSize: 14
                    font.weight: Font.Bold
                }
            }
        }
    }
}
