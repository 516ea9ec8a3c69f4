#pragma once

#include "core/async/clock.h"

#include <QObject>

#include <chrono>
#include <memory>

namespace varnelo {

class AppForegroundState;
class ShellControllerPort;

// The part of the machine's desktop settings the auto-refresh driver follows.
struct AutoRefreshSettings {
    bool autoRefresh = true;
    // 0.5, 1, 2 or 5.
    double refreshIntervalMinutes = 0.5;

    bool operator==(const AutoRefreshSettings&) const = default;
};

// Runs the scheduled valuation refresh while the application is in the foreground with automatic
// refresh on: one run at once, then one every 30 s on the injected clock. A change of the foreground
// flag or of the settings rebuilds it (so it runs once at once again); in the background or with
// automatic refresh off it holds no timer. Runs are started without waiting: the controller lets
// only one refresh run. A failed run prints one debug line and the next tick runs as usual.
class AutoRefreshDriver : public QObject {
    Q_OBJECT

public:
    static constexpr Duration kTickPeriod = std::chrono::seconds(30);

    AutoRefreshDriver(Clock& clock, ShellControllerPort& controller, AppForegroundState& foreground,
                      QObject* parent = nullptr);
    ~AutoRefreshDriver() override;

    // Builds for the first time (nothing runs before).
    void start();
    // Rebuilds when the settings differ from the current ones.
    void setSettings(const AutoRefreshSettings& settings);
    const AutoRefreshSettings& settings() const { return settings_; }
    // Disposes the current build and builds again.
    void restart();
    // Stops for good (the end of the run).
    void dispose();
    // A tick timer is armed.
    bool isTicking() const { return timer_.isActive(); }

private:
    void _build();
    void _cancel();
    void _arm();
    void _run();

    Clock& clock_;
    ShellControllerPort& controller_;
    AppForegroundState& foreground_;
    AutoRefreshSettings settings_;
    TimerHandle timer_;
    bool started_ = false;
    bool disposed_ = false;
};

} // namespace varnelo
