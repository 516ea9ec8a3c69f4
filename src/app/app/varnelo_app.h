#pragma once

class QQmlApplicationEngine;

namespace varnelo {

class AppScope;

// Applies the look every window of the app shares (Material style, zh_CN locale, the app font).
void configureAppLook();

// Loads the root view into `engine` with `scope` as its `scope` property; false when it could not
// be created.
bool loadRootView(QQmlApplicationEngine& engine, AppScope& scope);

} // namespace varnelo
