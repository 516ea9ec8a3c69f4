// The X11 host under a virtual X server that the test starts itself (Xvfb -displayfd), with key
// presses synthesised by xdotool.
#if defined(__linux__)

#include "core/platform/x11_host_platform.h"

#include "core/async/run_task.h"
#include "core/errors/app_exception.h"
#include "data/services/app/system_settings_service.h"
#include "support/fake_key_value_store.h"

#include <QStandardPaths>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

using namespace varnelo;
using namespace varnelo::testing;

namespace {

// An Xvfb of the test's own, on the first free display number; -noreset keeps it from restarting
// (and refusing connections meanwhile) each time its last client leaves.
class VirtualXServer {
public:
    VirtualXServer() {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty()) {
            error_ = "Xvfb is not installed (scripts/install-deps.sh)";
            return;
        }
        int fds[2];
        if (pipe(fds) != 0) {
            error_ = "pipe failed";
            return;
        }
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        const std::string program = xvfb.toStdString();
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {program.c_str(), "-displayfd", fd.c_str(), "-screen",  "0",
                              "640x480x24",    "-nolisten",  "tcp",      "-noreset", nullptr};
        const int spawned =
            posix_spawn(&pid_, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ);
        close(fds[1]);
        if (spawned != 0) {
            pid_ = 0;
            close(fds[0]);
            error_ = "Xvfb could not be started";
            return;
        }
        std::string number;
        pollfd readable{fds[0], POLLIN, 0};
        while (poll(&readable, 1, 30000) > 0) {
            char c = 0;
            if (read(fds[0], &c, 1) != 1 || c == '\n') {
                break;
            }
            number += c;
        }
        close(fds[0]);
        if (number.empty()) {
            error_ = "Xvfb named no display";
            return;
        }
        display_ = ":" + number;
    }
    ~VirtualXServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    VirtualXServer(const VirtualXServer&) = delete;
    VirtualXServer& operator=(const VirtualXServer&) = delete;

    const std::string& display() const { return display_; }
    const std::string& error() const { return error_; }

    // Runs xdotool with the arguments against this server; false when it failed. Started with
    // posix_spawn, as the server is: QProcess starts its child with clone(CLONE_VM | CLONE_VFORK), and
    // GCC 12's ThreadSanitizer then runs its fork bookkeeping in the child on the test's own memory;
    // every later test of the process that starts a thread died ("starting new threads after
    // multi-threaded fork") or reported races on correctly locked data.
    bool xdotool(const QStringList& arguments) const {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
        if (program.isEmpty()) {
            return false;
        }
        std::vector<std::string> words{program.toStdString()};
        for (const QString& argument : arguments) {
            words.push_back(argument.toStdString());
        }
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> variables{"DISPLAY=" + display_};
        for (char** variable = environ; *variable != nullptr; ++variable) {
            if (std::strncmp(*variable, "DISPLAY=", 8) != 0) {
                variables.emplace_back(*variable);
            }
        }
        std::vector<char*> envp;
        for (std::string& variable : variables) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        pid_t child = 0;
        if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
            return false;
        }
        // At most 30 s, as the key presses must not hang the suite.
        int status = 0;
        for (int waited = 0; waited < 3000; ++waited) {
            const pid_t ended = waitpid(child, &status, WNOHANG);
            if (ended == child) {
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            if (ended < 0) {
                return false;
            }
            usleep(10 * 1000);
        }
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return false;
    }

private:
    pid_t pid_ = 0;
    std::string display_;
    std::string error_;
};

class X11HostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new VirtualXServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(server_->error().empty()) << server_->error();
        ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            << "xdotool is not installed (scripts/install-deps.sh)";
        host_ = X11HostPlatform::connect(server_->display().c_str());
        ASSERT_NE(host_, nullptr);
        host_->setHotkeyAction([this] { ++presses_; });
    }

    // Presses the keys. xdotool closes its display with a round trip, so the server has handled
    // the presses when it exits; the host's own round trip then proves it has read what came of them.
    void press(const QString& keys) {
        ASSERT_TRUE(server_->xdotool({QStringLiteral("key"), keys})) << keys.toStdString();
        host_->syncWithServer();
    }

    static VirtualXServer* server_;
    std::unique_ptr<X11HostPlatform> host_;
    int presses_ = 0;
};

VirtualXServer* X11HostTest::server_ = nullptr;

