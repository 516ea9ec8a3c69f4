#pragma once

#include "app/drivers/root_view_driver.h"

namespace varnelo {

// Lifecycle changes from Qt's application state: Active is the foreground, Inactive, Hidden and
// Suspended are the background. Only changes are passed on; the app starts in the foreground
// (under a virtual X server without a window manager the window may never become active).
class QtLifecycleSource : public AppLifecycleSource {
    Q_OBJECT

public:
    explicit QtLifecycleSource(QObject* parent = nullptr);
};

} // namespace varnelo
