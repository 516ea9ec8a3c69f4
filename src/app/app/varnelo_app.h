#pragma once

class QQmlApplicationEngine;

namespace varnelo {

class AppScope;

// Applies the look every window of the app shares (Material style, zh_CN locale, the app font).
void configureAppLook();

// Keeps freed blocks of a few MiB in the heap for reuse instead of handing them back to the system
// at once (glibc only; elsewhere nothing). Mesa's software renderer replaces a 1 MiB upload buffer
// every few hundred frames; when the old one went back to the system, the new one faulted in page
// by page, 20-90 ms on the render thread: a hitch every few seconds of scrolling. Call it first
// thing in main, before any thread starts.
void configureProcessAllocator();

// Sizes the scene graph's texture atlas for small images at 512 by 512 (Qt's default follows the
// window: 2048 by 1024 for ours). Mesa's software renderer zeroes a texture's memory when it makes
// it, and the first frame that draws an atlased image (the header's logo) made the atlas: the
// larger one cost that frame 30-60 ms. A QSG_ATLAS_WIDTH / QSG_ATLAS_HEIGHT set outside wins. Call
// it first thing in main, before any thread starts (it sets the environment).
void configureSceneGraph();

// Starts compiling the root view's components on `engine`'s loader thread and returns at once, so
// the compile runs while bootstrap waits for the stored payload's read. compileRootView and
// loadRootView wait for what is still compiling then. Optional.
void startRootViewCompile(QQmlApplicationEngine& engine);

// Compiles the root view's components into `engine`'s cache without creating anything, then sets up
// the render loop: the entry point does it while bootstrap's pure work runs on the database worker.
// Optional; loadRootView compiles what is not compiled yet.
void compileRootView(QQmlApplicationEngine& engine);

// Loads the root view into `engine` with `scope` as its `scope` property; false when it could not
// be created.
bool loadRootView(QQmlApplicationEngine& engine, AppScope& scope);

// Lets the scene graph free the images' textures before the windows of `engine` are destroyed:
// Qt drops a texture of its image cache only when the next frame is synced, and the last window's
// teardown has no next frame, so each image lets go of its picture and one frame is rendered now.
// Call it just before the engine goes.
void releaseRootView(QQmlApplicationEngine& engine);

} // namespace varnelo
