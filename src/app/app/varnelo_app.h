#pragma once

class QQmlApplicationEngine;

namespace varnelo {

// Applies the look every window of the app shares (Material style, zh_CN locale, the app font).
void configureAppLook();

// Loads the root view into `engine`; false when it could not be created.
bool loadRootView(QQmlApplicationEngine& engine);

} // namespace varnelo
