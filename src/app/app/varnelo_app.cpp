#include "app/app/varnelo_app.h"

#include "app/app/app_scope.h"
#include "app/theme/app_fonts.h"
#include "app/theme/app_palette.h"
#include "core/log/step_probe.h"

#include <QAccessible>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QJSValue>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRunnable>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include <array>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace varnelo {

void configureProcessAllocator() {
#if defined(__GLIBC__)
    // Fixed thresholds: blocks under 4 MiB come from the heap, and a heap keeps up to 2 MiB free at
    // its top. glibc's own moving thresholds return the renderer's buffers to the system as soon as
    // they are freed (the next one faults in page by page inside a frame). A larger top kept the
    // start's last frees: 32 MiB held 6-7 MiB more at rest.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 2 * 1024 * 1024);
#endif
}

void configureSceneGraph() {
    for (const char* name : {"QSG_ATLAS_WIDTH", "QSG_ATLAS_HEIGHT"}) {
        if (!qEnvironmentVariableIsSet(name)) {
            qputenv(name, QByteArrayLiteral("512"));
        }
    }
}

void configureAppLook() {
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    // Once per process: after the first QML load the style is fixed and setting it again only logs
    // an error (the UI tests build the app many times in one process).
    if (QQuickStyle::name() != QLatin1String("Material")) {
        QQuickStyle::setStyle(QStringLiteral("Material"));
    }
    applyAppFont();
    // Qt asks whether accessibility is on at the first item's geometry change, which starts the
    // AT-SPI bridge and waits for its session-bus connection; without a session bus libdbus forks
    // dbus-launch. Asked at the first turn of the event loop (bootstrap's wait for the stored
    // payload), the fork copies a small process and the wait overlaps the read. Asked in the root
    // view's creation, the fork write-protected every page of the loaded payload, and each page's
    // first write after it faulted.
    QTimer::singleShot(0, QCoreApplication::instance(), [] { QAccessible::isActive(); });
}

namespace {
const QUrl& _rootViewUrl() {
    static const QUrl url(QStringLiteral("qrc:/Varnelo/app/app/Main.qml"));
    return url;
}

// Each thread has its own font cache and font files: the first text of a weight on a thread loads
// that weight's face (the CJK font's files are large), and each size of it its own font engine.
// These are the sizes and weights of the start's first screen (the watch list's rows, the header,
// the tab bars); other sizes load at their first use.
void _loadFontFaces() {
    struct FirstScreenFont {
        int pixelSize;
        QFont::Weight weight;
    };
    static constexpr std::array kFirstScreenFonts{
        FirstScreenFont{14, QFont::Normal},   FirstScreenFont{14, QFont::Medium},
        FirstScreenFont{14, QFont::DemiBold}, FirstScreenFont{14, QFont::Bold},
        FirstScreenFont{14, QFont::Black},    FirstScreenFont{10, QFont::Normal},
        FirstScreenFont{10, QFont::Medium},   FirstScreenFont{11, QFont::Normal},
        FirstScreenFont{12, QFont::Normal},   FirstScreenFont{12, QFont::Medium},
        FirstScreenFont{12, QFont::Bold},     FirstScreenFont{13, QFont::DemiBold},
        FirstScreenFont{15, QFont::Medium},   FirstScreenFont{18, QFont::Black},
        FirstScreenFont{24, QFont::DemiBold}};
    QFont font = QGuiApplication::font();
    for (const FirstScreenFont& each : kFirstScreenFonts) {
        font.setPixelSize(each.pixelSize);
        font.setWeight(each.weight);
        QFontMetricsF(font).height();
    }
}

// The threaded render loop starts its render thread on the window's first exposure, right before
// the first polish, and the thread idles until the sync that follows the polish (where it makes
// the graphics context). Polish is asked for when the exposure arrives, so this item is the last
// asked and the first polished; its polish posts the faces' load to the idle render thread, where
// it runs beside the rest of the polish instead of after it while this thread waits.
class RenderThreadFontWarmUp final : public QQuickItem {
public:
    explicit RenderThreadFontWarmUp(QQuickWindow& window)
        : QQuickItem(window.contentItem()) {
        setVisible(false);
        if (window.isExposed()) {
            polish();
        } else {
            window.installEventFilter(this);
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose) {
            watched->removeEventFilter(this);
            polish();
        }
        return false;
    }

