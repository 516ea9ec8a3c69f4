/*
 * Runs the linked gtest suites under a QGuiApplication, whose constructor reads the environment
 * prepared just before it.
 */
#include "support/test_environment.h"

#include <QGuiApplication>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

Q_IMPORT_QML_PLUGIN(VarneloPlugin)

int main(int argc, char** argv) {
    varnelo::testing::prepareTestEnvironment();
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
