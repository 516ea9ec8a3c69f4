import QtQuick
import Varnelo

// A tab's content, built the first time its tab shows and kept from then on: the page's first
// frame builds only the tabs on screen (the hidden charts, lists and their readers wait).
Loader {
    id: tab

    property bool shown: false

    visible: shown
    active: false

    // A latch: once shown, built for good (a hidden tab keeps its state, as before).
    Binding on active {
        when: tab.shown
        value: true
        restoreMode: Binding.RestoreNone
    }
}
