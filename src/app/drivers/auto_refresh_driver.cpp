/*
 * Keeps a refresh loop running while the driver is started, not disposed, in the foreground and
 * switched on by the settings. Each trigger goes through restart(), which drops the old timer
 * before deciding whether to build again.
 */
#include "app/drivers/auto_refresh_driver.h"

#include "app/drivers/app_foreground_state.h"
#include "app/drivers/shell_controller_port.h"
#include "core/async/detach.h"

#include <cmath>

namespace varnelo {

AutoRefreshDriver::AutoRefreshDriver(Clock& clock, ShellControllerPort& controller,
                                     AppForegroundState& foreground, QObject* parent)
    : QObject(parent)
    , clock_(clock)
    , controller_(controller)
    , foreground_(foreground) {
    connect(&foreground_, &AppForegroundState::foregroundChanged, this, [this] { restart(); });
}

AutoRefreshDriver::~AutoRefreshDriver() {
    _cancel();
}

void AutoRefreshDriver::start() {
    started_ = true;
    restart();
}

void AutoRefreshDriver::setSettings(const AutoRefreshSettings& settings) {
    if (settings == settings_) {
        return;
    }
    settings_ = settings;
    restart();
}

void AutoRefreshDriver::restart() {
    _cancel();
    _build();
}

void AutoRefreshDriver::dispose() {
    // Stays set, so a later start(), settings change or foreground change builds nothing.
    disposed_ = true;
    _cancel();
}

void AutoRefreshDriver::_build() {
    if (!started_ || disposed_ || !foreground_.isForeground() || !settings_.autoRefresh) {
        return;
    }
    // 0.5 minutes becomes 30 s. The controller gets this interval before the first run; the tick
    // period stays fixed.
    const auto seconds = std::llround(settings_.refreshIntervalMinutes * 60.0);
    controller_.updateUserValuationInterval(std::chrono::seconds(seconds));
    _run();
    _arm();
}

void AutoRefreshDriver::_cancel() {
    timer_.cancel();
    timer_ = {};
}

void AutoRefreshDriver::_arm() {
    // Each tick arms the next without waiting for its refresh to finish.
    timer_ = clock_.schedule(kTickPeriod, [this] {
        _run();
        _arm();
    });
}

void AutoRefreshDriver::_run() {
    detach(controller_.runScheduledRefresh(), "自动刷新失败");
}

} // namespace varnelo
