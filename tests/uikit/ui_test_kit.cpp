#include "uikit/ui_test_kit.h"

#include "app/app/app_scope.h"
#include "app/app/varnelo_app.h"
#include "core/async/run_task.h"
#include "core/supabase/session_secret_store.h"
#include "data/services/local/local_cache_service.h"
#include "support/fake_clock.h"
#include "support/pending_task.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include <optional>

namespace varnelo::testing {

namespace {

// How long an item must hold its place before a click, and the most a click waits for that.
constexpr std::chrono::milliseconds kStillFor{40};
constexpr std::chrono::milliseconds kSettleLimit{3000};

QQuickItem* _findItem(QQuickItem* root, const QString& objectName) {
    if (root == nullptr) {
        return nullptr;
    }
    if (root->objectName() == objectName) {
        return root;
    }
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = _findItem(child, objectName)) {
            return found;
        }
    }
    return nullptr;
}

} // namespace

UiApp::UiApp(Environment environment)
    : environment_(std::move(environment)) {}

UiApp::~UiApp() {
    // As the app does at its end: the images' textures are freed by a last frame.
    if (engine_) {
        releaseRootView(*engine_);
    }
    engine_.reset();
    if (scope_) {
        runTask(scope_->shutDown());
        // Cloud calls the services left unawaited end here, while their services still stand: the
        // teardown below turns the event loop, and a later reply would resume into a freed service.
        SupabaseClient::resetShared();
        scope_.reset();
    }
    if (database_) {
        runTask(LocalCacheService::payloadHistoryHandOffsIdle());
        runTask(LocalCacheService::ledgerSavesIdle());
        runTask(database_->close());
    }
    SupabaseClient::resetShared();
}

bool UiApp::start() {
    database_ = std::make_unique<AppCacheDatabase>(environment_.clock);
    KeyValueStore& store = environment_.store;
    // As main does: the engine exists first and compiles the screens while a stored payload is parsed.
    configureAppLook();
    engine_ = std::make_unique<QQmlApplicationEngine>();
    startRootViewCompile(*engine_);
    BootstrapContext context = runTask(bootstrap(BootstrapEnvironment{
        .clock = environment_.clock,
        .store = store,
        .database = *database_,
        .backend = backendConfigFromBuildSettings(),
        .sessionStore = [&store] { return std::make_unique<KeyValueSecretStore>(store); },
        .readReleaseIdentity = compiledReleaseIdentity,
        .whileRestoring = [this] { compileRootView(*engine_); },
    }));
    scope_ = std::make_unique<AppScope>(
        AppScopeEnvironment{
            .clock = environment_.clock,
            .store = store,
            .database = *database_,
            .hosts = environment_.hosts,
            .releaseBaseUrl = environment_.releaseBaseUrl,
            .host = host_,
            .imagePicker = environment_.imagePicker,
        },
        std::move(context));
    if (!loadRootView(*engine_, *scope_) || window() == nullptr) {
        return false;
    }
    if (environment_.beforeStart) {
        environment_.beforeStart(*window());
    }
    scope_->start();
    return !window()->isVisible() || QTest::qWaitForWindowExposed(window());
}

QQuickWindow* UiApp::window() const {
    if (!engine_ || engine_->rootObjects().isEmpty()) {
        return nullptr;
    }
    return qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
}

QQuickItem* UiApp::item(const QString& objectName) const {
    QQuickWindow* shown = window();
    return shown ? _findItem(shown->contentItem(), objectName) : nullptr;
}

QQuickItem* UiApp::itemIn(const QString& container, const QString& objectName) const {
    return itemIn(item(container), objectName);
}

QQuickItem* UiApp::itemIn(QQuickItem* container, const QString& objectName) {
    return container ? _findItem(container, objectName) : nullptr;
}

QVariant UiApp::property(const QString& objectName, const char* name) const {
    QQuickItem* found = item(objectName);
    return found ? found->property(name) : QVariant();
}

bool UiApp::click(const QString& objectName) {
    return click(item(objectName));
}

bool UiApp::click(QQuickItem* target) {
    const auto clickable = [](const QQuickItem* item) {
        return item != nullptr && item->isVisible() && item->width() > 0 && item->height() > 0;
    };
    if (!clickable(target)) {
        return false;
    }
    // The place is read once the layouts are polished and the item holds still for two frames: an
    // item that has just appeared may not have its place yet, and a dialog re-centres as it grows.
    // A press where the item is not (yet) lands outside, and outside a dialog it closes the dialog.
    const QPointer<QQuickItem> guard(target);
    std::optional<QRectF> lastPlace;
    QElapsedTimer still;
    processEventsUntil(
        [&] {
            if (!clickable(guard) || QQuickTest::qIsPolishScheduled(window())) {
                lastPlace.reset();
                return !guard;
            }
            const QRectF place = guard->mapRectToScene(guard->boundingRect());
            if (lastPlace != place) {
                lastPlace = place;
                still.start();
                return false;
            }
            return still.elapsed() >= kStillFor.count();
        },
        kSettleLimit);
    // Past the limit (an item that keeps moving) it is clicked where it is now.
    if (!clickable(guard)) {
        return false;
    }
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    // A press outside the window reaches nothing: say so rather than let the test go on as if it had.
    if (!QRectF(QPointF(0, 0), window()->size()).contains(centre)) {
        return false;
    }
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    return true;
}

bool UiApp::type(const QString& objectName, const QString& text) {
    QQuickItem* target = item(objectName);
    if (!click(objectName)) {
        return false;
    }
    // A field that has just appeared may not have its place yet (a layout places its items when it
    // polishes, before the next frame), so the click can miss it: let a frame pass and click again.
    for (int retry = 0; retry < 10 && !target->hasActiveFocus(); ++retry) {
        QTest::qWait(50);
        if (!click(target)) {
            return false;
        }
    }
    if (!target->hasActiveFocus()) {
        return false;
    }
    // One key event per character, carrying its text (so any script types, not only ASCII).
    for (const QChar character : text) {
        QTest::sendKeyEvent(QTest::Click, window(), Qt::Key_unknown, QString(character), Qt::NoModifier);
    }
    return true;
}

bool UiApp::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds realLimit) {
    return processEventsUntil(
        [&] {
            if (condition()) {
                return true;
            }
            // Short timers of the fake clock (throttles, pauses between retries) fire as they come
            // due; long ones (periodic ticks, time-outs) move only when a test advances the clock.
            if (FakeClock* clock = environment_.fakeClock) {
                if (const auto due = clock->nextDue();
                    due && *due - clock->now() <= std::chrono::seconds(1)) {
                    clock->advanceTo(*due);
                }
            }
            return condition();
        },
        realLimit);
}

} // namespace varnelo::testing
