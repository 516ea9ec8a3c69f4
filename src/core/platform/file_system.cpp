/*
 * Wraps std::filesystem and a few native calls behind functions that take and return UTF-8
 * strings. Paths go through _fsPath on the way in and _utf8 on the way out, except in the POSIX
 * rename, which hands the bytes to the system as they are. The queries swallow system errors and
 * answer with a plain value, while the operations that change the disk report them through _fail
 * as AppException.
 */
#include "core/platform/file_system.h"

#include "core/errors/app_exception.h"

#include <QCoreApplication>
#include <QString>

#include <filesystem>
#include <system_error>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace varnelo {
namespace {

// Going through char8_t makes the library read the bytes as UTF-8; on Windows a path built from a
// plain std::string would be read in the system's code page.
fs::path _fsPath(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string _utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

[[noreturn]] void _fail(const char* action, const std::string& path, const std::string& reason) {
    throw AppException(std::string(action) + "失败（" + path + "）：" + reason);
}

// The comparable form of a path that may not exist yet: absolute, links of its existing part
// resolved, "." and ".." removed.
fs::path _comparable(const std::string& path) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(fs::absolute(_fsPath(path), error), error);
    // When the links cannot be resolved, the comparison falls back to the text of the absolute
    // path, with "." and ".." removed without asking the disk.
    if (error) {
        resolved = fs::absolute(_fsPath(path), error).lexically_normal();
    }
    return resolved;
}

} // namespace

bool pathExists(const std::string& path) {
    std::error_code error;
    // The error_code overload does not throw for a failed look-up: a path that cannot be examined
    // counts as not existing.
    return fs::exists(_fsPath(path), error);
}

bool isRegularFile(const std::string& path) {
    std::error_code error;
    return fs::is_regular_file(_fsPath(path), error);
}

bool isAbsolutePath(const std::string& path) {
    return _fsPath(path).is_absolute();
}

std::string joinPath(const std::string& base, const std::string& name) {
    return _utf8(_fsPath(base) / _fsPath(name));
}

std::string absolutePath(const std::string& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(_fsPath(path), error);
    // The input comes back unchanged when the system cannot make it absolute.
    return error ? path : _utf8(absolute.lexically_normal());
}

bool samePath(const std::string& a, const std::string& b) {
    std::error_code error;
    // The system compares file identity here, which needs existing files. When one is missing this
    // reports an error or false, and the comparable path forms below decide.
    if (fs::equivalent(_fsPath(a), _fsPath(b), error) && !error) {
        return true;
    }
#ifdef Q_OS_WIN
    // make_preferred turns "/" into "\" first, so "C:/Data" and "c:\data" compare equal.
    return QString::fromStdString(_utf8(_comparable(a).make_preferred()))
               .compare(QString::fromStdString(_utf8(_comparable(b).make_preferred())),
                        Qt::CaseInsensitive) == 0;
#else
    return _comparable(a) == _comparable(b);
#endif
}

void createDirectories(const std::string& path) {
    std::error_code error;
    fs::create_directories(_fsPath(path), error);
    if (error) {
        _fail("创建目录", path, error.message());
    }
}

bool removeFile(const std::string& path) {
    std::error_code error;
    // A missing file is not an error for fs::remove: it returns false and leaves the error clear.
    const bool removed = fs::remove(_fsPath(path), error);
    if (error) {
        _fail("删除文件", path, error.message());
    }
    return removed;
}

RenameOutcome renameWithoutReplacing(const std::string& from, const std::string& to) {
#ifdef Q_OS_WIN
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
    const std::wstring source = _fsPath(from).wstring();
    const std::wstring target = _fsPath(to).wstring();
    if (MoveFileExW(source.c_str(), target.c_str(), 0)) {
        return RenameOutcome::renamed;
    }
    // Read the code straight after the failed move, since a later system call may overwrite it.
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
        return RenameOutcome::targetExists;
    }
    _fail("重命名文件", from, std::system_category().message(static_cast<int>(code)));
#else
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return RenameOutcome::renamed;
    }
    if (errno == EEXIST) {
        return RenameOutcome::targetExists;
    }
    // These three codes mean that the kernel or the file system does not support the flag, so the
    // hard link below is tried. Any other code is a real failure and ends the call.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        _fail("重命名文件", from, std::strerror(errno));
    }
#endif
    // A file system without the no-replace rename: a hard link fails when the target exists.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) {
            return RenameOutcome::targetExists;
        }
        _fail("重命名文件", from, std::strerror(errno));
    }
    ::unlink(from.c_str());
    return RenameOutcome::renamed;
#endif
}

std::string executableDirectory() {
    return QCoreApplication::applicationDirPath().toStdString();
}

std::string currentDirectory() {
    std::error_code error;
    const fs::path current = fs::current_path(error);
    if (error) {
        _fail("读取当前目录", ".", error.message());
    }
    return _utf8(current);
}

} // namespace varnelo
