#pragma once
// One QApplication per test process, named like the real program, with the
// user's folders pointed at a temporary home first, so that no window test
// reads or writes the developer's own settings. Header-only: the support
// library is also linked into tests that have no Qt.
#include <QApplication>

#include <gtest/gtest.h>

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

// For test files that want the application made before their first test.
class TestApplicationEnvironment final : public ::testing::Environment {
public:
    void SetUp() override { TestApplication(); }
};

// A fresh, empty HOME and XDG_CONFIG_HOME for one test, removed afterwards,
// for tests that read back what the program stored.
class ScopedConfigHome final {
public:
    explicit ScopedConfigHome(const char* tag)
    {
        std::string pattern = std::string("/tmp/densora-") + tag + "-XXXXXX";
        dir_ = ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
        std::filesystem::create_directories(dir_ / "home");
        ::setenv("HOME", (dir_ / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    }
    ~ScopedConfigHome()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    ScopedConfigHome(const ScopedConfigHome&) = delete;
    ScopedConfigHome& operator=(const ScopedConfigHome&) = delete;
    [[nodiscard]] const std::filesystem::path& Path() const { return dir_; }

private:
    std::filesystem::path dir_;
};

} // namespace densora::test
