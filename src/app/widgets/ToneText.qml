import QtQuick
import Varnelo

// A one-line figure in the colour of its tone name ("primary", "muted", "rise", "fall").
PlainText {
    property string tone: "primary"

    color: tone === "rise" ? AppPalette.rise
         : tone === "fall" ? AppPalette.fall
         : tone === "muted" ? AppPalette.textMuted
         : AppPalette.textPrimary
}
