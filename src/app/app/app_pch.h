#pragma once

// Precompiled header of the app library.
#include "core/pch.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>
