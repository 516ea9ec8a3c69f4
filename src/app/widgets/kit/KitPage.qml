import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varnelo

// Every shared component on one page, for development and the screen grabber (each theme).
Rectangle {
    id: page
    property AppThemeModeController themeController
    property SnackBarService snackBars
    property QmlUiPort uiPort
    property KitDemoFlow demo

    readonly property var themeOptions: [
        { value: "mist-purple", label: "雾紫" },
        { value: "almond-warm", label: "杏暖" },
        { value: "steel-blue", label: "钢蓝" },
        { value: "coral-ivory", label: "珊瑚" },
        { value: "dark", label: "深色" }
    ]
    readonly property var tagThemes: ["green", "orange", "purple", "red", "blue", "cyan", "sky",
        "amber", "lime", "teal", "indigo", "violet", "pink", "rose", "default"]
    readonly property var swatches: ["primary", "primaryStrong", "primarySoft", "surfaceMuted",
        "surfaceStrong", "surfaceAlt", "textPrimary", "textSecondary", "textHint", "border",
        "selectedBackground", "rise", "fall", "warning", "accent", "surface", "pageBackground",
        "strongFill"]

    function setTheme(mode) {
        if (themeController)
            themeController.setMode(mode)
    }

    objectName: "kitPage"
    color: AppPalette.pageBackground
    implicitWidth: 960
    implicitHeight: 1400

    component SectionTitle: PlainText {
        Layout.fillWidth: true
        Layout.topMargin: 10
        font.pixelSize: 15
        font.weight: Font.Bold
    }

    component Card: Rectangle {
        default property alias content: cardColumn.data
        Layout.fillWidth: true
        implicitHeight: cardColumn.implicitHeight + 24
        radius: 8
        color: AppPalette.surface
        border.color: AppPalette.border
        border.width: 1
        ColumnLayout {
            id: cardColumn
            anchors.fill: parent
            anchors.margins: 12
            spacing: 10
        }
    }

    MobileWebHeader {
        id: header
        objectName: "kitHeader"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        onToggleTheme: if (page.themeController) page.themeController.cycle()
        onSearch: if (page.snackBars) page.snackBars.show("搜索：在自选页打开")
        onOpenSettings: if (page.snackBars) page.snackBars.show("设置：切换到“我的”")
    }

    Flickable {
        id: scroller
        objectName: "kitScroller"
        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentHeight: content.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: content
            x: 16
            y: 12
            width: scroller.width - 32
            spacing: 10

            PageSubHeader {
                objectName: "kitRankingSubHeader"
                Layout.fillWidth: true
                title: "基金排行"
                subtitle: "估算涨幅与真实涨幅排行"
                iconName: "bar-chart"
            }
            PageSubHeader {
                objectName: "kitProfileSubHeader"
                Layout.fillWidth: true
                title: "我的"
                subtitle: "   "
                iconName: "person"
            }
            BackHeader {
                objectName: "kitBackHeader"
                Layout.fillWidth: true
                title: "编辑持仓"
                onBack: if (page.snackBars) page.snackBars.show("返回上一页")
            }

            SectionTitle { text: "主题" }
            SegmentedButton {
                objectName: "kitThemeSegments"
                Layout.fillWidth: true
                options: page.themeOptions
                currentValue: AppPalette.mode
                onActivated: (value) => page.setTheme(value)
            }

            Card {
                objectName: "kitSwatches"
                GridLayout {
                    Layout.fillWidth: true
                    columns: Math.max(2, Math.floor(width / 150))
                    columnSpacing: 8
                    rowSpacing: 6
                    Repeater {
                        model: page.swatches
                        delegate: RowLayout {
                            required property string modelData
                            spacing: 6
                            Layout.fillWidth: true
                            Rectangle {
                                width: 22
                                height: 22
                                radius: 6
                                color: AppPalette[modelData]
                                border.color: AppPalette.border
                                border.width: 1
                            }
                            PlainText {
                                Layout.fillWidth: true
                                text: modelData
                                font.pixelSize: 11
                                color: AppPalette.textSecondary
                            }
                        }
                    }
                }
            }

            SectionTitle { text: "按钮与选择" }
            Card {
                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    AppButton { objectName: "kitFilledButton"; kind: "filled"; text: "保存" }
                    AppButton { objectName: "kitOutlinedButton"; kind: "outlined"; text: "取消" }
                    AppButton { objectName: "kitTextButton"; kind: "text"; text: "了解更多" }
                    AppButton { objectName: "kitDangerButton"; kind: "filled"; danger: true; text: "删除分组" }
                    AppButton { objectName: "kitDisabledButton"; kind: "filled"; enabled: false; text: "同步中" }
                    AppButton { objectName: "kitIconButton"; kind: "outlined"; iconName: "cloud-download"; text: "远端更新本地" }
                    AppButton { objectName: "kitIconTextButton"; kind: "text"; danger: true; iconName: "trash"; text: "删除" }
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    Repeater {
                        model: ["全部", "持仓", "天天基金", "支付宝"]
                        delegate: AppChip {
                            required property string modelData
                            required property int index
                            objectName: "kitChip" + index
                            text: modelData
                            selected: index === 1
                        }
                    }
                }
                SwitchRow {
                    objectName: "kitSwitchRow"
                    Layout.fillWidth: true
                    title: "自动刷新"
                    subtitle: "交易时段每 30 秒刷新估值"
                    checked: true
                }
            }

            SectionTitle { text: "状态与标签" }
            Card {
                StatusRow { Layout.fillWidth: true; tone: "info"; text: "已登录，数据将同步到云端" }
                StatusRow { Layout.fillWidth: true; tone: "success"; text: "已同步到云端" }
                StatusRow { Layout.fillWidth: true; tone: "warning"; text: "发现新版本 1.2.0" }
                StatusRow { Layout.fillWidth: true; tone: "error"; text: "已保存本地，云端同步失败" }
                Flow {
                    Layout.fillWidth: true
                    spacing: 6
                    Repeater {
                        model: page.tagThemes
                        delegate: TagPill {
                            required property string modelData
                            label: modelData === "default" ? "默认" : modelData
                            theme: modelData
                        }
                    }
                }
                RowLayout {
                    spacing: 16
                    PlainText { objectName: "kitRiseText"; text: "+1.23%"; color: AppPalette.rise; font.weight: Font.Bold }
                    PlainText { objectName: "kitFallText"; text: "-0.45%"; color: AppPalette.fall; font.weight: Font.Bold }
                    PlainText { text: "--"; color: AppPalette.textMuted }
                    Column {
                        spacing: 2
                        TriangleIcon { width: 8; height: 5; pointingUp: true; color: "#22C7E8" }
                        TriangleIcon { width: 8; height: 5; pointingUp: false; color: AppPalette.textHint }
                    }
                }
                PlainText {
                    objectName: "kitOutsideText"
                    Layout.fillWidth: true
                    text: "外部文字：<img src=\"x.png\"> <b>不是粗体</b> 易方达蓝筹精选混合"
                    color: AppPalette.textSecondary
                }
            }

            SectionTitle { text: "头像" }
            Card {
                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    Repeater {
                        model: 23
                        delegate: UserAvatar {
                            required property int index
                            avatarIndex: index
                        }
                    }
                }
            }

            SectionTitle { text: "阴影" }
            Card {
                objectName: "kitShadows"
                Row {
                    Layout.fillWidth: true
                    Layout.margins: 12
                    spacing: 28
                    Item {
                        width: 150
                        height: 70
                        SoftShadow {
                            objectName: "kitCardShadow"
                            anchors.fill: shadowCard
                            anchors.margins: -reach
                            radius: shadowCard.radius
                            blur: 10
                            offsetY: 3
                        }
                        Rectangle {
                            id: shadowCard
                            anchors.fill: parent
                            radius: 10
                            color: AppPalette.surface
                            PlainText { anchors.centerIn: parent; text: "浮层卡片"; font.pixelSize: 12 }
                        }
                    }
                    Item {
                        width: 52
                        height: 26
                        anchors.verticalCenter: parent.verticalCenter
                        SoftShadow {
                            objectName: "kitButtonShadow"
                            anchors.fill: shadowButton
                            anchors.margins: -reach
                            radius: shadowButton.radius
                            blur: 6
                            offsetY: 2
                            color: AppPalette.brandAccent
                            opacity: 0.3
                        }
                        Rectangle {
                            id: shadowButton
                            anchors.fill: parent
                            radius: 9
                            color: AppPalette.accentSoft
                            PlainText { anchors.centerIn: parent; text: "6月"; color: AppPalette.brandAccent; font.pixelSize: 12 }
                        }
                    }
                }
            }

            SectionTitle { text: "输入控件" }
            Card {
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    TextField {
                        Layout.fillWidth: true
                        placeholderText: "基金代码或名称"
                        placeholderTextColor: AppPalette.textHint
                        color: AppPalette.textPrimary
                    }
                    ComboBox { model: ["0.5 分钟", "1 分钟", "2 分钟", "5 分钟"] }
                    CheckBox { text: "隐藏金额"; checked: true }
                    BusyIndicator { running: true; implicitWidth: 36; implicitHeight: 36 }
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    FilledInput {
                        objectName: "kitFilledInput"
                        Layout.fillWidth: true
                        hint: "买入金额"
                    }
                    FilledInput {
                        Layout.fillWidth: true
                        text: "1000.0"
                    }
                }
            }

            SectionTitle { text: "对话框与提示" }
            Card {
                Flow {
                    Layout.fillWidth: true
                    spacing: 8
                    AppButton {
                        objectName: "kitOpenRename"
                        kind: "outlined"
                        text: "改名流程：" + (page.demo ? page.demo.groupName : "")
                        onClicked: if (page.demo) page.demo.startRename()
                    }
                    AppButton {
                        objectName: "kitOpenSheet"
                        kind: "outlined"
                        text: "底部菜单"
                        onClicked: choiceSheet.open()
                    }
                    AppButton {
                        objectName: "kitOpenForbidding"
                        kind: "outlined"
                        text: "必须回答的对话框"
                        onClicked: forbiddingDialog.open()
                    }
                    AppButton {
                        objectName: "kitOpenDatePicker"
                        kind: "outlined"
                        text: "选择日期"
                        onClicked: datePicker.open()
                    }
                    AppButton {
                        objectName: "kitShowSnack"
                        kind: "text"
                        text: "显示提示"
                        onClicked: if (page.snackBars) page.snackBars.show("已保存本地，云端同步失败")
                    }
                }
            }
        }
    }

    ChoiceSheet {
        id: choiceSheet
        objectName: "kitChoiceSheet"
        title: "选择分组"
        options: [
            { value: "", label: "全部" },
            { value: "g1", label: "稳健组合" },
            { value: "g2", label: "行业主题" }
        ]
        current: "g1"
        onFinished: (accepted, value) => {
            if (accepted && page.snackBars)
                page.snackBars.show("已选择：" + value)
        }
    }

    DialogFrame {
        id: forbiddingDialog
        objectName: "kitForbiddingDialog"
        title: "需要更新"
        dismissible: false
        showCancel: false
        confirmText: "立即更新"
        PlainText {
            Layout.fillWidth: true
            text: "当前版本过旧，更新后才能继续使用。"
            wrapMode: Text.Wrap
            elide: Text.ElideNone
        }
    }

    DatePickerDialog {
        id: datePicker
        objectName: "kitDatePicker"
        firstDate: "2020-01-01"
        lastDate: "2026-03-02"
        initialDate: "2026-02-14"
        today: "2026-03-02"
        onFinished: (accepted, value) => {
            if (accepted && page.snackBars)
                page.snackBars.show("已选择：" + value)
        }
    }
}
