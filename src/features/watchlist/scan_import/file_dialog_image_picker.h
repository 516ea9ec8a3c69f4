#pragma once

#include "core/platform/image_picker.h"

namespace varnelo {

class UiPort;

// The desktop host of the image picker: the system's file dialog (ImageFileDialog.qml) opened
// through the UI port, then the chosen files read with the size cap. One pick at a time: a second
// one while the dialog is open is refused as busy. `port` must outlive the host.
class FileDialogImagePickerHost final : public ImagePickerHost {
public:
    static const QString kDialogKind;

    explicit FileDialogImagePickerHost(UiPort& port)
        : port_(port) {}

    QCoro::Task<QVariant> pickImages() override;

private:
    UiPort& port_;
    std::shared_ptr<bool> busy_ = std::make_shared<bool>(false);
};

} // namespace varnelo
