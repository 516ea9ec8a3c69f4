/*
 * Attaches a window to a fake host and fires the hotkey twice, first while the window has never
 * been shown and then while it is minimised, expecting a visible, unminimised window both times.
 */
#include "app/app/host_window.h"

#include "support/fake_host_platform.h"

#include <QWindow>
#include <gtest/gtest.h>

using namespace varnelo;
using namespace varnelo::testing;

TEST(HostWindow, HotkeyBringsAHiddenOrMinimisedWindowBack) {
    QWindow window;
    FakeHostPlatform host;
    attachHostToWindow(host, window);
    EXPECT_EQ(host.mainWindow(), static_cast<quintptr>(window.winId()));

    EXPECT_FALSE(window.isVisible());
    host.pressHotkey();
    EXPECT_TRUE(window.isVisible());

    window.setWindowStates(Qt::WindowMinimized);
    host.pressHotkey();
    EXPECT_FALSE(window.windowStates() & Qt::WindowMinimized);
    EXPECT_TRUE(window.isVisible());
}
