/*
 * Picked images travel from a host's loosely typed QVariant answer to checked PickedImage values.
 * readImageFilesForPicker builds such an answer from file paths, and readPickedImages takes one
 * apart, so the map keys and value types of the two must stay in step. HostImagePicker awaits the
 * host between them and converts its refusals into user texts through imagePickerErrorMessage.
 * Cancelling is no error: a null answer becomes an empty list.
 */
#include "core/platform/image_picker.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QVariantMap>

#include <array>
#include <utility>

namespace varnelo {

namespace {

// An absent key and a null value both pass, which lets a host insert a null "mimeType" when it
// knows no image type.
bool _isTextOrAbsent(const QVariantMap& map, const QString& key) {
    const QVariant value = map.value(key);
    return !value.isValid() || value.isNull() || value.typeId() == QMetaType::QString;
}

QString _pickerTrimmedText(const QVariant& value) {
    return value.typeId() == QMetaType::QString ? value.toString().trimmed() : QString();
}

} // namespace

std::string imagePickerErrorMessage(std::string_view code, std::string_view message) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kByMessage{{
        {"image_open_failed", "无法打开选中的图片"},
        {"image_empty", "选中的图片内容为空"},
        {"image_too_large", "单张图片不能超过 10 MB"},
        {"image_read_failed", "读取选中的图片失败"},
        {"image_read_cancelled", "页面已关闭，图片读取已取消"},
        {"image_picker_unavailable", "无法打开图片选择器"},
        {"image_picker_busy", "图片正在读取，请稍候"},
    }};
    // Trimmed before the lookup, so a padded word still matches and a message of blanks alone
    // counts as empty.
    const std::string trimmed =
        QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size())).trimmed().toStdString();
    // The word wins over the code because it is more specific: "native_image_picker_failed" with
    // "image_too_large" gives the size text, and the code is never looked at.
    for (const auto& [word, text] : kByMessage) {
        if (trimmed == word) {
            return std::string(text);
        }
    }
    if (!trimmed.empty()) {
        return trimmed;
    }
    // Reached only with a blank message, when the code is all that is left to go by.
    if (code == "native_image_picker_busy") {
        return "图片正在读取，请稍候";
    }
    if (code == "native_image_picker_unavailable") {
        return "未找到可用的图片选择器";
    }
    return "读取图片失败";
}

std::vector<PickedImage> readPickedImages(const QVariant& reply) {
    std::vector<PickedImage> images;
    if (!reply.isValid() || reply.isNull()) {
        return images;
    }
    if (reply.typeId() != QMetaType::QVariantList) {
        throw AppException("图片选择器返回的数据无效");
    }
    for (const QVariant& element : reply.toList()) {
        // Elements that are not maps are skipped, whereas a map with wrongly typed fields fails
        // the whole answer.
        if (element.typeId() != QMetaType::QVariantMap) {
            continue;
        }
        const QVariantMap map = element.toMap();
        // The types are checked before the empty-bytes test, so a malformed map fails even when it
        // holds no image data.
        if (map.value(QStringLiteral("bytes")).typeId() != QMetaType::QByteArray ||
            !_isTextOrAbsent(map, QStringLiteral("name")) || !_isTextOrAbsent(map, QStringLiteral("path")) ||
            !_isTextOrAbsent(map, QStringLiteral("mimeType"))) {
            throw AppException("图片选择器返回的数据无效");
        }
        QByteArray bytes = map.value(QStringLiteral("bytes")).toByteArray();
        if (bytes.isEmpty()) {
            continue;
        }
        const QString name = _pickerTrimmedText(map.value(QStringLiteral("name")));
        const QVariant mimeType = map.value(QStringLiteral("mimeType"));
        // Trimming only decides whether the name is blank. A name such as " a.png " is kept with
        // its spaces, and "  " becomes "image.jpg". A null MIME type stays nullopt rather than
        // turning into an empty string.
        images.push_back({
            .name = name.isEmpty() ? std::string("image.jpg")
                                   : map.value(QStringLiteral("name")).toString().toStdString(),
            .bytes = std::move(bytes),
            .mimeType = mimeType.typeId() == QMetaType::QString
                            ? std::optional(mimeType.toString().toStdString())
                            : std::nullopt,
        });
    }
    return images;
}

QCoro::Task<std::vector<PickedImage>> HostImagePicker::pickImages() {
    QVariant reply;
    try {
        auto picking = host_.pickImages();
        // Only ImagePickerHostError is translated here; other exceptions pass through unchanged.
        // The answer is read outside the try, so its AppException keeps its own text.
        reply = co_await std::move(picking);
    } catch (const ImagePickerHostError& error) {
        throw AppException(imagePickerErrorMessage(error.code(), error.what()));
    }
    co_return readPickedImages(reply);
}

// All or nothing: the first file that fails throws, and the images read before it are discarded
// with the list.
QVariant readImageFilesForPicker(const QStringList& paths) {
    QVariantList images;
    const QMimeDatabase mimes;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        // False for a missing path and for a folder alike, so both report "image_open_failed".
        if (!info.isFile()) {
            throw ImagePickerHostError("native_image_picker_failed", "image_open_failed");
        }
        // Checked before the file is opened: a huge file is never read into memory.
        if (info.size() > kMaxPickedImageBytes) {
            throw ImagePickerHostError("native_image_picker_failed", "image_too_large");
        }
        if (info.size() == 0) {
            throw ImagePickerHostError("native_image_picker_failed", "image_empty");
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            throw ImagePickerHostError("native_image_picker_failed", "image_open_failed");
        }
        // Read at most one byte past the cap, in case the file grew after the check.
        QByteArray bytes = file.read(kMaxPickedImageBytes + 1);
        if (file.error() != QFileDevice::NoError) {
            throw ImagePickerHostError("native_image_picker_failed", "image_read_failed");
        }
        if (bytes.size() > kMaxPickedImageBytes) {
            throw ImagePickerHostError("native_image_picker_failed", "image_too_large");
        }
        // The size was above zero earlier, but the file may have been emptied before the read.
        if (bytes.isEmpty()) {
            throw ImagePickerHostError("native_image_picker_failed", "image_empty");
        }
        QVariantMap image;
        image.insert(QStringLiteral("name"), info.fileName());
        image.insert(QStringLiteral("path"), info.absoluteFilePath());
        // Matching by extension leaves the file's content unread. A name without a known image
        // extension gets a null type, which readPickedImages accepts as absent.
        const QString type = mimes.mimeTypeForFile(info, QMimeDatabase::MatchExtension).name();
        image.insert(QStringLiteral("mimeType"),
                     type.startsWith(QLatin1String("image/")) ? QVariant(type) : QVariant());
        image.insert(QStringLiteral("bytes"), bytes);
        images.push_back(image);
    }
    return images;
}

} // namespace varnelo