    void updatePolish() override {
        window()->scheduleRenderJob(QRunnable::create([] {
                                        const ScopedStep step("render thread font faces");
                                        _loadFontFaces();
                                    }),
                                    QQuickWindow::NoStage);
        deleteLater();
    }
};

// The pages the window shows later (the router's, pushed by URL, and the pager's not built yet,
// loaded by URL) stay out of the start's compile; compiled on the loader thread after the first
// frame, their first showing finds them in the engine's cache.
void _compileLaterPages(QQmlEngine& engine, const QQuickWindow& window) {
    QVariant pages = window.property("pages");
    if (pages.metaType() == QMetaType::fromType<QJSValue>()) {
        pages = pages.value<QJSValue>().toVariant();
    }
    QList<QUrl> urls;
    for (const QVariant& each : pages.toMap()) {
        urls.append(QUrl(each.toString()));
    }
    for (const QObject* each : window.findChildren<QObject*>()) {
        if (each->inherits("QQuickLoader") && each->property("item").value<QObject*>() == nullptr) {
            urls.append(each->property("source").toUrl());
        }
    }
    for (const QUrl& url : urls) {
        if (url.isValid() && !url.isEmpty()) {
            new QQmlComponent(&engine, url, QQmlComponent::Asynchronous, &engine);
        }
    }
}
} // namespace

void startRootViewCompile(QQmlApplicationEngine& engine) {
    engine.addImportPath(QStringLiteral("qrc:/"));
    // The synchronous compile only waited for the loader thread (95-105 ms). Started here, most of
    // it runs while bootstrap waits for the payload's row. The loader also waits for this thread's
    // turns now and then: it stalls while this thread is busy (after the warm-up it took as long).
    new QQmlComponent(&engine, _rootViewUrl(), QQmlComponent::Asynchronous, &engine);
}

void compileRootView(QQmlApplicationEngine& engine) {
    engine.addImportPath(QStringLiteral("qrc:/"));
    {
        const ScopedStep step("root view compile");
        // Kept by the engine, whose load then takes the compiled types from its cache. Synchronous:
        // it waits for a compile startRootViewCompile began. Left asynchronous until the load, the
        // first frame came no sooner (the load waited longer).
        new QQmlComponent(&engine, _rootViewUrl(), &engine);
    }
    const ScopedStep step("render loop warm-up");
    // The first window of the process sets up the scene graph's render loop (the graphics driver's
    // load and its surface formats): a throwaway window does it here, beside the payload's parse,
    // instead of in the root view's creation.
    const QQuickWindow warmUp;
}

bool loadRootView(QQmlApplicationEngine& engine, AppScope& scope) {
    engine.addImportPath(QStringLiteral("qrc:/"));
    AppPalette::installInto(engine, scope.palette());
    engine.setInitialProperties({{QStringLiteral("scope"), QVariant::fromValue(&scope)}});
    {
        const ScopedStep step("root view create");
        engine.load(_rootViewUrl());
    }
    if (engine.rootObjects().isEmpty()) {
        return false;
    }
    if (auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first())) {
        // The render thread's text nodes load the faces again in the first frame's sync, while this
        // thread waits: loaded by a job the first polish posts, they load while this thread polishes.
        new RenderThreadFontWarmUp(*window);
        scope.attachWindow(*window);
        // Single shot at the emission: frames swapped before this thread's next turn queue nothing more.
        QObject::connect(
            window, &QQuickWindow::frameSwapped, window,
            [&engine, window] { _compileLaterPages(engine, *window); },
            static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    }
    return true;
}

void releaseRootView(QQmlApplicationEngine& engine) {
    for (QObject* root : engine.rootObjects()) {
        auto* window = qobject_cast<QQuickWindow*>(root);
        if (window == nullptr) {
            continue;
        }
        for (QQuickItem* item : window->findChildren<QQuickItem*>()) {
            if (item->inherits("QQuickImageBase")) {
                item->setProperty("source", QUrl());
            }
        }
        // Purges the image cache (its textures go to the render context's list to free), then a
        // synchronous frame frees them.
        window->releaseResources();
        window->grabWindow();
    }
}

} // namespace varnelo
