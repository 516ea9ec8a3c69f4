#pragma once

#include "core/errors/app_exception.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

// One image the user picked. `name` is "image.jpg" when the host gave a blank one.
struct PickedImage {
    std::string name;
    QByteArray bytes;
    std::optional<std::string> mimeType;
};

// What a flow asks of the host to get screenshots: the user's images, possibly none. Fails with
// an AppException whose message is a ready Chinese text.
class ImagePicker {
public:
    virtual ~ImagePicker() = default;
    virtual QCoro::Task<std::vector<PickedImage>> pickImages() = 0;
};

// A refusal of the host side of the picker: a code and a message word ("image_too_large", ...).
class ImagePickerHostError : public AppException {
public:
    ImagePickerHostError(std::string code, std::string message)
        : AppException(message)
        , code_(std::move(code)) {}
    const std::string& code() const { return code_; }

private:
    std::string code_;
};

// The host side: the picked images as a null or a list whose elements that are maps each hold
// "name", "path", "mimeType" (text or absent) and "bytes" (a byte array). Fails with
// ImagePickerHostError.
class ImagePickerHost {
public:
    virtual ~ImagePickerHost() = default;
    virtual QCoro::Task<QVariant> pickImages() = 0;
};

// The text of a host refusal: by its message word first, else the message itself, else by code.
std::string imagePickerErrorMessage(std::string_view code, std::string_view message);

// The host's answer as picked images: blank names become "image.jpg", images without bytes are
// dropped. A map whose "bytes" is no byte array, or whose "name", "path" or "mimeType" is neither
// text nor absent, fails the whole answer (AppException "图片选择器返回的数据无效").
std::vector<PickedImage> readPickedImages(const QVariant& reply);

// An ImagePicker over a host: normalises its answer and turns its refusals into texts.
class HostImagePicker final : public ImagePicker {
public:
    explicit HostImagePicker(ImagePickerHost& host)
        : host_(host) {}
    QCoro::Task<std::vector<PickedImage>> pickImages() override;

private:
    ImagePickerHost& host_;
};

// Largest image the desktop host reads.
inline constexpr qint64 kMaxPickedImageBytes = qint64(10) * 1024 * 1024;

// The desktop host's reading of the files the user chose, as the host answer: each file's size is
// checked before it is opened, so a file above kMaxPickedImageBytes is never read
// (ImagePickerHostError "image_too_large"); others: "image_open_failed", "image_read_failed",
// "image_empty". The MIME type is the one its name suggests, when an image type.
QVariant readImageFilesForPicker(const QStringList& paths);

} // namespace varnelo
