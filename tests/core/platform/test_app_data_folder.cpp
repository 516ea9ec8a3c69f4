/*
 * Checks which environment variable decides the data folder. Each case sets or unsets
 * LOCALAPPDATA, XDG_DATA_HOME and HOME together, then expects either an exact folder or an
 * AppException whose message contains a given fragment.
 */
#include "core/errors/app_exception.h"
#include "core/platform/app_data_folder.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace varnelo;
using varnelo::testing::ScopedEnv;

namespace {

struct FolderCase {
    const char* name;
    // nullopt stands for an unset variable and is kept apart from an empty value, though both must
    // lead to the same fallback.
    std::optional<QByteArray> localAppData;
    std::optional<QByteArray> xdgDataHome;
    std::optional<QByteArray> home;
    // The folder expected, or the fragment of the error expected.
    std::string folder;
    std::string error;
};

} // namespace

TEST(AppDataFolder, FollowsLocalAppDataThenTheXdgDataHome) {
    // Relative paths are treated differently: in LOCALAPPDATA one is an error even with a usable
    // XDG_DATA_HOME, while in XDG_DATA_HOME it is passed over in favour of HOME.
    const FolderCase cases[] = {
        {"set", "/srv/local", "/srv/xdg", "/home/u", "/srv/local/Varnelo/data", ""},
        {"empty counts as unset", "", "/srv/xdg", "/home/u", "/srv/xdg/Varnelo/data", ""},
        {"relative is refused", "relative/dir", "/srv/xdg", "/home/u", "",
         "LOCALAPPDATA 不是绝对路径（relative/dir）"},
        {"unset, XDG_DATA_HOME", std::nullopt, "/srv/xdg", "/home/u", "/srv/xdg/Varnelo/data", ""},
        {"unset, no XDG_DATA_HOME", std::nullopt, std::nullopt, "/home/u",
         "/home/u/.local/share/Varnelo/data", ""},
        {"relative XDG_DATA_HOME ignored", std::nullopt, "xdg", "/home/u",
         "/home/u/.local/share/Varnelo/data", ""},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt, "", "无法确定 Windows 用户数据目录"},
        {"only empty values", "", "", "", "", "无法确定 Windows 用户数据目录"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv localAppData("LOCALAPPDATA", c.localAppData);
        const ScopedEnv xdg("XDG_DATA_HOME", c.xdgDataHome);
        const ScopedEnv home("HOME", c.home);
        if (c.error.empty()) {
            EXPECT_EQ(varneloDataFolder(), c.folder);
        } else {
            try {
                varneloDataFolder();
                // Reached only when the call above did not throw.
                ADD_FAILURE() << "no error";
            } catch (const AppException& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
        }
    }
}
