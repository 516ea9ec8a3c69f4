/*
 * Loads the root view into a bare QML engine and reads the window title and status text from the
 * object tree. The status item is found by its objectName, so renaming it in QML fails the null
 * check.
 */
#include "app/app/varnelo_app.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <gtest/gtest.h>

TEST(MainWindow, ShowsTheSignedOutStatusText) {
    varnelo::configureAppLook();
    QQmlApplicationEngine engine;
    ASSERT_TRUE(varnelo::loadRootView(engine));
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->title(), QStringLiteral("Varnelo"));
    auto* status = window->findChild<QQuickItem*>(QStringLiteral("homeStatusText"));
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->property("text").toString(), QStringLiteral("未登录状态下不保留本地数据"));
    EXPECT_EQ(status->property("textFormat").toInt(), 0); // Text.PlainText
}
