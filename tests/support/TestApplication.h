#pragma once
// One QApplication per test process, named like the real program, with the
// user's folders pointed at a temporary home first, so that no window test
// reads or writes the developer's own settings. Header-only: the support
// library is also linked into tests that have no Qt.
#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <stdlib.h>

namespace densora::test {

inline void UseTemporaryHome()
{
    static std::string home;
    if (!home.empty())
        return;
    char pattern[] = "/tmp/densora-home-XXXXXX";
    home = ::mkdtemp(pattern);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    });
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

} // namespace densora::test
