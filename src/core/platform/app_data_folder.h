#pragma once

#include <string>

namespace varnelo {

// The message when no per-user data folder can be found.
inline constexpr const char* kNoUserDataFolderMessage = "无法确定 Windows 用户数据目录";

// The per-user folder the application keeps its data below (UTF-8, absolute): LOCALAPPDATA on
// Windows. Elsewhere LOCALAPPDATA when it is set, else the XDG data home (XDG_DATA_HOME, else
// ~/.local/share) stands in for it. An empty variable counts as unset; a relative LOCALAPPDATA is
// refused. Throws AppException when there is no usable folder.
std::string localAppDataFolder();

// localAppDataFolder() joined with "Varnelo" and "data".
std::string varneloDataFolder();

} // namespace varnelo
