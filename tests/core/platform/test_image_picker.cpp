/*
 * Follows picked images from a host to the application. A scripted host either returns a raw
 * QVariant or throws a refusal; the picker under test turns the first into a list of images and
 * the second into a text for the user. The last test leaves the picker out and calls
 * readImageFilesForPicker on real files, whose refusal codes are among those the picker
 * translates.
 */
#include "core/platform/image_picker.h"

#include "core/async/run_task.h"

#include <QFile>
#include <QTemporaryDir>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace varnelo;

namespace {

// A host that answers as scripted, or refuses with a code and a message.
class ScriptedPickerHost final : public ImagePickerHost {
public:
    QVariant reply;
    // While set, it wins over reply, so a test sets one or the other.
    std::optional<std::pair<std::string, std::string>> refusal;

    // The co_return makes this a coroutine, so the throw does not leave the call itself: the task
    // keeps the exception and it comes out when the task is awaited.
    QCoro::Task<QVariant> pickImages() override {
        if (refusal) {
            throw ImagePickerHostError(refusal->first, refusal->second);
        }
        co_return reply;
    }
};

// An invalid name or mimeType leaves its key out, while bytes is inserted even when invalid. So
// pickedMap("a.png", QVariant()) still has a bytes key, but without a usable value.
QVariantMap pickedMap(QVariant name, QVariant bytes, QVariant mimeType = {}) {
    QVariantMap map;
    if (name.isValid()) {
        map.insert(QStringLiteral("name"), name);
    }
    map.insert(QStringLiteral("bytes"), bytes);
    if (mimeType.isValid()) {
        map.insert(QStringLiteral("mimeType"), mimeType);
    }
    return map;
}

// Returns the text of what the pick throws, or an empty string when it succeeds, so an unexpected
// success fails the comparison with a non-empty text.
std::string failureOfPick(ImagePicker& picker) {
    try {
        runTask(picker.pickImages());
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

TEST(ImagePicker, NormalisesTheHostAnswer) {
    ScriptedPickerHost host;
    HostImagePicker picker(host);
    // Four entries give two images: the blank name becomes image.jpg, the entry with empty bytes
    // and the one that is no map are dropped, and b.webp passes unchanged. The indexes below rely
    // on the host's order being kept.
    host.reply = QVariantList{
        pickedMap(QStringLiteral("  "), QByteArray("abc")),
        pickedMap(QStringLiteral("empty.png"), QByteArray()),
        QStringLiteral("not a map"),
        pickedMap(QStringLiteral("b.webp"), QByteArray("xyz"), QStringLiteral("image/webp")),
    };
    const std::vector<PickedImage> images = runTask(picker.pickImages());
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].name, "image.jpg");
    EXPECT_EQ(images[0].bytes, QByteArray("abc"));
    EXPECT_FALSE(images[0].mimeType.has_value());
    EXPECT_EQ(images[1].name, "b.webp");
    EXPECT_EQ(images[1].mimeType, std::optional<std::string>("image/webp"));

    host.reply = QVariant();
    EXPECT_TRUE(runTask(picker.pickImages()).empty());
    host.reply = QVariantList{};
    EXPECT_TRUE(runTask(picker.pickImages()).empty());
}

TEST(ImagePicker, AMalformedImageFailsTheWholeAnswer) {
    ScriptedPickerHost host;
    HostImagePicker picker(host);
    const QVariant good = pickedMap(QStringLiteral("a.png"), QByteArray("abc"));
    // The bad map follows a good one, so returning just the good image would not pass. Empty bytes
    // drop one entry in the test above; bytes that are invalid or of the wrong type refuse the
    // whole answer.
    for (const QVariant& bad : {
             QVariant(pickedMap(QStringLiteral("a.png"), QStringLiteral("abc"))), // bytes as text
             QVariant(pickedMap(QStringLiteral("a.png"), QVariant())),            // no bytes
             QVariant(pickedMap(42, QByteArray("abc"))),                          // a number as name
             QVariant(pickedMap(QStringLiteral("a.png"), QByteArray("abc"), 7)),  // a number as type
         }) {
        host.reply = QVariantList{good, bad};
        EXPECT_EQ(failureOfPick(picker), "图片选择器返回的数据无效");
    }
}

TEST(ImagePicker, HostRefusalsBecomeTexts) {
    struct Case {
        const char* code;
        const char* message;
        const char* expected;
    };
    // The rows fix the precedence. A known message decides, with spaces around it ignored; a blank
    // message falls back to the code, and an unknown code to the general text. A message that is
    // no known word is shown as it is, even beside a known code, as in the last row.
    const Case cases[] = {
        {"x", "image_open_failed", "无法打开选中的图片"},
        {"x", " image_empty ", "选中的图片内容为空"},
        {"x", "image_too_large", "单张图片不能超过 10 MB"},
        {"x", "image_read_failed", "读取选中的图片失败"},
        {"x", "image_read_cancelled", "页面已关闭，图片读取已取消"},
        {"x", "image_picker_unavailable", "无法打开图片选择器"},
        {"native_image_picker_busy", "image_picker_busy", "图片正在读取，请稍候"},
        {"native_image_picker_busy", "", "图片正在读取，请稍候"},
        {"native_image_picker_unavailable", " ", "未找到可用的图片选择器"},
        {"other", "", "读取图片失败"},
        {"native_image_picker_busy", "对话框被系统拦截", "对话框被系统拦截"},
    };
    ScriptedPickerHost host;
    HostImagePicker picker(host);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.code) + "/" + c.message);
        host.refusal = std::pair<std::string, std::string>(c.code, c.message);
        EXPECT_EQ(failureOfPick(picker), c.expected);
    }
}

