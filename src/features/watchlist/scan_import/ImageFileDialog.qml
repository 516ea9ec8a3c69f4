import QtQuick
import QtQuick.Dialogs

// The desktop image picker: the system's file dialog for one or more images, opened through the
// UI port like a sheet. It accepts with the chosen file URLs; C++ reads the files
// (readImageFilesForPicker).
Item {
    id: picker
    signal finished(bool accepted, var value)

    property bool _ended: false
    function open() { dialog.open() }
    function dismiss() { _finish(false, undefined) }
    function _finish(accepted, value) {
        if (_ended)
            return
        _ended = true
        dialog.close()
        finished(accepted, value)
    }

    objectName: "imageFileDialog"

    FileDialog {
        id: dialog
        title: "选择截图"
        fileMode: FileDialog.OpenFiles
        nameFilters: ["图片 (*.png *.jpg *.jpeg *.webp *.bmp)"]
        onAccepted: {
            const urls = []
            for (let i = 0; i < selectedFiles.length; ++i)
                urls.push(selectedFiles[i].toString())
            picker._finish(true, urls)
        }
        onRejected: picker._finish(false, undefined)
    }
}
