#include "core/storage/atomic_file.h"

#include "core/errors/app_exception.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace varnelo {

void writeFileAtomically(const QString& path, const QByteArray& data,
                         const std::function<void()>& beforeReplace) {
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        throw AppException("无法创建设置目录：" + folder.toStdString());
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        throw AppException("无法写入设置文件：" + file.errorString().toStdString());
    }
    // The sign-in session lives in this file: only its owner may read it.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(data) != data.size()) {
        file.cancelWriting();
        throw AppException("无法写入设置文件：" + file.errorString().toStdString());
    }
    if (beforeReplace) {
        beforeReplace();
    }
    if (!file.commit()) {
        throw AppException("无法保存设置文件：" + file.errorString().toStdString());
    }
}

} // namespace varnelo
