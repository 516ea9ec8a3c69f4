/*
 * Works out the per-user data folder from environment variables, read afresh on every call.
 * LOCALAPPDATA is tried first on every platform, and varneloDataFolder appends its two levels to
 * whichever folder wins. Only the path is computed; nothing is created on disk here.
 */
#include "core/platform/app_data_folder.h"

#include "core/errors/app_exception.h"
#include "core/platform/file_system.h"

#include <QtGlobal>

namespace varnelo {
namespace {

std::string _variable(const char* name) {
    return qEnvironmentVariable(name).toStdString();
}

[[noreturn]] void _refuseRelative(const std::string& value) {
    throw AppException(std::string("环境变量 LOCALAPPDATA 不是绝对路径（") + value + "），" +
                       kNoUserDataFolderMessage);
}

} // namespace

std::string localAppDataFolder() {
    const std::string localAppData = _variable("LOCALAPPDATA");
    if (!localAppData.empty()) {
        // A relative value ends the search instead of falling through to the next variable: the
        // data folder would otherwise depend on the current directory.
        if (!isAbsolutePath(localAppData)) {
            _refuseRelative(localAppData);
        }
        return localAppData;
    }
#ifdef Q_OS_WIN
    throw AppException(kNoUserDataFolderMessage);
#else
    // Relative XDG values are invalid by the XDG rules and ignored.
    const std::string dataHome = _variable("XDG_DATA_HOME");
    if (!dataHome.empty() && isAbsolutePath(dataHome)) {
        return dataHome;
    }
    const std::string home = _variable("HOME");
    if (!home.empty() && isAbsolutePath(home)) {
        // HOME=/home/u gives /home/u/.local/share.
        return joinPath(joinPath(home, ".local"), "share");
    }
    throw AppException(kNoUserDataFolderMessage);
#endif
}

std::string varneloDataFolder() {
    return joinPath(joinPath(localAppDataFolder(), "Varnelo"), "data");
}

} // namespace varnelo
