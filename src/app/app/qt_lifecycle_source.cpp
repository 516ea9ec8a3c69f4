/*
 * Translates Qt's application state changes into the app's lifecycle states and emits each as a
 * signal, with Suspended becoming paused.
 */
#include "app/app/qt_lifecycle_source.h"

#include <QGuiApplication>

namespace varnelo {

QtLifecycleSource::QtLifecycleSource(QObject* parent)
    : AppLifecycleSource(parent) {
    // Nothing is emitted for the state at construction; `this` as context drops the connection
    // when this object goes.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        switch (state) {
        case Qt::ApplicationActive:
            emit lifecycleStateChanged(AppLifecycleState::resumed);
            break;
        case Qt::ApplicationInactive:
            emit lifecycleStateChanged(AppLifecycleState::inactive);
            break;
        case Qt::ApplicationHidden:
            emit lifecycleStateChanged(AppLifecycleState::hidden);
            break;
        case Qt::ApplicationSuspended:
            emit lifecycleStateChanged(AppLifecycleState::paused);
            break;
        }
    });
}

} // namespace varnelo
