#pragma once

class QWindow;

namespace varnelo {

class HostPlatform;

// Shows, raises and activates the window: a hidden or minimised window comes back in front.
void bringWindowToFront(QWindow& window);

// Hands the window to the host: its native handle (for the title bar) and the global hotkey,
// which brings the window to the front. The window must outlive the host's use of it.
void attachHostToWindow(HostPlatform& host, QWindow& window);

} // namespace varnelo
