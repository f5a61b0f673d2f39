#pragma once
// Drives the folder dialog from inside its modal loop, as a user would:
// header-only, for the window tests (the support library has no Qt).
#include "shell/qt/BrowseFolderWindow.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace densora::test {

// Runs the event loop until done() holds (a guard against hanging, not a timing check).
inline bool WaitUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Arms driver to act on the next folder dialog that opens, once it has
// settled (tree filled, initial selection made and checked). A dialog the
// driver leaves open is cancelled, so a failing test never hangs. Returns a
// flag that turns true once the driver ran.
inline std::shared_ptr<bool> DriveNextBrowseDialog(std::function<void(shell::TBrowseFolderWindow&)> driver)
{
    auto driven = std::make_shared<bool>(false);
    // A timer, not a posted call: the driver waits in nested event loops,
    // which deliver posted events only when it was not started by one.
    QTimer::singleShot(1, [driver = std::move(driver), driven] {
        shell::TBrowseFolderWindow* window = nullptr;
        if (!WaitUntil([&] {
                return (window = qobject_cast<shell::TBrowseFolderWindow*>(QApplication::activeModalWidget())) !=
                       nullptr;
            })) {
            ADD_FAILURE() << "the folder dialog did not open";
            return;
        }
        EXPECT_TRUE(WaitUntil([&] { return window->Idle(); })) << "the folder dialog did not settle";
        driver(*window);
        *driven = true;
        QPointer<shell::TBrowseFolderWindow> still(window);
        QTimer::singleShot(5000, [still] {
            if (still && still->isVisible()) {
                ADD_FAILURE() << "the driver left the folder dialog open";
                still->reject();
            }
        });
    });
    return driven;
}

} // namespace densora::test
