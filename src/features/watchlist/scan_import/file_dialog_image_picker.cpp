/*
 * Asks for images through the UI port's file dialog, one request at a time under a busy flag, and
 * returns the chosen local files' data, or an invalid QVariant when the dialog is not accepted.
 */
#include "features/watchlist/scan_import/file_dialog_image_picker.h"

#include "app/widgets/ui_port.h"

#include <QUrl>

namespace varnelo {

const QString FileDialogImagePickerHost::kDialogKind =
    QStringLiteral("qrc:/Varnelo/features/watchlist/scan_import/ImageFileDialog.qml");

QCoro::Task<QVariant> FileDialogImagePickerHost::pickImages() {
    // The coroutine holds its own share of the flag, so it can still clear it after the wait if
    // the host is gone by then.
    const std::shared_ptr<bool> busy = busy_;
    if (*busy) {
        throw ImagePickerHostError("native_image_picker_busy", "image_picker_busy");
    }
    *busy = true;
    UiResult answer;
    try {
        auto asking = port_.request({kDialogKind, {}});
        answer = co_await std::move(asking);
    } catch (...) {
        *busy = false;
        throw;
    }
    *busy = false;
    if (!answer.accepted) {
        co_return QVariant();
    }
    QStringList paths;
    for (const QVariant& url : answer.value.toList()) {
        const QUrl parsed(url.toString());
        // Only local files: the dialog hands out file URLs.
        if (parsed.isLocalFile()) {
            paths.push_back(parsed.toLocalFile());
        }
    }
    co_return readImageFilesForPicker(paths);
}

} // namespace varnelo