TEST_F(X11HostTest, SyntheticKeyPressFiresTheActionAlsoWithCapsLockAndNumLock) {
    ASSERT_TRUE(runTask(host_->registerHotkey("Ctrl + Alt + V")));
    press(QStringLiteral("ctrl+alt+v"));
    EXPECT_EQ(presses_, 1);

    // Lock keys change the modifier state the server matches grabs against.
    press(QStringLiteral("Caps_Lock"));
    press(QStringLiteral("ctrl+alt+v"));
    EXPECT_EQ(presses_, 2);
    press(QStringLiteral("Num_Lock"));
    press(QStringLiteral("ctrl+alt+v"));
    EXPECT_EQ(presses_, 3);
    press(QStringLiteral("Caps_Lock"));
    press(QStringLiteral("ctrl+alt+v"));
    EXPECT_EQ(presses_, 4);
    press(QStringLiteral("Num_Lock"));

    // The key without its modifiers, or with one more, is not the hotkey.
    press(QStringLiteral("alt+v"));
    press(QStringLiteral("ctrl+shift+alt+v"));
    EXPECT_EQ(presses_, 4);

    // A new hotkey replaces the old one. (The server keeps Ctrl+Alt+F1..F12 for switching
    // terminals, as X servers do, so the function key goes with other modifiers here.)
    ASSERT_TRUE(runTask(host_->registerHotkey("shift+alt+f12")));
    press(QStringLiteral("ctrl+alt+v"));
    EXPECT_EQ(presses_, 4);
    press(QStringLiteral("shift+alt+F12"));
    EXPECT_EQ(presses_, 5);

    // A text that is no hotkey is refused and the current one stays.
    EXPECT_FALSE(runTask(host_->registerHotkey("Ctrl + Alt")));
    press(QStringLiteral("shift+alt+F12"));
    EXPECT_EQ(presses_, 6);

    // The empty text turns the hotkey off.
    ASSERT_TRUE(runTask(host_->registerHotkey("  ")));
    press(QStringLiteral("shift+alt+F12"));
    EXPECT_EQ(presses_, 6);
}

TEST_F(X11HostTest, CombinationHeldByAnotherClientIsRefusedAndThePreviousHotkeyStays) {
    ASSERT_TRUE(runTask(host_->registerHotkey("Win + F11")));

    // Another program grabs Ctrl+Alt+V first.
    xcb_connection_t* other = xcb_connect(server_->display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(other));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    xcb_keysym_t vKeysym = 'v';
    // The keycode of "v" in the server's map.
    const xcb_setup_t* setup = xcb_get_setup(other);
    xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
        other,
        xcb_get_keyboard_mapping(other, setup->min_keycode,
                                 static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    ASSERT_NE(mapping, nullptr);
    xcb_keycode_t vKeycode = 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
    for (int code = setup->min_keycode; code <= setup->max_keycode && vKeycode == 0; ++code) {
        if (syms[(code - setup->min_keycode) * mapping->keysyms_per_keycode] == vKeysym) {
            vKeycode = static_cast<xcb_keycode_t>(code);
        }
    }
    std::free(mapping);
    ASSERT_NE(vKeycode, 0);
    xcb_generic_error_t* grabError =
        xcb_request_check(other, xcb_grab_key_checked(other, 1, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1,
                                                      vKeycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    ASSERT_EQ(grabError, nullptr);

    // Through the settings service the refusal is the user's text.
    FakeKeyValueStore store;
    AppSystemSettingsService service(store, *host_);
    try {
        runTask(service.registerHotkey(" Ctrl + Alt + V "));
        FAIL() << "registration should fail";
    } catch (const AppException& error) {
        EXPECT_STREQ(error.what(), "快捷键无效或已被其他程序占用");
    }

    // The previous hotkey still works.
    press(QStringLiteral("super+F11"));
    EXPECT_EQ(presses_, 1);

    // Once the other program lets go, the combination can be had.
    xcb_generic_error_t* ungrabError = xcb_request_check(
        other, xcb_ungrab_key_checked(other, vKeycode, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1));
    ASSERT_EQ(ungrabError, nullptr);
    ASSERT_TRUE(runTask(host_->registerHotkey("Ctrl + Alt + V")));
    press(QStringLiteral("ctrl+alt+v"));
    EXPECT_EQ(presses_, 2);
    xcb_disconnect(other);
}

TEST_F(X11HostTest, TitleBarVariantFollowsTheTheme) {
    xcb_connection_t* c = xcb_connect(server_->display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    // A round trip, not a flush: the server may otherwise take the host's request on its own
    // connection first and refuse it for a window it does not know yet.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    host_->setMainWindow(window);

    const auto variant = [&]() -> std::string {
        const char* name = "_GTK_THEME_VARIANT";
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, atom->atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr);
        std::string value(static_cast<const char*>(xcb_get_property_value(reply)),
                          static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        std::free(reply);
        std::free(atom);
        return value;
    };

    runTask(host_->setTitleBarTheme(TitleBarTheme{0xff101418, 0xffe6e6e6, true}));
    host_->syncWithServer();
    EXPECT_EQ(variant(), "dark");
    runTask(host_->setTitleBarTheme(TitleBarTheme{0xfff7f4fb, 0xff1c1b1f, false}));
    host_->syncWithServer();
    EXPECT_EQ(variant(), "light");
    xcb_disconnect(c);
}

} // namespace

#endif
