#pragma once

#include <QString>

namespace varnelo {

// The folder of the app's per-user settings: %APPDATA%\Varnelo on Windows, elsewhere the XDG config
// home (XDG_CONFIG_HOME, else ~/.config) followed by "Varnelo". Throws AppException when neither
// can be determined.
QString appConfigFolder();

} // namespace varnelo