// Catches just the host's error type, so another exception escapes and fails the test. An empty
// string means the files were read.
std::string hostFailure(const QStringList& paths) {
    try {
        readImageFilesForPicker(paths);
    } catch (const ImagePickerHostError& error) {
        return error.what();
    }
    return {};
}

TEST(DesktopImageFiles, ReadsChosenFilesUpToTheCap) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString shot = dir.filePath(QStringLiteral("Shot 1.PNG"));
    const QString exact = dir.filePath(QStringLiteral("exact.jpg"));
    const QString over = dir.filePath(QStringLiteral("over.jpg"));
    const QString empty = dir.filePath(QStringLiteral("empty.png"));
    // A failed ASSERT in here returns from the lambda, not from the test. The resize comes after
    // the head and cuts or extends the file to the wanted size; the 8 bytes of the PNG signature
    // already fill shot.
    const auto write = [](const QString& path, qint64 size, const QByteArray& head) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(head);
        ASSERT_TRUE(file.resize(size)); // sparse: no 10 MB written
    };
    write(shot, 8, "\x89PNG\r\n\x1a\n");
    // The cap is inclusive: exactly kMaxPickedImageBytes is read, one byte more is refused.
    write(exact, kMaxPickedImageBytes, "\xff\xd8");
    write(over, kMaxPickedImageBytes + 1, "\xff\xd8");
    write(empty, 0, "");

    const QVariantList images = readImageFilesForPicker({shot, exact}).toList();
    ASSERT_EQ(images.size(), 2);
    const QVariantMap first = images[0].toMap();
    EXPECT_EQ(first.value(QStringLiteral("name")).toString(), QStringLiteral("Shot 1.PNG"));
    EXPECT_EQ(first.value(QStringLiteral("mimeType")).toString(), QStringLiteral("image/png"));
    EXPECT_EQ(first.value(QStringLiteral("bytes")).toByteArray(), QByteArray("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(images[1].toMap().value(QStringLiteral("bytes")).toByteArray().size(), kMaxPickedImageBytes);

    // Refused from its size alone: without read permission the file could not even be opened.
    ::chmod(QFile::encodeName(over).constData(), S_IWUSR);
    // One refused file fails the whole call, although shot comes before it and is readable.
    EXPECT_EQ(hostFailure({shot, over}), "image_too_large");
    // An empty file is an error here, whereas the picker silently drops an entry with empty bytes.
    EXPECT_EQ(hostFailure({empty}), "image_empty");
    EXPECT_EQ(hostFailure({dir.filePath(QStringLiteral("missing.png"))}), "image_open_failed");
}

} // namespace
