import QtQuick
import Varnelo

// Text that never reads its string as markup: fund and manager names, notes, group names and
// messages from servers come from outside and must show literally.
Text {
    textFormat: Text.PlainText
    color: AppPalette.textPrimary
    font.pixelSize: 14
    elide: Text.ElideRight
    verticalAlignment: Text.AlignVCenter
}
