#pragma once
// One QApplication per test process, named like the real program, with the
// user's folders pointed at a temporary home first, so that no window test
// reads or writes the developer's own settings. Header-only: the support
// library is also linked into tests that have no Qt.
#include "support/TempTree.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <stdlib.h>

namespace densora::test {

inline void UseTemporaryHome()
{
    // Removed at exit with the other statics.
    static const TempTree home("home");
    static const bool set = [] {
        ::setenv("HOME", home.Root().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", home.Path("config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", home.Path("state").c_str(), 1);
        ::setenv("XDG_DATA_HOME", home.Path("data").c_str(), 1);
        return true;
    }();
    (void)set;
}

inline QApplication& TestApplication()
{
    UseTemporaryHome();
    static int argc = 1;
    static char name[] = "densora-test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: Qt's own statics (the input devices) outlive it at exit.
    static QApplication* app = [] {
        auto* a = new QApplication(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Densora"));
        return a;
    }();
    return *app;
}

// For test files that want the application made before their first test.
class TestApplicationEnvironment final : public ::testing::Environment {
public:
    void SetUp() override { TestApplication(); }
};

} // namespace densora::test
