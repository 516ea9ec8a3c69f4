#pragma once

#include "app/app/app_bootstrap.h"
#include "data/services/market/fund_data_hosts.h"
#include "support/fake_host_platform.h"
#include "support/pending_task.h"

#include <QQmlApplicationEngine>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class QQuickItem;
class QQuickWindow;

namespace varnelo {
class AppScope;
class ImagePicker;
class Clock;
class KeyValueStore;
} // namespace varnelo

namespace varnelo::testing {

class FakeClock;

// The app as the entry point builds it (bootstrap, the app scope, the real root view) over a test's
// stores and the fakes' hosts, for UI tests of the screens: find items by objectName, click and
// type as a user would (QTest on the window), and wait on a condition.
class UiApp {
public:
    struct Environment {
        Clock& clock;
        KeyValueStore& store;
        FundDataHosts hosts;
        // Set when `clock` is a FakeClock: waits fire its short timers as they come due.
        FakeClock* fakeClock = nullptr;
        // The release manifest's origin (a ReleaseManifestFake); empty: no update check reaches one.
        QString releaseBaseUrl = {};
        // Where the screenshot import gets its images; none: the desktop file dialog.
        std::shared_ptr<ImagePicker> imagePicker = {};
        // Runs with the root view's window made, before the scope starts (a test may hide it).
        std::function<void(QQuickWindow&)> beforeStart = {};
    };

    explicit UiApp(Environment environment);
    // Shuts the scope down (every local write lands) and closes the databases.
    ~UiApp();
    UiApp(const UiApp&) = delete;
    UiApp& operator=(const UiApp&) = delete;

    // Bootstrap with the backend of the current build settings, then the window (exposed unless
    // `beforeStart` hid it). False on failure.
    bool start();

    AppScope& scope() const { return *scope_; }
    // The scripted host the scope runs on (no hotkey grab, no autostart file).
    FakeHostPlatform& host() const { return *host_; }
    QQuickWindow* window() const;

    // The item with this objectName (the first found), or null.
    QQuickItem* item(const QString& objectName) const;
    // The item with this objectName inside the item named `container` (the first found), or null:
    // both watch-list pages hold items of the same names.
    QQuickItem* itemIn(const QString& container, const QString& objectName) const;
    static QQuickItem* itemIn(QQuickItem* container, const QString& objectName);
    // A property of that item; invalid when there is no such item.
    QVariant property(const QString& objectName, const char* name) const;
    // A left click in the middle of the item, once the layouts are placed and the item holds its
    // place. False when it is missing, not visible or outside the window.
    bool click(const QString& objectName);
    bool click(QQuickItem* target);
    // Focuses the item with a click and types `text` into it.
    bool type(const QString& objectName, const QString& text);
    // Processes events (and fires the fake clock's timers of up to `step` ahead) until `condition`
    // holds; false after `realLimit` of real time (the limit only stops a hung test: a sanitized
    // screen test on two busy cores can take a minute for a refresh the start sets off).
    bool waitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds realLimit = kRealTimeLimit);

private:
    Environment environment_;
    std::shared_ptr<FakeHostPlatform> host_ = std::make_shared<FakeHostPlatform>();
    std::unique_ptr<AppCacheDatabase> database_;
    std::unique_ptr<AppScope> scope_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
};

} // namespace varnelo::testing
