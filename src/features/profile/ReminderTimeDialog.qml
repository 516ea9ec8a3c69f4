import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Varnelo

// Two wheels, hours and minutes, snapping to whole items. A tap outside does not close it.
DialogFrame {
    id: dialog
    property int hour: 14
    property int minute: 30

    objectName: "reminderTimeDialog"
    title: "选择提醒时间"
    dismissible: false
    preferredWidth: 320
    value: ({ "hour": hourWheel.currentIndex, "minute": minuteWheel.currentIndex })

    component Wheel: Tumbler {
        id: wheel
        property int start: 0
        Layout.preferredWidth: 72
        Layout.preferredHeight: 46 * 5
        visibleItemCount: 5
        wrap: true
        Component.onCompleted: currentIndex = start
        onStartChanged: currentIndex = start
        delegate: Text {
            required property int index
            readonly property bool selected: index === wheel.currentIndex
            text: (index < 10 ? "0" : "") + index
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            height: 46
            font.pixelSize: selected ? 24 : 17
            font.weight: selected ? Font.Bold : Font.Normal
            color: selected ? AppPalette.primary : AppPalette.textMuted
            opacity: 1.0 - Math.abs(Tumbler.displacement) / (wheel.visibleItemCount / 2 + 0.5)
        }
    }

    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        spacing: 8
        Wheel { id: hourWheel; objectName: "reminderHourWheel"; model: 24; start: dialog.hour }
        PlainText { text: ":"; font.pixelSize: 24; font.weight: Font.Bold }
        Wheel { id: minuteWheel; objectName: "reminderMinuteWheel"; model: 60; start: dialog.minute }
    }
}
