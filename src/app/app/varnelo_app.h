#pragma once

class QQmlApplicationEngine;

namespace varnelo {

class AppScope;

// Applies the look every window of the app shares (Material style, zh_CN locale, the app font).
void configureAppLook();

// Loads the root view into `engine` with `scope` as its `scope` property; false when it could not
// be created.
bool loadRootView(QQmlApplicationEngine& engine, AppScope& scope);

// Lets the scene graph free the images' textures before the windows of `engine` are destroyed:
// Qt drops a texture of its image cache only when the next frame is synced, and the last window's
// teardown has no next frame, so each image lets go of its picture and one frame is rendered now.
// Call it just before the engine goes.
void releaseRootView(QQmlApplicationEngine& engine);

} // namespace varnelo
