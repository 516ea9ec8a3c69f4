import QtQuick
import Varnelo

// The tab contents of one strip, stacked: each child binds its own `visible` to `currentIndex`.
// The height follows the shown child through a short animation, so the column below grows or
// shrinks smoothly when tabs of different height swap.
Item {
    id: content

    property int currentIndex: 0
    property Item shownItem: null
    // Off until the first layout, so the page opens at its full height.
    property bool animated: false
    default property alias tabs: holder.data

    implicitHeight: shownItem ? shownItem.implicitHeight : 0
    clip: true

    Behavior on implicitHeight {
        enabled: content.animated
        NumberAnimation { duration: 200; easing.type: Easing.OutCubic }
    }
    Component.onCompleted: animated = true

    Item {
        id: holder
        width: content.width
        height: content.height
    }
}
