/*
 * Gives the platform host a native window handle and a hotkey action that restores the window.
 */
#include "app/app/host_window.h"

#include "core/platform/host_platform.h"

#include <QPointer>
#include <QWindow>

namespace varnelo {

void bringWindowToFront(QWindow& window) {
    if (window.windowStates() & Qt::WindowMinimized) {
        // Clears just the minimised bit, so a maximised window comes back maximised.
        window.setWindowStates(window.windowStates() & ~Qt::WindowMinimized);
    }
    window.show();
    window.raise();
    window.requestActivate();
}

void attachHostToWindow(HostPlatform& host, QWindow& window) {
    host.setMainWindow(static_cast<quintptr>(window.winId()));
    host.setHotkeyAction([target = QPointer<QWindow>(&window)] {
        if (target) {
            bringWindowToFront(*target);
        }
    });
}

} // namespace varnelo
